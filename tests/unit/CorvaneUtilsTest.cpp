/*
 * Tests for the CorvaneAPI helpers: a streaming key/value parser that reports pairs through a
 * callback table, C string and line tokenizers, URL, base64, hex and IPv4 encoders, heap-owned
 * strings, an interning list and an intrusive queue, rounded 32-bit division and a per-slot
 * throughput measure, clocks, threads, a process-wide random buffer and a few platform queries.
 * Several cases read results back from the in-memory audit log, so they open it with a buffer size
 * first and close it at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/Net.h"
#include "CorvaneAPI/NetInterface.h"
#include "CorvaneAPI/SpeedAnalysis.h"
#include "CorvaneAPI/Thread.h"
#include "CorvaneAPI/Utils.h"

namespace {

// ---- key/value parser ----

using Calls = std::vector<std::pair<std::string, std::string>>;

// Passed as the context pointer through ProcessKeyVals, so each handler can append what it was
// given.
struct Recorder {
    Calls calls;
};

// One handler per table row; Index picks the name it records, so a case can see which row fired,
// and flags must always arrive as 0.
template <int Index>
void Record(const char* value, void* context, int flags)
{
    static const char* names[] = {"a", "b", "k", "sp"};
    EXPECT_EQ(flags, 0);
    static_cast<Recorder*>(context)->calls.emplace_back(names[Index], value);
}

// The table ends at a row of nulls; keys match ignoring case, so "B" catches "b", and only the
// first of the two "sp" rows is used.
const KeyValHandler kTable[] = {
    {"a", Record<0>},   {"B", Record<1>},                      // matched ignoring case
    {"k", Record<2>},   {"sp", Record<3>}, {"sp", Record<0>},  // never reached: the first row wins
    {nullptr, nullptr},
};

struct ParseResult {
    Calls calls;
    int eof = 0;
};

// Feeds the pieces in order into one state, as separate buffers would arrive, and stops at the
// first non-zero return, which marks eof.
ParseResult Parse(const std::vector<std::string>& pieces)
{
    KeyValState state;
    ResetKeyVal(&state);
    Recorder recorder;
    ParseResult result;
    for (const std::string& piece : pieces) {
        result.eof = ProcessKeyVals(kTable, &state, &recorder, piece.data(), static_cast<int>(piece.size()));
        if (result.eof) break;
    }
    result.calls = recorder.calls;
    return result;
}

TEST(KeyValParser, Dispatch)
{
    // Keys of up to 29 characters and values of up to 59 are kept; one more drops that pair
    // silently while parsing continues.
    const std::string key29(29, 'q'), key30(30, 'q');
    const std::string value59(59, 'v'), value60(60, 'v');
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        Calls expected;
        int eof;
    };
    // A pair is reported only at its '&', so a pending "a=1" never fires; commas give one call per
    // item, an empty key or value gives none, a second '=' restarts the value, and lowercase "eof"
    // stops the parse and returns 1 while "EOF" does not.
    const Case cases[] = {
        {"pair split across buffers", {"a=1&b", "=2&"}, {{"a", "1"}, {"b", "2"}}, 0},
        {"split inside a value", {"a=12", "34&"}, {{"a", "1234"}}, 0},
        {"pending pair waits for its end", {"a=1"}, {}, 0},
        {"comma list", {"k=1,2,3&"}, {{"k", "1"}, {"k", "2"}, {"k", "3"}}, 0},
        {"empty value", {"k=&"}, {}, 0},
        {"empty key", {"=x&"}, {}, 0},
        {"unknown key", {"zz=1&a=2&"}, {{"a", "2"}}, 0},
        {"key case ignored", {"b=1&A=2&"}, {{"b", "1"}, {"a", "2"}}, 0},
        {"first matching row wins", {"sp=1&"}, {{"sp", "1"}}, 0},
        {"second = restarts the value", {"a=x=y&"}, {{"a", "y"}}, 0},
        {"spaces and line ends are kept", {"a= 1\r\n&"}, {{"a", " 1\r\n"}}, 0},
        {"eof ends the parse mid-buffer", {"a=1&eof=&b=2&"}, {{"a", "1"}}, 1},
        {"EOF is an ordinary key", {"EOF=1&a=2&"}, {{"a", "2"}}, 0},
        {"29-character key kept", {key29 + "=1&a=2&"}, {{"a", "2"}}, 0},
        {"30-character key dropped", {std::string(30, 'k') + "=1&a=2&"}, {{"a", "2"}}, 0},
        {"59-character value kept", {"k=" + value59 + "&"}, {{"k", value59}}, 0},
        {"60-character value dropped", {"k=" + value60 + "&a=3&"}, {{"a", "3"}}, 0},
    };
    for (const Case& c : cases) {
        ParseResult r = Parse(c.pieces);
        EXPECT_EQ(r.calls, c.expected) << c.name;
        EXPECT_EQ(r.eof, c.eof) << c.name;
    }
    (void)key30;
}

// After "eof=" nothing more is read, not even the "a=1&" in the same buffer.
TEST(KeyValParser, BytesAfterEofAreNotRead)
{
    KeyValState state;
    ResetKeyVal(&state);
    Recorder recorder;
    std::string text = "eof=a=1&";
    EXPECT_EQ(ProcessKeyVals(kTable, &state, &recorder, text.data(), static_cast<int>(text.size())), 1);
    EXPECT_TRUE(recorder.calls.empty());
}

// A value-initialized state with limit set to KEYVAL_KEY_MAX parses like one from ResetKeyVal, and
// ResetKeyVal(nullptr) must return without crashing.
TEST(KeyValParser, ZeroFilledStateIsSafe)
{
    KeyValState state{};
    state.limit = KEYVAL_KEY_MAX;
    Recorder recorder;
    std::string text = "a=5&";
    ProcessKeyVals(kTable, &state, &recorder, text.data(), static_cast<int>(text.size()));
    EXPECT_EQ(recorder.calls, (Calls{{"a", "5"}}));
    ResetKeyVal(nullptr);
}

// ---- tokens, lines, white space ----

TEST(Tokens, StrTokYieldsEmptyTokensBetweenAdjacentDelimiters)
{
    // Unlike strtok, adjacent delimiters yield an empty token, and StrTok returns null once the
    // cursor is used up.
    char text[] = "a,,b";
    char* cursor = text;
    std::vector<std::string> tokens;
    for (int i = 0; i < 10; i++) {
        char* token = StrTok(&cursor, ",");
        if (!token) break;
        tokens.emplace_back(token);
    }
    EXPECT_EQ(tokens, (std::vector<std::string>{"a", "", "b"}));
}

// A CR LF or LF CR pair ends one line, two ends of the same kind give an empty line, and after the
// last line the cursor is null and remaining is 0.
TEST(Tokens, GetStringFromDataCutsLines)
{
    struct Case {
        const char* name;
        std::string data;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"CR LF and LF CR pairs", "x\r\ny\n\rz", {"x", "y", "z"}},
        {"doubled ends make empty lines", "a\n\nb\r\r", {"a", "", "b", ""}},
        {"last line without an end", "one\ntwo", {"one", "two"}},
        {"empty buffer", "", {}},
    };
    for (const Case& c : cases) {
        std::vector<char> buffer(c.data.begin(), c.data.end());
        buffer.push_back('\0');
        char* cursor = buffer.data();
        int remaining = static_cast<int>(c.data.size());
        std::vector<std::string> lines;
        for (int i = 0; i < 10; i++) {
            char* line = GetStringFromData(&cursor, &remaining);
            if (!line) break;
            lines.emplace_back(line);
        }
        EXPECT_EQ(lines, c.lines) << c.name;
        EXPECT_EQ(cursor, nullptr) << c.name;
        EXPECT_EQ(remaining, 0) << c.name;
    }
}

TEST(Tokens, GetStringFromDataStaysInsideTheCount)
{
    // The count, not the NUL, bounds the scan: bytes behind it are not cut.
    char buffer[] = "ab\ncd\nef";
    // With remaining 4 the first call returns "ab" and leaves 1; the second returns the "c" at
    // index 3 and leaves the '\n' at index 5 unwritten.
    char* cursor = buffer;
    int remaining = 4;  // "ab\nc"
    EXPECT_STREQ(GetStringFromData(&cursor, &remaining), "ab");
    EXPECT_EQ(remaining, 1);
    char* last = GetStringFromData(&cursor, &remaining);
    EXPECT_EQ(last, buffer + 3);
    EXPECT_EQ(remaining, 0);
    EXPECT_EQ(buffer[5], '\n');
}

// StringBeginsWith ignores case; the Inc form also skips the spaces after the prefix, giving "42";
// StringBeginsWithOneOf returns the index of the first matching name, 1 here; FindStringAndInc is
// case-sensitive, stops just after the match and leaves the cursor alone when nothing is found.
TEST(Tokens, PrefixesAndSearch)
{
    const char* text = "Content-Length:   42";
    EXPECT_EQ(StringBeginsWith(text, "content-length:"), 1);
    EXPECT_EQ(StringBeginsWith(text, "Content-Type"), 0);
    const char* cursor = text;
    EXPECT_EQ(StringBeginsWithAndInc(&cursor, "CONTENT-LENGTH:"), 1);
    EXPECT_STREQ(cursor, "42");
    const char* names[] = {"Host", "content-", "Content-Length", nullptr};
    EXPECT_EQ(StringBeginsWithOneOf(text, names), 1);
    const char* none[] = {"X", nullptr};
    EXPECT_EQ(StringBeginsWithOneOf(text, none), -1);

    cursor = text;
    EXPECT_EQ(FindStringAndInc(&cursor, "Length:"), 1);
    EXPECT_STREQ(cursor, "   42");
    EXPECT_EQ(FindStringAndInc(&cursor, "length"), 0);
    EXPECT_STREQ(cursor, "   42");

    // nextarg returns the text after the current word and its run of spaces, and IsDelim does not
    // treat the set's NUL terminator as a delimiter.
    char mutableText[] = "GET  /x HTTP/1.1";
    EXPECT_STREQ(nextarg(mutableText), "/x HTTP/1.1");
    EXPECT_STREQ(nextarg(nextarg(mutableText)), "HTTP/1.1");
    EXPECT_TRUE(IsDelim(',', ";,"));
    EXPECT_FALSE(IsDelim('\0', ";,"));
}

TEST(Tokens, WhiteSpaceHelpers)
{
    EXPECT_STREQ(SkipSpace(" \t\r\nx "), "x ");
    EXPECT_EQ(SkipSpace(static_cast<const char*>(nullptr)), nullptr);
    EXPECT_FALSE(IsWhiteSpace('\v'));  // only space, tab, LF and CR

    char trailing[] = "value \t\r\n";
    DeleteTrailingSpaces(trailing);
    EXPECT_STREQ(trailing, "value");

    // NextField moves past the separator and the spaces after it; with no separator it moves to
    // the end.
    const char* fields = "a; b;c";
    NextField(&fields, ';');
    EXPECT_STREQ(fields, "b;c");
    NextField(&fields, '|');
    EXPECT_STREQ(fields, "");

    char dst[16];
    EXPECT_EQ(CopyStringStripSpaces(dst, sizeof dst, "  my  host\tname  "), 15);
    EXPECT_STREQ(dst, "my__host_name");
    EXPECT_EQ(CopyStringStripSpaces(dst, 5, "abcdefgh"), 4);
    EXPECT_STREQ(dst, "abcd");
    EXPECT_EQ(CopyStringStripSpaces(dst, sizeof dst, nullptr), 0);
    EXPECT_STREQ(dst, "");

    char out[16];
    // StrCat returns the end of what it wrote so calls chain, returns dst unchanged for a null
    // source, and with an end bound of 4 bytes copies 3 and terminates.
    char* end = StrCat(StrCat(out, "ab"), "cd");
    EXPECT_STREQ(out, "abcd");
    EXPECT_EQ(end, out + 4);
    EXPECT_EQ(StrCat(end, nullptr), end);
    char small[4];
    EXPECT_EQ(StrCat(small, "overflow", small + sizeof small), small + 3);
    EXPECT_STREQ(small, "ove");

    char* cursor = out;
    EXPECT_EQ(CopyStringIncDest(&cursor, "xy"), 2);
    EXPECT_EQ(cursor, out + 2);
    EXPECT_EQ(CopyStringIncDest(&cursor, nullptr), 0);
}

// ---- encodings ----

TEST(Encodings, URLEncode)
{
    // Letters, digits and "-_.~" pass through, 0x7F does too, and every other byte becomes %XX in
    // upper-case hex; the return is the encoded length.
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"-_.~azAZ09", "-_.~azAZ09"},
        {" ", "%20"},
        {"\xE9", "%E9"},
        {"\x7F", "\x7F"},
        {"a b&c=d", "a%20b%26c%3Dd"},
        {"!*'();:@&=+$,/?%#[]", "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D"},
        {"\t\n", "%09%0A"},
        {"", ""},
    };
    for (const Case& c : cases) {
        char dst[128];
        EXPECT_EQ(URLEncodeString(dst, c.in.c_str()), static_cast<int>(c.out.size())) << c.in;
        EXPECT_EQ(std::string(dst), c.out) << c.in;
        EXPECT_EQ(URLEncodeString(c.in.c_str()), c.out) << c.in;
    }
    // Writes at the index and advances it by the encoded length: "a b" becomes five characters,
    // moving 2 to 7.
    char buffer[32] = "q=";
    int index = 2;
    URLEncodeStringAtIndex(buffer, &index, "a b");
    EXPECT_EQ(index, 7);
    EXPECT_STREQ(buffer, "q=a%20b");
}

// The buffer is prefilled with '#' and sized Base64EncodeLenMax(n) + 1, so the test sees the
// terminator is written; the last case covers both '+' and '/'.
TEST(Encodings, Base64)
{
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},        {"a", "YQ=="},        {"ab", "YWI="},
        {"abc", "YWJj"}, {"abcd", "YWJjZA=="}, {std::string("\xFB\xFF\x00", 3), "+/8A"},
    };
    for (const Case& c : cases) {
        int n = static_cast<int>(c.in.size());
        std::vector<char> dst(static_cast<size_t>(Base64EncodeLenMax(n)) + 1, '#');
        ASSERT_EQ(Base64Encode(dst.data(), static_cast<int>(dst.size()),
                               reinterpret_cast<const unsigned char*>(c.in.data()), n),
                  1)
            << c.out;
        EXPECT_EQ(std::string(dst.data()), c.out);
    }
    // Base64EncodeLenMax(3) is 5, and a buffer of exactly that size is refused with 0 and left
    // untouched, so callers need one byte more.
    EXPECT_EQ(Base64EncodeLenMax(3), 5);
    char exact[5] = "keep";
    EXPECT_EQ(Base64Encode(exact, Base64EncodeLenMax(3), reinterpret_cast<const unsigned char*>("abc"), 3), 0);
    EXPECT_STREQ(exact, "keep");
}

TEST(Encodings, HexAndIp)
{
    const unsigned char bytes[] = {0x00, 0xAB, 0x7F};
    char hex[8];
    // HexCharsToString writes upper-case pairs and returns 6 for 3 bytes; HexToChar uses only the
    // low nibble, 0x1E giving 'E'; atox ignores case.
    EXPECT_EQ(HexCharsToString(hex, bytes, 3), 6);
    EXPECT_STREQ(hex, "00AB7F");
    EXPECT_EQ(HexToChar(0x1E), 'E');
    EXPECT_EQ(atox("ff"), 255u);
    EXPECT_EQ(atox("1A2b"), 0x1A2Bu);

    // IpAddr puts the first octet in the top byte and returns 0 for text it cannot read;
    // DecodeIpAddress rejects any octet over 255, and StringToIp also resolves "localhost" but
    // gives 0 for empty or null text.
    EXPECT_EQ(IpAddr("198.18.0.1"), 0xC6120001u);
    EXPECT_EQ(IpAddr("not an address"), 0u);
    EXPECT_STREQ(IpAddrToString(0x7F000001u), "127.0.0.1");
    uint32_t ip = 0;
    EXPECT_TRUE(DecodeIpAddress(&ip, "10.1.2.3"));
    EXPECT_EQ(ip, 0x0A010203u);
    EXPECT_FALSE(DecodeIpAddress(&ip, "10.1.2.300"));
    EXPECT_EQ(StringToIp("127.0.0.1"), 0x7F000001u);
    EXPECT_EQ(StringToIp("localhost"), 0x7F000001u);
    EXPECT_EQ(StringToIp(""), 0u);
    EXPECT_EQ(StringToIp(nullptr), 0u);
}

TEST(Encodings, IpAddrIsValidLogsZero)
{
    ASSERT_EQ(OpenAuditLog(4096), 0);
    // A zero address is rejected and reported as a line in the audit log.
    EXPECT_TRUE(IpAddrIsValid(1));
    EXPECT_FALSE(IpAddrIsValid(0));
    EXPECT_NE(std::string(GetAuditLogBuffer()).find("Invalid IP address 0.0.0.0\n"), std::string::npos);
    CloseAuditLog();
}

// ---- owned strings and lists ----

TEST(OwnedStrings, AssignString)
{
    char* field = nullptr;
    // AssignString skips leading blanks, keeps the same block when the text is unchanged, clears
    // the field to null for "-" or blanks only, accepts text from inside its own block and frees
    // on null.
    EXPECT_STREQ(AssignString(&field, "  host"), "host");
    char* block = field;
    EXPECT_EQ(AssignString(&field, "host"), block);  // same text: same block
    EXPECT_STREQ(AssignString(&field, "other"), "other");
    EXPECT_EQ(AssignString(&field, "  -"), nullptr);
    EXPECT_EQ(field, nullptr);
    AssignString(&field, "x");
    EXPECT_EQ(AssignString(&field, " \t"), nullptr);
    AssignString(&field, "abcdef");
    EXPECT_STREQ(AssignString(&field, field + 2), "cdef");  // from its own text
    AssignString(&field, nullptr);
    EXPECT_EQ(field, nullptr);

    // Empty input allocates nothing; the AssignBytes block is released with free.
    EXPECT_EQ(StrDup(""), nullptr);
    EXPECT_EQ(AssignBytes("x", 0), nullptr);
    unsigned char* bytes = AssignBytes("\x01\x02", 2);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(bytes[1], 2);
    free(bytes);
}

TEST(OwnedStrings, StringListInterns)
{
    // Equal text returns the same pointer and matching is case-sensitive; new strings are
    // appended, so the head stays "alpha" with length 5 and "beta" follows.
    StringListNode* list = nullptr;
    const char* a = GetStringListString(&list, "alpha");
    const char* b = GetStringListString(&list, "beta");
    EXPECT_EQ(GetStringListString(&list, "alpha"), a);
    EXPECT_NE(GetStringListString(&list, "Alpha"), a);
    EXPECT_STREQ(b, "beta");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->length, 5);
    EXPECT_STREQ(list->next->text, "beta");
    DeleteStringList(&list);
    EXPECT_EQ(list, nullptr);
}

TEST(Queue, PutAndDeleteKeepTheTailAndMarks)
{
    // QueueLink is the first member, so an item and its link share an address; count tracks the
    // items queued, high the most ever queued, and qdel returns null for an item not in the queue.
    struct Item {
        QueueLink link;
        int value;
    };
    Item items[3] = {{{nullptr}, 1}, {{nullptr}, 2}, {{nullptr}, 3}};
    QueueHeader q{};
    for (Item& item : items)
        putq(&q, &item);
    EXPECT_EQ(q.count, 3);
    EXPECT_EQ(q.high, 3);
    EXPECT_EQ(qdel(&q, &items[2]), &items[2]);  // the tail
    EXPECT_EQ(q.tail, &items[1].link);
    EXPECT_EQ(qdel(&q, &items[2]), nullptr);  // no longer queued
    EXPECT_EQ(qdel(&q, &items[0]), &items[0]);
    EXPECT_EQ(q.head, &items[1].link);
    putq(&q, &items[0]);
    EXPECT_EQ(q.tail, &items[0].link);
    EXPECT_EQ(q.count, 2);
    EXPECT_EQ(q.high, 3);
}

// ---- numbers ----

TEST(Numbers, NormalDiv)
{
    struct Case {
        uint32_t a, m, d, expected;
    };
    // The result is a×m/d rounded to nearest: 80/3 is 26.67 and gives 27, 3/2 gives 2, 1/3 gives
    // 0; d of 0 gives 0x7FFFFFFF, m of 0 acts as 1, so 7/2 gives 4, and products beyond 32 bits
    // are scaled, so 4000000000×1000/4000000000 still gives 1000.
    const Case cases[] = {
        {5, 1000, 0, 0x7FFFFFFF},
        {3, 1, 2, 2},
        {1, 1, 3, 0},
        {2, 1, 3, 1},
        {10, 8, 3, 27},                  // 26.67
        {1000000000, 8, 1000, 8000000},  // scaled down to stay in 32 bits
        {4000000000u, 1000, 4000000000u, 1000},
        {7, 0, 2, 4},                      // multiplier 0: a / d rounded
        {1, 0xFFFFFFFFu, 1, 0xFFFFFFFFu},  // large multiplier must not loop for ever
        {2, 0x80000000u, 0x80000000u, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NormalDiv(c.a, c.m, c.d), c.expected) << c.a << " x " << c.m << " / " << c.d;
}

TEST(Numbers, GetQosX10)
{
    ASSERT_EQ(OpenAuditLog(32000), 0);
    // 100 ms of 1 kB per ms starting at 1 ms; slots of 10 ms.
    std::vector<_PktInfo> even;
    for (int t = 1; t <= 101; t++)
        even.push_back({t, 1000});
    EXPECT_EQ(GetQosX10(even.data(), static_cast<int>(even.size()), 0, 10), 1000);

    std::vector<_PktInfo> uneven = even;
    for (auto& p : uneven)
        if (p.time >= 41 && p.time <= 50)  // the fifth slot gets half as much
            p.bytes = 500;
    EXPECT_EQ(GetQosX10(uneven.data(), static_cast<int>(uneven.size()), 0, 10), 500);
    std::string log(GetAuditLogBuffer());
    EXPECT_NE(log.find("[  40,  49] = 5000 bytes (4000Kbps)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Qos = 50.0% [5000/10000]\n"), std::string::npos) << log;

    // Records at time 0 do not bound the run; the minimum span widens it.
    std::vector<_PktInfo> shortRun = {{0, 999}, {10, 100}, {11, 100}};
    EXPECT_EQ(GetQosX10(shortRun.data(), 3, 20, 2), 0);  // second slot is empty
    // -1 comes back when no bytes were counted, for a single record, and when the last argument is
    // 0.
    std::vector<_PktInfo> none = {{5, 0}, {6, 0}};
    EXPECT_EQ(GetQosX10(none.data(), 2, 10, 2), -1);
    std::vector<_PktInfo> single = {{5, 100}};
    EXPECT_EQ(GetQosX10(single.data(), 1, 0, 2), -1);
    EXPECT_EQ(GetQosX10(even.data(), static_cast<int>(even.size()), 0, 0), -1);
    CloseAuditLog();
}

TEST(Numbers, LSR)
{
    // A count of 32 or more gives 0, and a negative count moves bits left, the top bit of
    // 0x80000001 wrapping round to make 3.
    EXPECT_EQ(LSR(0x80000000u, 31), 1u);
    EXPECT_EQ(LSR(0x80000001u, -1), 3u);
    EXPECT_EQ(LSR(5, 0), 5u);
    EXPECT_EQ(LSR(5, 40), 0u);
}

// ---- clocks, threads, shared data ----

TEST(Clocks, RunTimeAndTicks)
{
    // GetCurrentTime and GetMsTicks both count milliseconds, and the run-time string assumes the
    // process has run for under a minute.
    uint32_t t0 = GetCurrentTime();
    uint32_t ticks = GetMsTicks();
    Suspend(20);
    EXPECT_GE(GetCurrentTime() - t0, 20u);
    EXPECT_GE(GetMsTicks() - ticks, 20u);
    EXPECT_STREQ(GetRunTimeString(), "0 days, 0 hours, 0 mins");
    EXPECT_EQ(GetAPIVersion(), 0x03000027u);
}

TEST(Threads, StartThreadDetachedAndJoined)
{
    std::atomic<int> ran{0};
    std::atomic<bool> started{false};
    // With true, StartThread returns only after the function has run and the started flag is set;
    // with false it returns once the thread has started, so the loop waits up to about a second
    // for it to finish.
    ASSERT_TRUE(StartThread([&ran] { ran++; }, true, &started));
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(started);

    struct Arg {
        std::atomic<int> done{0};
    } arg;
    std::atomic<int> startedInt{0};
    ASSERT_TRUE(StartThread([](void* p) { static_cast<Arg*>(p)->done = 1; }, &arg, false, &startedInt));
    EXPECT_EQ(startedInt, 1);
    for (int i = 0; i < 500 && !arg.done; i++)
        Suspend(2);
    EXPECT_EQ(arg.done, 1);

    long self = GetThreadID();
    long other = 0;
    StartThread([&other] { other = GetThreadID(); }, true);
    EXPECT_NE(self, other);
    EXPECT_EQ(self, GetThreadID());
}

TEST(SharedData, RandomDataGrowsAndOldBlocksStayValid)
{
    // GetRandomData hands out one shared block at least as large as asked, reusing it for smaller
    // requests; a larger request replaces it while the old block stays readable, and over 900 of
    // 1024 nonzero bytes shows it was filled.
    const unsigned char* small = GetRandomData(64);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(GetRandomData(32), small);
    std::vector<unsigned char> copy(small, small + 64);
    const unsigned char* big = GetRandomData(1 << 16);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(small, small + 64), copy);  // still readable
    EXPECT_EQ(GetRandomData(100), big);
    int nonZero = 0;
    for (int i = 0; i < 1024; i++)
        nonZero += big[i] != 0;
    EXPECT_GT(nonZero, 900);
    // NewRandomData returns a block the caller frees, and a size of 0 yields null.
    unsigned char* own = NewRandomData(16);
    ASSERT_NE(own, nullptr);
    free(own);
    EXPECT_EQ(NewRandomData(0), nullptr);
}

TEST(SharedData, LocationConnectionTypeWiFi)
{
    LocationInfo location;
    // No location is expected here; the connection type drops leading blanks and "-" clears it,
    // and when Wi-Fi data is absent GetWiFiRssi returns KELM_NO_DATA without writing its outputs.
    EXPECT_FALSE(GetLocation(&location));
    EXPECT_EQ(GetConnectionType(), "");
    SetConnectionType("  wifi");
    EXPECT_EQ(GetConnectionType(), "wifi");
    SetConnectionType("-");
    EXPECT_EQ(GetConnectionType(), "");
    int signal = 12345, quality = 12345;
    int rc = GetWiFiRssi(&signal, &quality);
    if (rc != 0) {
        EXPECT_EQ(rc, KELM_NO_DATA);
        EXPECT_EQ(signal, 12345);
    }
}

TEST(Diagnostics, ShowLastErrorWritesErrno)
{
    ASSERT_EQ(OpenAuditLog(4096), 0);
    // ShowLastError writes its prefix, then ": Error ", then errno as a number, as one audit-log
    // line.
    errno = 13;
    ShowLastError("ping: socket");
    EXPECT_NE(std::string(GetAuditLogBuffer()).find("ping: socket: Error 13\n"), std::string::npos);
    CloseAuditLog();
}

}  // namespace

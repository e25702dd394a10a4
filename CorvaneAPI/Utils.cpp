/*
 * Shared helpers for the test engines. Error codes are kept per test context, with a process-wide
 * fallback. A resumable key/value parser reads server bodies that arrive in chunks. The file also
 * holds in-place string and line splitting, IPv4 and percent/Base64 encoding, and bounded
 * `snprintf` appends that clamp at the buffer end. Time is measured in milliseconds and seconds
 * since the first clock call. A grow-only shared random block, an intrusive queue, and the
 * location and connection-type records are each guarded by their own mutex.
 */
#include "CorvaneAPI/Utils.h"

#include "CorvaneAPI/TestContext.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

// ---- Error codes and status texts ------------------------------------------

namespace {
// Used only when the calling thread has no current test context.
std::atomic<int> TestLastError{0};

struct ErrorText {
    int code;
    const char* text;
};

// Searched linearly; a code not listed maps to "Unknown Error".
constexpr ErrorText kErrorTexts[] = {
    {KELM_OK, "No Error"},
    {KELM_TEST_BUSY, "Test Busy"},
    {KELM_INVALID_HANDLE, "Invalid Handle"},
    {KELM_NO_RESOURCE, "Failed to allocate resource"},
    {KELM_SERVER_UNREACHABLE, "Server Unreachable"},
    {KELM_SOCKET_FAILED, "Failed to open socket"},
    {KELM_NO_DATA, "No data"},
    {KELM_LOW_BANDWIDTH, "Insufficient bandwidth from server"},
    {KELM_STREAM_LIMIT, "The server's maximum bandwidth to stream limit was reached"},
    {KELM_SERVER_BUSY, "Server Busy"},
    {KELM_DNS_FAILED, "DNS lookup failed"},
    {KELM_PASSWORD_MISMATCH, "Password mismatch"},
    {KELM_INVALID_PARAM, "Invalid test parameter(s)"},
    {KELM_FILE_ERROR, "Error accessing the specified file"},
    {KELM_OS_UNSUPPORTED, "The OS does not support this test"},
    {KELM_THREAD_FAILED, "Failed to create test thread"},
    {KELM_FORBIDDEN, "Testing to this server is forbidden"},
};

// Indexed directly by status number, so entry 0 is never returned for a valid status.
constexpr const char* kStatusTexts[] = {
    "Unknown",    "Initialising",   "Connecting",    "Waiting for server", "Testing",
    "Processing", "Sending report", "Test complete", "Test failed",        "Test terminated",
};
}  // namespace

// Writes to the current test's context when there is one, so concurrent tests keep separate
// errors. Returning the code lets callers write `return SetTestLastError(...)`.
int SetTestLastError(int code)
{
    TestContext* test = CurrentTestContext().get();
    (test ? test->lastError : TestLastError) = code;
    return code;
}

int GetTestLastError()
{
    TestContext* test = CurrentTestContext().get();
    return test ? test->lastError.load() : TestLastError.load();
}

const char* GetTestErrorString(int code)
{
    for (const ErrorText& row : kErrorTexts)
        if (row.code == code) return row.text;
    return "Unknown Error";
}

const char* GetStringFromTestStatus(int status)
{
    // 0 and anything above 9 read as "Unknown".
    if (status < 1 || status > 9) return "Unknown";
    return kStatusTexts[status];
}

const char* GetOSType()
{
    return "Linux";
}

const char* GetCopyrightString()
{
    return "Copyright (c) 2026 The Tarn developers";
}

// ---- Streaming key/value parser ------------------------------------------------

void ResetKeyVal(KeyValState* state)
{
    if (!state) return;
    state->key[0] = '\0';
    state->value[0] = '\0';
    state->inValue = 0;
    state->count = 0;
    // A fresh pair starts in the key, bounded by the key length.
    state->limit = KEYVAL_KEY_MAX;
    state->cursor = state->key;
}

void ProcKeyVal(const KeyValHandler* table, const char* key, const char* value, void* context)
{
    // A key arriving with an empty value is dropped. Keys match case-insensitively, and only the
    // first matching row runs.
    if (!table || !key || !value || !*value) return;
    for (const KeyValHandler* row = table; row->name; row++) {
        if (strcasecmp(row->name, key) == 0) {
            if (row->handler) row->handler(value, context, 0);
            return;
        }
    }
}

// Parses `key=value&key=value` text that may be split across calls, keeping the partial token in
// `state`. For example, "a=1,2&b=3" calls the handler for a with "1", then with "2", then for b
// with "3". It returns 1 as soon as a key "eof" is followed by '=', leaving the rest of `data`
// unread; otherwise it returns 0 after consuming everything.
int ProcessKeyVals(const KeyValHandler* table, KeyValState* state, void* context, const char* data, int length)
{
    if (!state || !data) return 0;
    for (int i = 0; i < length; i++) {
        char c = data[i];
        // The token is addressed through the flag and count rather than the
        // cursor, so a state that was copied or zero-filled stays safe.
        char* token = state->inValue ? state->value : state->key;
        if (c == '&' || c == ',') {
            if (state->inValue && state->count > 0) {
                state->value[state->count] = '\0';
                ProcKeyVal(table, state->key, state->value, context);
            }
            // '&' always starts a new pair; a ',' inside a key discards that key.
            if (c == '&' || !state->inValue) {
                ResetKeyVal(state);
            } else {
                // Same key, next value of a comma list.
                state->value[0] = '\0';
                state->count = 0;
                state->cursor = state->value;
            }
        } else if (c == '=') {
            // An '=' with nothing collected before it is skipped.
            if (state->count == 0) continue;
            token[state->count] = '\0';
            bool isEof = strcmp(token, "eof") == 0;
            state->inValue = 1;
            state->count = 0;
            state->limit = KEYVAL_VALUE_MAX;
            state->cursor = state->value;
            if (isEof) return 1;
        } else if (state->count < state->limit) {
            token[state->count++] = c;
            state->cursor = token + state->count;
        } else {
            // Over-long key or value: the pair is lost.
            ResetKeyVal(state);
        }
    }
    return 0;
}

// ---- Tokens, prefixes and white space ------------------------------------------

bool IsDelim(char c, const char* set)
{
    // Excludes NUL, which `strchr` would otherwise find as the set's terminator.
    if (!set || c == '\0') return false;
    return strchr(set, c) != nullptr;
}

// Splits in place by writing NUL over the delimiter. Unlike `strtok`, runs of delimiters give
// empty tokens: "a,,b" yields "a", "", "b". Returns null once the cursor is at the terminator.
char* StrTok(char** cursor, const char* delimiters)
{
    char* start = *cursor;
    if (!start || !*start) return nullptr;
    char* p = start;
    while (*p && !IsDelim(*p, delimiters))
        p++;
    if (*p) {
        *p = '\0';
        *cursor = p + 1;
    } else {
        *cursor = p;
    }
    return start;
}

// Skips the current word (bytes from '!' up), then only spaces, not tabs. The result points at the
// next word or at the terminator.
const char* nextarg(const char* text)
{
    if (!text) return nullptr;
    while (static_cast<unsigned char>(*text) >= '!')
        text++;
    while (*text == ' ')
        text++;
    return text;
}

char* nextarg(char* text)
{
    return const_cast<char*>(nextarg(static_cast<const char*>(text)));
}

// On a match the cursor lands just after the pattern; otherwise it is unchanged and 0 is returned.
int FindStringAndInc(const char** cursor, const char* pattern)
{
    if (!*cursor || !pattern) return 0;
    const char* found = strstr(*cursor, pattern);
    if (!found) return 0;
    *cursor = found + strlen(pattern);
    return 1;
}

int FindStringAndInc(char** cursor, const char* pattern)
{
    const char* c = *cursor;
    int rc = FindStringAndInc(&c, pattern);
    *cursor = const_cast<char*>(c);
    return rc;
}

int StringBeginsWith(const char* text, const char* prefix)
{
    if (!text || !prefix) return 0;
    // Case-insensitive; an empty prefix matches any text.
    return strncasecmp(text, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

int StringBeginsWithAndInc(const char** cursor, const char* prefix)
{
    if (!StringBeginsWith(*cursor, prefix)) return 0;
    const char* p = *cursor + strlen(prefix);
    while (*p && isspace(static_cast<unsigned char>(*p)))
        p++;
    *cursor = p;
    return 1;
}

int StringBeginsWithAndInc(char** cursor, const char* prefix)
{
    const char* c = *cursor;
    int rc = StringBeginsWithAndInc(&c, prefix);
    *cursor = const_cast<char*>(c);
    return rc;
}

// Returns the index of the first name in the null-ended list that prefixes `text`, so a shorter
// name listed earlier wins over a longer one.
int StringBeginsWithOneOf(const char* text, const char* const* names)
{
    if (!names) return -1;
    for (int i = 0; names[i]; i++)
        if (StringBeginsWith(text, names[i])) return i;
    return -1;
}

// Cuts a byte range, which need not be NUL-terminated, into lines in place, keeping the cursor and
// remaining count for the next call. For example, "a\r\nb\n\nc" gives "a", "b", "", "c".
char* GetStringFromData(char** cursor, int* remaining)
{
    if (!*cursor || *remaining <= 0) {
        *cursor = nullptr;
        *remaining = 0;
        return nullptr;
    }
    char* line = *cursor;
    int left = *remaining;
    int i = 0;
    while (i < left && line[i] != '\r' && line[i] != '\n')
        i++;
    // With no line end left, the rest is returned as is, no terminator is written, and `remaining`
    // drops to 0.
    if (i == left) {
        *cursor = line + left;
        *remaining = 0;
        return line;
    }
    char end = line[i];
    line[i++] = '\0';
    // CR LF and LF CR are one line end; CR CR and LF LF are two.
    if (i < left && (line[i] == '\r' || line[i] == '\n') && line[i] != end) line[i++] = '\0';
    *cursor = line + i;
    *remaining = left - i;
    return line;
}

// Copies at most what fits before `dstEnd` (exclusive), keeping a byte for the terminator, and
// returns the new end so calls can chain. A null `dstEnd` means unbounded, and `dst` at or past
// `dstEnd` writes nothing.
char* StrCat(char* dst, const char* src, const char* dstEnd)
{
    if (!src) return dst;
    size_t n = strlen(src);
    if (dstEnd) {
        if (dstEnd <= dst) return dst;
        n = std::min(n, static_cast<size_t>(dstEnd - dst) - 1);
    }
    memcpy(dst, src, n);
    dst[n] = '\0';
    return dst + n;
}

bool IsWhiteSpace(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

const char* SkipSpace(const char* text)
{
    if (!text) return nullptr;
    while (IsWhiteSpace(*text))
        text++;
    return text;
}

char* SkipSpace(char* text)
{
    return const_cast<char*>(SkipSpace(static_cast<const char*>(text)));
}

void DeleteTrailingSpaces(char* text)
{
    if (!text) return;
    size_t n = strlen(text);
    while (n > 0 && IsWhiteSpace(text[n - 1]))
        text[--n] = '\0';
}

void NextField(const char** cursor, char delimiter)
{
    const char* p = *cursor;
    if (!p) return;
    const char* found = delimiter ? strchr(p, delimiter) : nullptr;
    p = found ? found + 1 : p + strlen(p);
    *cursor = SkipSpace(p);
}

void NextField(char** cursor, char delimiter)
{
    const char* c = *cursor;
    NextField(&c, delimiter);
    *cursor = const_cast<char*>(c);
}

int CopyStringStripSpaces(char* dst, size_t dstSize, const char* src)
{
    if (!dst || dstSize == 0) return 0;
    if (!src) {
        dst[0] = '\0';
        return 0;
    }
    const char* start = SkipSpace(src);
    size_t n = std::min(strlen(start), dstSize - 1);
    memcpy(dst, start, n);
    dst[n] = '\0';
    DeleteTrailingSpaces(dst);
    // Inner white space becomes '_', so "  my net  " is stored as "my_net".
    for (char* p = dst; *p; p++)
        if (IsWhiteSpace(*p)) *p = '_';
    return static_cast<int>(n);
}

// Writes no terminator; the caller ends the string.
int CopyStringIncDest(char** cursor, const char* src)
{
    if (!cursor || !*cursor || !src) return 0;
    size_t n = strlen(src);
    memcpy(*cursor, src, n);
    *cursor += n;
    return static_cast<int>(n);
}

// ---- IPv4 addresses -----------------------------------------------------------------

bool DecodeIpAddress(uint32_t* out, const char* text)
{
    in_addr addr{};
    if (!text || inet_aton(text, &addr) == 0) return false;
    *out = ntohl(addr.s_addr);
    return true;
}

const char* IpAddrToString(uint32_t ip)
{
    // Per-thread buffer: the text stays valid until this thread's next call.
    thread_local char text[INET_ADDRSTRLEN];
    in_addr addr{};
    addr.s_addr = htonl(ip);
    if (!inet_ntop(AF_INET, &addr, text, sizeof text)) text[0] = '\0';
    return text;
}

uint32_t IpAddr(const char* text)
{
    uint32_t ip = 0;
    // An unparsable text gives 0.
    return DecodeIpAddress(&ip, text) ? ip : 0;
}

// ---- Hexadecimal, URL and Base64 -------------------------------------------------------

char HexToChar(int n)
{
    // Uses only the low nibble, so callers can pass a whole byte shifted or not.
    return "0123456789ABCDEF"[n & 0xF];
}

// `dst` needs 2n+1 bytes; digits are uppercase.
int HexCharsToString(char* dst, const unsigned char* data, int n)
{
    if (n < 0) n = 0;
    for (int i = 0; i < n; i++) {
        dst[2 * i] = HexToChar(data[i] >> 4);
        dst[2 * i + 1] = HexToChar(data[i]);
    }
    dst[2 * n] = '\0';
    return 2 * n;
}

unsigned atox(const char* text)
{
    return text ? static_cast<unsigned>(strtoul(text, nullptr, 16)) : 0;
}

int URLEncChar(char* dst, int c)
{
    dst[0] = '%';
    dst[1] = HexToChar(c >> 4);
    dst[2] = HexToChar(c);
    return 3;
}

bool KeepInQueryValue(unsigned char c)
{
    // DEL stays as it is: the report readers have always seen it so.
    return c > ' ' && c < 0x80 && !strchr("!*'();:@&=+$,/?%#[]", c);
}

bool KeepInPath(unsigned char c)
{
    // '%' is kept, so escapes already present in a path pass through unchanged.
    return (c != 0 && isalnum(c) && c < 0x80) || (c != 0 && strchr("-._~!$&'()*+,;=:@/?%", c));
}

bool KeepInRelayPath(unsigned char c)
{
    return KeepInPath(c) || c == '#' || c == '[' || c == ']';
}

std::string JoinNumbers(const std::vector<int>& values)
{
    std::string text;
    // Piece by piece: g++ 12 at -O3 takes "," + std::string for an overlapping copy (false -Wrestrict).
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) text += ',';
        text += std::to_string(values[i]);
    }
    return text;
}

// The keep function decides byte by byte, and every other byte becomes three characters.
std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char))
{
    std::string out;
    out.reserve(text.size());
    char piece[3];
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (keep(c))
            out += ch;
        else
            out.append(piece, static_cast<size_t>(URLEncChar(piece, c)));
    }
    return out;
}

int URLEncode(char* dst, char c)
{
    if (KeepInQueryValue(static_cast<unsigned char>(c))) {
        dst[0] = c;
        return 1;
    }
    return URLEncChar(dst, static_cast<unsigned char>(c));
}

// `dst` needs up to three bytes per input character plus one for the terminator.
int URLEncodeString(char* dst, const char* text)
{
    int n = 0;
    if (text)
        for (; *text; text++)
            n += URLEncode(dst + n, *text);
    dst[n] = '\0';
    return n;
}

std::string URLEncodeString(const char* text)
{
    return text ? PercentEncode(text, KeepInQueryValue) : std::string();
}

void URLEncodeStringAtIndex(char* buffer, int* index, const char* text)
{
    *index += URLEncodeString(buffer + *index, text);
}

int Base64EncodeLenMax(int n)
{
    // Four characters for each three bytes rounded up, plus the terminator: 4 bytes need 9.
    return 4 * ((n + 2) / 3) + 1;
}

int Base64Encode(char* dst, int capacity, const unsigned char* src, int n)
{
    // Returns 0 unless `capacity` is strictly greater than the maximum, and 1 on success, not the
    // length.
    if (n < 0 || !dst || capacity <= Base64EncodeLenMax(n)) return 0;
    if (n == 0) {
        dst[0] = '\0';
        return 1;
    }
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(dst), src, n);
    return 1;
}

// ---- Strings and memory --------------------------------------------------------------------

int AppendToPieceV(char* buffer, int used, int room, const char* format, va_list args)
{
    // Never writes past `room` and returns the new fill, clamped to room-1 on truncation so later
    // appends become no-ops. For example, with room 10 and used 6, appending "abcdef" stores "abc"
    // and returns 9. A formatting error leaves `used` as it was.
    if (used >= room - 1) return used;
    int n = vsnprintf(buffer + used, static_cast<size_t>(room - used), format, args);
    if (n < 0) return used;
    return std::min(used + n, room - 1);
}

int AppendToPiece(char* buffer, int used, int room, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    used = AppendToPieceV(buffer, used, room, format, args);
    va_end(args);
    return used;
}

void PieceWriter::Add(const char* format, ...)
{
    if (cap == 0) return;
    // Clamped because the append helpers take an int room.
    const int room = cap > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(cap);
    va_list args;
    va_start(args, format);
    len = AppendToPieceV(buf, len, room, format, args);
    va_end(args);
}

char* StrDup(const char* text)
{
    // An empty string gives null, just as a null one does, and the caller frees the copy.
    if (!text || !*text) return nullptr;
    size_t n = strlen(text) + 1;
    auto* copy = static_cast<char*>(malloc(n));
    if (copy) memcpy(copy, text, n);
    return copy;
}

char* AssignString(char** field, const char* text)
{
    const char* value = text ? SkipSpace(text) : "";
    // Blank text or "-" clears the field; leading white space is ignored.
    if (!*value || strcmp(value, "-") == 0) {
        free(*field);
        *field = nullptr;
        return nullptr;
    }
    // An equal value keeps the existing block and pointer.
    if (*field && strcmp(*field, value) == 0) return *field;
    char* copy = StrDup(value);  // copied first: `text` may point into the old block
    free(*field);
    *field = copy;
    return copy;
}

unsigned char* AssignBytes(const void* data, int size)
{
    if (!data || size <= 0) return nullptr;
    auto* copy = static_cast<unsigned char*>(malloc(static_cast<size_t>(size)));
    if (copy) memcpy(copy, data, static_cast<size_t>(size));
    return copy;
}

// Interns `text`: it returns the stored copy of an equal string, or appends a node whose text
// lives in the same allocation. Returned pointers stay valid until `DeleteStringList`, which frees
// each node with one `free`.
const char* GetStringListString(StringListNode** list, const char* text)
{
    if (!list || !text) return nullptr;
    StringListNode** link = list;
    for (; *link; link = &(*link)->next)
        if (strcmp((*link)->text, text) == 0) return (*link)->text;
    size_t n = strlen(text);
    auto* node = static_cast<StringListNode*>(malloc(sizeof(StringListNode) + n + 1));
    if (!node) return nullptr;
    node->text = reinterpret_cast<char*>(node + 1);
    memcpy(node->text, text, n + 1);
    node->length = static_cast<int>(n);
    node->next = nullptr;
    *link = node;
    return node->text;
}

void DeleteStringList(StringListNode** list)
{
    if (!list) return;
    StringListNode* node = *list;
    while (node) {
        StringListNode* next = node->next;
        free(node);
        node = next;
    }
    *list = nullptr;
}

// ---- Time, threads, diagnostics ----------------------------------------------------------

namespace {
int64_t MonotonicMs()
{
    using namespace std::chrono;
    // Steady clock, so wall-clock changes do not move it.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Set by the first clock call; thread-safe through static initialisation.
int64_t RunStartMs()
{
    static const int64_t start = MonotonicMs();
    return start;
}

std::atomic<uint32_t> RunTime{0};
std::atomic<long> NextThreadId{0};
}  // namespace

uint32_t GetMsTicks()
{
    // Truncated to 32 bits, so it wraps about every 49.7 days; compare differences, not values.
    return static_cast<uint32_t>(MonotonicMs());
}

uint32_t GetCurrentTime()
{
    // Milliseconds since the first clock call of the process, so the very first call returns 0.
    int64_t start = RunStartMs();
    return static_cast<uint32_t>(MonotonicMs() - start);
}

uint32_t GetRunTime()
{
    int64_t start = RunStartMs();
    uint32_t seconds = static_cast<uint32_t>((MonotonicMs() - start) / 1000);
    // Also kept in `RunTime` for readers of that value.
    RunTime = seconds;
    return seconds;
}

const char* GetRunTimeString()
{
    thread_local char RunTimeString[50];
    uint32_t s = GetRunTime();
    // 90061 seconds prints as "1 days, 1 hours, 1 mins".
    snprintf(RunTimeString, sizeof RunTimeString, "%u days, %u hours, %u mins", s / 86400, s / 3600 % 24, s / 60 % 60);
    return RunTimeString;
}

void Suspend(uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

long GetThreadID()
{
    // Never reused, so a stale audit chain entry can not be picked up by a new thread.
    thread_local long id = ++NextThreadId;
    return id;
}

uint32_t GetAPIVersion()
{
    return CORVANE_API_VERSION;
}

// ---- Numbers ----------------------------------------------------------------------------------

uint32_t NormalDiv(uint32_t a, uint32_t m, uint32_t d)
{
    // Computes a*m/d rounded to nearest while keeping a*m below 2^31. It halves a and d together
    // until the product fits. For example, a=100000, m=100000, d=50000 becomes a=12500, d=6250,
    // giving 200000. With m=0 it returns a/d rounded, and a divisor of 0 gives 0x7FFFFFFF.
    if (m != 0) {
        uint32_t limit = 0x7FFFFFFFu / m;
        // Halving stops at 1: with a large multiplier the limit may be 0 or 1.
        while (a >= limit && a > 1) {
            a = static_cast<uint32_t>((static_cast<uint64_t>(a) + 1) / 2);
            d = static_cast<uint32_t>((static_cast<uint64_t>(d) + 1) / 2);
        }
        a *= m;
    }
    if (d == 0) return 0x7FFFFFFFu;
    return static_cast<uint32_t>((static_cast<uint64_t>(a) + d / 2) / d);
}

uint32_t LSR(uint32_t x, int n)
{
    // A positive n shifts right, with 32 or more giving 0. A negative n rotates left by -n mod 32,
    // so n=-1 turns 0x80000001 into 0x00000003.
    if (n > 0) return n >= 32 ? 0 : x >> n;
    if (n < 0) {
        int r = (-n) & 31;
        return r ? (x << r) | (x >> (32 - r)) : x;
    }
    return x;
}

// ---- Shared data and process-wide records ------------------------------------------------------

namespace {
void FillRandom(unsigned char* data, int size)
{
    // OpenSSL's generator is tried first.
    if (RAND_bytes(data, size) == 1) return;
    // Filler only: a weak source is acceptable if the generator is unavailable.
    uint64_t x = static_cast<uint64_t>(MonotonicMs()) | 1;
    for (int i = 0; i < size; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        data[i] = static_cast<unsigned char>(x);
    }
}

// Blocks are never freed: senders on other threads may still hold an older,
// smaller block when a larger one is made. The chain keeps them reachable.
struct RandomBlock {
    RandomBlock* previous;
    int size;
    // Trailing storage; the allocation adds `size` bytes beyond the struct.
    unsigned char data[1];
};
std::mutex RandomDataMutex;
RandomBlock* RandomData = nullptr;

std::mutex LocationMutex;
LocationInfo CurrentLocation{};

std::mutex ConnectionTypeMutex;
std::string ConnectionType;
}  // namespace

unsigned char* NewRandomData(int size)
{
    if (size <= 0) return nullptr;
    auto* data = static_cast<unsigned char*>(malloc(static_cast<size_t>(size)));
    // The caller owns the block and releases it with `free`.
    if (data) FillRandom(data, size);
    return data;
}

const unsigned char* GetRandomData(int size)
{
    std::lock_guard<std::mutex> lock(RandomDataMutex);
    // The block only grows. A larger request makes a new block and links the old one, and a
    // smaller or non-positive one reuses the newest. If allocation fails, the result is null even
    // though an older block exists.
    if (size > 0 && (!RandomData || size > RandomData->size)) {
        auto* block = static_cast<RandomBlock*>(malloc(sizeof(RandomBlock) + static_cast<size_t>(size)));
        if (!block) return nullptr;
        block->previous = RandomData;
        block->size = size;
        FillRandom(block->data, size);
        RandomData = block;
    }
    return RandomData ? RandomData->data : nullptr;
}

void putq(QueueHeader* queue, void* item)
{
    // Items must begin with a QueueLink. `high` records the largest count seen.
    auto* link = static_cast<QueueLink*>(item);
    link->next = nullptr;
    if (queue->tail)
        queue->tail->next = link;
    else
        queue->head = link;
    queue->tail = link;
    queue->count++;
    queue->high = std::max(queue->high, queue->count);
}

void* qdel(QueueHeader* queue, void* item)
{
    // Linear search; returns null and changes nothing when the item is not queued. `low` records
    // the smallest count seen.
    QueueLink* previous = nullptr;
    for (QueueLink* link = queue->head; link; previous = link, link = link->next) {
        if (link != item) continue;
        if (previous)
            previous->next = link->next;
        else
            queue->head = link->next;
        if (queue->tail == link) queue->tail = previous;
        link->next = nullptr;
        queue->count--;
        queue->low = std::min(queue->low, queue->count);
        return item;
    }
    return nullptr;
}

bool GetLocation(LocationInfo* out)
{
    std::lock_guard<std::mutex> lock(LocationMutex);
    // A non-positive validity never expires. Otherwise the entry turns invalid once more run
    // seconds than `validity` have passed since `setTime`, and stays invalid until set again.
    if (CurrentLocation.valid && CurrentLocation.validity > 0 &&
        GetRunTime() - CurrentLocation.setTime > static_cast<uint32_t>(CurrentLocation.validity))
        CurrentLocation.valid = 0;
    // The copy is written even when the location is invalid.
    if (out) *out = CurrentLocation;
    return CurrentLocation.valid != 0;
}

void SetConnectionType(const char* text)
{
    const char* value = text ? SkipSpace(text) : "";
    std::lock_guard<std::mutex> lock(ConnectionTypeMutex);
    // The same blank-or-"-" rule as `AssignString` clears the type.
    if (!*value || strcmp(value, "-") == 0)
        ConnectionType.clear();
    else
        ConnectionType = value;
}

std::string GetConnectionType()
{
    std::lock_guard<std::mutex> lock(ConnectionTypeMutex);
    // Returns a copy, so callers need not hold the lock.
    return ConnectionType;
}

/*
 * Drives HttpServerSession through Feed with the byte strings a client would send. The tests check
 * what it writes back and what it hands to the test-instance sink. CapturingSession keeps replies
 * in a string instead of a socket, and can act as a peer that stopped reading. ClientFrame builds
 * masked client frames in each length form, and the Framing fixture opens the connection with a
 * fixed upgrade request. Later tests cover refused request heads, size limits that end in a 1009
 * close, outgoing frame encoding with Latin-1 expansion, and the send queue's progress merging and
 * budgets.
 */
#include "agent/CorvaneHTML5Agent.h"
#include "agent/HttpServerSession.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A session without a socket: what it would write to the peer is kept.
class CapturingSession : public HttpServerSession {
public:
    // Passes -1 and nullptr to the base, so there is no real socket. The limits are passed through
    // so queue tests can set small budgets.
    explicit CapturingSession(const ConnectionLimits& limits = ConnectionLimits())
        : HttpServerSession(-1, nullptr, -1, limits)
    {}
    std::string written;
    // While stalled, WriteSome accepts 0 bytes, so everything stays queued until the flag is
    // cleared and Flush runs again.
    bool stalled = false;  // the peer takes nothing

protected:
    int WriteSome(const char* data, int n) override
    {
        if (stalled) return 0;
        written.append(data, static_cast<size_t>(n));
        return n;
    }
};

// A client frame; masked with a fixed key unless mask is false (the key bytes are still sent).
std::string ClientFrame(int opcode, const std::string& payload, bool fin = true, bool mask = true,
                        bool forceLongForm = false)
{
    // A fixed key keeps every frame the same from run to run.
    const unsigned char key[4] = {0x37, 0xFA, 0x21, 0x3D};
    std::string frame;
    frame += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const char maskBit = mask ? static_cast<char>(0x80) : 0;
    const uint64_t n = payload.size();
    // The long form sends an 8-byte length even for a short payload, checking that a non-minimal
    // length is still accepted.
    if (forceLongForm) {
        frame += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += static_cast<char>((n >> shift) & 0xFF);
    } else if (n <= 125) {
        frame += static_cast<char>(maskBit | static_cast<char>(n));
    } else {
        frame += static_cast<char>(maskBit | 126);
        frame += static_cast<char>(n >> 8);
        frame += static_cast<char>(n & 0xFF);
    }
    frame.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < payload.size(); ++i)
        frame += mask ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    return frame;
}

const std::string UpgradeHead = "GET /chat HTTP/1.1\r\n"
                                "Host: 127.0.0.1\r\n"
                                "Upgrade: websocket\r\n"
                                "Connection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";

class Framing : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetTestInstanceSink([this](std::string& msg) { delivered.push_back(msg); });
    }
    void TearDown() override { SetTestInstanceSink(nullptr); }

    // Returns the session state after it has consumed the bytes.
    int Feed(const std::string& bytes) { return session.Feed(bytes.data(), static_cast<int>(bytes.size())); }
    void Open()
    {
        ASSERT_EQ(Feed(UpgradeHead), HttpServerSession::WebSocketOpen);
        // The upgrade reply is cleared, so later checks see only frame output.
        session.written.clear();
    }

    CapturingSession session;
    std::vector<std::string> delivered;
};

TEST_F(Framing, UpgradeIsAnsweredExactly)
{
    EXPECT_EQ(Feed(UpgradeHead), HttpServerSession::WebSocketOpen);
    // The reply must be exactly the 101 status line and three headers, with nothing added.
    EXPECT_EQ(session.written, "HTTP/1.1 101 Switching Protocols\r\n"
                               "Upgrade: websocket\r\n"
                               "Connection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST_F(Framing, HeadArrivingInPiecesIsAnsweredOnceComplete)
{
    // The head is split after 30 bytes and again just before its last byte. Nothing is written
    // until that final byte completes the blank line.
    EXPECT_EQ(Feed(UpgradeHead.substr(0, 30)), HttpServerSession::Reading);
    EXPECT_EQ(Feed(UpgradeHead.substr(30, UpgradeHead.size() - 31)), HttpServerSession::Reading);
    EXPECT_TRUE(session.written.empty());
    EXPECT_EQ(Feed(UpgradeHead.substr(UpgradeHead.size() - 1)), HttpServerSession::WebSocketOpen);
}

TEST(HttpRequestHead, AnythingButAWebSocketUpgradeIsClosedWithoutAnswer)
{
    struct Case {
        const char* name;
        std::string head;
    };
    const Case cases[] = {
        {"plain GET", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"POST", "POST /x HTTP/1.1\r\nUpgrade: websocket\r\nContent-Length: 0\r\n\r\n"},
        {"unknown method", "PUT / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n"},
        {"two words", "GET /\r\nUpgrade: websocket\r\n\r\n"},
        {"header name case", "GET / HTTP/1.1\r\nupgrade: websocket\r\n\r\n"},
        {"other upgrade", "GET / HTTP/1.1\r\nUpgrade: h2c\r\n\r\n"},
    };
    for (const auto& c : cases) {
        CapturingSession session;
        // A refused head first yields Closing or PostRequest. Empty feeds then advance it to
        // Closed within three passes, and no reply is ever written. The "header name case" row
        // shows that a lower-case upgrade header is not recognised.
        int state = session.Feed(c.head.data(), static_cast<int>(c.head.size()));
        EXPECT_TRUE(state == HttpServerSession::Closing || state == HttpServerSession::PostRequest) << c.name;
        for (int pass = 0; pass < 3 && state != HttpServerSession::Closed; ++pass)
            state = session.Feed(nullptr, 0);
        EXPECT_EQ(state, HttpServerSession::Closed) << c.name;
        EXPECT_TRUE(session.written.empty()) << c.name;
    }
}

TEST(HttpRequestHead, UpgradeValueIsComparedWithoutCase)
{
    CapturingSession session;
    std::string head = "GET / HTTP/1.1\r\nUpgrade: WebSocket\r\nSec-WebSocket-Key: abc\r\n\r\n";
    // This head has no Connection or Version header but still opens, since the Upgrade value
    // matches regardless of case.
    EXPECT_EQ(session.Feed(head.data(), static_cast<int>(head.size())), HttpServerSession::WebSocketOpen);
}

TEST(HttpRequestHead, HeadThatNeverEndsFillsTheBufferAndCloses)
{
    CapturingSession session;
    // 10000 header bytes with no end close the session at once without a reply.
    std::string head = "GET / HTTP/1.1\r\nX: " + std::string(10000, 'a');
    EXPECT_EQ(session.Feed(head.data(), static_cast<int>(head.size())), HttpServerSession::Closed);
    EXPECT_TRUE(session.written.empty());
}

// Only the page origins of TARN_ALLOWED_ORIGINS may upgrade; no header is no page.
TEST(HttpRequestHead, UpgradeFromAnOriginNotAllowedGetsForbiddenAndCloses)
{
    // The variable is set before any session is built and removed at the end. Being process-wide,
    // it would otherwise leak into later tests.
    setenv("TARN_ALLOWED_ORIGINS", "http://page.test:8080", 1);
    struct Case {
        const char* header;  // extra header line, or ""
        bool upgraded;
    };
    const Case cases[] = {
        {"", true},
        {"Origin: http://page.test:8080\r\n", true},
        {"Origin: http://evil.test\r\n", false},
        {"Origin: null\r\n", false},
        {"Origin: http://page.test:8080\r\nOrigin: http://evil.test\r\n", false},
    };
    for (const auto& c : cases) {
        CapturingSession session;
        const std::string head =
            std::string("GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: abc\r\n") + c.header + "\r\n";
        int state = session.Feed(head.data(), static_cast<int>(head.size()));
        if (c.upgraded) {
            EXPECT_EQ(state, HttpServerSession::WebSocketOpen) << c.header;
            EXPECT_EQ(session.written.rfind("HTTP/1.1 101 ", 0), 0u) << c.header;
        } else {
            EXPECT_EQ(state, HttpServerSession::Closing) << c.header;
            EXPECT_EQ(session.written, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                << c.header;
            EXPECT_EQ(session.Feed(nullptr, 0), HttpServerSession::Closed) << c.header;
        }
    }
    unsetenv("TARN_ALLOWED_ORIGINS");
}

TEST_F(Framing, FramesAreDeliveredWithTheSocketPrefix)
{
    Open();
    // Opcodes 9 and 10 are ping and pong. A fragmented text message is opcode 1 without FIN, then
    // continuations with opcode 0, the last carrying FIN.
    const std::string pings = ClientFrame(9, "p") + ClientFrame(10, "q");
    const std::string frag1 = ClientFrame(1, "ab", false), frag2 = ClientFrame(0, "cd", false),
                      frag3 = ClientFrame(0, "ef");
    const std::string big(300, 'x');
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> expected;
    };
    const std::string one = ClientFrame(1, "!!hello");
    // Each case's chunks are fed in turn, and every delivered message carries the "Skt=-1>"
    // prefix. Partial frames wait for later reads, and control frames between fragments leave
    // reassembly intact. Binary messages are dropped, and Latin-1 input bytes are not decoded.
    const Case cases[] = {
        {"single", {one}, {"Skt=-1>!!hello"}},
        {"header then payload", {one.substr(0, 6), one.substr(6)}, {"Skt=-1>!!hello"}},
        {"byte by byte", {one.substr(0, 1), one.substr(1, 1), one.substr(2, 5), one.substr(7)}, {"Skt=-1>!!hello"}},
        {"two in one read", {ClientFrame(1, "first") + ClientFrame(1, "second")}, {"Skt=-1>first", "Skt=-1>second"}},
        {"three fragments", {frag1, frag2, frag3}, {"Skt=-1>abcdef"}},
        {"fragments with a ping between", {frag1 + pings + frag2 + frag3}, {"Skt=-1>abcdef"}},
        {"ping and pong ignored", {pings}, {}},
        {"binary dropped", {ClientFrame(2, "bin")}, {}},
        {"binary fragments dropped", {ClientFrame(2, "b", false) + ClientFrame(0, "c")}, {}},
        {"two-byte length", {ClientFrame(1, big)}, {"Skt=-1>" + big}},
        {"eight-byte length", {ClientFrame(1, big, true, true, true)}, {"Skt=-1>" + big}},
        {"unmasked frame keeps its bytes", {ClientFrame(1, "abc", true, false)}, {"Skt=-1>abc"}},
        {"latin-1 bytes pass unchanged", {ClientFrame(1, "\xe9\xff")}, {"Skt=-1>\xe9\xff"}},
        {"empty text", {ClientFrame(1, "")}, {"Skt=-1>"}},
    };
    for (const auto& c : cases) {
        delivered.clear();
        for (const auto& chunk : c.chunks)
            ASSERT_EQ(Feed(chunk), HttpServerSession::WebSocketOpen) << c.name;
        EXPECT_EQ(delivered, c.expected) << c.name;
    }
    // No pong or other reply is written for the pings.
    EXPECT_TRUE(session.written.empty()) << "no pong or other answer is sent";
}

TEST_F(Framing, LargestFrameThatFitsTheBufferIsDelivered)
{
    Open();
    // 1 + 1 + 2 length bytes + 4 key bytes + 9991 payload bytes = 9999. Delivery adds the 7-byte
    // "Skt=-1>" prefix.
    const std::string payload(9991, 'z');
    const std::string frame = ClientFrame(1, payload);
    ASSERT_EQ(frame.size(), 9999u);
    EXPECT_EQ(Feed(frame), HttpServerSession::WebSocketOpen);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].size(), 7u + 9991u);
    // The buffer is free again afterwards.
    EXPECT_EQ(Feed(frame), HttpServerSession::WebSocketOpen);
    EXPECT_EQ(delivered.size(), 2u);
}

TEST_F(Framing, FrameOneByteTooLargeEndsTheConnectionWith1009)
{
    Open();
    // A payload of 9992 makes a 10000-byte frame. The session writes the 1009 close frame,
    // delivers nothing, and returns Closed directly.
    EXPECT_EQ(Feed(ClientFrame(1, std::string(9992, 'z'))), HttpServerSession::Closed);
    EXPECT_EQ(session.written, std::string("\x88\x02\x03\xf1", 4));
    EXPECT_TRUE(delivered.empty());
}

// A head announcing more than the buffer can ever hold ends the connection at
// once with status 1009, even when only a few payload bytes follow: waiting
// for the rest would hold the connection until the peer gives up.
TEST_F(Framing, AnnouncedLengthBeyondTheBufferEndsTheConnectionAtOnce)
{
    const struct {
        const char* name;
        std::string head;
    } cases[] = {
        {"64-bit maximum", std::string("\x81\xff\x7f\xff\xff\xff\xff\xff\xff\xff", 10)},
        {"64-bit with the top bit", std::string("\x81\xff\xff\xff\xff\xff\xff\xff\xff\xff", 10)},
        {"64-bit, one byte too many", std::string("\x81\xff\0\0\0\0\0\0\x27\x02", 10)},
        {"16-bit, one byte too many", std::string("\x81\xfe\x27\x08", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingSession fresh;
        ASSERT_EQ(fresh.Feed(UpgradeHead.data(), static_cast<int>(UpgradeHead.size())),
                  HttpServerSession::WebSocketOpen);
        // Only the key and 20 payload bytes follow the head, so the decision must come from the
        // announced length alone.
        const std::string frame = c.head + "\x01\x02\x03\x04" + std::string(20, 'x');
        fresh.written.clear();
        EXPECT_EQ(fresh.Feed(frame.data(), static_cast<int>(frame.size())), HttpServerSession::Closing);
        EXPECT_EQ(fresh.written, std::string("\x88\x02\x03\xf1", 4));
        EXPECT_EQ(fresh.Feed(nullptr, 0), HttpServerSession::Closed);
    }
    EXPECT_TRUE(delivered.empty());
}

// A message joined from fragments gets no more room than one frame: past the
// largest single-frame payload the connection closes with status 1009.
TEST_F(Framing, FragmentedMessageIsBoundedByTheSingleFrameLimit)
{
    const int limit = HttpServerSession::MaxMessage;
    // MaxMessage matches the payload of the largest single frame above.
    ASSERT_EQ(limit, 9991);
    const std::string tooBig("\x88\x02\x03\xf1", 4);
    struct Case {
        const char* name;
        std::vector<int> pieces;  // payload sizes; the last one carries FIN
        bool delivered;
    };
    const Case cases[] = {
        {"exactly the limit in two", {limit - 100, 100}, true},
        {"exactly the limit in many", {5000, 1, 4989, 0, 1}, true},
        {"one byte over at the end", {limit - 100, 101}, false},
        {"over in a middle piece", {6000, 6000, 1}, false},
        {"endless continuations", std::vector<int>(40, 9000), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingSession fresh;
        std::vector<std::string> got;
        // The sink is pointed at this case's own vector, and the fixture's sink is restored once
        // all rows have run.
        SetTestInstanceSink([&](std::string& msg) { got.push_back(msg); });
        ASSERT_EQ(fresh.Feed(UpgradeHead.data(), static_cast<int>(UpgradeHead.size())),
                  HttpServerSession::WebSocketOpen);
        fresh.written.clear();
        int state = HttpServerSession::WebSocketOpen;
        size_t total = 0;
        // Feeding stops once the state leaves WebSocketOpen. The endless row therefore ends after
        // its second 9000-byte piece, at 18000.
        for (size_t i = 0; i < c.pieces.size() && state == HttpServerSession::WebSocketOpen; ++i) {
            const bool last = i + 1 == c.pieces.size();
            const std::string frame = ClientFrame(i == 0 ? 1 : 0, std::string(c.pieces[i], 'f'), last);
            state = fresh.Feed(frame.data(), static_cast<int>(frame.size()));
            total += c.pieces[i];
        }
        if (c.delivered) {
            EXPECT_EQ(state, HttpServerSession::WebSocketOpen);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].size(), 7u + total);
            EXPECT_TRUE(fresh.written.empty());
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(fresh.written, tooBig);
            EXPECT_EQ(state, HttpServerSession::Closing);
            EXPECT_EQ(fresh.Feed(nullptr, 0), HttpServerSession::Closed);
        }
    }
    SetTestInstanceSink([this](std::string& msg) { delivered.push_back(msg); });
}

TEST_F(Framing, CloseIsAnsweredWithAnEmptyCloseFrame)
{
    Open();
    // The close frame and a text frame arrive in one read. The reply is a close frame with no
    // payload, and the text after it is not delivered.
    int state = Feed(ClientFrame(8, "\x03\xe8") + ClientFrame(1, "after close"));
    EXPECT_EQ(session.written, std::string("\x88\x00", 2));
    EXPECT_EQ(state, HttpServerSession::Closing);
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(session.Feed(nullptr, 0), HttpServerSession::Closed);
    // After Closed, SendMsg and Flush add nothing to the two close bytes.
    session.SendMsg("too late");
    session.Flush();
    EXPECT_EQ(session.written.size(), 2u);
}

TEST_F(Framing, MessagesAreSentOnlyOnceOpen)
{
    // Nothing is written before the upgrade. After it, Flush writes only the later message, framed
    // as text.
    session.SendMsg("early");
    EXPECT_TRUE(session.written.empty());
    Open();
    session.SendMsg("hi");
    session.Flush();
    EXPECT_EQ(session.written, "\x81\x02hi");
}

TEST(FrameWriter, ChoosesTheLengthFormAfterLatin1Expansion)
{
    struct Case {
        const char* name;
        int opcode;
        std::string payload;
        std::string header;
        size_t payloadSize;
    };
    const Case cases[] = {
        {"empty", 1, "", std::string("\x81\x00", 2), 0},
        {"125", 1, std::string(125, 'a'), "\x81\x7d", 125},
        {"126", 1, std::string(126, 'a'), std::string("\x81\x7e\x00\x7e", 4), 126},
        {"200", 1, std::string(200, 'a'), std::string("\x81\x7e\x00\xc8", 4), 200},
        {"65535", 1, std::string(65535, 'a'), "\x81\x7e\xff\xff", 65535},
        {"65536", 1, std::string(65536, 'a'), std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10), 65536},
        {"70000", 1, std::string(70000, 'a'), std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10), 70000},
        // 100 Latin-1 bytes become 200 UTF-8 bytes: the two-byte form.
        {"expanded", 1, std::string(100, '\xe9'), std::string("\x81\x7e\x00\xc8", 4), 200},
        {"close", 8, "", std::string("\x88\x00", 2), 0},
        {"binary is copied", 2, "\xe9", "\x82\x01", 1},
    };
    for (const auto& c : cases) {
        std::string frame = HttpServerSession::EncodeFrame(
            c.opcode, reinterpret_cast<const unsigned char*>(c.payload.data()), static_cast<int>(c.payload.size()));
        ASSERT_GE(frame.size(), c.header.size()) << c.name;
        EXPECT_EQ(frame.substr(0, c.header.size()), c.header) << c.name;
        EXPECT_EQ(frame.size() - c.header.size(), c.payloadSize) << c.name;
    }
    // Eight input bytes, three of them 0x80 or above, grow to 8 + 3 = 11 bytes, hence length 0x0b;
    // 0x7f stays a single byte.
    const std::string latin = "caf\xe9 \x7f\x80\xff";
    EXPECT_EQ(HttpServerSession::EncodeFrame(1, reinterpret_cast<const unsigned char*>(latin.data()),
                                             static_cast<int>(latin.size())),
              "\x81\x0b"
              "caf\xc3\xa9 \x7f\xc2\x80\xc3\xbf");
}

}  // namespace

// The payloads of the server frames in bytes, in order.
static std::vector<std::string> TextPayloads(const std::string& bytes)
{
    std::vector<std::string> out;
    // Reads only the one-byte and two-byte length forms of unmasked server frames, and ignores the
    // opcode.
    for (size_t at = 0; at + 2 <= bytes.size();) {
        size_t length = static_cast<unsigned char>(bytes[at + 1]) & 0x7F;
        size_t header = 2;
        if (length == 126) {
            length = (static_cast<size_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
                     static_cast<unsigned char>(bytes[at + 3]);
            header = 4;
        }
        out.push_back(bytes.substr(at + header, length));
        at += header + length;
    }
    return out;
}

// A page that stops reading: progress waiting for it is merged into the
// newest, what must not be lost all arrives, in order, once it reads again.
TEST_F(Framing, AStalledPageGetsEveryResultAndOnlyTheNewestProgress)
{
    // While stalled, each result is kept. Each progress message waiting behind the last result is
    // replaced by the newest: 10 gives way to 20, and 30 and 40 to 50, skipping three in all.
    Open();
    session.stalled = true;
    const struct {
        const char* text;
        SendKind kind;
    } sent[] = {
        {"result 1", SendKind::Keep},   {"progress 10", SendKind::Progress}, {"progress 20", SendKind::Progress},
        {"result 2", SendKind::Keep},   {"progress 30", SendKind::Progress}, {"progress 40", SendKind::Progress},
        {"progress 50", SendKind::Progress}, {"failure", SendKind::Keep},
    };
    for (const auto& s : sent)
        session.SendMsg(s.text, s.kind);
    session.Flush();
    EXPECT_TRUE(session.written.empty());
    EXPECT_GT(session.Pending(), 0u);
    session.stalled = false;
    session.Flush();
    EXPECT_EQ(TextPayloads(session.written),
              (std::vector<std::string>{"result 1", "progress 20", "result 2", "progress 50", "failure"}));
    EXPECT_EQ(session.ProgressSkipped(), 3u);
    EXPECT_EQ(session.Pending(), 0u);
}

// Over the progress budget, progress is dropped and results still queue;
// over the whole budget the connection gives up rather than lose a result.
TEST(ConnectionQueue, BudgetsDropProgressFirstAndCloseRatherThanLoseAResult)
{
    // Two 600-byte results make 1200 queued bytes, past the 1000 progress budget, so the progress
    // message is skipped. Six results fit in 4000, but the seventh would reach 4200.
    ConnectionLimits limits;
    limits.progressBudget = 1000;
    limits.queueBudget = 4000;
    CapturingSession session(limits);
    ASSERT_EQ(session.Feed(UpgradeHead.data(), static_cast<int>(UpgradeHead.size())), HttpServerSession::WebSocketOpen);
    session.written.clear();
    session.stalled = true;
    const std::string result(600, 'r');
    session.SendMsg(result, SendKind::Keep);
    session.SendMsg(result, SendKind::Keep);  // past the progress budget: results still queue
    session.SendMsg("progress", SendKind::Progress);
    EXPECT_EQ(session.ProgressSkipped(), 1u);
    for (int i = 0; i < 5; ++i)
        session.SendMsg(result, SendKind::Keep);  // the fifth does not fit: the connection gives up
    // Once the connection has given up, this further result is not queued.
    session.SendMsg(result, SendKind::Keep);
    session.stalled = false;
    // After giving up, Flush still writes the six results queued before, each in full.
    session.Flush();
    const auto payloads = TextPayloads(session.written);
    EXPECT_EQ(payloads.size(), 6u);
    for (const auto& p : payloads)
        EXPECT_EQ(p, result);
}

// Socket helpers against real loopback peers. Time assertions are loose: the
// machine is shared and loaded.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CorvaneAPI/Net.h"
#include "LoopbackPeer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds since a start point, on the steady clock so wall-clock changes cannot upset
// the loose time bounds.
long ElapsedMs(Clock::time_point since)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Accepts connections and keeps each open, silent, until the test is done.
struct SilentPeer {
    // Each handler checks this every 10 ms and returns once it is set, or after 500 checks, about
    // five seconds, so an unreleased handler still ends.
    std::atomic<bool> release{false};
    loopback::Server server{[this](int, int) {
        for (int i = 0; i < 500 && !release; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }};
    // The destructor body runs before members are destroyed, so release is set before server is
    // torn down and waiting handlers can return.
    ~SilentPeer() { release = true; }
};

TEST(NetFillAddr, ResolvesOnlyTheHostPartAndKeepsTheCallersText)
{
    struct Case {
        const char* name;
        int port;
        const char* dotted;
    } cases[] = {
        {"10.0.0.5:8080", 80, "10.0.0.5"},
        {"127.0.0.1", 4321, "127.0.0.1"},
        {"localhost", 7, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        char text[64];
        // A writable copy lets the last check show the caller's text survives unchanged. In the
        // first case the ":8080" in the text is ignored and the port argument 80 is what lands in
        // sin_port.
        std::snprintf(text, sizeof text, "%s", c.name);
        sockaddr_in a{};
        ASSERT_TRUE(fillAddr(text, c.port, &a)) << c.name;
        char dotted[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a.sin_addr, dotted, sizeof dotted);
        EXPECT_STREQ(dotted, c.dotted) << c.name;
        EXPECT_EQ(ntohs(a.sin_port), c.port) << c.name;
        EXPECT_EQ(a.sin_family, AF_INET);
        EXPECT_STREQ(text, c.name);
    }
    sockaddr_in a{};
    EXPECT_FALSE(fillAddr("", 80, &a));
    EXPECT_FALSE(fillAddr(nullptr, 80, &a));
}

TEST(NetConnect, ClosedPortFailsFastWithRttMinusOne)
{
    const int port = loopback::ClosedPort();
    // rtt starts at 12345 so the check shows a refused connect writes -1; the 3 s bound shows a
    // refusal is not waited out.
    int rtt = 12345;
    auto start = Clock::now();
    SOCK* s = TcpConnectGetRtt("127.0.0.1", port, &rtt);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(rtt, -1);
    EXPECT_LT(ElapsedMs(start), 3000);
}

TEST(NetConnect, ListeningPeerGivesSocketRttAndLocalAddress)
{
    SilentPeer peer;
    int rtt = -5;
    // rtt starts at -5 so the check shows it was written; even on loopback a successful connect
    // reports at least 1.
    SOCK* s = TcpConnectGetRttSetBuffers("127.0.0.1", peer.server.port(), &rtt, 65536, 65536);
    ASSERT_NE(s, nullptr);
    EXPECT_GE(rtt, 1);
    EXPECT_EQ(s->magic, SOCK_MAGIC);
    EXPECT_EQ(GetLocalIPAddress(), 0x7F000001u);
    EXPECT_EQ(SocketHasClosed(s), 0);
    CloseSocket(s);
}

// A listener whose accept queue is full drops further handshakes, so a connect
// to it waits out its limit without leaving loopback.
TEST(NetConnect, UnansweredHandshakeTimesOutAtTheLimit)
{
    int port = 0;
    int listener = loopback::ListenOnFreePort(&port);
    ASSERT_GE(listener, 0);
    // A backlog of 0 with no one accepting lets a few connects fill the queue, after which new
    // handshakes go unanswered.
    ASSERT_EQ(listen(listener, 0), 0);
    sockaddr_in address{};
    ASSERT_TRUE(fillAddr("127.0.0.1", port, &address));
    std::vector<SOCK*> fillers;
    for (int i = 0; i < 8; ++i) {
        // A filler that fails within its 300 ms means the queue is full and ends the loop; if all
        // eight connect the queue never filled, so the test is skipped rather than mismeasured.
        SOCK* f = TcpConnectToSockAddrGetRttSetBuffersAndTimeout(&address, nullptr, 0, 0, 300);
        if (!f) break;
        fillers.push_back(f);
    }
    if (fillers.size() == 8) GTEST_SKIP() << "this kernel never fills the accept queue";
    int rtt = 0;
    auto start = Clock::now();
    // This connect's limit is 600 ms; the 500 to 5000 ms window leaves room for timer slack and a
    // loaded machine, and rtt -1 marks the failure.
    SOCK* s = TcpConnectToSockAddrGetRttSetBuffersAndTimeout(&address, &rtt, 0, 0, 600);
    long ms = ElapsedMs(start);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(rtt, -1);
    EXPECT_GE(ms, 500);
    EXPECT_LT(ms, 5000);
    for (SOCK* f : fillers)
        CloseSocket(f);
    close(listener);
}

TEST(NetConnect, BadPortAndEmptyNameAreRefusedWithoutTouchingRtt)
{
    int rtt = 77;
    // Port 0 and an empty name are refused before any connect, so rtt keeps 77 instead of taking
    // -1.
    EXPECT_EQ(TcpConnectGetRtt("127.0.0.1", 0, &rtt), nullptr);
    EXPECT_EQ(TcpConnectGetRtt("", 80, &rtt), nullptr);
    EXPECT_EQ(rtt, 77);
}

TEST(NetReceive, SilenceTimesOutWithZeroAndAClosingPeerGivesMinusOne)
{
    SilentPeer silent;
    SOCK* s = TcpConnect("127.0.0.1", silent.server.port());
    ASSERT_NE(s, nullptr);
    char buf[16];
    auto start = Clock::now();
    // The limit is seconds plus microseconds, here 200 ms, and with a silent peer the result is 0;
    // a timeout is not a close, so SocketHasClosed stays 0.
    EXPECT_EQ(recvWithTimeOut(s->sock, 0, 200000, buf, sizeof buf), 0);
    EXPECT_GE(ElapsedMs(start), 150);
    EXPECT_EQ(ReceiveWithTimeout(s, 0, 50000, buf, sizeof buf), 0);
    EXPECT_EQ(SocketHasClosed(s), 0);
    CloseSocket(s);

    // This peer's handler does nothing, so the connection ends and a receive within 2 s sees -1,
    // which also marks the record closed.
    loopback::Server closer([](int, int) {});
    s = TcpConnect("127.0.0.1", closer.port());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ReceiveWithTimeout(s, 2, 0, buf, sizeof buf), -1);
    EXPECT_EQ(SocketHasClosed(s), 1);
    CloseSocket(s);
}

TEST(NetReceive, BlockCollectsPiecesAndDiscardsIntoANullBuffer)
{
    loopback::Server sender([](int fd, int) {
        for (const char* piece : {"abc", "defg", "hij"}) {
            loopback::SendAll(fd, piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    SOCK* s = TcpConnect("127.0.0.1", sender.port());
    ASSERT_NE(s, nullptr);
    char buf[16] = {};
    // The pieces come 20 ms apart, so the 7 bytes asked for span two sends and the call waits for
    // both rather than returning the first three.
    EXPECT_EQ(ReceiveBlockWithTimeout(s, 2, 0, buf, 7), 7);
    EXPECT_EQ(std::string(buf, 7), "abcdefg");
    // The rest is discarded; the peer's close ends the block short.
    EXPECT_EQ(ReceiveBlockWithTimeout(s, 2, 0, nullptr, 100), 3);
    CloseSocket(s);
}

TEST(NetSend, GivesUpAtTheTimeLimitWhenThePeerDoesNotRead)
{
    // Made first: under a sanitizer filling 64 MiB takes longer than the peer waits.
    std::string data(64 << 20, 'x');
    SilentPeer peer;
    SOCK* s = TcpConnect("127.0.0.1", peer.server.port());
    ASSERT_NE(s, nullptr);
    auto start = Clock::now();
    // With nobody reading, 64 MiB cannot fit in the loopback buffers, so the send stops at its 100
    // ms limit and returns a partial count, above 0 and below the whole.
    int sent = SendWithTimeout(s, 0, 100000, data.data(), static_cast<int>(data.size()));
    long ms = ElapsedMs(start);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int>(data.size()));
    EXPECT_GE(ms, 90);
    EXPECT_LT(ms, 3000);
    CloseSocket(s);
}

TEST(NetSend, SpeedDataIsCappedAtOneBlockAndArrivesWhole)
{
    std::atomic<int> received{0};
    loopback::Server reader([&](int fd, int) {
        char buf[8192];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) break;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            received += static_cast<int>(n);
        }
    });
    SOCK* s = TcpConnect("127.0.0.1", reader.port());
    ASSERT_NE(s, nullptr);
    int total = 0;
    for (int i = 0; i < 4; ++i) {
        // Asking for 100000 bytes sends at most 65535 per call; after the close the test waits up
        // to 3 s for the reader to count every byte sent.
        int n = SendTcpSpeedData(s, 100000);
        EXPECT_GT(n, 0);
        EXPECT_LE(n, 65535);
        total += n;
    }
    CloseSocket(s);
    for (int i = 0; i < 300 && received.load() < total; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(received.load(), total);
}

TEST(NetSend, SendToABrokenPeerMarksTheSocketClosed)
{
    loopback::Server closer([](int fd, int) {
        // Let the connect finish first: a reset that lands before the connect
        // is checked is a connect failure, not the broken send under test.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        linger l{1, 0};  // reset rather than a clean close
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    });
    SOCK* s = TcpConnect("127.0.0.1", closer.port());
    ASSERT_NE(s, nullptr);
    // This wait outlasts the peer's 200 ms sleep, so the reset has come before the first send;
    // sends repeat up to five times because an early one may still fit the local buffer unnoticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::string data(1 << 20, 'y');
    for (int i = 0; i < 5 && !SocketHasClosed(s); ++i)
        SendWithTimeout(s, 1, 0, data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(SocketHasClosed(s), 1);
    CloseSocket(s);
}

TEST(NetPacket, AppendsStopAtCapacity)
{
    struct Case {
        int capacity;
        const char* first;
        const char* line;
        const char* expect;
    } cases[] = {
        {10, "0123456789AB", nullptr, "0123456789"},
        {32, "GET /", "x", "GET /x\r\n"},
        {7, "abcde", "fg", "abcdefg"},  // the line end does not fit
        {8, "", nullptr, ""},
    };
    for (const auto& c : cases) {
        // Appends are cut at capacity: 12 characters into 10 keep 10, and with capacity 7 "abcde"
        // plus "fg" fills it, so the CR LF that WriteLineToPacket adds is dropped. A null line
        // adds nothing, not even a line end.
        PACKET* p = tcp_pktalloc(c.capacity);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->capacity, c.capacity);
        WriteStringToPacket(p, c.first);
        WriteLineToPacket(p, c.line);
        EXPECT_EQ(std::string(p->data, static_cast<size_t>(p->len)), c.expect) << c.first;
        EXPECT_LE(p->len, p->capacity);
        tcp_pktfree(p);
    }
    PACKET* p = tcp_pktalloc(4);
    // The buffer form copies zero bytes too and returns the count written, 4 of 6.
    EXPECT_EQ(WriteBufferToPacket(p, "\0\1\2\3\4\5", 6), 4);
    EXPECT_EQ(std::memcmp(p->data, "\0\1\2\3", 4), 0);
    tcp_pktfree(p);
}

TEST(NetPacket, SendPacketDeliversItsBytes)
{
    std::string got;
    std::mutex m;
    loopback::Server reader([&](int fd, int) {
        std::string r = loopback::ReadUntil(fd, "\r\n");
        std::lock_guard<std::mutex> lock(m);
        got = r;
    });
    SOCK* s = TcpConnect("127.0.0.1", reader.port());
    ASSERT_NE(s, nullptr);
    PACKET* p = tcp_pktalloc(64);
    WriteLineToPacket(p, "HELLO");
    EXPECT_EQ(TcpSendPacket(s, p), 0);
    CloseSocket(s);
    // The reader runs on another thread, so got is read under the mutex while waiting up to 2 s.
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard<std::mutex> lock(m);
            if (!got.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(got, "HELLO\r\n");
}

TEST(NetUdp, DatagramReachesALoopbackPeerAndBadAddressesAreRefused)
{
    int port = 0;
    int rx = loopback::ListenOnFreePort(&port, SOCK_DGRAM);
    ASSERT_GE(rx, 0);
    SOCK* s = UdpClientSocket("127.0.0.1", port, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ntohs(s->peer.sin_port), port);
    EXPECT_EQ(UdpSend(s, "127.0.0.1", port, "ping", 4), 4);
    char buf[16] = {};
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    EXPECT_EQ(recvfromTimeOut(rx, 2, 0, buf, sizeof buf, reinterpret_cast<sockaddr*>(&from), &fromLen), 4);
    EXPECT_STREQ(buf, "ping");
    // With nothing more sent, a 50 ms wait returns 0; null address arguments are accepted.
    EXPECT_EQ(recvfromTimeOut(rx, 0, 50000, buf, sizeof buf, nullptr, nullptr), 0);

    // Text that is not a dotted address, or has CR LF appended, gives -1.
    EXPECT_EQ(UdpSend(s, "not-an-address", port, "x", 1), -1);
    EXPECT_EQ(UdpSend(s, "127.0.0.1\r\n", port, "x", 1), -1);
    CloseSocket(s);
    close(rx);
}

TEST(NetSocket, RecordLifecycleAndOptions)
{
    CloseSocket(nullptr);  // null-safe
    SOCK* s = NewSocket(SOCK_STREAM, 0, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->magic, SOCK_MAGIC);
    EXPECT_TRUE(SetSockBufferSize(s, true, 0));
    EXPECT_TRUE(SetSockBufferSize(s, false, 32768));
    // The kernel may report more than was asked for, so only a lower bound is checked.
    EXPECT_GE(GetSocketBufferSize(s->sock, false), 32768);
    EXPECT_EQ(GetSocketError(s), 0);
    EXPECT_TRUE(SetNonBlocking(s, true));
    EXPECT_TRUE(SetNonBlocking(s, false));
    CloseSocketOptShutdown(s, false);
}

TEST(NetMac, FirstHardwareAddressIsUpperCaseHexWithColons)
{
    char buf[MAC_ADDR_TEXT_SIZE] = {};
    if (!GetFirstMacAddr(buf)) GTEST_SKIP() << "no interface with a hardware address here";
    const std::string text = buf;
    ASSERT_EQ(text.size(), 17u) << text;
    for (size_t i = 0; i < text.size(); ++i) {
        // Positions 2, 5, 8, 11 and 14 hold colons and the rest upper-case hex digits: six
        // two-digit groups in 17 characters.
        if (i % 3 == 2) {
            EXPECT_EQ(text[i], ':') << text;
        } else {
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[i])) || (text[i] >= 'A' && text[i] <= 'F'))
                << text;
        }
    }
    EXPECT_NE(std::string(buf), "00:00:00:00:00:00");
}

}  // namespace

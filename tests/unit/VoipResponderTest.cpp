// The test server's VoIP responder over real loopback sockets: upstream
// counting with report pages, downstream streams, and the impairment that
// drops and holds back packets by number.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testserver/VoipResponder.h"

namespace {

using tarnserver::VoipImpairment;
using tarnserver::VoipResponder;

TEST(VoipResponder, SendPlanDropsAndHoldsBack)
{
    VoipImpairment impairment;
    impairment.dropEvery = 3;
    impairment.delayPattern = {0, 150};
    auto plan = VoipResponder::SendPlan(10, 6, impairment);
    // Packets 2 and 5 are dropped; 1 and 3 are 150 ms late, so 4 overtakes 3.
    std::vector<std::pair<uint32_t, uint32_t>> expected = {{0, 0}, {250, 1}, {400, 4}, {450, 3}};
    EXPECT_EQ(plan, expected);
    EXPECT_TRUE(VoipResponder::SendPlan(0, 6, impairment).empty());
}

TEST(VoipResponder, DelayPatternText)
{
    std::vector<uint32_t> out;
    ASSERT_TRUE(tarnserver::ParseVoipDelayPattern("0,150,7", out));
    EXPECT_EQ(out, (std::vector<uint32_t>{0, 150, 7}));
    for (const char* bad : {"", "1,,2", "-1", "abc", "70000", "1,"}) {
        std::vector<uint32_t> kept = {9};
        EXPECT_FALSE(tarnserver::ParseVoipDelayPattern(bad, kept)) << bad;
        EXPECT_EQ(kept, std::vector<uint32_t>{9}) << bad;
    }
}

// A client socket connected to one of the responder's ports.
class Client {
public:
    explicit Client(uint16_t port)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~Client() { close(fd_); }
    void Send(const std::vector<uint8_t>& d) { ASSERT_EQ(send(fd_, d.data(), d.size(), 0), ssize_t(d.size())); }
    // One datagram, or empty after the wait.
    std::vector<uint8_t> Receive(int ms = 3000)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return {};
        std::vector<uint8_t> b(2048);
        ssize_t n = recv(fd_, b.data(), b.size(), 0);
        b.resize(n > 0 ? size_t(n) : 0);
        return b;
    }

private:
    int fd_;
};

struct Bytes {
    std::vector<uint8_t> d;
    Bytes& U16(uint32_t v)
    {
        d.push_back(uint8_t(v >> 8));
        d.push_back(uint8_t(v));
        return *this;
    }
    Bytes& U32(uint32_t v)
    {
        U16(v >> 16);
        return U16(v & 0xFFFF);
    }
    Bytes& U64(uint64_t v)
    {
        U32(uint32_t(v >> 32));
        return U32(uint32_t(v));
    }
};

uint32_t Word(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

constexpr uint64_t kId = 0x0102030405060708ull;

TEST(VoipResponder, UpstreamCountsAndPagesTheReceiveTimes)
{
    VoipImpairment impairment;
    impairment.dropEvery = 2;
    VoipResponder responder(impairment);
    ASSERT_TRUE(responder.Start("127.0.0.1", 0, 0));
    Client c(responder.UpstreamPort());
    c.Send(Bytes().U16(1).U64(kId).U64(4).U32(1).U32(160).d);
    auto reply = c.Receive();
    ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(reply[1], 2);
    for (uint64_t n = 0; n < 5; ++n)
        c.Send(Bytes().U16(3).U64(kId).U64(n).d);  // 4 is past the end
    c.Send(Bytes().U16(3).U64(kId + 1).U64(0).d);  // unknown test
    // The page request follows the packets on the same socket, so they are counted.
    c.Send(Bytes().U16(4).U64(kId).U32(0).d);
    auto page = c.Receive();
    ASSERT_EQ(page.size(), 14u + 5 * 4) << page.size();
    EXPECT_EQ(page[1], 5);
    EXPECT_EQ(Word(page, 10), 0u);
    EXPECT_LT(int32_t(Word(page, 14)), 3000);
    EXPECT_GE(int32_t(Word(page, 14)), 0);
    EXPECT_EQ(int32_t(Word(page, 18)), -1);  // dropped
    EXPECT_GE(int32_t(Word(page, 22)), 0);
    EXPECT_EQ(int32_t(Word(page, 26)), -1);  // dropped
    EXPECT_EQ(int32_t(Word(page, 30)), -2);  // end of list
    c.Send(Bytes().U16(4).U64(kId).U32(1).d);
    page = c.Receive();
    EXPECT_EQ(page.size(), 14u);  // past the end: no entries
    responder.Stop();
}

TEST(VoipResponder, DownstreamStreamsNumberedPackets)
{
    VoipResponder responder;
    ASSERT_TRUE(responder.Start("127.0.0.1", 0, 0));
    Client c(responder.DownstreamPort());
    c.Send(Bytes().U16(0x1001).U64(kId).U32(40).U32(1).U32(5).U16(0).d);
    auto reply = c.Receive();
    ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(reply[0], 0x10);
    EXPECT_EQ(reply[1], 0x02);
    std::vector<uint32_t> sequence, times;
    for (int i = 0; i < 5; ++i) {
        auto p = c.Receive();
        ASSERT_EQ(p.size(), 40u);
        EXPECT_EQ(p[1], 3);
        times.push_back(Word(p, 14));
        sequence.push_back(Word(p, 18));
    }
    EXPECT_EQ(sequence, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(times, (std::vector<uint32_t>{0, 200, 400, 600, 800}));
    // A rate beyond the limit is refused without a reply.
    c.Send(Bytes().U16(0x1001).U64(kId + 1).U32(40).U32(1).U32(20000).U16(0).d);
    EXPECT_TRUE(c.Receive(300).empty());
    responder.Stop();
}

}  // namespace

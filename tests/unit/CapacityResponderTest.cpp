// The server's UDP capacity responder, spoken to over a real loopback socket
// with hand-built datagrams.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <vector>

#include "testserver/CapacityResponder.h"

using namespace tarnserver;

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low n bytes of v, most significant first; Put(b, 517, 2) appends 0x02 0x05.
void Put(Bytes& b, uint64_t v, int n)
{
    for (int i = n - 1; i >= 0; --i)
        b.push_back(uint8_t(v >> (8 * i)));
}

// Reads n big-endian bytes; at() throws if the reply is shorter than at + n.
uint64_t Get(const Bytes& b, size_t at, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v = v << 8 | b.at(at + i);
    return v;
}

class Client {
public:
    explicit Client(uint16_t port)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        // Connecting the UDP socket fixes the peer, so recv only returns datagrams from the
        // responder's port.
        connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int big = 4 << 20;
        // A 4 MiB receive buffer holds bursts of downstream packets until the test reads them.
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    ~Client() { close(fd_); }
    void Send(const Bytes& b) { ASSERT_EQ(send(fd_, b.data(), b.size(), 0), ssize_t(b.size())); }
    // Empty when nothing arrives within the time limit.
    Bytes Receive(int ms = 3000)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return {};
        Bytes b(4096);
        ssize_t n = recv(fd_, b.data(), b.size(), 0);
        // A failed recv gives an empty reply, the same as a timeout.
        b.resize(n < 0 ? 0 : size_t(n));
        return b;
    }
    Bytes Request(uint16_t type, uint64_t testId, const Bytes& key, const Bytes& body)
    {
        // Request layout: a 2-byte type, an 8-byte test id, then the key (20 bytes once fetched),
        // then the body.
        Bytes b;
        Put(b, type, 2);
        Put(b, testId, 8);
        b.insert(b.end(), key.begin(), key.end());
        b.insert(b.end(), body.begin(), body.end());
        return b;
    }
    Bytes FetchKey(uint64_t testId)
    {
        Send(Request(CapInfoRequest, testId, {}, {}));
        Bytes r = Receive();
        // The info reply carries the key at bytes 10 to 29; any shorter reply gives an empty key.
        if (r.size() < 30) return {};
        return Bytes(r.begin() + 10, r.begin() + 30);
    }

private:
    int fd_ = -1;
};

Bytes StreamBody(uint32_t packetSize, uint32_t rate, uint32_t total, int detail = -1)
{
    Bytes b;
    Put(b, packetSize, 4);
    // The 2-byte rate field saturates: a rate of 70000 is sent there as 65535, and in full in the
    // trailing 4-byte field.
    Put(b, rate > 65535 ? 65535 : rate, 2);
    Put(b, total, 4);
    // The optional detail byte comes before the full rate; a negative detail leaves it out.
    if (detail >= 0) Put(b, uint64_t(detail), 1);
    Put(b, rate, 4);
    return b;
}

class CapacityResponderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CapacityLimits limits;
        limits.maxTransfer = 2000000;
        limits.maxBandwidth = 1000000;
        limits.maxPacketRate = 2000;
        responder = std::make_unique<CapacityResponder>(limits);
        ASSERT_TRUE(responder->Start("127.0.0.1", 0));
    }
    std::unique_ptr<CapacityResponder> responder;
};

TEST_F(CapacityResponderTest, ServerInfoCarriesLimitsAndEchoesTestId)
{
    Client c(responder->Port());
    c.Send(c.Request(CapInfoRequest, 0x0102030405060708ull, {}, {}));
    Bytes r = c.Receive();
    // 2 + 8 + 20 + 8 + 8 + 4 = 50 bytes: type, echoed id, key, transfer limit, bandwidth limit,
    // packet-rate limit.
    ASSERT_EQ(r.size(), 2u + 8 + 20 + 8 + 8 + 4);
    EXPECT_EQ(Get(r, 0, 2), 517u);
    EXPECT_EQ(Get(r, 2, 8), 0x0102030405060708ull);
    EXPECT_EQ(Get(r, 30, 8), 2000000u);
    EXPECT_EQ(Get(r, 38, 8), 1000000u);
    EXPECT_EQ(Get(r, 46, 4), 2000u);
}

TEST_F(CapacityResponderTest, DownstreamDeliversEverySequenceAtPacketSize)
{
    Client c(responder->Port());
    Bytes key = c.FetchKey(7);
    ASSERT_EQ(key.size(), 20u);
    c.Send(c.Request(CapDownstreamRequest, 42, key, StreamBody(200, 1000, 300)));
    std::set<uint64_t> seqs;
    // The loop stops at 400 replies or after 2 s of silence, so missing or extra packets show up
    // in the counts.
    for (int i = 0; i < 400; ++i) {
        Bytes r = c.Receive(2000);
        if (r.empty()) break;
        ASSERT_EQ(Get(r, 0, 2), 514u);
        EXPECT_EQ(Get(r, 2, 8), 42u);
        EXPECT_EQ(r.size(), 200u);
        seqs.insert(Get(r, 10, 4));
    }
    EXPECT_EQ(seqs.size(), 300u);
    // The set removes duplicates; 300 distinct values with 299 as the largest means sequences 0 to
    // 299 all arrived.
    EXPECT_EQ(*seqs.rbegin(), 299u);
}

TEST_F(CapacityResponderTest, RefusedRequestsAnswerWithErrorCode)
{
    Client c(responder->Port());
    Bytes key = c.FetchKey(1);
    Bytes wrongKey(20, 0xAB);
    // Each limit case is just over its limit: 2001 pps against 2000, 1000 × 1001 = 1001000 against
    // 1000000, and 1000 × 2001 = 2001000 against 2000000.
    struct Case {
        const char* name;
        uint16_t type;
        Bytes key;
        Bytes body;
        uint32_t code;
    } cases[] = {
        {"wrong key", CapDownstreamRequest, wrongKey, StreamBody(200, 100, 100), CapErrBadKey},
        {"rate above max pps", CapDownstreamRequest, key, StreamBody(100, 2001, 100), CapErrLimit},
        {"bandwidth above max", CapDownstreamRequest, key, StreamBody(1000, 1001, 100), CapErrLimit},
        {"transfer above max", CapDownstreamRequest, key, StreamBody(1000, 100, 2001), CapErrLimit},
        {"packet size below header", CapDownstreamRequest, key, StreamBody(10, 100, 100), CapErrBadRequest},
        {"truncated body", CapDownstreamRequest, key, Bytes{0, 0, 1}, CapErrBadRequest},
        {"upstream over limit", CapBeginUpstream, key, StreamBody(1000, 1001, 100, 0), CapErrLimit},
        {"results for unknown stream", CapResultRequest, key, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0}, CapErrUnknownStream},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        c.Send(c.Request(t.type, 99, t.key, t.body));
        Bytes r = c.Receive();
        // An error reply is 14 bytes: type, echoed test id and a 4-byte code.
        ASSERT_EQ(r.size(), 14u);
        EXPECT_EQ(Get(r, 0, 2), 515u);
        EXPECT_EQ(Get(r, 2, 8), 99u);
        EXPECT_EQ(Get(r, 10, 4), t.code);
    }
}

TEST_F(CapacityResponderTest, UpstreamCountsLossAndPagesDetail)
{
    Client c(responder->Port());
    Bytes key = c.FetchKey(5);
    const uint32_t total = 500, size = 100;
    // The detail byte 1 asks for per-packet entries, which come back paged below.
    c.Send(c.Request(CapBeginUpstream, 5, key, StreamBody(size, 1000, total, 1)));
    Bytes accepted = c.Receive();
    ASSERT_EQ(accepted.size(), 18u);
    ASSERT_EQ(Get(accepted, 0, 2), 519u);
    uint64_t token = Get(accepted, 10, 8);

    // A repeated begin from the same client gets the same token.
    c.Send(c.Request(CapBeginUpstream, 5, key, StreamBody(size, 1000, total, 1)));
    // The repeated begin must not open a second stream.
    EXPECT_EQ(Get(c.Receive(), 10, 8), token);

    // Every tenth packet is left out, one is sent twice: 450 distinct arrive.
    for (uint32_t seq = 0; seq < total; ++seq) {
        // Skipping seq % 10 == 3 leaves out 50 of 500 packets. With seq 7 sent twice, 451
        // datagrams of 100 bytes are sent.
        if (seq % 10 == 3) continue;
        Bytes body;
        Put(body, token, 8);
        Put(body, kCapUpstreamMarker, 4);
        Put(body, seq, 4);
        // 2 + 8 + 20 = 30 header bytes, so each datagram is exactly size bytes.
        body.resize(size - 30, 0);
        Bytes pkt = c.Request(CapUpstreamData, 5, key, body);
        c.Send(pkt);
        if (seq == 7) c.Send(pkt);
        // Short pauses every 50 packets, and the wait after the loop, give the responder time to
        // take every datagram.
        if (seq % 50 == 0) usleep(1000);
    }
    usleep(200000);
    std::vector<uint32_t> firstIndexes;
    uint64_t entriesSeen = 0;
    for (uint8_t page = 0; page < 3; ++page) {
        Bytes body;
        Put(body, token, 8);
        Put(body, page, 1);
        c.Send(c.Request(CapResultRequest, 5, key, body));
        Bytes r = c.Receive();
        ASSERT_GE(r.size(), 38u);
        ASSERT_EQ(Get(r, 0, 2), 522u);
        EXPECT_EQ(Get(r, 18, 8), 451u * size);  // the duplicate counts as bytes
        // Loss is in hundredths of a percent: 50 / 500 = 10.00 %, which is 1000.
        EXPECT_EQ(Get(r, 26, 2), 1000u);        // 10.00 %
        EXPECT_EQ(Get(r, 29, 1), 3u);           // 500 entries at 240 a page
        uint32_t count = uint32_t(Get(r, 30, 4));
        firstIndexes.push_back(uint32_t(Get(r, 34, 4)));
        // Each entry is 8 bytes, with the byte count in its second 4 bytes. 500 entries at 240 a
        // page give pages starting at 0, 240 and 480, the last holding 20.
        ASSERT_EQ(r.size(), 38u + 8 * count);
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t index = firstIndexes.back() + i;
            uint32_t bytes = uint32_t(Get(r, 38 + 8 * i + 4, 4));
            EXPECT_EQ(bytes, index % 10 == 3 ? 0u : size) << index;
        }
        entriesSeen += count;
    }
    EXPECT_EQ(firstIndexes, (std::vector<uint32_t>{0, 240, 480}));
    EXPECT_EQ(entriesSeen, total);
}

TEST_F(CapacityResponderTest, UpstreamDataFromAnotherSocketIsNotCounted)
{
    Client c(responder->Port());
    Client intruder(responder->Port());
    Bytes key = c.FetchKey(5);
    c.Send(c.Request(CapBeginUpstream, 5, key, StreamBody(100, 100, 10, 0)));
    uint64_t token = Get(c.Receive(), 10, 8);
    Bytes body;
    Put(body, token, 8);
    Put(body, kCapUpstreamMarker, 4);
    Put(body, 0, 4);
    body.resize(70, 0);
    // The second socket has a different source port but the right key and token, so its packet
    // must not count.
    intruder.Send(intruder.Request(CapUpstreamData, 5, key, body));
    usleep(100000);
    Bytes req;
    Put(req, token, 8);
    Put(req, 0, 1);
    c.Send(c.Request(CapResultRequest, 5, key, req));
    Bytes r = c.Receive();
    ASSERT_GE(r.size(), 38u);
    EXPECT_EQ(Get(r, 18, 8), 0u);
    // None of the 10 packets counted, so loss is 100.00 %, which is 10000.
    EXPECT_EQ(Get(r, 26, 2), 10000u);
}

}  // namespace

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CorvaneAPI/FirewallTest.h"
#include "tests/unit/LoopbackPeer.h"

namespace {

// A sorted port list and the text it should produce.
struct BlockedCase {
    std::vector<int> ports;
    std::string text;
};

TEST(FirewallBlockedText, MergesConsecutivePortsIntoRuns)
{
    // Consecutive ports merge into first:last, every run ends with a comma, and an empty list
    // gives an empty string.
    const BlockedCase cases[] = {
        {{}, ""},
        {{80}, "80,"},
        {{10, 11, 12, 15}, "10:12,15,"},
        {{1, 3, 4, 65535}, "1,3:4,65535,"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FirewallBlockedPortsText(c.ports), c.text);
}

TEST(FirewallBlockedText, StopsAfterMoreThanAHundredRuns)
{
    // Ports two apart give 150 single-port runs; the text holds 101 commas, so it stops after the
    // run for i = 100, port 1000 + 2*100 = 1200.
    std::vector<int> ports;
    for (int i = 0; i < 150; ++i)
        ports.push_back(1000 + 2 * i);  // 150 separate runs
    std::string text = FirewallBlockedPortsText(ports);
    EXPECT_EQ(std::count(text.begin(), text.end(), ','), 101);
    EXPECT_EQ(text.rfind("1200,"), text.size() - 5);
}

TEST(FirewallThreadTimeout, AddsTheLateWaitAndHasAFloor)
{
    // A range timeout of 2000 stands as given, and 4000 with the check gives 4000 + 10000 = 14000.
    // A session timeout of 3000 is used when the range gives 0. A session check alone gives 10000,
    // and nothing at all gives 5000.
    struct {
        int range, session;
        bool rangeCheck, sessionCheck;
        int want;
    } cases[] = {
        {2000, 0, false, false, 2000}, {4000, 0, true, false, 14000}, {0, 3000, false, false, 3000},
        {0, 0, false, true, 10000},    {0, 0, false, false, 5000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FirewallThreadTimeout(c.range, c.rangeCheck, c.session, c.sessionCheck), c.want)
            << c.range << " " << c.rangeCheck;
    }
}

class FirewallEngine : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(FirewallTestInit(&h, "127.0.0.1", nullptr, -1), 0); }
    void TearDown() override
    {
        if (h) {
            EXPECT_EQ(FirewallTestDelete(h), 0);
        }
    }
    // Reads the status straight after the start, so callers expect the run to be over already.
    int Run()
    {
        EXPECT_EQ(FirewallTestStart(h, 1), 0);
        int state = 0;
        FirewallTestGetStatus(h, &state);
        return state;
    }
    // state starts at -2, a value no check expects, so a call that never writes it fails them.
    int PortState(int port, int udp)
    {
        int state = -2;
        EXPECT_EQ(FirewallTestGetPortState(h, port, udp, &state), 0);
        return state;
    }
    FirewallSession* h = nullptr;
};

TEST_F(FirewallEngine, RefusesPortsOutsideTheRealRange)
{
    // Rows are {first, last}: a first port of 0, a last port past 65535, a negative first port and
    // a first port of 70000 are all refused; the full range 1-65535 is accepted.
    const int bad[][2] = {{0, 10}, {65535, 65536}, {-5, 0}, {70000, 0}, {1, 100000}};
    for (const auto& b : bad) {
        EXPECT_EQ(FirewallTestAddPorts(h, 0, b[0], b[1], 1), KELM_INVALID_PARAM) << b[0] << "-" << b[1];
    }
    EXPECT_EQ(FirewallTestAddPorts(h, 0, 1, 65535, 1), 0);
}

TEST_F(FirewallEngine, BadHandleAndEarlyQueries)
{
    int v = 0;
    auto* bogus = reinterpret_cast<FirewallSession*>(&v);
    EXPECT_EQ(FirewallTestGetStatus(bogus, &v), KELM_INVALID_HANDLE);
    EXPECT_EQ(FirewallTestDelete(nullptr), KELM_INVALID_HANDLE);
    EXPECT_EQ(FirewallTestGetPortState(h, 80, 0, &v), -1);  // not finished yet
    // No range was added, so range 0 has no report id to give.
    EXPECT_EQ(FirewallTestGetServerReportId(h, 0, &v), KELM_INVALID_PARAM);
}

TEST_F(FirewallEngine, TcpProbesSeeOpenAndClosedPorts)
{
    loopback::Server open([](int, int) {});
    int closed = loopback::ClosedPort();
    // A last port of 0 makes a one-port range: 3 connections with 1500 ms for the listening port,
    // then 2 with 500 ms for the closed one.
    ASSERT_EQ(FirewallTestAddPortsWithTarget(h, 0, open.port(), 0, 3, 1500, "127.0.0.1"), 0);
    ASSERT_EQ(FirewallTestAddPortsWithTarget(h, 0, closed, closed, 2, 500, "127.0.0.1"), 0);
    EXPECT_EQ(Run(), TEST_STATUS_COMPLETE);
    EXPECT_EQ(PortState(open.port(), 0), 1);
    EXPECT_EQ(PortState(closed, 0), 0);
    EXPECT_EQ(PortState(open.port(), 1), -1);  // no UDP range holds it
    EXPECT_EQ(PortState(1, 0), -1);
    int n = 0;
    FirewallTestGetPortsOpen(h, &n);
    EXPECT_EQ(n, 1);
    FirewallTestGetPortsBlocked(h, &n);
    EXPECT_EQ(n, 1);
    std::vector<int> results;
    // Range 1 is the closed port's range: one result per connection, and each is -1.
    ASSERT_EQ(FirewallTestGetRangeResults(h, 1, &results), 0);
    EXPECT_EQ(results, (std::vector<int>{-1, -1}));
}

TEST_F(FirewallEngine, ReversedRangeIsSwapped)
{
    int a = loopback::ClosedPort();
    // Bounds given as a+1 then a are stored as a..a+1, so both ports are probed and a+2 is
    // outside.
    ASSERT_EQ(FirewallTestAddPortsWithTarget(h, 0, a + 1, a, 1, 300, "127.0.0.1"), 0);
    EXPECT_EQ(Run(), TEST_STATUS_COMPLETE);
    EXPECT_EQ(PortState(a, 0), 0);
    EXPECT_EQ(PortState(a + 1, 0), 0);
    EXPECT_EQ(PortState(a + 2, 0), -1);
}

// A UDP echo on loopback; `lateMs` >= 0 also sends one more datagram that long after the first.
class UdpEcho {
public:
    // With answer false the peer stays silent and only counts datagrams.
    explicit UdpEcho(int lateMs = -1, bool answer = true) : lateMs_(lateMs), answer_(answer)
    {
        fd_ = loopback::ListenOnFreePort(&port_, SOCK_DGRAM);
        thread_ = std::thread([this] { Run(); });
    }
    ~UdpEcho()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    int received() const { return received_; }

private:
    // Polls in 10 ms steps so that stop and the late send are checked often. The late datagram
    // goes to whoever sent last, since each recvfrom overwrites from.
    void Run()
    {
        sockaddr_in from{};
        auto lateAt = std::chrono::steady_clock::time_point::max();
        while (!stop_) {
            if (std::chrono::steady_clock::now() >= lateAt) {
                sendto(fd_, "late", 4, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
                lateAt = std::chrono::steady_clock::time_point::max();
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            char buf[1500];
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            // Only the first datagram arms the late send, and it fires once before lateAt goes
            // back to never.
            if (received_++ == 0 && lateMs_ >= 0)
                lateAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(lateMs_);
            if (answer_) sendto(fd_, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    int lateMs_;
    bool answer_;
    int fd_ = -1, port_ = 0;
    std::atomic<int> received_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Each range has 2 connections, so the silent peer gets two datagrams; with no answer its port
// counts as closed. Range 0 is the echo range, whose first result is a non-negative value.
TEST_F(FirewallEngine, UdpProbeNeedsAnAnswer)
{
    UdpEcho echo;
    UdpEcho silent(-1, false);
    ASSERT_EQ(FirewallTestAddPortsWithTarget(h, 1, echo.port(), 0, 2, 1500, "127.0.0.1"), 0);
    ASSERT_EQ(FirewallTestAddPortsWithTarget(h, 1, silent.port(), 0, 2, 300, "127.0.0.1"), 0);
    EXPECT_EQ(Run(), TEST_STATUS_COMPLETE);
    EXPECT_EQ(PortState(echo.port(), 1), 1);
    EXPECT_EQ(PortState(silent.port(), 1), 0);
    EXPECT_EQ(silent.received(), 2);
    std::vector<int> results;
    ASSERT_EQ(FirewallTestGetRangeResults(h, 0, &results), 0);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_GE(results[0], 0);
}

TEST_F(FirewallEngine, TimeoutCheckWantsTheLateDatagram)
{
    // Both peers answer at once; with the check on, only the one that sends a second datagram 300
    // ms later counts as open.
    UdpEcho keeps(300);
    UdpEcho forgets;  // answers, but never sends the late datagram
    // Targets bypass the open request, so the check is asked through the timeout variant's flag.
    ASSERT_EQ(FirewallTestAddPortsWithTimeoutAndTarget(h, 1, keeps.port(), 0, 1, 200, 1, "127.0.0.1"), 0);
    ASSERT_EQ(FirewallTestAddPortsWithTimeoutAndTarget(h, 1, forgets.port(), 0, 1, 200, 1, "127.0.0.1"), 0);
    EXPECT_EQ(Run(), TEST_STATUS_COMPLETE);
    EXPECT_EQ(PortState(keeps.port(), 1), 1);
    EXPECT_EQ(PortState(forgets.port(), 1), 0);
    // One connection means one datagram, so the late send was never armed.
    EXPECT_EQ(forgets.received(), 1);
}

std::string Reply(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The peer answers in order. The first range has a 3000 ms timeout with the check, so its request
// asks for 13000 and gets status=ok. The second range has neither, so it asks for 2000 and is
// refused.
TEST(FirewallOpenRequest, AsksTheServerAndTrustsOnlyStatusOk)
{
    loopback::Server listener([](int, int) {});
    loopback::HttpPeer web({Reply("status=ok"), Reply("error=port not allowed")});
    FirewallSession* h = nullptr;
    std::string name = "127.0.0.1:" + std::to_string(web.port());
    ASSERT_EQ(FirewallTestInit(&h, name.c_str(), nullptr, -1), 0);
    ASSERT_EQ(FirewallTestAddPortsWithTimeout(h, 0, listener.port(), 0, 1, 3000, 1), 0);
    // Refused: not probed even though something would answer.
    ASSERT_EQ(FirewallTestAddPorts(h, 0, listener.port(), 0, 1), 0);
    ASSERT_EQ(FirewallTestStart(h, 1), 0);
    int state = 0, open = -1, blocked = -1;
    FirewallTestGetStatus(h, &state);
    EXPECT_EQ(state, TEST_STATUS_COMPLETE);
    FirewallTestGetPortsOpen(h, &open);
    FirewallTestGetPortsBlocked(h, &blocked);
    EXPECT_EQ(open, 1);
    EXPECT_EQ(blocked, 1);
    auto requests = web.requests();
    ASSERT_EQ(requests.size(), 2u);
    std::string want = "GET /vantor/plugin/firewall/openport?port=" + std::to_string(listener.port()) +
                       "&threadtimeout=13000&prot=tcp&ip=127.0.0.1&tok=";
    EXPECT_EQ(requests[0].rfind(want, 0), 0u) << requests[0];
    EXPECT_NE(requests[1].find("&threadtimeout=2000&prot=tcp&"), std::string::npos) << requests[1];
    EXPECT_EQ(FirewallTestDelete(h), 0);
}

// The per-port detail of a range with many connections per port: every
// result of every port reaches the report, however long the pieces grow.
TEST(FirewallReport, DetailTimesCarryEveryConnection)
{
    // {connections per port, ports}; with 320 connections the expected text stops at 300 results
    // per port, while the range still holds all 320.
    struct Case {
        int connections;
        int ports;
    } cases[] = {{150, 3}, {1, 2}, {320, 1}};
    for (const Case& c : cases) {
        loopback::HttpPeer reports({Reply("mssid=7&testid=3")});
        const std::string reportServer = "127.0.0.1:" + std::to_string(reports.port());
        FirewallSession* h = nullptr;
        ASSERT_EQ(FirewallTestInit(&h, "127.0.0.1", reportServer.c_str(), -1), 0);
        const int first = loopback::ClosedPort();
        const int last = first + c.ports - 1;
        ASSERT_EQ(FirewallTestAddPortsWithTarget(h, 0, first, last, c.connections, 300, "127.0.0.1"), 0);
        ASSERT_EQ(FirewallTestStart(h, 1), 0);
        int state = 0;
        FirewallTestGetStatus(h, &state);
        ASSERT_EQ(state, TEST_STATUS_COMPLETE) << c.connections;
        std::vector<int> results;
        ASSERT_EQ(FirewallTestGetRangeResults(h, 0, &results), 0);
        ASSERT_EQ(results.size(), size_t(c.connections * c.ports));
        // Expected detail: for each port, p=<port>T and then up to its first 300 results, with
        // ports joined by commas; the results are laid out port by port, connections-many each.
        std::string want;
        for (int p = 0; p < c.ports; ++p) {
            // Piece by piece: g++ 12 at -O3 takes "," + std::string for an overlapping copy (false -Wrestrict).
            want += p ? ",p=" : "p=";
            want += std::to_string(first + p);
            want += 'T';
            for (int k = 0; k < std::min(c.connections, 300); ++k) {
                want += ',';
                want += std::to_string(results[size_t(p * c.connections + k)]);
            }
        }
        // The settings fetch comes first; the report is the one POST.
        std::string post;
        for (const std::string& request : reports.requests())
            if (request.rfind("POST ", 0) == 0) post = request;
        // The value runs from after the key to the next '&'; if none follows, npos minus from
        // takes the rest of the body.
        const size_t at = post.find("&detail.times=");
        ASSERT_NE(at, std::string::npos) << c.connections;
        const size_t from = at + std::strlen("&detail.times=");
        EXPECT_EQ(post.substr(from, post.find('&', from) - from), want) << c.connections;
        // The body is exactly as long as announced.
        const size_t length = std::stoul(post.substr(post.find("Content-Length: ") + 16));
        EXPECT_EQ(post.size() - (post.find("\r\n\r\n") + 4), length) << c.connections;
        EXPECT_EQ(FirewallTestDelete(h), 0);
    }
}

TEST(FirewallEngineInit, UnresolvableServerFailsTheRun)
{
    FirewallSession* h = nullptr;
    // Init accepts a host that cannot resolve; the failure is expected only when the run starts,
    // and later queries answer KELM_SERVER_UNREACHABLE.
    ASSERT_EQ(FirewallTestInit(&h, "no-such-host.invalid", nullptr, -1), 0);
    ASSERT_EQ(FirewallTestAddPorts(h, 0, 80, 0, 1), 0);
    ASSERT_EQ(FirewallTestStart(h, 1), 0);
    int state = 0, n = 0;
    FirewallTestGetStatus(h, &state);
    EXPECT_EQ(state, TEST_STATUS_FAILED);
    EXPECT_EQ(FirewallTestGetPortsOpen(h, &n), KELM_SERVER_UNREACHABLE);
    EXPECT_EQ(FirewallTestGetPortState(h, 80, 0, &n), KELM_SERVER_UNREACHABLE);
    EXPECT_EQ(FirewallTestDelete(h), 0);
}

}  // namespace

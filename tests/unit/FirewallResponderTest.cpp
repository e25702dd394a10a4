// The test server's firewall responder: which open requests it grants, the
// TCP listener and UDP echo it opens, and the late datagram of the timeout check.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "testserver/FirewallResponder.h"
#include "testserver/ServerOptions.h"
#include "tests/unit/LoopbackPeer.h"

namespace {

using tarnserver::FirewallCheckProbe;
using tarnserver::FirewallLimits;
using tarnserver::FirewallOpenRequest;
using tarnserver::FirewallResponder;

// Each row gives a query, the refusal reason it must produce and, for accepted rows, the fields it
// must yield. The refused rows show the rules: the port is required and must be a whole number
// from 1 to 65535 with no trailing text ("80x"), the protocol is matched case by case ("TCP" is
// refused), a threadtimeout of 0 or one beyond the int range is refused, and tok must fit in 32
// bits (4294967296 is one past the largest). A missing tok leaves hasToken false and token 0. The
// ip field is accepted, though no field here records it.
TEST(FirewallOpenQuery, ReadsTheFieldsAndNamesTheBadOne)
{
    struct Case {
        const char* query;
        const char* reason;  // "" when accepted
        int port, openMs;
        bool udp, hasToken;
        uint32_t token;
    } cases[] = {
        {"port=80&threadtimeout=2000&prot=tcp&ip=127.0.0.1&tok=99999", "", 80, 2000, false, true, 99999},
        {"prot=udp&port=65535&threadtimeout=14000", "", 65535, 14000, true, false, 0},
        {"port=0&threadtimeout=2000&prot=tcp", "bad port", 0, 0, false, false, 0},
        {"port=65536&threadtimeout=2000&prot=tcp", "bad port", 0, 0, false, false, 0},
        {"port=-1&threadtimeout=2000&prot=tcp", "bad port", 0, 0, false, false, 0},
        {"port=80x&threadtimeout=2000&prot=tcp", "bad port", 0, 0, false, false, 0},
        {"threadtimeout=2000&prot=tcp", "bad port", 0, 0, false, false, 0},
        {"port=80&threadtimeout=2000&prot=TCP", "bad protocol", 0, 0, false, false, 0},
        {"port=80&threadtimeout=0&prot=tcp", "bad threadtimeout", 0, 0, false, false, 0},
        {"port=80&threadtimeout=99999999999&prot=tcp", "bad threadtimeout", 0, 0, false, false, 0},
        {"port=80&threadtimeout=10&prot=tcp&tok=4294967296", "bad tok", 0, 0, false, false, 0},
    };
    for (const Case& c : cases) {
        FirewallOpenRequest r;
        std::string reason;
        bool ok = tarnserver::ParseFirewallOpenRequest(c.query, r, reason);
        // *c.reason is zero only for the empty string, so every row with a reason must be refused.
        EXPECT_EQ(ok, *c.reason == 0) << c.query;
        if (!ok) {
            EXPECT_EQ(reason, c.reason) << c.query;
            // For a refused query only the reason is compared; the request fields are not checked.
            continue;
        }
        EXPECT_EQ(r.port, c.port);
        EXPECT_EQ(r.openMs, c.openMs);
        EXPECT_EQ(r.udp, c.udp);
        EXPECT_EQ(r.hasToken, c.hasToken);
        EXPECT_EQ(r.token, c.token);
    }
}

// The check probe is four comma-separated fields: "test", a numeric index, a token and a timeout
// in ms. Rows with three fields, an empty last field, a non-numeric index, five fields, the
// "late,<token>" form the responder sends itself, or no text at all are all refused.
TEST(FirewallCheckProbeText, OnlyTheFourFieldFormCounts)
{
    FirewallCheckProbe p;
    // The length is passed separately, as it would be for a datagram payload; 15 is the length of
    // "test,0,123,4000".
    ASSERT_TRUE(tarnserver::ParseFirewallCheckProbe("test,0,123,4000", 15, p));
    EXPECT_EQ(p.index, 0);
    EXPECT_EQ(p.token, 123u);
    EXPECT_EQ(p.timeoutMs, 4000);
    const char* others[] = {"test", "test,0,123", "test,0,123,", "test,a,1,2", "test,0,1,2,3", "late,5", ""};
    for (const char* text : others)
        EXPECT_FALSE(tarnserver::ParseFirewallCheckProbe(text, strlen(text), p)) << text;
}

// A port range is written "first-last", inclusive, with first no greater than last and both within
// 1..65535; a lone number such as "80" is refused. Both "--opt value" and "--opt=value" are
// accepted, a one-port range such as "7-7" is allowed, and --firewall-max-open 0 is refused. When
// the limits are not given they stay at 16 open ports and 120000 ms.
TEST(FirewallServerOptions, PortRangeAndBounds)
{
    struct Case {
        std::vector<const char*> args;
        bool ok;
        int first, last, maxOpen, maxMs;
    } cases[] = {
        {{"--firewall-ports", "40000-40010"}, true, 40000, 40010, 16, 120000},
        {{"--firewall-ports=7-7", "--firewall-max-open", "2", "--firewall-max-time", "500"}, true, 7, 7, 2, 500},
        {{"--firewall-ports", "10-5"}, false, 0, 0, 16, 120000},
        {{"--firewall-ports", "0-5"}, false, 0, 0, 16, 120000},
        {{"--firewall-ports", "1-65536"}, false, 0, 0, 16, 120000},
        {{"--firewall-ports", "80"}, false, 0, 0, 16, 120000},
        {{"--firewall-max-open", "0"}, false, 0, 0, 16, 120000},
    };
    for (const Case& c : cases) {
        // argv[0] is the program name, as main would pass it, and the row's arguments follow it.
        std::vector<const char*> argv = {"tarn-testserver"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        tarnserver::ServerOptions o;
        std::string error;
        bool ok = tarnserver::ParseCommandLine(int(argv.size()), argv.data(), o, error);
        // Every row has at least two arguments, so printing c.args[1] stays inside the vector.
        EXPECT_EQ(ok, c.ok) << c.args[0] << " " << c.args[1];
        if (!ok) continue;
        EXPECT_EQ(o.firewallFirstPort, c.first);
        EXPECT_EQ(o.firewallLastPort, c.last);
        EXPECT_EQ(o.firewallMaxOpen, c.maxOpen);
        EXPECT_EQ(o.firewallMaxOpenMs, c.maxMs);
    }
}

TEST(FirewallServerOptions, EnvironmentGivesTheSameSettings)
{
    // The three environment variables carry the same settings as the command-line options.
    setenv("TARN_TESTSERVER_FIREWALL_PORTS", "41000-41009", 1);
    setenv("TARN_TESTSERVER_FIREWALL_MAX_OPEN", "3", 1);
    setenv("TARN_TESTSERVER_FIREWALL_MAX_TIME", "9000", 1);
    tarnserver::ServerOptions o;
    tarnserver::ApplyEnvironment(o);
    // They are removed before the expectations run, so later tests in the process start without
    // them whatever the results here.
    unsetenv("TARN_TESTSERVER_FIREWALL_PORTS");
    unsetenv("TARN_TESTSERVER_FIREWALL_MAX_OPEN");
    unsetenv("TARN_TESTSERVER_FIREWALL_MAX_TIME");
    EXPECT_EQ(o.firewallFirstPort, 41000);
    EXPECT_EQ(o.firewallLastPort, 41009);
    EXPECT_EQ(o.firewallMaxOpen, 3);
    EXPECT_EQ(o.firewallMaxOpenMs, 9000);
}

// Builds an open request directly, without going through the query parser. Token and hasToken
// default to none, so the request carries no token unless a test asks for one.
FirewallOpenRequest Request(int port, bool udp, int openMs, uint32_t token = 0, bool hasToken = false)
{
    FirewallOpenRequest r;
    r.port = port;
    r.udp = udp;
    r.openMs = openMs;
    r.token = token;
    r.hasToken = hasToken;
    return r;
}

// Free loopback ports, TCP and UDP alike, for the allowed range.
int FreePort()
{
    // The loopback helper picks a free UDP port, and a TCP bind to the same number confirms that
    // TCP can use it too. Both sockets are closed before returning, so the port is known to be
    // free but is not held. The search gives up after 50 tries and returns 0, which SetUp rejects.
    for (int attempt = 0; attempt < 50; ++attempt) {
        int port = 0;
        int fd = loopback::ListenOnFreePort(&port, SOCK_DGRAM);
        close(fd);
        int tcp = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        bool free = bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(tcp);
        if (free) return port;
    }
    return 0;
}

bool TcpConnects(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A connected UDP client on loopback port `port`.
class UdpClient {
public:
    explicit UdpClient(int port)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        // Connecting a UDP socket fixes its peer, so Send needs no address and the kernel passes
        // on only datagrams from that port.
        connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~UdpClient() { close(fd_); }
    void Send(const std::string& text) { send(fd_, text.data(), text.size(), 0); }
    // The next datagram within waitMs, or "<none>".
    std::string Receive(int waitMs)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0) return "<none>";
        char buf[2048];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n < 0 ? "<error>" : std::string(buf, size_t(n));
    }

private:
    int fd_ = -1;
};

class FirewallResponderRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test in this fixture needs a number that is free for both TCP and UDP on loopback.
        port = FreePort();
        ASSERT_GT(port, 0);
    }
    FirewallLimits Limits(int maxOpen = 4, int maxMs = 30000)
    {
        FirewallLimits l;
        l.firstPort = port;
        // The allowed range is the free port and the one after it. At the top of the port space it
        // is clamped, so for port 65535 the range is 65535..65535.
        l.lastPort = port + 1 > 65535 ? port : port + 1;
        l.maxOpen = maxOpen;
        l.maxOpenMs = maxMs;
        return l;
    }
    int port = 0;
};

TEST_F(FirewallResponderRun, GrantsOnlyWhatTheLimitsAllow)
{
    // Default limits grant no port at all, so even a free port is refused.
    FirewallResponder none(FirewallLimits{}, "127.0.0.1");
    ASSERT_TRUE(none.Start());
    EXPECT_EQ(none.Open(Request(port, false, 1000), "127.0.0.1"), "error=port not allowed");

    FirewallResponder r(Limits(1, 5000), "127.0.0.1");
    ASSERT_TRUE(r.Start());
    // port - 1 lies below firstPort, so the range check refuses it.
    EXPECT_EQ(r.Open(Request(port - 1, false, 1000), "127.0.0.1"), "error=port not allowed");
    // 5001 ms is one above maxOpenMs, while the next line shows that 5000 itself is granted, so
    // the limit is inclusive.
    EXPECT_EQ(r.Open(Request(port, false, 5001), "127.0.0.1"), "error=open time above 5000 ms");
    EXPECT_EQ(r.Open(Request(port, false, 5000), "127.0.0.1"), "status=ok");
    // Asked again: the same port stays open, it does not count twice.
    EXPECT_EQ(r.Open(Request(port, false, 5000), "127.0.0.1"), "status=ok");
    EXPECT_EQ(r.OpenCount(), 1);
    // A UDP open on the same number counts as a second open and goes over maxOpen 1.
    EXPECT_EQ(r.Open(Request(port, true, 5000), "127.0.0.1"), "error=too many open ports");
    r.Stop();
    // After Stop, Open answers "error=stopping" even for a request that would otherwise pass.
    EXPECT_EQ(r.Open(Request(port, false, 1000), "127.0.0.1"), "error=stopping");
}

TEST_F(FirewallResponderRun, PortInUseIsReported)
{
    // The server's empty handler only holds a TCP listening port. Widening the range to 1..65535
    // lets that port pass the range check, so the refusal can only come from the failed bind.
    loopback::Server other([](int, int) {});
    FirewallLimits l = Limits();
    l.firstPort = 1;
    l.lastPort = 65535;
    FirewallResponder r(l, "127.0.0.1");
    ASSERT_TRUE(r.Start());
    EXPECT_EQ(r.Open(Request(other.port(), false, 1000), "127.0.0.1"), "error=port in use");
}

TEST_F(FirewallResponderRun, TcpListensForItsTimeOnly)
{
    FirewallResponder r(Limits(), "127.0.0.1");
    ASSERT_TRUE(r.Start());
    // Nothing listens before Open, so this proves the next connect reaches the responder's
    // listener.
    EXPECT_FALSE(TcpConnects(port));
    ASSERT_EQ(r.Open(Request(port, false, 300), "127.0.0.1"), "status=ok");
    EXPECT_TRUE(TcpConnects(port));
    // Closed once the time is over: bounded wait for the refusal.
    bool closed = false;
    // Polls every 50 ms, up to 100 times (about 5 s), for the 300 ms grant to end and the listener
    // to refuse connections.
    for (int i = 0; i < 100 && !closed; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        closed = !TcpConnects(port);
    }
    EXPECT_TRUE(closed);
    // Once the listener closes, the port also drops out of the open count.
    EXPECT_EQ(r.OpenCount(), 0);
}

TEST_F(FirewallResponderRun, UdpEchoesAndSendsTheLateDatagramForItsToken)
{
    FirewallResponder r(Limits(), "127.0.0.1");
    ASSERT_TRUE(r.Start());
    // Grants UDP for 20 s with token 4242; only check probes that carry 4242 earn a late datagram.
    ASSERT_EQ(r.Open(Request(port, true, 20000, 4242, true), "127.0.0.1"), "status=ok");
    UdpClient client(port);
    client.Send("test");
    // A plain datagram is sent back unchanged.
    EXPECT_EQ(client.Receive(5000), "test");
    client.Send("");
    EXPECT_EQ(client.Receive(5000), "");  // an empty probe is answered too
    // Each datagram gets exactly one echo; nothing else arrives within 300 ms.
    EXPECT_EQ(client.Receive(300), "<none>");

    // A check probe with another token is echoed, but gets no late datagram.
    client.Send("test,0,1,100");
    EXPECT_EQ(client.Receive(5000), "test,0,1,100");
    // The 600 ms wait runs well past the probe's 100 ms timeout, so a late datagram for token 1
    // would have arrived by now.
    EXPECT_EQ(client.Receive(600), "<none>");

    // Two probes, index 0 and 1, of the same check with token 4242 and a 200 ms timeout.
    client.Send("test,0,4242,200");
    client.Send("test,1,4242,200");
    EXPECT_EQ(client.Receive(5000), "test,0,4242,200");
    EXPECT_EQ(client.Receive(5000), "test,1,4242,200");
    // The late datagram comes after both echoes and carries the granted token; the 10 s wait only
    // bounds the test.
    EXPECT_EQ(client.Receive(10000), "late,4242");
    EXPECT_EQ(client.Receive(600), "<none>");  // one late datagram per check, not per probe
}

TEST_F(FirewallResponderRun, UdpAnswersOnlyTheRequester)
{
    FirewallResponder r(Limits(), "127.0.0.1");
    ASSERT_TRUE(r.Start());
    // Granted to another address: a datagram from here could be a forged sender.
    ASSERT_EQ(r.Open(Request(port, true, 20000), "127.0.0.2"), "status=ok");
    UdpClient client(port);
    client.Send("test,0,0,10");
    EXPECT_EQ(client.Receive(500), "<none>");
}

TEST_F(FirewallResponderRun, LateDatagramNeverOutlivesThePort)
{
    FirewallResponder r(Limits(), "127.0.0.1");
    ASSERT_TRUE(r.Start());
    // The port is open for only 300 ms, while the probe asks for a 1500 ms timeout.
    ASSERT_EQ(r.Open(Request(port, true, 300), "127.0.0.1"), "status=ok");
    UdpClient client(port);
    client.Send("test,0,0,1500");
    EXPECT_EQ(client.Receive(5000), "test,0,0,1500");
    // Nothing arrives within 2500 ms, which runs past the probe's 1500 ms, because the port has
    // already closed.
    EXPECT_EQ(client.Receive(2500), "<none>");
}

}  // namespace

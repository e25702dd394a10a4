// The firewall adapter: the "testports" block syntax, the progress rule, and
// a run against a web peer that refuses every open request, which shows the
// open requests the blocks make and the page messages of a finished test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CorvaneAPI/AuditLog.h"
#include "agent/FirewallTest.h"
#include "agent/KVRTestInstance.h"
#include "tests/unit/LoopbackPeer.h"

namespace {

using Block = FirewallPortBlock;

// Builds an expected block in field order: first port, last port, UDP flag, connections per port,
// timeout, check, target; the defaults match a block that gives none of the optional fields.
Block B(int first, int last, bool udp, int connections, int timeout = 0, bool check = false, std::string target = "")
{
    return Block{first, last, udp, connections, timeout, check, std::move(target)};
}

TEST(FirewallPortBlocks, SyntaxAndCarryOver)
{
    // Blocks are split on '+' and fields on '/', and the fifth field is not read; for example, in
    // "53/53/udp/1/x/4000/yes/h+54/54/udp/1" the second block takes timeout 4000 and check true
    // from the first but keeps an empty target.
    struct Case {
        const char* text;
        std::vector<Block> want;
    } cases[] = {
        {"", {}},
        {"80/80/tcp/3", {B(80, 80, false, 3)}},
        {"53/53/udp/2/x/4000/yes", {B(53, 53, true, 2, 4000, true)}},
        // A timeout, once given, holds for the later blocks.
        {"80/81/tcp/1/x/3000+443/443/tcp/1", {B(80, 81, false, 1, 3000), B(443, 443, false, 1, 3000)}},
        {"1000/1002/TCP/1/x/0/no/host", {B(1000, 1002, false, 1, 0, false, "host")}},
        // The check carries over too, until a block says otherwise; the target does not.
        {"53/53/udp/1/x/4000/yes/h+54/54/udp/1+55/55/udp/1/x//no+56/56/udp/1",
         {B(53, 53, true, 1, 4000, true, "h"), B(54, 54, true, 1, 4000, true), B(55, 55, true, 1, 4000, false),
          B(56, 56, true, 1, 4000, false)}},
        // Stored as the engine stores the range: reversed bounds swapped, last 0 = first.
        {"5000/4990/udp/1", {B(4990, 5000, true, 1)}},
        {"7/0/tcp/1", {B(7, 7, false, 1)}},
        // Only "tcp" and "TCP" mean TCP; empty blocks are skipped.
        {"1/1/Tcp/1++2/2//1+", {B(1, 1, true, 1), B(2, 2, true, 1)}},
        {"9/9/tcp/2/unused", {B(9, 9, false, 2)}},
    };
    // Every text here must parse, and the whole block list is compared, so any extra, missing or
    // reordered block fails.
    for (const Case& c : cases) {
        std::vector<Block> got;
        EXPECT_TRUE(CFirewallTest::ParsePortBlocks(c.text, got)) << c.text;
        EXPECT_EQ(got, c.want) << c.text;
    }
}

// Each row pairs a bad text with the block the parser must name through its third argument; this
// is the failing block alone, as the second row shows, not the whole text.
TEST(FirewallPortBlocks, MalformedBlockIsNamed)
{
    const char* bad[][2] = {
        {"80/80/tcp", "80/80/tcp"},  // no connection count
        {"80/80/tcp/1+81/x/tcp/1", "81/x/tcp/1"},
        {"80/80/tcp/1/x/soon", "80/80/tcp/1/x/soon"},
        {" 80/80/tcp/1", " 80/80/tcp/1"},
        {"80/80/tcp/1e1", "80/80/tcp/1e1"},
        {"99999999999/1/tcp/1", "99999999999/1/tcp/1"},
        {"/80/tcp/1", "/80/tcp/1"},
    };
    for (const auto& b : bad) {
        std::vector<Block> got;
        std::string named;
        EXPECT_FALSE(CFirewallTest::ParsePortBlocks(b[0], got, &named)) << b[0];
        EXPECT_EQ(named, b[1]);
    }
}

// Rows are {done, total, percent}: 2 of 3 gives 67 and 3 of 200 gives 2, but 199 of 200 stays at
// 99 and only 200 of 200 reaches 100; a total of 0 gives 0 rather than dividing.
TEST(FirewallProgress, RoundsButHoldsBelowAHundredUntilTheLastPort)
{
    const int cases[][3] = {{0, 200, 0}, {1, 200, 0}, {3, 200, 2}, {199, 200, 99}, {200, 200, 100},
                            {1, 3, 33},  {2, 3, 67},  {5, 0, 0},   {1, 1, 100}};
    for (const auto& c : cases)
        EXPECT_EQ(CFirewallTest::PercentDone(c[0], c[1]), c[2]) << c[0] << "/" << c[1];
}

// A full HTTP response with an exact Content-Length and Connection: close, so the client reads the
// body to its end.
std::string Reply(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Opens the audit log and captures the page messages the instance sends, keeping only those that
// start with the socket prefix and stripping it so the tests can match on the message head.
class FirewallAdapterRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        // As the test thread does before a run.
        ASSERT_EQ(OpenAuditLog(32000), 0);
        StartAuditLogToFile(0, "Tarn Test Audit\n", nullptr);
        // sent is also read by Sent() under the same mutex.
        instance.messageSink = [this](std::string& msg) {
            std::lock_guard<std::mutex> guard(lock);
            const std::string prefix = "Skt=4>";
            if (msg.rfind(prefix, 0) == 0) sent.push_back(msg.substr(prefix.size()));
        };
    }
    std::unique_ptr<CFirewallTest> Make(const std::string& keys)
    {
        // params is kept in the fixture so it lives as long as the fixture, beyond the returned
        // test; each Make replaces the one before.
        params = std::make_unique<CTestParams>(&instance, "!!010100000012020000testtype=firewall&" + keys, 4, false);
        auto test = std::make_unique<CFirewallTest>(*params);
        // serverHost points into the fixture's string, so server must be set before Make and left
        // unchanged while the test runs.
        test->serverHost = server.c_str();
        return test;
    }
    // Polls every 50 ms for up to 600 rounds (30 seconds) until the status reaches COMPLETE, then
    // lets the test send its end-of-run messages.
    void RunToEnd(CFirewallTest& test)
    {
        ASSERT_EQ(test.TestStart(), 0);
        for (int i = 0; i < 600 && test.GetStatus() < TEST_STATUS_COMPLETE; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(test.GetStatus(), TEST_STATUS_COMPLETE);
        test.OnTestComplete();
    }
    std::vector<std::string> Sent()
    {
        std::lock_guard<std::mutex> guard(lock);
        return sent;
    }
    // Returns, in the order sent, the messages that start with head, with head removed.
    std::vector<std::string> Starting(const std::string& head)
    {
        std::vector<std::string> out;
        for (const auto& m : Sent())
            if (m.rfind(head, 0) == 0) out.push_back(m.substr(head.size()));
        return out;
    }

    KVRTestInstance instance;
    std::unique_ptr<CTestParams> params;
    std::mutex lock;
    std::vector<std::string> sent;
    std::string server;
};

TEST_F(FirewallAdapterRun, BlocksBecomeOpenRequestsWithTheirListeningTimes)
{
    loopback::HttpPeer web({Reply("error=port not allowed")});
    server = "127.0.0.1:" + std::to_string(web.port());
    // Three blocks: ports 80 and 81 over TCP with 2 connections each; port 53 over UDP with a 4000
    // ms timeout and the check on; port 90 over TCP with a 300 ms timeout, which inherits the
    // check.
    auto test = Make("testports=80/81/tcp/2+53/53/udp/1/x/4000/yes+90/90/tcp/1/x/300&testid=7");
    ASSERT_EQ(test->TestInit("sid-1"), 0);
    EXPECT_EQ(test->InitDetail(), "ptbt=4");
    EXPECT_EQ(test->blockCount, 3);
    EXPECT_EQ(test->portLabels, (std::vector<std::string>{"80 TCP", "81 TCP", "53 UDP", "90 TCP"}));
    // The counts add up across blocks: 2 ports after the first block, 3 after the second, 4 after
    // the third.
    EXPECT_EQ(test->portsPerBlock, (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(test->testSpecId, 7);
    EXPECT_EQ(test->groupId, -1);
    // Before the start: nothing done, the first port is next.
    EXPECT_EQ(test->GetFirewallPortStatus(), "po=0&pb=0&info=80 TCP&tgt=&tpp=2");
    RunToEnd(*test);

    // The peer refuses every open request, so there is exactly one request per port.
    auto requests = web.requests();
    ASSERT_EQ(requests.size(), 4u);
    // threadtimeout is the block's timeout plus 10000 when the check is on (4000 gives 14000, 300
    // gives 10300); a block with no timeout asks for 2000.
    const char* want[] = {
        "GET /vantor/plugin/firewall/openport?port=80&threadtimeout=2000&prot=tcp&ip=127.0.0.1&tok=",
        "GET /vantor/plugin/firewall/openport?port=81&threadtimeout=2000&prot=tcp&ip=127.0.0.1&tok=",
        "GET /vantor/plugin/firewall/openport?port=53&threadtimeout=14000&prot=udp&ip=127.0.0.1&tok=",
        // The check carries over from the block before; the timeout is this block's own.
        "GET /vantor/plugin/firewall/openport?port=90&threadtimeout=10300&prot=tcp&ip=127.0.0.1&tok=",
    };
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(requests[i].rfind(want[i], 0), 0u) << requests[i];

    // Every port counts as blocked because each open request was refused; in the list, the TCP
    // ports come before the UDP one.
    EXPECT_EQ(Starting("%%010100010401020023100"), (std::vector<std::string>{"po=0&pb=4&blk=comp&mssids="}));
    EXPECT_EQ(Starting("%%010100010701020000"),
              (std::vector<std::string>{"op=&bp=80:TCP;81:TCP;90:TCP;53:UDP&popen=0&pblock=4"}));
    EXPECT_EQ(Starting("%%030100012001020000"), (std::vector<std::string>{"&repid=0"}));
    auto audit = Starting("%%010100015001020000&ad=");
    ASSERT_EQ(audit.size(), 1u);
    // Each range's report takes its section of the audit; the page gets the last one.
    EXPECT_NE(audit[0].find("Open firewall test port: error=port not allowed"), std::string::npos) << audit[0];
    EXPECT_NE(audit[0].find("Blocked ports: 90,"), std::string::npos);
}

TEST_F(FirewallAdapterRun, BadBlocksFailTheInitWithAMessage)
{
    // Nothing ever listens on this address, because every spec below should fail in TestInit.
    server = "127.0.0.1:9";
    // The specs are: no connection count, a first port of 0, zero connections, and every TCP and
    // UDP port plus one more.
    const char* specs[] = {"testports=80/80/tcp", "testports=0/10/tcp/1", "testports=80/80/tcp/0",
                           "testports=1/65535/tcp/1+1/65535/udp/1+1/1/tcp/1"};
    for (const char* spec : specs) {
        sent.clear();
        auto test = Make(spec);
        EXPECT_NE(test->TestInit("sid"), 0) << spec;
        auto failed = Starting("%%010100040001020000");
        EXPECT_EQ(failed, (std::vector<std::string>{"The Firewall test failed to initialize"})) << spec;
    }
}

TEST_F(FirewallAdapterRun, FailedEngineStillSendsItsEmptyResults)
{
    // A name under .invalid never resolves, so the run is expected to fail.
    server = "no-such-host.invalid";
    auto test = Make("testports=80/80/tcp/1");
    ASSERT_EQ(test->TestInit("sid"), 0);
    ASSERT_EQ(test->TestStart(), 0);
    for (int i = 0; i < 600 && test->GetStatus() < TEST_STATUS_COMPLETE; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A failed run reports 0 progress but still sends its end messages, with error markers and
    // empty lists.
    ASSERT_EQ(test->GetStatus(), TEST_STATUS_FAILED);
    EXPECT_EQ(test->GetProgress(), 0);
    test->OnTestComplete();
    EXPECT_EQ(Starting("%%010100010401020023100"),
              (std::vector<std::string>{"po=error&pb=error&info=80 TCP&tgt=&tpp=1"}));
    EXPECT_EQ(Starting("%%010100010701020000"), (std::vector<std::string>{"op=&bp=&popen=0&pblock=0"}));
    // The range was never reported: its id is still 0.
    EXPECT_EQ(Starting("%%030100012001020000"), (std::vector<std::string>{"&repid=0"}));
}

TEST_F(FirewallAdapterRun, GroupIdGoesToThePageWithTheConnectionFields)
{
    loopback::HttpPeer web({Reply("error=no")});
    server = "127.0.0.1:" + std::to_string(web.port());
    // groupid comes from the spec string and should reach the report-id message.
    auto test = Make("testports=80/80/tcp/1&groupid=55");
    ASSERT_EQ(test->TestInit("sid"), 0);
    RunToEnd(*test);
    auto ids = Starting("%%030100012001020000");
    ASSERT_EQ(ids.size(), 1u);
    // The group id comes right after the report id, ahead of the connection fields, and the
    // message ends with the proxy field.
    EXPECT_EQ(ids[0].rfind("repid=0&gid=55&ct=", 0), 0u) << ids[0];
    EXPECT_EQ(ids[0].substr(ids[0].size() - 6), "&pxy=0");
}

}  // namespace

// The DHCP adapter: its keys, the options vector, the result text, and its
// page messages after a run against a loopback peer playing the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/DHCPTest.h"
#include "CorvaneAPI/internal/DhcpEndpoints.h"
#include "agent/DhcpTest.h"
#include "agent/KVRTestInstance.h"
#include "tests/unit/DhcpPeer.h"

namespace {

using namespace dhcppeer;

// Collects the page messages sent on socket 4 with that prefix stripped, guarded by lock so Sent()
// can copy them while the run may still be adding more.
class DhcpAdapter : public ::testing::Test {
protected:
    void SetUp() override
    {
        instance.messageSink = [this](std::string& msg) {
            std::lock_guard<std::mutex> guard(lock);
            const std::string prefix = "Skt=4>";
            // rfind at position 0 is a starts-with test; messages for other sockets are ignored.
            if (msg.rfind(prefix, 0) == 0) sent.push_back(msg.substr(prefix.size()));
        };
        // The audit log is opened for each test because its text ends up in the third page
        // message; TearDown closes it.
        OpenAuditLog(32000);
        StartAuditLog(0, "Tarn Test Audit\n");
    }
    void TearDown() override { CloseAuditLog(); }

    std::unique_ptr<CDhcpTest> Make(const std::string& keys)
    {
        // params is kept as a member because the CDhcpTest is built from a reference to it, so it
        // must outlive the test object.
        params = std::make_unique<CTestParams>(&instance, "!!010100000012020000testtype=dhcp&" + keys, 4, false);
        return std::make_unique<CDhcpTest>(*params);
    }
    // TestInit, then the engine pointed at the peer, run to its end and completed.
    void Run(CDhcpTest& test, const Peer& peer)
    {
        ASSERT_EQ(test.TestInit("sid-9"), 0);
        // The adapter's engine handle is reached through testHandle so its endpoints can be
        // pointed at the loopback peer before the start.
        auto* engine = static_cast<DhcpSession*>(test.testHandle);
        ASSERT_EQ(DHCPTestSetEndpoints(engine, FreeUdpPort(), INADDR_LOOPBACK, peer.port), 0);
        ASSERT_EQ(test.GetStatus(), 1);
        ASSERT_EQ(test.TestStart(), 0);
        // Polls for up to 1200 × 25 ms = 30 s for status 7, the completed state.
        for (int i = 0; i < 1200 && test.GetStatus() < 7; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        ASSERT_EQ(test.GetStatus(), 7);
        test.OnTestComplete();
    }
    std::vector<std::string> Sent()
    {
        std::lock_guard<std::mutex> guard(lock);
        return sent;
    }

    KVRTestInstance instance;
    std::unique_ptr<CTestParams> params;
    std::mutex lock;
    std::vector<std::string> sent;
};

TEST_F(DhcpAdapter, SplitsTheOptionsAtPlusSigns)
{
    const struct {
        const char* text;
        std::vector<int> codes;
    } cases[] = {
        {"1+3+6", {1, 3, 6}}, {"1+3+", {1, 3, -1}}, {"", {-1}}, {"7", {7}}, {"x+2", {-1, 2}}, {"1,3", {-1}},
    };
    auto t = Make("");
    for (const auto& c : cases) {
        t->splitDhcpOptions(c.text, "+");
        EXPECT_EQ(t->requestedOptions, c.codes) << c.text;
    }
}

TEST_F(DhcpAdapter, ResultTextShowsUnreadableAsMinusOneAndEmptyAsEmpty)
{
    const struct {
        std::optional<std::string> requested, received;
        int offered;
        const char* text;
    } cases[] = {
        {"1+3", "53+1+3", 1, "&ip=1&optreq=1+3&optrec=53+1+3"},
        {"", "", 0, "&ip=0&optreq=&optrec="},
        {std::nullopt, std::nullopt, -1, "&ip=-1&optreq=-1&optrec=-1"},
    };
    auto t = Make("");
    for (const auto& c : cases)
        EXPECT_EQ(t->getDhcpResultString(c.requested, c.received, c.offered), c.text);
}

TEST_F(DhcpAdapter, KeysAndTheirDefaults)
{
    const struct {
        const char* keys;
        int retries, wait, testId, groupId;
        const char* options;
    } cases[] = {
        {"", 2, 4, 0, -1, ""},
        {"retry=0&timeo=9&testid=31&groupid=12&options=1+3+6", 0, 9, 31, 12, "1+3+6"},
        {"timeo=&testid=", 2, 4, 0, -1, ""},  // empty: the defaults
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        auto t = Make(c.keys);
        ASSERT_EQ(t->TestInit("sid"), 0);
        EXPECT_EQ(t->retries, c.retries);
        EXPECT_EQ(t->waitSeconds, c.wait);
        EXPECT_EQ(t->testSpecId, c.testId);
        EXPECT_EQ(t->groupId, c.groupId);
        EXPECT_EQ(t->options, c.options);
    }
}

TEST_F(DhcpAdapter, AnOfferReachesThePageWithTheOptions)
{
    // The peer answers each DISCOVER with one offer carrying the same xid, so the engine accepts
    // it.
    Peer server([](const Bytes& discover, int) { return std::vector<Bytes>{Reply(XidOf(discover), kOfferOptions)}; });
    auto t = Make("options=1+3+6&testid=3");
    Run(*t, server);
    auto all = Sent();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0], "%%010100010401020023100");
    // The result text lists the options in the order the offer carried them.
    EXPECT_EQ(all[1], "%%010100010701020000100&ip=1&optreq=1+3+6&optrec=53+1+3+6+51+54");
    EXPECT_EQ(all[2].rfind("%%010100015001020000&ad=", 0), 0u);
    EXPECT_NE(all[2].find("\nDHCP Test Audit\n----------------\nTarn Version: "), std::string::npos);
    EXPECT_NE(all[2].find("Options Requested: 1+3+6\n"), std::string::npos);
    EXPECT_NE(all[2].find("DHCP test complete"), std::string::npos);
    EXPECT_EQ(all[3], "%%020100012001020000&repid=0");  // no report was posted
}

TEST_F(DhcpAdapter, NoServerWithOneTryAndAGroupId)
{
    // The peer never answers, so the run ends after its tries with no offer.
    Peer silent([](const Bytes&, int) { return std::vector<Bytes>{}; });
    auto t = Make("retry=0&timeo=1&groupid=12");
    Run(*t, silent);
    // retry=0 means exactly one DISCOVER, and with no options it has the 244-byte base size.
    EXPECT_EQ(silent.Count(), 1);
    EXPECT_EQ(silent.First().size(), 244u);  // no parameter request list
    auto all = Sent();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[1], "%%010100010701020000100&ip=0&optreq=&optrec=");
    EXPECT_NE(all[2].find("DHCP server not detected"), std::string::npos);
    // Without a report the engine's group id reads back as it was set.
    EXPECT_EQ(all[3].rfind("%%030100012001020000repid=0&gid=12&ct=", 0), 0u) << all[3];
    // The end of the fourth message is checked apart from its middle, which carries a ct value
    // that is not fixed.
    EXPECT_EQ(all[3].substr(all[3].size() - 6), "&pxy=0");
}

}  // namespace

// The capacity adapter: its keys, the direction plan and its page messages
// (against a server that cannot be reached, so each pass fails fast), and
// the final packet rate.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/CapacityTest.h"
#include "agent/KVRTestInstance.h"
#include "LoopbackPeer.h"

namespace {

// GetFinalPps turns bits per second into packets per second, rounding up: 1000000 / 8 / 1000 is
// exactly 125, while 1000001 gives 125.000125, which becomes 126. A rate of zero or below, or a
// size of zero, gives 0. At the int maximum with size 1 it must give 268435456.
TEST(CapacityAdapter, FinalPacketRateRoundsUp)
{
    struct Case {
        int bps, size, pps;
    } cases[] = {
        {1000000, 1000, 125},       {1000001, 1000, 126}, {0, 1000, 0}, {-1, 1000, 0}, {1000000, 0, 0}, {8, 1, 1},
        {2147483647, 1, 268435456},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CCapacityTest::GetFinalPps(c.bps, c.size), c.pps) << c.bps << "/" << c.size;
}

// A loopback port with nobody behind it.
std::string ClosedServer()
{
    return "127.0.0.1:" + std::to_string(loopback::ClosedPort());
}

class CapacityAdapterRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only messages starting with "Skt=4>" are kept, with that prefix removed. The mutex
        // guards sent between the sink and Sent.
        instance.messageSink = [this](std::string& msg) {
            std::lock_guard<std::mutex> guard(lock);
            const std::string prefix = "Skt=4>";
            if (msg.rfind(prefix, 0) == 0) sent.push_back(msg.substr(prefix.size()));
        };
        server = ClosedServer();
    }
    std::unique_ptr<CCapacityTest> Make(const std::string& keys)
    {
        // params lives in the fixture rather than as a local, so it outlives the adapter built
        // from it.
        params = std::make_unique<CTestParams>(&instance, "!!010100000012020000testtype=capacity&" + keys, 4, false);
        auto test = std::make_unique<CCapacityTest>(*params);
        // serverHost points into server's buffer, so server must stay unchanged while the adapter
        // is in use.
        test->serverHost = server.c_str();
        return test;
    }
    // Runs the passes to their end; the engines fail at the settings request.
    void Run(CCapacityTest& test)
    {
        ASSERT_EQ(test.TestInit("sid"), 0);
        ASSERT_EQ(test.GetStatus(), 1);
        ASSERT_EQ(test.TestStart(), 0);
        // Polls every 50 ms for up to 30 s, while the status is below 7 or equal to 4.
        for (int i = 0; i < 600 && (test.GetStatus() < 7 || test.GetStatus() == 4); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_GE(test.GetStatus(), 7);
    }
    // A fresh adapter run to its end, with the messages of earlier runs forgotten.
    std::unique_ptr<CCapacityTest> MakeAndRun(const std::string& keys)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            sent.clear();
        }
        auto test = Make(keys);
        Run(*test);
        return test;
    }
    std::vector<std::string> Sent()
    {
        std::lock_guard<std::mutex> guard(lock);
        return sent;
    }
    size_t Count(const std::string& prefix)
    {
        auto all = Sent();
        return size_t(
            std::count_if(all.begin(), all.end(), [&](const std::string& m) { return m.rfind(prefix, 0) == 0; }));
    }

    KVRTestInstance instance;
    std::unique_ptr<CTestParams> params;
    std::string server;
    std::mutex lock;
    std::vector<std::string> sent;
};

TEST_F(CapacityAdapterRun, KeysAndTheirDefaults)
{
    auto t = Make("udpinitialbandwidth=100&noloss=0&significantloss=3&udpmaxubandwidth=250"
                  "&confirmations=4&groupid=9");
    ASSERT_EQ(t->TestInit("sid"), 0);
    EXPECT_EQ(t->packetSize, 1000);
    EXPECT_EQ(t->initialDownKbps, 800);  // kbytes/s x 8
    EXPECT_EQ(t->initialUpKbps, 12000);
    EXPECT_EQ(t->noLoss, 10);  // 0 % means 0.10 %
    EXPECT_EQ(t->significantLoss, 300);
    // Keys that are not given keep their defaults, such as the download maximum and the loss wait.
    EXPECT_EQ(t->maxDownDataRate, 6000);
    EXPECT_EQ(t->maxUpDataRate, 250);
    EXPECT_EQ(t->lossWait, 1000);
    EXPECT_EQ(t->confirmations, 4);
    EXPECT_EQ(t->specId, -7);
    EXPECT_EQ(t->groupId, 9);
    EXPECT_EQ(t->doDownload, 1);
    auto sent = Sent();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], "Cap test created");
    EXPECT_EQ(sent[1], "Test Init Entered");
}

TEST_F(CapacityAdapterRun, DirectionPlanFollowsTheKeys)
{
    const std::string down = "%%010100010401020025tt=cpd=down", up = "%%010100010401020025tt=cpd=up";
    const std::string result = "%%010100010701020000100", reset = "%%010100010101020000";
    struct Case {
        const char* keys;
        size_t downs, ups, resets;
    } cases[] = {
        {"dodownload=no&doupload=yes", 0, 1, 0},
        {"dodownload=yes&doupload=no", 1, 0, 0},
        {"dodownload=no&doupload=no", 1, 1, 1},  // neither still runs both
        {"dodownload=Yes", 0, 1, 0},             // only exactly "yes" enables
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        auto t = MakeAndRun(c.keys);
        // With the server unreachable, every case ends at status 8 and has no direction left over.
        EXPECT_EQ(t->GetStatus(), 8);
        EXPECT_EQ(Count(down), c.downs);
        EXPECT_EQ(Count(up), c.ups);
        EXPECT_EQ(Count(reset), c.resets);
        EXPECT_EQ(Count(result), c.downs + c.ups);
        // The reset messages with the init field must match the number of resets.
        EXPECT_EQ(Count(result + "&init=01"), c.resets);
        EXPECT_EQ(t->moreDirections, 0);
        // Destroying the adapter is what sends the two handle-deleted messages counted below.
        t.reset();
        EXPECT_EQ(Count("Down Handle Deleted"), 1u);
        EXPECT_EQ(Count("Upstream Handle Deleted"), 1u);
    }
}

TEST_F(CapacityAdapterRun, CompletionSendsAuditAndReportIds)
{
    struct Case {
        const char* keys;
        const char* ids;
    } cases[] = {
        {"dodownload=yes&doupload=no", "%%030100012001020000&repid=-1"},
        {"dodownload=yes&doupload=no&groupid=5", "%%030100012001020000repid=-1&gid=5&ct="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        auto t = MakeAndRun(c.keys);
        // Completion is triggered by hand after the run, and its audit and report-id message must
        // be the last one sent.
        t->OnTestComplete();
        EXPECT_EQ(Count("%%010100015001020000&ad="), 1u);
        EXPECT_EQ(Count(c.ids), 1u);
        auto all = Sent();
        EXPECT_EQ(all.back().rfind(c.ids, 0), 0u) << all.back();
        if (std::string(c.ids).find("gid") != std::string::npos) {
            EXPECT_EQ(all.back().substr(all.back().size() - 6), "&pxy=0");
        }
    }
}

}  // namespace

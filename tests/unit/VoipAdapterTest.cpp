// The VoIP adapter: its keys, the progress it reports, and its page messages
// when the server cannot be reached (the engine fails at the settings request).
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

#include "CorvaneAPI/internal/VoipEngine.h"
#include "agent/KVRTestInstance.h"
#include "agent/VoIPTest.h"
#include "LoopbackPeer.h"

namespace {

// A loopback port with nobody behind it.
std::string ClosedServer()
{
    return "127.0.0.1:" + std::to_string(loopback::ClosedPort());
}

// Each test builds a CVoIPTest through Make. The test points at a loopback address where nothing
// listens. It then reads back the messages the adapter sends through the instance's sink.
class VoipAdapter : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only messages that begin with "Skt=5>" are kept, with that prefix cut off. The lock lets
        // the sink run on another thread while the test reads Sent().
        instance.messageSink = [this](std::string& msg) {
            std::lock_guard<std::mutex> guard(lock);
            const std::string prefix = "Skt=5>";
            if (msg.rfind(prefix, 0) == 0) sent.push_back(msg.substr(prefix.size()));
        };
        server = ClosedServer();
    }
    std::unique_ptr<CVoIPTest> Make(const std::string& keys)
    {
        // The keys follow a fixed header and "testtype=voip&". Each call replaces params, so the
        // fixture holds only the newest test's parameters.
        params = std::make_unique<CTestParams>(&instance, "!!010100000012020000testtype=voip&" + keys, 5, false);
        auto test = std::make_unique<CVoIPTest>(*params);
        // serverHost points into the fixture's server string, so that string must stay unchanged
        // while the test object exists.
        test->serverHost = server.c_str();
        return test;
    }
    std::vector<std::string> Sent()
    {
        std::lock_guard<std::mutex> guard(lock);
        // Returns a copy taken under the lock, so the caller can search it while the sink keeps
        // appending.
        return sent;
    }

    KVRTestInstance instance;
    std::unique_ptr<CTestParams> params;
    std::string server;
    std::mutex lock;
    std::vector<std::string> sent;
};

TEST_F(VoipAdapter, KeysAndTheirDefaults)
{
    // Per the rows, upper-case R, I, B and F in siptests set register, invite, bye and the ALG
    // test. Any siptype other than exactly "tcp" turns sipOverUdp on, and a missing key leaves it
    // 0. r3=yes sets jitterType.
    struct Case {
        const char* keys;
        int reg, inv, bye, alg, udp, r3;
    } cases[] = {
        {"", 0, 0, 0, 0, 0, 0},
        {"siptests=RB", 1, 0, 1, 0, 0, 0},
        {"siptests=rib", 0, 0, 0, 0, 0, 0},  // lower case measures nothing
        {"siptests=xFIx&siptype=udp&r3=yes", 0, 1, 0, 1, 1, 1},
        {"siptype=TCP&r3=no", 0, 0, 0, 0, 1, 0},  // only exactly "tcp" is TCP
    };
    for (const Case& c : cases) {
        auto t = Make(c.keys);
        ASSERT_EQ(t->TestInit("sid"), 0) << c.keys;
        EXPECT_EQ(t->doRegister, c.reg) << c.keys;
        EXPECT_EQ(t->doInvite, c.inv) << c.keys;
        EXPECT_EQ(t->doBye, c.bye) << c.keys;
        EXPECT_EQ(t->sipAlgTest, c.alg) << c.keys;
        EXPECT_EQ(t->sipOverUdp, c.udp) << c.keys;
        EXPECT_EQ(t->jitterType, c.r3) << c.keys;
    }
    auto t = Make("packetspersecond=50&simulationseconds=10&lines=2&dscp=46&testid=8&groupid=3");
    ASSERT_EQ(t->TestInit("sid"), 0);
    // totalPackets is packets per second times seconds: 50 × 10 = 1000. lines=2 does not multiply
    // it, and the engine receives the same count.
    EXPECT_EQ(t->totalPackets, 1000);
    EXPECT_EQ(t->dscp, 0);  // logged, then not used
    EXPECT_EQ(t->packetSize, 160);
    EXPECT_EQ(t->specId, 8);
    EXPECT_EQ(t->groupId, 3);
    // No rttnumtests key was given, so rttTests holds its default of 5.
    EXPECT_EQ(t->rttTests, 5);
    auto* engine = static_cast<VoIPTest*>(t->testHandle);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->packetsPerTest, 1000u);
    EXPECT_EQ(engine->groupId.load(), 3);
}

TEST_F(VoipAdapter, ProgressStopsAt90)
{
    auto t = Make("");
    ASSERT_EQ(t->TestInit("sid"), 0);
    auto* engine = static_cast<VoIPTest*>(t->testHandle);
    // Progress is the mean of the two directions, capped at 90. (100 + 100) / 2 = 100 reads as 90,
    // while (100 + 40) / 2 = 70 passes through unchanged.
    engine->upstream.progress = 100;
    engine->downstream.progress = 100;
    EXPECT_EQ(t->GetProgress(), 90);
    engine->downstream.progress = 40;
    EXPECT_EQ(t->GetProgress(), 70);
}

TEST_F(VoipAdapter, UnreachableServerGivesWarningsAndErrorLists)
{
    auto t = Make("rttnumtests=1&simulationseconds=1&packetspersecond=5&siptests=R");
    ASSERT_EQ(t->TestInit("sid"), 0);
    ASSERT_EQ(t->TestStart(), 0);
    // Waits at most 600 × 50 ms = 30 s for status 7 or above; the run must then have settled at 8.
    for (int i = 0; i < 600 && t->GetStatus() < 7; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(t->GetStatus(), 8);
    // The repid line is expected as the very last message, after OnTestComplete has run.
    t->OnTestComplete();
    auto all = Sent();
    auto has = [&](const std::string& m) { return std::find(all.begin(), all.end(), m) != all.end(); };
    EXPECT_TRUE(has("%%010100010401020000100"));
    EXPECT_TRUE(has("%%010100040001020000The test failed to retrieve the round trip time results"));
    EXPECT_TRUE(has("%%010100040001020000Some SIP results could not be retrieved. This could be due to a timeout or "
                    "a port being blocked."));
    EXPECT_TRUE(has("%%010100040001020000Some upstream results could not be retrieved. This indicates that the port "
                    "required for testing is blocked."));
    EXPECT_TRUE(has("%%010100040001020000Some downstream results could not be retrieved. This indicates that the "
                    "port required for testing is blocked."));
    // With nothing measured, both scores read 0.0, and both directions' jitter and loss read
    // error.
    EXPECT_TRUE(has("%%010100010701020000100&mos=0.0&dmos=0.0&alg=NA&vlines=1&jdu=error&jdd=error&vlu=error"
                    "&vld=error&lines=1"));
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), "%%020100012001020000&repid=-1");
}

}  // namespace

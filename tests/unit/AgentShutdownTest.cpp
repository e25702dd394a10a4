#include "agent/CorvaneHTML5Agent.h"
#include "agent/KVRTestInstance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A received message that is still being handled keeps the test instance
// alive through StopSoftwareAgent, which waits for it only for a while.
TEST(AgentShutdown, WaitsForMessagesInFlightButNotForever)
{
    std::atomic<bool> release{false};
    std::atomic<bool> inside{false};
    std::atomic<bool> returned{false};
    SetTestInstanceSink([&](std::string&) {
        inside = true;
        for (int i = 0; i < 3000 && !release.load(); ++i)
            std::this_thread::sleep_for(10ms);
        returned = true;
    });
    auto deliver = [] {
        std::string msg = "Skt=1>!!010100099999020000";
        PostMessageToTestInstance(msg);
    };

    // A short call: the stop waits for it before freeing the instance.
    TestInstance = new KVRTestInstance();
    std::thread caller(deliver);
    while (!inside.load())
        std::this_thread::sleep_for(1ms);
    std::thread releaser([&] {
        std::this_thread::sleep_for(300ms);
        release = true;
    });
    StopSoftwareAgent();
    EXPECT_TRUE(returned.load()) << "freed while a message was still being handled";
    EXPECT_EQ(TestInstance, nullptr);
    caller.join();
    releaser.join();

    // A call that does not end: the stop gives up waiting and leaves the instance alone.
    release = false;
    inside = false;
    returned = false;
    TestInstance = new KVRTestInstance();
    std::thread stuck(deliver);
    while (!inside.load())
        std::this_thread::sleep_for(1ms);
    auto started = std::chrono::steady_clock::now();
    StopSoftwareAgent();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(TestInstance, nullptr);
    std::string late = "Skt=1>after the stop";
    release = true;
    stuck.join();
    SetTestInstanceSink(nullptr);
    PostMessageToTestInstance(late);  // no instance any more: dropped
}

// Test and relay threads use the instance for their whole run; a stop while one
// runs must not free it under the thread.
TEST(AgentShutdown, WaitsForTheThreadsTheInstanceStarted)
{
    std::atomic<bool> finished{false};
    TestInstance = new KVRTestInstance();
    HoldTestInstance();
    std::thread worker([&] {
        std::this_thread::sleep_for(300ms);
        finished = true;
        ReleaseTestInstance();
    });
    StopSoftwareAgent();
    EXPECT_TRUE(finished.load()) << "freed while a thread it started still ran";
    EXPECT_EQ(TestInstance, nullptr);
    worker.join();
}

}  // namespace

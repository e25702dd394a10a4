// The engines' handle gate: a handle is good from Publish to Take, every call
// holds the record for its length, and a Delete racing a getter on another
// thread neither frees the record under it nor lets it read a freed one
// (run under ThreadSanitizer in the sanitizer build).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "CorvaneAPI/FirewallTest.h"
#include "CorvaneAPI/internal/EngineHandle.h"

namespace {

constexpr uint32_t TestTag = 0x7E57AB1E;

struct Record {
    uint32_t tag = 0;
    std::atomic<bool> running{false};
    std::atomic<int> state{TEST_STATUS_INITIALISING};
    std::atomic<int> lastError{0};
    int value = 0;
    std::atomic<int>* destroyed = nullptr;
    ~Record()
    {
        if (destroyed) ++*destroyed;
    }
};

using Handles = EngineHandles<Record, TestTag>;

TEST(EngineHandle, GatesCallsByState)
{
    Handles handles;
    std::atomic<int> destroyed{0};
    auto made = std::make_unique<Record>();
    made->destroyed = &destroyed;
    Record* h = handles.Publish(std::move(made));
    auto set = [](int v) { return [v](Record& r) { r.value = v; return 0; }; };

    struct Case {
        const char* what;
        bool running;
        int state;
        int configure;   // answer of Configure
        int read;        // answer of Read
    } cases[] = {
        {"idle", false, TEST_STATUS_INITIALISING, 0, 0},
        {"running", true, TEST_STATUS_TESTING, KELM_TEST_BUSY, 0},
        {"failed", false, TEST_STATUS_FAILED, 0, KELM_SERVER_BUSY},
    };
    for (const Case& c : cases) {
        h->running = c.running;
        h->state = c.state;
        h->lastError = KELM_SERVER_BUSY;
        SetTestLastError(0);
        EXPECT_EQ(handles.Configure(h, set(1)), c.configure) << c.what;
        EXPECT_EQ(GetTestLastError(), c.configure) << c.what;
        EXPECT_EQ(handles.Read(h, set(2)), c.read) << c.what;
        EXPECT_EQ(handles.Call(h, set(3)), 0) << c.what;
    }

    // Fail sets the engine's own error and the process-wide one.
    EXPECT_EQ(handles.Call(h, [](Record& r) { return Fail(r, KELM_NO_DATA); }), KELM_NO_DATA);
    EXPECT_EQ(h->lastError, KELM_NO_DATA);
    EXPECT_EQ(GetTestLastError(), KELM_NO_DATA);

    std::shared_ptr<Record> taken = handles.Take(h);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->tag, 0u);
    EXPECT_FALSE(handles.Take(h)) << "a handle is taken once";
    int stale = 0;
    EXPECT_EQ(handles.Call(h, [&](Record&) { return ++stale; }), KELM_INVALID_HANDLE);
    EXPECT_EQ(stale, 0) << "a call on a deleted handle must not run";
    EXPECT_EQ(destroyed, 0);
    taken.reset();
    EXPECT_EQ(destroyed, 1);

    int unknown = 0;
    EXPECT_EQ(handles.Call(reinterpret_cast<Record*>(&unknown), [](Record&) { return 0; }), KELM_INVALID_HANDLE);
    EXPECT_EQ(handles.Call(nullptr, [](Record&) { return 0; }), KELM_INVALID_HANDLE);
}

// A call that is running when the handle is deleted keeps its record until it
// returns; the record goes with the last share.
TEST(EngineHandle, DeleteWaitsForNoCallButFreesAfterTheLast)
{
    Handles handles;
    std::atomic<int> destroyed{0};
    auto made = std::make_unique<Record>();
    made->destroyed = &destroyed;
    Record* h = handles.Publish(std::move(made));
    std::atomic<bool> inCall{false}, release{false};
    std::thread caller([&] {
        handles.Call(h, [&](Record& r) {
            inCall = true;
            for (int i = 0; i < 5000 && !release; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            r.value = 42;   // still the caller's record
            return 0;
        });
    });
    for (int i = 0; i < 5000 && !inCall; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(inCall);
    handles.Take(h).reset();
    EXPECT_EQ(destroyed, 0) << "freed under a running call";
    release = true;
    caller.join();
    EXPECT_EQ(destroyed, 1);
}

// Getters on one thread against Delete on another, through the engine API.
TEST(EngineHandle, FirewallGettersRaceDelete)
{
    for (int round = 0; round < 200; ++round) {
        FirewallSession* h = nullptr;
        ASSERT_EQ(FirewallTestInit(&h, "127.0.0.1", nullptr, -1), 0);
        ASSERT_EQ(FirewallTestAddPorts(h, 0, 1000, 1010, 1), 0);
        std::atomic<bool> go{false};
        std::atomic<int> odd{0};
        std::thread reader([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 200; ++i) {
                int state = 0, count = 0, group = 0;
                const int a = FirewallTestGetStatus(h, &state);
                const int b = FirewallTestGetPortsOpen(h, &count);
                const int c = FirewallTestGetTestGroupId(h, &group);
                const int d = FirewallTestSetTestSpecId(h, i);
                for (int rc : {a, b, c, d})
                    if (rc != 0 && rc != KELM_INVALID_HANDLE) ++odd;
                if (a == KELM_INVALID_HANDLE && d == KELM_INVALID_HANDLE) break;
            }
        });
        go = true;
        std::this_thread::yield();
        EXPECT_EQ(FirewallTestDelete(h), 0);
        reader.join();
        EXPECT_EQ(odd, 0) << "round " << round;
        int state = 0;
        EXPECT_EQ(FirewallTestGetStatus(h, &state), KELM_INVALID_HANDLE);
        EXPECT_EQ(FirewallTestDelete(h), KELM_INVALID_HANDLE);
    }
}

}  // namespace

// The engines' handle gate: a handle is good from Publish to Take, every call
// holds the record for its length, and a Delete racing a getter on another
// thread neither frees the record under it nor lets it read a freed one
// (run under ThreadSanitizer in the sanitizer build).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "CorvaneAPI/DHCPTest.h"
#include "CorvaneAPI/FirewallTest.h"
#include "CorvaneAPI/RouteTest.h"
#include "CorvaneAPI/TcpSpeedTest.h"
#include "CorvaneAPI/UdpCapacity.h"
#include "CorvaneAPI/VOIPTest.h"
#include "CorvaneAPI/internal/EngineHandle.h"

namespace {

// Three tests drive the handle table. The first sets a record's running flag, state and error by
// hand and checks which of Configure, Read and Call let the lambda run. The second takes the
// handle while a Call is blocked inside it. The third builds each engine through its own Init and
// runs a getter or setter on one thread while another thread deletes. Record holds only the fields
// the gate reads, and its destructor bumps a test-owned counter so each test can see exactly when
// the last share lets go.
constexpr uint32_t TestTag = 0x7E57AB1E;

// running, state and lastError are what the gate reads; value only shows that a lambda ran;
// destroyed, when set, counts destructor runs.
struct Record {
    uint32_t tag = 0;
    std::atomic<bool> running{false};
    std::atomic<int> state{TEST_STATUS_INITIALISING};
    std::atomic<int> lastError{0};
    int value = 0;
    // Points at a counter owned by the test; left null, destruction is not counted.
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
    // Publish takes ownership and returns the raw pointer that is the handle for every later call.
    Record* h = handles.Publish(std::move(made));
    // set(v) builds a callable that writes v and answers 0, so an answer of 0 means the gate let
    // it run.
    auto set = [](int v) {
        return [v](Record& r) {
            r.value = v;
            return 0;
        };
    };

    // Each row fixes running and state, then gives the expected answers: Configure refuses with
    // KELM_TEST_BUSY while running, Read answers with the stored lastError once the state is
    // FAILED, and Call is expected to run in every row.
    struct Case {
        const char* what;
        bool running;
        int state;
        int configure;  // answer of Configure
        int read;       // answer of Read
    } cases[] = {
        {"idle", false, TEST_STATUS_INITIALISING, 0, 0},
        {"running", true, TEST_STATUS_TESTING, KELM_TEST_BUSY, 0},
        {"failed", false, TEST_STATUS_FAILED, 0, KELM_SERVER_BUSY},
    };
    for (const Case& c : cases) {
        h->running = c.running;
        h->state = c.state;
        // lastError is preset to a nonzero code so the failed row can show Read returning it; the
        // process-wide error is cleared so that Configure's own setting of it shows.
        h->lastError = KELM_SERVER_BUSY;
        SetTestLastError(0);
        EXPECT_EQ(handles.Configure(h, set(1)), c.configure) << c.what;
        EXPECT_EQ(GetTestLastError(), c.configure) << c.what;
        EXPECT_EQ(handles.Read(h, set(2)), c.read) << c.what;
        EXPECT_EQ(handles.Call(h, set(3)), 0) << c.what;
    }

    // Fail sets the engine's own error and the process-wide one.
    EXPECT_EQ(handles.Call(h, [](Record& r) { return Fail(r, KELM_NO_DATA); }), KELM_NO_DATA);
    // Fail is expected to return its code and store it both in the record and process-wide.
    EXPECT_EQ(h->lastError, KELM_NO_DATA);
    EXPECT_EQ(GetTestLastError(), KELM_NO_DATA);

    // Take hands back the owning share and is expected to leave the record's tag at 0.
    std::shared_ptr<Record> taken = handles.Take(h);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->tag, 0u);
    EXPECT_FALSE(handles.Take(h)) << "a handle is taken once";
    int stale = 0;
    // After Take, Call is refused without running the lambda, even though the record is still
    // alive through taken.
    EXPECT_EQ(handles.Call(h, [&](Record&) { return ++stale; }), KELM_INVALID_HANDLE);
    EXPECT_EQ(stale, 0) << "a call on a deleted handle must not run";
    EXPECT_EQ(destroyed, 0);
    // Dropping the last share is what runs the destructor, so the counter moves from 0 to 1 only
    // here.
    taken.reset();
    EXPECT_EQ(destroyed, 1);

    int unknown = 0;
    // A pointer the table never published, and null, are both refused.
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
    // inCall tells the main thread that the lambda is inside the gate, and release lets it finish;
    // both waits give up after 5000 one-millisecond sleeps so a hang ends the test.
    std::atomic<bool> inCall{false}, release{false};
    std::thread caller([&] {
        handles.Call(h, [&](Record& r) {
            inCall = true;
            for (int i = 0; i < 5000 && !release; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            r.value = 42;  // still the caller's record
            return 0;
        });
    });
    for (int i = 0; i < 5000 && !inCall; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(inCall);
    // The share from Take is dropped at once while the call is blocked; the counter must stay 0
    // because the running Call holds its own share.
    handles.Take(h).reset();
    EXPECT_EQ(destroyed, 0) << "freed under a running call";
    release = true;
    caller.join();
    // Once the caller returns, its share goes and the record is freed exactly once.
    EXPECT_EQ(destroyed, 1);
}

// Getters on one thread against Delete on another, through each engine's API.
struct EngineCase {
    // make builds an idle handle through the engine's Init; get picks by the parity of i between a
    // getter (odd) and a setter or second getter (even); remove is the engine's Delete.
    const char* name;
    std::function<void*()> make;         // a fresh handle, idle
    std::function<int(void*, int)> get;  // a getter or setter
    std::function<int(void*)> remove;    // the engine's Delete
};

// Turns the type-erased handle back into the engine's session type for its API.
template <typename H>
H* As(void* h)
{
    return static_cast<H*>(h);
}

// One row per engine; none of them is started, so the Init arguments only need to yield a valid
// idle handle.
const EngineCase Engines[] = {
    {"firewall",
     [] {
         FirewallSession* h = nullptr;
         EXPECT_EQ(FirewallTestInit(&h, "127.0.0.1", nullptr, -1), 0);
         return static_cast<void*>(h);
     },
     [](void* h, int i) {
         int v = 0;
         return i % 2 ? FirewallTestGetStatus(As<FirewallSession>(h), &v)
                      : FirewallTestSetTestSpecId(As<FirewallSession>(h), i);
     },
     [](void* h) { return FirewallTestDelete(As<FirewallSession>(h)); }},
    {"dhcp",
     [] {
         DhcpSession* h = nullptr;
         EXPECT_EQ(DHCPTestInit(&h, "", "sid", 1, 0, nullptr, -1), 0);
         return static_cast<void*>(h);
     },
     [](void* h, int i) {
         int v = 0;
         return i % 2 ? DHCPTestGetProgress(As<DhcpSession>(h), &v) : DHCPTestSetTestGroupId(As<DhcpSession>(h), i);
     },
     [](void* h) { return DHCPTestDelete(As<DhcpSession>(h)); }},
    {"route",
     [] {
         RouteSession* h = nullptr;
         EXPECT_EQ(RouteTestInit(&h, "sid", 0, "127.0.0.1", nullptr, 1, 100, 100, 1, -1), 0);
         return static_cast<void*>(h);
     },
     [](void* h, int i) {
         int v = 0;
         return i % 2 ? RouteTestGetStatus(As<RouteSession>(h), &v) : RouteTestGetRouteHops(As<RouteSession>(h), &v);
     },
     [](void* h) { return RouteTestDelete(As<RouteSession>(h)); }},
    {"capacity",
     [] {
         CapacityTest* h = nullptr;
         EXPECT_EQ(UDPCapacityTestInit(0, &h, "127.0.0.1", 300, 0, 0, 0, -1), 0);
         return static_cast<void*>(h);
     },
     [](void* h, int i) {
         int v = 0;
         return i % 2 ? UDPCapacityTestGetStatus(As<CapacityTest>(h), &v)
                      : UDPCapacityTestGetPacketSize(As<CapacityTest>(h), &v);
     },
     [](void* h) { return UDPCapacityTestDelete(As<CapacityTest>(h)); }},
    {"voip",
     [] {
         VoIPTest* h = nullptr;
         EXPECT_EQ(VoIPTestInit(&h, "id", "127.0.0.1", nullptr, 160, 1, 50, 50, 1, 0, 0, 0, 0, -1), 0);
         return static_cast<void*>(h);
     },
     [](void* h, int i) {
         int v = 0;
         return i % 2 ? VoIPTestGetStatus(As<VoIPTest>(h), &v) : VoIPTestSetTestSpecId(As<VoIPTest>(h), i);
     },
     [](void* h) { return VoIPTestDelete(As<VoIPTest>(h)); }},
    {"speed",
     [] {
         void* h = nullptr;
         EXPECT_EQ(TcpSpeedTestInit(0, &h, "127.0.0.1", 1000, -1), 0);
         return h;
     },
     [](void* h, int i) {
         int v = 0;
         return i % 2 ? TcpSpeedTestGetStatus(h, &v) : TcpSpeedTestSetNumRttTests(h, 1, 1);
     },
     [](void* h) { return TcpSpeedTestDelete(h); }},
};

TEST(EngineHandle, GettersRaceDeleteOnEveryEngine)
{
    for (const EngineCase& engine : Engines) {
        // 100 rounds per engine, each with a fresh handle, give the Delete many chances to land in
        // the middle of a call.
        for (int round = 0; round < 100; ++round) {
            void* h = engine.make();
            ASSERT_NE(h, nullptr) << engine.name;
            std::atomic<bool> go{false};
            std::atomic<int> odd{0};
            // The reader spins on go so that it starts close to the Delete, and it stops at the
            // first KELM_INVALID_HANDLE.
            std::thread reader([&] {
                while (!go)
                    std::this_thread::yield();
                for (int i = 0; i < 200; ++i) {
                    const int rc = engine.get(h, i);
                    // Any other nonzero answer counts as odd: a call that got through the gate but
                    // found the record half torn down.
                    if (rc != 0 && rc != KELM_INVALID_HANDLE) ++odd;
                    if (rc == KELM_INVALID_HANDLE) break;
                }
            });
            go = true;
            std::this_thread::yield();
            // Delete may run while the reader is inside a getter, and it must still answer 0.
            EXPECT_EQ(engine.remove(h), 0) << engine.name;
            reader.join();
            EXPECT_EQ(odd, 0) << engine.name << " round " << round;
            // After the join the handle is gone for good: both a getter and a second Delete are
            // refused.
            EXPECT_EQ(engine.get(h, 1), KELM_INVALID_HANDLE) << engine.name;
            EXPECT_EQ(engine.remove(h), KELM_INVALID_HANDLE) << engine.name;
        }
    }
}

}  // namespace

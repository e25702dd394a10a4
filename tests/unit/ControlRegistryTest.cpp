// The client registry: lookup, creation, and expiry 180 s after the last use,
// driven by a clock the test moves on.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "agent/KVRTestInstance.h"
#include "agent/WebSocketSession.h"

namespace {

// The registry reads time through this hook after SetClock; it is atomic because
// ConcurrentLookupsAndTidiesStayConsistent advances it from four threads at once.
std::atomic<int64_t> FakeSeconds{1000};
int64_t FakeClock()
{
    return FakeSeconds.load();
}

// Each case starts at 1000 s on the fake clock with an empty registry, and TearDown hands SetClock
// a nullptr in place of the fake.
class Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        FakeSeconds = 1000;
        CWebSocketSession::SetClock(&FakeClock);
        std::lock_guard<std::mutex> guard(WebSocketsMutex);
        WebSockets.clear();
    }
    void TearDown() override { CWebSocketSession::SetClock(nullptr); }
};

TEST_F(Registry, LookupCreatesOnceAndFindDoesNotCreate)
{
    EXPECT_EQ(CWebSocketSession::FindWebSocketSession(3), nullptr);
    auto first = CWebSocketSession::GetWebSocketSession(3);
    auto again = CWebSocketSession::GetWebSocketSession(3);
    EXPECT_EQ(first, again);
    EXPECT_EQ(first->socketId, 3);
    EXPECT_FALSE(first->relayAllowed);
    EXPECT_FALSE(first->ticketValid);
    EXPECT_EQ(first->httpGetServer.get(), "");
    EXPECT_EQ(CWebSocketSession::FindWebSocketSession(3), first);
    // Find never answers for a negative id, while Get creates an entry for any id.
    EXPECT_EQ(CWebSocketSession::FindWebSocketSession(-1), nullptr);
    EXPECT_EQ(CWebSocketSession::GetWebSocketSession(-1)->socketId, -1);
    EXPECT_EQ(CWebSocketSession::Count(), 2u);
}

// The limit is inclusive: an entry silent for 180 s stays and one silent for 181 s goes, removed
// while GetWebSocketSession serves a different client.
TEST_F(Registry, SilentClientsExpireAtTheNextLookupOfAnyClient)
{
    struct Case {
        int64_t silent;
        bool kept;
    } cases[] = {{0, true}, {179, true}, {180, true}, {181, false}, {10000, false}};
    for (const Case& c : cases) {
        // SetUp runs again for each case to put the clock back to 1000 s and empty the registry.
        SetUp();
        auto quiet = CWebSocketSession::GetWebSocketSession(1);
        quiet->relayAllowed = true;
        quiet.reset();
        FakeSeconds += c.silent;
        CWebSocketSession::GetWebSocketSession(2);
        EXPECT_EQ(CWebSocketSession::FindWebSocketSession(1) != nullptr, c.kept) << c.silent;
        // A returning client starts over unconfirmed.
        EXPECT_EQ(CWebSocketSession::GetWebSocketSession(1)->relayAllowed.load(), c.kept) << c.silent;
    }
}

// Client 8 is posted to every 100 s for 500 s, so it is never idle past 100 s, while client 9,
// idle the whole 500 s, is gone by the end.
TEST_F(Registry, SendingToAClientKeepsItAlive)
{
    KVRTestInstance instance;
    instance.messageSink = [](std::string&) {};
    CWebSocketSession::GetWebSocketSession(8);
    CWebSocketSession::GetWebSocketSession(9);
    for (int i = 0; i < 5; ++i) {
        FakeSeconds += 100;
        instance.PostMessageToWebsocket(8, "%%010100099901020000");
    }
    EXPECT_NE(CWebSocketSession::FindWebSocketSession(8), nullptr);
    EXPECT_EQ(CWebSocketSession::FindWebSocketSession(9), nullptr);
}

// Tidying removes the entry although the test still holds it; the holder keeps a working object,
// and the next Get for id 4 yields a different one.
TEST_F(Registry, AHeldEntryOutlivesItsRemoval)
{
    auto held = CWebSocketSession::GetWebSocketSession(4);
    held->httpGetServer.set("127.0.0.1:1");
    FakeSeconds += 500;
    CWebSocketSession::TidyWebSocketSessions();
    EXPECT_EQ(CWebSocketSession::Count(), 0u);
    EXPECT_EQ(held->httpGetServer.get(), "127.0.0.1:1");  // still usable by its holder
    EXPECT_NE(CWebSocketSession::GetWebSocketSession(4), held);
}

// Thread t uses ids t*1000 to t*1000+19, so no two threads share an id and at most 80 entries
// exist; the clock jumps 200 s every 50 iterations, past the 180 s limit, so tidies keep removing
// entries mid-run.
TEST_F(Registry, ConcurrentLookupsAndTidiesStayConsistent)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 300; ++i) {
                auto entry = CWebSocketSession::GetWebSocketSession(t * 1000 + i % 20);
                entry->relayAllowed = !entry->relayAllowed;
                // Not "h" + std::to_string(i): g++ 12 at -O3 takes that for an overlapping copy (false -Wrestrict).
                std::string server(1, 'h');
                server += std::to_string(i);
                entry->httpGetServer.set(server);
                if (i % 50 == 0) FakeSeconds += 200;  // let the others' entries expire now and then
                CWebSocketSession::TidyWebSocketSessions();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // 4 threads times 20 ids each.
    EXPECT_LE(CWebSocketSession::Count(), 80u);
}

}  // namespace

// Reverse look-ups that clients ask the test server for: bounded work, a
// deadline per request, a cache.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testserver/NameLookup.h"
#include "testserver/TraceResponder.h"

using namespace tarnserver;
using namespace std::chrono_literals;

namespace {

// A resolver whose addresses under 10.9/16 hang for a long time and whose
// others answer at once; it counts its calls.
struct FakeResolver {
    std::atomic<int> calls{0};
    std::string operator()(const std::string& dotted)
    {
        ++calls;
        if (dotted.rfind("10.9.", 0) == 0) std::this_thread::sleep_for(3s);
        if (dotted == "192.0.2.99") return "";
        return "host-" + dotted;
    }
};

NameLookup::Limits SmallLimits()
{
    NameLookup::Limits limits;
    limits.workers = 2;
    limits.maxQueued = 8;
    limits.perClient = 4;
    return limits;
}

TEST(NameLookup, SlowLookupsEndAtTheDeadlineAndAreCachedForTheNextRound)
{
    auto resolver = std::make_shared<FakeResolver>();
    NameLookup lookup([resolver](const std::string& a) { return (*resolver)(a); }, SmallLimits());
    auto start = std::chrono::steady_clock::now();
    std::vector<std::string> names = lookup.Names({"192.0.2.1", "10.9.0.1", "192.0.2.99"}, "198.51.100.1", 300ms);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 1500ms);
    EXPECT_EQ(names, (std::vector<std::string>{"host-192.0.2.1", "", ""}));
    // Known answers, names and "no name" alike, come from the cache.
    const int calls = resolver->calls;
    EXPECT_EQ(lookup.Names({"192.0.2.1", "192.0.2.99"}, "198.51.100.1", 300ms),
              (std::vector<std::string>{"host-192.0.2.1", ""}));
    EXPECT_EQ(resolver->calls, calls);
}

TEST(NameLookup, OneClientFloodingTheQueueLeavesRoomForOthers)
{
    auto resolver = std::make_shared<FakeResolver>();
    NameLookup lookup([resolver](const std::string& a) { return (*resolver)(a); }, SmallLimits());
    std::vector<std::string> flood;
    for (int i = 0; i < 64; ++i)
        flood.push_back("10.9.1." + std::to_string(i));
    lookup.Names(flood, "203.0.113.5", 100ms);
    EXPECT_LE(resolver->calls, 2);  // both workers hang, 4 more are queued for that client, the rest refused
    // Another client's look-ups queue behind at most that client's share, so
    // they are answered once the hung ones end, within its own deadline.
    std::vector<std::string> names = lookup.Names({"192.0.2.7"}, "198.51.100.1", 8s);
    EXPECT_EQ(names.front(), "host-192.0.2.7");
    EXPECT_LE(resolver->calls, 2 + 4 + 1);
}

TEST(NameLookup, ReplyBodyTakesAtMost64ValidAddresses)
{
    auto resolver = std::make_shared<FakeResolver>();
    NameLookup::Limits limits;
    NameLookup lookup([resolver](const std::string& a) { return (*resolver)(a); }, limits);
    std::string list = "x,,300.1.1.1,";
    for (int i = 0; i < 100; ++i)
        list += "192.0.2." + std::to_string(i) + ",";
    const std::string body = LookupReplyBody(list, "198.51.100.1", lookup);
    EXPECT_EQ(resolver->calls, 64);
    EXPECT_EQ(body.rfind("192.0.2.63,name=host-192.0.2.63\n"), body.size() - 4 - 32);
    EXPECT_EQ(body.find("192.0.2.64"), std::string::npos);
    EXPECT_EQ(body.substr(body.size() - 4), "EOF\n");
}

}  // namespace

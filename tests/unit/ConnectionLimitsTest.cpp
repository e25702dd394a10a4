// The test server's per-address connection share and its transfer rate floor.
#include <gtest/gtest.h>

#include <thread>

#include "testserver/ConnectionLimits.h"

using tarnserver::ConnectionLimits;
using tarnserver::ConnectionShare;
using tarnserver::RateFloor;

namespace {

constexpr uint32_t kA = 0xC6120001;      // 198.18.0.1
constexpr uint32_t kB = 0xC6120002;      // 198.18.0.2
constexpr uint32_t kProxy = 0xC6120101;  // 198.18.1.1

ConnectionLimits Limits(size_t perAddress, size_t total)
{
    ConnectionLimits limits;
    limits.perAddress = perAddress;
    limits.maxConnections = total;
    limits.proxies = {{0xC6120100, 0xFFFFFF00}};  // 198.18.1.0/24
    return limits;
}

}  // namespace

TEST(ConnectionShare, EachAddressGetsItsShareWithinTheTotal)
{
    ConnectionShare share(Limits(2, 5));
    std::vector<ConnectionShare::Place> held;
    held.push_back(share.Take(kA));
    held.push_back(share.Take(kA));
    EXPECT_FALSE(share.Take(kA));  // past its share
    held.push_back(share.Take(kB));
    for (const auto& place : held)
        EXPECT_TRUE(place);
    EXPECT_EQ(2u, share.Count(kA));
    EXPECT_EQ(3u, share.Total());

    // A trusted proxy carries many clients: only the total holds it back.
    held.push_back(share.Take(kProxy));
    held.push_back(share.Take(kProxy));
    EXPECT_TRUE(held.back());
    EXPECT_FALSE(share.Take(kProxy));  // the total is reached
    EXPECT_FALSE(share.Take(kB));
    EXPECT_EQ(0u, share.Count(kProxy));

    // Places come back when released, moved from or destroyed.
    held[0].Release();
    EXPECT_EQ(1u, share.Count(kA));
    ConnectionShare::Place moved = std::move(held[1]);
    EXPECT_EQ(1u, share.Count(kA));
    moved = ConnectionShare::Place();
    EXPECT_EQ(0u, share.Count(kA));
    held.clear();
    EXPECT_EQ(0u, share.Total());
    EXPECT_TRUE(share.Take(kA));
}

TEST(RateFloor, AWindowThatMovesTooLittleEndsTheTransfer)
{
    ConnectionLimits limits;
    limits.minRate = 10000;  // 1000 bytes per 100 ms window
    limits.rateWindowMs = 100;
    struct Case {
        const char* name;
        size_t bytesPerStep;  // every 10 ms
        bool kept;
    };
    for (const Case& c : {Case{"fast enough", 1000, true}, Case{"a trickle", 5, false}, Case{"nothing", 0, false}}) {
        RateFloor floor(limits);
        bool kept = true;
        for (int step = 0; step < 25 && kept; ++step) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            kept = floor.Moved(c.bytesPerStep);
        }
        EXPECT_EQ(c.kept, kept) << c.name;
    }
}

TEST(RateFloor, ABurstDoesNotBuyLaterWindows)
{
    ConnectionLimits limits;
    limits.minRate = 10000;
    limits.rateWindowMs = 100;
    RateFloor floor(limits);
    EXPECT_TRUE(floor.Moved(1 << 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(110));
    EXPECT_TRUE(floor.Moved(0));  // the first window had its share
    std::this_thread::sleep_for(std::chrono::milliseconds(110));
    EXPECT_FALSE(floor.Moved(0));  // the next one had nothing
}

// Per-address rate limit of the test server's report intake.
#include <gtest/gtest.h>

#include <string>

#include "testserver/AddressRate.h"

using namespace tarnserver;

namespace {

using Clock = AddressRate::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(AddressRate, BurstThenEvenPaceAndEachAddressOnItsOwn)
{
    AddressRate rate(6);  // a token every 10 s
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(rate.Take("192.0.2.1", t0), 0) << i;
    EXPECT_EQ(rate.Take("192.0.2.1", t0), 10);
    EXPECT_EQ(rate.Take("192.0.2.2", t0), 0);  // another address is not held up
    EXPECT_EQ(rate.Take("192.0.2.1", t0 + seconds(4)), 6);
    EXPECT_EQ(rate.Take("192.0.2.1", t0 + milliseconds(10000)), 0);
    EXPECT_EQ(rate.Take("192.0.2.1", t0 + milliseconds(10001)), 10);
    // Refused attempts cost nothing: a steady retrier gets in as tokens come.
    EXPECT_EQ(rate.Take("192.0.2.1", t0 + seconds(20)), 0);
    // A long pause refills no more than the burst.
    const Clock::time_point later = t0 + seconds(3600);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(rate.Take("192.0.2.1", later), 0) << i;
    EXPECT_GT(rate.Take("192.0.2.1", later), 0);
}

TEST(AddressRate, ZeroMeansNoLimit)
{
    AddressRate rate(0);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(rate.Take("192.0.2.1"), 0);
}

TEST(AddressRate, AFullTableForgetsRefilledAddressesBeforeThrottledOnes)
{
    AddressRate rate(2, 3);
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(rate.Take("a", t0), 0);
    EXPECT_EQ(rate.Take("a", t0), 0);
    EXPECT_GT(rate.Take("a", t0), 0);  // "a" is throttled
    EXPECT_EQ(rate.Take("b", t0 + seconds(1)), 0);
    EXPECT_EQ(rate.Take("c", t0 + seconds(2)), 0);
    // "a" is the least recent, but it holds the fewest tokens: the newcomers
    // take the places of the others.
    const Clock::time_point t1 = t0 + seconds(2);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(rate.Take("stranger" + std::to_string(i), t1), 0);
    EXPECT_GT(rate.Take("a", t1), 0) << "a flood of new addresses must not reset a throttled one";
}

}  // namespace

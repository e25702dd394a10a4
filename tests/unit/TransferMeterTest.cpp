// The counts of a speed session's transfer loop from fixed passes: when the
// measurement starts, which bytes count for the session and for the run, the
// time stamps behind the data span, and where a download's bytes land in the
// per-millisecond array. A faster loop must produce exactly these counts.
#include <gtest/gtest.h>

#include <climits>
#include <thread>
#include <vector>

#include "CorvaneAPI/internal/TransferMeter.h"

namespace {

struct PassInput {
    int n;         // bytes moved; 0 time-out, negative failed receive
    uint32_t now;  // clock read after the move
};

struct MeterCase {
    const char* name;
    bool upload;
    uint32_t t0;
    std::vector<PassInput> passes;
    // expected
    long long total;
    long long session;
    long long interval;
    uint32_t first;
    uint32_t last;
    int span;
    bool endFlag;
    std::vector<std::pair<int, int>> slots;  // non-zero (offset, bytes) of the 10-slot array
};

const MeterCase kCases[] = {
    {"download: a silent first pass starts the measurement; bytes land at now - start, stamped with the pass before",
     false,
     1000,
     {{0, 1001}, {500, 1003}, {300, 1003}, {-1, 1005}, {200, 1020}},
     1000,
     1000,
     1000,
     1001,
     1005,
     4,
     true,
     {{2, 800}}},
    {"download: the first piece starts the measurement and is not counted",
     false,
     2000,
     {{700, 2000}, {100, 2000}, {100, 2004}},
     200,
     200,
     200,
     2000,
     2000,
     0,
     false,
     {{0, 100}, {4, 100}}},
    {"upload: a quick first send counts for the run and sets the first time, not for the session",
     true,
     3000,
     {{4096, 3010}, {100, 3012}},
     4196,
     100,
     100,
     3000,
     3010,
     10,
     false,
     {}},
    {"upload: a first send of 50 ms or more starts the measurement and counts",
     true,
     3000,
     {{4096, 3060}, {0, 3100}, {50, 3101}},
     4146,
     4146,
     4146,
     3000,
     3100,
     100,
     false,
     {}},
    {"upload: a failed send moves nothing and ends nothing",
     true,
     0,
     {{-1, 60}, {10, 70}},
     10,
     10,
     10,
     60,
     60,
     0,
     false,
     {}},
};

TEST(TransferMeter, CountsFromFixedPasses)
{
    for (const MeterCase& c : kCases) {
        SCOPED_TRACE(c.name);
        TransferTotals totals;
        totals.Reset(10);
        TransferMeter meter(totals, c.upload, c.t0);
        for (const PassInput& p : c.passes)
            meter.Pass(p.n, p.now);
        EXPECT_EQ(totals.totalBytes.load(), c.total);
        EXPECT_EQ(meter.SessionBytes(), c.session);
        EXPECT_EQ(totals.intervalBytes.load(), c.interval);
        EXPECT_EQ(totals.firstDataTime.load(), c.first);
        EXPECT_EQ(totals.lastDataTime.load(), c.last);
        EXPECT_EQ(totals.dataSpan.load(), c.span);
        EXPECT_EQ(totals.endFlag.load(), c.endFlag);
        std::vector<int> expected(10, 0);
        for (const auto& [offset, bytes] : c.slots)
            expected[static_cast<size_t>(offset)] = bytes;
        EXPECT_EQ(totals.perMs, expected);
    }
}

TEST(TransferMeter, OnceASecondFigureIsDueAfterAFullSecond)
{
    TransferTotals totals;
    totals.Reset(5000);
    TransferMeter meter(totals, false, 0);
    EXPECT_FALSE(meter.IntervalDue(5000)) << "not before the measurement starts";
    meter.Pass(0, 1001);
    EXPECT_FALSE(meter.IntervalDue(2000));
    EXPECT_TRUE(meter.IntervalDue(2001));
    meter.RestartInterval(2001);
    EXPECT_FALSE(meter.IntervalDue(3000));
    EXPECT_TRUE(meter.IntervalDue(3001));
}

// A new measurement clears the run's interval bytes, as each session starts.
TEST(TransferMeter, StartClearsTheIntervalBytesOfTheRun)
{
    TransferTotals totals;
    totals.Reset(100);
    totals.Count(900, 5, 1);
    TransferMeter meter(totals, false, 0);
    meter.Pass(0, 7);
    EXPECT_EQ(totals.intervalBytes.load(), 0);
    EXPECT_EQ(totals.totalBytes.load(), 900);
    EXPECT_EQ(totals.perMs[1], 900);
}

TEST(TransferTotals, SlotsSaturateAndIgnoreOffsetsOutsideTheArray)
{
    struct {
        const char* name;
        int start;
        long long offset;
        long long bytes;
        int expected;  // slot 2 afterwards
    } cases[] = {
        {"plain add", 5, 2, 7, 12},
        {"saturates high", INT_MAX - 3, 2, 100, INT_MAX},
        {"saturates low (hostile report values)", INT_MIN + 3, 2, -100, INT_MIN},
        {"report value beyond int", 0, 2, 1LL << 40, INT_MAX},
        {"negative offset ignored", 5, -1, 7, 5},
        {"offset at the end ignored", 5, 4, 7, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransferTotals totals;
        totals.Reset(4);
        totals.perMs[2] = c.start;
        totals.AddAt(c.offset, c.bytes);
        EXPECT_EQ(totals.perMs[2], c.expected);
        EXPECT_EQ(totals.perMs.size(), 4u);
    }
    TransferTotals none;
    none.Reset(0);
    none.Count(10, 1, 0);  // no array: counted, nothing placed
    EXPECT_TRUE(none.perMs.empty());
    EXPECT_EQ(none.totalBytes.load(), 10);
}

// Sessions count into one array at once without a lock: no byte may be lost.
TEST(TransferTotals, ConcurrentSessionsLoseNoBytes)
{
    constexpr int kSessions = 4;
    constexpr int kPasses = 20000;
    TransferTotals totals;
    totals.Reset(8);
    std::vector<std::thread> threads;
    for (int s = 0; s < kSessions; s++) {
        threads.emplace_back([&totals] {
            TransferMeter meter(totals, false, 0);
            for (int i = 0; i < kPasses; i++)
                meter.Pass(3, 5 + static_cast<uint32_t>(i % 2));
        });
    }
    for (auto& t : threads)
        t.join();
    const long long counted = static_cast<long long>(kSessions) * (kPasses - 1) * 3;  // first piece uncounted
    EXPECT_EQ(totals.totalBytes.load(), counted);
    long long placed = 0;
    for (int v : totals.perMs)
        placed += v;
    EXPECT_EQ(placed, counted);
}

}  // namespace

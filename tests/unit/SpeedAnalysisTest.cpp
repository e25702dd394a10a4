/*
 * Checks the speed analysis functions on runs of _PktInfo records, each a millisecond offset with
 * a byte count, built by hand or with Evenly. The tests cover pause statistics, inclusive byte
 * windows, the line-speed estimate and its pause table, speed buckets and best averages,
 * percentile tables with SLA figures, and the trimming, achieved bandwidth and session count for a
 * whole run. Table-driven tests rebuild the run for each case and pass its data pointer with its
 * size, so empty cases pass a count of 0.
 */
#include <gtest/gtest.h>

#include <vector>

#include "CorvaneAPI/SpeedAnalysis.h"

namespace {

// Records every `step` ms from `start`, `count` of them, each with `bytes`.
std::vector<_PktInfo> Evenly(int start, int step, int count, int bytes)
{
    std::vector<_PktInfo> v;
    for (int i = 0; i < count; i++)
        v.push_back({start + i * step, bytes});
    return v;
}

TEST(SpeedAnalysisPauses, TableOfRuns)
{
    struct Case {
        const char* name;
        std::vector<_PktInfo> run;
        int maxPause;
        int avPause;
    };
    // Zero-byte records are expected not to count. In "empty slots are skipped" the records left
    // are at 0, 7 and 20 ms, giving gaps of 7 and 13, so the maximum is 13 and the average 10.
    // "uneven" has gaps of 1, 1 and 48, and the average 50/3 truncates to 16.
    const Case cases[] = {
        {"empty", {}, -1, 0},
        {"single record", {{5, 100}}, -1, 0},
        {"even gaps", Evenly(0, 10, 4, 1250), 10, 10},
        {"empty slots are skipped", {{0, 10}, {3, 0}, {7, 10}, {9, 0}, {20, 10}}, 13, 10},
        {"uneven", {{0, 1}, {1, 1}, {2, 1}, {50, 1}}, 48, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetMaxPause(c.run.data(), static_cast<int>(c.run.size())), c.maxPause);
        EXPECT_EQ(GetAvPause(c.run.data(), static_cast<int>(c.run.size())), c.avPause);
    }
}

TEST(SpeedAnalysisBytes, WindowIsInclusive)
{
    const std::vector<_PktInfo> run = {{5, 1}, {10, 2}, {15, 4}, {20, 8}, {21, 16}};
    // Both ends of the window count. The window 10 to 20 takes 2 + 4 + 8 = 14 bytes, and the
    // widest window takes all 31.
    EXPECT_EQ(PktInfoGetBytes(run.data(), 5, 10, 20), 14);
    EXPECT_EQ(PktInfoGetBytes(run.data(), 5, 0, 4), 0);
    EXPECT_EQ(PktInfoGetBytes(run.data(), 5, 0, 0xFFFFFFFFu), 31);
}

TEST(SpeedAnalysisLineSpeed, Estimates)
{
    struct Case {
        const char* name;
        std::vector<_PktInfo> run;
        int achieved;
        int expected;
    };
    std::vector<_PktInfo> burst = Evenly(0, 10, 101, 1250);
    // A fast modal gap of 2 ms carrying 1000 bytes (4000 kbit/s) with rare long stalls.
    std::vector<_PktInfo> stalls;
    int t = 0;
    for (int i = 0; i < 60; i++) {
        stalls.push_back({t, 1000});
        // The gaps are 2 ms, except after records 19 and 39, where 200 ms follow. The gap after
        // record 59 is never used, so there are 57 short gaps and 2 long ones.
        t += (i % 20 == 19) ? 200 : 2;
    }
    const Case cases[] = {
        // Three gaps only: no modal pause, the fallback over all gaps applies.
        {"few gaps fall back to average", Evenly(0, 10, 4, 1250), 0, 1000},
        {"weighted modal pause", burst, 0, 1000},
        {"raised to the achieved speed", burst, 1200, 1200},
        {"not lowered to the achieved speed", burst, 800, 1000},
        {"modal gap ignores stalls", stalls, 0, 4000},
        {"single record", {{0, 500}}, 100, 0},
        {"empty", {}, 100, 0},
    };
    // An achieved speed above the estimate replaces it, but a lower one does not. With fewer than
    // two records the answer is 0, whatever speed was achieved.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetLineSpeedKbps(c.run.data(), static_cast<int>(c.run.size()), c.achieved), c.expected);
    }
}

TEST(SpeedAnalysisLineSpeed, PauseTableKeepsGapOrderAndSums)
{
    PauseTable table;
    ProcessPause(10, 100, table);
    ProcessPause(3, 50, table);
    ProcessPause(10, 20, table);
    ProcessPause(7, 1, table);
    // Equal gaps merge: gap 10 holds both of its calls, with 100 + 20 = 120 bytes. Entries stay
    // sorted by gap whatever the call order was. Reading the maximum speed is expected to empty
    // the table.
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[0].gap, 3);
    EXPECT_EQ(table[1].gap, 7);
    EXPECT_EQ(table[2].gap, 10);
    EXPECT_EQ(table[2].count, 2);
    EXPECT_EQ(table[2].bytes, 120);
    EXPECT_EQ(GetMaxSpeedFromPauseTab(table, 0) > 0, true);
    EXPECT_TRUE(table.empty());
}

TEST(SpeedAnalysisBuckets, SpeedsLandInTheFirstBucketNotBelowThem)
{
    _SpeedAnalysis a{};
    // Each call covers the time from its second argument to its first, with -1 meaning no previous
    // record, so the calls cover 1, 1, 1 and 10 ms. 625 bytes in 1 ms is 5000 bit/ms, exactly 5
    // Mbit/s.
    setBuckets(a, 10, -1, 1000);    // no previous record: ignored
    setBuckets(a, 1, 0, 625);       // 5 Mbit/s exactly: bucket 0
    setBuckets(a, 2, 1, 626);       // just above: bucket 1
    setBuckets(a, 3, 2, 200000);    // 1.6 Gbit/s: no bucket
    setBuckets(a, 13, 3, 1250000);  // 1 Gbit/s: last bucket
    EXPECT_EQ(a.count[0], 1);
    EXPECT_EQ(a.count[1], 1);
    EXPECT_EQ(a.count[8], 1);
    // The 1.6 Gbit/s call adds no time, so totalTime is 1 + 1 + 10 = 12, and the last 10 ms land
    // in bucket 8.
    EXPECT_EQ(a.totalTime, 12);
    EXPECT_EQ(a.time[8], 10);
}

TEST(SpeedAnalysisBuckets, HighestAverageKeepsThreeBestWithEnoughShare)
{
    _SpeedAnalysis a{};
    highestAverage(a, 50.0, 10.0);
    highestAverage(a, 90.0, 4.9);  // too little of the time
    highestAverage(a, 20.0, 30.0);
    highestAverage(a, 70.0, 5.0);
    highestAverage(a, 10.0, 50.0);
    // Only the three best are kept, best first. 90 is refused with a 4.9 share while 70 with 5.0
    // is accepted, and 10 drops out as the fourth.
    EXPECT_EQ(a.highMbps[0], 70);
    EXPECT_EQ(a.highMbps[1], 50);
    EXPECT_EQ(a.highMbps[2], 20);
    EXPECT_DOUBLE_EQ(calcHighAvg(a), (70 + 50 + 20) / 3.0);

    _SpeedAnalysis one{};
    highestAverage(one, 8.0, 100.0);
    EXPECT_DOUBLE_EQ(calcHighAvg(one), 8.0);
    EXPECT_DOUBLE_EQ(calcHighAvg(_SpeedAnalysis{}), 0.0);
}

// 10 ms samples at 125 bytes/ms for half the time and 250 bytes/ms for the other half.
std::vector<_PktInfo> HalfAndHalf()
{
    // The first record only marks time 0, and each later record covers the 10 ms gap before it.
    // Odd records carry 1250 bytes (1000 kbit/s) and even ones 2500 bytes (2000 kbit/s), 100 ms of
    // each.
    std::vector<_PktInfo> run = {{0, 1}};
    for (int i = 1; i <= 20; i++)
        run.push_back({i * 10, (i % 2) ? 1250 : 2500});
    return run;
}

TEST(Percentiles, TableAndSla)
{
    PercentileResults r;
    r.percentileTarget = 75;
    const auto run = HalfAndHalf();
    CalcPercentileSpeeds(r, run.data(), static_cast<int>(run.size()));
    ASSERT_EQ(r.table.size(), 100u);
    // Entry p is the speed over the fastest p percent of the 200 ms. Up to 100 ms that is 2000. At
    // 75, 150 ms carry 200000 + 50000 bits, giving 1666. At 100, 300000 bits over 200 ms give
    // 1500.
    for (int p = 1; p <= 50; p++)
        EXPECT_EQ(r.table[p - 1], 2000) << p;
    EXPECT_EQ(r.table[74], 1666);
    EXPECT_EQ(r.table[99], 1500);
    EXPECT_EQ(r.percentile, 75);
    EXPECT_EQ(r.percentileSpeed, 1666);
    int high = 0, low = 0;
    CalcSLASpeeds(r.table.data(), 100, &high, &low);
    EXPECT_EQ(high, r.slaHigh);
    EXPECT_EQ(low, r.slaLow);
    EXPECT_GT(r.slaHigh, r.slaLow);
    // Percentiles 70..100 over 200 ms: 1714, 1666, 1625, 1588, 1555, 1526, 1500.
    EXPECT_EQ(r.slaLow, (1714 + 1666 + 1625 + 1588 + 1555 + 1526 + 1500) / 7);
}

TEST(Percentiles, Targets)
{
    struct Case {
        const char* name;
        int percentileTarget;
        int speedTarget;
        bool tableExpected;
        int percentile;
        int speed;
    };
    // speedTarget is in Mbit/s. Target 1 is met up to percentile 100, target 2 up to 50, and
    // target 3 nowhere, which reports percentile 1. A percentile target above 100 still builds the
    // table but leaves both results as set. With no target at all, no table is built.
    const Case cases[] = {
        {"speed reached everywhere", 0, 1, true, 100, 1000},
        {"speed never reached", 0, 3, true, 1, 2000},
        {"speed reached up to half", 0, 2, true, 50, 2000},
        // 3 Tbit/s does not fit 32 bits in kbit/s; it is still a target nobody reaches.
        {"speed target beyond 32 bits", 0, 3000000, true, 1, 2000},
        {"percentile beyond 100", 101, 0, true, -5, -5},
        {"no target at all", 0, 0, false, -5, -5},
    };
    const auto run = HalfAndHalf();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PercentileResults r;
        r.percentileTarget = c.percentileTarget;
        r.speedTarget = c.speedTarget;
        r.percentile = -5;
        r.percentileSpeed = -5;
        CalcPercentileSpeeds(r, run.data(), static_cast<int>(run.size()));
        EXPECT_EQ(r.table.size(), c.tableExpected ? 100u : 0u);
        EXPECT_EQ(r.percentile, c.percentile);
        EXPECT_EQ(r.percentileSpeed, c.speed);
    }
}

TEST(Percentiles, OneMsGapsUseBytesAsSpeed)
{
    const std::vector<_PktInfo> run = {{0, 9}, {1, 100}, {2, 300}, {3, 200}};
    PercentileResults r;
    r.percentileTarget = 100;
    CalcPercentileSpeeds(r, run.data(), 4);
    ASSERT_EQ(r.table.size(), 100u);
    // The bytes of each 1 ms gap times 8 give its kbit/s. The 9 bytes of the first record belong
    // to no gap.
    EXPECT_EQ(r.table[99], 8 * (100 + 300 + 200) / 3);
    // 3 ms in all: percentile 1 wants no time at all, 34 wants the fastest millisecond.
    EXPECT_EQ(r.table[0], 0);
    EXPECT_EQ(r.table[33], 8 * 300);
}

}  // namespace

namespace {

TEST(SpeedRun, DataTimesFromPerMillisecondArray)
{
    const int perMs[] = {0, 5, 0, 0, 7, 0, 1};
    const auto times = GetDataTimesFromDataArray(perMs, 7);
    ASSERT_EQ(times.size(), 3u);
    EXPECT_EQ(times[0].time, 1);
    EXPECT_EQ(times[1].bytes, 7);
    EXPECT_EQ(times[2].time, 6);
    EXPECT_TRUE(GetDataTimesFromDataArray(perMs, 0).empty());
}

TEST(SpeedRun, ValidRunEndsWithFirstRecordBeyondDuration)
{
    struct Case {
        const char* name;
        std::vector<_PktInfo> run;
        int duration;
        bool endFlag;
        int count;
        int durationAfter;
    };
    const Case cases[] = {
        // 0, 100, ..., 8200: the run ends at 8100, the first record beyond 8000.
        {"beyond the duration", Evenly(0, 100, 83, 10), 8000, false, 82, 8000},
        {"inside the duration", Evenly(0, 100, 50, 10), 8000, false, 50, 8000},
        {"end flag shortens the duration", Evenly(0, 100, 51, 10), 8000, true, 51, 5000},
        {"end flag on a long run keeps it", Evenly(0, 100, 83, 10), 8000, true, 82, 8000},
        {"dropping stops at four records", Evenly(0, 1000, 8, 10), 100, false, 4, 100},
        {"empty", {}, 8000, false, 0, 8000},
    };
    // Without the end flag the duration stays as given. With the flag, a run that ends inside the
    // duration shortens it to the last time, 5000. For eight records 1000 ms apart the run would
    // end at the second record, at 1000 ms, yet four records are kept.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int duration = c.duration;
        const int n = GetValidDataTimes(c.run.data(), static_cast<int>(c.run.size()), &duration, c.endFlag);
        EXPECT_EQ(n, c.count);
        EXPECT_EQ(duration, c.durationAfter);
    }
}

TEST(SpeedRun, AchievedBandwidth)
{
    struct Case {
        const char* name;
        std::vector<_PktInfo> run;
        int duration;
        int kbps;
    };
    const Case cases[] = {
        // 1000000 bytes over 4000 ms, but the span is raised to the 8000 ms duration.
        {"short run uses the duration", Evenly(0, 1000, 5, 200000), 8000, 1000},
        {"long run uses its span", Evenly(0, 1000, 11, 100000), 5000, 880},
        {"single record", {{10, 5000}}, 8000, 0},
        {"trailing empty slot ignored for the span", {{0, 1000}, {2000, 1000}, {9000, 0}}, 1000, 8},
        {"empty", {}, 8000, 0},
    };
    // In "long run", 11 × 100000 bytes over the 10000 ms span, which exceeds the 5000 ms duration,
    // give 880 kbit/s. With the trailing empty slot ignored, the span ends at 2000 ms, and 2000
    // bytes over it give 8 kbit/s.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetAchievedBandwidthFromDataTimes(c.run.data(), static_cast<int>(c.run.size()), c.duration), c.kbps);
    }
}

TEST(SpeedRun, PreTestSessionEstimate)
{
    struct Case {
        int line;
        int achieved;
        int sessions;
    };
    const Case cases[] = {
        {100000, 20000, 8},  // (100000 + 20000) / 20000 = 6, plus a third
        {50000, 50000, 2},  {0, 0, 1}, {0, 5000, 1}, {1000, 0, 1},
    };
    // 50000/50000 gives two sessions plus a third of two, which truncates to 0, so the count stays
    // 2. A zero line speed or zero achieved speed gives 1.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.line << "/" << c.achieved);
        EXPECT_EQ(SessionsFromPreTest(c.line, c.achieved), c.sessions);
    }
}

}  // namespace

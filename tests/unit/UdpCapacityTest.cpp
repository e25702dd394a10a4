// The capacity engine's rate search, stream sizing, progress and getters,
// driven by scripted stream outcomes; and one run over real loopback
// datagrams against the test server's responder.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/UdpCapacity.h"
#include "CorvaneAPI/internal/UdpCapacityEngine.h"
#include "testserver/CapacityResponder.h"

namespace {

// What one scripted stream reports back.
struct Outcome {
    bool valid = true;
    // Loss is given in units of 0.01 %, so 9950 means 99.5 % of the packets were lost.
    int loss = 0;  // 0.01 %
    bool serverError = false;
    // The overrun flag makes the scripted elapsed time exceed maxStreamTime, which
    // BufferingEndsWithTheTestedRate relies on.
    bool overrun = false;  // elapsed longer than the max stream time
};

Outcome Clean()
{
    return {};
}
Outcome Lossy(int loss)
{
    return {true, loss};
}
Outcome Failed(bool serverError = false)
{
    // A failed outcome leaves streamResultsValid untouched; only the server-error flag is set.
    return {false, 0, serverError};
}

// Plays the outcomes in order (the last one repeats) and notes each stream's target rate.
struct Script {
    std::vector<Outcome> outcomes;
    std::vector<int> rates;        // bytes/s
    std::vector<uint32_t> pauses;  // ms
    size_t next = 0;

    // Replaces the exchange, pause and connect hooks with lambdas that capture this, so the Script
    // must outlive every stream run on the handle.
    void Attach(CapacityTest* t)
    {
        t->exchange = [this](CapacityTest& test) {
            // The index is clamped to the last entry, so the last outcome repeats for any later
            // stream; an empty script plays clean streams.
            Outcome o = outcomes.empty() ? Clean() : outcomes[std::min(next, outcomes.size() - 1)];
            ++next;
            // targetBandwidth is in bits/s and is recorded here in bytes/s. For example, 800000
            // becomes 100000.
            rates.push_back(int(test.targetBandwidth / 8));
            // Assigned on every stream, so a server error from one stream does not carry into the
            // next.
            test.serverErrorSeen = o.serverError;
            if (o.valid) {
                test.streamResultsValid = true;
                test.loss = o.loss;
                // Delivered packets are the total minus the lost share. For example, 1000 packets
                // at loss 2000 give 1000 - 200 = 800 packets.
                uint32_t delivered = test.totalPackets - test.totalPackets * uint32_t(o.loss) / 10000;
                test.bytesReceived = delivered * test.packetSize;
                test.elapsedStreamTime = o.overrun ? test.maxStreamTime + 1 : test.streamLength;
                // Fills one record per delivered packet, evenly spaced from 1 across the stream
                // length. std::max avoids a division by zero when totalPackets is 0.
                for (uint32_t i = 0; i < test.packetRecords.size() && i < delivered; ++i)
                    test.packetRecords[i] = {int(1 + i * test.streamLength / std::max<uint32_t>(1, test.totalPackets)),
                                             int(test.packetSize)};
            }
            // The exchange always reports success; a failed stream is shown only through
            // streamResultsValid staying unset.
            return true;
        };
        // Records the requested waits without sleeping, so the search runs at full speed and the
        // pause lengths can be checked.
        t->pause = [this](CapacityTest&, uint32_t ms) { pauses.push_back(ms); };
        t->connect = [](CapacityTest& test) {
            test.serverMaxBandwidth = 100000000;
            test.serverMaxPacketRate = 1000000;
            // A serverMaxTransfer of 0 means the server sets no per-stream limit, as the sizing
            // cases show.
            test.serverMaxTransfer = 0;
            return 0;
        };
    }
};

class CapacityEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(UDPCapacityTestInit(0, &h, "127.0.0.1:1", 1000, 800, 0, 0, 0), 0);
        // Sets one confirmation, a 100 ms loss wait, a significant-loss threshold of 500 (5 %) and
        // a no-loss threshold of 10 (0.1 %), in the field order that
        // SettersKeepValuesAtOrBelowZero checks.
        ASSERT_EQ(UDPCapacityTestSetLossConfirmation(h, 1, 100, 500, 10), 0);
        script.Attach(h);
    }
    void TearDown() override
    {
        if (h) {
            EXPECT_EQ(UDPCapacityTestDelete(h), 0);
        }
    }
    int PreTest(int start, int max)
    {
        // UDPCapTestPreTest is called directly rather than through Start, so the status a started
        // run would have is set by hand.
        h->status = TEST_STATUS_TESTING;
        return UDPCapTestPreTest(h, start, max);
    }

    CapacityTest* h = nullptr;
    Script script;
};

TEST(CapacityDecisions, FirstLookAtAStream)
{
    struct Case {
        bool valid;
        int loss;
        int next;
        bool failed, heavy;
    } cases[] = {
        {true, 9950, 50000, false, true},    // more than 99 % lost: half
        {true, 9900, 100000, false, false},  // exactly 99 %: not yet heavy
        {true, 3000, 100000, false, false},
        {false, 0, 90000, true, false},  // no reading: back off by a tenth
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loss);
        // Starting from 100000, more than 99 % loss halves the rate to 50000, while a stream with
        // no reading backs off by a tenth to 90000.
        CapFirstAdjustment a = CapTestFirstAdjustment(c.valid, c.loss, 100000);
        EXPECT_EQ(a.next, c.next);
        EXPECT_EQ(a.failed, c.failed);
        EXPECT_EQ(a.heavyLoss, c.heavy);
    }
}

TEST(CapacityDecisions, ReductionScalesByLossOnceALossFreeRateIsKnown)
{
    // With a known loss-free rate, 30 % loss scales the rate to 100000 x 0.7 = 70000. With no
    // loss-free rate known (0), the next line halves it instead.
    EXPECT_EQ(CapTestReduceRate(100000, 3000, 50000), 70000);
    EXPECT_EQ(CapTestReduceRate(100001, 3333, 1), 66671);  // 66670.67, rounded to nearest
    EXPECT_EQ(CapTestReduceRate(100000, 3000, 0), 50000);
    // Even total loss does not drive the rate to 0.
    EXPECT_EQ(CapTestReduceRate(100000, 10000, 50000), 50000);
}

TEST(CapacityDecisions, SearchEndsWhenRatesWithin6250BytesPerSecond)
{
    // Rates count as close when they differ by at most 6250 bytes/s. A zero on either side never
    // counts as close.
    EXPECT_TRUE(CapTestRatesClose(100000, 106000));
    EXPECT_TRUE(CapTestRatesClose(100000, 106250));
    EXPECT_FALSE(CapTestRatesClose(100000, 106251));
    EXPECT_FALSE(CapTestRatesClose(0, 1000));
    EXPECT_FALSE(CapTestRatesClose(1000, 0));
}

TEST_F(CapacityEngineTest, StreamSizingByMaxTransfer)
{
    struct Case {
        uint32_t maxTransfer, rate, length;
        uint32_t total, cutLength, maxStream;
    } cases[] = {
        {1000000, 1000, 2000, 1000, 1000, 1250},  // cut to 1000 packets and 1000 ms
        {0, 1000, 2000, 2000, 2000, 2500},        // 0: the server sets no limit
        {5000000, 1000, 2000, 2000, 2000, 2500},  // limit above the stream
        {1500000, 333, 4000, 1332, 4000, 5000},   // round(333 x 4) = 1332 packets fit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxTransfer);
        // With 1000-byte packets, a 1000000-byte limit allows 1000 packets, which cuts a 1000
        // packets/s stream to 1000 ms. maxStreamTime is 1.25 x the stream length, for example 2000
        // -> 2500.
        h->serverMaxTransfer = c.maxTransfer;
        h->packetRate = c.rate;
        h->streamLength = c.length;
        CapTestSetTotalPackets(h);
        EXPECT_EQ(h->totalPackets, c.total);
        EXPECT_EQ(h->streamLength, c.cutLength);
        EXPECT_EQ(h->maxStreamTime, c.maxStream);
    }
}

// The final stream keeps a record per packet; its count follows the rate the
// server confirmed, so a server that confirms any rate must not size the memory.
TEST_F(CapacityEngineTest, FinalStreamRecordsAreBoundedWhateverRateTheServerConfirms)
{
    for (uint32_t rate : {1000u, 100000000u}) {
        SCOPED_TRACE(rate);
        h->finalFlag = true;
        h->packetRate = rate;
        h->streamLength = 4000;
        h->serverMaxTransfer = 0;
        // The record count is capped at CAP_MAX_PACKET_RECORDS, while totalPackets may follow the
        // confirmed rate. At 100000000 packets/s for 4 s that is 400000000 packets.
        CapTestRequestStream(h);
        EXPECT_GE(h->totalPackets, std::min(rate * 4, 390000000u));
        EXPECT_EQ(h->packetRecords.size(), std::min<size_t>(h->totalPackets, CAP_MAX_PACKET_RECORDS));
    }
}

TEST_F(CapacityEngineTest, CleanStreamsRaiseBy20PercentUpToTheLimit)
{
    // Each clean stream raises the rate by 20 %: 100000 -> 120000 -> 144000, then 172800 is capped
    // to the 150000 limit, and the limit ends the search.
    int r = PreTest(100000, 150000);
    EXPECT_EQ(r, 150000);
    EXPECT_EQ(script.rates, (std::vector<int>{100000, 120000, 144000, 150000}));
    EXPECT_TRUE(h->bandwidthLimitReached);
    EXPECT_EQ(script.pauses.front(), 500u);  // loss-free streams pause 500 ms
}

TEST_F(CapacityEngineTest, HeavyLossBacksOffThenSignificantLossAtKnownRateEnds)
{
    // >99 % at 200000: halved, and halved again since no loss-free rate is known yet.
    script.outcomes = {Lossy(9950), Clean(), Clean(), Lossy(2000)};
    // Loss of 99.5 % at 200000 halves twice to 50000. Clean streams then climb to 72000, where 20
    // % loss at a known loss-free rate ends the search.
    int r = PreTest(200000, 10000000);
    EXPECT_EQ(script.rates, (std::vector<int>{200000, 50000, 60000, 72000}));
    EXPECT_EQ(r, 72000);  // the lowest lossy rate
    EXPECT_EQ(h->bestNoLossRate, 60000);
    EXPECT_EQ(script.pauses[0], 100u);  // the loss wait after a lossy stream
}

TEST_F(CapacityEngineTest, SlightLossBeforeAnyLossFreeRateHalves)
{
    script.outcomes = {Lossy(100), Clean(), Lossy(600)};
    // 1 % loss lies between the two thresholds, so it counts as slight loss and halves 100000 to
    // 50000. The later 6 % loss at 60000 ends the search at that rate.
    int r = PreTest(100000, 10000000);
    EXPECT_EQ(script.rates, (std::vector<int>{100000, 50000, 60000}));
    EXPECT_EQ(h->bestSlightLossRate, 100000);
    EXPECT_EQ(r, 60000);
}

TEST_F(CapacityEngineTest, RaisePastLowestLossyRateEnds)
{
    // Slight loss, then significant loss at half sets the lowest lossy rate;
    // raising from a clean rate past it ends the search with the larger mark.
    script.outcomes = {Lossy(100), Lossy(900), Clean(), Clean(), Clean(), Clean()};
    // 9 % loss at 100000 sets the lowest lossy rate. Clean streams then climb from 50000 to 86400,
    // and the next raise (103680) would pass 100000, so it is not run and 100000 is returned.
    int r = PreTest(200000, 10000000);
    EXPECT_EQ(script.rates, (std::vector<int>{200000, 100000, 50000, 60000, 72000, 86400}));
    EXPECT_EQ(h->lowestLossyRate, 100000);
    EXPECT_EQ(r, 100000);
}

TEST_F(CapacityEngineTest, FailedStreamCountsAsLossyAndBacksOffATenth)
{
    script.outcomes = {Clean(), Failed(true)};
    // The failed stream at 120000 becomes the lowest lossy rate, and a tenth off gives 108000
    // without running another stream.
    int r = PreTest(100000, 10000000);
    EXPECT_EQ(script.rates, (std::vector<int>{100000, 120000}));
    EXPECT_EQ(h->lowestLossyRate, 120000);
    EXPECT_EQ(r, 108000);
}

TEST_F(CapacityEngineTest, IterationLimitEndsTheSearch)
{
    // Small packets keep the packet rate feasible over the whole climb. Starting from 1000 with 20
    // % raises, the rate stays far under 200000000 after 50 streams, so the stream count ends the
    // search.
    h->packetSize = 10;
    int r = PreTest(1000, 200000000);
    EXPECT_EQ(script.rates.size(), 50u);
    EXPECT_GT(r, script.rates.back());
    EXPECT_FALSE(h->bandwidthLimitReached);
}

TEST_F(CapacityEngineTest, BufferingEndsWithTheTestedRate)
{
    // An elapsed time past maxStreamTime on the second stream ends the search with that stream's
    // rate, 120000.
    script.outcomes = {Clean(), Outcome{true, 0, false, true}};
    EXPECT_EQ(PreTest(100000, 10000000), 120000);
    EXPECT_EQ(script.rates.size(), 2u);
}

TEST_F(CapacityEngineTest, PacketLargerThanRateFailsAtOnce)
{
    // 1500-byte packets exceed the 1000 bytes/s start rate, so the run fails before any stream is
    // sent.
    h->packetSize = 1500;
    PreTest(1000, 100000);
    EXPECT_TRUE(script.rates.empty());
    int status = 0;
    UDPCapacityTestGetStatus(h, &status);
    EXPECT_EQ(status, TEST_STATUS_FAILED);
}

TEST_F(CapacityEngineTest, ProgressThroughTicketStreamsAndFinal)
{
    int p = -1;
    h->status = TEST_STATUS_TESTING;
    struct Case {
        int streams;
        int expected;
    } cases[] = {{0, 0}, {3, 30}, {7, 70}, {9, 75}};
    for (const Case& c : cases) {
        // Before the final stream, progress is 10 per stream and stops at 75, so 9 streams give
        // 75, not 90.
        h->streamsRun = c.streams;
        ASSERT_EQ(UDPCapacityTestGetProgress(h, &p), 0);
        EXPECT_EQ(p, c.expected) << c.streams;
    }
    h->finalRunning = true;
    struct FinalCase {
        uint32_t since;
        int expected;
    } finals[] = {{0, 75}, {2000, 87}, {4000, 100}, {9000, 100}};
    for (const FinalCase& c : finals) {
        // Backdates the start of the final stream. Progress then runs from 75 to 100 over 4000 ms:
        // 2000 ms gives 75 + 12.5, shown as 87, and anything past 4000 ms stays at 100.
        h->finalStart = GetMsTicks() - c.since;
        ASSERT_EQ(UDPCapacityTestGetProgress(h, &p), 0);
        // The clock may move on by a few ms between the two reads.
        EXPECT_GE(p, c.expected) << c.since;
        EXPECT_LE(p, std::min(100, c.expected + 1)) << c.since;
    }
    h->ticketDelay = 2000;
    // Halfway through a 2000 ms ticket wait, progress reads about 50.
    h->ticketWaitStart = GetMsTicks() - 1000;
    ASSERT_EQ(UDPCapacityTestGetProgress(h, &p), 0);
    EXPECT_NEAR(p, 50, 2);
    h->ticketDelay = 0;
    h->lastError = KELM_SERVER_BUSY;
    h->status = TEST_STATUS_FAILED;
    // A failed run answers with its last error code instead of a progress value.
    EXPECT_EQ(UDPCapacityTestGetProgress(h, &p), KELM_SERVER_BUSY);
}

TEST_F(CapacityEngineTest, WholeRunGivesResultsDetailAndDataTimes)
{
    ASSERT_EQ(UDPCapacityTestSetLossConfirmation(h, 2, 100, 500, 10), 0);
    // A limit of 150 means 150000 bytes/s, which is 150 packets/s with the fixture's 1000-byte
    // packets.
    ASSERT_EQ(UDPCapacityTestSetMaxDataRate(h, 150), 0);  // 150000 bytes/s
    int kbps = 0, qos = 0, r1 = 0, r2 = 0;
    EXPECT_EQ(UDPCapacityTestGetLastResult(h, &kbps, &qos, &r1, &r2), -1);  // not run yet
    ASSERT_EQ(UDPCapacityTestStart(h, 1), 0);
    int status = 0;
    ASSERT_EQ(UDPCapacityTestGetStatus(h, &status), 0);
    ASSERT_EQ(status, TEST_STATUS_COMPLETE);
    // Start 800 kbit/s = 100000 bytes/s; clean streams reach the limit in one pre-test.
    EXPECT_EQ(script.rates, (std::vector<int>{100000, 120000, 144000, 150000, 150000}));
    ASSERT_EQ(UDPCapacityTestGetLastResult(h, &kbps, &qos, &r1, &r2), 0);
    // 150000 bytes/s x 8 = 1200000 bits/s, reported as 1200 kbit/s.
    EXPECT_EQ(kbps, 1200);
    EXPECT_GE(qos, 900);  // evenly spaced records
    EXPECT_LE(qos, 1000);
    EXPECT_EQ(r1, -1);
    EXPECT_EQ(r2, -1);
    int *targets = nullptr, *achieved = nullptr, count = 0;
    unsigned* losses = nullptr;
    ASSERT_EQ(UDPCapacityTestGetTestDetail(h, &targets, &achieved, &losses, &count), 0);
    ASSERT_EQ(count, 5);
    // Targets are in bits/s: the first stream's 100000 bytes/s is 800000.
    EXPECT_EQ(targets[0], 800000);
    EXPECT_EQ(targets[4], 1200000);
    EXPECT_EQ(achieved[4], 1200000);
    EXPECT_EQ(losses[4], 0u);
    int n = 0;
    const _PktInfo* records = nullptr;
    ASSERT_EQ(UDPCapacityTestGetDataTimes(h, &n, &records), 0);
    EXPECT_EQ(n, 600);  // 150 packets/s for 4000 ms
    ASSERT_NE(records, nullptr);
    EXPECT_EQ(records[599].bytes, 1000);
    int t = 0, a = 0, l = 0;
    ASSERT_EQ(UDPCapacityTestGetSummaryDataCount(h, &n), 0);
    EXPECT_EQ(n, 5);
    // Entries are indexed from 0: entry 1 is the second stream at 120000 x 8 = 960000, and 5 is
    // past the five entries.
    EXPECT_EQ(UDPCapacityTestGetSummaryTestData(h, 1, &t, &a, &l), 0);
    EXPECT_EQ(t, 960000);
    EXPECT_EQ(UDPCapacityTestGetSummaryTestData(h, 5, &t, &a, &l), KELM_INVALID_PARAM);
    int bw = 0;
    ASSERT_EQ(UDPCapacityTestGetCurrentBW(h, &bw), 0);
    EXPECT_EQ(bw, 1200);
    int progress = 0;
    ASSERT_EQ(UDPCapacityTestGetProgress(h, &progress), 0);
    EXPECT_EQ(progress, 50);  // the final is over: streams run x 10
}

TEST_F(CapacityEngineTest, FinalStreamWithoutResultsFailsWithNoData)
{
    script.outcomes = {Clean(), Clean(), Clean(), Clean(), Failed()};
    ASSERT_EQ(UDPCapacityTestSetMaxDataRate(h, 150), 0);
    ASSERT_EQ(UDPCapacityTestStart(h, 1), 0);
    int status = 0;
    UDPCapacityTestGetStatus(h, &status);
    EXPECT_EQ(status, TEST_STATUS_FAILED);
    int kbps = 0;
    EXPECT_EQ(UDPCapacityTestGetLastResult(h, &kbps, nullptr, nullptr, nullptr), KELM_NO_DATA);
    // Preset to a non-zero value to show that a failed run clears the count.
    int count = 7;
    EXPECT_EQ(UDPCapacityTestGetTestDetail(h, nullptr, nullptr, nullptr, &count), KELM_NO_DATA);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(GetTestLastError(), KELM_NO_DATA);
}

TEST_F(CapacityEngineTest, ConnectFailureEndsWithItsCode)
{
    h->connect = [](CapacityTest&) { return int(KELM_SERVER_BUSY); };
    // Start itself succeeds; the connect error shows up in the status and in later getters.
    ASSERT_EQ(UDPCapacityTestStart(h, 1), 0);
    int status = 0;
    UDPCapacityTestGetStatus(h, &status);
    EXPECT_EQ(status, TEST_STATUS_FAILED);
    EXPECT_TRUE(script.rates.empty());
    int bw = 0;
    EXPECT_EQ(UDPCapacityTestGetCurrentBW(h, &bw), KELM_SERVER_BUSY);
}

TEST_F(CapacityEngineTest, SettersKeepValuesAtOrBelowZero)
{
    ASSERT_EQ(UDPCapacityTestSetLossConfirmation(h, 3, 2000, 200, 50), 0);
    ASSERT_EQ(UDPCapacityTestSetLossConfirmation(h, 0, -1, 0, 300), 0);
    EXPECT_EQ(h->confirmations, 3);
    EXPECT_EQ(h->lossWait, 2000);
    EXPECT_EQ(h->noLoss, 300);
    EXPECT_EQ(h->significantLoss, 300);  // raised to the no-loss threshold
}

TEST(CapacityEngineHandles, BadAndDeletedHandlesAnswerInvalidHandle)
{
    CapacityTest* h = nullptr;
    // A packet size of 0 falls back to 300 bytes. The server string here has no port.
    ASSERT_EQ(UDPCapacityTestInit(1, &h, "127.0.0.1", 0, 100, 0, 0, -1), 0);
    int size = 0;
    ASSERT_EQ(UDPCapacityTestGetPacketSize(h, &size), 0);
    EXPECT_EQ(size, 300);  // 0 means 300
    ASSERT_EQ(UDPCapacityTestDelete(h), 0);
    int status = 5;
    EXPECT_EQ(UDPCapacityTestGetStatus(h, &status), KELM_INVALID_HANDLE);
    // A refused handle also clears the output value.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(UDPCapacityTestDelete(h), KELM_INVALID_HANDLE);
    EXPECT_EQ(UDPCapacityTestStart(nullptr, 0), KELM_INVALID_HANDLE);
    EXPECT_EQ(GetTestLastError(), KELM_INVALID_HANDLE);
}

// Both directions over real datagrams against the server's responder, with
// small rates so that loopback carries them without loss.
class CapacityOverLoopback : public ::testing::TestWithParam<int> {};

TEST_P(CapacityOverLoopback, FindsTheRateLimitAndFetchesResults)
{
    tarnserver::CapacityLimits limits;
    // The responder limits bandwidth to 400000; the test expects the client to read this value
    // back in serverMaxBandwidth. Port 0 lets the system choose a free port.
    limits.maxBandwidth = 400000;
    tarnserver::CapacityResponder responder(limits);
    ASSERT_TRUE(responder.Start("127.0.0.1", 0));
    CapacityTest* h = nullptr;
    const int direction = GetParam();
    // 1200 kbit/s is the data-rate limit: one pre-test stream, then the final.
    ASSERT_EQ(UDPCapacityTestInit(direction, &h, "127.0.0.1", 500, 1200, 0, 0, 0), 0);
    ASSERT_EQ(UDPCapacityTestSetLossConfirmation(h, 1, 100, 500, 10), 0);
    ASSERT_EQ(UDPCapacityTestSetMaxDataRate(h, 150), 0);
    const uint16_t port = responder.Port();
    // Points the client at the responder's port and asks it for its limits, so the limits come
    // from real datagrams.
    h->connect = [port](CapacityTest& t) {
        t.port = port;
        return CapTestRequestServerInfo(&t) ? 0 : int(KELM_SERVER_UNREACHABLE);
    };
    h->pause = [](CapacityTest&, uint32_t) {};
    h->finalTestLength = 1000;
    ASSERT_EQ(UDPCapacityTestStart(h, 1), 0);
    int status = 0;
    UDPCapacityTestGetStatus(h, &status);
    ASSERT_EQ(status, TEST_STATUS_COMPLETE);
    EXPECT_EQ(h->serverMaxBandwidth, 400000u);
    int kbps = 0, qos = 0;
    ASSERT_EQ(UDPCapacityTestGetLastResult(h, &kbps, &qos, nullptr, nullptr), 0);
    // 150000 bytes/s is 1200 kbit/s; timing on a busy machine moves it a little.
    EXPECT_GT(kbps, 900);
    EXPECT_LT(kbps, 1600);
    int n = 0;
    const _PktInfo* records = nullptr;
    ASSERT_EQ(UDPCapacityTestGetDataTimes(h, &n, &records), 0);
    // At 150000 bytes/s with 500-byte packets, 300 packets/s for the 1000 ms final stream gives
    // 300 records.
    ASSERT_EQ(n, 300);
    int filled = 0;
    for (int i = 0; i < n; ++i)
        filled += records[i].bytes == 500;
    EXPECT_GT(filled, 250);
    EXPECT_GE(qos, 0);
    EXPECT_EQ(UDPCapacityTestDelete(h), 0);
}

// Runs the loopback test in both directions, 0 and 1.
INSTANTIATE_TEST_SUITE_P(Directions, CapacityOverLoopback, ::testing::Values(0, 1));

}  // namespace

/*
 * Tests the quality-metrics parser and the consolidator that merges per-session metrics. Parse
 * feeds server text of key=value pairs, separated by &, through ProcessQualityKeyVals in chunks of
 * a chosen size. A KeyValState carries partial keys and values from one chunk to the next, and
 * ResetKeyVal must clear it before the first chunk. WithRetx builds metrics by hand, and the
 * Consolidate tests check how counters, MTU and event lists combine across sessions.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CorvaneAPI/TcpQuality.h"

namespace {

// Parses text through a fresh state, fed in pieces of `piece` bytes.
QualityMetrics Parse(const std::string& text, int* eofSeen = nullptr, size_t piece = 0)
{
    QualityMetrics q;
    KeyValState state;
    ResetKeyVal(&state);
    // Zero means one chunk holding the whole text; an empty text gets 1 so the step is never zero.
    if (piece == 0) piece = text.size() ? text.size() : 1;
    int eof = 0;
    // Feeding stops at the first chunk whose call returns nonzero, so later chunks never reach the
    // parser.
    for (size_t at = 0; at < text.size() && !eof; at += piece) {
        const size_t n = std::min(piece, text.size() - at);
        eof = ProcessQualityKeyVals(&state, q, text.data() + at, static_cast<int>(n));
    }
    if (eofSeen) *eofSeen = eof;
    return q;
}

TEST(TcpQualityParse, CountersFromServerText)
{
    int eof = 0;
    const std::string text =
        "tcptxrtxtmo=2&tcptxrtxfast=5&tcptxpretx=7&tcptxbretx=9000&tcptxrcvdupack=11&"
        "tcprxpooo=3&tcprxbooo=4344&tcpbyteslost=1448&ethrxcrcerr=1&bogus=99&eof=x&tcptxrtxfast=77&";
    // Chunks of 1 and 7 bytes split keys and values across calls, so every counter must come out
    // the same as with the single whole-text chunk; the unknown key bogus changes nothing.
    for (size_t piece : {size_t(0), size_t(1), size_t(7)}) {
        SCOPED_TRACE(piece);
        const QualityMetrics q = Parse(text, &eof, piece);
        EXPECT_EQ(eof, 1);
        EXPECT_EQ(q.retransmitTimeouts, 2);
        EXPECT_EQ(q.fastRetransmits, 5);  // the value after eof is never read
        EXPECT_EQ(q.packetsRetransmitted, 7);
        EXPECT_EQ(q.bytesRetransmitted, 9000);
        EXPECT_EQ(q.duplicateAcks, 11);
        EXPECT_EQ(q.pktsOutOfOrder, 3);
        EXPECT_EQ(q.bytesOutOfOrder, 4344);
        EXPECT_EQ(q.bytesLost, 1448);
        EXPECT_EQ(q.ethCrcErrors, 1);
    }
}

// MTU values of 30 and 40 are passed over, as are non-numeric ones; the first value that passes is
// kept and later ones (1500) are ignored.
TEST(TcpQualityParse, MtuKeepsFirstPlausibleValue)
{
    struct Case {
        const char* text;
        int mtu;
    };
    const Case cases[] = {
        {"tcpmtu=30&tcpmtu=1460&tcpmtu=1500&eof=x&", 1460},
        {"tcpmtu=40&eof=x&", 0},
        {"tcpmtu=abc&tcpmtu=9000&eof=x&", 9000},
        {"TCPMTU=1400&eof=x&", 1400},  // keys match ignoring case
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Parse(c.text).mtu, c.mtu);
    }
}

TEST(TcpQualityParse, EventListsStopAtCapacity)
{
    // xsz sets the retx capacity to 3, so the fourth time (40) is dropped. uxms=5 comes before
    // uxsz and is lost, 6 is kept, and the third byte count (80) overflows capacity 2.
    const QualityMetrics q = Parse("detail.xsz=3&detail.xms=10,20,30,40&detail.xby=100,200,300&"
                                   "detail.uxms=5&detail.uxsz=2&detail.uxms=6&detail.uxby=60,70,80&eof=x&");
    ASSERT_EQ(q.retxEvents.capacity, 3);
    EXPECT_EQ(q.retxEvents.timeCount, 3);
    EXPECT_EQ(q.retxEvents.bytesCount, 3);
    EXPECT_EQ(q.retxEvents.times, (std::vector<int>{10, 20, 30}));
    EXPECT_EQ(q.retxEvents.bytes, (std::vector<int>{100, 200, 300}));
    // A time before the size has no list to go to.
    ASSERT_EQ(q.lossEvents.capacity, 2);
    EXPECT_EQ(q.lossEvents.timeCount, 1);
    EXPECT_EQ(q.lossEvents.times[0], 6);
    EXPECT_EQ(q.lossEvents.bytes, (std::vector<int>{60, 70}));

    // A size after its values empties the list again.
    const QualityMetrics late = Parse("detail.xsz=2&detail.xms=1,2&detail.xsz=2&eof=x&");
    EXPECT_EQ(late.retxEvents.timeCount, 0);
}

TEST(TcpQualityParse, OverlongValueIsDropped)
{
    const std::string longValue(60, '7');
    // The 60-digit value is discarded and its counter stays 0, while parsing resumes correctly at
    // the next pair.
    const QualityMetrics q = Parse("tcptxpretx=" + longValue + "&tcptxrtxfast=4&eof=x&");
    EXPECT_EQ(q.packetsRetransmitted, 0);
    EXPECT_EQ(q.fastRetransmits, 4);
}

// Builds metrics with only a retx list of the given capacity, adding each event's time and then
// its bytes.
QualityMetrics WithRetx(std::vector<std::pair<int, int>> events, int capacity)
{
    QualityMetrics q;
    InitEventList(q.retxEvents, capacity);
    for (auto [t, b] : events) {
        EventListAddTime(q.retxEvents, t);
        EventListAddBytes(q.retxEvents, b);
    }
    return q;
}

// Counters are summed over sessions; MTU comes from the first session with a nonzero value (b's
// 1500, since a has 0); the target is cleared first, and no event lists means capacity 0.
TEST(TcpQualityConsolidate, CountersSumMtuFromFirstSession)
{
    QualityMetrics a, b, c;
    a.mtu = 0;
    b.mtu = 1500;
    c.mtu = 1400;
    a.fastRetransmits = 1;
    b.fastRetransmits = 2;
    c.fastRetransmits = 4;
    a.bytesLost = 10;
    c.bytesLost = 5;
    b.ethTruncated = 3;
    QualityMetrics total;
    total.duplicateAcks = 99;  // cleared first
    ConsolidateQualityMetrics(total, {&a, &b, &c});
    EXPECT_EQ(total.mtu, 1500);
    EXPECT_EQ(total.fastRetransmits, 7);
    EXPECT_EQ(total.bytesLost, 15);
    EXPECT_EQ(total.ethTruncated, 3);
    EXPECT_EQ(total.duplicateAcks, 0);
    EXPECT_EQ(total.retxEvents.capacity, 0);
}

// Capacities add up to 1+2=3; both lists have an event at 10 ms, merged into one with 100+50=150
// bytes, so two events fill the list and the third slot stays 0.
TEST(TcpQualityConsolidate, EventsAtTheSameMillisecondMerge)
{
    const QualityMetrics a = WithRetx({{10, 100}}, 1);
    const QualityMetrics b = WithRetx({{10, 50}, {20, 70}}, 2);
    QualityMetrics total;
    ConsolidateQualityMetrics(total, {&a, &b});
    ASSERT_EQ(total.retxEvents.capacity, 3);
    EXPECT_EQ(total.retxEvents.timeCount, 2);
    EXPECT_EQ(total.retxEvents.times, (std::vector<int>{10, 20, 0}));
    EXPECT_EQ(total.retxEvents.bytes, (std::vector<int>{150, 70, 0}));
}

// The slot a never filled is counted as an event at time 0 with 0 bytes, giving a count of 2.
TEST(TcpQualityConsolidate, UnfilledSlotBecomesEventAtZero)
{
    const QualityMetrics a = WithRetx({{15, 30}}, 2);
    QualityMetrics total;
    ConsolidateQualityMetrics(total, {&a});
    ASSERT_EQ(total.retxEvents.capacity, 2);
    EXPECT_EQ(total.retxEvents.timeCount, 2);
    EXPECT_EQ(total.retxEvents.times, (std::vector<int>{15, 0}));
    EXPECT_EQ(total.retxEvents.bytes, (std::vector<int>{30, 0}));
}

}  // namespace

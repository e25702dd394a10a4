// The VoIP engine's reductions on small packet arrays, its creation limits,
// report pages, per-packet getters and the report's sections.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CorvaneAPI/DataStream.h"
#include "CorvaneAPI/Reports.h"
#include "CorvaneAPI/VOIPTest.h"
#include "CorvaneAPI/VoipReport.h"
#include "CorvaneAPI/internal/VoipEngine.h"

namespace {

// L is the value a receive slot holds for a packet that never arrived; the arrays below use it for
// each loss.
constexpr int32_t L = VOIP_NOT_RECEIVED;

// An engine that is never started: its arrays are filled by the test.
class VoipRecord : public ::testing::Test {
protected:
    // The arguments reach VoIPTestInit as packet size, seconds, rate, discard threshold and lines.
    // A failed ASSERT only returns from Make, leaving t null so TearDown deletes nothing.
    void Make(int packetSize, int seconds, int rate, int lines, int discardMs = 50)
    {
        ASSERT_EQ(VoIPTestInit(&t, "sid-1", "127.0.0.1:1", nullptr, packetSize, seconds, rate, discardMs, lines, 0, 0,
                               0, 0, -1),
                  0);
    }
    // One direction's arrays, marked finished as the machines leave them.
    void Fill(VoipSession& s, const std::vector<int32_t>& sent, const std::vector<int32_t>& received, bool done = true)
    {
        // The sent array must have exactly one entry per packet. The received array is not checked
        // and replaces the engine's array whole.
        ASSERT_EQ(sent.size(), t->packetsPerTest);
        s.sentTimes = sent;
        s.receivedTimes = received;
        if (done) {
            // The reductions run only when done is true; the state is set to finished either way.
            ProcessVoipResults(t, &s, "Test");
            s.done = true;
        }
        s.state = VOIP_FINISHED;
    }
    void TearDown() override
    {
        // t is null when Make failed or when the test already deleted it itself, as CreationLimits
        // does.
        if (t) VoIPTestDelete(t);
    }
    VoIPTest* t = nullptr;
};

std::string Section(ReportFormatter f, void* context)
{
    std::string text;
    // Calls the formatter with section numbers 0, 1, 2 and so on until it returns a negative
    // count. Each call gets a fresh zeroed buffer, and only its first n bytes are kept. The 100000
    // bound stops a formatter that never ends.
    for (int i = 0; i < 100000; ++i) {
        char buffer[REPORT_SECTION_BUFFER] = {};
        int n = f(i, buffer, context);
        if (n < 0) break;
        text.append(buffer, size_t(n));
    }
    return text;
}

TEST(VoipMetrics, PacketOrder)
{
    // Order is given in hundredths of a percent, so 10000 is 100% and 7500 is 75%. Lost slots do
    // not count against order, and an all-lost array still scores 10000.
    struct Case {
        std::vector<int32_t> received;
        int order;
    } cases[] = {
        {{0, 20, 40, L, 80}, 10000}, {{10, 30, 20, 40}, 7500},  // one packet overtaken
        {{0, 10, 20, 30}, 10000},    {{L, L, L, L}, 10000},
        {{40, 30, 20, 10}, 2500},  // the scan runs to the end at the first step back
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetPktOrderMetric(c.received.data(), int(c.received.size())), c.order)
            << ::testing::PrintToString(c.received);
}

TEST(VoipMetrics, MaxLostInWindow)
{
    // The array reads 5, L, L, 5, 5, 5, 5, L, 5, 5. A window of 3 starting at 0 or 1 covers both
    // losses at slots 1 and 2, giving 2. The loss at slot 7 alone gives only 1.
    std::vector<int32_t> r(10, 5);
    r[1] = r[2] = r[7] = L;
    EXPECT_EQ(GetMaxLostInWindow(r.data(), 10, 3), 2);
    EXPECT_EQ(GetMaxLostInWindow(r.data(), 10, 10), 0);  // no window start below n - w
    EXPECT_EQ(GetMaxLostInWindow(r.data(), 10, 0), 0);
}

TEST(VoipMetrics, MosScore)
{
    // Jitter is in 0.1 ms and loss in hundredths of a percent, so 200 is 20 ms and 300 is 3%. The
    // result is ten times the score, so 36 means 3.6. A negative jitter or loss gives 0.
    struct Case {
        int jitterX10, loss, mos;
    } cases[] = {
        {200, 50, 36},                 // jitter factor 3.74, loss factor 3.65
        {1500, 0, 12},                 // 2 - 0.75
        {0, 0, 43},    {2500, 0, 10},  // above 200 ms
        {0, 300, 20},                  // 3.5 - 1.5
        {0, 600, 10},  {-1, 0, 0},     // no jitter figure
        {0, -100, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(getMOSScore(c.jitterX10, c.loss), c.mos) << c.jitterX10 << " " << c.loss;
}

TEST(VoipMetrics, Rfc3550EstimatorFollowsTheRunningFormula)
{
    // Transits 0, 10, 0, 10 ms: J (x16) goes 0, 10, 19, 28.
    std::vector<int32_t> sent = {0, 20, 40, 60, 80};
    std::vector<int32_t> received = {L, 20, 50, 60, 90};
    // Packet 0 is lost, so the transits run 20 - 20 = 0, 50 - 40 = 10, 60 - 60 = 0 and 90 - 80 =
    // 10. The average is 57 × 10 / 64 = 8 and the maximum 280 / 16 = 17, both in 0.1 ms. The delay
    // is the mean transit, 5 ms, which reads as 50.
    VoipJitter j = GetRFC3550Jitter(sent.data(), received.data(), 5);
    EXPECT_EQ(j.averageX10, (0 + 10 + 19 + 28) * 10 / (16 * 4));
    EXPECT_EQ(j.maxX10, 28 * 10 / 16);
    EXPECT_EQ(j.averageDelayX10, 50);
    std::vector<int32_t> none = {L, L, L, L, L};
    // With no packet received, both jitter figures are -1 and the delay is 0.
    j = GetRFC3550Jitter(sent.data(), none.data(), 5);
    EXPECT_EQ(j.averageX10, -1);
    EXPECT_EQ(j.maxX10, -1);
    EXPECT_EQ(j.averageDelayX10, 0);
}

TEST_F(VoipRecord, OneLostPacketInFiveIsTwentyPercent)
{
    Make(160, 1, 5, 1);
    // Loss 2000 means 20%: one of five packets lost. Every received transit is 0, so jitter and
    // delay are 0.
    Fill(t->upstream, {0, 20, 40, 60, 80}, {0, 20, 40, L, 80});
    int order = 0, loss = 0, discards = 0, average = 0, max = 0;
    ASSERT_EQ(VoIPTestGetUpstreamPacketInfo(t, &order, &loss, &discards), 0);
    EXPECT_EQ(loss, 2000);
    EXPECT_EQ(order, 10000);
    EXPECT_EQ(discards, 0);
    ASSERT_EQ(VoIPTestGetUpstreamJitter(t, &average, &max), 0);
    EXPECT_EQ(average, 0);
    EXPECT_EQ(max, 0);
    EXPECT_EQ(t->upstream.avgDelayX10, 0);
    // The other direction has no results.
    EXPECT_EQ(VoIPTestGetDownstreamPacketInfo(t, &order, &loss, &discards), KELM_NO_DATA);
    EXPECT_EQ(VoIPTestGetDownstreamJitter(t, &average, &max), KELM_NO_DATA);
    int mos = -1;
    EXPECT_EQ(VoIPTestGetDownstreamMosScore(t, &mos), 0);
    EXPECT_EQ(mos, 0);
}

TEST_F(VoipRecord, DeviationBeyondThresholdIsADiscard)
{
    // The discard threshold is 50 ms. Only the 80 ms deviation exceeds it, so one of five packets
    // is discarded, which reads as 2000. Average jitter is (4 × 200 + 800) / 5 = 320 in 0.1 ms.
    Make(160, 1, 5, 1, 50);
    // Transits 0, 0, 0, 0, 100 ms: average 20 ms, deviations 20 and 80 ms.
    Fill(t->downstream, {0, 20, 40, 60, 80}, {0, 20, 40, 60, 180});
    int order = 0, loss = 0, discards = 0, average = 0, max = 0;
    ASSERT_EQ(VoIPTestGetDownstreamPacketInfo(t, &order, &loss, &discards), 0);
    EXPECT_EQ(discards, 2000);
    EXPECT_EQ(loss, 0);
    ASSERT_EQ(VoIPTestGetDownstreamJitter(t, &average, &max), 0);
    EXPECT_EQ(average, (4 * 200 + 800) / 5);
    EXPECT_EQ(max, 800);
    EXPECT_EQ(t->downstream.avgDelayX10, 200);

    int values[7] = {};
    // Each detail entry is that packet's transit minus the 20 ms average, in 0.1 ms: 0 ms gives
    // -200 and 100 ms gives 800. The two entries past the five packets stay 0.
    ASSERT_EQ(VoIPTestGetDownstreamJitterDetail(t, values, 0, 7), 0);
    EXPECT_EQ(std::vector<int>(values, values + 7), (std::vector<int>{-200, -200, -200, -200, 800, 0, 0}));
    // Starting at slot 3, slots 3 and 4 were received and read 0, while the two requested slots
    // past the end read -1.
    ASSERT_EQ(VoIPTestGetDownstreamLossDetail(t, values, 3, 4), 0);
    EXPECT_EQ(std::vector<int>(values, values + 4), (std::vector<int>{0, 0, -1, -1}));
    EXPECT_EQ(VoIPTestGetDownstreamLossDetail(t, values, 5, 1), KELM_NO_DATA);  // first past the end
    // The upstream arrays are still the engine's own: not finished, no details.
    EXPECT_EQ(VoIPTestGetUpstreamLossDetail(t, values, 0, 1), KELM_NO_DATA);
}

TEST_F(VoipRecord, CreationLimits)
{
    // The packet size is clamped to 1468 and the duration to 60 s. The rate is 50 × 100 lines =
    // 5000 per second, so 5000 × 60 = 300000 packets, and each array is sized to that.
    Make(2000, 100, 50, 100);
    EXPECT_EQ(t->packetSize, 1468);
    EXPECT_EQ(t->packetRate, 5000u);
    EXPECT_EQ(t->duration, 60);
    EXPECT_EQ(t->packetsPerTest, 300000u);
    EXPECT_EQ(t->upstream.receivedTimes.size(), 300000u);
    VoIPTestDelete(t);
    t = nullptr;
    Make(160, 10, 50, 0);  // lines below 1 become 1
    EXPECT_EQ(t->lines, 1);
    // With one line, 50 × 10 = 500 packets.
    EXPECT_EQ(t->packetsPerTest, 500u);
    int status = 0;
    ASSERT_EQ(VoIPTestGetStatus(t, &status), 0);
    EXPECT_EQ(status, TEST_STATUS_INITIALISING);
}

TEST(VoipHandles, EmptyServerAndBadHandles)
{
    // t starts non-null to show that a failed init writes null into it.
    VoIPTest* t = reinterpret_cast<VoIPTest*>(1);
    EXPECT_EQ(VoIPTestInit(&t, "s", "", nullptr, 160, 1, 50, 50, 1, 0, 0, 0, 0, -1), KELM_SERVER_UNREACHABLE);
    EXPECT_EQ(t, nullptr);
    int v = 0;
    EXPECT_EQ(VoIPTestGetStatus(nullptr, &v), KELM_INVALID_HANDLE);
    // The empty report server string leaves reportServer null. The two 1 flags among the trailing
    // arguments set register and bye, as sipFlags shows.
    ASSERT_EQ(VoIPTestInit(&t, "s", "127.0.0.1:1", "", 160, 1, 50, 50, 1, 0, 1, 0, 1, -1), 0);
    EXPECT_EQ(t->reportServer, nullptr);
    EXPECT_EQ(t->sipFlags, SIP_FLAG_REGISTER | SIP_FLAG_BYE);
    // The UDP and ALG bits are added on top of the earlier register and bye bits, which are not
    // cleared.
    VoIPTestSetSIPTestParams(t, 1, 1);
    EXPECT_EQ(t->sipFlags, SIP_FLAG_REGISTER | SIP_FLAG_BYE | SIP_FLAG_UDP | SIP_FLAG_ALG);
    int alg = 0;
    ASSERT_EQ(VoIPTestGetSIPALGResult(t, &alg), 0);
    EXPECT_EQ(alg, -1);  // asked for, not measured yet
    EXPECT_EQ(VoIPTestDelete(t), 0);
    // Once deleted, the handle is refused by a second delete and by the getters.
    EXPECT_EQ(VoIPTestDelete(t), KELM_INVALID_HANDLE);
    EXPECT_EQ(VoIPTestGetProgress(t, &v), KELM_INVALID_HANDLE);
}

// A report page as the server sends it.
std::vector<uint8_t> Page(VoIPTest* t, int page, const std::vector<int>& entries)
{
    // A page holds a 16-bit type, the test id starting at byte 2, a 32-bit page number, then one
    // 32-bit value per entry.
    DataOutputStream os;
    InitDataOutputStream(&os, 2000);
    DSwriteUShort(&os, VOIP_REPORT_PAGE);
    DSwriteLong(&os, t->testId);
    DSwriteInt(&os, page);
    for (int e : entries)
        DSwriteInt(&os, e);
    std::vector<uint8_t> bytes(os.buffer, os.buffer + os.length);
    ReleaseDataOutputStream(&os);
    return bytes;
}

TEST_F(VoipRecord, ReportPagesAppendAndEnd)
{
    Make(160, 1, 5, 1);
    // Only in the page-wait state are datagrams taken as report pages.
    t->upstream.state = VOIP_PAGE_WAIT;
    auto take = [&](const std::vector<uint8_t>& d) { VoipProcessDatagram(t, d.data(), int(d.size()), true); };
    take(Page(t, 1, {7}));  // not the expected page: ignored
    EXPECT_EQ(t->upstreamEntries, 0);
    // From page 0, 3 fills slot 0 and -1 marks slot 1 lost. reportPage then moves to 1, and the
    // state goes back to asking for the next page.
    take(Page(t, 0, {3, -1, -7}));  // -7 is not known: lost
    EXPECT_EQ(t->reportPage, 1u);
    EXPECT_EQ(t->upstream.state, VOIP_ASK_PAGE);
    // Page 1 continues at slot 3, so 44 and 55 fill slots 3 and 4; the entry count is 3 + 2 = 5.
    take(Page(t, 1, {44, 55, 66, 77, -2, 99}));  // past the end and after -2: no place
    EXPECT_EQ(t->upstreamEntries, 5);
    EXPECT_EQ(t->upstream.receivedTimes, (std::vector<int32_t>{3, L, L, 44, 55}));
    auto other = Page(t, 2, {});
    // Byte 5 lies inside the test id, so the page is ignored and the state stays unchanged.
    other[5] ^= 1;  // another test's id
    take(other);
    EXPECT_EQ(t->upstream.state, VOIP_ASK_PAGE);
    take(Page(t, 2, {}));  // an empty page: all read
    EXPECT_EQ(t->upstream.state, VOIP_PAGES_DONE);
    // No check follows; the call must simply return on a datagram of only three bytes.
    take({0, 5, 1});  // too short for a head
}

TEST_F(VoipRecord, SummaryReport)
{
    Make(160, 1, 50, 1);
    // 50 packets are spaced 20 ms apart with transit 0, and two are lost: 2 / 50 gives loss 4.00.
    std::vector<int32_t> sent(50), received(50);
    for (int i = 0; i < 50; ++i)
        sent[size_t(i)] = received[size_t(i)] = 20 * i;
    received[3] = received[4] = L;
    Fill(t->upstream, sent, received);
    // updistloss is maxLostInWindow as a percent of lossWindow: 7 of 10 gives 70.0, and later 7 of
    // 100 gives 7.0.
    t->lossWindow = 10;
    t->upstream.maxLostInWindow = 7;
    // An RTT result with room for two samples; while it holds none, the rtt fields are left out.
    t->rtt.reset(NewRttResult(2));
    std::string without = Section(FormatV8SummaryVoipReport, t);
    EXPECT_EQ(without.find("&voip.rttmin="), std::string::npos);  // no probe made
    // Minimum 20 and maximum 40 give consistency 50; with the maximum set to 0 it reads -1.
    t->rtt->samples = {20, 40};
    t->rtt->minimum = 20;
    t->rtt->maximum = 40;
    t->rtt->average = 30;
    std::string text = Section(FormatV8SummaryVoipReport, t);
    EXPECT_EQ(text.rfind("plugin=voip&src=act&", 0), 0u) << text;
    EXPECT_NE(text.find("&voip.jitter=0.0&voip.maxjitter=0.0&voip.loss=4.00&voip.mos="), std::string::npos) << text;
    EXPECT_NE(text.find("&voip.updistloss=70.0&voip.order=100.00&voip.discards=0.00"), std::string::npos) << text;
    EXPECT_EQ(text.find("&voip.djitter="), std::string::npos);  // downstream not done
    // The SIP results read -1 because nothing was measured, and alg reads NA because the ALG test
    // was never asked for.
    EXPECT_NE(text.find("&voip.lines=1&voip.bandwidth=80000&voip.register=-1&voip.invite=-1&voip.bye=-1"
                        "&voip.sipalgfw=NA"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("&voip.rttmin=20&voip.rttmax=40&voip.rttavg=30&voip.rttconsistency=50"), std::string::npos);
    t->rtt->maximum = 0;
    EXPECT_NE(Section(FormatV8SummaryVoipReport, t).find("&voip.rttconsistency=-1"), std::string::npos);
    t->lossWindow = 100;
    EXPECT_NE(Section(FormatV8SummaryVoipReport, t).find("&voip.updistloss=7.0&"), std::string::npos);
    // A direction that received nothing has jitter -1 (0.1 ms units): it must not read as 0.1 ms.
    Fill(t->downstream, sent, std::vector<int32_t>(50, L));
    EXPECT_NE(Section(FormatV8SummaryVoipReport, t).find("&voip.djitter=-0.1&voip.dmaxjitter=-0.1&voip.dloss=100.00"),
              std::string::npos);
}

TEST_F(VoipRecord, SipAlgText)
{
    // If the ALG test was not asked for, the text is NA whatever the result. Otherwise -1 gives
    // Err, 1 gives Y and 0 gives N.
    Make(160, 1, 5, 1);
    struct Case {
        bool asked;
        int result;
        const char* text;
    } cases[] = {{false, 1, "NA"}, {true, -1, "Err"}, {true, 1, "Y"}, {true, 0, "N"}};
    for (const Case& c : cases) {
        VoIPTestSetSIPTestParams(t, 0, c.asked);
        t->sipAlgResult = c.result;
        EXPECT_STREQ(GetSIPAlgResult(t), c.text);
    }
}

TEST_F(VoipRecord, PerPacketSections)
{
    Make(160, 1, 5, 1);
    // The downstream arrays are untouched, so every downstream packet lists as lost. In the jitter
    // list below, the lost packet prints 0.0.
    Fill(t->upstream, {0, 20, 40, 60, 80}, {0, 30, L, 60, 95});  // transits 0, 10, -, 0, 15
    EXPECT_EQ(Section(FormatV8VoipUploadLossReport, t), "&detail.loss=n,n,y,n,n,");
    EXPECT_EQ(Section(FormatV8VoipDownloadLossReport, t), "&detail.dloss=y,y,y,y,y,");
    // Mean deviation: average delay 6.3 ms (0.1 ms: 63).
    EXPECT_EQ(Section(FormatV8VoipUploadJitterReport, t), "&detail.jtr=-6.3,3.7,0.0,-6.3,8.7,");
    // RFC 3550: J (x16) 0, 10, -, 19, 33; the same text on a second run.
    t->jitterType = 1;
    const std::string rfc = "&detail.jtr=0.0,0.6,0.0,1.1,2.0,";
    EXPECT_EQ(Section(FormatV8VoipUploadJitterReport, t), rfc);
    EXPECT_EQ(Section(FormatV8VoipUploadJitterReport, t), rfc);
    // Deviations between -1 and 0 ms keep their sign: transits 0, 1, 0, 0, 0 average 0.2 ms.
    t->jitterType = 0;
    // The transits are 0, 1, 0, 0, 0 ms with a mean of 0.2 ms, so the deviations are -0.2 and 0.8.
    Fill(t->downstream, {0, 20, 40, 60, 80}, {0, 21, 40, 60, 80});
    EXPECT_EQ(Section(FormatV8VoipDownloadJitterReport, t), "&detail.djtr=-0.2,0.8,-0.2,-0.2,-0.2,");
    t->jitterType = 1;
    // The listing is URL-encoded and prints "- -" for a lost packet. Unlike the jitter sections,
    // it shows raw times, so jitterType does not change it.
    std::string listing = Section(FormatVoipLogUploadDetail, t);
    EXPECT_EQ(listing, URLEncodeString("\nUpload Voip packet detail\n[Id, tSent, tRecd]\n0 0 0\n1 20 30\n2 - - \n"
                                       "3 60 60\n4 80 95\n"));
}

TEST_F(VoipRecord, ServerTimesAtTheInt32EdgesStayInRange)
{
    Make(1468, 1, 5, 1);
    // Transits swing between 0 and INT32_MAX ms. Both jitter forms must still produce a section
    // that starts with its key.
    Fill(t->upstream, {0, 0, 0, 0, 0}, {INT32_MAX, 0, INT32_MAX, 0, INT32_MAX});
    t->jitterType = 1;
    std::string text = Section(FormatV8VoipUploadJitterReport, t);
    EXPECT_EQ(text.rfind("&detail.jtr=", 0), 0u);
    t->jitterType = 0;
    text = Section(FormatV8VoipUploadJitterReport, t);
    EXPECT_EQ(text.rfind("&detail.jtr=", 0), 0u);
}

TEST_F(VoipRecord, ListingStopsAt5000Packets)
{
    // 100 × 60 = 6000 packets, but the listing prints only rows 0 to 4999. Every row shows as
    // lost, since the arrays were never filled.
    Make(160, 60, 100, 1);
    ASSERT_EQ(t->packetsPerTest, 6000u);
    std::string listing = Section(FormatVoipLogDownloadDetail, t);
    EXPECT_NE(listing.find(URLEncodeString("\n4999 - - \n")), std::string::npos);
    EXPECT_EQ(listing.find(URLEncodeString("\n5000 - - \n")), std::string::npos);
}

}  // namespace

TEST_F(VoipRecord, AStreamOfNoPacketsSendsNoneAndWaitsForTheReport)
{
    // One upstream step with no packets to send moves straight to waiting for the report, with the
    // sequence still at 0.
    Make(160, 0, 50, 1);  // zero seconds: no packets, no slots in the arrays
    ASSERT_EQ(t->packetsPerTest, 0u);
    t->upstream.state = VOIP_STREAMING;
    const std::vector<uint8_t> filler(VOIP_MAX_PACKET_SIZE, 0);
    VoipUpstreamStep(t, filler.data());
    EXPECT_EQ(t->uploadSequence, 0u);
    EXPECT_TRUE(t->upstream.sentTimes.empty());
    EXPECT_EQ(t->upstream.state, VOIP_REPORT_WAIT);
}

// Speed and efficiency results as the page and the test server receive them:
// the result texts of one direction and the posted report's keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "CorvaneAPI/SpeedReport.h"
#include "CorvaneAPI/Utils.h"
#include "agent/SpeedTest.h"

namespace {

// A direction in which every getter answered.
DirectionResults Measured(bool download)
{
    // Every Ok flag is set, and tenths are held as integers. In the speed text, qosX10 987 prints
    // as qos=98.7, forcedIdleX10 805 as fi=80 and concurrentX10 25 as muc=2.5. The RTT samples 7,
    // 9 and 8 give rmin 7, ravg 8 and rmax 9.
    DirectionResults r;
    r.download = download;
    r.bwOk = true;
    r.kbps = 25000;
    r.qosX10 = 987;
    r.lineOk = true;
    r.line = 30000;
    r.longestPause = 12;
    r.averagePause = 3;
    r.routeOk = true;
    r.route = 40000;
    r.idleOk = true;
    r.forcedIdleX10 = 805;
    r.pctOk = true;
    r.concOk = true;
    r.concurrentX10 = 25;
    r.http = 0;
    r.rttOk = true;
    r.rttSamples = {7, 9, 8};
    r.dataOk = true;
    r.dataTimes = {{0, 1000}, {100, 2000}};
    return r;
}

// Each case applies change to a fresh Measured(true). Each present string must occur somewhere in
// the text, and each absent string nowhere.
struct TextCase {
    const char* name;
    std::function<void(DirectionResults&)> change;
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

// A plain substring search, so one present string can span several keys and so fix their order.
// The absent strings catch keys that must not be written.
void ExpectText(const std::string& text, const TextCase& c)
{
    for (const std::string& part : c.present)
        EXPECT_NE(text.find(part), std::string::npos) << c.name << ": no " << part << " in\n" << text;
    for (const std::string& part : c.absent)
        EXPECT_EQ(text.find(part), std::string::npos) << c.name << ": " << part << " in\n" << text;
}

TEST(SpeedResultText, OneDirection)
{
    const TextCase cases[] = {
        {"measured",
         [](DirectionResults&) {},
         {"&dir=d&bw=25000&qos=98.7&line=30000&mp=12&ap=3&route=40000&fi=80&rbrpct=0&rbrmbps=0&auc=0&muc=2.5"
          "&type=socket&sktused=2&tr=1&rsam=7,9,8&rmin=7&ravg=8&rmax=9&sa=",
          "&dtt=0,100&dtb=1000,2000"},
         {"&bwslatop=", "&mtu=", "&pctsize=", "error"}},
        {"tenths round down",
         [](DirectionResults& r) {
             // 1000 gives qos=100.0. fi drops the tenths, so 9 gives 0. muc keeps one decimal, so
             // 10 gives 1.0.
             r.qosX10 = 1000;
             r.forcedIdleX10 = 9;
             r.concurrentX10 = 10;
         },
         {"&qos=100.0", "&fi=0&", "&muc=1.0&"},
         {}},
        {"upload over HTTP",
         [](DirectionResults& r) {
             r.download = false;
             // http 1 writes type=http, and the direction letter follows the download flag.
             r.http = 1;
         },
         {"&dir=u&", "&type=http&"},
         {"&retranto="}},
        {"getters failed",
         [](DirectionResults& r) {
             // With every Ok flag cleared, each figure reads "error", http -1 gives type=error,
             // and the percentile keys fall to -1.
             r.bwOk = r.lineOk = r.routeOk = r.idleOk = r.pctOk = r.concOk = r.rttOk = r.dataOk = false;
             r.http = -1;
         },
         {"&bw=error&qos=error&line=error&mp=error&ap=error&route=error&fi=error&rbrpct=-1&rbrmbps=-1&auc=0"
          "&muc=error&type=error&sktused=2&tr=1&rmin=error&ravg=error&rmax=error&rnum=error&rsam=error"
          "&rmin=0&ravg=0&rmax=0",
          "&dtt=error&dtb=error"},
         {}},
        // SLA keys come only when the engine computed them.
        {"sla",
         [](DirectionResults& r) {
             r.slaOk = true;
             r.slaHigh = 31000;
             r.slaLow = 12000;
         },
         {"&type=socket&bwslatop=31000&bwslabot=12000&sktused=2"},
         {}},
        {"percentiles",
         [](DirectionResults& r) {
             // The percentile and its speed fill rbrpct and rbrmbps, and a 100-entry table writes
             // pctsize=100 followed by the values.
             r.percentile = 90;
             r.percentileKbps = 24000;
             r.pcTable.assign(100, 5);
         },
         {"&rbrpct=90&rbrmbps=24000", "&pctsize=100&pctdata=5,5,5"},
         {}},
        {"download with ACM",
         [](DirectionResults& r) {
             // An mtu of 1 or more brings in the download's ten counter keys. The fourth counter,
             // byteretran, has its Ok flag cleared and reads error. rtxe is the event count, 2.
             r.mtu = 1500;
             for (int i = 0; i < 10; ++i) {
                 r.countersOk[i] = i != 3;
                 r.counters[i] = i + 1;
             }
             r.eventsOk = true;
             r.eventTimes = {10, 20};
             r.eventBytes = {1448, 2896};
         },
         {"&sktused=2&mtu=1500&retranto=1&fastretran=2&pktretran=3&byteretran=error&winclose=5&winupd=6"
          "&acktoomuch=7&dupacks=8&probessent=9&persto=10&rtxe=2&rtxt=10,20&rtxb=1448,2896&tr=1"},
         {"&pktooo="}},
        {"upload with ACM, no events",
         [](DirectionResults& r) {
             r.download = false;
             // The upload writes fourteen counters, with pktooo first and byteslost last at 100 +
             // 13 = 113. Its empty event lists then report counts of 0.
             r.mtu = 1;
             for (int i = 0; i < 14; ++i) {
                 r.countersOk[i] = true;
                 r.counters[i] = 100 + i;
             }
             r.eventsOk = true;
         },
         {"&mtu=1&pktooo=100&", "&byteslost=113&losse=0&losst=0&lossb=0&tr=1"},
         {"&retranto="}},
        {"event getter failed", [](DirectionResults& r) { r.mtu = 576; }, {"&persto=error&rtxe=&rtxt=&rtxb=&tr=1"}, {}},
    };
    for (const TextCase& c : cases) {
        DirectionResults r = Measured(true);
        c.change(r);
        // A new state for each case, so no figure carries over from an earlier case. The 2 passed
        // here is written as sktused.
        SpeedTextState state;
        ExpectText(BuildSpeedResultText(r, 2, state), c);
    }
}

TEST(SpeedResultText, FiguresCarriedAcrossDirections)
{
    SpeedTextState state;
    DirectionResults down = Measured(true);
    down.route = 40000;
    down.rttSamples = {0, 5};  // a loopback RTT can be 0 ms
    // The average truncates: (0 + 5) / 2 = 2.
    std::string text = BuildSpeedResultText(down, 1, state);
    EXPECT_NE(text.find("&rsam=0,5&rmin=0&ravg=2&rmax=5"), std::string::npos) << text;
    EXPECT_FALSE(state.acmPresent);

    DirectionResults up = Measured(false);
    up.route = 30000;
    up.rttSamples = {9, 3};
    // An upload with mtu 1500 sets acmPresent in the shared state.
    up.mtu = 1500;
    text = BuildSpeedResultText(up, 1, state);
    // The route speed is the best so far, RTT min and max span both directions,
    // the average is this direction's.
    EXPECT_NE(text.find("&route=40000&"), std::string::npos) << text;
    EXPECT_NE(text.find("&rsam=9,3&rmin=0&ravg=6&rmax=9"), std::string::npos) << text;
    EXPECT_TRUE(state.acmPresent);
    // The state lists each direction's route speed in call order.
    EXPECT_EQ(state.routeSpeeds, (std::vector<int>{40000, 30000}));
}

TEST(SpeedAnalysis, BucketsByTimeShare)
{
    struct Case {
        const char* name;
        std::vector<_PktInfo> run;
        std::string text;
    } cases[] = {
        // 2000 bytes per 1 ms = 16 Mbit/s: all time in the 20 Mbit/s bucket.
        {"one bucket", {{0, 2000}, {1, 2000}, {2, 2000}, {3, 2000}}, "&sa=20,3,16.0,100.0;&sas=&ha=16.000000"},
        // Records at one offset are summed: two gaps of 10 ms with 5000 bytes, 4 Mbit/s.
        {"same offset summed", {{0, 100}, {10, 2500}, {10, 2500}, {20, 5000}}, "&sa=5,2,4.0,100.0;&sas=&ha=4.000000"},
        // 1 % of the time at 16 Mbit/s, 99 % at 4 Mbit/s: the fast bucket makes an entry
        // (share 0.9 or more); a bucket below that share goes to the small-bucket text.
        {"small buckets",
         {{0, 0}, {1, 2000}, {100, 49500}, {1000, 450000}},
         "&sa=5,2,4.0,99.9;&sas=0.1,16.0&ha=4.000000"},
        {"empty", {}, "&sa=&sas=&ha=0.000000"},
        // Above 1 Gbit/s: dropped.
        {"too fast", {{0, 1}, {1, 200000}}, "&sa=&sas=&ha=0.000000"},
    };
    // Each &sa entry reads bucket, gap count, Mbit/s and percent of the time. In "small buckets"
    // the gaps are 1, 99 and 900 ms. 2000 bytes in 1 ms is 16 Mbit/s, while 49500 in 99 ms and
    // 450000 in 900 ms are both 4 Mbit/s. That gives the 5 bucket 2 gaps and 999 of 1000 ms, 99.9
    // %.
    for (const Case& c : cases)
        EXPECT_EQ(SpeedAnalysisText(c.run.data(), static_cast<int>(c.run.size())), c.text) << c.name;
}

TEST(EfficiencyResultText, ShortTextWithSixDecimals)
{
    // The efficiency text prints qos and muc with six decimals. It has no direction, MTU,
    // analysis, data-time, percentile or socket keys.
    const TextCase cases[] = {
        {"measured",
         [](DirectionResults&) {},
         {"&bw=25000&qos=98.700000&line=30000&mp=12&ap=3&route=40000&fi=80&auc=1&muc=2.500000&type=socket&tr=1"
          "&rmin=0&ravg=0&rmax=0&rnum=3&rsam=7,9,8"},
         {"&dir=", "&mtu=", "&sa=", "&dtt=", "&pctsize=", "&sktused="}},
        // Nothing measured: the line speed is not divided by 0.
        {"no bandwidth", [](DirectionResults& r) { r.kbps = 0; }, {"&bw=0&qos=98.700000", "&auc=0&"}, {}},
        {"line speed over bandwidth",
         [](DirectionResults& r) {
             // auc is the line speed divided by the bandwidth, truncated: 30000 / 7000 gives 4,
             // and the measured case's 30000 / 25000 gives 1.
             r.kbps = 7000;
             r.line = 30000;
         },
         {"&auc=4&"},
         {}},
        {"getters failed",
         [](DirectionResults& r) {
             r.bwOk = r.lineOk = r.routeOk = r.idleOk = r.concOk = r.rttOk = false;
             // http 1 still gives type=http even with every getter failed.
             r.http = 1;
         },
         {"&bw=error&qos=error&line=error&mp=error&ap=error&route=error&fi=error&auc=0&muc=error&type=http&tr=1"
          "&rmin=error&ravg=error&rmax=error&rnum=error&rsam=error"},
         {}},
        {"ACM", [](DirectionResults& r) { r.mtu = 1500; }, {"&type=socket&mtu=1500&tr=1"}, {"&retranto="}},
    };
    for (const TextCase& c : cases) {
        DirectionResults r = Measured(true);
        c.change(r);
        bool acm = !(r.mtu >= 1);  // must be overwritten either way
        ExpectText(BuildEfficiencyResultText(r, &acm), c);
        EXPECT_EQ(acm, r.mtu >= 1) << c.name;
    }
}

// ---- the posted report ----------------------------------------------------------

class SpeedReportBody : public ::testing::Test {
protected:
    // An ASSERT in SetUp skips the test body when NewQualityTestReport returns nonzero.
    void SetUp() override { ASSERT_EQ(NewQualityTestReport(&handle), 0); }
    void TearDown() override { ReleaseQualityTestReport(handle); }
    // The handle is opaque to the API, so the tests cast it to set report fields directly.
    QualityTestReport& Record() { return *static_cast<QualityTestReport*>(handle); }
    // act selects the "act." key set, otherwise "speed." is used. The formatting call is expected
    // to return 0.
    std::string Body(bool act)
    {
        std::string body;
        EXPECT_EQ(FormatSpeedReportBody(handle, act, body), 0);
        return body;
    }
    // Value of "&key=" up to the next "&".
    static std::string Value(const std::string& body, const std::string& key)
    {
        // Matching on "&key=" stops a key from matching inside a longer name, and start skips the
        // '&', the key and the '='. For the last key in the body, find returns npos, and substr
        // then runs to the end.
        const size_t at = body.find("&" + key + "=");
        if (at == std::string::npos) return "<absent>";
        const size_t start = at + key.size() + 2;
        return body.substr(start, body.find('&', start) - start);
    }

    void* handle = nullptr;
};

TEST_F(SpeedReportBody, SummaryValues)
{
    struct Case {
        const char* name;
        std::function<void(QualityTestReport&)> fill;
        bool act;
        std::vector<std::pair<std::string, std::string>> keys;  // "<absent>" for a missing key
    } cases[] = {
        {"after reset",
         [](QualityTestReport&) {},
         true,
         {{"act.qos", "-1"},
          {"act.rtt", "-1"},
          {"act.maxpause", "-1"},
          {"act.dspeed", "0"},
          {"act.tcpmtu", "-1"},
          {"act.dslahighkbps", "<absent>"}}},
        {"qos rounding",
         [](QualityTestReport& r) {
             r.down.qos = 987;
             // Tenths are rounded half up to whole numbers: 987 gives 99, 984 gives 98 and 985
             // gives 99.
             r.up.qos = 984;
         },
         true,
         {{"act.qos", "99"}, {"act.uqos", "98"}}},
        {"qos 985", [](QualityTestReport& r) { r.down.qos = 985; }, false, {{"speed.qos", "99"}}},
        {"kbit/s read as bit/s",
         [](QualityTestReport& r) {
             // Both speeds are given in kbit/s and posted in bit/s, that is times 1000.
             ReportDownloadSpeedResultsKbps(&r, 25000, 30000, 950, 10, 2, nullptr, 0);
             ReportUploadSpeedResultsKbps(&r, 9000, 10000, 950, 10, 2, nullptr, 0);
         },
         true,
         {{"act.dspeed", "25000000"}, {"act.uspeed", "9000000"}}},
        {"forced idle and concurrent TCP as tenths",
         [](QualityTestReport& r) {
             r.down.forcedIdle = 805;
             // Here the tenths keep their decimal: 805 is 80.5, 7 is 0.7 and 130 is 13.0.
             r.down.concurrentTcp = 25;
             r.up.forcedIdle = 7;
             r.up.concurrentTcp = 130;
         },
         true,
         {{"act.tcpforcedidle", "80.5"},
          {"act.concurrenttcp", "2.5"},
          {"act.utcpforcedidle", "0.7"},
          {"act.uconcurrenttcp", "13.0"}}},
        {"route speed times sockets",
         [](QualityTestReport& r) {
             // The route speed is multiplied by each direction's socket count: 4000 × 3 = 12000
             // down and 4000 × 1 up.
             r.routeSpeed = 4000;
             r.down.socketsUsed = 3;
             r.up.socketsUsed = 1;
         },
         true,
         {{"act.maxroutespeed", "12000"}, {"act.umaxroutespeed", "4000"}}},
        {"rtt consistency",
         [](QualityTestReport& r) { ReportRttResults(&r, 20, 80, 50, 1000); },
         false,
         {{"speed.rttconsistency", "25"}, {"speed.routespeed", "1000000"}}},
        {"no rtt maximum",
         [](QualityTestReport& r) { ReportRttResults(&r, 20, 0, 0, 0); },
         false,
         {{"speed.rttconsistency", "-1"}}},
        // SLA keys only when not 0; the percentile keys always.
        {"sla keys",
         [](QualityTestReport& r) {
             r.down.slaHigh = 31000;
             r.up.slaLow = 2000;
         },
         true,
         {{"act.dslahighkbps", "31000"},
          {"act.dslalowkbps", "<absent>"},
          {"act.uslahighkbps", "<absent>"},
          {"act.uslalowkbps", "2000"},
          {"act.dpctile", "0"},
          {"act.upctkbps", "0"}}},
        {"sla keys, speed",
         [](QualityTestReport& r) { r.up.slaHigh = 5; },
         false,
         {{"speed.uslahighkbps", "5"}, {"speed.dslahighkbps", "<absent>"}, {"speed.uslalowkbps", "<absent>"}}},
        {"test types",
         [](QualityTestReport& r) {
             // Type 1 shows as h for download and p for upload. The letter is followed by the
             // socket count, 4 down, and then by the info text after a space.
             r.down.testType = 1;
             r.down.socketsUsed = 4;
             r.up.testType = 1;
             r.down.info = "down-info";
             r.up.info = "up-info";
         },
         true,
         {{"act.dtesttype", "h4 down-info"}, {"act.utesttype", "p1 up-info"}}},
        {"test types, speed",
         [](QualityTestReport& r) {
             r.down.info = "down-info";
             r.up.info = "up-info";
         },
         false,
         {{"speed.dtesttype", "s1 down-info"}, {"speed.utesttype", "s1 up-info"}}},
    };
    // Every case starts from ResetTestReport, so nothing leaks between cases. In the RTT cases,
    // consistency is the minimum over the maximum in percent, 20 / 80 = 25, or -1 when the maximum
    // is 0. The route speed 1000 posts as 1000000.
    for (const auto& c : cases) {
        ResetTestReport(handle);
        c.fill(Record());
        const std::string body = Body(c.act);
        for (const auto& [key, value] : c.keys)
            EXPECT_EQ(Value(body, key), value) << c.name << ": " << key;
    }
}

// The efficiency test without ACM statistics posts the "speed." keys, with
// the speed it keeps in kbit/s read in bit/s like every other speed key.
TEST_F(SpeedReportBody, EfficiencyWithoutAcm)
{
    ReportRttResults(handle, 7, 9, 8, 40000);
    const std::vector<_PktInfo> run = {{0, 1000}, {100, 0}, {200, 3000}};
    // The arguments after the handle are speed, bandwidth, qos, maximum pause and average pause,
    // then the run. Speed and bandwidth come back in the body times 1000.
    ReportDownloadSpeedResultsKbps(handle, 25000, 30000, 987, 12, 3, run.data(), static_cast<int>(run.size()));
    // Two download sockets give "s2 ", with nothing after the space because no info was reported.
    QualityTestReportSocketsUsed(handle, 2, 0);
    const std::string body = Body(false);
    EXPECT_EQ(Value(body, "speed.dspeed"), "25000000");
    EXPECT_EQ(Value(body, "speed.uspeed"), "0");
    EXPECT_EQ(Value(body, "speed.bandwidth"), "30000000");
    EXPECT_EQ(Value(body, "speed.maxpause"), "12");
    EXPECT_EQ(Value(body, "speed.avgpause"), "3");
    EXPECT_EQ(Value(body, "speed.dtesttype"), "s2 ");
    EXPECT_EQ(Value(body, "detail.dms"), "0,200,");  // only records with bytes
    EXPECT_EQ(Value(body, "detail.dby"), "1000,3000,");
    EXPECT_EQ(body.find("&act."), std::string::npos);
    // The speed body writes nothing under act., and with no events reported no detail.xms appears.
    EXPECT_EQ(body.find("&detail.xms="), std::string::npos);
}

// Every ACM counter of both directions arrives, also at full width, and the
// summary keeps its last keys with every figure at its widest.
TEST_F(SpeedReportBody, WideFiguresReachTheServer)
{
    // Counters around two billion, close to the largest int, check that no value is cut short.
    int receiver[14], sender[10];
    for (int i = 0; i < 14; ++i)
        receiver[i] = 2000000000 + i;
    for (int i = 0; i < 10; ++i)
        sender[i] = 2100000000 + i;
    // The fourth value, 2000000003, is the route speed. Times 8 sockets it is 16000000024, beyond
    // 32 bits, and the maxroutespeed checks expect it in full.
    ReportRttResults(handle, 2000000000, 2000000001, 2000000002, 2000000003);
    ReportDownloadSpeedResultsKbps(handle, 2000000000, 2000000000, 999, 32000, 32000, nullptr, 0);
    ReportUploadSpeedResultsKbps(handle, 2000000000, 2000000000, 999, 32000, 32000, nullptr, 0);
    // Upload results carry the 14 receiver counters and download results the 10 sender counters,
    // each set with its own MTU.
    ReportUploadQualityResults(handle, nullptr, nullptr, 0, 1500, receiver);
    ReportDownloadQualityResults(handle, nullptr, nullptr, 0, 1460, sender);
    QualityTestReportSocketsUsed(handle, 8, 8);
    // A 200-character target widens the body further.
    ReportQualityTestTarget(handle, std::string(200, 's').c_str());
    Record().down.slaHigh = Record().down.slaLow = Record().up.slaHigh = Record().up.slaLow = 2000000000;
    const std::string body = Body(true);
    const char* receiverKeys[] = {"tcprxpooo", "tcprxbooo",  "tcprxpow",       "tcprxbow",    "tcprxdop",
                                  "tcprxdob",  "tcprxpdp",   "tcprxpdb",       "tcprxcrcerr", "tcprxboff",
                                  "tcprxts",   "tcprxprobe", "tcprxwinzeroup", "tcpbyteslost"};
    const char* senderKeys[] = {"tcptxrtxtmo",      "tcptxrtxfast",     "tcptxpretx",         "tcptxbretx",
                                "tcptxsndwinclose", "tcptxrcvwinupd",   "tcptxrcvacktoomuch", "tcptxrcvdupack",
                                "tcptxsndprobe",    "tcptxpersisttimeo"};
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(Value(body, std::string("act.") + receiverKeys[i]), std::to_string(receiver[i])) << i;
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(Value(body, std::string("act.") + senderKeys[i]), std::to_string(sender[i])) << i;
    // The receiver block ends with the upload MTU, the sender block with the download one.
    const size_t upMtu = body.find("&act.tcpmtu=1500");
    // The trailing "&act." shows that the download MTU is followed by more keys instead of ending
    // the body.
    const size_t downMtu = body.find("&act.tcpmtu=1460&act.");
    EXPECT_NE(upMtu, std::string::npos);
    EXPECT_NE(downMtu, std::string::npos);
    EXPECT_LT(body.find("&act.tcpbyteslost="), upMtu);
    EXPECT_LT(body.find("&act.tcptxpersisttimeo="), body.rfind("&act.tcpmtu=1460"));
    EXPECT_EQ(Value(body, "act.uslalowkbps"), "2000000000");
    EXPECT_EQ(Value(body, "act.maxroutespeed"), "16000000024");
    EXPECT_EQ(Value(body, "act.umaxroutespeed"), "16000000024");
    EXPECT_EQ(Value(body, "act.utcpforcedidle").empty(), false);
}

TEST_F(SpeedReportBody, DetailSectionsOnlyForDataThatExists)
{
    // The packet listings travel URL-encoded inside the audit text.
    const std::string downListing = URLEncodeString("\nDownload packet detail\n");
    const std::string upListing = URLEncodeString("\nUpload packet detail\n");
    // Lists every detail key plus both URL-encoded listing headers. Each one must appear exactly
    // when some present string of the case starts with it, which is what rfind(part, 0) == 0
    // tests.
    const std::vector<std::string> everyDetail = {
        "&detail.dms=", "&detail.dby=",  "&detail.xms=",  "&detail.xby=",      "&detail.dpctkbps=", "&detail.ums=",
        "&detail.uby=", "&detail.uxms=", "&detail.uxby=", "&detail.upctkbps=", downListing,         upListing};
    struct Case {
        const char* name;
        std::function<void(void*)> fill;
        std::vector<std::string> present;
    } cases[] = {
        {"nothing measured", [](void*) {}, {}},
        {"download only",
         [](void* h) {
             const _PktInfo run[] = {{5, 100}, {6, 0}};
             ReportDownloadSpeedResultsKbps(h, 1, 1, 1, 1, 1, run, 2);
         },
         {"&detail.dms=5,", "&detail.dby=100,", downListing}},
        // Event lists and percentiles belong to a direction's data times.
        {"events without data times",
         [](void* h) {
             // Download quality takes ten counters. Here its events and a percentile table are
             // given without any data-time run, and every detail key is expected to stay out.
             const int times[] = {1}, bytes[] = {2}, counters[10] = {};
             ReportDownloadQualityResults(h, bytes, times, 1, 1500, counters);
             const int table[] = {1, 2};
             ReportPercentileSpeedResults(h, 0, 50, 1, table, 2);
         },
         {}},
        {"upload with events and percentiles",
         [](void* h) {
             const _PktInfo run[] = {{5, 100}, {6, 200}};
             ReportUploadSpeedResultsKbps(h, 1, 1, 1, 1, 1, run, 2);
             // The upload takes fourteen counters. Because its run is reported first, the events,
             // the percentiles and the listing all appear.
             const int times[] = {3}, bytes[] = {1448}, counters[14] = {};
             ReportUploadQualityResults(h, bytes, times, 1, 1500, counters);
             const int table[] = {7, 8};
             // 1 selects the upload here, where 0 selected the download above, and the table
             // prints as "7,8,".
             ReportPercentileSpeedResults(h, 1, 50, 1, table, 2);
         },
         {"&detail.ums=5,6,", "&detail.uby=100,200,", "&detail.uxms=3,", "&detail.uxby=1448,", "&detail.upctkbps=7,8,",
          upListing}},
    };
    for (const auto& c : cases) {
        ResetTestReport(handle);
        c.fill(handle);
        const std::string body = Body(true);
        for (const std::string& part : everyDetail) {
            const bool wanted = std::any_of(c.present.begin(), c.present.end(),
                                            [&](const std::string& p) { return p.rfind(part, 0) == 0; });
            EXPECT_EQ(body.find(part) != std::string::npos, wanted) << c.name << ": " << part;
        }
        // The present strings are also checked whole, values included.
        for (const std::string& part : c.present)
            EXPECT_NE(body.find(part), std::string::npos) << c.name << ": no " << part;
    }
}

}  // namespace

// ---- latency under load ------------------------------------------------------------

namespace {

LoadProbeFigures GradedFigures()
{
    // Idle has one answered sample of 1500. Loaded has two answered samples, one timed out and one
    // failed with -1; the last two count as the 2 failures.
    std::vector<LoadProbeSample> idle = {{0, 1500, ProbeOutcome::Answered}};
    std::vector<LoadProbeSample> loaded = {{0, 40000, ProbeOutcome::Answered},
                                           {100, 3000000, ProbeOutcome::TimedOut},
                                           {200, -1, ProbeOutcome::Failed},
                                           {300, 2000, ProbeOutcome::Answered}};
    // The third argument, 30000, is reported as lultcp.
    return ReduceLoadProbes(idle, loaded, {30000});
}

}  // namespace

TEST(SpeedResultText, LatencyUnderLoadLastAndOnlyWhenAsked)
{
    DirectionResults off = Measured(true);
    // off never asks for the load figures, so its text has no lul keys and serves as the prefix of
    // on's text.
    off.rateSpan = 900;
    SpeedTextState s1, s2;
    const std::string plain = BuildSpeedResultText(off, 2, s1);
    EXPECT_EQ(plain.find("&lul"), std::string::npos);

    DirectionResults on = off;
    on.loadAsked = true;
    on.load = GradedFigures();
    const std::string text = BuildSpeedResultText(on, 2, s2);
    // rfind(plain, 0) == 0 checks that the text starts with plain, so the load keys come only
    // after all the others.
    ASSERT_EQ(text.rfind(plain, 0), 0u) << "the keys before stay as they were";
    // lulinc is the median minus the idle figure, 40000 - 1500 = 38500. The times and RTTs are
    // listed in sample order, with the failed sample's -1 kept.
    EXPECT_EQ(text.substr(plain.size()),
              "&lulidle=1500&lulmed=40000&lulp90=3000000&lulp99=3000000&lulinc=38500&lulgrade=B&lulrpm=1500"
              "&lulnum=4&lulfail=2&lulidlenum=1&lulidlefail=0&lultcp=30000&lult=0,100,200,300"
              "&lulrtt=40000,3000000,-1,2000");

    // Asked, but the engine had no figures: every figure reads "error".
    DirectionResults none = off;
    none.loadAsked = true;
    SpeedTextState s3;
    const std::string empty = BuildSpeedResultText(none, 2, s3);
    EXPECT_NE(empty.find("&lulidle=error&lulmed=error"), std::string::npos) << empty;
    EXPECT_NE(empty.find("&lulgrade=error"), std::string::npos) << empty;
}

TEST_F(SpeedReportBody, LatencyUnderLoadKeysOnlyWhenAsked)
{
    const _PktInfo run[] = {{5, 100}, {6, 200}};
    // Both directions get a run, so only the load figures decide whether lul keys appear.
    auto fill = [&] {
        ReportDownloadSpeedResultsKbps(handle, 1, 1, 1, 1, 1, run, 2);
        ReportUploadSpeedResultsKbps(handle, 1, 1, 1, 1, 1, run, 2);
    };
    fill();
    const std::string plain = Body(true);
    EXPECT_EQ(plain.find("lul"), std::string::npos);

    ResetTestReport(handle);
    fill();
    const LoadProbeFigures down = GradedFigures();
    LoadProbeFigures up = GradedFigures();
    up.grade = "A+";  // the one value that needs encoding
    // Null figures are refused with KELM_INVALID_PARAM. 0 selects the download and 1 the upload,
    // giving the keys their d and u prefixes, and the upload's "+" is posted as A%2B.
    ASSERT_EQ(ReportLoadProbeResults(handle, 0, nullptr), KELM_INVALID_PARAM);
    ASSERT_EQ(ReportLoadProbeResults(handle, 0, &down), 0);
    ASSERT_EQ(ReportLoadProbeResults(handle, 1, &up), 0);
    const std::string body = Body(true);
    const std::pair<const char*, const char*> keys[] = {
        {"act.dlulidle", "1500"}, {"act.dlulmed", "40000"}, {"act.dlulgrade", "B"}, {"act.dlulfail", "2"},
        {"act.dlultcp", "30000"}, {"act.ululgrade", "A%2B"}, {"act.ululp99", "3000000"},
        {"detail.dlult", "0,100,200,300,"}, {"detail.dlulrtt", "40000,3000000,-1,2000,"},
        {"detail.ululrtt", "40000,3000000,-1,2000,"}, {"act.dlult", "<absent>"}};
    // The summary figures go under act. and the lists under detail., which is why act.dlult is
    // absent. Each list ends with a comma.
    for (const auto& [key, value] : keys)
        EXPECT_EQ(Value(body, key), value) << key;
    // The keys only add to the body: with them taken out it is the plain one.
    std::string stripped;
    for (const std::string& piece : [&] {
             std::vector<std::string> pieces;
             size_t start = 0;
             while (start < body.size()) {
                 // Searching from start + 1 makes each piece begin with its own '&', so dropping a
                 // piece drops exactly one key with its value.
                 size_t end = body.find('&', start + 1);
                 if (end == std::string::npos) end = body.size();
                 pieces.push_back(body.substr(start, end - start));
                 start = end;
             }
             return pieces;
         }())
        if (piece.find("lul") == std::string::npos) stripped += piece;
    // Equal length shows that nothing besides the lul keys was added.
    EXPECT_EQ(stripped.size(), plain.size());
}

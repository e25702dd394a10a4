/*
 * Runs the efficiency test as a one-direction TCP speed test on the download engine of a
 * SpeedAdapterCore. TestInit checks the spec keys, writes the audit header and configures the
 * engine; TestStart moves the run onto the core's worker thread, which polls the engine to its
 * end, fills the report, builds the result text and sets the atomic status that GetStatus returns.
 * OnTestComplete joins that worker before reading what it wrote, then sends or skips the report,
 * posts the report id and test type, and always releases the report.
 */
#include "agent/EfficiencyTest.h"

#include "agent/Log.h"
#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/SpeedReport.h"
#include "CorvaneAPI/TcpSpeedTest.h"

#include <chrono>
#include <climits>
#include <cstdlib>


namespace {

std::string Num(int value)
{
    return std::to_string(value);
}

// As the speed test's, without the best-result keys; numusockets is only shown.
}  // namespace

CEfficiencyTest::CEfficiencyTest(CTestParams& params) : CKVRTest(params)
{
    PostMessage("Speed test created");
}

CEfficiencyTest::~CEfficiencyTest()
{
    core.Finish();
}

int CEfficiencyTest::TestInit(const char*)
{
    Log("Efficiency Test Init\n");
    const NumericKeys keys(spec, NumericKeyRanges("efficiency"));
    if (!keys.Ok()) return RefuseKeys(keys);
    testtime = keys["testtime"];
    recbuff = keys["recbuff"];
    sendbuff = keys["sendbuff"];
    uptype = GetKeyVal(spec, "uptype", "socket");
    downtype = GetKeyVal(spec, "downtype", "socket");
    rtt1 = keys["rttnumtests1"];
    rtt2 = keys["rttnumtests2"];
    rtt3 = keys["rttnumtests"];
    displayspeed = GetKeyVal(spec, "displayspeed", "app");
    numsockets = keys["numsockets"];
    numusockets = keys["numusockets"];
    testid = keys["testid"];
    groupid = keys["groupid"];
    finalreport = GetKeyVal(spec, "finalreport", "no");
    // status holds 1 once the keys pass, 4 while the worker runs, then the last state polled from
    // the engine, or 8 when the start call fails.
    status = 1;
    Log("Test Duration set as %i\n", testtime);
    SetAuditLogSectionHeader(SpeedAuditTitle({testtime, recbuff, sendbuff, uptype, downtype, displayspeed, numsockets,
                                              numusockets, rtt1, rtt2, rtt3},
                                             "")
                                 .c_str());
    Log("Test Server: %s\n", serverHost != nullptr ? serverHost : "");

    int error = TcpSpeedTestInit(0, &core.downEngine, serverHost, testtime, -1);
    if (error != 0) {
        // Cleared on failure, so OnTestComplete sees no engine and posts tot as -1.
        core.downEngine = nullptr;
        PostMessage("%%010100040001020000Downstream Initialisation Failed");
        return error;
    }
    TcpSpeedTestSetBufferSizes(core.downEngine, recbuff, sendbuff);
    TcpSpeedTestSetNumRttTests(core.downEngine, rtt1, rtt2);
    // downtype "socket" selects mode 1; any other text selects 2.
    TcpSpeedTestSetHttpTest(core.downEngine, downtype == "socket" ? 1 : 2);
    TcpSpeedTestSetTestType(core.downEngine, 1, numsockets);
    return 0;
}

int CEfficiencyTest::TestStart()
{
    return core.StartWorker([this] { EfficiencyTestThread(); });
}

void CEfficiencyTest::EfficiencyTestThread()
{
    Log("Efficiency Test Thread\n");
    status = 4;
    NewQualityTestReport(&core.report);
    int lastState = 8;  // a start that fails reads no state
    core.BeginDirection(core.downEngine);
    if (TcpSpeedTestStart(core.downEngine, static_cast<int>(startParam)) == 0) {
        lastState = PollSpeedEngine(core.downEngine, core.stopping);
        core.EndDirection();
        // Results and report entries are read only when the polled state is 7; any other end posts
        // the result line with whatever resultText holds, empty on a first run.
        if (lastState == 7) {
            DirectionResults r = DirectionResults::FromEngine(core.downEngine, true);
            resultText += BuildEfficiencyResultText(r, &acmPresent);
            ReportRttResults(core.report, r.rttMin, r.rttMax, r.rttAvg, r.route);
            // kbit/s with the "000" suffix: the same text as bit/s, without overflowing
            // an int above 2 Gbit/s.
            ReportDownloadSpeedResultsKbps(core.report, r.kbps, r.line, r.qosX10, r.longestPause, r.averagePause,
                                           r.dataTimes.empty() ? nullptr : r.dataTimes.data(),
                                           static_cast<int>(r.dataTimes.size()));
            int used = 0;
            // downSessionsUsed keeps its previous value when the engine cannot say how many
            // sockets it used.
            if (TcpSpeedTestGetSocketsUsed(core.downEngine, &used) == 0) core.downSessionsUsed = used;
            if (acmPresent)
                ReportDownloadQualityResults(core.report, r.eventBytes.empty() ? nullptr : r.eventBytes.data(),
                                             r.eventTimes.empty() ? nullptr : r.eventTimes.data(),
                                             static_cast<int>(r.eventTimes.size()), r.mtu, r.counters);
        }
    }
    // Posted on every path, before status leaves 4.
    PostMessage("%%010100010701020000100" + resultText);
    status = lastState;
}

int CEfficiencyTest::GetProgress()
{
    return core.DirectionProgress();
}

int CEfficiencyTest::GetStatus()
{
    return status;
}

int CEfficiencyTest::GetCurrentBandwidth()
{
    return SpeedAdapterCore::Bandwidth(core.downEngine);
}

std::string CEfficiencyTest::ProgressDetail()
{
    return "cbw=" + Num(GetCurrentBandwidth());
}

void CEfficiencyTest::OnTestComplete()
{
    // Joined first: the worker writes core.report, resultText and acmPresent, which are all read
    // below.
    core.JoinWorker();
    int tot = -1;
    if (core.downEngine == nullptr || TcpSpeedTestGetTestType(core.downEngine, &tot) != 0) tot = -1;
    // Any finalreport other than "no" skips the audit text and the upload and posts fixed -1 ids.
    if (finalreport != "no") {
        PostMessage("%%010100015001020000&ad=-1");
        PostMessage("%%030100012001020000&repid=-1&tot=" + Num(tot));
    } else {
        SendSpeedAuditText(*this);
        int reportId = -1;
        int group = groupid;
        if (core.report != nullptr) {
            if (groupid != -1) Log("Group ID Set %i\n", groupid);
            FillSpeedReport(core.report, groupid, testid, serverHost, core.downSessionsUsed, core.upSessionsUsed,
                            ticketValid);
            int result = -1;
            // With a report server, ACM statistics select the quality report over the speed
            // report; without one nothing is uploaded, result stays -1 and so does reportId.
            if (reportServer != nullptr && acmPresent) {
                result = SendQualityTestReport(core.report, reportServer, uniqueId, &reportId);
                Log("ACM has been detected and SendQualityTestReport has been used to submit report\n");
            } else if (reportServer != nullptr) {
                result = SendSpeedTestReport(core.report, reportServer, uniqueId, &reportId);
                Log("ACM has NOT been detected and SendSpeedTestReport has been used to submit report\n");
            }
            if (result != 0) reportId = -1;
            // The group id is re-read from the report only when the spec gave one; a failed read
            // posts -1.
            if (groupid != -1 && QualityTestReportGetTestGroupId(core.report, &group) != 0) group = -1;
        }
        if (groupid == -1) {
            PostMessage("%%030100012001020000&repid=" + Num(reportId) + "&tot=" + Num(tot));
        } else {
            Log("Group ID Fetched %i\n", group);
            PostMessage("%%030100012001020000repid=" + Num(reportId) + "&gid=" + Num(group) + "&tot=" + Num(tot));
        }
    }
    core.ReleaseReport();
}

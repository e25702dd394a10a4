/*
 * Adapter for the UDP capacity test. TestInit reads the spec keys and creates a downstream and an
 * upstream engine. TestStart runs CapTestThread, which executes the planned passes in order,
 * polling each engine until it finishes, then posting result messages and filling one report.
 * While it runs, the polling methods read currentHandle and directionLetter, which the worker
 * changes. OnTestComplete sends and releases the report. The destructor stops the engines, joins
 * the worker and deletes whatever remains.
 */
#include "agent/CapacityTest.h"
#include "agent/Version.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/TestContext.h"
#include "CorvaneAPI/UdpCapacity.h"
#include "CorvaneAPI/UdpCapacityReport.h"

CCapacityTest::CCapacityTest(CTestParams& params) : CKVRTest(params)
{
    PostMessage("Cap test created");
}

CCapacityTest::~CCapacityTest()
{
    stopping = true;
    // The engines are stopped before the passes' thread is joined, so its polling ends.
    if (testHandle) UDPCapacityTestStop(static_cast<CapacityTest*>(testHandle));
    if (upstreamHandle) UDPCapacityTestStop(upstreamHandle);
    if (worker.joinable()) worker.join();
    if (testHandle) {
        UDPCapacityTestDelete(static_cast<CapacityTest*>(testHandle));
        testHandle = nullptr;
        PostMessage("Down Handle Deleted");
    }
    if (upstreamHandle) {
        UDPCapacityTestDelete(upstreamHandle);
        upstreamHandle = nullptr;
        PostMessage("Upstream Handle Deleted");
    }
    // The report is still held only when OnTestComplete did not run, since that method releases it
    // and nulls the pointer.
    if (report) ReleaseCapacityTestReport(report);
}

int CCapacityTest::TestInit(const char* /*uniqueId*/)
{
    PostMessage("Test Init Entered");
    std::string header =
        "\nCapacity Test Related Information\n----------------\nTarn Version: " + std::to_string(curVer.load()) +
        "\nTarn Build: " + std::to_string(buildNum.load()) + "\n----------------\n\n";
    SetAuditLogSectionHeader(header.c_str());

    // When a key falls outside the "capacity" ranges, TestInit returns RefuseKeys's result before
    // any engine exists.
    const NumericKeys keys(spec, NumericKeyRanges("capacity"));
    if (!keys.Ok()) return RefuseKeys(keys);
    packetSize = keys["udppacketsize"];
    // The initial-bandwidth keys are scaled by 8: a key of 200 gives 1600.
    initialDownKbps = 8 * keys["udpinitialbandwidth"];
    initialUpKbps = 8 * keys["udpinitialubandwidth"];
    maxDownDataRate = keys["udpmaxbandwidth"];
    maxUpDataRate = keys["udpmaxubandwidth"];
    confirmations = keys["confirmations"];
    lossWait = keys["losswait"];
    // The loss keys are scaled by 100 into the header's 0.01 % units: a key of 5 gives 500.
    significantLoss = 100 * keys["significantloss"];
    noLoss = 100 * keys["noloss"];
    if (noLoss == 0) noLoss = 10;
    specId = keys["testid"];
    groupId = keys["groupid"];
    // Any value other than "yes" disables the direction, and a missing key counts as "yes".
    doDownload = GetKeyVal(spec, "dodownload", "yes") == "yes" ? 1 : 0;
    doUpload = GetKeyVal(spec, "doupload", "yes") == "yes" ? 1 : 0;
    status = TEST_STATUS_INITIALISING;

    CapacityTest* down = nullptr;
    int rc = UDPCapacityTestInit(0, &down, serverHost, packetSize, initialDownKbps, spare1, spare2, -1);
    // The handle is stored before rc is checked, so the destructor deletes whatever the engine
    // library returned even when init fails.
    testHandle = down;
    if (rc != 0) return rc;
    rc = UDPCapacityTestInit(1, &upstreamHandle, serverHost, packetSize, initialUpKbps, spare1, spare2, -1);
    if (rc != 0) return rc;
    for (CapacityTest* engine : {down, upstreamHandle})
        UDPCapacityTestSetLossConfirmation(engine, confirmations, lossWait, significantLoss, noLoss);
    UDPCapacityTestSetMaxDataRate(down, maxDownDataRate);
    UDPCapacityTestSetMaxDataRate(upstreamHandle, maxUpDataRate);
    return 0;
}

int CCapacityTest::TestStart()
{
    // The destructor joins this thread, so it must not outlive the adapter.
    worker = std::thread(InThisTest([this] { CapTestThread(); }));
    return 0;
}

void CCapacityTest::CapTestThread()
{
    testName = "capacity";
    status = TEST_STATUS_TESTING;
    lastSummaryCount = -1;
    reportId = 0;
    NewCapacityTestReport(&report);

    CapacityTest* down = static_cast<CapacityTest*>(testHandle);
    struct Pass {
        CapacityTest* engine;
        bool upstream;
    };
    std::vector<Pass> plan;
    if (doDownload && !doUpload)
        plan = {{down, false}};
    else if (doUpload && !doDownload)
        plan = {{upstreamHandle, true}};
    else
        plan = {{down, false}, {upstreamHandle, true}};  // both, or neither: both
    // Before the first pass starts, the polling methods already query the first engine of the
    // plan.
    currentHandle = plan.front().engine;

    bool announced = false;
    int engineStatus = TEST_STATUS_FAILED;
    for (size_t i = 0; i < plan.size() && !stopping; ++i) {
        const Pass& pass = plan[i];
        const char* word = pass.upstream ? "up" : "down";
        {
            std::lock_guard<std::mutex> lock(directionMutex);
            // A char, not a literal: g++ 12 at -O3 flags a short literal assign (false -Wrestrict).
            directionLetter = pass.upstream ? 'u' : 'd';
        }
        // The direction is announced once at the start of the first pass, and again after a pass
        // that leaves more directions (announced is reset below).
        if (!announced) {
            AuditLog(pass.upstream ? "Direction set to Up\n" : "Direction set to Down\n");
            PostMessage(std::string("%%010100010401020025tt=cpd=") + word);
            announced = true;
        }

        // The status is reset for each pass, so an engine that fails to start reports
        // TEST_STATUS_FAILED.
        engineStatus = TEST_STATUS_FAILED;
        if (UDPCapacityTestStart(pass.engine, int(startParam)) == 0) {
            // Polls every 100 ms until the engine reaches processing or later, its status cannot
            // be read, or the adapter is stopping.
            while (!stopping) {
                if (UDPCapacityTestGetStatus(pass.engine, &engineStatus) != 0) break;
                if (engineStatus >= TEST_STATUS_PROCESSING) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        if (stopping) break;
        if (engineStatus == TEST_STATUS_COMPLETE) {
            AuditLog("Test Comp Cap CC \n");
            resultText = ResultText(pass.engine, pass.upstream);
            FillReport(pass.engine, pass.upstream);
        }

        // Only the last pass omits "&init=01" and the follow-up message, and it sets
        // moreDirections to 0.
        if (i + 1 == plan.size()) {
            moreDirections = 0;
            PostMessage("%%010100010701020000100" + resultText);
        } else {
            moreDirections = 1;
            PostMessage("%%010100010701020000100" + resultText + "&init=01");
            PostMessage("%%010100010101020000");
            announced = false;
        }
        currentHandle = upstreamHandle;
    }
    // The test status is that of the last pass that ran.
    status = engineStatus;
}

std::string CCapacityTest::ResultText(CapacityTest* engine, bool upstream)
{
    std::string text = std::string("&dir=") + (upstream ? "up" : "down");
    int kbps = 0, qos = 0, r1 = 0, r2 = 0;
    if (UDPCapacityTestGetLastResult(engine, &kbps, &qos, &r1, &r2) == 0)
        text += "&bw=" + std::to_string(kbps) + "&qos=" + std::to_string(qos / 10);
    else
        text += "&bw=-1&qos=-1&pps=-1";
    int size = 0;
    if (UDPCapacityTestGetPacketSize(engine, &size) == 0)
        text += "&fps=" + std::to_string(size);
    else
        text += "&fps=0";
    int *targets = nullptr, *achieved = nullptr, count = 0;
    unsigned* losses = nullptr;
    int lastAchieved = -1;
    // pps comes from the last achieved rate. Without detail entries it is -1, which GetFinalPps
    // turns into 0.
    if (UDPCapacityTestGetTestDetail(engine, &targets, &achieved, &losses, &count) == 0 && count > 0)
        lastAchieved = achieved[count - 1];
    text += "&pps=" + std::to_string(GetFinalPps(lastAchieved, size));
    return text;
}

void CCapacityTest::FillReport(CapacityTest* engine, bool upstream)
{
    int kbps = 0, qos = -1, r1 = -1, r2 = -1, size = 0;
    UDPCapacityTestGetLastResult(engine, &kbps, &qos, &r1, &r2);
    UDPCapacityTestGetPacketSize(engine, &size);
    int *targets = nullptr, *achieved = nullptr, count = 0;
    unsigned* losses = nullptr;
    UDPCapacityTestGetTestDetail(engine, &targets, &achieved, &losses, &count);
    for (int i = 0; i < count; ++i) {
        AuditLog("Target BW: %i\n", targets[i]);
        AuditLog("Ach BW: %i\n", achieved[i]);
        AuditLog("Loss: %i\n", int(losses[i]));
    }
    int finalPps = GetFinalPps(count > 0 ? achieved[count - 1] : -1, size);
    int timesCount = 0;
    const _PktInfo* times = nullptr;
    UDPCapacityTestGetDataTimes(engine, &timesCount, &times);
    // A null time list is reported as an empty one.
    if (!times) timesCount = 0;
    if (!report) return;
    if (upstream)
        ReportUpstreamCapacityResults32(report, kbps, qos, r1, r2, finalPps, size, times, timesCount);
    else
        ReportDownstreamCapacityResults32(report, kbps, qos, r1, r2, finalPps, size, times, timesCount);
    // Losses arrive as unsigned and the report takes int, hence the copy. With no loss array the
    // list is empty.
    std::vector<int> lossList(losses, losses + (losses ? count : 0));
    ReportCapacityDetail(report, upstream ? 1 : 0, targets, achieved, lossList.data(), count);
    ReportCapacityDataRateLimit(report, upstream ? 1 : 0, upstream ? maxUpDataRate : maxDownDataRate);
}

int CCapacityTest::GetProgress()
{
    CapacityTest* engine = currentHandle;
    int percent = 0;
    // -1 means there is no engine yet or its progress could not be read.
    if (!engine || UDPCapacityTestGetProgress(engine, &percent) != 0) return -1;
    return percent;
}

int CCapacityTest::GetStatus()
{
    return status;
}

void CCapacityTest::OnTestComplete()
{
    if (report) {
        // groupId -1 means no group: none is set on the report and none is fetched after sending.
        if (groupId != -1) {
            CapacityTestReportSetTestGroupId(report, groupId);
            AuditLog("Group ID Set %i\n", groupId);
        }
        CapacityTestReportSetProxyDetected(report, ticketValid ? 1 : 0);
        ReportCapacityTestSpecId(report, specId);
        ReportCapacityTestTarget(report, serverHost);
        // reportId is -1 when sending fails, and PostReportIds receives that value.
        if (SendCapacityTestReport(report, serverHost, uniqueId, &reportId) != 0) reportId = -1;
        if (groupId != -1) {
            if (CapacityTestReportGetTestGroupId(report, &groupId) != 0) groupId = -1;
            AuditLog("Group ID Fetched %i\n", groupId);
        }
        ReleaseCapacityTestReport(report);
        // Nulled so the destructor does not release the report a second time.
        report = nullptr;
    }
    PostAuditText("error");
    PostReportIds(reportId, groupId, groupId != -1);
}

int CCapacityTest::GetCurrentBandwidth()
{
    CapacityTest* engine = currentHandle;
    int kbps = -1;
    if (!engine || UDPCapacityTestGetCurrentBW(engine, &kbps) != 0) return -1;
    return kbps;
}

std::string CCapacityTest::GetSummaryResults()
{
    CapacityTest* engine = currentHandle;
    int count = 0;
    if (!engine || UDPCapacityTestGetSummaryDataCount(engine, &count) != 0) return "";
    // Returns text only when the engine has a new summary entry since the previous call, so each
    // entry is sent once.
    if (count == lastSummaryCount) return "";
    lastSummaryCount = count;
    int target = 0, achieved = 0, loss = 0;
    if (UDPCapacityTestGetSummaryTestData(engine, count - 1, &target, &achieved, &loss) != 0) return "";
    // The engine's own size: it replaces one it cannot use.
    int size = packetSize;
    if (UDPCapacityTestGetPacketSize(engine, &size) != 0 || size < 1) size = std::max(packetSize, 1);
    // Bits per packet: a target of 96000 at size 1200 gives 96000 / 9600 = 10 packets per second.
    double bytesPerPacket = 8.0 * size;
    return "&tc=" + std::to_string(count) + "&tbw=" + std::to_string(target) + "&abw=" + std::to_string(achieved) +
           "&ls=" + RoundNumber(loss / 100.0, 2) + "&tpktps=" + RoundNumber(target / bytesPerPacket, 0) +
           "&apktps=" + RoundNumber(achieved / bytesPerPacket, 0);
}

std::string CCapacityTest::getDirection()
{
    std::lock_guard<std::mutex> lock(directionMutex);
    // Returned as a copy under the mutex because the worker may be changing the letter. It is
    // empty before the first pass.
    return directionLetter;
}

std::string CCapacityTest::ProgressDetail()
{
    // An example result is "cbw=1500&tc=3&tbw=...&d=d", where the summary part is empty when no
    // new entry exists.
    return "cbw=" + std::to_string(GetCurrentBandwidth()) + GetSummaryResults() + "&d=" + getDirection();
}

std::string CCapacityTest::TestFailed(std::string text)
{
    return text;
}

// For example, 100000 bit/s at 1200 bytes gives 100000 / 9600 = 10.42, rounded up to 11.
int CCapacityTest::GetFinalPps(int achievedBps, int packetSize)
{
    if (achievedBps < 0 || packetSize < 1) return 0;
    return int(std::ceil(float(achievedBps) / (8.0f * float(packetSize))));
}

#pragma once
// Adapters of the TCP speed engine for the page: "speed" runs download and/or
// upload, "efficiency" a download only with a shorter result text.
#include "agent/KVRTest.h"
#include "CorvaneAPI/LoadProbe.h"
#include "CorvaneAPI/Utils.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Sessions used per direction, reported with the next posted report.

struct SpeedAuditSettings {
    int testtime, recbuff, sendbuff;
    std::string uptype, downtype, displayspeed;
    int numsockets, numusockets, rtt1, rtt2, rtt3;
};
// The audit title block; the efficiency test passes no best-result lines.
std::string SpeedAuditTitle(const SpeedAuditSettings& settings, const std::string& rbrLines);
// Polls every 100 ms until the engine state is 5 or more; returns it.
// Once `stopping` is set it stops the engine first, so a stopping agent never waits out a run.
int PollSpeedEngine(void* engine, const std::atomic<bool>& stopping);
// The 150 message with the audit section, when there is one.
void SendSpeedAuditText(CKVRTest& test);
void FillSpeedReport(void* report, int groupid, int testid, const char* target, int down, int up, bool proxy);

// "&sa=...&sas=...&ha=..." over the valid run of one direction.
std::string SpeedAnalysisText(const _PktInfo* run, int count);

// The engine results of one direction, as the result text needs them; the
// getters of the engine fill it, tests fill it directly. A false `*Ok` field
// stands for a getter that failed.
struct DirectionResults {
    bool download = true;
    bool bwOk = false;
    int kbps = 0, qosX10 = 0;
    bool lineOk = false;
    int line = 0, longestPause = 0, averagePause = 0;
    bool routeOk = false;
    int route = 0;
    bool idleOk = false;
    int forcedIdleX10 = 0;
    bool pctOk = false;
    int percentile = 0, percentileKbps = 0;
    std::vector<int> pcTable;
    bool concOk = false;
    int concurrentX10 = 0;
    int http = -1;  // -1: getter failed
    bool slaOk = false;
    int slaHigh = 0, slaLow = 0;
    int mtu = 0;
    bool countersOk[14] = {};
    int counters[14] = {};  // sender (download, 10) or receiver (upload, 14) counters
    bool eventsOk = false;
    std::vector<int> eventTimes, eventBytes;
    bool rttOk = false;
    int rttMin = 0, rttAvg = 0, rttMax = 0;
    std::vector<int> rttSamples;
    bool dataOk = false;
    std::vector<_PktInfo> dataTimes;
    int rateSpan = 0;  // ms; 0 when the getter failed
    bool loadAsked = false;  // the latency keys follow only when the test asked for probes
    LoadProbeFigures load;   // all "error" when the getter failed

    static DirectionResults FromEngine(void* engine, bool download, bool loadAsked = false);
};

// Running figures across the directions of one speed test.
struct SpeedTextState {
    std::vector<int> routeSpeeds;
    int rttMin = 0, rttMax = 0;  // 0 until the first sample
    bool rttSeen = false;        // a sample of 0 ms is a sample too
    bool acmPresent = false;
    int lastRttAverage = 0;
};

// Result text of one finished direction of the speed test.
std::string BuildSpeedResultText(const DirectionResults& r, int sessionsUsed, SpeedTextState& state);
// Result text of the efficiency test; sets *acm when an MTU was reported.
std::string BuildEfficiencyResultText(const DirectionResults& r, bool* acm);

// What both speed adapters own: their engines, the report their worker fills
// and the worker itself. Finish joins the worker before any of the rest goes
// away; an adapter calls it first in its destructor, while its own fields live.
class SpeedAdapterCore {
public:
    SpeedAdapterCore() = default;
    SpeedAdapterCore(const SpeedAdapterCore&) = delete;
    SpeedAdapterCore& operator=(const SpeedAdapterCore&) = delete;
    ~SpeedAdapterCore() { Finish(); }

    // 0, or KELM_NO_RESOURCE when no thread can be started.
    int StartWorker(std::function<void()> body);
    void JoinWorker();
    void ReleaseReport();
    // Asks the worker to stop its engine and start no other direction, then
    // joins it and frees the engines.
    void Finish();
    bool Stopping() const { return stopping.load(); }

    // Of a running engine: percent done (0 when unknown), kbit/s now (-1 when unknown).
    static int Progress(void* engine);
    static int Bandwidth(void* engine);

    // The direction being run. Its progress never goes back: an engine that
    // has ended reads 0, so from the end of a direction it reads 100 until
    // the next one begins.
    void BeginDirection(void* engine);
    void EndDirection();
    int DirectionProgress();
    void* CurrentEngine();

    void* downEngine = nullptr;
    void* upEngine = nullptr;
    void* report = nullptr;
    // Sessions each direction used, for this test's report.
    std::atomic<int> downSessionsUsed{0};
    std::atomic<int> upSessionsUsed{0};

    std::atomic<bool> stopping{false};

private:
    std::thread worker;
    std::mutex directionMutex;
    void* currentEngine = nullptr;  // under directionMutex, with the two below
    int directionBest = 0;
    bool directionEnded = false;
};

class CSpeedTest : public CKVRTest {
public:
    explicit CSpeedTest(CTestParams& params);
    ~CSpeedTest() override;
    int TestInit(const char* uniqueId) override;
    int TestStart() override;
    int GetProgress() override;
    int GetStatus() override;
    void OnTestComplete() override;
    int GetCurrentBandwidth() override;
    std::string getDirection() override;
    std::string ProgressDetail() override;

private:
    void SpeedTestThread();
    void FinishDirection(void* engine, bool download);

    SpeedAdapterCore core;
    int testtime = 8000, recbuff = 65535, sendbuff = 65535;
    std::string uptype = "socket", downtype = "socket", displayspeed = "app";
    int rtt1 = 3, rtt2 = 2, rtt3 = 3, numsockets = 2, numusockets = 2;
    int testid = -2, groupid = -1, rbr = 2, dpctmbps = 0, upctmbps = 0, dpctile = 0, upctile = 0;
    int lulprobe = 0;  // ms between latency probes during the transfer, 0 none
    std::string dodownload = "yes", doupload = "yes";
    int downSessions = 0, upSessions = 0;
    std::string direction;
    std::string resultText;
    SpeedTextState textState;
    std::atomic<int> status{0};
};

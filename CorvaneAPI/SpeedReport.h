#pragma once
// The TCP speed test report: one record per test collecting both directions,
// posted once with the "act." summary (speed test, or efficiency with ACM
// statistics) or the "speed." summary (efficiency without them).
// The handle is the record's address; every call returns 0 or a negative
// KelmTestError code (-3 for a handle that is not a live record).
#include "CorvaneAPI/LoadProbe.h"
#include "CorvaneAPI/Utils.h"
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t QUALITY_REPORT_TAG = 0x8932A783;

struct QualityResults {
    std::vector<int> eventTimes;
    std::vector<int> eventBytes;
    int eventCount = 0;
    int mtu = 0;
    int sender[10] = {};    // retransmit timeouts ... persist timeouts
    int receiver[14] = {};  // packets out of order ... bytes lost
};

struct SpeedResults {
    int kbpsScale = 0;
    int speed = 0;
    int lineSpeed = 0;
    int16_t qos = -10;
    int16_t longestPause = -1;
    int averagePause = -1;
    int concurrentTcp = 0;  // tenths
    int forcedIdle = 0;     // tenths of a percent
    std::vector<_PktInfo> dataTimes;
    int testType = 0;
    int socketsUsed = 0;
    std::string info;
    int percentile = 0;
    int percentileSpeed = 0;
    std::vector<int> pcTable;
    int slaHigh = 0;
    int slaLow = 0;
    bool hasQuality = false;
    QualityResults quality;
    // Latency under load, only when the test asked for it: the figures' keys and values, and the per-probe lists.
    std::vector<std::pair<std::string, std::string>> loadKeys;
    std::vector<int> loadAtMs, loadRttUs;
};

struct QualityTestReport {
    uint32_t tag = 0;
    std::string sessionId;
    std::string target;
    bool hasTarget = false;
    int rttAverage = -1, rttMin = -1, rttMax = -1;
    int routeSpeed = -1;
    SpeedResults down, up;
    int reportId = 0;
    int groupId = 0;
    int specId = 0;
    uint8_t proxyDetected = 0;
};

int NewQualityTestReport(void** out);
int ResetTestReport(void* handle);
int ReleaseQualityTestReport(void* handle);
int ReportRttResults(void* handle, int minimum, int maximum, int average, int routeSpeed);
int ReportQualityTestTarget(void* handle, const char* name);
int QualityTestReportSocketsUsed(void* handle, int down, int up);
int QualityTestReportSetProxyDetected(void* handle, int flag);
int QualityTestReportTestSpecId(void* handle, int id);
int QualityTestReportSetTestGroupId(void* handle, int id);
int QualityTestReportGetTestGroupId(void* handle, int* out);
int ReportDownloadSpeedResults(void* handle, int speed, int line, int qos, int longestPause, int averagePause,
                               const _PktInfo* dataTimes, int count);
int ReportDownloadSpeedResultsKbps(void* handle, int speed, int line, int qos, int longestPause, int averagePause,
                                   const _PktInfo* dataTimes, int count);
int ReportUploadSpeedResultsKbps(void* handle, int speed, int line, int qos, int longestPause, int averagePause,
                                 const _PktInfo* dataTimes, int count);
// sender: the ten sender counters in record order.
int ReportDownloadQualityResults(void* handle, const int* eventBytes, const int* eventTimes, int eventCount, int mtu,
                                 const int sender[10]);
// receiver: the fourteen receiver counters in record order.
int ReportUploadQualityResults(void* handle, const int* eventBytes, const int* eventTimes, int eventCount, int mtu,
                               const int receiver[14]);
int ReportPercentileSpeedResults(void* handle, int upload, int percentile, int speed, const int* table, int length);
// Latency under load of a direction ("act.dlulmed" .. in the summary, "detail.dlult" and "detail.dlulrtt").
int ReportLoadProbeResults(void* handle, int upload, const LoadProbeFigures* figures);
int SendQualityTestReport(void* handle, const char* server, const char* sessionId, int* reportId);
int SendSpeedTestReport(void* handle, const char* server, const char* sessionId, int* reportId);

// The whole body as posted ("act." when act is set, else "speed."), for
// inspection; -3 for an invalid handle.
int FormatSpeedReportBody(void* handle, bool act, std::string& out);

#pragma once
// The capacity test's report: both directions' results collected in one
// record and posted to the test server as summary, per-stream detail lists and
// the audit log.
#include <cstdint>
#include <string>
#include <vector>

#include "CorvaneAPI/Http.h"
#include "CorvaneAPI/Net.h"
#include "CorvaneAPI/Utils.h"

struct ReportHeader;

constexpr uint32_t CAPACITY_REPORT_TAG = 0x16902543;

struct CapacityResults {
    int32_t capacity = -1;  // kbit/s
    int16_t qosX10 = -1;
    int16_t reserved1 = -1;
    int16_t reserved2 = -1;
    int32_t finalPackets = -1;  // packets/s
    int16_t packetSize = -1;
    int32_t dataRateLimit = 0;  // bit/s
    std::vector<_PktInfo> dataTimes;
    std::vector<int32_t> targets;   // bit/s per stream
    std::vector<int32_t> achieved;  // bit/s per stream, -1 when none
    std::vector<int32_t> losses;    // 0.01 % per stream
};

struct CapacityTestReport {
    uint32_t tag = 0;
    std::string sessionId;
    std::string target;
    int32_t reportId = -1;
    int32_t groupId = 0;
    int32_t specId = 0;
    uint8_t proxyDetected = 0;
    CapacityResults downstream;
    CapacityResults upstream;
    ReportHeader* header = nullptr;  // not owned
};

int NewCapacityTestReport(CapacityTestReport** out);
int ResetCapacityTestReport(CapacityTestReport* r);
int ReleaseCapacityTestReport(CapacityTestReport* r);
int GetCapacityReportFromHandle(CapacityTestReport* r, CapacityTestReport** out);

int CapacityTestReportSetTestGroupId(CapacityTestReport* r, int groupId);
int CapacityTestReportGetTestGroupId(CapacityTestReport* r, int* groupId);
int CapacityTestReportSetProxyDetected(CapacityTestReport* r, int detected);
int ReportCapacityTestSpecId(CapacityTestReport* r, int specId);
int ReportCapacityTestTarget(CapacityTestReport* r, const char* target);

int ReportDownstreamCapacityResults32(CapacityTestReport* r, int kbps, int qosX10, int reserved1, int reserved2,
                                      int finalPps, int packetSize, const _PktInfo* dataTimes, int count);
int ReportUpstreamCapacityResults32(CapacityTestReport* r, int kbps, int qosX10, int reserved1, int reserved2,
                                    int finalPps, int packetSize, const _PktInfo* dataTimes, int count);
int ReportCapacityDetail(CapacityTestReport* r, int upstream, const int* targets, const int* achieved,
                         const int* losses, int count);
int ReportCapacityDataRateLimit(CapacityTestReport* r, int upstream, int kBytesPerSecond);

// Posts the report to server ("host" or "host:port"); *reportId is the
// server's report id, -1 when the post failed. Returns 0 or a handle error.
int SendCapacityTestReport(CapacityTestReport* r, const char* server, const char* sessionId, int* reportId);
// Body writer: summary, detail lists, audit log; returns the byte count.
int SendCapacityResults(SOCK* socket, void* report);
long DecodeCapacityTestId(const char* body, int length, void* report, HTTP_SESSION* request);

// Section formatters (index, buffer, report).
int FormatCapacitySummaryReport(int index, char* buffer, void* report);
enum CapacityDetailList { CAP_DETAIL_TARGETS = 0, CAP_DETAIL_ACHIEVED = 1, CAP_DETAIL_LOSSES = 2 };
int FormatUdpCapDetailTestInfo(int index, char* buffer, int list, int downstream, CapacityTestReport* r);
int FormatUdpCapDetailDtg(int index, char* buffer, void* report);
int FormatUdpCapDetailDac(int index, char* buffer, void* report);
int FormatUdpCapDetailDls(int index, char* buffer, void* report);
int FormatUdpCapDetailUtg(int index, char* buffer, void* report);
int FormatUdpCapDetailUac(int index, char* buffer, void* report);
int FormatUdpCapDetailUls(int index, char* buffer, void* report);

#pragma once
// Report machinery shared by every engine: section formatters and their sender,
// the common report header, the audit-log sections, posting to a test server,
// the reply decoder, error events and the network-statistics keys.
//
// A report body is form-encoded text built from sections. A section formatter is
// called with index 0, 1, 2, ... and appends one piece per call at `buffer`,
// returning the number of characters written (0 is allowed) or a negative value
// to end the section (what that last call wrote is dropped). Every body is
// formatted twice (once to count, once to send), so a formatter must produce the
// same text for the same index and context.
//
// Room per call: REPORT_PIECE_MAX bytes plus the NUL. Only a first piece (index 0
// of a section) may be larger, up to REPORT_SECTION_BUFFER - 1 bytes; it is sent alone.
#include "CorvaneAPI/Http.h"
#include "CorvaneAPI/Net.h"
#include "CorvaneAPI/Server.h"
#include "CorvaneAPI/Utils.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

constexpr int REPORT_SECTION_BUFFER = 1280;
constexpr int REPORT_PIECE_MAX = 319;

typedef int (*ReportFormatter)(int index, char* buffer, void* context);

// Optional header record of a report; null in the agent's own tests.
struct ReportHeader {
    Server* server = nullptr;
    int groupId = 0;
    int specId = 0;
    uint8_t proxyDetected = 0;
    std::vector<std::string> extras;  // each added as "&" + text
};

// Written by whichever test posts; two tests may run at once.
struct SummaryResults {
    std::atomic<int> testId{0};
    std::atomic<int> runTime{0};  // seconds, at the moment of posting
};
extern SummaryResults ZEZESummaryResults;

extern const char* const ResultsURL;  // "vantor/VantorServer/report"

// ---- sections ----

// Sends one section on the socket; with a null socket only counts. Returns the
// byte count of the section (also when a send failed).
int SendReportSection(SOCK* socket, ReportFormatter formatter, void* context);
int SendAndLogReportSection(SOCK* socket, ReportFormatter formatter, void* context);

// The same flush rule over any byte sink. The sink returns the bytes it took
// (fewer is a short send, negative a failure). An empty sink only counts.
using ReportSink = std::function<int(const char* data, int length)>;
int SendReportSectionTo(const ReportSink& sink, ReportFormatter formatter, void* context);

// Common header: "plugin=...&src=act&ip=...&pxy=...&testto=...&testspecid=...&sid=..."
// and the optional keys after it. Writes at most capacity - 1 characters and a
// NUL; returns the length written.
int FormatReportHeader(char* buffer, const ReportHeader* header, const char* plugin, const char* target, int specId,
                       int groupId, const char* sessionId, bool proxy, size_t capacity = REPORT_SECTION_BUFFER);

// The audit header ("&detail.console=" + encoded machine lines) and the audit
// text, 20 log bytes URL-encoded per piece.
int FormatAuditLogHeader(int index, char* buffer, void* context);
int FormatAuditLog(int index, char* buffer, void* context);
int SendAuditLog(SOCK* socket, void* context);
int SendAuditLogHeader(SOCK* socket, void* context);

// ---- posting and replies ----

// Reply decoder: report id from "mssid=", group id from a later "testid=";
// both -1 when absent. Returns 1, 0 when memory ran out.
int DecodeTestIds(const char* body, long length, int* reportId, int* groupId, HTTP_SESSION* request);
// HTTP callback form writing into ZEZESummaryResults.
long DecodeTestId(const char* body, int length, void* userData, HTTP_SESSION* request);

// Posts a report to the server record's host and HTTP port. Returns the HTTP
// status, 0 when nothing was sent.
int POSTTestResults(Server* server, const char* name, HttpBodyWriter bodyWriter, HttpCallback replyDecoder,
                    void* context, ReportHeader* header);

// ---- error events ----

struct ErrorRecord {
    int type = 0;
    int index = 0;
    std::string plugin;
    std::string kind;
    std::string description;
    std::string target;  // empty: no "&testto="
};

int PostErrorEvent(Server* server, int type, int index, const char* target);
int PostGeneralError(Server* server, int type, int index, const char* plugin, const char* kind, const char* description,
                     const char* target);
int SendV8ErrorLog(SOCK* socket, void* errorRecord);
int FormatErrorHeader(int index, char* buffer, void* errorRecord);
const char* GetErrorDescription(int type, int index);
const char* GetErrorPluginName(int type);

// ---- identity, listeners, tasks ----

std::string GetSessionId();
void SetLastSummaryResultsString(const char* text);
void OnTestEnd(int mssid);
using TestEndListener = std::function<void(const std::string& text)>;
void SetTestEndListener(TestEndListener listener);
void SetTestId(int id);
int GetTestId();
void ResetTestId();

// ---- network statistics, Wi-Fi, legacy keys ----

void LatchNetStats();
void GetNetStats(int* downSec, int* upSec, int* downPcX10, int* http3xxSec, int* http4xxSec, int* http5xxSec,
                 int* httpQxxSec);
int FormatActNetStats(char* buffer, const char* prefix, size_t capacity = REPORT_SECTION_BUFFER);
int AddLegacyAgentNameToString(char* buffer, size_t capacity = REPORT_PIECE_MAX + 1);
int AddWiFiInfoToString(char* buffer, size_t capacity = REPORT_PIECE_MAX + 1);
int GetConcurrentTCPX10(int route, int line);
int GetTCPForcedIdleX10(int route, int line);

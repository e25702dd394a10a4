#pragma once
// The VoIP test's report: summary of both directions with the SIP and
// round-trip times, per-packet jitter and loss lists, and the audit log
// followed by a per-packet listing of send and receive times. The sections
// read the engine's record directly.
#include "CorvaneAPI/Http.h"
#include "CorvaneAPI/Net.h"

struct VoIPTest;

// Posts the report to the test's report server; returns the HTTP status (0 when nothing was sent).
int SendVoipTestResults(VoIPTest* test);
// Body writer: summary, per-packet sections, audit log and listing; returns the byte count.
int SendV8VoipResults(SOCK* socket, void* test);
int SendV8DetailedVoipReport(SOCK* socket, void* test);
int SendVoipConsoleLog(SOCK* socket, void* test);
long DecodeVoIPTestId(const char* body, int length, void* test, HTTP_SESSION* request);

// "NA", "Err", "Y" or "N".
const char* GetSIPAlgResult(const VoIPTest* test);
int FormatV8VoipHeader(char* buffer, VoIPTest* test);

// Section formatters (index, buffer, test).
int FormatV8SummaryVoipReport(int index, char* buffer, void* test);
int FormatV8VoipUploadJitterReport(int index, char* buffer, void* test);
int FormatV8VoipDownloadJitterReport(int index, char* buffer, void* test);
int FormatV8VoipUploadLossReport(int index, char* buffer, void* test);
int FormatV8VoipDownloadLossReport(int index, char* buffer, void* test);
int FormatVoipLogUploadDetail(int index, char* buffer, void* test);
int FormatVoipLogDownloadDetail(int index, char* buffer, void* test);

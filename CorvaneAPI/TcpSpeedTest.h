// TCP speed test engine: one instance measures one direction (0 download,
// 1 upload) against a test server, with one or several parallel sessions, over
// the server's socket protocol or HTTP. The handle is the instance's address;
// every call returns 0 or a negative KelmTestError code.
#pragma once

#include "CorvaneAPI/LoadProbe.h"
#include "CorvaneAPI/TestError.h"
#include "CorvaneAPI/Utils.h"

// Creation and control.
// Longest duration (ms) and most sessions of one run: every millisecond has a
// counter and every session but the first a thread.
constexpr int TCP_SPEED_MAX_DURATION_MS = 600000;
constexpr int TCP_SPEED_MAX_SESSIONS = 64;

int TcpSpeedTestInit(int direction, void** handle, const char* serverName, int duration, int verbose);
int TcpSpeedTestSetBufferSizes(void* handle, int receive, int send);
int TcpSpeedTestSetHttpTest(void* handle, int setting);  // 0 socket, 1 socket then HTTP, 2 HTTP
int TcpSpeedTestSetNumRttTests(void* handle, int before, int after);
int TcpSpeedTestSetTestType(void* handle, int type, int sessions);
int TcpSpeedTestSetPercentileTarget(void* handle, int percentile, int megabits);
// Times a connect to the server every intervalMs during the transfer, after a
// second of the same before it; 0 (the default) makes none, 1..9 run at 10.
int TcpSpeedTestSetLoadProbe(void* handle, int intervalMs);
int TcpSpeedTestStart(void* handle, int join);
int TcpSpeedTestStop(void* handle);
int TcpSpeedTestDelete(void* handle);

// Live figures.
int TcpSpeedTestGetStatus(void* handle, int* state);
int TcpSpeedTestGetProgress(void* handle, int* percent);
int TcpSpeedTestGetCurrentBW(void* handle, int* kbps);

// Results: -1 while running, the last error after a failure, -7 without results.
int TcpSpeedTestGetLastResult(void* handle, int* kbps, int* qosX10);
int TcpSpeedTestGetLineSpeed(void* handle, int* lineKbps, int* longestPause, int* averagePause);
int TcpSpeedTestGetRouteSpeed(void* handle, int* kbps);
int TcpSpeedTestGetRtt(void* handle, int* minimum, int* average, int* maximum, const int** samples, int* count);
int TcpSpeedTestGetForcedIdle(void* handle, int* valueX10);
int TcpSpeedTestGetConcurrentTcp(void* handle, int* valueX10);
int TcpSpeedTestGetTestType(void* handle, int* http);
int TcpSpeedTestGetSocketsUsed(void* handle, int* count);
// The span (ms) the achieved bandwidth divides by: the valid run's, at least the
// duration, which a transfer limit shortens to the run's own span; 0 without a rate.
int TcpSpeedTestGetRateSpan(void* handle, int* ms);
int TcpSpeedTestGetPercentileResults(void* handle, int* percentile, int* kbps, const int** table, int* length);
int TcpSpeedTestGetSlaBw(void* handle, int* high, int* low);
// Latency under load; -7 also when the probes were off. The figures stay owned by the instance.
int TcpSpeedTestGetLoadProbeFigures(void* handle, const LoadProbeFigures** figures);
// The records stay owned by the instance.
int TcpSpeedTestGetDataTimes(void* handle, int* count, const _PktInfo** records);

// The server's TCP statistics, consolidated over the sessions.
int TcpSpeedTestGetTcpMtu(void* handle, int* value);
int TcpSpeedTestGetRetransmitTimeouts(void* handle, int* value);
int TcpSpeedTestGetFastRetransmits(void* handle, int* value);
int TcpSpeedTestGetPacketsRetransmitted(void* handle, int* value);
int TcpSpeedTestGetBytesRetransmitted(void* handle, int* value);
int TcpSpeedTestGetSendWindowClosed(void* handle, int* value);
int TcpSpeedTestGetWindowOnlyUpdates(void* handle, int* value);
int TcpSpeedTestGetAckTooMuch(void* handle, int* value);
int TcpSpeedTestGetDuplicateAcks(void* handle, int* value);
int TcpSpeedTestGetProbesSent(void* handle, int* value);
int TcpSpeedTestGetPersistTimeouts(void* handle, int* value);
int TcpSpeedTestGetRetxEvents(void* handle, int* count, const int** times, const int** bytes);
int TcpSpeedTestGetPktsOutOfOrder(void* handle, int* value);
int TcpSpeedTestGetBytesOutOfOrder(void* handle, int* value);
int TcpSpeedTestGetPktsOutsideWindow(void* handle, int* value);
int TcpSpeedTestGetBytesOutsideWindow(void* handle, int* value);
int TcpSpeedTestGetDupOnlyPkts(void* handle, int* value);
int TcpSpeedTestGetDupOnlyBytes(void* handle, int* value);
int TcpSpeedTestGetPartDupPkts(void* handle, int* value);
int TcpSpeedTestGetPartDupBytes(void* handle, int* value);
int TcpSpeedTestGetCrcErrors(void* handle, int* value);
int TcpSpeedTestGetBadOffsetPkts(void* handle, int* value);
int TcpSpeedTestGetPktsTooShort(void* handle, int* value);
int TcpSpeedTestGetProbesRcvd(void* handle, int* value);
int TcpSpeedTestGetZeroWindowUpdSent(void* handle, int* value);
int TcpSpeedTestGetBytesLost(void* handle, int* value);
int TcpSpeedTestGetLossEvents(void* handle, int* count, const int** times, const int** bytes);

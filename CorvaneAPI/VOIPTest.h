#pragma once
// VoIP test engine: a steady stream of small UDP packets to the test server's
// VoIP responder and one back from it, with loss, order, discards, jitter,
// delay and a MOS score per direction, the round-trip time and the SIP
// response times before the streams, and a report at the end. Handle API;
// every call returns 0 or a KelmTestError.
#include <cstdint>

struct VoIPTest;

constexpr uint32_t VOIP_TEST_TAG = 0x9E5712BC;

// server and reportServer are "host" or "host:port"; an empty or null report
// server means no report. verbose < 0 keeps the audit log's verbosity.
int VoIPTestInit(VoIPTest** handle, const char* uniqueId, const char* server, const char* reportServer, int packetSize,
                 int durationS, int perLineRate, int discardMs, int lines, int dscp, int doRegister, int doInvite,
                 int doBye, int verbose);

int VoIPTestSetNumRttTests(VoIPTest* h, int count);
int VoIPTestSetJitterType(VoIPTest* h, int type);  // 0 mean deviation, else RFC 3550
int VoIPTestSetSIPTestParams(VoIPTest* h, int sipOverUdp, int algTest);
int VoIPTestSetTestSpecId(VoIPTest* h, int specId);
int VoIPTestSetTestGroupId(VoIPTest* h, int groupId);
int VoIPTestGetTestGroupId(VoIPTest* h, int* groupId);
int VoIPTestSetProxyDetected(VoIPTest* h, int detected);
int VoIPTestGetServerReportId(VoIPTest* h, int* reportId);

int VoIPTestStart(VoIPTest* h, int wait);
int VoIPTestStop(VoIPTest* h);
int VoIPTestDelete(VoIPTest* h);

int VoIPTestGetStatus(VoIPTest* h, int* status);
int VoIPTestGetProgress(VoIPTest* h, int* percent);
// Jitter in 0.1 ms; order, loss and discards in 0.01 %; -7 until the direction is done.
int VoIPTestGetUpstreamJitter(VoIPTest* h, int* averageX10, int* maxX10);
int VoIPTestGetDownstreamJitter(VoIPTest* h, int* averageX10, int* maxX10);
int VoIPTestGetUpstreamPacketInfo(VoIPTest* h, int* order, int* loss, int* discards);
int VoIPTestGetDownstreamPacketInfo(VoIPTest* h, int* order, int* loss, int* discards);
int VoIPTestGetMosScore(VoIPTest* h, int* mosX10);
int VoIPTestGetDownstreamMosScore(VoIPTest* h, int* mosX10);
int VoIPTestGetSIPTiming(VoIPTest* h, int* registerMs, int* inviteMs, int* byeMs);
int VoIPTestGetSIPALGResult(VoIPTest* h, int* result);
// samples points into the engine's record; null outputs are skipped.
int VoIPTestGetRtt(VoIPTest* h, int* minMs, int* avgMs, int* maxMs, int** samples, int* count);
// Per-packet values from packet `first` on: jitter deviation in 0.1 ms (0 for
// a lost packet or past the end); loss 1 lost, 0 arrived, -1 past the end.
int VoIPTestGetUpstreamJitterDetail(VoIPTest* h, int* values, int first, int n);
int VoIPTestGetDownstreamJitterDetail(VoIPTest* h, int* values, int first, int n);
int VoIPTestGetUpstreamLossDetail(VoIPTest* h, int* values, int first, int n);
int VoIPTestGetDownstreamLossDetail(VoIPTest* h, int* values, int first, int n);

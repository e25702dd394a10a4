#pragma once
// Route test engine: an ICMP trace with increasing time-to-live from this
// machine, or a trace that the test server runs towards it, with per-hop
// times, loss, responders and lookup names. Handle API; every call returns 0
// or a KelmTestError and sets TestLastError on failure.
#include <cstdint>

#include "CorvaneAPI/TestError.h"

struct RouteSession;

constexpr uint32_t ROUTE_TEST_TAG = 0x9361FA72;

// Hop numbers of the closing entries of a trace whose target never answered.
constexpr int ROUTE_GAP_HOP = 999;
constexpr int ROUTE_TARGET_HOP = 1000;

// Probes carry hop x pingsPerHop + probe as a 16-bit sequence number over at
// most 255 hops: more pings per hop would make two probes share a number.
constexpr int ROUTE_MAX_PINGS_PER_HOP = 256;

// pingsPerHop, nodeTimeoutMs and endNullHops of 0 or less take 4, 2000 and 4;
// pingsPerHop above the largest is cut to it.
// verbose < 0 keeps the audit log's verbosity, otherwise sets it. A null
// sessionId takes a fresh one.
int RouteTestInit(RouteSession** handle, const char* sessionId, int unused, const char* targetName,
                  const char* serverName, int pingsPerHop, int pingTimeoutMs, int nodeTimeoutMs, int endNullHops,
                  int verbose);
// Has the named test server trace towards this machine instead.
int RouteTestTestFromServer(RouteSession* h, const char* serverName);
int RouteTestSetTestSpecId(RouteSession* h, int id);
int RouteTestSetTestGroupId(RouteSession* h, int id);
int RouteTestSetProxyDetected(RouteSession* h, int detected);

int RouteTestStart(RouteSession* h, int join);
int RouteTestStop(RouteSession* h);
int RouteTestDelete(RouteSession* h);

int RouteTestGetStatus(RouteSession* h, int* state);
int RouteTestGetProgress(RouteSession* h, int* percent);
// -1 while running, the run's error after a failure, else -7.
int RouteTestGetState(RouteSession* h);
int RouteTestGetRouteHops(RouteSession* h, int* hops);
int RouteTestGetPingsPerHop(RouteSession* h, int* pings);

// Hop and probe indexes count from 0; out of range gives -15.
int RouteTestGetHopTimedOut(RouteSession* h, int hop, int* timedOut);
int RouteTestGetHopResponseTime(RouteSession* h, int hop, int* ms);
int RouteTestGetHopMinResponseTime(RouteSession* h, int hop, int* ms);
int RouteTestGetHopMaxResponseTime(RouteSession* h, int hop, int* ms);
int RouteTestGetHopLossX10(RouteSession* h, int hop, int* lossX10);
int RouteTestGetDSF(RouteSession* h, int hop, int* dsf);
int RouteTestGetHopNumber(RouteSession* h, int hop, int* number);
// Lookup texts are copied into buffer (cut to fit, NUL-terminated); an empty
// text means none is known.
int RouteTestGetHopName(RouteSession* h, int hop, char* buffer, int size);
int RouteTestGetHopISP(RouteSession* h, int hop, char* buffer, int size);
int RouteTestGetHopPlaceKey(RouteSession* h, int hop, char* buffer, int size);
int RouteTestGetPingTime(RouteSession* h, int hop, int probe, int* ms);
// Writes "a.b.c.d" (cut to fit); *length becomes the text length + 1, or 0
// when the probe has no responder.
int RouteTestGetRespondingIP(RouteSession* h, int hop, int probe, char* buffer, int* length);
int RouteTestGetServerReportId(RouteSession* h, int* id);
int RouteTestGetTestGroupId(RouteSession* h, int* id);

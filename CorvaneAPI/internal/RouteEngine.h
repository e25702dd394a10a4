#pragma once
// Records of the route engine, shared by the local trace (RouteTest.cpp), the
// server-side trace and hop lookups (RouteServerTrace.cpp) and the route
// report (RouteReport.cpp). Unit tests drive the parsers through these.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CorvaneAPI/Http.h"
#include "CorvaneAPI/Net.h"
#include "CorvaneAPI/RouteTest.h"
#include "CorvaneAPI/Server.h"

// RouteSession::flags
constexpr uint8_t ROUTE_STOP_EXTENDING = 1;  // target answered or an unreachable came
constexpr uint8_t ROUTE_VERBOSE = 2;
constexpr uint8_t ROUTE_TARGET_REACHED = 4;
constexpr uint8_t ROUTE_NEW_DATA = 8;
constexpr uint8_t ROUTE_NEW_LOCATIONS = 16;

// RouteHop::flags
constexpr uint8_t HOP_FINISHED = 1;
constexpr uint8_t HOP_UNREACHABLE = 4;
constexpr uint8_t HOP_TARGET_REACHED = 8;
constexpr uint8_t HOP_LOOKUP_SENT = 16;

constexpr int ROUTE_DEFAULT_PINGS = 4;
constexpr int ROUTE_DEFAULT_NODE_TIMEOUT_MS = 2000;
constexpr int ROUTE_DEFAULT_END_NULL_HOPS = 4;
constexpr int ROUTE_PROBE_PAYLOAD_LEN = 17;  // "Corvane Ping Test"
constexpr int ROUTE_PROBE_LEN = 12 + ROUTE_PROBE_PAYLOAD_LEN;

// Descrambler of octet-stream trace replies; the test server scrambles with the same values.
constexpr uint64_t ROUTE_SCRAMBLE_STATE = 0x2545F4914F6CDD1DULL;
constexpr uint64_t ROUTE_SCRAMBLE_MULTIPLIER = 0x5851F42D4C957F2DULL;
constexpr uint64_t ROUTE_SCRAMBLE_ADDEND = 0x14057B7EF767814FULL;

struct PingEntry {
    uint32_t responder = 0;  // host order
    uint32_t sendMs = 0;
    uint32_t receiveMs = 0;
    int sequence = 0;
    int icmpType = -1;  // of the accepted reply; -1 = none
};

struct RouteHop {
    std::vector<PingEntry> entries;  // pings-per-hop long
    int sent = 0;
    int received = 0;
    int number = 0;  // TTL; ROUTE_GAP_HOP, ROUTE_TARGET_HOP for the closing entries
    uint32_t lastSendMs = 0;
    uint8_t flags = 0;
    int dsf = -1;
    bool fromServer = false;
    int averageMs = -1, minimumMs = -1, maximumMs = -1;
    int lossX10 = 0;       // tenths of a percent
    uint32_t address = 0;  // host order; 0 = none
    std::string name, provider, placeKey;
};

struct RouteSession {
    std::atomic<bool> running{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<uint32_t> tag{0};
    uint8_t flags = 0;
    std::string targetName;
    bool hasTargetName = false;
    int pingsPerHop = ROUTE_DEFAULT_PINGS;
    int pingTimeoutMs = 0;
    int nodeTimeoutMs = ROUTE_DEFAULT_NODE_TIMEOUT_MS;
    int hopCountParam = 0;  // "nh" of the server-side trace
    int endNullHops = ROUTE_DEFAULT_END_NULL_HOPS;
    std::atomic<int> state{TEST_STATUS_INITIALISING};
    std::string appletTicket;
    std::string sessionId;
    std::atomic<int> serverReportId{0};
    std::atomic<int> testGroupId{0};
    int testSpecId = 0;
    uint8_t proxyDetected = 0;
    std::string traceServer;  // empty: trace locally

    // Server-side trace reply state.
    std::string partialLine;
    uint64_t scrambleState = 0, scrambleMultiplier = 0, scrambleAddend = 0;
    uint8_t pendingByte = 0;
    bool pendingFlag = false;

    std::unique_ptr<Server> server;  // reports and lookups go here
    std::atomic<int> percent{0};
    uint32_t targetAddress = 0;  // host order
    uint32_t sourceAddress = 0;
    std::string targetText, sourceText, enteredName;
    int dnsTimeMs = 0;
    int hops = 0;
    int hopsCreated = 0;
    int lastRespondingHop = 0;
    int lastHopNumber = -1;
    int endMs = -1, maxMs = -1;
    int endLossX10 = 0, maxLossX10 = 0;
    bool resultsValid = false;
    int failureKind = 0;  // 3 = target did not resolve, 4 = no raw socket
    std::atomic<int> error{0};

    // Guards the hop list and every hop field: the adapter reads while the engine writes.
    mutable std::mutex hopMutex;
    std::vector<std::unique_ptr<RouteHop>> hopList;

    // Hop lookups.
    SOCK* lookupSocket = nullptr;
    bool lookupClosed = false;  // the server ended the lookup connection
    std::string lookupLine;
    uint32_t lastLookupMs = 0;
    int lookupsOutstanding = 0;
    std::vector<std::string> locations;

    ~RouteSession();
};

// ---- shared by the engine's sources (call with hopMutex held where noted) ----

// The record of hop `number`, creating it and those before it when `create`; null otherwise. Lock held.
RouteHop* RouteFindOrCreateHop(RouteSession* s, int number, bool create);
// Resets the records of a run. Lock held.
void RouteResetResults(RouteSession* s);
void RouteTestConsolidateResults(RouteSession* s);
void RouteTestAuditResults(RouteSession* s, uint32_t elapsedMs);
// Sets the run's error, TestLastError and state 8.
void RouteFail(RouteSession* s, int code);

// ICMP: the datagram as read from a raw socket (IP header first). Returns 1
// when it was accepted for a probe, 0 when ignored.
int ProcessICMPResponse(RouteSession* s, const uint8_t* data, int length, uint32_t from, int pid);
uint16_t RouteChecksum(const uint8_t* data, int length);
// Builds the echo request of `sequence` into packet (ROUTE_PROBE_LEN bytes).
void BuildRouteProbe(uint8_t* packet, uint16_t identifier, uint16_t sequence, uint32_t stamp);

// Server-side trace (RouteServerTrace.cpp).
void PerformServerTrace(RouteSession* s, bool retryingPost);
long ProcessServerTrace(const char* data, int length, void* session, HTTP_SESSION* http);
void RouteResetDescrambler(RouteSession* s);
// Descrambles in place; returns the bytes of plain text now at the start of data.
int RouteDescramble(RouteSession* s, uint8_t* data, int length);
// One complete trace reply line (no LF); returns true for "eof=".
bool RouteHandleTraceLine(RouteSession* s, const std::string& line);
std::string FormatServerTraceRequest(const RouteSession* s, const Server* server);

// Hop lookups.
void CheckWhoIs(RouteSession* s);
void ProcessWhoIsResponse(RouteSession* s, const std::string& line);
void RouteLookupWait(RouteSession* s);
void RouteCloseLookups(RouteSession* s);
std::string FormatWhoIsRequest(const std::vector<uint32_t>& addresses, const std::string& host);

// Report (RouteReport.cpp).
int ReportRouteTestResults(RouteSession* s, const char* serverName);
int POSTRouteTestResults(RouteSession* s, Server* server);
int SendRouteTestResults(SOCK* socket, void* session);
long DecodeRouteTestId(const char* data, int length, void* session, HTTP_SESSION* http);
int FormatV8SummaryRouteReport(int index, char* buffer, void* session);
// Detail sections 0 .. 7 ("&detail.ms=" .. "&detail.nname=").
int FormatRouteDetail(int section, int index, char* buffer, RouteSession* s);

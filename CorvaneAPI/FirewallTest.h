#pragma once
// Firewall test engine: asks the test server to listen on each port of the
// given ranges, then tries to reach it over TCP or UDP. Handle API; every
// call returns 0 or a KelmTestError.
#include <cstdint>
#include <string>
#include <vector>

#include "CorvaneAPI/Utils.h"

struct FirewallSession;

constexpr uint32_t FIREWALL_TEST_TAG = 0x5AB038F7;
constexpr int FIREWALL_DEFAULT_TIMEOUT = 2000;
// TCP connections (sockets open at once) or UDP datagrams per port.
constexpr int FIREWALL_MAX_CONNECTIONS = 1000;

int FirewallTestInit(FirewallSession** handle, const char* server, const char* reportServer, int verbose);
// Ports must lie in 1-65535 and connections in 1-FIREWALL_MAX_CONNECTIONS (-15 otherwise);
// a last port of 0 means first.
int FirewallTestAddPortsWithTimeoutAndTarget(FirewallSession* h, int udp, int first, int last, int connections,
                                             int timeout, int timeoutCheck, const char* target);
int FirewallTestAddPortsWithTimeout(FirewallSession* h, int udp, int first, int last, int connections, int timeout,
                                    int timeoutCheck);
int FirewallTestAddPortsWithTarget(FirewallSession* h, int udp, int first, int last, int connections, int timeout,
                                   const char* target);
int FirewallTestAddPorts(FirewallSession* h, int udp, int first, int last, int connections);
int FirewallTestSetSessionId(FirewallSession* h, const char* sessionId);
int FirewallTestSetTestSpecId(FirewallSession* h, int id);
int FirewallTestSetTestGroupId(FirewallSession* h, int id);
int FirewallTestSetProxyDetected(FirewallSession* h, int detected);
int FirewallTestGetTestGroupId(FirewallSession* h, int* id);

int FirewallTestStart(FirewallSession* h, int join);
int FirewallTestStop(FirewallSession* h);
int FirewallTestDelete(FirewallSession* h);

int FirewallTestGetStatus(FirewallSession* h, int* state);
int FirewallTestGetPortsOpen(FirewallSession* h, int* count);
int FirewallTestGetPortsBlocked(FirewallSession* h, int* count);
// *state: 1 open, 0 blocked, -1 when no range of that protocol holds the port.
int FirewallTestGetPortState(FirewallSession* h, int port, int udp, int* state);
int FirewallTestGetServerReportId(FirewallSession* h, int rangeIndex, int* id);
// Per connection of the range, port by port: ms, or -1 when nothing came. Valid in state 7.
int FirewallTestGetRangeResults(FirewallSession* h, int rangeIndex, std::vector<int>* results);

// Blocked ports (ascending) as runs "a:b," or "a,"; stops after more than 100 runs.
std::string FirewallBlockedPortsText(const std::vector<int>& blockedPorts);
// The listening time asked of the server for one port.
int FirewallThreadTimeout(int rangeTimeout, bool rangeCheck, int sessionTimeout, bool sessionCheck);

#pragma once
// DHCP test engine: broadcasts a DHCPDISCOVER from the client port, waits for
// a DHCPOFFER with the same transaction id and records what was offered. It
// never sends a DHCPREQUEST, so no lease is taken. Handle API; every call
// returns 0 or a KelmTestError.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "CorvaneAPI/Utils.h"

struct DhcpSession;

constexpr uint32_t DHCP_TEST_TAG = 0x61924EE8;
constexpr int CLIENT_PORT = 68;
constexpr int SERVER_PORT = 67;
constexpr int DHCP_DEFAULT_TRIES = 4;
constexpr int DHCP_DEFAULT_WAIT = 4;      // seconds
constexpr int DHCP_MESSAGE_BUFFER = 748;  // the DISCOVER is built in this many zeroed bytes
constexpr int DHCP_RECEIVE_MAX = 1236;

// Transaction id of the last DISCOVER built. Its client hardware address is
// the process-wide one of GetMacAddress.
extern std::atomic<uint32_t> Xid;
extern const uint16_t requestSecs;
extern const unsigned char MagicCookie[4];

int DHCPTestInit(DhcpSession** handle, const char* options, const char* sessionId, int testSpecId, int unused,
                 const char* reportServer, int verbose);
// retries >= 0 makes tries = retries + 1; a wait above 0 (seconds) replaces the wait.
int DHCPTestSetRetries(DhcpSession* h, int retries, int waitSeconds);
int DHCPTestSetSessionId(DhcpSession* h, const char* sessionId);
int DHCPTestSetTestSpecId(DhcpSession* h, int id);
int DHCPTestSetTestGroupId(DhcpSession* h, int id);
int DHCPTestSetProxyDetected(DhcpSession* h, int detected);
int DHCPTestGetTestGroupId(DhcpSession* h, int* id);
int DHCPTestGetServerReportId(DhcpSession* h, int* id);

int DHCPTestStart(DhcpSession* h, int join);
int DHCPTestStop(DhcpSession* h);
int DHCPTestDelete(DhcpSession* h);

int DHCPTestGetStatus(DhcpSession* h, int* state);
int DHCPTestGetProgress(DhcpSession* h, int* percent);
// The texts, or -7 when there is none.
int DHCPTestGetOptionsReceived(DhcpSession* h, std::string* text);
int DHCPTestGetOptionsRequested(DhcpSession* h, std::string* text);
// 1 when an address was offered, else 0.
int DHCPTestGetAddressOffered(DhcpSession* h, int* offered);
// Fields of the accepted offer, host byte order; 0 when none.
int DHCPTestGetOfferAddresses(DhcpSession* h, uint32_t* offered, uint32_t* server, uint32_t* relay, uint32_t* dns);

// The DISCOVER for the session's requested options, up to and including the end option.
std::vector<unsigned char> DHCPTestBuildDiscover(DhcpSession* h, uint32_t xid);
// Takes an offer out of a datagram; 1 when it was accepted, else 0.
int DHCPTestProcessResponse(DhcpSession* h, const unsigned char* data, int length);

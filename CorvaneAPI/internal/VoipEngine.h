#pragma once
// The VoIP engine's record and its inner steps, for the engine, its report
// and tests that feed the reductions with fixed packet arrays.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "CorvaneAPI/Net.h"
#include "CorvaneAPI/RttTest.h"
#include "CorvaneAPI/SIPTest.h"
#include "CorvaneAPI/Server.h"
#include "CorvaneAPI/Utils.h"
#include "CorvaneAPI/VOIPTest.h"

// Sign, whole and tenths of a 0.1 ms figure, as the server and the audit read
// them. The sign goes apart: -5 must read -0.5, and the -1 of "no packet
// arrived" -0.1, not 0.1.
inline const char* X10Sign(int v)
{
    return v < 0 ? "-" : "";
}
inline int X10Whole(int v)
{
    return int(std::llabs(int64_t(v)) / 10);
}
inline int X10Tenths(int v)
{
    return int(std::llabs(int64_t(v)) % 10);
}

struct ReportHeader;

constexpr int32_t VOIP_NOT_RECEIVED = INT32_MIN;
constexpr int VOIP_MAX_PACKET_SIZE = 1468;
constexpr uint32_t VOIP_MAX_PACKETS_PER_TEST = 300000;
constexpr int VOIP_RECEIVE_BUFFER = 2000;

enum VoipDatagram : uint16_t {
    VOIP_START_SEND = 1,
    VOIP_SEND_STARTED = 2,
    VOIP_VOICE = 3,
    VOIP_REPORT_REQUEST = 4,
    VOIP_REPORT_PAGE = 5,
    VOIP_START_RECEIVE = 0x1001,
    VOIP_RECEIVE_STARTED = 0x1002,
};

// Direction states.
enum VoipState : uint32_t {
    VOIP_IDLE = 0,
    VOIP_STARTING = 1,
    VOIP_STREAMING = 2,
    VOIP_REPORT_WAIT = 3,
    VOIP_ASK_PAGE = 4,
    VOIP_PAGE_WAIT = 5,
    VOIP_PAGES_DONE = 6,
    VOIP_FINISHED = 7,
};

// One direction. The arrays and figures are written by the thread that runs
// the direction and read by others only once `done` (or the state 7) is seen.
struct VoipSession {
    std::vector<int32_t> sentTimes;      // ms from the session start
    std::vector<int32_t> receivedTimes;  // ms from the session start; VOIP_NOT_RECEIVED when lost
    bool arrays = false;                 // both arrays exist
    uint32_t sessionStart = 0;           // ms ticks
    uint32_t lastActivity = 0;           // ms ticks
    int32_t receivedCount = 0;
    int32_t packetOrder = 0;  // 0.01 %
    int32_t loss = 0;         // 0.01 %
    int32_t maxLostInWindow = 0;
    int32_t discards = 0;           // 0.01 %
    int32_t maxJitterX10 = -1;      // 0.1 ms
    int32_t avgJitterX10 = -1;      // 0.1 ms
    int32_t avgDelayX10 = 0;        // 0.1 ms
    int32_t reportPrevTransit = 0;  // scratch of the report's RFC 3550 section
    int32_t reportJitter = 0;
    std::atomic<uint32_t> state{VOIP_IDLE};
    int32_t retries = 0;
    std::atomic<bool> done{false};
    std::atomic<int> progress{0};  // percent
    uint16_t port = 0;
    SOCK* socket = nullptr;
};

struct VoIPTest {
    ~VoIPTest();  // closes the sockets and the SIP exchange
    std::atomic<bool> running{false};
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> tag{0};
    ServerPtr server;
    ServerPtr reportServer;  // null: no report
    std::string uniqueId;
    std::atomic<uint32_t> ticketDelay{0};
    std::atomic<uint32_t> ticketWaitStart{0};
    std::atomic<int> status{0};
    std::atomic<int> lastError{0};
    uint32_t serverAddress = 0;
    uint32_t localAddress = 0;
    uint32_t testId[2] = {0, 0};
    int16_t packetSize = 0;  // bytes
    int16_t duration = 0;    // s
    int32_t lines = 1;
    uint32_t packetRate = 0;       // packets/s of one stream
    int16_t discardThreshold = 0;  // ms
    int16_t dscp = 0;
    int16_t rttTests = 5;
    int32_t lossWindow = 100;  // packets
    uint8_t jitterType = 0;    // 0 mean deviation, else RFC 3550
    uint32_t packetsPerTest = 0;
    uint32_t uploadSequence = 0;
    uint8_t concurrent = 1;
    std::atomic<int> downstreamThreads{0};
    uint32_t uploadStart = 0;  // ms ticks
    int32_t phase = 0;
    uint32_t responseTimeout = 5000;  // ms; tests shorten it
    uint32_t reportWait = 3000;       // ms before the first report page request
    uint32_t startTime = 0;           // ms ticks
    int32_t upstreamEntries = 0;
    uint32_t reportPage = 0;
    VoipSession upstream;
    VoipSession downstream;
    RttResultPtr rtt;
    int32_t upstreamMosX10 = 0;
    int32_t downstreamMosX10 = 0;
    std::atomic<int> groupId{0};
    std::atomic<int> reportId{-1};
    int32_t specId = 0;
    uint8_t proxyDetected = 0;
    ReportHeader* reportHeader = nullptr;  // not owned; null in the agent
    std::mutex reportMutex;                // posts to the report server come from both threads
    int32_t registerMs = -1;
    int32_t inviteMs = -1;
    int32_t byeMs = -1;
    int32_t sipAlgResult = -1;
    uint8_t sipFlags = 0;  // SIP_FLAG_* bits
    SipParams sip;
    int32_t sipCSeq = 0;
    std::atomic<bool> downstreamStarted{false};
    uint8_t receiveBuffer[VOIP_RECEIVE_BUFFER + 1] = {};      // worker's
    uint8_t downReceiveBuffer[VOIP_RECEIVE_BUFFER + 1] = {};  // downstream thread's
};

// Reductions over n packets of one direction (received VOIP_NOT_RECEIVED = lost).
int GetPktOrderMetric(const int32_t* received, int n);  // 0.01 %
int GetMaxLostInWindow(const int32_t* received, int n, int window);
struct VoipJitter {
    int averageX10;  // 0.1 ms, -1 when nothing arrived
    int maxX10;
    int averageDelayX10;
};
VoipJitter GetRFC3550Jitter(const int32_t* sent, const int32_t* received, int n);
// Fills the session's figures from its arrays and logs them under `name`.
void ProcessVoipResults(VoIPTest* t, VoipSession* s, const char* name);
// MOS x 10 from average jitter (0.1 ms) and loss (0.01 %).
int getMOSScore(int averageJitterX10, int loss);

// One step of the upstream direction's machine; filler is the packet filler.
void VoipUpstreamStep(VoIPTest* t, const uint8_t* filler);

// Takes in one datagram of n bytes; upstream selects which socket it came from.
void VoipProcessDatagram(VoIPTest* t, const uint8_t* data, int n, bool upstream);

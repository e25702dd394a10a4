#pragma once
// The capacity engine's record and its inner steps, for the engine itself and
// for tests that drive the rate search with scripted stream outcomes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "CorvaneAPI/Net.h"
#include "CorvaneAPI/Server.h"
#include "CorvaneAPI/UdpCapacity.h"

struct CapacitySummaryEntry {
    int target;    // bit/s
    int achieved;  // bit/s, -1 when none
    int loss;      // 0.01 %
};

enum CapacityStreamMode : int {
    CAP_STREAM_DOWN = 1,
    CAP_STREAM_UP = 2,
    CAP_STREAM_UP_FINAL = 3,
};

constexpr int CAP_SERVER_KEY_LEN = 20;
constexpr int CAP_RECEIVE_BUFFER = 2000;
// Most packets of a final stream that get a record (32 MiB): the count follows
// the rate the server confirms, so it is bounded here, not by the page's keys.
constexpr uint32_t CAP_MAX_PACKET_RECORDS = 1u << 22;

struct CapacityTest {
    ~CapacityTest();  // closes the stream socket
    // Written by the worker, read by getters on the creating thread.
    std::atomic<bool> running{false};
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> tag{0};
    SOCK* socket = nullptr;
    ServerPtr server;
    uint16_t port = 0;
    std::atomic<int> lastError{0};
    uint32_t testId[2] = {0, 0};
    uint8_t serverKey[CAP_SERVER_KEY_LEN] = {};
    std::atomic<int> status{0};
    int direction = 0;
    std::atomic<uint32_t> ticketDelay{0};
    std::atomic<uint32_t> ticketWaitStart{0};
    uint32_t serverMaxTransfer = 0;    // bytes per stream (low word of the server's long)
    uint32_t serverMaxBandwidth = 0;   // bytes/s
    uint32_t serverMaxPacketRate = 0;  // packets/s
    uint32_t initialBandwidth = 0;     // kbit/s
    uint32_t maxDataRate = 0;          // kbytes/s, 0 = no limit
    int confirmations = 2;
    int significantLoss = 0;  // 0.01 %
    int noLoss = 0;           // 0.01 %
    int lossWait = 1000;      // ms
    uint32_t overrunPercent = 25;
    uint32_t maxStreamTime = 0;  // ms
    uint32_t packetSize = 300;   // bytes
    uint32_t packetRate = 0;     // packets/s of the current stream
    uint32_t totalPackets = 0;
    uint32_t streamLength = 0;     // ms
    uint32_t targetBandwidth = 0;  // bit/s
    int streamMode = 0;
    bool finalFlag = false;
    bool bandwidthLimitReached = false;
    int bestNoLossRate = 0;      // bytes/s
    int bestSlightLossRate = 0;  // bytes/s
    int lowestLossyRate = 0;     // bytes/s
    bool serverErrorSeen = false;
    std::atomic<int> achievedBandwidth{0};  // bit/s
    uint32_t achievedPacketRate = 0;
    int reserved1 = -1;
    int reserved2 = -1;
    int qosX10 = -1;
    bool streamResultsValid = false;
    std::atomic<int> finalResultsValid{0};
    int resultPages = 0;
    int loss = 0;                    // 0.01 %
    uint32_t elapsedStreamTime = 0;  // ms, first to last packet
    uint32_t bytesReceived = 0;
    std::atomic<int> achievedOrNone{-1};  // bit/s, -1 when none
    std::atomic<int> streamsRun{0};
    std::atomic<bool> finalRunning{false};
    std::atomic<uint32_t> finalStart{0};
    uint32_t finalTestLength = 4000;  // ms
    // The list grows on the worker while the page reads it.
    mutable std::mutex summaryMutex;
    std::vector<CapacitySummaryEntry> summary;
    std::vector<int> summaryTargets;
    std::vector<int> summaryAchieved;
    std::vector<unsigned> summaryLosses;
    std::vector<_PktInfo> packetRecords;
    bool verbose = false;
    uint32_t dataSequence = 0;
    uint32_t streamToken[2] = {0, 0};
    uint8_t receiveBuffer[CAP_RECEIVE_BUFFER + 1] = {};

    // Seams: the datagram exchange of one stream, the server contact before the
    // search, and the pauses between streams. Tests script them.
    std::function<bool(CapacityTest&)> exchange;  // false: no socket, the stream did not run
    std::function<int(CapacityTest&)> connect;
    std::function<void(CapacityTest&, uint32_t ms)> pause;
};

// Next rate after a stream's first look at its outcome (bytes/s).
struct CapFirstAdjustment {
    int next;
    bool failed;     // no valid results
    bool heavyLoss;  // more than 99 % lost
};
CapFirstAdjustment CapTestFirstAdjustment(bool valid, int loss, int rate);
// Cut after significant or slight loss: by the loss once a loss-free rate is known, else by half.
int CapTestReduceRate(int rate, int loss, int bestNoLoss);

// Stream sizing: packets from rate and length, cut by the server's max transfer.
void CapTestSetTotalPackets(CapacityTest* t);
// One stream at the record's packet rate, length and mode.
void CapTestRequestStream(CapacityTest* t);
// The rate search, in bytes/s; returns the rate found or a value <= 0.
int UDPCapTestPreTest(CapacityTest* t, int startRate, int maxRate);
// The worker body: connect, limits, confirmations, final stream.
void UDPCapTestRun(CapacityTest* t);
int UDPCapTestConnect(CapacityTest* t);
// Asks the responder at the record's server and port for its key and limits.
bool CapTestRequestServerInfo(CapacityTest* t);
// The search ends once the loss-free and the lowest lossy rate are this close.
bool CapTestRatesClose(int bestNoLoss, int lowestLossy);
// Takes in the n bytes of receiveBuffer as a server datagram; returns its type, 0 when refused.
int CapTestParseResponse(CapacityTest* t, int n);
// Waits for one server datagram; returns its type, or 0 when none came.
int CapTestGetResponse(CapacityTest* t, int* length, int timeoutMs);

// Round-trip probes: each probe times one TCP connection set-up.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

struct RttResult {
    std::vector<int> samples;  // ms; -1 failed probe, 0 probe never made
    int count = 0;
    int minimum = -1;    // ms
    int average = -1;    // ms
    int maximum = -1;    // ms
    int routeSpeed = 0;  // kbit/s one 65535-byte window allows at the minimum RTT
    bool http = false;   // run for an HTTP-mode test
};

RttResult* NewRttResult(int count);
void DeleteRttResult(RttResult* result);
struct RttResultDeleter {
    void operator()(RttResult* result) const { DeleteRttResult(result); }
};
using RttResultPtr = std::unique_ptr<RttResult, RttResultDeleter>;
// Runs the series; 0, -12 when the host does not resolve, -10 when stopped.
int DoRttTests(const char* host, int port, int httpPort, bool allowHttp, RttResult* result,
               const std::atomic<bool>* stop);
int GetRouteSpeedFromRtt(int rtt);
void ShowRttResult(const char* title, const RttResult* result);
// A new result holding both series, a's first; null when either is missing.
RttResult* CombineRttResults(const RttResult* a, const RttResult* b);

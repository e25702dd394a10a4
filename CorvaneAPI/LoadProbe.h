// Latency under load: TCP connects to the test server timed while a speed
// direction transfers, against an idle baseline taken just before, and the
// figures they reduce to.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

constexpr int LOAD_PROBE_MIN_INTERVAL_MS = 10;
constexpr int LOAD_PROBE_MAX_INTERVAL_MS = 1000;
constexpr int LOAD_PROBE_DEADLINE_MS = 3000;  // a probe still unanswered then has timed out
constexpr int LOAD_PROBE_IDLE_MS = 1000;      // the baseline before the transfer
constexpr int LOAD_PROBE_LIST_MAX = 1000;     // entries of the per-probe lists in a result
constexpr int LOAD_PROBE_KEEP_MAX = 65536;    // probes one series keeps for its figures

// 0 stays off; 1..9 run at 10; the rest is cut to the range.
int LoadProbeInterval(int requestedMs);

enum class ProbeOutcome : uint8_t { Answered, TimedOut, Failed };

struct LoadProbeSample {
    int atMs = 0;   // when the probe was sent, from the series' start
    int rttUs = 0;  // the deadline for a time-out, -1 for a failure
    ProbeOutcome outcome = ProbeOutcome::Failed;
};

struct LoadProbeFigures {
    bool idleOk = false;
    int idleMedianUs = 0;
    bool loadedOk = false;
    int loadedMedianUs = 0;
    int p90Us = 0;
    int p99Us = 0;
    int rpm = 0;
    bool increaseOk = false;  // both medians exist
    int increaseUs = 0;       // may be negative
    const char* grade = "error";
    int probes = 0, failed = 0;
    int idleProbes = 0, idleFailed = 0;
    bool tcpOk = false;
    int tcpRttUs = 0;
    std::vector<int> listAtMs;  // at most LOAD_PROBE_LIST_MAX, spread over the series
    std::vector<int> listRttUs;
};

// Median (the mean of the two middle values for an even count) and nearest-rank
// percentiles; 0 for no values.
int MedianOf(std::vector<int> values);
int PercentileOf(std::vector<int> values, int percentile);
// "A+".."F" for an increase in µs; a decrease grades as no increase.
const char* LoadGrade(int increaseUs);
// Idle probes count only when answered; loaded probes that timed out count at
// their deadline value, failures not at all.
LoadProbeFigures ReduceLoadProbes(const std::vector<LoadProbeSample>& idle,
                                  const std::vector<LoadProbeSample>& loaded, const std::vector<int>& tcpRttUs);
// The result keys in their order, "lulidle" .. "lulrtt".
std::vector<std::pair<std::string, std::string>> LoadProbeKeyValues(const LoadProbeFigures& f);

// Times TCP connects to `to` every intervalMs, each on its own non-blocking
// socket closed at once, with at most deadline/interval + 1 in flight, while
// keepIssuing() holds; then waits for those in flight. Ends at once, dropping
// those in flight, when abandon is set. Keeps at most `keep` probes.
std::vector<LoadProbeSample> RunLoadProbes(const sockaddr_in& to, int intervalMs, int deadlineMs,
                                           const std::function<bool(int elapsedMs)>& keepIssuing,
                                           const std::atomic<bool>& abandon, size_t keep = LOAD_PROBE_KEEP_MAX);

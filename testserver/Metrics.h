// Live counters of the test server, read by monitoring at /metrics in the
// Prometheus text format. Every count is an atomic or sits behind one short
// lock; label values come from a fixed set (route patterns, status codes,
// test types) so that no client can grow the series without bound.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace tarnserver {

class Metrics {
public:
    // route: the pattern that matched ("other" when none did).
    void CountRequest(const std::string& route, int status);
    // Payload bytes a connection received and sent, once it closes.
    void CountConnectionBytes(uint64_t bytesIn, uint64_t bytesOut);
    void ConnectionOpened() { open_.fetch_add(1); }
    void ConnectionClosed() { open_.fetch_sub(1); }
    void CountRefusal(const std::string& reason);
    // A test's report arrived: its type as the report names it, outcome "stored" or "rejected".
    void CountTest(const std::string& type, const std::string& outcome);
    void CountReport(bool stored);
    void ObserveStoreWrite(double seconds);

    std::string Render() const;

    // Upper bounds of the store write latency histogram, in seconds.
    static constexpr std::array<double, 12> kLatencyBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                              0.05,   0.1,   0.25,   0.5,   1.0,  2.5};
    static constexpr size_t kMaxTypes = 32;
    static constexpr size_t kMaxTypeLength = 32;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, int>, uint64_t> requests_;
    std::map<std::string, uint64_t> refusals_;
    std::map<std::pair<std::string, std::string>, uint64_t> tests_;
    std::set<std::string> knownTypes_;
    std::atomic<uint64_t> bytesIn_{0};
    std::atomic<uint64_t> bytesOut_{0};
    std::atomic<int64_t> open_{0};
    std::atomic<uint64_t> stored_{0};
    std::atomic<uint64_t> rejected_{0};
    std::array<uint64_t, kLatencyBounds.size()> latencyBuckets_{};
    uint64_t latencyCount_ = 0;
    double latencySum_ = 0;
};

}  // namespace tarnserver

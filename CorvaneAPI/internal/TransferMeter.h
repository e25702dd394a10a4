// What the transfer loop of a speed session counts, kept apart from the
// sockets so that a test can feed it passes with fixed sizes and times and
// pin the counts. The sessions of one run share one TransferTotals without a
// lock: every field is an atomic, and the per-millisecond array is sized only
// while no session runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

struct TransferTotals {
    std::vector<int> perMs;  // bytes per millisecond of the duration
    std::atomic<long long> totalBytes{0};
    std::atomic<long long> intervalBytes{0};
    std::atomic<uint32_t> firstDataTime{0};  // ms ticks, 0 = none yet
    std::atomic<uint32_t> lastDataTime{0};
    std::atomic<int> dataSpan{0};  // ms
    std::atomic<bool> endFlag{false};

    // Zeroes the counts; `milliseconds` slots, or none when they cannot be had.
    void Reset(long long milliseconds);
    // Adds bytes at a millisecond offset, saturating; offsets outside the array are ignored.
    void AddAt(long long offset, long long bytes);
    // Counts n bytes moved in a pass stamped `stamp`; perMsOffset < 0 adds to no slot.
    void Count(long long n, uint32_t stamp, long long perMsOffset);
};

// One session's pass rules: when the measurement starts, which bytes count,
// and where a download's bytes go in the per-millisecond array.
class TransferMeter {
public:
    TransferMeter(TransferTotals& totals, bool upload, uint32_t t0)
        : totals_(totals), upload_(upload), t0_(t0), stamp_(t0)
    {}

    // One pass: n bytes sent or received (0 on a time-out, negative when a
    // receive failed), `now` the clock read after the move.
    void Pass(int n, uint32_t now);
    // Session 0's once-a-second figure is due: true at most once per second of passes.
    bool IntervalDue(uint32_t now) const { return measuring_ && now - intervalStart_ >= 1000; }
    void RestartInterval(uint32_t now) { intervalStart_ = now; }

    long long SessionBytes() const { return sessionBytes_; }
    uint32_t MeasureStart() const { return measureStart_; }
    uint32_t IntervalStart() const { return intervalStart_; }
    uint32_t T0() const { return t0_; }

private:
    void Start(uint32_t now);

    TransferTotals& totals_;
    bool upload_;
    uint32_t t0_;
    uint32_t stamp_;  // the clock read of the previous pass
    uint32_t measureStart_ = 0;
    uint32_t intervalStart_ = 0;
    bool measuring_ = false;
    bool firstPass_ = true;
    long long sessionBytes_ = 0;
};

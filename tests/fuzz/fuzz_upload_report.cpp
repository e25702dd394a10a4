// Upload reports (socket and HTTP form) and the TCP statistics text come from
// the test server; their samples then go through the speed reductions.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "CorvaneAPI/SpeedAnalysis.h"
#include "CorvaneAPI/TcpQuality.h"
#include "CorvaneAPI/internal/UploadReport.h"

namespace {
constexpr int kDuration = 2000;  // ms; the per-millisecond array covers twice that

// Offsets outside the array are dropped. The sum is formed in long long and clamped, so a slot at
// INT_MAX plus 5 stays at INT_MAX.
void Add(void* context, long long offset, long long bytes)
{
    auto* perMs = static_cast<std::vector<int>*>(context);
    if (offset < 0 || offset >= static_cast<long long>(perMs->size())) return;
    int& slot = (*perMs)[static_cast<size_t>(offset)];
    slot = static_cast<int>(std::clamp<long long>(slot + bytes, INT_MIN, INT_MAX));
}

// GetValidDataTimes returns how many samples count and may change duration through its pointer.
// Later calls use that count and duration. The achieved kbps feeds the line-speed estimate.
void Reduce(const std::vector<int>& perMs)
{
    std::vector<_PktInfo> times = GetDataTimesFromDataArray(perMs.data(), static_cast<int>(perMs.size()));
    int duration = kDuration;
    const int n = GetValidDataTimes(times.data(), static_cast<int>(times.size()), &duration, true);
    const int kbps = GetAchievedBandwidthFromDataTimes(times.data(), n, duration);
    (void)GetQosX10(times.data(), n, duration, 5);
    (void)GetMaxPause(times.data(), n);
    (void)GetAvPause(times.data(), n);
    (void)GetLineSpeedKbps(times.data(), n, kbps);
    PercentileResults percentiles;
    percentiles.percentileTarget = 90;
    percentiles.speedTarget = 10;
    CalcPercentileSpeeds(percentiles, times.data(), n);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Two control bytes come first. Mode 0 is the socket report, mode 1 the HTTP form and mode 2
    // the statistics text. Step is 1..64 bytes.
    if (size < 2 || size > 65536) return 0;
    const int mode = data[0] % 3;
    const size_t step = 1 + data[1] % 64;  // pieces as a socket might deliver them
    data += 2;
    size -= 2;
    std::vector<int> perMs(2 * kDuration, 0);
    QualityMetrics quality;
    QualityMetricsClear(quality);

    if (mode == 0) {
        SocketUploadReport report;
        size_t at = 0;
        while (at < size) {
            // Each piece is also limited to what the report asks for next through Want(). Feeding
            // stops once the status is no longer MORE.
            const size_t n = std::min<size_t>({step, size - at, static_cast<size_t>(report.Want())});
            const auto status = report.Feed(data + at, static_cast<int>(n), Add, &perMs);
            at += n;
            if (status != SocketUploadReport::MORE) break;
        }
        if (report.taken > report.samples) __builtin_trap();
    } else if (mode == 1) {
        HttpUploadReport report;
        report.Reset();
        const char* text = reinterpret_cast<const char*>(data);
        for (size_t at = 0; at < size; at += step)
            report.Feed(text + at, static_cast<int>(std::min(step, size - at)), Add, &perMs, quality);
        // The line buffer must stay within 39 bytes. When the count is known, received samples
        // must not exceed it, and a negative expected count is treated as 0.
        if (report.lineLength > 39 ||
            (report.countKnown && report.samplesReceived > std::max(report.expectedSamples, 0)))
            __builtin_trap();
    } else {
        KeyValState state;
        ResetKeyVal(&state);
        const char* text = reinterpret_cast<const char*>(data);
        for (size_t at = 0; at < size; at += step)
            if (ProcessQualityKeyVals(&state, quality, text + at, static_cast<int>(std::min(step, size - at)))) break;
        QualityMetrics total;
        // The same metrics object is passed twice.
        ConsolidateQualityMetrics(total, {&quality, &quality});
    }
    // Reduce runs in every mode. In mode 2 Add is never called, so it sees an all-zero array of
    // 4000 slots.
    Reduce(perMs);
    return 0;
}

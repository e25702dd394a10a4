/*
 * Measures latency under load with TCP connect probes. RunLoadProbes starts a non-blocking connect
 * to one address at a fixed interval, waits on all pending ones together, and records each one as
 * answered, failed or timed out, stamped with its send time. ReduceLoadProbes turns an idle
 * series, a loaded series and separate TCP round-trip times into medians, percentiles, a grade, a
 * rounds-per-minute figure and a thinned list of samples. LoadProbeKeyValues then renders those
 * figures as report keys, writing "error" wherever a figure could not be computed.
 */
#include "CorvaneAPI/LoadProbe.h"

#include "CorvaneAPI/Utils.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

int LoadProbeInterval(int requestedMs)
{
    // A non-positive interval gives 0, and RunLoadProbes then returns no samples.
    if (requestedMs <= 0) return 0;
    return std::clamp(requestedMs, LOAD_PROBE_MIN_INTERVAL_MS, LOAD_PROBE_MAX_INTERVAL_MS);
}

int MedianOf(std::vector<int> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    if (n % 2 == 1) return values[n / 2];
    // For an even count this is the mean of the two middle values, added in long long:
    // {10,20,30,40} gives 25.
    return static_cast<int>((static_cast<long long>(values[n / 2 - 1]) + values[n / 2]) / 2);
}

int PercentileOf(std::vector<int> values, int percentile)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const long long n = static_cast<long long>(values.size());
    // The rank is ceil(p*n/100): with n=10 and p=90 it is 9 (the 9th smallest), with p=99 it is 10
    // (the largest), and p=0 is clamped up to rank 1.
    long long rank = (std::clamp(percentile, 0, 100) * n + 99) / 100;  // nearest rank, from 1
    return values[static_cast<size_t>(std::clamp(rank, 1LL, n) - 1)];
}

const char* LoadGrade(int increaseUs)
{
    // A negative increase, where the loaded series was faster than the idle one, is graded as 0,
    // which gives "A+".
    const int us = std::max(increaseUs, 0);
    if (us < 5000) return "A+";
    if (us < 30000) return "A";
    if (us < 60000) return "B";
    if (us < 200000) return "C";
    if (us < 400000) return "D";
    return "F";
}

LoadProbeFigures ReduceLoadProbes(const std::vector<LoadProbeSample>& idle,
                                  const std::vector<LoadProbeSample>& loaded, const std::vector<int>& tcpRttUs)
{
    LoadProbeFigures f;
    std::vector<int> answered;
    // In the idle series only answered probes count; timed-out and failed probes both go into
    // idleFailed.
    for (const LoadProbeSample& s : idle)
        if (s.outcome == ProbeOutcome::Answered)
            answered.push_back(s.rttUs);
        else
            ++f.idleFailed;
    f.idleProbes = static_cast<int>(idle.size());
    f.idleOk = !answered.empty();
    f.idleMedianUs = MedianOf(answered);

    std::vector<int> times;
    for (const LoadProbeSample& s : loaded) {
        // A timed-out loaded probe counts as failed but still adds its deadline time to the
        // figures; only Failed probes, whose rtt is -1, are left out.
        if (s.outcome != ProbeOutcome::Answered) ++f.failed;
        if (s.outcome != ProbeOutcome::Failed) times.push_back(s.rttUs);
    }
    f.probes = static_cast<int>(loaded.size());
    f.loadedOk = !times.empty();
    if (f.loadedOk) {
        f.loadedMedianUs = MedianOf(times);
        f.p90Us = PercentileOf(times, 90);
        f.p99Us = PercentileOf(times, 99);
        // Round trips per minute at the median: a median of 50,000 µs gives 60,000,000 / 50,000 =
        // 1200; the max with 1 avoids dividing by zero.
        f.rpm = static_cast<int>(60000000LL / std::max(f.loadedMedianUs, 1));
    }
    f.increaseOk = f.idleOk && f.loadedOk;
    if (f.increaseOk) {
        f.increaseUs = f.loadedMedianUs - f.idleMedianUs;
        f.grade = LoadGrade(f.increaseUs);
    }
    f.tcpOk = !tcpRttUs.empty();
    // An empty list gives a median of 0, but tcpOk is false then, so the report shows "error".
    f.tcpRttUs = MedianOf(tcpRttUs);

    // A long series shows evenly spread probes, its first and its last among them.
    const size_t n = loaded.size();
    const size_t shown = std::min(n, static_cast<size_t>(LOAD_PROBE_LIST_MAX));
    for (size_t i = 0; i < shown; ++i) {
        // Indices spread from 0 to n-1: showing 5 of 101 samples would pick 0, 25, 50, 75 and 100.
        const size_t at = shown > 1 ? i * (n - 1) / (shown - 1) : 0;
        f.listAtMs.push_back(loaded[at].atMs);
        f.listRttUs.push_back(loaded[at].rttUs);
    }
    return f;
}

std::vector<std::pair<std::string, std::string>> LoadProbeKeyValues(const LoadProbeFigures& f)
{
    // Figures that could not be computed print as "error"; the counts always print as numbers.
    auto figure = [](bool ok, int value) { return ok ? std::to_string(value) : std::string("error"); };
    return {
        {"lulidle", figure(f.idleOk, f.idleMedianUs)},
        {"lulmed", figure(f.loadedOk, f.loadedMedianUs)},
        {"lulp90", figure(f.loadedOk, f.p90Us)},
        {"lulp99", figure(f.loadedOk, f.p99Us)},
        {"lulinc", figure(f.increaseOk, f.increaseUs)},
        {"lulgrade", f.grade},
        {"lulrpm", figure(f.loadedOk, f.rpm)},
        {"lulnum", std::to_string(f.probes)},
        {"lulfail", std::to_string(f.failed)},
        {"lulidlenum", std::to_string(f.idleProbes)},
        {"lulidlefail", std::to_string(f.idleFailed)},
        {"lultcp", figure(f.tcpOk, f.tcpRttUs)},
        {"lult", JoinNumbers(f.listAtMs)},
        {"lulrtt", JoinNumbers(f.listRttUs)},
    };
}

// ---------------------------------------------------------------------------
// The probe series

namespace {

using Clock = std::chrono::steady_clock;

long long MicrosSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

struct InFlight {
    int fd;
    long long sentUs;  // from the series' start
};

// Opens a non-blocking socket and starts its connect: the fd, or -1 when the
// connect failed at once (an answer that came at once is `answered`).
int StartConnect(const sockaddr_in& to, bool* answered)
{
    *answered = false;
    // Non-blocking, so connect returns at once, usually with EINPROGRESS, and the series keeps to
    // its schedule.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A connect that completes at once is recorded as answered, with the time measured right after
    // it.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        *answered = true;
        return fd;
    }
    if (errno == EINPROGRESS) return fd;
    close(fd);
    return -1;
}

}  // namespace

std::vector<LoadProbeSample> RunLoadProbes(const sockaddr_in& to, int intervalMs, int deadlineMs,
                                           const std::function<bool(int elapsedMs)>& keepIssuing,
                                           const std::atomic<bool>& abandon, size_t keep)
{
    std::vector<LoadProbeSample> samples;
    const int interval = LoadProbeInterval(intervalMs);
    if (interval == 0 || deadlineMs <= 0 || keep == 0) return samples;
    const long long intervalUs = interval * 1000LL;
    const long long deadlineUs = deadlineMs * 1000LL;
    // Each probe is cleared by its deadline, so at most deadline/interval + 1 can be pending: 1000
    // ms with 100 ms gives 11.
    const size_t inFlightMax = static_cast<size_t>(deadlineMs / interval + 1);
    std::vector<InFlight> flight;
    std::vector<pollfd> polls;
    flight.reserve(inFlightMax);
    polls.reserve(inFlightMax);
    const Clock::time_point start = Clock::now();
    long long nextUs = 0;
    auto record = [&](long long sentUs, int rttUs, ProbeOutcome outcome) {
        // Only the first keep results are stored; atMs is the send time in ms from the series'
        // start.
        if (samples.size() < keep) samples.push_back({static_cast<int>(sentUs / 1000), rttUs, outcome});
    };

    while (!abandon.load()) {
        long long nowUs = MicrosSince(start);
        // Issuing stops once stored plus pending probes reach keep, or when keepIssuing says so;
        // the loop ends when nothing is being issued and nothing is pending.
        const bool issuing = samples.size() + flight.size() < keep && keepIssuing(static_cast<int>(nowUs / 1000));
        if (!issuing && flight.empty()) break;
        if (issuing && nowUs >= nextUs) {
            // A probe that finds too many in flight is skipped: the deadline clears them.
            if (flight.size() < inFlightMax) {
                bool answered = false;
                const long long sentUs = MicrosSince(start);
                const int fd = StartConnect(to, &answered);
                if (fd < 0)
                    record(sentUs, -1, ProbeOutcome::Failed);
                else if (answered) {
                    record(sentUs, static_cast<int>(MicrosSince(start) - sentUs), ProbeOutcome::Answered);
                    close(fd);
                } else
                    flight.push_back({fd, sentUs});
            }
            // Skips whole missed slots instead of sending a burst: with a 100 ms interval, nextUs
            // at 200 ms and now at 350 ms, the next probe is due at 400 ms.
            while (nextUs <= nowUs)
                nextUs += intervalUs;
        }
        // Wait for an answer, the next probe or the first deadline; at most
        // 50 ms, so that a stop and the end of the transfer are seen soon.
        long long waitUs = 50000;
        if (issuing) waitUs = std::min(waitUs, nextUs - nowUs);
        for (const InFlight& p : flight)
            waitUs = std::min(waitUs, p.sentUs + deadlineUs - nowUs);
        // An overdue deadline would give a negative wait; clamping to 0 turns it into a plain
        // check.
        waitUs = std::max(waitUs, 0LL);
        polls.clear();
        for (const InFlight& p : flight)
            polls.push_back({p.fd, POLLOUT, 0});
        // 1,234,567 µs becomes 1 s and 234,567,000 ns.
        const timespec limit{static_cast<time_t>(waitUs / 1000000), static_cast<long>(waitUs % 1000000) * 1000};
        if (polls.empty())
            nanosleep(&limit, nullptr);
        else
            ppoll(polls.data(), polls.size(), &limit, nullptr);
        nowUs = MicrosSince(start);
        size_t kept = 0;
        for (size_t i = 0; i < flight.size(); ++i) {
            const InFlight p = flight[i];
            // polls was built from flight in the same order and flight has not changed since, so
            // index i refers to the same probe in both.
            const short events = polls.empty() ? 0 : polls[i].revents;
            if (events != 0) {
                int error = 0;
                socklen_t length = sizeof error;
                // Writability only means the connect has finished; SO_ERROR tells success apart
                // from refusal, and a refusal is recorded as Failed.
                if (getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
                if (error == 0)
                    record(p.sentUs, static_cast<int>(std::min(nowUs - p.sentUs, deadlineUs)), ProbeOutcome::Answered);
                else
                    record(p.sentUs, -1, ProbeOutcome::Failed);
                close(p.fd);
            } else if (nowUs - p.sentUs >= deadlineUs) {
                record(p.sentUs, static_cast<int>(deadlineUs), ProbeOutcome::TimedOut);
                close(p.fd);
            } else
                flight[kept++] = p;
        }
        // Compaction in place keeps the pending probes in send order.
        flight.resize(kept);
    }
    // Probes still pending at an abandon or at the end are closed and not recorded.
    for (const InFlight& p : flight)
        close(p.fd);
    // Results are recorded in completion order; sorting restores send order, and the stable sort
    // keeps the order of probes sent in the same millisecond.
    std::stable_sort(samples.begin(), samples.end(),
              [](const LoadProbeSample& a, const LoadProbeSample& b) { return a.atMs < b.atMs; });
    return samples;
}

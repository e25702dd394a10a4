/*
 * Reduces a transfer's time-stamped byte records to the figures the speed report carries. Gaps
 * between records with bytes feed the pause figures and a sorted pause table, from which the most
 * frequent gap and the bytes around it give a line speed. Grouped records fill nine speed buckets
 * that are only written to the audit log. Per-record speeds, sorted fastest first, give a
 * 100-entry percentile table, its SLA averages and the percentile that matches a target. Most
 * steps also write their working to the audit log.
 */
#include "CorvaneAPI/SpeedAnalysis.h"

#include <algorithm>
#include <string>

#include "CorvaneAPI/AuditLog.h"

// ---------------------------------------------------------------------------
// Byte counts and pauses

long long PktInfoGetBytes(const _PktInfo* list, int n, unsigned from, unsigned to)
{
    long long total = 0;
    for (int i = 0; i < n; i++) {
        // The time is compared as unsigned, so a negative time reads as 2^31 or more and falls
        // outside any window ending below that; records with zero bytes never count.
        const unsigned t = static_cast<unsigned>(list[i].time);
        if (list[i].bytes != 0 && t >= from && t <= to) total += list[i].bytes;
    }
    return total;
}

// Calls visit(gap, bytes) for every record with bytes after the first one that has bytes.
template <typename Visit>
static int ForEachGap(const _PktInfo* list, int n, Visit visit)
{
    // Only records with bytes move the previous time, so an empty record between two others leaves
    // one gap spanning both: times 0, 10 (empty), 30 give a single gap of 20.
    int previous = -1;
    bool havePrevious = false;
    int gaps = 0;
    for (int i = 0; i < n; i++) {
        if (list[i].bytes == 0) continue;
        if (havePrevious) {
            // The gap is paired with the bytes of the record that closes it; the first record's
            // bytes go to no gap.
            visit(list[i].time - previous, list[i].bytes);
            gaps++;
        }
        previous = list[i].time;
        havePrevious = true;
    }
    return gaps;
}

int GetMaxPause(const _PktInfo* list, int n)
{
    int longest = -1;
    // For times 0, 10 and 30 the gaps are 10 and 20, giving 20.
    ForEachGap(list, n, [&](int gap, int) { longest = std::max(longest, gap); });
    return longest;
}

int GetAvPause(const _PktInfo* list, int n)
{
    long long sum = 0;
    const int gaps = ForEachGap(list, n, [&](int gap, int) { sum += gap; });
    // The mean is truncated: gaps 10 and 15 give 12.
    return gaps > 0 ? static_cast<int>(sum / gaps) : 0;
}

// ---------------------------------------------------------------------------
// Line speed from the most frequent arrival gap

void ProcessPause(int gap, long long bytes, PauseTable& table)
{
    // Binary search on the ascending gaps finds either the existing row, which absorbs the
    // occurrence, or the insertion point that keeps the order, so each gap has exactly one row.
    auto it = std::lower_bound(table.begin(), table.end(), gap, [](const PauseEntry& e, int g) { return e.gap < g; });
    if (it != table.end() && it->gap == gap) {
        it->count++;
        it->bytes += bytes;
    } else {
        table.insert(it, PauseEntry{gap, bytes, 1});
    }
}

// Running sums over pause rows: bytes, total time, and occurrences.
struct PauseSums {
    long long bytes = 0;
    long long time = 0;
    int count = 0;
    void add(const PauseEntry& e)
    {
        bytes += e.bytes;
        // A row stands for count gaps of the same length, so its time is gap times count: gap 10
        // seen 4 times adds 40 ms.
        time += static_cast<long long>(e.gap) * e.count;
        count += e.count;
    }
    // Bytes times 8 over milliseconds is bits per ms, that is kbit/s: 1250 bytes over 10 ms give
    // 1000. With no time the result is -1.
    int kbps() const { return time > 0 ? static_cast<int>(bytes * 8 / time) : -1; }
};

// Expects a non-empty table and a positive sample count; GetMaxSpeedFromPauseTab checks both
// before calling.
static int ModalPauseEstimate(const PauseTable& table, int samples)
{
    // Weighted by count per second of gap: frequent short gaps win over rare long ones.
    size_t candidate = 0;
    long long bestWeight = -1;
    for (size_t i = 0; i < table.size(); i++) {
        // Gaps under 5 ms weigh as 5 ms, so a zero gap cannot divide by zero. Gap 2 seen 10 times
        // weighs 10*1000/5 = 2000, beating gap 40 seen 30 times at 30000/40 = 750. On a tie the
        // earlier, shorter gap stays.
        const long long weight = static_cast<long long>(table[i].count) * 1000 / std::max(table[i].gap, 5);
        if (weight > bestWeight) {
            bestWeight = weight;
            candidate = i;
        }
    }
    long long score;
    // A best gap is trusted on its own only if it was seen at least four times; its weight then
    // becomes the score checked below.
    if (table[candidate].count > 3) {
        AuditLog("Weighted modal pause is %dms, count %d\n", table[candidate].gap, table[candidate].count);
        score = bestWeight;
    } else {
        // Too few repeats of one gap: look for the densest cluster of nearby gaps.
        long long bestCluster = -1;
        for (size_t i = 0; i < table.size(); i++) {
            // The cluster of row i spans gaps from its own up to a quarter more plus one, at least
            // 3 ms: gap 20 gathers rows from 20 to 26. The ascending order lets the inner loop
            // stop at the first row beyond.
            const int width = std::max(table[i].gap / 4 + 1, 3);
            long long cluster = table[i].count;
            for (size_t j = i + 1; j < table.size() && table[j].gap - table[i].gap <= width; j++)
                cluster += table[j].count;
            if (cluster > bestCluster) {
                bestCluster = cluster;
                candidate = i;
            }
        }
        score = bestCluster;
        AuditLog("Unweighted modal pause is %dms, count %d\n", table[candidate].gap, static_cast<int>(score));
    }

    AuditLog("Pause frequencies\n");
    for (const PauseEntry& e : table) {
        // Each bar is the row's share of all samples in twentieths: 10 of 100 samples draws two
        // marks.
        std::string bar(static_cast<size_t>(static_cast<long long>(e.count) * 20 / samples), '#');
        AuditLog("%4dms | %3d | (%6lldbytes)%s\n", e.gap, e.count, e.bytes, bar.c_str());
    }

    // A score of 3 or less, from either path, means no gap stood out and no estimate is made.
    if (score <= 3) {
        AuditLog("Could not establish most likely pause\n");
        return -1;
    }
    const int modal = table[candidate].gap;
    // The window is the modal gap plus or minus a quarter and one: modal 20 takes gaps 14 to 26.
    const int low = modal - modal / 4 - 1;
    const int high = modal + modal / 4 + 1;
    AuditLog("Most likely pause is %dms\n", modal);
    AuditLog("Considering pauses between %dms and %dms...\n", low, high);
    PauseSums sums;
    long long allBytes = 0;
    for (const PauseEntry& e : table) {
        allBytes += e.bytes;
        if (e.gap >= low && e.gap <= high) sums.add(e);
    }
    // The window must hold more than an eighth of all samples: of 100 samples, at least 13 must
    // fall in it.
    if (sums.count <= samples / 8) {
        AuditLog("Insufficient valid samples (%d of %d)\n", sums.count, samples);
        return -1;
    }
    // The estimate uses only the window's rows, so gaps far from the mode do not dilute it.
    const int estimate = sums.kbps();
    AuditLog("MaxLineSpeedKbps = %d (Data=%lld of %lld, Time=%d (%d of %d samples considered))\n", estimate, sums.bytes,
             allBytes, static_cast<int>(sums.time), sums.count, samples);
    return estimate;
}

int GetMaxSpeedFromPauseTab(PauseTable& table, int achievedKbps)
{
    int estimate = -1;
    // An empty table skips straight to clearing and returns -1.
    if (!table.empty()) {
        PauseSums all;
        for (const PauseEntry& e : table)
            all.add(e);
        if (all.count == 0) {
            AuditLog("Insufficient data to estimate line speed\n");
        } else {
            estimate = ModalPauseEstimate(table, all.count);
            if (estimate <= 0) {
                // The fallback keeps every row whose gap is at most twice the mean gap: a mean of
                // 15 keeps gaps up to 30, so long stalls drop out of the time.
                const long long average = all.time / all.count;
                AuditLog("Estimating line speed from average pause [%d]\n", static_cast<int>(average));
                PauseSums near;
                for (const PauseEntry& e : table)
                    if (e.gap <= 2 * average) near.add(e);
                estimate = near.kbps();
                AuditLog("MaxLineSpeedKbps = %d (Data=%lld, Time=%d (%d of %d samples considered))\n", estimate,
                         near.bytes, static_cast<int>(near.time), near.count, all.count);
            }
        }
    }
    // Cleared on every path, so the caller can refill the same table for the next run.
    table.clear();
    // A positive estimate below what was actually achieved is raised to the achieved figure; -1
    // passes through unchanged.
    if (estimate > 0 && estimate < achievedKbps) estimate = achievedKbps;
    return estimate;
}

int GetLineSpeedKbps(const _PktInfo* list, int n, int achievedKbps)
{
    PauseTable table;
    // Each gap is added with the bytes of the record closing it, then the table is reduced and
    // emptied.
    ForEachGap(list, n, [&](int gap, int bytes) { ProcessPause(gap, bytes, table); });
    const int estimate = GetMaxSpeedFromPauseTab(table, achievedKbps);
    return estimate < 0 ? 0 : estimate;
}

// ---------------------------------------------------------------------------
// Bucketed speed distribution (audit only)

const int64_t maxBitsBucket[9] = {5000000,  10000000, 20000000,  30000000,  40000000,
                                  60000000, 80000000, 100000000, 1000000000};

// Adds one interval, from the previous time to this one, to the first bucket whose upper bound is
// at least its speed.
void setBuckets(_SpeedAnalysis& analysis, int time, int previousTime, long long bytes)
{
    // The first group has no previous time and so no interval; a gap of zero or less would divide
    // by zero or give a negative speed.
    if (previousTime < 0) return;
    const int gap = time - previousTime;
    if (gap <= 0) return;
    // Bytes per ms times 8000 is bit/s: 1250 bytes in 1 ms is 10,000,000 bit/s. The bounds are
    // inclusive, so that lands in bucket 1 (up to 10 Mbit/s).
    const double speed = static_cast<double>(bytes) * 8000.0 / gap;
    // A speed above 1,000,000,000 bit/s matches no bucket, so its interval adds neither to a
    // bucket nor to totalTime.
    for (int i = 0; i < 9; i++) {
        if (static_cast<double>(maxBitsBucket[i]) >= speed) {
            analysis.count[i]++;
            analysis.speedSum[i] += speed;
            analysis.time[i] += gap;
            analysis.totalTime += gap;
            return;
        }
    }
}

void highestAverage(_SpeedAnalysis& analysis, double meanMbps, double sharePercent)
{
    // Buckets holding less than 5% of the measured time are ignored.
    if (sharePercent < 5.0) return;
    // Means are truncated to whole Mbit/s. The three slots stay in descending order by shifting
    // down, and a mean that ties a held value goes below it.
    const int mean = static_cast<int>(meanMbps);
    int* top = analysis.highMbps;
    if (mean > top[0]) {
        top[2] = top[1];
        top[1] = top[0];
        top[0] = mean;
    } else if (mean > top[1]) {
        top[2] = top[1];
        top[1] = mean;
    } else if (mean > top[2]) {
        top[2] = mean;
    }
}

double calcHighAvg(const _SpeedAnalysis& analysis)
{
    double sum = 0;
    int n = 0;
    // Zero slots are skipped, so the result is the mean of the filled ones: 90, 40 and 0 give 65;
    // none filled gives 0.
    for (int i = 2; i >= 0; i--) {
        if (analysis.highMbps[i] > 0) {
            sum += analysis.highMbps[i];
            n++;
        }
    }
    return n > 0 ? sum / n : 0.0;
}

static double BucketMean(const _SpeedAnalysis& a, int i)
{
    // Mean bucket speed in Mbit/s; an empty bucket gives 0.
    return a.count[i] > 0 ? a.speedSum[i] / a.count[i] / 1000000.0 : 0.0;
}

static double BucketShare(const _SpeedAnalysis& a, int i)
{
    // The bucket's share of all bucketed time, in percent.
    return a.totalTime > 0 ? static_cast<double>(a.time[i]) / a.totalTime * 100.0 : 0.0;
}

// Expects highMbps zeroed, as AnalyseSpeed's value-initialised struct has it; each call feeds the
// bucket means into the three slots again.
void CalcSpeedDistribution(_SpeedAnalysis& analysis)
{
    for (int i = 0; i < 9; i++) {
        const double mean = BucketMean(analysis, i);
        const double share = BucketShare(analysis, i);
        if (analysis.count[i] > 0) highestAverage(analysis, mean, share);
        AuditLog("Up to %dMbps: count is %d. Speed %0.1fMbps, %0.1f%%\n", static_cast<int>(maxBitsBucket[i] / 1000000),
                 analysis.count[i], mean, share);
    }
    analysis.highestAverage = calcHighAvg(analysis);
    AuditLog("Highest achieved = %0.1f\n\n", analysis.highestAverage);
}

// Logs a share-weighted mean of the three fastest bucket means; the analysis itself is left
// unchanged.
void CalcMaxEffectiveSpeed(_SpeedAnalysis& analysis, int)
{
    // high, middle, low: the three best bucket means among buckets with a share of 0.95 or more.
    double mbps[3] = {0, 0, 0};
    double pct[3] = {0, 0, 0};
    for (int i = 0; i < 9; i++) {
        const double mean = BucketMean(analysis, i);
        const double share = BucketShare(analysis, i);
        AuditLog("\nMbpsec: %f\n", mean);
        AuditLog("percent: %f\n", share);
        // BucketShare returns percent, so this admits buckets holding 0.95% of the time or more.
        if (share >= 0.95) {
            AuditLog("Percent %f more than or equal to 0.95\n", share);
            int slot = 3;
            // The mean goes into the first slot it beats, pushing lower slots down and dropping
            // the old third; a mean that beats no slot is not kept.
            for (int k = 0; k < 3; k++) {
                if (mean > mbps[k]) {
                    slot = k;
                    break;
                }
            }
            if (slot < 3) {
                for (int k = 2; k > slot; k--) {
                    mbps[k] = mbps[k - 1];
                    pct[k] = pct[k - 1];
                }
                mbps[slot] = mean;
                pct[slot] = share;
            }
            AuditLog("Low: %f\n", mbps[2]);
            AuditLog("Middle: %f\n", mbps[1]);
            AuditLog("High: %f\n\n", mbps[0]);
        } else {
            AuditLog("Percent %f less than 0.95\n", share);
        }
    }
    AuditLog("High Mbps Low: %f\n", mbps[2]);
    AuditLog("High Mbps Middle: %f\n", mbps[1]);
    AuditLog("High Mbps High: %f\n", mbps[0]);
    AuditLog("High Pct Low: %f\n", pct[2]);
    AuditLog("High Pct Middle: %f\n", pct[1]);
    AuditLog("High Pct High: %f\n", pct[0]);
    // A third place equal to bucket 0's mean is dropped from the weighting; when bucket 0 is empty
    // this matches a third place of 0 and changes nothing.
    if (mbps[2] == BucketMean(analysis, 0)) {
        AuditLog("3rd position Mbps matches the lowest Mbps recorded\n");
        mbps[2] = 0;
        pct[2] = 0;
    }
    AuditLog("Low Mbps * Low Pct: %f\n", mbps[2] * pct[2]);
    AuditLog("Mid Mbps * Mid Pct: %f\n", mbps[1] * pct[1]);
    AuditLog("High Mbps * High Pct: %f\n", mbps[0] * pct[0]);
    const double pctSum = pct[0] + pct[1] + pct[2];
    const double weighted = mbps[0] * pct[0] + mbps[1] * pct[1] + mbps[2] * pct[2];
    AuditLog("The percentages added up: %f\n", pctSum);
    AuditLog("The mbps * pct added up: %f\n", weighted);
    // Example: 80 Mbit/s at 60% and 40 Mbit/s at 30% give (4800 + 1200) / 90 = 66.7 Mbit/s. With
    // no qualifying bucket the result is 0.
    AuditLog("Max Effective Bandwidth: %f\n", pctSum > 0 ? weighted / pctSum : 0.0);
}

void DoSpeedAnalysis(_SpeedAnalysis& analysis, int achievedKbps)
{
    CalcSpeedDistribution(analysis);
    CalcMaxEffectiveSpeed(analysis, achievedKbps);
}

void AnalyseSpeed(const _PktInfo* list, int n, int achievedKbps, const char* direction)
{
    if (n <= 0) return;
    AuditLog("\nSpeed analysis - (%s)\n--------------\n", direction);
    // Value-initialised so the sums and the three highest slots start at zero.
    _SpeedAnalysis analysis{};
    int previous = -1;
    int i = 0;
    // Adjacent records with the same time merge into one group: times 10, 10, 12 give groups at 10
    // and 12, and only the second forms an interval, of 2 ms. Equal times that are not adjacent
    // stay separate groups.
    while (i < n) {
        const int time = list[i].time;
        long long bytes = 0;
        for (; i < n && list[i].time == time; i++)
            bytes += list[i].bytes;
        setBuckets(analysis, time, previous, bytes);
        previous = time;
    }
    DoSpeedAnalysis(analysis, achievedKbps);
}

// ---------------------------------------------------------------------------
// Reductions of a whole transfer

std::vector<_PktInfo> GetDataTimesFromDataArray(const int* perMs, int length)
{
    // The array index is the millisecond offset: {0, 500, 0, 300} becomes records at 1 and 3.
    std::vector<_PktInfo> times;
    for (int i = 0; i < length; i++)
        if (perMs[i] != 0) times.push_back(_PktInfo{i, perMs[i]});
    return times;
}

int GetValidDataTimes(const _PktInfo* list, int n, int* duration, bool endFlag)
{
    if (n <= 0) return 0;
    const int first = list[0].time;
    AuditLog("Selecting from %d DataTimes between %d and %d\n", n, first, list[n - 1].time);
    // With the end flag, a run that ended early shortens the duration to its own span, so the
    // trimming below keeps every record.
    if (endFlag && list[n - 1].time - first < *duration) *duration = list[n - 1].time - first;
    int count = n;
    // The prefix keeps the first record past the duration and drops the later ones, and the loop
    // never cuts below 4 records. Times 0, 100, …, 600 with duration 350 keep 0 to 400, five
    // records.
    if (list[n - 1].time - first > *duration) count--;
    while (count > 4 && list[count - 2].time - first > *duration)
        count--;
    AuditLog("Chosen %d DataTimes between %d and %d\n", count, first, list[count - 1].time);
    return count;
}

int GetAchievedBandwidthFromDataTimes(const _PktInfo* run, int n, int duration)
{
    if (n <= 0) return 0;
    // Bytes include every record of the run, the first one too, while the end time is that of the
    // last record with bytes.
    long long bytes = 0;
    int last = run[0].time;
    for (int i = 0; i < n; i++) {
        bytes += run[i].bytes;
        if (run[i].bytes != 0) last = run[i].time;
    }
    // A run whose only bytes are at its first time has no span and gives 0.
    if (last == run[0].time) return 0;
    // The span is at least the duration, so a run that finished early is spread over the full
    // duration: 125,000 bytes over 800 ms with duration 1000 give 1000 kbit/s.
    const long long span = std::max(last - run[0].time, duration);
    return static_cast<int>(bytes * 8 / span);
}

int SessionsFromPreTest(int lineKbps, int achievedKbps)
{
    if (achievedKbps == 0) return 1;
    unsigned n =
        (static_cast<unsigned>(lineKbps) + static_cast<unsigned>(achievedKbps)) / static_cast<unsigned>(achievedKbps);
    n = n + n / 3;
    return n == 0 ? 1 : static_cast<int>(n);
}

// ---------------------------------------------------------------------------
// Percentile speeds

void ProcessSp(PcSpeedCalc& calc, int speed, int time)
{
    // The comparator keeps the list in descending speed, so percentile sums start from the fastest
    // entry. A repeated speed only adds its time, and entryCount counts distinct speeds.
    auto it = std::lower_bound(calc.list.begin(), calc.list.end(), speed,
                               [](const SpEntry& e, int s) { return e.speed > s; });
    if (it != calc.list.end() && it->speed == speed) {
        it->time += time;
    } else {
        calc.list.insert(it, SpEntry{speed, time});
        calc.entryCount++;
    }
    // totalTime covers every call, merged or not, and is the base of each percentile.
    calc.totalTime += time;
    calc.totalSpeed += speed;
}

int GetPercentileSpeedKbps(const PcSpeedCalc& calc, int percentile)
{
    // Example: entries of 1000 bytes/ms for 30 ms and 500 for 70 ms. The 50th percentile wants 50
    // ms, takes all 30 ms of the first and 20 of the second, 40,000 bytes in all, and returns 8 *
    // 40,000 / 50 = 6400 kbit/s.
    const long long wanted = static_cast<long long>(percentile) * calc.totalTime / 100;
    long long taken = 0;
    long long weighted = 0;  // bytes
    for (const SpEntry& e : calc.list) {
        if (taken >= wanted) break;
        const long long part = std::min<long long>(e.time, wanted - taken);
        weighted += static_cast<long long>(e.speed) * part;
        taken += part;
    }
    // Bytes per ms times 8 is kbit/s. When the wanted time rounds to 0, as for the 1st percentile
    // of a run under 100 ms, the result is 0.
    return taken > 0 ? static_cast<int>(8 * weighted / taken) : 0;
}

void MakePcTable(PcSpeedCalc& calc)
{
    // Index p - 1 holds percentile p; each entry rescans the list, a hundred passes in all.
    calc.table.assign(100, 0);
    for (int p = 1; p <= 100; p++)
        calc.table[p - 1] = GetPercentileSpeedKbps(calc, p);
}

void CalcSLASpeeds(const int* table, int count, int* high, int* low)
{
    long long highSum = 0;
    long long lowSum = 0;
    int highN = 0;
    int lowN = 0;
    // Percentiles 5 to 65 in steps of 5 (thirteen values) average into the high figure, and 70 to
    // 100 (seven) into the low. A table shorter than 100 contributes only the steps it holds.
    for (int p = 5; p <= 100 && p <= count; p += 5) {
        if (p <= 65) {
            highSum += table[p - 1];
            highN++;
        } else {
            lowSum += table[p - 1];
            lowN++;
        }
    }
    *high = highN > 0 ? static_cast<int>(highSum / highN) : 0;
    *low = lowN > 0 ? static_cast<int>(lowSum / lowN) : 0;
}

void ShowPercentiles(PercentileResults& results, const PcSpeedCalc& calc, int step)
{
    results.slaHigh = 0;
    results.slaLow = 0;
    // The SLA figures are zeroed first, so a short table leaves them at 0 rather than stale.
    if (calc.table.size() < 100) return;
    for (int p = step; p <= 100; p += step)
        AuditLog("Speed at %d percentile = %d Kbps\n", p, calc.table[p - 1]);
    CalcSLASpeeds(calc.table.data(), 100, &results.slaHigh, &results.slaLow);
    if (results.slaHigh != 0) AuditLog("SLA High Bandwidth = %dKbps\n", results.slaHigh);
    if (results.slaLow != 0) AuditLog("SLA Low Bandwidth = %dKbps\n", results.slaLow);
}

void CalcPctileResults(PercentileResults& results, const PcSpeedCalc& calc)
{
    if (calc.table.size() < 100) return;
    // A percentile target takes precedence; one outside 1..100 leaves the results as they were.
    if (results.percentileTarget != 0) {
        if (results.percentileTarget >= 1 && results.percentileTarget <= 100) {
            results.percentile = results.percentileTarget;
            results.percentileSpeed = calc.table[results.percentileTarget - 1];
        }
        return;
    }
    if (results.speedTarget > 0) {
        // In 64 bits: the target comes from the test specification and may be anything.
        const long long target = static_cast<long long>(results.speedTarget) * 1000;
        // Scanning down from 100 finds the highest percentile whose speed meets the target. The
        // reported speed is the target itself, not the table value.
        for (int p = 100; p >= 1; p--) {
            if (calc.table[p - 1] >= target) {
                results.percentile = p;
                results.percentileSpeed = static_cast<int>(target);
                return;
            }
        }
        // When no percentile reaches the target, the first percentile and its own speed are
        // reported.
        results.percentile = 1;
        results.percentileSpeed = calc.table[0];
    }
}

void CalcPercentileSpeeds(PercentileResults& results, const _PktInfo* list, int n)
{
    // Without either target nothing is computed, and results.table keeps its previous contents.
    if (results.speedTarget <= 0 && results.percentileTarget == 0) return;
    AuditLog("\nCalculating percentile speeds\n");
    PcSpeedCalc calc;
    // The first record only sets the starting time; its bytes join no interval.
    int previous = n > 0 ? list[0].time : 0;
    for (int i = 1; i < n; i++) {
        // Records without bytes leave the previous time in place, so their interval folds into the
        // next record's.
        if (list[i].bytes == 0) continue;
        const int time = list[i].time - previous;
        // Speed is whole bytes per ms, and a gap of 0 or 1 ms takes the bytes as they are: 3000
        // bytes after 4 ms give 750.
        const int speed = time > 1 ? list[i].bytes / time : list[i].bytes;
        ProcessSp(calc, speed, time);
        previous = list[i].time;
    }
    MakePcTable(calc);
    // The sorted list is released once the table holds everything the later steps read.
    calc.list.clear();
    ShowPercentiles(results, calc, 5);
    CalcPctileResults(results, calc);
    results.table = std::move(calc.table);
}

int GetQosX10(const _PktInfo* packets, int count, int minSpan, int slotCount)
{
    // Returns -1 for no records, no slots, no positive span or no bytes in any slot.
    if (!packets || count <= 0 || slotCount <= 0) return -1;
    int first = 0, last = 0;
    bool seen = false;
    for (int i = 0; i < count; i++) {
        // Records at time 0 are left out when finding the first and last times.
        if (packets[i].time == 0) continue;
        if (!seen) first = packets[i].time;
        last = packets[i].time;
        seen = true;
    }
    // The span is at least minSpan, then cut into slotCount equal slots: span 1000 and 10 slots
    // make slots of 100 ms, the first covering offsets 0 to 99.
    int span = std::max(last - first, minSpan);
    if (span <= 0) return -1;
    int w = span / slotCount;
    uint32_t smallest = 0xFFFFFFFFu, largest = 0;
    for (int j = 0; j < slotCount; j++) {
        int relStart = j * w;
        int relEnd = relStart + w - 1;
        uint32_t bytes = static_cast<uint32_t>(PktInfoGetBytes(packets, count, static_cast<unsigned>(first + relStart),
                                                               static_cast<unsigned>(first + relEnd)));
        AuditLog("[%4d,%4d] = %d bytes (%dKbps)\n", relStart, relEnd, static_cast<int>(bytes),
                 w ? static_cast<int>(NormalDiv(bytes, 8, static_cast<uint32_t>(w))) : 0);
        smallest = std::min(smallest, bytes);
        largest = std::max(largest, bytes);
    }
    if (largest == 0) return -1;
    // The result relates the quietest slot's bytes to the busiest's with a factor of 1000 and is
    // logged as a percentage with one decimal.
    uint32_t qos = NormalDiv(smallest, 1000, largest);
    AuditLog("Qos = %u.%u%% [%d/%d]\n", qos / 10, qos % 10, static_cast<int>(smallest), static_cast<int>(largest));
    return static_cast<int>(qos);
}

// Reductions of a TCP speed transfer's per-millisecond data: pauses, line
// speed, the bucketed speed distribution and the percentile speed table.
#pragma once

#include <cstdint>
#include <vector>

#include "CorvaneAPI/Utils.h"  // _PktInfo: a record with 0 bytes is an empty slot

// Throughput evenness in tenths of a percent; -1 without data.
int GetQosX10(const _PktInfo* packets, int count, int minSpan, int slotCount);
// Bytes of the records whose time lies in [from, to] (unsigned comparison).
long long PktInfoGetBytes(const _PktInfo* list, int n, unsigned from, unsigned to);
// Largest gap (ms) between consecutive records with bytes; -1 with fewer than two.
int GetMaxPause(const _PktInfo* list, int n);
// Integer mean of those gaps; 0 with fewer than two.
int GetAvPause(const _PktInfo* list, int n);

// One row of the pause table, kept in ascending gap order.
struct PauseEntry {
    int gap;          // ms
    long long bytes;  // summed over every occurrence
    int count;
};
using PauseTable = std::vector<PauseEntry>;

void ProcessPause(int gap, long long bytes, PauseTable& table);
// Line speed estimate (kbit/s) from the pause table; -1 when none. Empties the table.
int GetMaxSpeedFromPauseTab(PauseTable& table, int achievedKbps);
// Line speed in kbit/s, at least the achieved speed when an estimate exists, else 0.
int GetLineSpeedKbps(const _PktInfo* list, int n, int achievedKbps);

// Upper bounds of the nine speed buckets, bit/s.
extern const int64_t maxBitsBucket[9];

struct _SpeedAnalysis {
    int totalTime;  // ms
    int count[9];
    int time[9];         // ms
    double speedSum[9];  // bit/s
    int highMbps[3];     // highest, second, third bucket mean (Mbit/s)
    double highestAverage;
};

void setBuckets(_SpeedAnalysis& analysis, int time, int previousTime, long long bytes);
void highestAverage(_SpeedAnalysis& analysis, double meanMbps, double sharePercent);
double calcHighAvg(const _SpeedAnalysis& analysis);
void CalcSpeedDistribution(_SpeedAnalysis& analysis);
void CalcMaxEffectiveSpeed(_SpeedAnalysis& analysis, int achievedKbps);
void DoSpeedAnalysis(_SpeedAnalysis& analysis, int achievedKbps);
// Writes the bucket analysis of a run to the audit log; returns nothing.
void AnalyseSpeed(const _PktInfo* list, int n, int achievedKbps, const char* direction);

// Reductions of a whole transfer.

// Non-zero entries of the per-millisecond array as (offset, bytes) records.
std::vector<_PktInfo> GetDataTimesFromDataArray(const int* perMs, int length);
// Length of the prefix of the data times that counts. With the end flag, a run
// shorter than the duration shortens *duration.
int GetValidDataTimes(const _PktInfo* list, int n, int* duration, bool endFlag);
// kbit/s over a valid run; the span is at least the duration.
int GetAchievedBandwidthFromDataTimes(const _PktInfo* run, int n, int duration);
// Sessions the pre-test's achieved bandwidth and line speed call for.
int SessionsFromPreTest(int lineKbps, int achievedKbps);

// Percentile speeds: the speed at percentile p is the mean speed over the
// fastest p percent of the measured time.
struct SpEntry {
    int speed;  // bytes per ms
    int time;   // ms
};

struct PcSpeedCalc {
    std::vector<SpEntry> list;  // descending speed
    int entryCount = 0;
    int totalTime = 0;         // ms
    long long totalSpeed = 0;  // only listed in the audit; a run sums many speeds
    std::vector<int> table;    // kbit/s for percentiles 1..100 once made
};

void ProcessSp(PcSpeedCalc& calc, int speed, int time);
int GetPercentileSpeedKbps(const PcSpeedCalc& calc, int percentile);
void MakePcTable(PcSpeedCalc& calc);
void CalcSLASpeeds(const int* table, int count, int* high, int* low);

// What a percentile calculation is asked for and what it yields (kbit/s).
struct PercentileResults {
    int percentileTarget = 0;  // 1-100, 0 = none
    int speedTarget = 0;       // Mbit/s, 0 or less = none
    int percentile = 0;
    int percentileSpeed = 0;
    int slaHigh = 0;
    int slaLow = 0;
    std::vector<int> table;  // 100 entries once calculated
};

void ShowPercentiles(PercentileResults& results, const PcSpeedCalc& calc, int step);
void CalcPctileResults(PercentileResults& results, const PcSpeedCalc& calc);
// The whole calculation over a valid run; nothing without a target.
void CalcPercentileSpeeds(PercentileResults& results, const _PktInfo* list, int n);

/*
 * Runs the speed test on a worker thread and turns the engine's figures into result text and a
 * quality report. TestInit validates the spec keys, writes the audit header and creates and
 * configures a download and an upload engine. TestStart runs SpeedTestThread, which for each
 * chosen direction starts the engine, polls it to an end state, gathers a DirectionResults and
 * passes it to BuildSpeedResultText and the report calls. Other threads read progress and
 * bandwidth through SpeedAdapterCore's mutex-guarded direction fields and read the atomic status.
 * OnTestComplete joins the worker before it sends and releases the report, and Finish joins it
 * before the engines are deleted.
 */
#include "agent/SpeedTest.h"

#include "agent/Log.h"
#include "agent/Version.h"
#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/SpeedReport.h"
#include "CorvaneAPI/TcpSpeedTest.h"
#include "CorvaneAPI/TestContext.h"
#include "CorvaneAPI/Utils.h"

#include <algorithm>
#include <climits>
#include <chrono>
#include <cmath>
#include <cstdio>

std::atomic<int> upSessionsUsed{0};

namespace {

std::string Num(int value)
{
    return std::to_string(value);
}

std::string Fixed(double value, int decimals)
{
    char text[64];
    // snprintf cuts the text to fit the 64-byte buffer; Fixed(12.345, 1) gives "12.3".
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

// Key i is printed with counters[i], which SenderGetters[i] fills, so these two arrays must keep
// the same order; ReceiverKeys and ReceiverGetters are paired the same way.
constexpr const char* SenderKeys[10] = {"&retranto=", "&fastretran=", "&pktretran=", "&byteretran=", "&winclose=",
                                        "&winupd=",   "&acktoomuch=", "&dupacks=",   "&probessent=", "&persto="};
constexpr const char* ReceiverKeys[14] = {
    "&pktooo=",       "&byteooo=", "&pktoutwin=", "&byteoutwin=",   "&duponlypkts=", "&duponlybyte=", "&partduppkts=",
    "&partdupbytes=", "&crc=",     "&badoff=",    "&pktstooshort=", "&probesrec=",   "&winupsent=",   "&byteslost="};

using CounterGetter = int (*)(void*, int*);
constexpr CounterGetter SenderGetters[10] = {TcpSpeedTestGetRetransmitTimeouts,   TcpSpeedTestGetFastRetransmits,
                                             TcpSpeedTestGetPacketsRetransmitted, TcpSpeedTestGetBytesRetransmitted,
                                             TcpSpeedTestGetSendWindowClosed,     TcpSpeedTestGetWindowOnlyUpdates,
                                             TcpSpeedTestGetAckTooMuch,           TcpSpeedTestGetDuplicateAcks,
                                             TcpSpeedTestGetProbesSent,           TcpSpeedTestGetPersistTimeouts};
constexpr CounterGetter ReceiverGetters[14] = {
    TcpSpeedTestGetPktsOutOfOrder,     TcpSpeedTestGetBytesOutOfOrder, TcpSpeedTestGetPktsOutsideWindow,
    TcpSpeedTestGetBytesOutsideWindow, TcpSpeedTestGetDupOnlyPkts,     TcpSpeedTestGetDupOnlyBytes,
    TcpSpeedTestGetPartDupPkts,        TcpSpeedTestGetPartDupBytes,    TcpSpeedTestGetCrcErrors,
    TcpSpeedTestGetBadOffsetPkts,      TcpSpeedTestGetPktsTooShort,    TcpSpeedTestGetProbesRcvd,
    TcpSpeedTestGetZeroWindowUpdSent,  TcpSpeedTestGetBytesLost};

// What the engine can honour: 0 asks for its default duration, buffer size or a pre-test.
}  // namespace

// Writes one "Label: value" line per setting and puts rbrLines just before the closing dashes.
std::string SpeedAuditTitle(const SpeedAuditSettings& a, const std::string& rbrLines)
{
    std::string t = "\nSpeed Test Audit\n----------------\n";
    t += "Tarn Version: " + Num(AgentMajorVersion) + "." + Num(AgentMinorVersion) + "\n";
    t += "Tarn Build: " + Num(AgentBuildNumber) + "\n";
    t += "Duration: " + Num(a.testtime) + "ms\n";
    t += "Receive Buffer: " + Num(a.recbuff) + "\n";
    t += "Send Buffer: " + Num(a.sendbuff) + "\n";
    t += "Up Test Type: " + a.uptype + "\n";
    t += "Down Test Type: " + a.downtype + "\n";
    t += "App or Cap: " + a.displayspeed + " (app = application, end = capacity)\n";
    t += "Down Sessions: " + Num(a.numsockets) + "\n";
    t += "Up Sessions: " + Num(a.numusockets) + "\n";
    t += "RTT Before: " + Num(a.rtt1) + "\n";
    t += "RTT After Down: " + Num(a.rtt2) + "\n";
    t += "RTT After Up: " + Num(a.rtt3) + "\n";
    return t + rbrLines + "----------------\n\n";
}

// Has no time limit of its own and returns only once a status read succeeds with a state of 5 or
// more.
int PollSpeedEngine(void* engine, const std::atomic<bool>& stopping)
{
    int state = 4;
    for (;;) {
        // While stopping is set, Stop is called again on every pass until the state shows the run
        // ended.
        if (stopping.load()) TcpSpeedTestStop(engine);  // returns once the run has ended
        if (TcpSpeedTestGetStatus(engine, &state) == 0 && state >= 5) return state;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// ---- speed analysis ----

std::string SpeedAnalysisText(const _PktInfo* run, int count)
{
    // Upper bounds in bit/s, which boundMbps repeats in Mbit/s for the text. A speed goes into the
    // first bucket whose bound is not below it, so a speed above 1000000000 counts in no bucket
    // and adds no time.
    static const long long maxBitsBucket[9] = {5000000,  10000000, 20000000,  30000000,  40000000,
                                               60000000, 80000000, 100000000, 1000000000};
    static const int boundMbps[9] = {5, 10, 20, 30, 40, 60, 80, 100, 1000};
    long long bucketCount[9] = {}, speedSum[9] = {}, bucketTime[9] = {};
    long long totalTime = 0;

    // Records with the same offset form one group.
    std::vector<std::pair<int, long long>> groups;
    // Only adjacent records merge: times 0,0,10 with bytes 100,200,300 give the groups (0,300) and
    // (10,300).
    for (int i = 0; run != nullptr && i < count; ++i) {
        if (!groups.empty() && groups.back().first == run[i].time)
            groups.back().second += run[i].bytes;
        else
            groups.emplace_back(run[i].time, run[i].bytes);
    }
    // The first group has no earlier offset, so it yields no speed.
    for (size_t g = 1; g < groups.size(); ++g) {
        long long gap = static_cast<long long>(groups[g].first) - groups[g - 1].first;
        if (gap <= 0) continue;  // offsets out of order carry no speed
        // Bytes per millisecond times 8000 gives bit/s, truncated: 1250 bytes over a 10 ms gap
        // give 1000000, which falls in the first bucket.
        long long speed = groups[g].second * 8000 / gap;
        for (int b = 0; b < 9; ++b)
            if (speed <= maxBitsBucket[b]) {
                ++bucketCount[b];
                speedSum[b] += speed;
                bucketTime[b] += gap;
                totalTime += gap;
                break;
            }
    }

    // Holds the three largest bucket means, in descending order.
    struct Top {
        double mean = 0, share = 0;
    } top[3];  // high, middle, low
    std::string entries;
    double smallShare = 0, smallWeighted = 0;
    long long smallCount = 0;
    double bucket0Mean = 0;
    for (int b = 0; b < 9; ++b) {
        double share = 0, mean = 0;
        if (bucketCount[b] > 0) {
            // share is the bucket's percentage of all bucketed time; mean is the bucket's average
            // speed in Mbit/s.
            share = totalTime > 0 ? static_cast<double>(bucketTime[b]) / static_cast<double>(totalTime) * 100 : 0;
            mean = static_cast<double>(speedSum[b]) / static_cast<double>(bucketCount[b]) / 1000000.0;
        }
        if (b == 0) bucket0Mean = mean;
        // A bucket with at least 0.9% of the time is listed as "bound,count,mean,share;". Every
        // other bucket, empty ones included, goes into the pooled "small" figures.
        if (bucketCount[b] > 0 && share >= 0.9) {
            entries += Num(boundMbps[b]) + "," + Num(static_cast<int>(bucketCount[b])) + "," + Fixed(mean, 1) + "," +
                       Fixed(share, 1) + ";";
            Top entry{mean, share};
            // Insertion by swapping: with means 50,20,0 an entry of 30 replaces 20, and the 20 it
            // carries on replaces 0.
            for (int k = 0; k < 3; ++k)
                if (entry.mean > top[k].mean) {
                    std::swap(entry, top[k]);
                }
        } else {
            // Empty buckets add 0 to the count and the weighted sum, so only the shares of thinly
            // filled buckets really add up here.
            smallCount += bucketCount[b];
            smallWeighted += static_cast<double>(bucketCount[b]) * mean;
            smallShare += share;
        }
    }
    std::string small;
    // With nothing pooled, "&sas=" stays empty.
    if (smallCount > 0) small = Fixed(smallShare, 1) + "," + Fixed(smallWeighted / static_cast<double>(smallCount), 1);
    // The third top entry is dropped when its mean equals the first bucket's mean, which includes
    // both being 0.
    if (top[2].mean == bucket0Mean) top[2] = Top{};
    double shares = top[0].share + top[1].share + top[2].share;
    // A share-weighted mean of up to three top means, or 0 when none have a share. Empty input
    // gives "&sa=&sas=&ha=0.000000".
    double ha = shares > 0
                    ? (top[0].mean * top[0].share + top[1].mean * top[1].share + top[2].mean * top[2].share) / shares
                    : 0;
    // Rounded to one decimal, although it is printed with six.
    ha = std::round(ha * 10) / 10;
    return "&sa=" + entries + "&sas=" + small + "&ha=" + Fixed(ha, 6);
}

// ---- engine results ----

DirectionResults DirectionResults::FromEngine(void* e, bool download, bool loadAsked)
{
    DirectionResults r;
    r.download = download;
    r.loadAsked = loadAsked;
    const LoadProbeFigures* load = nullptr;
    // Without probes, or when the getter fails or gives null, load keeps its default value.
    if (loadAsked && TcpSpeedTestGetLoadProbeFigures(e, &load) == 0 && load != nullptr) r.load = *load;
    // Each figure's Ok flag records whether its getter returned 0. The arrays the engine hands
    // back are copied into this object's vectors.
    r.bwOk = TcpSpeedTestGetLastResult(e, &r.kbps, &r.qosX10) == 0;
    r.lineOk = TcpSpeedTestGetLineSpeed(e, &r.line, &r.longestPause, &r.averagePause) == 0;
    r.routeOk = TcpSpeedTestGetRouteSpeed(e, &r.route) == 0;
    r.idleOk = TcpSpeedTestGetForcedIdle(e, &r.forcedIdleX10) == 0;
    const int* table = nullptr;
    int length = 0;
    r.pctOk = TcpSpeedTestGetPercentileResults(e, &r.percentile, &r.percentileKbps, &table, &length) == 0;
    if (r.pctOk && table != nullptr && length > 0) r.pcTable.assign(table, table + length);
    r.concOk = TcpSpeedTestGetConcurrentTcp(e, &r.concurrentX10) == 0;
    // -1 here makes TypeText print "&type=error".
    if (TcpSpeedTestGetTestType(e, &r.http) != 0) r.http = -1;
    r.slaOk = TcpSpeedTestGetSlaBw(e, &r.slaHigh, &r.slaLow) == 0;
    // An MTU of 0 turns off the counter, event and quality output, since all of it needs an MTU of
    // 1 or more.
    if (TcpSpeedTestGetTcpMtu(e, &r.mtu) != 0) r.mtu = 0;
    // Download reads the 10 sender counters and upload the 14 receiver counters; the arrays have
    // room for 14.
    int n = download ? 10 : 14;
    for (int i = 0; i < n; ++i)
        r.countersOk[i] = (download ? SenderGetters[i] : ReceiverGetters[i])(e, &r.counters[i]) == 0;
    int events = 0;
    const int* times = nullptr;
    const int* bytes = nullptr;
    // Retransmission events for download, loss events for upload, both with the same signature.
    r.eventsOk = (download ? TcpSpeedTestGetRetxEvents : TcpSpeedTestGetLossEvents)(e, &events, &times, &bytes) == 0;
    if (r.eventsOk && events > 0 && times != nullptr && bytes != nullptr) {
        r.eventTimes.assign(times, times + events);
        r.eventBytes.assign(bytes, bytes + events);
    }
    const int* samples = nullptr;
    int sampleCount = 0;
    r.rttOk = TcpSpeedTestGetRtt(e, &r.rttMin, &r.rttAvg, &r.rttMax, &samples, &sampleCount) == 0;
    if (r.rttOk && samples != nullptr && sampleCount > 0) r.rttSamples.assign(samples, samples + sampleCount);
    int records = 0;
    const _PktInfo* run = nullptr;
    r.dataOk = TcpSpeedTestGetDataTimes(e, &records, &run) == 0;
    if (r.dataOk && run != nullptr && records > 0) r.dataTimes.assign(run, run + records);
    // 0 leaves "&bwspan" out of the text.
    if (TcpSpeedTestGetRateSpan(e, &r.rateSpan) != 0) r.rateSpan = 0;
    return r;
}

namespace {

std::string TypeText(int http)
{
    // Any negative value prints "error", any other non-zero value "http".
    return http < 0 ? "&type=error" : http ? "&type=http" : "&type=socket";
}

std::string EventText(const DirectionResults& r, const char* a, const char* b, const char* c)
{
    // A failed getter gives the three keys with empty values. No events give "0" for the count and
    // for both lists.
    if (!r.eventsOk) return std::string(a) + b + c;
    if (r.eventTimes.empty()) return std::string(a) + "0" + b + "0" + c + "0";
    return a + Num(static_cast<int>(r.eventTimes.size())) + b + JoinNumbers(r.eventTimes) + c +
           JoinNumbers(r.eventBytes);
}

}  // namespace

// s carries over from one direction to the next. Route is the highest route speed so far, and
// rmin/rmax are the extremes of every sample so far, so the second direction's text covers both.
std::string BuildSpeedResultText(const DirectionResults& r, int sessionsUsed, SpeedTextState& s)
{
    std::string t = std::string("&dir=") + (r.download ? "d" : "u");
    t += r.bwOk ? "&bw=" + Num(r.kbps) + "&qos=" + Fixed(r.qosX10 / 10.0, 1) : "&bw=error&qos=error";
    t += r.lineOk ? "&line=" + Num(r.line) + "&mp=" + Num(r.longestPause) + "&ap=" + Num(r.averagePause)
                  : "&line=error&mp=error&ap=error";
    if (r.routeOk) {
        Log("Route Speed: %i\n", r.route);
        s.routeSpeeds.push_back(r.route);
        t += "&route=" + Num(*std::max_element(s.routeSpeeds.begin(), s.routeSpeeds.end()));
    } else
        t += "&route=error";
    // Tenths are truncated by integer division: 57 prints "5".
    t += r.idleOk ? "&fi=" + Num(r.forcedIdleX10 / 10) : "&fi=error";
    t += r.pctOk ? "&rbrpct=" + Num(r.percentile) + "&rbrmbps=" + Num(r.percentileKbps) : "&rbrpct=-1&rbrmbps=-1";
    t += "&auc=0";
    t += r.concOk ? "&muc=" + Fixed(r.concurrentX10 / 10.0, 1) : "&muc=error";
    t += TypeText(r.http);
    if (r.slaOk) t += "&bwslatop=" + Num(r.slaHigh) + "&bwslabot=" + Num(r.slaLow);
    t += "&sktused=" + Num(sessionsUsed);
    // Counters and events appear only when the engine reported an MTU.
    bool acm = r.mtu >= 1;
    if (acm) {
        t += "&mtu=" + Num(r.mtu);
        s.acmPresent = true;
    }
    if (acm && r.download) {
        for (int i = 0; i < 10; ++i)
            t += SenderKeys[i] + (r.countersOk[i] ? Num(r.counters[i]) : "error");
        t += EventText(r, "&rtxe=", "&rtxt=", "&rtxb=");
    } else if (acm) {
        for (int i = 0; i < 14; ++i)
            t += ReceiverKeys[i] + (r.countersOk[i] ? Num(r.counters[i]) : "error");
        t += EventText(r, "&losse=", "&losst=", "&lossb=");
    }
    t += "&tr=1";
    long long sum = 0;
    if (r.rttOk) {
        t += "&rsam=" + JoinNumbers(r.rttSamples);
        for (int sample : r.rttSamples) {
            // rttSeen lets the first sample seed min and max, even a sample of 0 ms.
            if (!s.rttSeen) {
                s.rttMin = s.rttMax = sample;
                s.rttSeen = true;
            }
            s.rttMin = std::min(s.rttMin, sample);
            s.rttMax = std::max(s.rttMax, sample);
            sum += sample;
        }
    } else
        t += "&rmin=error&ravg=error&rmax=error&rnum=error&rsam=error";
    // Only this direction's truncated mean: samples 10, 11 and 13 give 11; it is 0 with no
    // samples. The rmin/ravg/rmax keys below are added whether or not the RTT getter succeeded.
    s.lastRttAverage =
        r.rttOk && !r.rttSamples.empty() ? static_cast<int>(sum / static_cast<long long>(r.rttSamples.size())) : 0;
    t += "&rmin=" + Num(s.rttMin) + "&ravg=" + Num(s.lastRttAverage) + "&rmax=" + Num(s.rttMax);
    // Runs on the empty vector too when the data getter failed.
    t += SpeedAnalysisText(r.dataTimes.data(), static_cast<int>(r.dataTimes.size()));
    if (r.dataOk) {
        std::vector<int> times, bytes;
        for (const _PktInfo& p : r.dataTimes) {
            times.push_back(p.time);
            bytes.push_back(p.bytes);
        }
        t += "&dtt=" + JoinNumbers(times) + "&dtb=" + JoinNumbers(bytes);
    } else
        t += "&dtt=error&dtb=error";
    if (!r.pcTable.empty())
        t += "&pctsize=" + Num(static_cast<int>(r.pcTable.size())) + "&pctdata=" + JoinNumbers(r.pcTable);
    // New key, last: the span the rate was taken over, for a run that ended early.
    if (r.rateSpan > 0) t += "&bwspan=" + Num(r.rateSpan);
    // Latency under load, after it, only for a test that asked for the probes.
    if (r.loadAsked)
        for (const auto& [key, value] : LoadProbeKeyValues(r.load))
            t += "&" + key + "=" + value;
    return t;
}

// Stateless variant: route and RTT are this run's own engine values, qos and muc have six
// decimals, and RTT adds the sample count.
std::string BuildEfficiencyResultText(const DirectionResults& r, bool* acm)
{
    std::string t = r.bwOk ? "&bw=" + Num(r.kbps) + "&qos=" + Fixed(r.qosX10 / 10.0, 6) : "&bw=error&qos=error";
    t += r.lineOk ? "&line=" + Num(r.line) + "&mp=" + Num(r.longestPause) + "&ap=" + Num(r.averagePause)
                  : "&line=error&mp=error&ap=error";
    t += r.routeOk ? "&route=" + Num(r.route) : "&route=error";
    t += r.idleOk ? "&fi=" + Num(r.forcedIdleX10 / 10) : "&fi=error";
    // Nothing measured gives 0 rather than a division by zero.
    unsigned line = r.lineOk ? static_cast<unsigned>(r.line) : 0;
    unsigned bw = r.bwOk ? static_cast<unsigned>(r.kbps) : 0;
    t += "&auc=" + std::to_string(bw != 0 ? line / bw : 0);
    t += r.concOk ? "&muc=" + Fixed(r.concurrentX10 / 10.0, 6) : "&muc=error";
    t += TypeText(r.http);
    *acm = false;
    if (r.mtu >= 1) {
        t += "&mtu=" + Num(r.mtu);
        *acm = true;
    }
    t += "&tr=1";
    if (r.rttOk)
        t += "&rmin=" + Num(r.rttMin) + "&ravg=" + Num(r.rttAvg) + "&rmax=" + Num(r.rttMax) +
             "&rnum=" + Num(static_cast<int>(r.rttSamples.size())) + "&rsam=" + JoinNumbers(r.rttSamples);
    else
        t += "&rmin=error&ravg=error&rmax=error&rnum=error&rsam=error";
    return t;
}

// ---- shared by the speed adapters ----

int SpeedAdapterCore::StartWorker(std::function<void()> body)
{
    // Joined by Finish, so the body never outlives the adapter.
    try {
        // A thread that cannot be created throws std::system_error, which is reported as
        // KELM_NO_RESOURCE instead of escaping.
        worker = std::thread(InThisTest(std::move(body)));
    } catch (const std::system_error&) {
        return KELM_NO_RESOURCE;
    }
    return 0;
}

void SpeedAdapterCore::JoinWorker()
{
    // The joinable check makes a second call, or a call with no worker, do nothing.
    if (worker.joinable()) worker.join();
}

// Order matters: stopping makes PollSpeedEngine stop its engine and keeps the worker from starting
// another direction, and the join must finish before the engines it polls are deleted. Nulling the
// pointers makes a second Finish, from ~SpeedAdapterCore, do nothing.
void SpeedAdapterCore::Finish()
{
    stopping.store(true);
    JoinWorker();
    for (void** engine : {&downEngine, &upEngine})
        if (*engine != nullptr) {
            TcpSpeedTestDelete(*engine);
            *engine = nullptr;
        }
    ReleaseReport();
}

void SpeedAdapterCore::ReleaseReport()
{
    if (report != nullptr) {
        ReleaseQualityTestReport(report);
        report = nullptr;
    }
}

int SpeedAdapterCore::Progress(void* engine)
{
    int percent = 0;
    // 0 for no engine or a failed read.
    if (engine == nullptr || TcpSpeedTestGetProgress(engine, &percent) != 0) return 0;
    return percent;
}

void SpeedAdapterCore::BeginDirection(void* engine)
{
    // Each direction starts its monotonic progress from 0 again.
    std::lock_guard<std::mutex> guard(directionMutex);
    currentEngine = engine;
    directionBest = 0;
    directionEnded = false;
}

void SpeedAdapterCore::EndDirection()
{
    std::lock_guard<std::mutex> guard(directionMutex);
    directionEnded = true;
}

int SpeedAdapterCore::DirectionProgress()
{
    std::lock_guard<std::mutex> guard(directionMutex);
    // After EndDirection the engine is not asked, because an ended engine reads 0.
    if (directionEnded) return 100;
    // The best value is kept, so a later lower reading never shows; the engine is read under the
    // mutex so BeginDirection cannot swap it meanwhile.
    directionBest = std::max(directionBest, Progress(currentEngine));
    return directionBest;
}

void* SpeedAdapterCore::CurrentEngine()
{
    std::lock_guard<std::mutex> guard(directionMutex);
    return currentEngine;
}

int SpeedAdapterCore::Bandwidth(void* engine)
{
    int kbps = -1;
    if (engine == nullptr || TcpSpeedTestGetCurrentBW(engine, &kbps) != 0) return -1;
    return kbps;
}

// ---- speed adapter ----

CSpeedTest::CSpeedTest(CTestParams& params) : CKVRTest(params)
{
    PostMessage("Speed test created");
}

CSpeedTest::~CSpeedTest()
{
    // Called here, not only by the core's destructor, because the worker uses this object's
    // fields, which would already be gone by then.
    core.Finish();
}

int CSpeedTest::TestInit(const char*)
{
    PostMessage("Test Params: " + spec);
    // Keys are checked against the "speed" ranges; a failed check refuses the spec before any
    // field changes.
    const NumericKeys keys(spec, NumericKeyRanges("speed"));
    if (!keys.Ok()) return RefuseKeys(keys);
    testtime = keys["testtime"];
    recbuff = keys["recbuff"];
    sendbuff = keys["sendbuff"];
    uptype = GetKeyVal(spec, "uptype", "socket");
    downtype = GetKeyVal(spec, "downtype", "socket");
    rtt1 = keys["rttnumtests1"];
    rtt2 = keys["rttnumtests2"];
    rtt3 = keys["rttnumtests"];
    displayspeed = GetKeyVal(spec, "displayspeed", "app");
    numsockets = keys["numsockets"];
    numusockets = keys["numusockets"];
    testid = keys["testid"];
    groupid = keys["groupid"];
    rbr = keys["rbr"];
    dpctmbps = keys["dpctmbps"];
    upctmbps = keys["upctmbps"];
    dpctile = keys["dpctile"];
    upctile = keys["upctile"];
    lulprobe = LoadProbeInterval(keys["lulprobe"]);
    dodownload = GetKeyVal(spec, "dodownload", "yes");
    doupload = GetKeyVal(spec, "doupload", "yes");
    // Set once the spec is parsed; the worker later overwrites it.
    status = 1;

    std::string rbrLines = "Report best result: " + Num(rbr) + "\n" + "Rbr Mbps Up: " + Num(upctmbps) + "\n" +
                           "Rbr Mbps Down: " + Num(dpctmbps) + "\n" + "Rbr Pct Up: " + Num(upctile) + "\n" +
                           "Rbr Pct Down: " + Num(dpctile) + "\n";
    // The header is set before the engines are created, so it exists even when an initialisation
    // fails.
    SetAuditLogSectionHeader(SpeedAuditTitle({testtime, recbuff, sendbuff, uptype, downtype, displayspeed, numsockets,
                                              numusockets, rtt1, rtt2, rtt3},
                                             rbrLines)
                                 .c_str());

    const bool app = displayspeed == "app";
    // A failure leaves downEngine null and creates no upload engine.
    int error = TcpSpeedTestInit(0, &core.downEngine, serverHost, testtime, 0);
    if (error != 0) {
        core.downEngine = nullptr;
        PostMessage("%%010100040001020000Downstream Initialisation Failed");
        return error;
    }
    TcpSpeedTestSetBufferSizes(core.downEngine, recbuff, sendbuff);
    TcpSpeedTestSetNumRttTests(core.downEngine, rtt1, rtt2);
    TcpSpeedTestSetPercentileTarget(core.downEngine, rbr == 1 ? 0 : dpctile, dpctmbps);
    // "socket" selects 1 and any other type 2.
    TcpSpeedTestSetHttpTest(core.downEngine, downtype == "socket" ? 1 : 2);
    TcpSpeedTestSetLoadProbe(core.downEngine, lulprobe);
    // App mode uses one session. Otherwise the configured count is used, and a count of 0 is later
    // replaced by the count the engine reports.
    if (app) {
        TcpSpeedTestSetTestType(core.downEngine, 0, 0);
        downSessions = 1;
    } else {
        PostMessage("NumSessionsDown: " + Num(numsockets));
        TcpSpeedTestSetTestType(core.downEngine, 1, numsockets);
        downSessions = numsockets;
    }

    error = TcpSpeedTestInit(1, &core.upEngine, serverHost, testtime, 0);
    // The download engine already made stays in place and is deleted by Finish.
    if (error != 0) {
        core.upEngine = nullptr;
        PostMessage("%%010100040001020000Upstream Initialisation Failed");
        return error;
    }
    TcpSpeedTestSetBufferSizes(core.upEngine, recbuff, sendbuff);
    TcpSpeedTestSetNumRttTests(core.upEngine, 0, rtt3);
    TcpSpeedTestSetPercentileTarget(core.upEngine, rbr == 1 ? 0 : upctile, upctmbps);
    TcpSpeedTestSetHttpTest(core.upEngine, uptype == "socket" ? 1 : 2);
    TcpSpeedTestSetLoadProbe(core.upEngine, lulprobe);
    if (app) {
        TcpSpeedTestSetTestType(core.upEngine, 0, 0);
        upSessions = 1;
    } else {
        PostMessage("NumSessionsUp: " + Num(numusockets));
        TcpSpeedTestSetTestType(core.upEngine, 1, numusockets);
        upSessions = numusockets;
    }
    return 0;
}

int CSpeedTest::TestStart()
{
    // The lambda captures this; Finish or JoinWorker joins the thread before the object goes.
    return core.StartWorker([this] { SpeedTestThread(); });
}

void CSpeedTest::FinishDirection(void* engine, bool download)
{
    DirectionResults r = DirectionResults::FromEngine(engine, download, lulprobe > 0);
    int sessions = download ? downSessions : upSessions;
    // A count of 0 asked for the pre-test: what ran is the count it chose.
    if (int used = 0; sessions == 0 && TcpSpeedTestGetSocketsUsed(engine, &used) == 0 && used > 0) sessions = used;
    resultText = BuildSpeedResultText(r, sessions, textState);
    // Highest route speed over every direction run so far.
    int maxRoute = textState.routeSpeeds.empty()
                       ? 0
                       : *std::max_element(textState.routeSpeeds.begin(), textState.routeSpeeds.end());
    Log(download ? "Max RS Down %i\n" : "Max RS Up %i\n", maxRoute);
    ReportRttResults(core.report, textState.rttMin, textState.rttMax, textState.lastRttAverage, maxRoute);
    // Empty vectors are passed as null pointers with a count of 0.
    const _PktInfo* run = r.dataTimes.empty() ? nullptr : r.dataTimes.data();
    int runCount = static_cast<int>(r.dataTimes.size());
    (download ? ReportDownloadSpeedResultsKbps : ReportUploadSpeedResultsKbps)(
        core.report, r.kbps, r.line, r.qosX10, r.longestPause, r.averagePause, run, runCount);
    ReportPercentileSpeedResults(core.report, download ? 0 : 1, r.percentile, r.percentileKbps,
                                 r.pcTable.empty() ? nullptr : r.pcTable.data(), static_cast<int>(r.pcTable.size()));
    (download ? core.downSessionsUsed : core.upSessionsUsed) = sessions;
    if (r.loadAsked) ReportLoadProbeResults(core.report, download ? 0 : 1, &r.load);
    // For download only the first 10 of the 14 counters are filled.
    if (r.mtu >= 1) {
        const int* times = r.eventTimes.empty() ? nullptr : r.eventTimes.data();
        const int* bytes = r.eventBytes.empty() ? nullptr : r.eventBytes.data();
        int count = static_cast<int>(r.eventTimes.size());
        if (download)
            ReportDownloadQualityResults(core.report, bytes, times, count, r.mtu, r.counters);
        else
            ReportUploadQualityResults(core.report, bytes, times, count, r.mtu, r.counters);
    }
}

void CSpeedTest::SpeedTestThread()
{
    // 4 while directions run; the final state is stored at the end.
    status = 4;
    NewQualityTestReport(&core.report);
    textState.acmPresent = false;
    // Any value other than "yes" disables a direction, and when neither or both are "yes" both
    // run, download first.
    const bool down = dodownload == "yes", up = doupload == "yes";
    std::vector<bool> directions;  // true: download
    if (down && !up)
        directions = {true};
    else if (up && !down)
        directions = {false};
    else
        directions = {true, false};

    // Kept when the start fails, so the status never reads a state from a run that did not start.
    int lastState = 8;  // a start that fails reads no state
    bool stateRead = false;
    for (size_t i = 0; i < directions.size(); ++i) {
        // Checked before each direction, so Finish during the first one keeps the second from
        // starting.
        if (core.Stopping()) break;
        const bool download = directions[i];
        void* engine = download ? core.downEngine : core.upEngine;
        core.BeginDirection(engine);
        // A char, not a literal: g++ 12 at -O3 flags a short literal assign (false -Wrestrict).
        direction = download ? 'd' : 'u';
        if (TcpSpeedTestStart(engine, static_cast<int>(startParam)) == 0) {
            int state = PollSpeedEngine(engine, core.stopping);
            core.EndDirection();
            lastState = state;
            stateRead = true;
            // Only state 7 gathers results; any other end leaves resultText as it was, empty or
            // from the previous direction.
            if (state == 7) FinishDirection(engine, download);
        } else {
            core.EndDirection();
        }
        PostMessage("%%010100010401020023100");
        Log("\nSpeed Results:\n%s", resultText.c_str());
        // Every direction but the last gets "&init=01" and a follow-up message.
        if (i + 1 < directions.size()) {
            PostMessage("%%010100010701020000100" + resultText + "&init=01");
            PostMessage("%%010100010101020000");
        } else
            PostMessage("%%010100010701020000100" + resultText);
    }
    (void)stateRead;
    status = lastState;
}

int CSpeedTest::GetProgress()
{
    return core.DirectionProgress();
}

int CSpeedTest::GetStatus()
{
    return status;
}

int CSpeedTest::GetCurrentBandwidth()
{
    return SpeedAdapterCore::Bandwidth(core.CurrentEngine());
}

std::string CSpeedTest::getDirection()
{
    void* engine = core.CurrentEngine();
    // "" before the first BeginDirection.
    return engine == nullptr ? "" : engine == core.downEngine ? "d" : "u";
}

std::string CSpeedTest::ProgressDetail()
{
    return "cbw=" + Num(GetCurrentBandwidth()) + "&d=" + getDirection();
}

void SendSpeedAuditText(CKVRTest& test)
{
    test.PostAuditText();
}

void FillSpeedReport(void* report, int groupid, int testid, const char* target, int down, int up, bool proxy)
{
    // -1 means no group, so none is set.
    if (groupid != -1) QualityTestReportSetTestGroupId(report, groupid);
    QualityTestReportTestSpecId(report, testid);
    ReportQualityTestTarget(report, target);
    QualityTestReportSocketsUsed(report, down, up);
    QualityTestReportSetProxyDetected(report, proxy ? 1 : 0);
}

void CSpeedTest::OnTestComplete()
{
    // The join comes before core.report and textState are read. Route speeds are cleared so the
    // next run's maximum starts fresh.
    core.JoinWorker();
    textState.routeSpeeds.clear();
    SendSpeedAuditText(*this);
    int reportId = -1;
    int group = groupid;
    if (core.report != nullptr) {
        FillSpeedReport(core.report, groupid, testid, serverHost, core.downSessionsUsed, core.upSessionsUsed, ticketValid);
        // -1 when there is no report server or the send fails.
        if (reportServer == nullptr || SendQualityTestReport(core.report, reportServer, uniqueId, &reportId) != 0)
            reportId = -1;
        // When a group was given, it is read back from the report, or set to -1 when that read
        // fails.
        if (groupid != -1 && QualityTestReportGetTestGroupId(core.report, &group) != 0) group = -1;
    }
    PostReportIds(reportId, group, groupid != -1);
    // Once released here, the report pointer is null, so Finish has nothing left to free.
    core.ReleaseReport();
}

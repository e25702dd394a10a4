/*
 * Keeps one test's results behind an opaque handle and turns them into the body of a results post.
 * NewQualityTestReport tags the record, and Valid rejects any null or untagged handle. The Report
 * functions fill the download and upload SpeedResults; the speed setters read the route speed
 * stored by ReportRttResults. WriteBody sends a summary in its act or speed form, then detail
 * lists, the audit log and packet listings, each through a formatter that answers piece by rising
 * index and returns -1 when done. Post sends this body over HTTP, and FormatSpeedReportBody writes
 * it into a string.
 */
#include "CorvaneAPI/SpeedReport.h"

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/Http.h"
#include "CorvaneAPI/Reports.h"
#include "CorvaneAPI/SpeedAnalysis.h"
#include "CorvaneAPI/TestError.h"

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <new>

namespace {

QualityTestReport* Valid(void* handle)
{
    auto* record = static_cast<QualityTestReport*>(handle);
    // A record counts only while its tag holds QUALITY_REPORT_TAG; ReleaseQualityTestReport zeroes
    // the tag before deleting.
    return record != nullptr && record->tag == QUALITY_REPORT_TAG ? record : nullptr;
}

using Piece = PieceWriter;

int QosPercent(int16_t qos)
{
    // Tenths of a percent are rounded to a whole percent: 955 gives 96. Any negative value is sent
    // as -1.
    return qos < 0 ? -1 : (qos + 5) / 10;
}
int Sockets(int used)
{
    // A socket count of 0 or less is reported as one socket.
    return used <= 0 ? 1 : used;
}

void AddSummaryTail(Piece& p, const QualityTestReport& r, const char* prefix)
{
    p.Add("&%s.dpctile=%d&%s.dpctkbps=%d&%s.upctile=%d&%s.upctkbps=%d", prefix, r.down.percentile, prefix,
          r.down.percentileSpeed, prefix, r.up.percentile, prefix, r.up.percentileSpeed);
    // SLA keys are sent only when nonzero, while the percentile keys always go, as 0 when unset.
    if (r.down.slaHigh != 0) p.Add("&%s.dslahighkbps=%d", prefix, r.down.slaHigh);
    if (r.down.slaLow != 0) p.Add("&%s.dslalowkbps=%d", prefix, r.down.slaLow);
    if (r.up.slaHigh != 0) p.Add("&%s.uslahighkbps=%d", prefix, r.up.slaHigh);
    if (r.up.slaLow != 0) p.Add("&%s.uslalowkbps=%d", prefix, r.up.slaLow);
}

int FormatActSummary(int index, char* buffer, void* context)
{
    // Index 0 is the whole summary section; each later index gives one counter or load key.
    const QualityTestReport& r = *static_cast<QualityTestReport*>(context);
    const SpeedResults& d = r.down;
    const SpeedResults& u = r.up;
    if (index == 0) {
        // Wrote takes the lengths that the header and net-stats functions write straight into the
        // buffer, so later Adds append after them.
        Piece p(buffer, REPORT_SECTION_BUFFER);
        p.Wrote(FormatReportHeader(buffer, nullptr, "act", r.hasTarget ? r.target.c_str() : "", r.specId, r.groupId,
                                   r.sessionId.c_str(), r.proxyDetected != 0));
        p.Wrote(
            FormatActNetStats(buffer + p.Length(), "act.", REPORT_SECTION_BUFFER - static_cast<size_t>(p.Length())));
        // Marks where the summary keys start, so the last-summary string leaves out the header and
        // net stats. It is taken before the tail keys are added.
        size_t summaryStart = static_cast<size_t>(p.Length());
        // The MTU comes from download quality, else from upload quality, else -1.
        int mtu = d.hasQuality ? d.quality.mtu : u.hasQuality ? u.quality.mtu : -1;
        p.Add("&act.dspeed=%d%s&act.uspeed=%d%s&act.qos=%d&act.uqos=%d&act.rtt=%d&act.rttmax=%d&act.rttavg=%d"
              "&act.maxpause=%d&act.umaxpause=%d&act.dtesttype=%c%d %s&act.utesttype=%c%d %s&act.tcpmtu=%d",
              d.speed, d.kbpsScale ? "000" : "", u.speed, u.kbpsScale ? "000" : "", QosPercent(d.qos),
              QosPercent(u.qos), r.rttMin, r.rttMax, r.rttAverage, d.longestPause, u.longestPause,
              d.testType ? 'h' : 's', Sockets(d.socketsUsed), d.info.c_str(), u.testType ? 'p' : 's',
              Sockets(u.socketsUsed), u.info.c_str(), mtu);
        // 64-bit: a fast route times many sessions passes the int range.
        const long long route = r.routeSpeed;
        // With two or more sessions the route speed is multiplied by their count: 40,000 on 3
        // sockets sends 120,000.
        p.Add("&act.maxroutespeed=%lld", d.socketsUsed >= 2 ? route * d.socketsUsed : route);
        p.Add("&act.umaxroutespeed=%lld", u.socketsUsed >= 2 ? route * u.socketsUsed : route);
        // Figures kept in tenths are written as whole.tenth: 25 becomes 2.5.
        p.Add("&act.maxlinespeed=%d&act.concurrenttcp=%d.%d&act.tcpforcedidle=%d.%d&act.umaxlinespeed=%d"
              "&act.uconcurrenttcp=%d.%d&act.utcpforcedidle=%d.%d",
              d.lineSpeed, d.concurrentTcp / 10, d.concurrentTcp % 10, d.forcedIdle / 10, d.forcedIdle % 10,
              u.lineSpeed, u.concurrentTcp / 10, u.concurrentTcp % 10, u.forcedIdle / 10, u.forcedIdle % 10);
        SetLastSummaryResultsString(buffer + summaryStart);
        AddSummaryTail(p, r, "act");
        return p.Length();
    }
    // The counters go one key per call: both directions at full width do not fit
    // the room of a single piece.
    static const char* const receiverNames[] = {"tcprxpooo", "tcprxbooo",  "tcprxpow",       "tcprxbow",    "tcprxdop",
                                                "tcprxdob",  "tcprxpdp",   "tcprxpdb",       "tcprxcrcerr", "tcprxboff",
                                                "tcprxts",   "tcprxprobe", "tcprxwinzeroup", "tcpbyteslost"};
    static const char* const senderNames[] = {
        "tcptxrtxtmo",    "tcptxrtxfast",       "tcptxpretx",     "tcptxbretx",    "tcptxsndwinclose",
        "tcptxrcvwinupd", "tcptxrcvacktoomuch", "tcptxrcvdupack", "tcptxsndprobe", "tcptxpersisttimeo"};
    int key = index - 1;
    // Upload counters come first. With both directions' quality, indexes 1 to 14 are the receiver
    // counters, 15 the upload MTU, 16 to 25 the sender counters, 26 the download MTU, and 27
    // onward the load keys.
    const int upKeys = u.hasQuality ? 15 : 0;
    const int downKeys = d.hasQuality ? 11 : 0;
    const char* name = nullptr;
    int value = 0;
    // Latency under load follows the counters, one key per call: download, then upload.
    const int loadKey = key - upKeys - downKeys;
    if (loadKey >= 0) {
        const size_t down = d.loadKeys.size();
        // Past the last load key of both directions, the section ends.
        if (static_cast<size_t>(loadKey) >= down + u.loadKeys.size()) return -1;
        const bool upload = static_cast<size_t>(loadKey) >= down;
        const auto& [loadName, loadValue] = upload ? u.loadKeys[loadKey - down] : d.loadKeys[loadKey];
        // Load values are URL-encoded; the counters below are plain numbers.
        const std::string encoded = URLEncodeString(loadValue.c_str());
        return std::snprintf(buffer, REPORT_PIECE_MAX + 1, "&act.%c%s=%s", upload ? 'u' : 'd', loadName.c_str(),
                             encoded.c_str());
    }
    if (key < upKeys) {
        name = key < 14 ? receiverNames[key] : "tcpmtu";
        value = key < 14 ? u.quality.receiver[key] : u.quality.mtu;
    } else if (key - upKeys < downKeys) {
        key -= upKeys;
        name = key < 10 ? senderNames[key] : "tcpmtu";
        value = key < 10 ? d.quality.sender[key] : d.quality.mtu;
    } else
        return -1;
    // Counters print unsigned, so a negative value reads as a large number.
    return std::snprintf(buffer, REPORT_PIECE_MAX + 1, "&act.%s=%u", name, static_cast<unsigned>(value));
}

int FormatSpeedSummary(int index, char* buffer, void* context)
{
    // The speed form is a single piece.
    if (index != 0) return -1;
    const QualityTestReport& r = *static_cast<QualityTestReport*>(context);
    const SpeedResults& d = r.down;
    const SpeedResults& u = r.up;
    Piece p(buffer, REPORT_SECTION_BUFFER);
    p.Wrote(FormatReportHeader(buffer, nullptr, "speed", r.hasTarget ? r.target.c_str() : "", r.specId, r.groupId,
                               r.sessionId.c_str(), r.proxyDetected != 0));
    size_t summaryStart = static_cast<size_t>(p.Length());
    // Pause, line-speed, idle and concurrency figures come from the download results when it has a
    // speed, otherwise from upload. Forced idle goes out in whole units only, and line and route
    // speeds are multiplied by 1000 in 64 bits.
    const SpeedResults& main = d.speed > 0 ? d : u;
    // RTT consistency is the minimum as a percentage of the maximum: 20 and 50 give 40. Without a
    // positive maximum it is -1.
    int consistency = r.rttMax > 0 ? r.rttMin * 100 / r.rttMax : -1;
    // A speed kept in kbit/s reads in bit/s with "000", as in the "act." keys.
    p.Add("&speed.dspeed=%d%s&speed.uspeed=%d%s&speed.qos=%d&speed.uqos=%d&speed.rtt=%d&speed.rttmax=%d"
          "&speed.rttavg=%d&speed.rttconsistency=%d&speed.maxpause=%d&speed.avgpause=%d&speed.bandwidth=%lld"
          "&speed.routespeed=%lld&speed.forcedidle=%d&speed.routeconc=%d.%d&speed.dtesttype=%c%d %s"
          "&speed.utesttype=%c%d %s",
          d.speed, d.kbpsScale ? "000" : "", u.speed, u.kbpsScale ? "000" : "", QosPercent(d.qos), QosPercent(u.qos),
          r.rttMin, r.rttMax, r.rttAverage, consistency, main.longestPause, static_cast<int16_t>(main.averagePause),
          static_cast<long long>(main.lineSpeed) * 1000, static_cast<long long>(r.routeSpeed) * 1000,
          main.forcedIdle / 10, main.concurrentTcp / 10, main.concurrentTcp % 10, d.testType ? 'h' : 's',
          Sockets(d.socketsUsed), d.info.c_str(), u.testType ? 'p' : 's', Sockets(u.socketsUsed), u.info.c_str());
    SetLastSummaryResultsString(buffer + summaryStart);
    AddSummaryTail(p, r, "speed");
    return p.Length();
}

// One detail list: its key at index 0, then one value per call.
struct DetailList {
    std::string key;
    std::vector<int> values;
    bool isUnsigned = false;
};

int FormatDetailList(int index, char* buffer, void* context)
{
    const DetailList& list = *static_cast<DetailList*>(context);
    // Index 0 writes the list's key, and index k writes the k-th value with a trailing comma. Past
    // the end, the list is finished.
    if (index == 0) return std::snprintf(buffer, REPORT_PIECE_MAX + 1, "%s", list.key.c_str());
    if (static_cast<size_t>(index) > list.values.size()) return -1;
    int value = list.values[static_cast<size_t>(index) - 1];
    if (list.isUnsigned) return std::snprintf(buffer, REPORT_PIECE_MAX + 1, "%u,", static_cast<unsigned>(value));
    return std::snprintf(buffer, REPORT_PIECE_MAX + 1, "%d,", value);
}

std::vector<DetailList> DetailLists(const SpeedResults& s, bool upload)
{
    std::vector<DetailList> lists;
    // A direction with no data times sends no lists at all, not even its events or percentile
    // table.
    if (s.dataTimes.empty()) return lists;
    // Download times print signed and upload times unsigned; byte values always print unsigned.
    DetailList times{upload ? "&detail.ums=" : "&detail.dms=", {}, upload};
    DetailList bytes{upload ? "&detail.uby=" : "&detail.dby=", {}, true};
    for (const _PktInfo& record : s.dataTimes)
        if (record.bytes != 0) {
            // Only records with bytes are listed, so times and bytes stay paired by position.
            times.values.push_back(record.time);
            bytes.values.push_back(record.bytes);
        }
    lists.push_back(std::move(times));
    lists.push_back(std::move(bytes));
    if (s.hasQuality && s.quality.eventCount > 0) {
        // An event list is sent whenever the count is positive, even if its array was not supplied
        // and the list holds only its key.
        lists.push_back({upload ? "&detail.uxms=" : "&detail.xms=", s.quality.eventTimes, false});
        lists.push_back({upload ? "&detail.uxby=" : "&detail.xby=", s.quality.eventBytes, false});
    }
    if (!s.pcTable.empty()) lists.push_back({upload ? "&detail.upctkbps=" : "&detail.dpctkbps=", s.pcTable, false});
    return lists;
}

std::vector<DetailList> LoadDetailLists(const SpeedResults& s, bool upload)
{
    // Load lists go only when the direction has load keys.
    if (s.loadKeys.empty()) return {};
    return {{upload ? "&detail.ulult=" : "&detail.dlult=", s.loadAtMs, false},
            {upload ? "&detail.ululrtt=" : "&detail.dlulrtt=", s.loadRttUs, false}};
}

struct PacketListing {
    const char* heading;
    const std::vector<_PktInfo>* records;
    // Holds the indexes of the records with bytes, so the listing skips empty slots without
    // copying. The records must outlive the listing.
    std::vector<size_t> withBytes;
};

int FormatPacketListing(int index, char* buffer, void* context)
{
    const PacketListing& listing = *static_cast<PacketListing*>(context);
    std::string line;
    if (index == 0)
        line = listing.heading;
    else if (static_cast<size_t>(index) <= listing.withBytes.size()) {
        const _PktInfo& record = (*listing.records)[listing.withBytes[static_cast<size_t>(index) - 1]];
        // Each line is time, space, bytes and a newline, URL-encoded as one piece.
        line = std::to_string(record.time) + " " + std::to_string(record.bytes) + "\n";
    } else
        return -1;
    std::string encoded = URLEncodeString(line.c_str());
    return std::snprintf(buffer, REPORT_PIECE_MAX + 1, "%s", encoded.c_str());
}

using SectionSender = std::function<int(ReportFormatter, void*)>;

int WriteBody(const SectionSender& send, QualityTestReport& r, bool act)
{
    // total sums what each section's send returns, starting with the summary.
    int total = send(act ? FormatActSummary : FormatSpeedSummary, &r);
    std::vector<DetailList> lists = DetailLists(r.down, false);
    std::vector<DetailList> upLists = DetailLists(r.up, true);
    // The order is download detail lists, upload detail lists, then download and upload load
    // lists.
    lists.insert(lists.end(), upLists.begin(), upLists.end());
    for (bool upload : {false, true}) {
        std::vector<DetailList> load = LoadDetailLists(upload ? r.up : r.down, upload);
        lists.insert(lists.end(), load.begin(), load.end());
    }
    for (DetailList& list : lists)
        total += send(FormatDetailList, &list);
    total += send(FormatAuditLogHeader, nullptr);
    total += send(FormatAuditLog, nullptr);
    // Packet listings follow the audit log, download first; a direction without data times has
    // none.
    for (int upload = 0; upload < 2; ++upload) {
        const SpeedResults& s = upload ? r.up : r.down;
        if (s.dataTimes.empty()) continue;
        PacketListing listing{upload ? "\nUpload packet detail\n" : "\nDownload packet detail\n", &s.dataTimes, {}};
        for (size_t i = 0; i < s.dataTimes.size(); ++i)
            if (s.dataTimes[i].bytes != 0) listing.withBytes.push_back(i);
        total += send(FormatPacketListing, &listing);
    }
    return total;
}

int WriteToSocket(SOCK* socket, QualityTestReport& r, bool act)
{
    // Only the act form with a null socket stores the run time and latches net stats; other calls
    // leave them as they are.
    if (act && socket == nullptr) {
        ZEZESummaryResults.runTime = static_cast<int>(GetRunTime());
        LatchNetStats();
    }
    return WriteBody([socket](ReportFormatter f, void* c) { return SendReportSection(socket, f, c); }, r, act);
}

int SendQualityResults(SOCK* socket, void* record)
{
    // Act form; SendV8SpeedResults below sends the speed form of the same record.
    return WriteToSocket(socket, *static_cast<QualityTestReport*>(record), true);
}

int SendV8SpeedResults(SOCK* socket, void* record)
{
    return WriteToSocket(socket, *static_cast<QualityTestReport*>(record), false);
}

long DecodeSpeedTestId(const char* body, int length, void* record, HTTP_SESSION* request)
{
    auto* r = static_cast<QualityTestReport*>(record);
    // The server's answer fills reportId and groupId in the record.
    return DecodeTestIds(body, length, &r->reportId, &r->groupId, request);
}

int Post(void* handle, const char* server, const char* sessionId, int* reportId, HttpBodyWriter writer)
{
    AuditLog("\nSending report to server\n");
    SetAuditLogSectionEnd();
    QualityTestReport* r = Valid(handle);
    // An invalid handle returns before *reportId is touched.
    if (r == nullptr) return KELM_INVALID_HANDLE;
    // A missing or empty session id falls back to GetSessionId().
    r->sessionId = sessionId != nullptr && *sessionId != '\0' ? sessionId : GetSessionId();
    uint32_t start = GetMsTicks();
    // A null server is sent as an empty string.
    int status = HttpPost(server != nullptr ? server : "", ResultsURL, writer, DecodeSpeedTestId, r, nullptr);
    int id = -1;
    // Only a 2xx status yields the report id. Any other status leaves *reportId at -1, while the
    // function still returns 0.
    if (status >= 200 && status <= 299) {
        AuditLog("Report sent OK after %dms. Id=%d\n", static_cast<int>(GetMsTicks() - start), r->reportId);
        id = r->reportId;
    }
    if (reportId != nullptr) *reportId = id;
    return 0;
}

void ResetResults(SpeedResults& s)
{
    // Assigning a default-built SpeedResults clears every figure, list and flag in one step.
    s = SpeedResults{};
}

int SetSpeedResults(QualityTestReport* r, SpeedResults& s, int scale, int speed, int line, int qos, int longestPause,
                    int averagePause, const _PktInfo* dataTimes, int count)
{
    s.kbpsScale = scale;
    s.speed = speed;
    s.lineSpeed = line;
    // qos and the longest pause are narrowed to 16 bits; averagePause is kept whole.
    s.qos = static_cast<int16_t>(qos);
    s.longestPause = static_cast<int16_t>(longestPause);
    s.averagePause = averagePause;
    // Both figures are computed from the route speed stored now, so ReportRttResults must come
    // first. After a reset, the route speed is -1.
    s.concurrentTcp = GetConcurrentTCPX10(r->routeSpeed, line);
    s.forcedIdle = GetTCPForcedIdleX10(r->routeSpeed, line);
    // On allocation failure the figures above stay set, and KELM_NO_RESOURCE is returned.
    try {
        if (dataTimes != nullptr && count > 0)
            s.dataTimes.assign(dataTimes, dataTimes + count);
        else
            s.dataTimes.clear();
    } catch (const std::bad_alloc&) {
        return KELM_NO_RESOURCE;
    }
    return 0;
}

int SetQuality(SpeedResults& s, const int* eventBytes, const int* eventTimes, int eventCount, int mtu,
               const int* counters, int n, bool sender)
{
    try {
        // Built in a local first, so a failed allocation leaves s.quality and hasQuality
        // untouched.
        QualityResults q;
        q.eventCount = eventCount;
        q.mtu = mtu;
        if (eventCount > 0) {
            if (eventBytes != nullptr) q.eventBytes.assign(eventBytes, eventBytes + eventCount);
            if (eventTimes != nullptr) q.eventTimes.assign(eventTimes, eventTimes + eventCount);
        }
        // n is 10 sender counters for download and 14 receiver counters for upload, as the callers
        // pass.
        for (int i = 0; counters != nullptr && i < n; ++i)
            (sender ? q.sender : q.receiver)[i] = counters[i];
        s.quality = std::move(q);
        s.hasQuality = true;
    } catch (const std::bad_alloc&) {
        return KELM_NO_RESOURCE;
    }
    return 0;
}

}  // namespace

int NewQualityTestReport(void** out)
{
    if (out == nullptr) return KELM_INVALID_HANDLE;
    // The nothrow new turns an allocation failure into KELM_NO_RESOURCE instead of an exception.
    auto* r = new (std::nothrow) QualityTestReport();
    if (r == nullptr) return KELM_NO_RESOURCE;
    // The tag is set before ResetTestReport, which goes through Valid and would otherwise refuse
    // the new record.
    r->tag = QUALITY_REPORT_TAG;
    ResetTestReport(r);
    *out = r;
    return 0;
}

int ResetTestReport(void* handle)
{
    QualityTestReport* r = Valid(handle);
    if (r == nullptr) return KELM_INVALID_HANDLE;
    // -1 marks RTT and route speed as not measured; the target, proxy flag and session id are
    // kept.
    r->rttAverage = r->rttMin = r->rttMax = -1;
    r->routeSpeed = -1;
    ResetResults(r->down);
    ResetResults(r->up);
    r->reportId = 0;
    r->groupId = 0;
    r->specId = 0;
    ResetTestId();
    return 0;
}

int ReleaseQualityTestReport(void* handle)
{
    QualityTestReport* r = Valid(handle);
    if (r == nullptr) return KELM_INVALID_HANDLE;
    r->tag = 0;
    delete r;
    return 0;
}

int ReportRttResults(void* handle, int minimum, int maximum, int average, int routeSpeed)
{
    QualityTestReport* r = Valid(handle);
    if (r == nullptr) return KELM_INVALID_HANDLE;
    r->rttMin = minimum;
    r->rttMax = maximum;
    r->rttAverage = average;
    r->routeSpeed = routeSpeed;
    return 0;
}

int ReportQualityTestTarget(void* handle, const char* name)
{
    QualityTestReport* r = Valid(handle);
    if (r == nullptr) return KELM_INVALID_HANDLE;
    // A null name clears the target, and the header then gets an empty string.
    r->hasTarget = name != nullptr;
    r->target = name != nullptr ? name : "";
    return 0;
}

int QualityTestReportSocketsUsed(void* handle, int down, int up)
{
    QualityTestReport* r = Valid(handle);
    if (r == nullptr) return KELM_INVALID_HANDLE;
    r->down.socketsUsed = down;
    r->up.socketsUsed = up;
    return 0;
}

int QualityTestReportSetProxyDetected(void* handle, int flag)
{
    QualityTestReport* r = Valid(handle);
    if (r == nullptr) return KELM_INVALID_HANDLE;
    r->proxyDetected = static_cast<uint8_t>(flag);
    return 0;
}

int QualityTestReportTestSpecId(void* handle, int id)
{
    QualityTestReport* r = Valid(handle);
    if (r == nullptr) return KELM_INVALID_HANDLE;
    r->specId = id;
    return 0;
}

int QualityTestReportSetTestGroupId(void* handle, int id)
{
    QualityTestReport* r = Valid(handle);
    if (r == nullptr) return KELM_INVALID_HANDLE;
    r->groupId = id;
    return 0;
}

int QualityTestReportGetTestGroupId(void* handle, int* out)
{
    QualityTestReport* r = Valid(handle);
    if (r == nullptr || out == nullptr) return KELM_INVALID_HANDLE;
    *out = r->groupId;
    return 0;
}

int ReportDownloadSpeedResults(void* handle, int speed, int line, int qos, int longestPause, int averagePause,
                               const _PktInfo* dataTimes, int count)
{
    QualityTestReport* r = Valid(handle);
    if (r == nullptr) return KELM_INVALID_HANDLE;
    // Scale 0 sends the speed as given; the Kbps variants pass 1.
    return SetSpeedResults(r, r->down, 0, speed, line, qos, longestPause, averagePause, dataTimes, count);
}

int ReportDownloadSpeedResultsKbps(void* handle, int speed, int line, int qos, int longestPause, int averagePause,
                                   const _PktInfo* dataTimes, int count)
{
    QualityTestReport* r = Valid(handle);
    if (r == nullptr) return KELM_INVALID_HANDLE;
    return SetSpeedResults(r, r->down, 1, speed, line, qos, longestPause, averagePause, dataTimes, count);
}

int ReportUploadSpeedResultsKbps(void* handle, int speed, int line, int qos, int longestPause, int averagePause,
                                 const _PktInfo* dataTimes, int count)
{
    QualityTestReport* r = Valid(handle);
    if (r == nullptr) return KELM_INVALID_HANDLE;
    return SetSpeedResults(r, r->up, 1, speed, line, qos, longestPause, averagePause, dataTimes, count);
}

int ReportDownloadQualityResults(void* handle, const int* eventBytes, const int* eventTimes, int eventCount, int mtu,
                                 const int sender[10])
{
    QualityTestReport* r = Valid(handle);
    if (r == nullptr) return KELM_INVALID_HANDLE;
    // Download carries the 10 sender counters, upload the 14 receiver counters.
    return SetQuality(r->down, eventBytes, eventTimes, eventCount, mtu, sender, 10, true);
}

int ReportUploadQualityResults(void* handle, const int* eventBytes, const int* eventTimes, int eventCount, int mtu,
                               const int receiver[14])
{
    QualityTestReport* r = Valid(handle);
    if (r == nullptr) return KELM_INVALID_HANDLE;
    return SetQuality(r->up, eventBytes, eventTimes, eventCount, mtu, receiver, 14, false);
}

int ReportPercentileSpeedResults(void* handle, int upload, int percentile, int speed, const int* table, int length)
{
    QualityTestReport* r = Valid(handle);
    if (r == nullptr) return KELM_INVALID_HANDLE;
    SpeedResults& s = upload ? r->up : r->down;
    // The percentile and speed are stored as passed. The SLA figures are recomputed only when a
    // table comes with them; otherwise the old table and SLA stay.
    s.percentile = percentile;
    s.percentileSpeed = speed;
    try {
        if (table != nullptr && length > 0) {
            s.pcTable.assign(table, table + length);
            CalcSLASpeeds(s.pcTable.data(), static_cast<int>(s.pcTable.size()), &s.slaHigh, &s.slaLow);
        }
    } catch (const std::bad_alloc&) {
        return KELM_NO_RESOURCE;
    }
    return 0;
}

int ReportLoadProbeResults(void* handle, int upload, const LoadProbeFigures* figures)
{
    QualityTestReport* r = Valid(handle);
    if (r == nullptr) return KELM_INVALID_HANDLE;
    if (figures == nullptr) return KELM_INVALID_PARAM;
    SpeedResults& s = upload ? r->up : r->down;
    try {
        // The key list for that direction is replaced, not added to.
        s.loadKeys = LoadProbeKeyValues(*figures);
        // The lists go in the detail sections.
        std::erase_if(s.loadKeys, [](const auto& kv) { return kv.first == "lult" || kv.first == "lulrtt"; });
        s.loadAtMs = figures->listAtMs;
        s.loadRttUs = figures->listRttUs;
    } catch (const std::bad_alloc&) {
        return KELM_NO_RESOURCE;
    }
    return 0;
}

int SendQualityTestReport(void* handle, const char* server, const char* sessionId, int* reportId)
{
    return Post(handle, server, sessionId, reportId, SendQualityResults);
}

int SendSpeedTestReport(void* handle, const char* server, const char* sessionId, int* reportId)
{
    return Post(handle, server, sessionId, reportId, SendV8SpeedResults);
}

int FormatSpeedReportBody(void* handle, bool act, std::string& out)
{
    QualityTestReport* r = Valid(handle);
    if (r == nullptr) return KELM_INVALID_HANDLE;
    out.clear();
    // The sink appends every piece to the string and reports the full length as sent.
    ReportSink sink = [&out](const char* data, int length) {
        out.append(data, static_cast<size_t>(length));
        return length;
    };
    // Builds the same body as a post, but this path never latches the run time or net stats, and
    // the total is not returned.
    WriteBody([&sink](ReportFormatter f, void* c) { return SendReportSectionTo(sink, f, c); }, *r, act);
    return 0;
}

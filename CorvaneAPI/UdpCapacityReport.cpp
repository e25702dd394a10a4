/*
 * Collects both directions' capacity results in handle-guarded report records and turns them into
 * the body of an HTTP post. Setters reach a record through `Reports.Call` with its handle, and
 * formatters check the handle with `Reports.Live`. `SendCapacityTestReport` posts with
 * `SendCapacityResults` as the body writer, which emits one summary piece, six per-stream detail
 * lists (downstream targets, achieved, losses, then upstream) and the audit log.
 * `DecodeCapacityTestId` stores the ids from the server's reply. Detail lists are emitted only for
 * a direction whose final-stream records are non-empty, so `ReportCapacityDetail` alone does not
 * make them appear.
 */
#include "CorvaneAPI/UdpCapacityReport.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <new>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/Reports.h"
#include "CorvaneAPI/internal/EngineHandle.h"

namespace {

// Never destroyed: detached test threads may still use it while the process exits.
EngineHandles<CapacityTestReport, CAPACITY_REPORT_TAG>& Reports =
    *new EngineHandles<CapacityTestReport, CAPACITY_REPORT_TAG>;

// Narrows qos, the reserved values and packet size to int16_t, replaces the stored records, and
// always returns 0. If copying the records fails for lack of memory, it stores none, which
// suppresses that direction's detail lists.
int FillResults(CapacityResults& out, int kbps, int qosX10, int reserved1, int reserved2, int finalPps, int packetSize,
                const _PktInfo* dataTimes, int count)
{
    out.capacity = kbps;
    out.qosX10 = int16_t(qosX10);
    out.reserved1 = int16_t(reserved1);
    out.reserved2 = int16_t(reserved2);
    out.finalPackets = finalPps;
    out.packetSize = int16_t(packetSize);
    out.dataTimes.clear();
    if (dataTimes && count > 0) {
        try {
            out.dataTimes.assign(dataTimes, dataTimes + count);
        } catch (const std::bad_alloc&) {
            out.dataTimes.clear();  // the detail sections are then skipped
        }
    }
    return 0;
}

// Returns an empty list for a null array, a count of zero or less, or an allocation failure.
std::vector<int32_t> CopyList(const int* values, int count)
{
    if (!values || count <= 0) return {};
    try {
        return std::vector<int32_t>(values, values + count);
    } catch (const std::bad_alloc&) {
        return {};
    }
}

}  // namespace

int NewCapacityTestReport(CapacityTestReport** out)
{
    // With a null `out` nothing is allocated; otherwise `*out` is null on every failure path.
    if (!out) return SetTestLastError(KELM_INVALID_PARAM);
    *out = nullptr;
    auto r = std::unique_ptr<CapacityTestReport>(new (std::nothrow) CapacityTestReport);
    if (!r) return SetTestLastError(KELM_NO_RESOURCE);
    *out = Reports.Publish(std::move(r));
    // Publish happens first, so the reset runs through the handle check like any other call.
    ResetCapacityTestReport(*out);
    return 0;
}

int ResetCapacityTestReport(CapacityTestReport* h)
{
    return Reports.Call(h, [&](CapacityTestReport& record) -> int {
        CapacityTestReport* r = &record;
        // Only the ids and both directions' results return to defaults; specId, target,
        // proxyDetected and sessionId keep their values.
        r->reportId = 0;
        r->groupId = 0;
        r->downstream = CapacityResults();
        r->upstream = CapacityResults();
        return 0;
    });
}

int ReleaseCapacityTestReport(CapacityTestReport* h)
{
    // Fails with KELM_INVALID_HANDLE when the handle is not current, including on a second
    // release.
    return Reports.Take(h) ? 0 : SetTestLastError(KELM_INVALID_HANDLE);
}

int GetCapacityReportFromHandle(CapacityTestReport* h, CapacityTestReport** out)
{
    if (out) *out = nullptr;
    return Reports.Call(h, [&](CapacityTestReport& r) {
        if (out) *out = &r;
        return 0;
    });
}

int CapacityTestReportSetTestGroupId(CapacityTestReport* h, int groupId)
{
    return Reports.Call(h, [&](CapacityTestReport& record) -> int {
        CapacityTestReport* r = &record;
        r->groupId = groupId;
        return 0;
    });
}

int CapacityTestReportGetTestGroupId(CapacityTestReport* h, int* groupId)
{
    return Reports.Call(h, [&](CapacityTestReport& record) -> int {
        CapacityTestReport* r = &record;
        if (groupId) *groupId = r->groupId;
        return 0;
    });
}

int CapacityTestReportSetProxyDetected(CapacityTestReport* h, int detected)
{
    return Reports.Call(h, [&](CapacityTestReport& record) -> int {
        CapacityTestReport* r = &record;
        r->proxyDetected = detected ? 1 : 0;
        return 0;
    });
}

int ReportCapacityTestSpecId(CapacityTestReport* h, int specId)
{
    return Reports.Call(h, [&](CapacityTestReport& record) -> int {
        CapacityTestReport* r = &record;
        r->specId = specId;
        return 0;
    });
}

int ReportCapacityTestTarget(CapacityTestReport* h, const char* target)
{
    return Reports.Call(h, [&](CapacityTestReport& record) -> int {
        CapacityTestReport* r = &record;
        r->target = target ? target : "";
        return 0;
    });
}

int ReportDownstreamCapacityResults32(CapacityTestReport* h, int kbps, int qosX10, int reserved1, int reserved2,
                                      int finalPps, int packetSize, const _PktInfo* dataTimes, int count)
{
    return Reports.Call(h, [&](CapacityTestReport& record) -> int {
        CapacityTestReport* r = &record;
        return FillResults(r->downstream, kbps, qosX10, reserved1, reserved2, finalPps, packetSize, dataTimes, count);
    });
}

int ReportUpstreamCapacityResults32(CapacityTestReport* h, int kbps, int qosX10, int reserved1, int reserved2,
                                    int finalPps, int packetSize, const _PktInfo* dataTimes, int count)
{
    return Reports.Call(h, [&](CapacityTestReport& record) -> int {
        CapacityTestReport* r = &record;
        return FillResults(r->upstream, kbps, qosX10, reserved1, reserved2, finalPps, packetSize, dataTimes, count);
    });
}

int ReportCapacityDetail(CapacityTestReport* h, int upstream, const int* targets, const int* achieved,
                         const int* losses, int count)
{
    return Reports.Call(h, [&](CapacityTestReport& record) -> int {
        CapacityTestReport* r = &record;
        // Only 1 selects upstream; any other value, 0 or 2 included, writes downstream. `count`
        // applies to all three arrays.
        CapacityResults& out = upstream == 1 ? r->upstream : r->downstream;
        out.targets = CopyList(targets, count);
        out.achieved = CopyList(achieved, count);
        out.losses = CopyList(losses, count);
        return 0;
    });
}

int ReportCapacityDataRateLimit(CapacityTestReport* h, int upstream, int kBytesPerSecond)
{
    return Reports.Call(h, [&](CapacityTestReport& record) -> int {
        CapacityTestReport* r = &record;
        (upstream == 1 ? r->upstream : r->downstream).dataRateLimit = int32_t(int64_t(kBytesPerSecond) * 8000);
        return 0;
    });
}

// ---- formatting ---------------------------------------------------------------

int FormatCapacitySummaryReport(int index, char* buffer, void* report)
{
    auto* r = Reports.Live(static_cast<CapacityTestReport*>(report));
    // The summary is one piece, so any index other than 0 ends the section, as does a stale
    // handle.
    if (index != 0 || !r) return -1;
    int n = FormatReportHeader(buffer, r->header, "capacity", r->target.c_str(), r->specId, r->groupId,
                               r->sessionId.empty() ? nullptr : r->sessionId.c_str(), r->proxyDetected != 0,
                               REPORT_SECTION_BUFFER);
    const int headerLen = n;
    const CapacityResults& d = r->downstream;
    const CapacityResults& u = r->upstream;
    // A direction with no positive capacity writes no keys. Capacity is kbit/s scaled by 1000 to
    // bit/s, so 2500 is sent as 2500000.
    if (d.capacity > 0)
        n = AppendToPiece(buffer, n, REPORT_SECTION_BUFFER,
                          "&capacity.dcapacity=%u&capacity.dpackets=%u&capacity.dmaxbandwidth=%u",
                          unsigned(d.capacity) * 1000u, unsigned(d.finalPackets), unsigned(d.dataRateLimit));
    if (u.capacity > 0)
        n = AppendToPiece(buffer, n, REPORT_SECTION_BUFFER,
                          "&capacity.ucapacity=%u&capacity.upackets=%u&capacity.umaxbandwidth=%u",
                          unsigned(u.capacity) * 1000u, unsigned(u.finalPackets), unsigned(u.dataRateLimit));
    // Packet size and qos come from downstream unless it has none (packet size not positive, or
    // qos negative), then from upstream.
    int packetSize = d.packetSize > 0 ? d.packetSize : u.packetSize;
    int q = d.qosX10 >= 0 ? d.qosX10 : u.qosX10;
    // qos is stored in tenths and rounded to whole units: 37 gives (37+5)/10 = 4; the default -1
    // gives 0.
    n = AppendToPiece(buffer, n, REPORT_SECTION_BUFFER, "&capacity.packetsize=%d&capacity.qos=%d", packetSize,
                      (q + 5) / 10);
    // Only the text after the header is recorded as the last summary.
    SetLastSummaryResultsString(buffer + headerLen);
    return n;
}

// Each call writes one element of one list. Index 0 starts the key (and adds the packet size
// before the targets list), and later indices add a comma first. A -1 return ends the list at its
// end, for a stale handle, or for a direction without final-stream records.
int FormatUdpCapDetailTestInfo(int index, char* buffer, int list, int downstream, CapacityTestReport* report)
{
    CapacityTestReport* r = Reports.Live(report);
    if (!r) return -1;
    const CapacityResults& res = downstream ? r->downstream : r->upstream;
    if (res.dataTimes.empty()) return -1;
    const std::vector<int32_t>& values = list == CAP_DETAIL_TARGETS    ? res.targets
                                         : list == CAP_DETAIL_ACHIEVED ? res.achieved
                                                                       : res.losses;
    if (index < 0 || size_t(index) >= values.size()) return -1;
    // Each piece may hold REPORT_PIECE_MAX characters plus the terminator.
    const int room = REPORT_PIECE_MAX + 1;
    int n = 0;
    if (index == 0) {
        if (list == CAP_DETAIL_TARGETS) n = AppendToPiece(buffer, n, room, "&detail.packetsize=%d", res.packetSize);
        const char* name = list == CAP_DETAIL_TARGETS ? "tg" : list == CAP_DETAIL_ACHIEVED ? "ac" : "lo";
        n = AppendToPiece(buffer, n, room, "&detail.%c%s=", downstream ? 'd' : 'u', name);
    } else {
        n = AppendToPiece(buffer, n, room, ",");
    }
    int32_t v = values[size_t(index)];
    // Losses are in 0.01 % units and printed with two decimals: 1234 becomes "12.34".
    if (list == CAP_DETAIL_LOSSES) {
        if (v < -99) v = 0;
        n = AppendToPiece(buffer, n, room, "%d.%02d", v / 100, v % 100);
    } else {
        // A stream without a reading (-1) carried nothing measurable: 0, not a wrapped huge rate.
        n = AppendToPiece(buffer, n, room, "%u", v < 0 ? 0u : unsigned(v) / 8);
    }
    return n;
}

int FormatUdpCapDetailDtg(int index, char* buffer, void* report)
{
    return FormatUdpCapDetailTestInfo(index, buffer, CAP_DETAIL_TARGETS, 1, static_cast<CapacityTestReport*>(report));
}
int FormatUdpCapDetailDac(int index, char* buffer, void* report)
{
    return FormatUdpCapDetailTestInfo(index, buffer, CAP_DETAIL_ACHIEVED, 1, static_cast<CapacityTestReport*>(report));
}
int FormatUdpCapDetailDls(int index, char* buffer, void* report)
{
    return FormatUdpCapDetailTestInfo(index, buffer, CAP_DETAIL_LOSSES, 1, static_cast<CapacityTestReport*>(report));
}
int FormatUdpCapDetailUtg(int index, char* buffer, void* report)
{
    return FormatUdpCapDetailTestInfo(index, buffer, CAP_DETAIL_TARGETS, 0, static_cast<CapacityTestReport*>(report));
}
int FormatUdpCapDetailUac(int index, char* buffer, void* report)
{
    return FormatUdpCapDetailTestInfo(index, buffer, CAP_DETAIL_ACHIEVED, 0, static_cast<CapacityTestReport*>(report));
}
int FormatUdpCapDetailUls(int index, char* buffer, void* report)
{
    return FormatUdpCapDetailTestInfo(index, buffer, CAP_DETAIL_LOSSES, 0, static_cast<CapacityTestReport*>(report));
}

// ---- sending --------------------------------------------------------------------

int SendCapacityResults(SOCK* socket, void* report)
{
    // Returns the total byte count of all sections. The section order here is the order the server
    // receives.
    int total = SendAndLogReportSection(socket, FormatCapacitySummaryReport, report);
    const ReportFormatter details[] = {FormatUdpCapDetailDtg, FormatUdpCapDetailDac, FormatUdpCapDetailDls,
                                       FormatUdpCapDetailUtg, FormatUdpCapDetailUac, FormatUdpCapDetailUls};
    for (ReportFormatter f : details)
        total += SendReportSection(socket, f, report);
    total += SendAuditLog(socket, report);
    return total;
}

long DecodeCapacityTestId(const char* body, int length, void* report, HTTP_SESSION* request)
{
    // A report released before the reply arrives leaves the ids untouched and returns 0.
    CapacityTestReport* r = Reports.Live(static_cast<CapacityTestReport*>(report));
    if (!r) return 0;
    return DecodeTestIds(body, length, &r->reportId, &r->groupId, request);
}

int SendCapacityTestReport(CapacityTestReport* h, const char* server, const char* sessionId, int* reportId)
{
    return Reports.Call(h, [&](CapacityTestReport& record) -> int {
        CapacityTestReport* r = &record;
        AuditLog("\nSending report to server\n");
        LatchAuditContent();
        r->sessionId = sessionId ? sessionId : GetSessionId();
        // Preset to -1 so a reply without an id still reports failure.
        r->reportId = -1;
        int status = HttpPost(server ? server : "", ResultsURL, SendCapacityResults, DecodeCapacityTestId, r, nullptr);
        // A report id is handed out only for a 2xx status. The call itself returns 0 whether or
        // not the post succeeded.
        if (reportId) *reportId = (status >= 200 && status <= 299) ? r->reportId : -1;
        return 0;
    });
}

/*
 * Builds the VoIP test's report from the engine record and posts it through POSTTestResults, with
 * SendV8VoipResults writing the body and DecodeVoIPTestId reading the server's reply. The body is
 * the logged summary, then the jitter and loss lists of each direction that has per-packet arrays,
 * then the audit log followed by the send and receive listing. Each section formatter is called
 * with a rising index, writes one piece per call, and ends its section by returning -1. Index 0
 * also writes the section's key. The RFC 3550 jitter list keeps its running estimate in the
 * session record and restarts it at index 0.
 */
#include "CorvaneAPI/VoipReport.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/Reports.h"
#include "CorvaneAPI/internal/VoipEngine.h"

namespace {

// Only the console listing is capped at 5000 packets per direction; the jitter and loss lists
// cover every packet.
constexpr int LISTING_MAX_PACKETS = 5000;

// The two directions differ only in key names. Loss, order and discards are in 0.01 % and print as
// %d.%02d, so a loss of 1234 gives "12.34".
int AppendDirection(char* buffer, int n, const VoIPTest* t, const VoipSession& s, bool upstream)
{
    // The MOS comes back times ten and prints with one decimal.
    const int mos = getMOSScore(s.avgJitterX10, s.loss);
    // The worst window's loss in tenths of a percent, so 3 lost in a 200-packet window gives
    // 3*1000/200 = 15, printed "1.5". A window of 0 gives 0.
    const int dist = t->lossWindow > 0 ? s.maxLostInWindow * 1000 / t->lossWindow : 0;
    const char* format = upstream ? "&voip.jitter=%s%d.%d&voip.maxjitter=%s%d.%d&voip.loss=%d.%02d&voip.mos=%d.%d"
                                    "&voip.updistloss=%d.%d&voip.order=%d.%02d&voip.discards=%d.%02d"
                                  : "&voip.djitter=%s%d.%d&voip.dmaxjitter=%s%d.%d&voip.dloss=%d.%02d&voip.dmos=%d.%d"
                                    "&voip.downdistloss=%d.%d&voip.dorder=%d.%02d&voip.discards=%d.%02d";
    return AppendToPiece(buffer, n, REPORT_SECTION_BUFFER, format, X10Sign(s.avgJitterX10), X10Whole(s.avgJitterX10),
                         X10Tenths(s.avgJitterX10), X10Sign(s.maxJitterX10), X10Whole(s.maxJitterX10),
                         X10Tenths(s.maxJitterX10), s.loss / 100, s.loss % 100, mos / 10, mos % 10, dist / 10,
                         dist % 10, s.packetOrder / 100, s.packetOrder % 100, s.discards / 100, s.discards % 100);
}

VoIPTest* Test(void* context)
{
    return static_cast<VoIPTest*>(context);
}

// In 64 bits: the received times come from the server and may be anything.
int64_t Transit(const VoipSession& s, int i)
{
    return int64_t(s.receivedTimes[size_t(i)]) - s.sentTimes[size_t(i)];
}

// Narrows to int, with INT32_MIN + 1 as the lowest value.
int Clamp(int64_t v)
{
    return int(std::clamp<int64_t>(v, INT32_MIN + 1, INT32_MAX));
}

int FormatJitter(int index, char* buffer, VoIPTest* t, VoipSession& s, const char* key)
{
    // No arrays or an index past packetsPerTest ends the section.
    if (!s.arrays || index < 0 || uint32_t(index) >= t->packetsPerTest) return -1;
    int n = 0;
    if (index == 0) {
        n = AppendToPiece(buffer, n, REPORT_PIECE_MAX + 1, "&detail.%s=", key);
        // Each body is formatted twice: the running estimate restarts with it.
        s.reportJitter = 0;
        // Seeds the previous transit with the first received packet's transit, so that packet's
        // delta is 0 instead of its whole transit. If nothing arrived, it stays 0.
        s.reportPrevTransit = 0;
        for (uint32_t i = 0; i < t->packetsPerTest; ++i)
            if (s.receivedTimes[i] != VOIP_NOT_RECEIVED) {
                s.reportPrevTransit = Clamp(Transit(s, int(i)));
                break;
            }
    }
    int value = 0;
    if (s.receivedTimes[size_t(index)] != VOIP_NOT_RECEIVED) {
        int64_t transit = Transit(s, index);
        // Mean deviation: the transit in ms times ten, minus the average delay in 0.1 ms. A 25 ms
        // transit against a 23.4 ms average gives 250 - 234 = 16, printed "1.6".
        if (t->jitterType == 0) {
            value = Clamp(10 * transit - s.avgDelayX10);
        } else {
            int64_t J = s.reportJitter;
            // RFC 3550 estimate kept at 16 times scale: J += |D| - J/16, with the division
            // rounded. From J = 0 and a transit change of 32 ms, J becomes 32 and the value
            // 32*10/16 = 20, printed "2.0".
            J = J + std::llabs(transit - s.reportPrevTransit) - ((J + 8) >> 4);
            s.reportJitter = Clamp(J);
            s.reportPrevTransit = Clamp(transit);
            value = Clamp(J * 10 / 16);
        }
    }
    // A lost packet prints 0 and leaves the running estimate unchanged.
    return AppendToPiece(buffer, n, REPORT_PIECE_MAX + 1, "%s%d.%d,", X10Sign(value), X10Whole(value),
                         X10Tenths(value));
}

int FormatLoss(int index, char* buffer, VoIPTest* t, const VoipSession& s, const char* key)
{
    if (!s.arrays || index < 0 || uint32_t(index) >= t->packetsPerTest) return -1;
    int n = 0;
    if (index == 0) n = AppendToPiece(buffer, n, REPORT_PIECE_MAX + 1, "&detail.%s=", key);
    // 'y' marks a lost packet and 'n' one that arrived.
    return AppendToPiece(buffer, n, REPORT_PIECE_MAX + 1, "%c,",
                         s.receivedTimes[size_t(index)] == VOIP_NOT_RECEIVED ? 'y' : 'n');
}

int FormatListing(int index, char* buffer, VoIPTest* t, const VoipSession& s, const char* name)
{
    const int count = int(std::min<uint32_t>(t->packetsPerTest, LISTING_MAX_PACKETS));
    if (!s.arrays || index < 0 || index >= count) return -1;
    char line[160];
    int n = 0;
    if (index == 0) n = AppendToPiece(line, n, sizeof line, "\n%s Voip packet detail\n[Id, tSent, tRecd]\n", name);
    if (s.receivedTimes[size_t(index)] == VOIP_NOT_RECEIVED)
        n = AppendToPiece(line, n, sizeof line, "%d - - \n", index);
    else
        n = AppendToPiece(line, n, sizeof line, "%d %d %d\n", index, s.sentTimes[size_t(index)],
                          s.receivedTimes[size_t(index)]);
    // Part of the console text: URL-encoded like the audit log before it.
    std::string encoded = URLEncodeString(line);
    // The encoded line is cut to REPORT_PIECE_MAX, so buffer must hold REPORT_PIECE_MAX + 1 bytes
    // for the terminator.
    int length = int(std::min<size_t>(encoded.size(), REPORT_PIECE_MAX));
    std::copy(encoded.begin(), encoded.begin() + length, buffer);
    buffer[length] = 0;
    return length;
}

}  // namespace

const char* GetSIPAlgResult(const VoIPTest* t)
{
    // "NA" when the ALG test was not requested, and "Err" when its result is negative.
    if (!(t->sipFlags & SIP_FLAG_ALG)) return "NA";
    if (t->sipAlgResult < 0) return "Err";
    return t->sipAlgResult ? "Y" : "N";
}

int FormatV8VoipHeader(char* buffer, VoIPTest* t)
{
    // Names the report header's server when there is one, else the test's own server.
    const char* target = t->reportHeader && t->reportHeader->server ? t->reportHeader->server->dnsName.c_str()
                                                                    : t->server->dnsName.c_str();
    return FormatReportHeader(buffer, t->reportHeader, "voip", target, t->specId, t->groupId, t->uniqueId.c_str(),
                              t->proxyDetected != 0, REPORT_SECTION_BUFFER);
}

int FormatV8SummaryVoipReport(int index, char* buffer, void* context)
{
    VoIPTest* t = Test(context);
    if (index != 0 || !t) return -1;
    int n = FormatV8VoipHeader(buffer, t);
    // Remembered so the saved summary string leaves out the header.
    const int headerLen = n;
    // A direction is reported only once it is done.
    if (t->upstream.done) n = AppendDirection(buffer, n, t, t->upstream, true);
    if (t->downstream.done) n = AppendDirection(buffer, n, t, t->downstream, false);
    // bit/s; 64 bits, as 300000 packets/s of the largest size pass 2^31.
    const long long bandwidth = (t->packetSize * 8LL + 320) * t->packetRate;
    n = AppendToPiece(buffer, n, REPORT_SECTION_BUFFER,
                      "&voip.lines=%d&voip.bandwidth=%lld&voip.register=%d&voip.invite=%d&voip.bye=%d&voip.sipalgfw=%s",
                      t->lines, bandwidth, t->registerMs, t->inviteMs, t->byeMs, GetSIPAlgResult(t));
    // Samples of 0 are probes never made and -1 failed ones.
    if (t->rtt && std::any_of(t->rtt->samples.begin(), t->rtt->samples.end(), [](int v) { return v > 0; })) {
        const RttResult& r = *t->rtt;
        // The minimum as a percent of the maximum, so 20 and 40 ms give 50. It is -1 when the
        // maximum is not positive.
        const int consistency = r.maximum > 0 ? r.minimum * 100 / r.maximum : -1;
        n = AppendToPiece(buffer, n, REPORT_SECTION_BUFFER,
                          "&voip.rttmin=%d&voip.rttmax=%d&voip.rttavg=%d&voip.rttconsistency=%d", r.minimum, r.maximum,
                          r.average, consistency);
    }
    // SetLastSummaryResultsString gets only the result fields, from headerLen on.
    SetLastSummaryResultsString(buffer + headerLen);
    return n;
}

int FormatV8VoipUploadJitterReport(int index, char* buffer, void* context)
{
    return FormatJitter(index, buffer, Test(context), Test(context)->upstream, "jtr");
}

int FormatV8VoipDownloadJitterReport(int index, char* buffer, void* context)
{
    return FormatJitter(index, buffer, Test(context), Test(context)->downstream, "djtr");
}

int FormatV8VoipUploadLossReport(int index, char* buffer, void* context)
{
    return FormatLoss(index, buffer, Test(context), Test(context)->upstream, "loss");
}

int FormatV8VoipDownloadLossReport(int index, char* buffer, void* context)
{
    return FormatLoss(index, buffer, Test(context), Test(context)->downstream, "dloss");
}

int FormatVoipLogUploadDetail(int index, char* buffer, void* context)
{
    return FormatListing(index, buffer, Test(context), Test(context)->upstream, "Upload");
}

int FormatVoipLogDownloadDetail(int index, char* buffer, void* context)
{
    return FormatListing(index, buffer, Test(context), Test(context)->downstream, "Download");
}

int SendV8DetailedVoipReport(SOCK* socket, void* context)
{
    VoIPTest* t = Test(context);
    int total = 0;
    // Detail lists go only for directions with per-packet arrays, jitter before loss.
    if (t->upstream.arrays) {
        total += SendReportSection(socket, FormatV8VoipUploadJitterReport, t);
        total += SendReportSection(socket, FormatV8VoipUploadLossReport, t);
    }
    if (t->downstream.arrays) {
        total += SendReportSection(socket, FormatV8VoipDownloadJitterReport, t);
        total += SendReportSection(socket, FormatV8VoipDownloadLossReport, t);
    }
    return total;
}

int SendVoipConsoleLog(SOCK* socket, void* context)
{
    VoIPTest* t = Test(context);
    // The audit log comes first; each direction's listing is appended after it.
    int total = SendAuditLog(socket, t);
    if (t->upstream.arrays) total += SendReportSection(socket, FormatVoipLogUploadDetail, t);
    if (t->downstream.arrays) total += SendReportSection(socket, FormatVoipLogDownloadDetail, t);
    return total;
}

int SendV8VoipResults(SOCK* socket, void* context)
{
    // Only the summary goes through the logging sender. The returned total adds the byte counts of
    // all three parts.
    int total = SendAndLogReportSection(socket, FormatV8SummaryVoipReport, context);
    total += SendV8DetailedVoipReport(socket, context);
    total += SendVoipConsoleLog(socket, context);
    return total;
}

long DecodeVoIPTestId(const char* body, int length, void* context, HTTP_SESSION* request)
{
    VoIPTest* t = Test(context);
    int reportId = -1, groupId = -1;
    // Both ids stay -1 unless DecodeTestIds fills them, and they are stored whatever rc is.
    long rc = DecodeTestIds(body, length, &reportId, &groupId, request);
    t->reportId = reportId;
    t->groupId = groupId;
    return rc;
}

int SendVoipTestResults(VoIPTest* t)
{
    // SendV8VoipResults writes the body and DecodeVoIPTestId stores the returned ids on t.
    return POSTTestResults(t->reportServer.get(), "VoIP", SendV8VoipResults, DecodeVoIPTestId, t, t->reportHeader);
}

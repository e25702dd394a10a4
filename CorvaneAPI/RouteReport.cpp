// The route report: a summary section, eight per-hop detail sections and the
// audit log, posted once to the test server.
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/Reports.h"
#include "CorvaneAPI/Utils.h"
#include "CorvaneAPI/internal/RouteEngine.h"

namespace {

// The order matches the section numbers handled by the switch in FormatRouteDetail, from 0
// (average ms) to 7 (name).
const char* const DetailKeys[] = {"&detail.ms=",  "&detail.minms=", "&detail.maxms=", "&detail.loss=",
                                  "&detail.ips=", "&detail.hops=",  "&detail.dsf=",   "&detail.nname="};
constexpr int DETAIL_SECTIONS = 8;

// The hops a report lists: the walk ends after a hop numbered 1000, and at
// `hops` when the target was reached. Lock held.
std::vector<const RouteHop*> ReportedHops(const RouteSession* s)
{
    std::vector<const RouteHop*> walk;
    for (const auto& hop : s->hopList) {
        // Once the target is reached, the list is capped at s->hops entries. For example, with
        // hops = 5 only the first five hops are reported, even if more were probed.
        if ((s->flags & ROUTE_TARGET_REACHED) && int(walk.size()) >= s->hops) break;
        walk.push_back(hop.get());
        // The target hop is included, and it ends the walk.
        if (hop->number == ROUTE_TARGET_HOP) break;
    }
    return walk;
}

int FormatDetailSection(int section, int index, char* buffer, void* session)
{
    return FormatRouteDetail(section, index, buffer, static_cast<RouteSession*>(session));
}

// ReportFormatter carries no section argument, so each instantiation bakes one section number into
// a plain function pointer.
template <int Section>
int FormatDetail(int index, char* buffer, void* session)
{
    return FormatDetailSection(Section, index, buffer, session);
}

const ReportFormatter DetailFormatters[DETAIL_SECTIONS] = {FormatDetail<0>, FormatDetail<1>, FormatDetail<2>,
                                                           FormatDetail<3>, FormatDetail<4>, FormatDetail<5>,
                                                           FormatDetail<6>, FormatDetail<7>};

}  // namespace

int FormatV8SummaryRouteReport(int index, char* buffer, void* session)
{
    auto* s = static_cast<RouteSession*>(session);
    if (index != 0 || !s) return -1;
    // The header is formatted before the hop lock is taken, and its length is kept so that only
    // the route keys after it are saved as the summary.
    int n = FormatReportHeader(buffer, nullptr, "route", s->targetText.c_str(), s->testSpecId, s->testGroupId,
                               s->sessionId.c_str(), s->proxyDetected != 0, REPORT_SECTION_BUFFER);
    const int headerLen = n;
    std::lock_guard<std::mutex> lock(s->hopMutex);
    // The entered name is the user's (or the server's) text: encoded so it stays one value.
    n = AppendToPiece(buffer, n, REPORT_SECTION_BUFFER,
                      "&route.ipto=%s&route.ipfrom=%s&route.enteredname=%s&route.dnstime=%d&route.hops=%d"
                      "&route.endms=%d&route.maxms=%d&route.endloss=%d&route.maxloss=%d",
                      s->targetText.c_str(), s->sourceText.c_str(), URLEncodeString(s->enteredName.c_str()).c_str(),
                      s->dnsTimeMs, s->hops, s->endMs, s->maxMs, (s->endLossX10 + 5) / 10, (s->maxLossX10 + 5) / 10);
    if (!s->appletTicket.empty())
        n = AppendToPiece(buffer, n, REPORT_SECTION_BUFFER, "&appletticket=%s",
                          URLEncodeString(s->appletTicket.c_str()).c_str());
    // Stored for OnTestEnd. Because the body is formatted twice, this runs on both passes with the
    // same text.
    SetLastSummaryResultsString(buffer + headerLen);
    return n;
}

int FormatRouteDetail(int section, int index, char* buffer, RouteSession* s)
{
    // Each call rebuilds the hop walk under the lock and writes one hop, with the section key
    // prefixed to piece 0 only. An index past the last hop ends the section.
    if (!s || section < 0 || section >= DETAIL_SECTIONS || index < 0) return -1;
    std::lock_guard<std::mutex> lock(s->hopMutex);
    const std::vector<const RouteHop*> walk = ReportedHops(s);
    const int room = REPORT_PIECE_MAX + 1;
    int n = 0;
    if (index == 0) n = AppendToPiece(buffer, n, room, "%s", DetailKeys[section]);
    // With no hops, the section is the key followed by "-" as its single piece.
    if (walk.empty()) {
        if (index > 0) return -1;
        return AppendToPiece(buffer, n, room, "-");
    }
    if (size_t(index) >= walk.size()) return -1;
    const RouteHop& hop = *walk[size_t(index)];
    switch (section) {
    case 0:
        return AppendToPiece(buffer, n, room, "%d,", hop.averageMs);
    case 1:
        return AppendToPiece(buffer, n, room, "%d,", hop.minimumMs);
    case 2:
        return AppendToPiece(buffer, n, room, "%d,", hop.maximumMs);
    case 3:
        // Per-hop loss is truncated to a whole percent, not rounded.
        return AppendToPiece(buffer, n, room, "%d,", hop.lossX10 / 10);
    case 4:
        // A hop with a zero address is listed as "?".
        return AppendToPiece(buffer, n, room, "%s,", hop.address ? IpAddrToString(hop.address) : "?");
    case 5:
        return AppendToPiece(buffer, n, room, "%d,", hop.number);
    case 6:
        return AppendToPiece(buffer, n, room, "%d,", hop.dsf);
    default:
        // Names are URL-encoded so commas or ampersands inside them cannot break the list, and an
        // empty name is written as "-".
        return AppendToPiece(buffer, n, room, "%s,",
                             hop.name.empty() ? "-" : URLEncodeString(hop.name.c_str()).c_str());
    }
}

// Body order: the summary section, the eight detail sections in DetailKeys order, then the audit
// header and log.
int SendRouteTestResults(SOCK* socket, void* session)
{
    int total = SendAndLogReportSection(socket, FormatV8SummaryRouteReport, session);
    for (ReportFormatter f : DetailFormatters)
        total += SendReportSection(socket, f, session);
    total += SendAuditLog(socket, session);
    return total;
}

long DecodeRouteTestId(const char* data, int length, void* session, HTTP_SESSION* http)
{
    auto* s = static_cast<RouteSession*>(session);
    if (!s) return 0;
    int reportId = -1, groupId = -1;
    int ok = DecodeTestIds(data, length, &reportId, &groupId, http);
    // Both ids are copied into the session even when absent, leaving -1 there.
    s->serverReportId = reportId;
    s->testGroupId = groupId;
    if (ok && reportId >= 0) AuditLog("MssId=%d\n", reportId);
    return ok;
}

int POSTRouteTestResults(RouteSession* s, Server* server)
{
    // With no trace server set, the source address shown is the client address reported by the
    // server configuration, written under the hop lock since formatters read it.
    if (s->traceServer.empty() && GetServerConfig(server)) {
        std::lock_guard<std::mutex> lock(s->hopMutex);
        s->sourceText = IpAddrToString(server->clientAddress);
    }
    return POSTTestResults(server, "Route", SendRouteTestResults, DecodeRouteTestId, s, nullptr);
}

int ReportRouteTestResults(RouteSession* s, const char* serverName)
{
    if (serverName) {
        // A named server is created just for this post and freed afterwards. A name that yields no
        // server returns 0.
        std::unique_ptr<Server> named(NewServerWithDNSName(serverName));
        return named ? POSTRouteTestResults(s, named.get()) : 0;
    }
    // Without a name, the session's own server is used, and 0 is returned when it has none.
    return s->server ? POSTRouteTestResults(s, s->server.get()) : 0;
}

/*
 * Builds and sends the form-encoded report bodies that the tests post. A section sender pulls
 * pieces from a formatter callback into one buffer and flushes them to a socket or any other sink.
 * The formatters here produce the common header, the audit log, error events and the
 * network-statistics keys. POSTTestResults latches the audit content and hands a body writer and a
 * reply decoder to the HTTP post. DecodeTestIds parses the server's reply and fires OnTestEnd,
 * which passes the session id kept by FormatReportHeader and the summary text stored by
 * SetLastSummaryResultsString to the registered listener. ReportStateMutex guards those shared
 * texts and the listener, while the test id and run time are atomics.
 */
#include "CorvaneAPI/Reports.h"

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/Config.h"
#include "CorvaneAPI/Net.h"
#include "CorvaneAPI/SessionState.h"
#include "CorvaneAPI/Utils.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <thread>

// Shared by every engine: the reply decoder writes testId into it, and POSTTestResults writes
// runTime into it on each post.
SummaryResults ZEZESummaryResults;
// The path on the test server that POSTTestResults posts every report to.
const char* const ResultsURL = "vantor/VantorServer/report";

namespace {

constexpr int FLUSH_PIECE = 512;  // a piece this large is sent at once
// Keeping held at 960 or less before each formatter call leaves 1280 - 960 = 320 bytes, which is
// exactly REPORT_PIECE_MAX plus its NUL.
constexpr int FLUSH_HELD = 960;   // more than this held is sent
// Raw audit bytes per FormatAuditLog piece, before URL encoding; piece index i starts at log
// offset i * 20.
constexpr int AUDIT_PIECE_BYTES = 20;

std::mutex ReportStateMutex;  // guards the texts below
// The session id of the last header formatted, which OnTestEnd puts after "sid=" in its message.
std::string KeptSessionId;
// Summary keys saved by a report's summary formatter, consumed and cleared by the next OnTestEnd.
std::string LastSummaryResults;
// When empty, SetLastSummaryResultsString stores nothing and OnTestEnd does nothing.
TestEndListener EndListener;

// Running network statistics. The collector is never started in the agent, so
// the validity word never reads "STSN" and every latched figure is -1.
constexpr uint32_t NETSTATS_VALID = 0x4E535453;  // "STSN" read little-endian
struct NetStatsRunning {
    uint32_t valid = 0;
    uint32_t downMs = 0, upMs = 0, http3xxMs = 0, http4xxMs = 0, http5xxMs = 0, httpQxxMs = 0;
};
NetStatsRunning RunningNetStats;
// Atomics, so GetNetStats can read them while LatchNetStats writes them without taking a lock.
struct NetStatsLatched {
    std::atomic<int> downSec{-1}, upSec{-1}, downPcX10{-1};
    std::atomic<int> http3xxSec{-1}, http4xxSec{-1}, http5xxSec{-1}, httpQxxSec{-1};
};
NetStatsLatched LatchedNetStats;

using Writer = PieceWriter;

std::string DottedHostOrder(uint32_t ip)
{
    return IpAddrToString(ip);
}

// Returns -1 only when the sink took nothing or failed. A short positive send is logged but
// returns 0, so the section carries on. An empty sink or nothing held counts as success.
int Flush(const ReportSink& sink, const char* data, int held)
{
    if (!sink || held <= 0) return 0;
    int sent = sink(data, held);
    if (sent != held) AuditLog("ReportSection send failed [%d of %d]\n", sent < 0 ? 0 : sent, held);
    return sent <= 0 ? -1 : 0;
}

}  // namespace

// ---- sections ----

int SendReportSectionTo(const ReportSink& sink, ReportFormatter formatter, void* context)
{
    // With no formatter the section is empty and counts as zero bytes.
    if (formatter == nullptr) return 0;
    char buffer[REPORT_SECTION_BUFFER] = {};
    int held = 0;
    int total = 0;
    for (int index = 0;; ++index) {
        // Each formatter call starts from an empty string at its write position, so a formatter
        // that appends to existing text begins cleanly.
        buffer[held] = '\0';
        int n = formatter(index, buffer + held, context);
        // A negative return ends the section. It is neither added to held nor capped, so whatever
        // that call wrote is dropped.
        bool end = n < 0;
        if (n > 0) {
            // A formatter that claims more than the room it had is cut to the room.
            n = std::min(n, REPORT_SECTION_BUFFER - 1 - held);
            held += n;
        }
        // Held text is flushed at the end, after a large first piece, or once more than 960 bytes
        // are held. For example, pieces of 300 bytes give 300, 600, 900, then 1200, which is above
        // 960, so all 1200 bytes go out in one send.
        if (end || n >= FLUSH_PIECE || held > FLUSH_HELD) {
            // The count is added before sending, so the return value is the section's size even
            // when the send fails; the counting pass relies on this.
            total += held;
            bool failed = Flush(sink, buffer, held) < 0;
            held = 0;
            std::this_thread::yield();
            if (end || failed) break;
        }
    }
    return total;
}

int SendReportSection(SOCK* socket, ReportFormatter formatter, void* context)
{
    ReportSink sink;
    // A null socket leaves the sink empty, so the section is only formatted and counted.
    if (socket != nullptr)
        sink = [socket](const char* data, int length) { return TcpSendBuffer(socket, data, length); };
    return SendReportSectionTo(sink, formatter, context);
}

int SendAndLogReportSection(SOCK* socket, ReportFormatter formatter, void* context)
{
    // The report log file is never configured in the agent.
    return SendReportSection(socket, formatter, context);
}

// When header is given, its group id, spec id and proxy flag override the matching arguments.
int FormatReportHeader(char* buffer, const ReportHeader* header, const char* plugin, const char* target, int specId,
                       int groupId, const char* sessionId, bool proxy, size_t capacity)
{
    if (buffer == nullptr || capacity == 0) return 0;
    if (header != nullptr) {
        groupId = header->groupId;
        specId = header->specId;
        proxy = header->proxyDetected != 0;
    }
    // Prefers the client address that the server record reports, and falls back to the
    // process-wide client address when there is no record or the record's address is 0.
    uint32_t client = header != nullptr && header->server != nullptr && header->server->clientAddress != 0
                          ? header->server->clientAddress
                          : ClientIPAddress.load();
    // An empty or null sessionId falls back to GetSessionId().
    std::string sid = sessionId != nullptr && *sessionId != '\0' ? sessionId : GetSessionId();
    {
        std::lock_guard<std::mutex> lock(ReportStateMutex);
        // Kept under the mutex so that a later OnTestEnd on another thread reports the same id
        // this header carried.
        KeptSessionId = sid;
    }

    Writer w(buffer, capacity);
    w.Add("plugin=%s&src=act&ip=%s&pxy=%c&testto=%s&testspecid=%d&sid=%s", plugin != nullptr ? plugin : "",
          DottedHostOrder(client).c_str(), proxy ? 'y' : 'n', target != nullptr ? target : "", specId, sid.c_str());
    LocationInfo location{};
    if (GetLocation(&location))
        w.Add("&lat=%0.7f&lon=%0.7f&rou=%0.1f", location.latitude, location.longitude, location.accuracy);
    std::string connection = GetConnectionType();
    if (!connection.empty()) w.Add("&connection=%s", connection.c_str());
    if (groupId != 0) w.Add("&testid=%d", groupId);
    if (header != nullptr)
        for (const std::string& extra : header->extras)
            w.Add("&%s", extra.c_str());
    // The piece buffer is REPORT_PIECE_MAX + 1 = 320 bytes, which matches the default capacity of
    // both helpers called next.
    char piece[REPORT_PIECE_MAX + 1];
    AddLegacyAgentNameToString(piece, sizeof(piece));
    w.Add("%s", piece);
    AddWiFiInfoToString(piece, sizeof(piece));
    w.Add("%s", piece);
    return w.Length();
}

// Produces only piece 0 and uses the full section buffer, which relies on index 0 being written at
// the start of an empty buffer. The whole block of machine lines is percent-encoded into one
// value.
int FormatAuditLogHeader(int index, char* buffer, void*)
{
    if (index != 0) return -1;
    char when[64] = "";
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // If the local time cannot be had, the header starts with no date line.
    if (localtime_r(&now, &local) != nullptr) std::strftime(when, sizeof(when), "%b %d %Y %H:%M:%S\n\n", &local);

    std::string text = when;
    char line[320];
    std::snprintf(line, sizeof(line), "Serial number   : %s\n", ZEZEGetBoardUniqueID());
    text += line;
    std::snprintf(line, sizeof(line), "Firmware version: %s (%s)\n", SoftwareVersion(), __DATE__);
    text += line;
    std::snprintf(line, sizeof(line), "Operating System: %s\n", GetOSType());
    text += line;
    std::snprintf(line, sizeof(line), "Local IP address: %s\n", DottedHostOrder(GetLocalIPAddress()).c_str());
    text += line;
    // The endpoint line appears only when a local endpoint is bound, that is, when it is nonzero.
    if (GetLocalEndpoint() != 0) {
        std::snprintf(line, sizeof(line), "Binding to local endpoint %s\n",
                      DottedHostOrder(GetLocalEndpoint()).c_str());
        text += line;
    }
    Writer w(buffer, REPORT_SECTION_BUFFER);
    w.Add("&detail.console=");
    w.AddText(PercentEncode(text, KeepInQueryValue));
    return w.Length();
}

int FormatAuditLog(int index, char* buffer, void*)
{
    char bytes[AUDIT_PIECE_BYTES];
    int position = index * AUDIT_PIECE_BYTES;
    int count = 0;
    // Reads from the test's own audit copy first and from the general audit log only when that
    // copy gives nothing for this offset. For example, index 2 reads bytes 40 to 59.
    if (!CopyFromTestAudit(position, bytes, &count, AUDIT_PIECE_BYTES))
        count = CopyFromAuditLogSection(bytes, position, AUDIT_PIECE_BYTES);
    // Running out of log bytes ends the section.
    if (count <= 0) return -1;
    int written = 0;
    for (int i = 0; i < count; ++i)
        written += URLEncode(buffer + written, bytes[i]);
    buffer[written] = '\0';
    return written;
}

int SendAuditLogHeader(SOCK* socket, void* context)
{
    return SendReportSection(socket, FormatAuditLogHeader, context);
}

int SendAuditLog(SOCK* socket, void* context)
{
    int total = SendAuditLogHeader(socket, context);
    total += SendReportSection(socket, FormatAuditLog, context);
    return total;
}

// ---- posting and replies ----

int DecodeTestIds(const char* body, long length, int* reportId, int* groupId, HTTP_SESSION*)
{
    // The dummy ints let callers pass null for either output while the code below writes through
    // references unconditionally.
    int dummyReport, dummyGroup;
    int& report = reportId != nullptr ? *reportId : dummyReport;
    int& group = groupId != nullptr ? *groupId : dummyGroup;
    report = -1;
    group = -1;
    // Copied into a string so the searches stay within length and have a terminating NUL, even if
    // body has none. Running out of memory returns 0 with both outputs still -1.
    std::string text;
    try {
        if (body != nullptr && length > 0) text.assign(body, static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    AuditLogStr(text.c_str());

    // Returns -1 unless a digit directly follows the key, so "mssid=-5" or "mssid=x" are ignored.
    // On a find, *end is set to just past the key.
    auto numberAfter = [&text](const char* key, size_t from, size_t* end) -> long {
        size_t at = text.find(key, from);
        if (at == std::string::npos) return -1;
        at += std::strlen(key);
        *end = at;
        if (at >= text.size() || text[at] < '0' || text[at] > '9') return -1;
        return std::strtol(text.c_str() + at, nullptr, 10);
    };
    size_t from = 0;
    // For the reply "mssid=42&testid=7", the report id is 42 and the search for testid starts
    // after "mssid=", which gives group 7. If mssid is absent, from stays 0 and testid is searched
    // from the start.
    long mssid = numberAfter("mssid=", 0, &from);
    if (mssid > 0 && mssid <= INT32_MAX) {
        report = static_cast<int>(mssid);
        // Only a positive report id fires the test-end listener.
        OnTestEnd(report);
    }
    size_t unused = 0;
    long testid = numberAfter("testid=", from, &unused);
    if (testid > 0 && testid <= INT32_MAX) {
        SetTestId(static_cast<int>(testid));
        group = static_cast<int>(testid);
    }
    return 1;
}

long DecodeTestId(const char* body, int length, void*, HTTP_SESSION* request)
{
    int reportId, groupId;
    return DecodeTestIds(body, length, &reportId, &groupId, request);
}

int POSTTestResults(Server* server, const char* name, HttpBodyWriter bodyWriter, HttpCallback replyDecoder,
                    void* context, ReportHeader* header)
{
    // Latched and timed before the server checks, so the audit content and run time are updated
    // even when nothing is posted.
    LatchAuditContent();
    ZEZESummaryResults.runTime = static_cast<int>(GetRunTime());
    // Returns 0 when there is no server, its configuration cannot be had, or its address is
    // invalid.
    if (server == nullptr || !GetServerConfig(server) || !IpAddrIsValid(server->address)) return 0;
    AuditLog("\nPosting %s Test results to %s, port %d\n", name != nullptr ? name : "", server->dnsName.c_str(),
             server->httpPort);
    uint32_t start = GetMsTicks();
    // The reply decoder receives the context; the header record rides along as
    // the session's caller buffer.
    int status = HttpPostWithPort(server->dnsName.c_str(), server->httpPort, ResultsURL, bodyWriter, replyDecoder,
                                  context, header);
    AuditLog("Report sent after %ums (%d tries remaining)\n", GetMsTicks() - start, 3);
    return status;
}

// ---- error events ----

const char* GetErrorDescription(int type, int index)
{
    // Each table is indexed by the error index, and a null slot means that index has no text. For
    // example, type 3 with index 2 gives "Route: DNS lookup failed", while index 0 or 1 gives "-".
    static const char* const voipErrs[] = {nullptr, "VoIP: Could not connect to VoIP port"};
    static const char* const speedErrs[] = {nullptr, "Speed: Could not connect to speed port"};
    static const char* const routeErrs[] = {nullptr, nullptr, "Route: DNS lookup failed",
                                            "Route: Failed to create raw socket"};
    static const char* const videoErrs[] = {
        nullptr,
        "Video: The test could not be completed - is a firewall blocking the port?",
        "Video: Unable to set up the RTSP connection. Is a firewall or proxy server interfering with this "
        "connection?",
        "Video: Unable to obtain an audio or video channel. Is a firewall or proxy server interfering with this "
        "connection?",
        "Video: Unable to action the PLAY request. Is a firewall or proxy server interfering with this connection?",
        "Video: Video testing is currently disabled by the server",
    };
    static const char* const capacityErrs[] = {nullptr, "Capacity: Could not connect to capacity port",
                                               "Capacity: Testing server bandwidth limit setting has been reached"};
    static const char* const dhcpErrs[] = {nullptr,
                                           "DHCP: Failed to bind to DHCP client port. May require admin privileges"};
    static const char* const pingErrs[] = {nullptr, "Ping: DNS lookup failed", "Ping: Failed to create raw socket"};
    struct Table {
        int type;
        const char* const* texts;
        int count;
    };
    static const Table tables[] = {
        {1, voipErrs, 2},     {2, speedErrs, 2}, {3, routeErrs, 4},   {4, videoErrs, 6},
        {7, capacityErrs, 3}, {17, dhcpErrs, 2}, {4096, pingErrs, 3},
    };
    // An unknown type, an out-of-range index or a null slot all give "-".
    for (const Table& t : tables)
        if (t.type == type) return index >= 0 && index < t.count && t.texts[index] != nullptr ? t.texts[index] : "-";
    return "-";
}

const char* GetErrorPluginName(int type)
{
    // Indexed by type. Empty entries are types with no name, and PostGeneralError turns an empty
    // name into "-".
    static const char* const names[] = {"ACT", "voip", "speed", "route",    "video", "iptv", "", "capacity", "",
                                        "",    "",     "",      "firewall", "",      "",     "", "",         "dhcp"};
    // Types 4096, 8192 and so on, with the low 12 bits zero, are ping; any other type at 4096 or
    // above is "-".
    if (type >= 4096) return (type & 0xFFF) == 0 ? "ping" : "-";
    if (type < 0 || type >= static_cast<int>(sizeof(names) / sizeof(names[0]))) return "-";
    return names[type];
}

int FormatErrorHeader(int index, char* buffer, void* errorRecord)
{
    if (index != 0 || errorRecord == nullptr) return -1;
    const ErrorRecord* r = static_cast<const ErrorRecord*>(errorRecord);
    // Packs the type into the high 16 bits and the index into the low 16 bits. For example, type 4
    // with index 2 gives 262146.
    unsigned code = static_cast<unsigned>(r->type) * 65536u + (static_cast<unsigned>(r->index) & 0xFFFFu);
    Writer w(buffer, REPORT_SECTION_BUFFER);
    w.Add("plugin=error&src=act&testspecid=%d&sid=%s", 0, GetSessionId().c_str());
    if (!r->target.empty()) w.Add("&testto=%s", r->target.c_str());
    // Ends with an empty "detail.console=" key, so the audit log sections that SendV8ErrorLog
    // sends next follow straight on in the body.
    w.Add("&error.source=Corvane&error.type=%s&error.id=%s&error.code=%u&error.desc=%s&detail.console=",
          r->kind.c_str(), r->plugin.c_str(), code, r->description.c_str());
    return w.Length();
}

int SendV8ErrorLog(SOCK* socket, void* errorRecord)
{
    int total = SendReportSection(socket, FormatErrorHeader, errorRecord);
    return total + SendAuditLog(socket, nullptr);
}

// Adapts SendV8ErrorLog to the body-writer signature that POSTTestResults expects, passing the
// error record through as the context.
static int ErrorLogWriter(SOCK* socket, void* errorRecord)
{
    return SendV8ErrorLog(socket, errorRecord);
}

int PostGeneralError(Server* server, int type, int index, const char* plugin, const char* kind, const char* description,
                     const char* target)
{
    ErrorRecord record;
    record.type = type;
    record.index = index;
    // Empty or null plugin and description texts become "-", so the error keys never have empty
    // values.
    record.plugin = plugin != nullptr && *plugin != '\0' ? plugin : "-";
    record.kind = kind != nullptr ? kind : "";
    record.description = description != nullptr && *description != '\0' ? description : "-";
    record.target = target != nullptr ? target : "";
    // No reply decoder is given, so an error post does not parse a report id and does not fire
    // OnTestEnd.
    return POSTTestResults(server, "Error Log", ErrorLogWriter, nullptr, &record, nullptr);
}

int PostErrorEvent(Server* server, int type, int index, const char* target)
{
    // Type 0 is reported as a general error, with plugin name "ACT" from index 0 of the name
    // table.
    const char* kind = type == 0 ? "GeneralError" : "Plugin";
    return PostGeneralError(server, type, index, GetErrorPluginName(type), kind, GetErrorDescription(type, index),
                            target);
}

// ---- identity, listeners, tasks ----

std::string GetSessionId()
{
    std::string group = ZEZEGetGroupName();
    // With a group name the id is "group/unique name"; otherwise it is the fixed text below.
    if (!group.empty()) return group + "/" + ZEZEGetUniqueName();
    // No task runner in the agent, so its name text is empty.
    return "rta.";
}

void SetLastSummaryResultsString(const char* text)
{
    std::lock_guard<std::mutex> lock(ReportStateMutex);
    // The text is stored only while a listener is registered, so nothing builds up when no one
    // will read it.
    if (EndListener) LastSummaryResults = text != nullptr ? text : "";
}

void OnTestEnd(int mssid)
{
    // The listener and message are copied under the lock and the listener is called after it is
    // released. std::mutex is not recursive, so a listener that calls back into these functions
    // would deadlock otherwise.
    TestEndListener listener;
    std::string message;
    {
        std::lock_guard<std::mutex> lock(ReportStateMutex);
        if (!EndListener) return;
        listener = EndListener;
        char head[64];
        std::snprintf(head, sizeof(head), "mssid=%d&sid=", mssid);
        // For example, "mssid=42&sid=" plus the kept session id plus the stored summary keys.
        message = head + KeptSessionId + LastSummaryResults;
        // Cleared so that each summary is delivered with one end event only.
        LastSummaryResults.clear();
    }
    listener(message);
}

void SetTestEndListener(TestEndListener listener)
{
    std::lock_guard<std::mutex> lock(ReportStateMutex);
    EndListener = std::move(listener);
}

void SetTestId(int id)
{
    ZEZESummaryResults.testId = id;
}

int GetTestId()
{
    return ZEZESummaryResults.testId;
}

void ResetTestId()
{
    ZEZESummaryResults.testId = 0;
}

// ---- network statistics, Wi-Fi, legacy keys ----

void LatchNetStats()
{
    const NetStatsRunning& r = RunningNetStats;
    // Unless the running block carries the validity word, every latched figure is reset to -1.
    if (r.valid != NETSTATS_VALID) {
        for (std::atomic<int>* f :
             {&LatchedNetStats.downSec, &LatchedNetStats.upSec, &LatchedNetStats.downPcX10, &LatchedNetStats.http3xxSec,
              &LatchedNetStats.http4xxSec, &LatchedNetStats.http5xxSec, &LatchedNetStats.httpQxxSec})
            *f = -1;
        return;
    }
    // Rounds milliseconds up to whole seconds, with 64-bit arithmetic so adding 999 cannot wrap.
    // For example, 1500 ms gives 2 and 0 ms gives 0.
    auto sec = [](uint32_t ms) { return static_cast<int>((static_cast<uint64_t>(ms) + 999) / 1000); };
    uint32_t totalMs = r.downMs + r.upMs;
    LatchedNetStats.downSec = sec(r.downMs);
    LatchedNetStats.upSec = sec(r.upMs);
    // Down time as a share of the total in tenths of a percent. For example, down 3000 and up 1000
    // give a total of 4000, 3000 / 4 = 750, which is 75.0%. A total of 1000 ms or less gives 0,
    // which keeps the divisor at least 1.
    LatchedNetStats.downPcX10 = totalMs > 1000 ? static_cast<int>(r.downMs / (totalMs / 1000)) : 0;
    LatchedNetStats.http3xxSec = sec(r.http3xxMs);
    LatchedNetStats.http4xxSec = sec(r.http4xxMs);
    LatchedNetStats.http5xxSec = sec(r.http5xxMs);
    LatchedNetStats.httpQxxSec = sec(r.httpQxxMs);
}

void GetNetStats(int* downSec, int* upSec, int* downPcX10, int* http3xxSec, int* http4xxSec, int* http5xxSec,
                 int* httpQxxSec)
{
    // Null outputs are skipped, so callers ask only for the figures they need.
    auto put = [](int* out, const std::atomic<int>& value) {
        if (out != nullptr) *out = value.load();
    };
    put(downSec, LatchedNetStats.downSec);
    put(upSec, LatchedNetStats.upSec);
    put(downPcX10, LatchedNetStats.downPcX10);
    put(http3xxSec, LatchedNetStats.http3xxSec);
    put(http4xxSec, LatchedNetStats.http4xxSec);
    put(http5xxSec, LatchedNetStats.http5xxSec);
    put(httpQxxSec, LatchedNetStats.httpQxxSec);
}

int FormatActNetStats(char* buffer, const char* prefix, size_t capacity)
{
    if (buffer == nullptr || capacity == 0) return 0;
    const char* p = prefix != nullptr ? prefix : "";
    int down, up, pc, h3, h4, h5, hq;
    GetNetStats(&down, &up, &pc, &h3, &h4, &h5, &hq);
    char version[128];
    FormatSWVersion(version, sizeof(version));
    Writer w(buffer, capacity);
    // Every key carries the same prefix. The down percentage is split from tenths into
    // "whole.tenth", so 750 prints as "75.0".
    w.Add("&%snetdownsec=%d&%snetupsec=%d&%snetdownpc=%d.%d&%shttp3xxsec=%d&%shttp4xxsec=%d&%shttp5xxsec=%d"
          "&%shttpqxxsec=%d",
          p, down, p, up, p, pc / 10, pc % 10, p, h3, p, h4, p, h5, p, hq);
    w.Add("&%sruntime=%u&%sversion=", p, static_cast<unsigned>(ZEZESummaryResults.runTime.load()), p);
    w.AddText(PercentEncode(version, KeepInQueryValue));
    return w.Length();
}

int AddLegacyAgentNameToString(char* buffer, size_t capacity)
{
    if (buffer == nullptr || capacity == 0) return 0;
    Writer w(buffer, capacity);
    std::string group = ZEZEGetGroupName();
    if (!group.empty()) w.Add("&legagent=%s", group.c_str());
    return w.Length();
}

int AddWiFiInfoToString(char* buffer, size_t capacity)
{
    if (buffer == nullptr || capacity == 0) return 0;
    Writer w(buffer, capacity);
    const WifiSignal wifi = GetLatchedWifiSignal();
    // The keys appear only when a Wi-Fi signal has been latched as read.
    if (wifi.read) w.Add("&wifisig=%d&wifiq=%d", wifi.signal, wifi.quality);
    return w.Length();
}

int GetConcurrentTCPX10(int route, int line)
{
    if (route > 0 && route < line) return static_cast<int>((10LL * line + route / 2) / route);
    return 10;
}

int GetTCPForcedIdleX10(int route, int line)
{
    if (route > 0 && route < line)
        return static_cast<int>((static_cast<int64_t>(line - route) * 1000 + line / 2) / line);
    return 0;
}

// The route engine's exchanges with the test server: a trace that the server
// runs towards this machine, and name, provider and place lookups of hop
// addresses over one kept-alive connection.
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/Net.h"
#include "CorvaneAPI/Utils.h"
#include "CorvaneAPI/internal/RouteEngine.h"

namespace {

// Caps the address list of one lookup request. CheckWhoIs charges each address its encoded length
// plus 3 for the encoded comma, and leaves whatever does not fit for a later request.
constexpr int LOOKUP_LIST_LIMIT = 960;  // bytes of encoded addresses per request
constexpr int LOOKUP_READ_SIZE = 1000;
// Quiet window per outstanding lookup request plus one. RouteLookupWait gives up once this many
// milliseconds, times that count, pass without lookup activity.
constexpr uint32_t LOOKUP_QUIET_MS = 5000;
constexpr size_t TRACE_LINE_LIMIT = 64 * 1024;  // a longer line is cut: no route is that long

// Splits on every delimiter and keeps empty pieces, so callers can index fields by position:
// "a,,b" gives "a", "", "b", and an empty text gives one empty piece.
std::vector<std::string> Split(const std::string& text, char delimiter)
{
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        size_t at = text.find(delimiter, from);
        parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return parts;
        from = at + 1;
    }
}

// Base-10 parse that stops at the first non-digit; text with no leading number gives 0.
int ToInt(const std::string& text)
{
    return int(std::strtol(text.c_str(), nullptr, 10));
}

// 0 when the text does not decode as an address, which later code treats as no address at all.
uint32_t ToAddress(const std::string& text)
{
    uint32_t address = 0;
    return DecodeIpAddress(&address, text.c_str()) ? address : 0;
}

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Applies one "route=" line. Field 0 is the target address, 1 the entered name, 2 the source
// address unless "-", and field 3 is not read. Each field from 4 on is one hop whose ';'-separated
// parts are number, address, average, minimum, maximum, an unread part, loss, name, provider,
// place key and dsf.
void HandleRouteLine(RouteSession* s, const std::string& rest)
{
    const std::vector<std::string> fields = Split(rest, ',');
    // Held for the whole line so a reader under hopMutex never sees a hop half filled.
    std::lock_guard<std::mutex> lock(s->hopMutex);
    if (fields.size() > 0 && !fields[0].empty()) {
        s->targetAddress = ToAddress(fields[0]);
        s->targetText = fields[0];
    }
    if (fields.size() > 1) s->enteredName = fields[1];
    if (fields.size() > 2 && fields[2] != "-") s->sourceAddress = ToAddress(fields[2]);
    for (size_t i = 4; i < fields.size(); ++i) {
        const std::vector<std::string> sub = Split(fields[i], ';');
        // A hop field with no number is skipped.
        if (sub[0].empty()) continue;
        int number = ToInt(sub[0]);
        // Numbers of 900 or more are renumbered to follow the previous hop. While lastHopNumber
        // still holds its reset value of -1, this gives 0, which RouteFindOrCreateHop refuses, so
        // that entry is dropped.
        if (number >= 900) number = s->lastHopNumber + 1;
        // Also creates any missing lower hops, so the list stays numbered without holes.
        RouteHop* hop = RouteFindOrCreateHop(s, number, true);
        if (!hop) continue;
        s->hops = std::max(s->hops, number);
        s->lastHopNumber = number;
        hop->fromServer = true;
        // Missing trailing parts read as empty, and ToInt and ToAddress turn those into 0.
        auto at = [&](size_t k) -> const std::string& {
            static const std::string empty;
            return k < sub.size() ? sub[k] : empty;
        };
        hop->address = ToAddress(at(1));
        // -1 marks a missing average; RouteTestConsolidateResults later marks such hops finished.
        hop->averageMs = sub.size() > 2 ? ToInt(at(2)) : -1;
        // A target that answered within the first millisecond has an average of 0: it was reached all the same.
        if (hop->address != 0 && hop->address == s->targetAddress && hop->averageMs >= 0)
            hop->flags |= HOP_TARGET_REACHED;
        hop->minimumMs = sub.size() > 3 ? ToInt(at(3)) : -1;
        hop->maximumMs = sub.size() > 4 ? ToInt(at(4)) : -1;
        const int loss = ToInt(at(6));
        // Loss arrives in whole percent and is stored in tenths, so 3 becomes 30; 0 and negative
        // values are kept as sent.
        hop->lossX10 = loss > 0 ? loss * 10 : loss;
        hop->name = at(7);
        hop->provider = at(8);
        hop->placeKey = at(9);
        hop->dsf = sub.size() > 10 ? ToInt(at(10)) : -1;
    }
}

// Lookups go to the target server when it has a usable DNS name, otherwise to the server named at
// init, which may be null.
Server* LookupServer(RouteSession* s)
{
    Server* target = GetTargetServer();
    if (target && target->nameKind != SERVER_NAME_ADDRESS_ONLY && !target->dnsName.empty()) return target;
    return s->server.get();
}

// Drains whatever the lookup connection already holds, using a zero wait and a non-blocking recv,
// and passes each complete line to ProcessWhoIsResponse. A partial line waits in lookupLine for
// the next call.
void ReadLookupReplies(RouteSession* s)
{
    char buffer[LOOKUP_READ_SIZE];
    while (s->lookupSocket && !s->lookupClosed && connectionReady(s->lookupSocket->sock, 0, 0) > 0) {
        ssize_t n = recv(s->lookupSocket->sock, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) {
            // The server ended the connection (or it broke): no more lookups this test.
            s->lookupClosed = true;
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n') {
                ProcessWhoIsResponse(s, s->lookupLine);
                s->lookupLine.clear();
            } else if (buffer[i] != '\r' && s->lookupLine.size() < TRACE_LINE_LIMIT) {
                s->lookupLine += buffer[i];
            }
        }
    }
}

}  // namespace

// ---- server-side trace ----------------------------------------------------------------

std::string FormatServerTraceRequest(const RouteSession* s, const Server* server)
{
    // Text longer than the buffer is cut to fit by snprintf.
    char path[512];
    std::snprintf(path, sizeof path,
                  "/vantor/plugin/route/applet/trace?proto=2&url=%s&dh=%s"
                  "&pph=%d&pt=%d&nh=%d&nhr=%d&ppn=%d&nt=%d&al=true&omni=false&tspec=%d",
                  IpAddrToString(s->targetAddress), URLEncodeString(server->dnsName.c_str()).c_str(), s->pingsPerHop,
                  s->pingTimeoutMs, s->hopCountParam, s->endNullHops, 4, s->nodeTimeoutMs,
                  s->testSpecId != 0 ? s->testSpecId : -3);
    return path;
}

// Must run before each server trace: this state carries across body chunks, and a leftover pending
// byte would pair with the first byte of the next stream.
void RouteResetDescrambler(RouteSession* s)
{
    s->scrambleState = ROUTE_SCRAMBLE_STATE;
    s->scrambleMultiplier = ROUTE_SCRAMBLE_MULTIPLIER;
    s->scrambleAddend = ROUTE_SCRAMBLE_ADDEND;
    s->pendingFlag = false;
    s->pendingByte = 0;
}

// Turns each pair of input bytes into one output byte, in place and low byte first, and feeds the
// pair back into the state. An odd byte waits in pendingByte for the next chunk: 5 bytes with
// nothing pending give 2 output bytes and leave 1 pending. Output never overtakes input because
// out stays below i; the return value is the output count.
int RouteDescramble(RouteSession* s, uint8_t* data, int length)
{
    int out = 0;
    for (int i = 0; i < length; ++i) {
        if (!s->pendingFlag) {
            s->pendingByte = data[i];
            s->pendingFlag = true;
            continue;
        }
        s->pendingFlag = false;
        const uint64_t S = s->scrambleState;
        const uint32_t w = ((uint32_t(data[i]) << 8) | s->pendingByte) ^ uint32_t(S >> 11);
        data[out++] = uint8_t(w & 0xFF);
        s->scrambleState = ((S * s->scrambleMultiplier + s->scrambleAddend) + (uint64_t(w & 0xFFFF) << 8)) ^ (S >> 19);
    }
    return out;
}

// Returns true only for the "eof=" line that ends the stream. "locations=" lines and any unknown
// line change nothing.
bool RouteHandleTraceLine(RouteSession* s, const std::string& line)
{
    if (StartsWith(line, "eof=")) return true;
    if (StartsWith(line, "dnstime=")) {
        s->dnsTimeMs = ToInt(line.substr(8));
    } else if (StartsWith(line, "percent=")) {
        s->percent = std::clamp(ToInt(line.substr(8)), 0, 100);
    } else if (StartsWith(line, "locations=")) {
    } else if (StartsWith(line, "route=")) {
        HandleRouteLine(s, line.substr(6));
    }
    return false;
}

// Body callback of the trace request. It descrambles octet-stream bodies, then cuts the text at
// newlines, joining any partial line left by the previous chunk. For example, the chunk "ab\ncd"
// handles "ab" and keeps "cd", and a next chunk "e\n" handles "cde". It returns the full input
// length so every byte counts as consumed, even when descrambling shortened the data.
long ProcessServerTrace(const char* data, int length, void* session, HTTP_SESSION* http)
{
    auto* s = static_cast<RouteSession*>(session);
    if (!s || !data || length <= 0) return 0;
    std::string chunk(data, size_t(length));
    if (http && http->octetStream) {
        int n = RouteDescramble(s, reinterpret_cast<uint8_t*>(chunk.data()), length);
        chunk.resize(size_t(n));
    }
    size_t from = 0;
    for (;;) {
        size_t at = chunk.find('\n', from);
        if (at == std::string::npos) break;
        std::string line = s->partialLine + chunk.substr(from, at - from);
        s->partialLine.clear();
        // Accepts CRLF line ends.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (RouteHandleTraceLine(s, line) && http) http->flags |= HTTP_COMPLETE;
        from = at + 1;
    }
    s->partialLine += chunk.substr(from);
    // A partial line over the limit is cut, and the cut tail is lost.
    if (s->partialLine.size() > TRACE_LINE_LIMIT) s->partialLine.resize(TRACE_LINE_LIMIT);
    return length;
}

// Asks the trace server to trace back towards this machine, then consolidates, logs and reports
// the results. When retryingPost is set, it reports without entering the sending state and without
// needing a server named at init.
void PerformServerTrace(RouteSession* s, bool retryingPost)
{
    std::unique_ptr<Server> server(NewServerWithDNSName(s->traceServer.c_str()));
    if (!server) return;
    AuditLog("Start route test from server\n");
    const uint32_t start = GetMsTicks();
    // A failed config read fails the test before any earlier results are cleared.
    if (!GetServerConfig(server.get())) {
        AuditLog("Failed to get server config\n");
        s->state = TEST_STATUS_FAILED;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(s->hopMutex);
        RouteResetResults(s);
        // Without a target name, the server traces to the address at which it sees this machine;
        // an empty name counts as none.
        s->targetAddress =
            s->hasTargetName && !s->targetName.empty() ? StringToIp(s->targetName.c_str()) : server->clientAddress;
        s->targetText = IpAddrToString(s->targetAddress);
        s->sourceText = IpAddrToString(server->address);
        s->enteredName = s->hasTargetName ? s->targetName : s->targetText;
    }
    s->state = TEST_STATUS_TESTING;
    // Both are reset before the request, since ProcessServerTrace carries them between chunks.
    RouteResetDescrambler(s);
    s->partialLine.clear();
    const std::string path = FormatServerTraceRequest(s, server.get());
    HttpStats stats{};
    // Blocks until the body ends; ProcessServerTrace handles lines on this thread as they arrive.
    int status = HttpGetWithPortOptBuffer(server->dnsName.c_str(), server->httpPort, path.c_str(), ProcessServerTrace,
                                          s, false, &stats, 0);
    if (status == 200) {
        AuditLog("\nRoute test from server completed OK\n");
        // Only a test still in the testing state is consolidated and reported; a state changed
        // while the body was read is left as it is.
        if (s->state == TEST_STATUS_TESTING) {
            RouteTestConsolidateResults(s);
            RouteTestAuditResults(s, GetMsTicks() - start);
            if (retryingPost) {
                ReportRouteTestResults(s, nullptr);
            } else if (s->server) {
                s->state = TEST_STATUS_SENDING_REPORT;
                AuditLog("Sending route test report\n");
                ReportRouteTestResults(s, nullptr);
            }
            s->state = TEST_STATUS_COMPLETE;
        }
    } else {
        if (status == 0)
            AuditLog("No response from server for route test request\n");
        else
            AuditLog("Server responded %d to route test request\n", status);
        s->state = TEST_STATUS_FAILED;
    }
}

// ---- hop lookups ----------------------------------------------------------------------

std::string FormatWhoIsRequest(const std::vector<uint32_t>& addresses, const std::string& host)
{
    // Builds a raw HTTP/1.1 request for the kept-alive lookup socket. Each address is followed by
    // an encoded comma, so the list ends with one. Keep-Alive lets CheckWhoIs reuse the connection
    // in later rounds.
    std::string request = "GET /vantor/plugin/route/applet/relookup?&detail.ips=";
    for (uint32_t address : addresses)
        request += URLEncodeString(IpAddrToString(address)) + URLEncodeString(",");
    request += " HTTP/1.1\r\nAccept: */*\r\nAccept-Language: en-us\r\nUser-Agent: Mozilla/4.0 (Corvane)\r\n";
    request += "Connection: Keep-Alive\r\n";
    request += "Host: " + host + "\r\n\r\n";
    return request;
}

// Handles one line of a lookup reply. A line starting with a digit is "address,key=value", and
// only the first of nwho=, geo= and name= found in the rest is applied, taking everything after
// the key. A line starting with "eof", in any case, closes one outstanding request. Other lines,
// such as HTTP status and header lines, change nothing.
void ProcessWhoIsResponse(RouteSession* s, const std::string& rawLine)
{
    std::string line;
    for (char c : rawLine)
        if (c != '\r') line += c;
    if (line.empty()) return;
    if (line[0] >= '0' && line[0] <= '9') {
        const size_t comma = line.find(',');
        if (comma == std::string::npos) return;
        const uint32_t address = ToAddress(line.substr(0, comma));
        const std::string rest = line.substr(comma + 1);
        std::lock_guard<std::mutex> lock(s->hopMutex);
        RouteHop* hop = nullptr;
        // The first hop with that address gets the data; an address that decodes as 0 matches
        // none.
        for (auto& h : s->hopList)
            if (address != 0 && h->address == address) {
                hop = h.get();
                break;
            }
        if (hop) {
            size_t at;
            if ((at = rest.find("nwho=")) != std::string::npos) {
                hop->provider = rest.substr(at + 5);
                s->flags |= ROUTE_NEW_DATA;
            } else if ((at = rest.find("geo=")) != std::string::npos) {
                const std::string value = rest.substr(at + 4);
                // A geo value that starts with '-' is not used.
                if (!value.empty() && value[0] != '-') {
                    // Each distinct geo value is kept once, in arrival order.
                    if (std::find(s->locations.begin(), s->locations.end(), value) == s->locations.end())
                        s->locations.push_back(value);
                    hop->placeKey = value.substr(0, value.find(';'));
                    s->flags |= ROUTE_NEW_DATA | ROUTE_NEW_LOCATIONS;
                }
            } else if ((at = rest.find("name=")) != std::string::npos) {
                hop->name = rest.substr(at + 5);
                s->flags |= ROUTE_NEW_DATA;
            }
        }
    } else if (line.size() >= 3 && (line[0] | 0x20) == 'e' && (line[1] | 0x20) == 'o' && (line[2] | 0x20) == 'f') {
        if (s->lookupsOutstanding > 0) --s->lookupsOutstanding;
    }
    std::lock_guard<std::mutex> lock(s->hopMutex);
    // Refreshed on every line while ROUTE_NEW_DATA is set on the session, not only when this line
    // set it. RouteLookupWait measures its quiet window from this value.
    if (s->flags & ROUTE_NEW_DATA) s->lastLookupMs = GetMsTicks();
}

// Sends one lookup request for hop addresses not yet asked about, then reads any replies that have
// arrived. It is called once a second during a local trace and every 100 ms from RouteLookupWait.
void CheckWhoIs(RouteSession* s)
{
    std::vector<uint32_t> addresses;
    {
        std::lock_guard<std::mutex> lock(s->hopMutex);
        size_t listBytes = 0;
        for (auto& hop : s->hopList) {
            // Hops are marked before sending so later rounds do not ask for them again.
            if (hop->address == 0 || (hop->flags & HOP_LOOKUP_SENT)) continue;
            const size_t more = URLEncodeString(IpAddrToString(hop->address)).size() + 3;
            // Stops at the first address that does not fit, leaving it and the rest for a later
            // round. With 950 bytes used, an address costing 14 would reach 964 and is left.
            if (listBytes + more > LOOKUP_LIST_LIMIT) break;
            listBytes += more;
            addresses.push_back(hop->address);
            hop->flags |= HOP_LOOKUP_SENT;
        }
    }
    Server* server = LookupServer(s);
    if (!addresses.empty() && server && !s->lookupClosed) {
        // The connection opens on first use and stays open across rounds; the HTTP session is
        // needed only to connect.
        if (!s->lookupSocket) {
            HTTP_SESSION* http = NewHTTPSession(server->dnsName.c_str(), nullptr, nullptr, nullptr);
            if (http) {
                s->lookupSocket = HttpConnect(http, server->dnsName.c_str(), server->httpPort);
                DeleteHTTPSession(http);
            }
        }
        if (s->lookupSocket) {
            const std::string request = FormatWhoIsRequest(addresses, server->dnsName);
            // Only a complete send counts as a request awaiting its eof line.
            if (SendWithTimeout(s->lookupSocket, 5, 0, request.data(), int(request.size())) == int(request.size())) {
                ++s->lookupsOutstanding;
                s->lastLookupMs = GetMsTicks();
            }
        } else {
            // Asked again at the next round that has new addresses.
            std::lock_guard<std::mutex> lock(s->hopMutex);
            for (auto& hop : s->hopList)
                if (std::find(addresses.begin(), addresses.end(), hop->address) != addresses.end())
                    hop->flags &= uint8_t(~HOP_LOOKUP_SENT);
        }
    }
    // Runs even when nothing was sent, so replies to earlier requests keep being read.
    ReadLookupReplies(s);
}

// Waits after the trace for lookup answers, polling every 100 ms. It ends when the connection is
// gone or closed, no request is outstanding, a stop is asked, or no activity has been seen for
// (outstanding + 1) × 5000 ms, which is 15000 ms with 2 outstanding.
void RouteLookupWait(RouteSession* s)
{
    // Starts the quiet window now, rather than at the last lookup made during the trace.
    s->lastLookupMs = GetMsTicks();
    for (;;) {
        CheckWhoIs(s);
        // Progress counts down from 99 while requests stay open.
        s->percent = std::max(0, 99 - s->lookupsOutstanding);
        if (!s->lookupSocket || s->lookupClosed || s->lookupsOutstanding == 0) break;
        if (GetMsTicks() - s->lastLookupMs >= uint32_t(s->lookupsOutstanding + 1) * LOOKUP_QUIET_MS) break;
        if (s->stopRequested) break;
        Suspend(100);
    }
}

// Clears the lookup connection, buffered line, outstanding count and collected locations at the
// end of a run.
void RouteCloseLookups(RouteSession* s)
{
    if (s->lookupSocket) CloseSocket(s->lookupSocket);
    s->lookupSocket = nullptr;
    s->lookupLine.clear();
    s->lookupsOutstanding = 0;
    std::lock_guard<std::mutex> lock(s->hopMutex);
    s->locations.clear();
}

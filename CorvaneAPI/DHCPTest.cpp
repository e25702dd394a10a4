/*
 * Runs a DHCP discovery test on its own thread. A session is created and configured through a
 * handle, and DHCPTestStart launches DhcpRun, which binds a UDP socket on the client port. It then
 * sends up to tries DISCOVER datagrams and waits wait seconds after each one for a reply carrying
 * the same transaction id. An accepted reply yields the offered, server, relay and DNS addresses
 * and a '+'-joined list of option codes, kept under resultMutex because the getters read them from
 * other threads. With a report server the results are posted as a summary section, a detail
 * section and the audit log. Stop sets a flag the receive loop checks at least once a second, and
 * Delete stops the run before releasing the handle.
 */
#include "CorvaneAPI/DHCPTest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/Http.h"
#include "CorvaneAPI/Net.h"
#include "CorvaneAPI/NetInterface.h"
#include "CorvaneAPI/Reports.h"
#include "CorvaneAPI/Server.h"
#include "CorvaneAPI/Thread.h"
#include "CorvaneAPI/internal/DhcpEndpoints.h"
#include "CorvaneAPI/internal/EngineHandle.h"

std::atomic<uint32_t> Xid{0};
// Copied into the two-byte seconds field of every DISCOVER, so that field always reads zero.
const uint16_t requestSecs = 0;
const unsigned char MagicCookie[4] = {99, 130, 83, 99};

// Per-run state of one test. The atomics are touched by both the engine thread and handle callers.
// Tries, wait, the requested options and the endpoints are set before DHCPTestStart and only read
// by the run.
struct DhcpSession {
    std::atomic<bool> running{false};
    uint32_t tag = 0;
    std::atomic<int> state{TEST_STATUS_INITIALISING};
    void* reportHeaderItem = nullptr;  // no extra header item in this agent
    std::vector<int> requestedOptions;
    int tries = DHCP_DEFAULT_TRIES;
    int wait = DHCP_DEFAULT_WAIT;  // seconds
    uint32_t startTime = 0;        // ms
    // Percentage for DHCPTestGetProgress: 1 once the DISCOVER is built, rising with elapsed time,
    // 95 when an offer is accepted and 100 when the socket is closed.
    std::atomic<int> progress{0};
    std::atomic<int> lastError{0};
    // Offer fields and texts: written by the engine thread, read by the adapter's.
    mutable std::mutex resultMutex;
    uint32_t offeredAddress = 0;
    uint32_t serverAddress = 0;
    uint32_t relayAddress = 0;
    uint32_t dnsServer = 0;
    std::string requestedText;
    std::string receivedText;
    int receivedCount = 0;
    std::atomic<bool> offerReceived{false};
    std::atomic<bool> stop{false};
    ServerPtr reportServer;
    std::string sessionId;
    int testSpecId = 0;
    std::atomic<int> groupId{0};
    int proxyDetected = 0;
    std::atomic<int> serverReportId{0};
    // This test's own transaction id: the process-wide Xid is overwritten when two tests run at once.
    uint32_t xid = 0;
    // Bind port and DISCOVER destination; DHCPTestSetEndpoints can replace these defaults.
    int clientPort = CLIENT_PORT;
    uint32_t discoverAddress = INADDR_BROADCAST;
    int discoverPort = SERVER_PORT;
};

namespace {

constexpr uint32_t XID_OFFSET = 1942634789u;  // 0x73CA4125
constexpr int COOKIE_OFFSET = 236;
constexpr int OPTIONS_OFFSET = 240;
constexpr int MIN_RESPONSE = 236;   // longer than 235 bytes before the xid is looked at
constexpr int MIN_OFFER = 243;      // more than 242 bytes before the parser reads options
constexpr int MAX_REQUESTED = 255;  // the parameter list's length is one byte
constexpr int OPTION_PAD = 0;
constexpr int OPTION_DNS = 6;
constexpr int OPTION_MESSAGE_TYPE = 53;
constexpr int OPTION_PARAMETERS = 55;
constexpr int OPTION_END = 255;
constexpr int DHCPDISCOVER = 1;
constexpr int DHCPOFFER = 2;
constexpr int DHCP_ERROR_EVENT = 17;

// Never destroyed: detached test threads may still use it while the process exits.
EngineHandles<DhcpSession, DHCP_TEST_TAG>& Handles = *new EngineHandles<DhcpSession, DHCP_TEST_TAG>;

// The run ends failed with this engine's own error.
int FailRun(DhcpSession& s, int code)
{
    // Setting the state first lets DoDHCPTest see the failure and skip the report.
    s.state = TEST_STATUS_FAILED;
    return Fail(s, code);
}

bool Stopping(const DhcpSession& s)
{
    return s.stop.load();
}

uint32_t ReadAddress(const unsigned char* p)
{
    // Assembles four bytes in network order into a host value, so bytes 192,168,1,10 give
    // 0xC0A8010A.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Every run of digits is one option code, whatever separates them.
void SetDHCPOptions(DhcpSession& s, const char* text)
{
    // Both are cleared first, so a null or digit-free text leaves the session requesting no
    // options.
    s.requestedOptions.clear();
    s.requestedText.clear();
    if (!text) return;
    const char* first = text;
    while (*first && !(*first >= '0' && *first <= '9'))
        ++first;
    if (!*first) return;
    // The report text is kept unfiltered from the first digit on. For "x1, 3;300 6" it is "1,
    // 3;300 6", while the codes become 1, 3 and 6.
    s.requestedText = first;
    for (const char* p = first; *p;) {
        if (!(*p >= '0' && *p <= '9')) {
            ++p;
            continue;
        }
        long code = 0;
        for (; *p >= '0' && *p <= '9'; ++p)
            if (code <= 255) code = code * 10 + (*p - '0');
        // An option code is one byte; a larger number names no option.
        if (code <= 255 && int(s.requestedOptions.size()) < MAX_REQUESTED) s.requestedOptions.push_back(int(code));
    }
}

// Walks the options of a reply, calling visit(code, length, value) for each
// whole option; stops at the end option, at fewer than 3 bytes or at a value
// that would run past the datagram.
template <typename Visit>
void WalkOptions(const unsigned char* data, int length, Visit visit)
{
    // Options start right after the four cookie bytes at offset 236.
    int pos = OPTIONS_OFFSET;
    while (pos < length) {
        int code = data[pos];
        if (code == OPTION_END) break;
        // A pad is a single byte without a length.
        if (code == OPTION_PAD) {
            ++pos;
            continue;
        }
        // Code, length and at least one more byte must remain, so a zero-length option in the last
        // two bytes is not visited.
        if (length - pos < 3) break;
        int len = data[pos + 1];
        // Example: at pos 300 in a 310-byte datagram, a length of 9 would need byte 311 and ends
        // the walk. A length of 8 is visited and moves pos to 310.
        if (pos + 2 + len > length) break;
        visit(code, len, data + pos + 2);
        pos += 2 + len;
    }
}

void DhcpRun(DhcpSession* s);

}  // namespace

// ---- lifecycle ----

int DHCPTestInit(DhcpSession** handle, const char* options, const char* sessionId, int testSpecId, int /*unused*/,
                 const char* reportServer, int verbose)
{
    // Every failure leaves *handle null, and the unique_ptr releases the session on each early
    // return.
    if (!handle) return SetTestLastError(KELM_INVALID_PARAM);
    *handle = nullptr;
    auto s = std::unique_ptr<DhcpSession>(new (std::nothrow) DhcpSession);
    if (!s) return SetTestLastError(KELM_NO_RESOURCE);
    if (reportServer && *reportServer) {
        s->reportServer.reset(NewServerWithDNSName(reportServer));
        if (!s->reportServer) {
            int e = GetTestLastError();
            // Keeps the error the server constructor recorded when it is negative; otherwise
            // reports an invalid parameter.
            return e < 0 ? e : SetTestLastError(KELM_INVALID_PARAM);
        }
    }
    SetDHCPOptions(*s, options);
    // A null session id falls back to the process-wide one from GetSessionId.
    s->sessionId = sessionId ? sessionId : GetSessionId();
    s->testSpecId = testSpecId;
    AuditLogApplyVerbose(verbose);
    *handle = Handles.Publish(std::move(s));
    return 0;
}

int DHCPTestSetRetries(DhcpSession* h, int retries, int waitSeconds)
{
    return Handles.Configure(h, [&](DhcpSession& s) {
        // Retries counts sends after the first, so 3 gives 4 DISCOVERs; large values are capped at
        // 1000000 tries.
        if (retries >= 0) s.tries = retries < 1000000 ? retries + 1 : 1000000;
        if (waitSeconds > 0) s.wait = waitSeconds;
        return 0;
    });
}

int DHCPTestSetEndpoints(DhcpSession* h, int clientPort, uint32_t serverAddress, int serverPort)
{
    return Handles.Configure(h, [&](DhcpSession& s) {
        // Values are taken as given; the ports are narrowed to 16 bits only when the socket
        // address is filled in.
        s.clientPort = clientPort;
        s.discoverAddress = serverAddress;
        s.discoverPort = serverPort;
        return 0;
    });
}

int DHCPTestSetSessionId(DhcpSession* h, const char* sessionId)
{
    return Handles.Configure(h, [&](DhcpSession& s) {
        s.sessionId = sessionId ? sessionId : "";
        return 0;
    });
}

int DHCPTestSetTestSpecId(DhcpSession* h, int id)
{
    return Handles.Call(h, [&](DhcpSession& s) {
        s.testSpecId = id;
        return 0;
    });
}

int DHCPTestSetTestGroupId(DhcpSession* h, int id)
{
    return Handles.Call(h, [&](DhcpSession& s) {
        s.groupId = id;
        return 0;
    });
}

int DHCPTestSetProxyDetected(DhcpSession* h, int detected)
{
    return Handles.Call(h, [&](DhcpSession& s) {
        s.proxyDetected = detected;
        return 0;
    });
}

int DHCPTestStart(DhcpSession* h, int join)
{
    return Handles.Configure(h, [&](DhcpSession& s) {
        // Clearing stop lets a session that was stopped earlier run again.
        s.stop = false;
        s.startTime = GetMsTicks();
        DhcpSession* run = &s;
        // The thread holds a raw pointer to the session, so the session must outlive the run;
        // DHCPTestDelete stops the run before taking the handle.
        if (!StartThread([run] { DhcpRun(run); }, join != 0, &s.running)) return FailRun(s, KELM_THREAD_FAILED);
        return 0;
    });
}

namespace {

// ---- client socket ----

std::vector<unsigned char> BuildDiscover(DhcpSession* s, uint32_t xid);
int ProcessResponse(DhcpSession* s, const unsigned char* data, int length);

SOCK* DHCPClientSocket(DhcpSession& s)
{
    SOCK* sk = CreateSOCK();
    if (!sk) {
        // Each failure marks the run failed with its own code and returns null, so DoTestDHCP only
        // logs and returns.
        ShowLastError("no memory for socket");
        FailRun(s, KELM_NO_RESOURCE);
        return nullptr;
    }
    sk->sock = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sk->sock < 0) {
        ShowLastError("cannot create socket");
        CloseSocketOptShutdown(sk, false);
        FailRun(s, KELM_SOCKET_FAILED);
        return nullptr;
    }
    // Failing to set either option is logged but not fatal; the bind below decides whether the
    // socket is usable. SO_BROADCAST is what permits sendto to the broadcast address.
    int on = 1;
    if (::setsockopt(sk->sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        ShowLastError("\nFailed to set reuse address option");
    if (::setsockopt(sk->sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        ShowLastError("\nFailed to set broadcast option");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(GetLocalEndpoint());
    local.sin_port = htons(uint16_t(s.clientPort));
    if (::bind(sk->sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        // errno is saved before ShowLastError so the two likely causes can still be told apart.
        int e = errno;
        ShowLastError("\nFailed to bind to local port/interface");
        if (e == EACCES)
            AuditLog("Binding UDP port %d needs the capability CAP_NET_BIND_SERVICE "
                     "(setcap cap_net_bind_service+ep on the tarn binary) or root\n",
                     s.clientPort);
        else if (e == EADDRINUSE)
            AuditLog("UDP port %d is in use by another program\n", s.clientPort);
        CloseSocketOptShutdown(sk, false);
        FailRun(s, KELM_SOCKET_FAILED);
        return nullptr;
    }
    return sk;
}

// ---- the exchange ----

void DoTestDHCP(DhcpSession& s)
{
    SOCK* sk = DHCPClientSocket(s);
    if (!sk) {
        AuditLog("Failed to create udp socket\n");
        return;
    }
    std::string device;
    if (FillMacFromDefaultRoute(&device)) {
        MacAddress mac = GetMacAddress();
        AuditLog("Client hardware address %02x:%02x:%02x:%02x:%02x:%02x of %s\n", mac[0], mac[1], mac[2], mac[3],
                 mac[4], mac[5], device.c_str());
    }
    // A fresh id per run: the millisecond tick count plus a fixed offset, wrapping in 32 bits.
    uint32_t xid = GetMsTicks() + XID_OFFSET;
    std::vector<unsigned char> discover = BuildDiscover(&s, xid);
    s.progress = 1;

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(s.discoverAddress);
    to.sin_port = htons(uint16_t(s.discoverPort));
    // Example: wait 4 and tries 4 give a 4000 ms window per DISCOVER and 16000 ms in all.
    const long long waitMs = 1000LL * s.wait;
    const long long totalMs = waitMs * s.tries;
    uint32_t firstSend = 0;
    std::vector<unsigned char> buffer(DHCP_RECEIVE_MAX);
    for (int t = 0; t < s.tries && !s.offerReceived && !Stopping(s); ++t) {
        ssize_t n =
            ::sendto(sk->sock, discover.data(), discover.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // A short or failed send ends all retries. The state stays testing, so the run still
        // completes and reports no offer.
        if (n != ssize_t(discover.size())) {
            ShowLastError("Send failed");
            break;
        }
        uint32_t sent = GetMsTicks();
        if (t == 0) firstSend = sent;
        AuditLog("DHCP discover sent - waiting for offer...\n");
        while (!s.offerReceived && !Stopping(s)) {
            long long elapsed = GetMsTicks() - sent;
            if (elapsed >= waitMs) break;
            // Waits at most a second at a time so stop and the progress bar are checked each
            // second. With 2500 ms left the waits are about 1000, 1000 and 500 ms.
            long long slice = std::min<long long>(1000, waitMs - elapsed);
            if (connectionReady(sk->sock, long(slice / 1000), long(slice % 1000) * 1000) > 0) {
                ssize_t got = ::recv(sk->sock, buffer.data(), buffer.size(), 0);
                // Needs at least 236 bytes and the same four transaction-id bytes, compared in the
                // memory order they were copied in. A reply failing either test, or failing to
                // parse, leaves the wait running.
                if (got > MIN_RESPONSE - 1 && std::memcmp(buffer.data() + 4, &xid, 4) == 0) {
                    AuditLog("DHCP response received\n");
                    if (ProcessResponse(&s, buffer.data(), int(got))) {
                        s.progress = 95;
                        s.offerReceived = true;
                    }
                } else if (got >= 0) {
                    AuditLog("DHCP response not for us\n");
                }
            }
            // Counted from the first DISCOVER, so the bar does not fall back at each retry.
            if (!s.offerReceived && totalMs > 0)
                s.progress = int(std::min<long long>(100, (GetMsTicks() - firstSend) * 100LL / totalMs));
        }
    }
    AuditLog(s.offerReceived ? "\nDHCP test complete\n" : "\nDHCP server not detected\n");
    CloseSocketOptShutdown(sk, false);
    // 100 is set even when no offer came, so it only marks the end of the exchange.
    s.progress = 100;
}

// ---- report ----

struct ReportValues {
    // 'y' when a nonzero address was offered, else 'n'.
    char offer;
    std::string requested, received;
};

ReportValues Values(const DhcpSession& s)
{
    // Copied under the lock so the formatters never read texts the engine thread is replacing.
    std::lock_guard<std::mutex> lock(s.resultMutex);
    return {s.offeredAddress != 0 ? 'y' : 'n', s.requestedText, s.receivedText};
}

int FormatDHCPSummary(int index, char* buffer, void* context)
{
    // Only index 0 yields text; every other index returns -1.
    if (index != 0) return -1;
    auto* s = static_cast<DhcpSession*>(context);
    ReportValues v = Values(*s);
    int n = FormatReportHeader(buffer, nullptr, "dhcp", "DHCPservers", s->testSpecId, s->groupId, s->sessionId.c_str(),
                               s->proxyDetected != 0, REPORT_SECTION_BUFFER);
    int header = n;
    n = AppendToPiece(buffer, n, REPORT_SECTION_BUFFER, "&dhcp.offer=%c&dhcp.optsreq=%s&dhcp.optsrecvd=%s", v.offer,
                      v.requested.c_str(), v.received.c_str());
    // Only the appended fields are stored as the last summary, without the header, for example
    // "&dhcp.offer=y&dhcp.optsreq=1,3,6&dhcp.optsrecvd=53+54+1".
    SetLastSummaryResultsString(buffer + header);
    return n;
}

int FormatDHCPDetail(int index, char* buffer, void* context)
{
    if (index != 0) return -1;
    ReportValues v = Values(*static_cast<DhcpSession*>(context));
    return AppendToPiece(buffer, 0, REPORT_SECTION_BUFFER, "&detail.offer=%c&detail.optsreq=%s&detail.optsrecvd=%s",
                         v.offer, v.requested.c_str(), v.received.c_str());
}

int SendDHCPResults(SOCK* socket, void* context)
{
    // The summary is logged as well as sent; the byte counts of the three sends are added up.
    int total = SendAndLogReportSection(socket, FormatDHCPSummary, context);
    total += SendReportSection(socket, FormatDHCPDetail, context);
    total += SendAuditLog(socket, context);
    return total;
}

long DecodeDHCPTestId(const char* body, int length, void* context, HTTP_SESSION* request)
{
    auto* s = static_cast<DhcpSession*>(context);
    // Both start at -1 and are stored whatever DecodeTestIds leaves in them, so a group id set
    // earlier is replaced.
    int reportId = -1, group = -1;
    long r = DecodeTestIds(body, length, &reportId, &group, request);
    s->serverReportId = reportId;
    s->groupId = group;
    return r;
}

void SendDHCPTestResults(DhcpSession& s)
{
    POSTTestResults(s.reportServer.get(), "DHCP", SendDHCPResults, DecodeDHCPTestId, &s, nullptr);
}

void DoDHCPTest(DhcpSession& s)
{
    s.state = TEST_STATUS_TESTING;
    AuditLog("\nStarting DHCP Test\n");
    if (!s.requestedOptions.empty()) AuditLog("Requesting options %s\n", s.requestedText.c_str());
    if (!Stopping(s)) DoTestDHCP(s);
    if (!Stopping(s)) {
        // A socket failure is also posted to the report server as an error event; failed runs send
        // no results.
        if (s.state == TEST_STATUS_FAILED && s.lastError == KELM_SOCKET_FAILED && s.reportServer)
            PostErrorEvent(s.reportServer.get(), DHCP_ERROR_EVENT, 1, "DHCPServer");
        // Only a run still testing reports, going testing, sending report, then complete. Without
        // a report server it goes straight to complete.
        if (s.state == TEST_STATUS_TESTING) {
            if (s.reportServer) {
                s.state = TEST_STATUS_SENDING_REPORT;
                SendDHCPTestResults(s);
            }
            s.state = TEST_STATUS_COMPLETE;
        }
    }
    // A stop at any point overrides the final state, even complete or failed.
    if (Stopping(s)) s.state = TEST_STATUS_TERMINATED;
}

void DhcpRun(DhcpSession* s)
{
    DoDHCPTest(*s);
    // Nothing touches the session after running is cleared. StopRun returns on it, and
    // DHCPTestDelete may then release the session.
    s->running = false;
    CloseThreadAudit();
}

}  // namespace

// ---- messages ----

namespace {

std::vector<unsigned char> BuildDiscover(DhcpSession* s, uint32_t xid)
{
    // 748 zeroed bytes cover the 240-byte fixed part plus the largest option set (3 + 2 + 255 +
    // 1), and unfilled header fields stay zero.
    std::vector<unsigned char> m(DHCP_MESSAGE_BUFFER, 0);
    m[0] = 1;  // BOOTREQUEST
    m[1] = 1;  // Ethernet
    // Hardware address length 6 and hop count 0.
    m[2] = 6;
    m[3] = 0;
    // Host byte order on purpose: the reply only has to echo the same four bytes.
    std::memcpy(&m[4], &xid, 4);
    std::memcpy(&m[8], &requestSecs, 2);
    m[10] = 0x80;  // broadcast: the client has no address to be answered at yet
    MacAddress mac = GetMacAddress();
    // Client hardware address at offset 28.
    std::memcpy(&m[28], mac.data(), mac.size());
    std::memcpy(&m[COOKIE_OFFSET], MagicCookie, 4);
    size_t pos = OPTIONS_OFFSET;
    m[pos++] = OPTION_MESSAGE_TYPE;
    m[pos++] = 1;
    m[pos++] = DHCPDISCOVER;
    if (!s->requestedOptions.empty()) {
        m[pos++] = OPTION_PARAMETERS;
        // SetDHCPOptions keeps at most 255 codes, so the count fits its byte.
        m[pos++] = uint8_t(s->requestedOptions.size());
        for (int code : s->requestedOptions)
            m[pos++] = uint8_t(code);
    }
    m[pos++] = OPTION_END;
    // Trimmed after the end option: no requested codes give 244 bytes, and three give 249.
    m.resize(pos);
    s->xid = xid;
    // Both copies are kept: s->xid for this session, and Xid process-wide for the last one built.
    Xid = xid;
    return m;
}

int ProcessResponse(DhcpSession* s, const unsigned char* data, int length)
{
    // 243 bytes guarantee the cookie and at least three option bytes.
    if (!data || length < MIN_OFFER) return 0;
    if (std::memcmp(data + COOKIE_OFFSET, MagicCookie, 4) != 0) {
        AuditLog("Bad DHCP cookie\n");
        return 0;
    }
    bool accepted = false, haveDns = false;
    uint32_t offered = 0, server = 0, relay = 0, dns = 0;
    // First pass: the first OFFER message-type option takes the header fields at offsets 16, 20
    // and 24. The first DNS option of four or more bytes takes its first server, and later repeats
    // of either are ignored.
    WalkOptions(data, length, [&](int code, int len, const unsigned char* value) {
        AuditLog("Option %d length %d\n", code, len);
        if (code == OPTION_MESSAGE_TYPE && len >= 1 && value[0] == DHCPOFFER && !accepted) {
            offered = ReadAddress(data + 16);
            server = ReadAddress(data + 20);
            relay = ReadAddress(data + 24);
            AuditLog(offered ? "Offered IP Address received\n" : "No IP address offered\n");
            accepted = true;
        } else if (code == OPTION_DNS && len >= 4 && !haveDns) {
            dns = ReadAddress(value);
            haveDns = true;
        }
    });
    // A reply that is not an OFFER is rejected and leaves earlier results in place.
    if (!accepted) return 0;
    std::string received;
    int count = 0;
    // Second pass joins every visited code with '+'. Options 53, 54, 1, 3 and 6 give "53+54+1+3+6"
    // and count 5; pad bytes and the end option never appear.
    WalkOptions(data, length, [&](int code, int, const unsigned char*) {
        if (count++) received += "+";
        received += std::to_string(code);
    });
    if (offered) {
        std::string o = IpAddrToString(offered), sv = IpAddrToString(server);
        AuditLog("Offer of %s from %s\n", o.c_str(), sv.c_str());
    }
    // All fields change together under the lock, so readers never mix one offer's address with
    // another's texts.
    std::lock_guard<std::mutex> lock(s->resultMutex);
    s->offeredAddress = offered;
    s->serverAddress = server;
    s->relayAddress = relay;
    s->dnsServer = dns;
    s->receivedText = received;
    s->receivedCount = count;
    return 1;
}

}  // namespace

std::vector<unsigned char> DHCPTestBuildDiscover(DhcpSession* h, uint32_t xid)
{
    std::vector<unsigned char> message;
    // Builds from the session's options and records xid as both the session and process-wide id;
    // an unknown handle returns an empty vector.
    Handles.Call(h, [&](DhcpSession& s) {
        message = BuildDiscover(&s, xid);
        return 0;
    });
    return message;
}

int DHCPTestProcessResponse(DhcpSession* h, const unsigned char* data, int length)
{
    int accepted = 0;
    // A handle error also yields 0, the same as a rejected datagram.
    if (Handles.Call(h, [&](DhcpSession& s) {
            accepted = ProcessResponse(&s, data, length);
            return 0;
        }) != 0)
        return 0;
    return accepted;
}

// ---- results ----

int DHCPTestGetTestGroupId(DhcpSession* h, int* id)
{
    return Handles.Call(h, [&](DhcpSession& s) {
        if (id) *id = s.groupId;
        return 0;
    });
}

int DHCPTestGetServerReportId(DhcpSession* h, int* id)
{
    return Handles.Call(h, [&](DhcpSession& s) {
        if (id) *id = s.serverReportId;
        return 0;
    });
}

int DHCPTestGetStatus(DhcpSession* h, int* state)
{
    // Set before the lookup so an unknown handle still leaves a defined state.
    if (state) *state = TEST_STATUS_NONE;
    return Handles.Call(h, [&](DhcpSession& s) {
        if (state) *state = s.state;
        return 0;
    });
}

int DHCPTestGetProgress(DhcpSession* h, int* percent)
{
    return Handles.Call(h, [&](DhcpSession& s) {
        if (percent) *percent = s.progress;
        return 0;
    });
}

int DHCPTestGetOptionsReceived(DhcpSession* h, std::string* text)
{
    return Handles.Call(h, [&](DhcpSession& s) {
        std::lock_guard<std::mutex> lock(s.resultMutex);
        // Empty until an offer has been accepted, which yields KELM_NO_DATA.
        if (s.receivedText.empty()) return SetTestLastError(KELM_NO_DATA);
        if (text) *text = s.receivedText;
        return 0;
    });
}

int DHCPTestGetOptionsRequested(DhcpSession* h, std::string* text)
{
    return Handles.Call(h, [&](DhcpSession& s) {
        std::lock_guard<std::mutex> lock(s.resultMutex);
        // Empty when SetDHCPOptions found no digit.
        if (s.requestedText.empty()) return SetTestLastError(KELM_NO_DATA);
        if (text) *text = s.requestedText;
        return 0;
    });
}

int DHCPTestGetAddressOffered(DhcpSession* h, int* offered)
{
    return Handles.Call(h, [&](DhcpSession& s) {
        std::lock_guard<std::mutex> lock(s.resultMutex);
        if (offered) *offered = s.offeredAddress != 0 ? 1 : 0;
        return 0;
    });
}

int DHCPTestGetOfferAddresses(DhcpSession* h, uint32_t* offered, uint32_t* server, uint32_t* relay, uint32_t* dns)
{
    return Handles.Call(h, [&](DhcpSession& s) {
        std::lock_guard<std::mutex> lock(s.resultMutex);
        if (offered) *offered = s.offeredAddress;
        if (server) *server = s.serverAddress;
        if (relay) *relay = s.relayAddress;
        if (dns) *dns = s.dnsServer;
        return 0;
    });
}

namespace {

void StopRun(DhcpSession& s)
{
    AuditLog("Terminating Test\n");
    s.stop = true;
    // The engine looks at the request at least once a second.
    while (s.running)
        Suspend(20);
    AuditLog("Test Terminated\n");
}

}  // namespace

int DHCPTestStop(DhcpSession* h)
{
    // Blocks until the engine thread has ended; a session never started has running false and
    // returns at once.
    return Handles.Call(h, [](DhcpSession& s) {
        StopRun(s);
        return 0;
    });
}

int DHCPTestDelete(DhcpSession* h)
{
    // Stopped first: the run itself goes through the handle until it ends.
    if (int rc = DHCPTestStop(h)) return rc;
    return Handles.Take(h) ? 0 : SetTestLastError(KELM_INVALID_HANDLE);
}

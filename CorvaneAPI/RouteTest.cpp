/*
 * Runs a route test and serves its results through handles. RouteTestInit builds a RouteSession
 * and publishes it in Handles, and the setters fill in options. RouteTestStart runs RouteTestRun
 * on a new thread, which either has the trace server do the trace (PerformServerTrace) or sends
 * ICMP echo probes with rising TTL from a raw socket and matches replies to hops. The worker
 * writes the hop list under hopMutex while the getters read it under the same lock, addressing
 * hops by list position. RouteTestStop sets stopRequested and waits for the worker to clear
 * running, and RouteTestDelete stops the test before taking the handle back.
 */
#include "CorvaneAPI/RouteTest.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/Net.h"
#include "CorvaneAPI/Reports.h"
#include "CorvaneAPI/Thread.h"
#include "CorvaneAPI/Utils.h"
#include "CorvaneAPI/internal/EngineHandle.h"
#include "CorvaneAPI/internal/RouteEngine.h"

namespace {

// Copied into every probe after the 12-byte header.
constexpr const char* PROBE_PAYLOAD = "Corvane Ping Test";
// Hops probed in the first pass; TraceRoute deepens this limit as hops answer.
constexpr int INITIAL_DEPTH_LIMIT = 10;
// Time to wait for replies after each probe sent; HOP_WAIT_MS is the shorter wait after each hop
// is checked.
constexpr int PROBE_WAIT_MS = 10;
constexpr int HOP_WAIT_MS = 1;
// Progress, consolidation and lookups run at most once per this interval.
constexpr uint32_t UPDATE_INTERVAL_MS = 1000;
// Receive buffer size; recvfrom cuts a longer datagram to this size.
constexpr int MAX_DATAGRAM = 1024;
// Sequence numbers travel in 16 bits, so hops beyond this cannot be told apart.
constexpr int MAX_HOP_NUMBER = 255;

// Never destroyed: detached engine threads may still use it while the process exits.
EngineHandles<RouteSession, ROUTE_TEST_TAG>& Handles = *new EngineHandles<RouteSession, ROUTE_TEST_TAG>;

// The low 16 bits of the process id go into each probe's identifier field; ProcessICMPResponse
// drops error replies that quote a different identifier.
int ProcessIdentifier()
{
    return int(getpid() & 0xFFFF);
}

// Hop by list position, or null; lock held.
RouteHop* HopAt(RouteSession* s, int index)
{
    // Positions at or above s->hops are refused even when the list holds more hops, so readers see
    // only the counted ones.
    if (index < 0 || index >= s->hops || size_t(index) >= s->hopList.size()) return nullptr;
    return s->hopList[size_t(index)].get();
}

// Server hops and hops with no reply return the stored average. Otherwise it is the mean of the
// answered probes, rounded to nearest: replies of 10 and 11 ms give (1 + 21) / 2 = 11.
int HopAverage(const RouteHop& hop)
{
    if (hop.fromServer || hop.received == 0) return hop.averageMs;
    int sum = 0;
    for (int i = 0; i < hop.sent && i < int(hop.entries.size()); ++i)
        if (hop.entries[size_t(i)].icmpType != -1)
            sum += int(hop.entries[size_t(i)].receiveMs - hop.entries[size_t(i)].sendMs);
    return (hop.received / 2 + sum) / hop.received;
}

// Minimum or maximum round trip of the answered probes, or -1 when none answered; server hops
// return the values the server sent.
int HopExtreme(const RouteHop& hop, bool wantMax)
{
    if (hop.fromServer) return wantMax ? hop.maximumMs : hop.minimumMs;
    int best = -1;
    for (int i = 0; i < hop.sent && i < int(hop.entries.size()); ++i) {
        const PingEntry& e = hop.entries[size_t(i)];
        if (e.icmpType == -1) continue;
        int t = int(e.receiveMs - e.sendMs);
        if (best < 0 || (wantMax ? t > best : t < best)) best = t;
    }
    return best;
}

// Runs `read` on the hop under the lock; -15 for an index out of range.
template <typename Read>
int WithHop(RouteSession* h, int index, Read read)
{
    return Handles.Call(h, [&](RouteSession& s) {
        std::lock_guard<std::mutex> lock(s.hopMutex);
        RouteHop* hop = HopAt(&s, index);
        if (!hop) return SetTestLastError(KELM_INVALID_PARAM);
        return read(*hop);
    });
}

// Text longer than size - 1 characters is cut, and snprintf always ends the buffer with a NUL.
int CopyText(const std::string& text, char* buffer, int size)
{
    if (!buffer || size <= 0) return SetTestLastError(KELM_INVALID_PARAM);
    std::snprintf(buffer, size_t(size), "%s", text.c_str());
    return 0;
}

void RouteTestRun(RouteSession* s);

}  // namespace

// ---- handle API ----------------------------------------------------------------------

int RouteTestInit(RouteSession** handle, const char* sessionId, int /*unused*/, const char* targetName,
                  const char* serverName, int pingsPerHop, int pingTimeoutMs, int nodeTimeoutMs, int endNullHops,
                  int verbose)
{
    if (!handle) return SetTestLastError(KELM_INVALID_PARAM);
    *handle = nullptr;
    // Allocated with nothrow so a failed allocation returns an error code instead of throwing.
    auto s = std::unique_ptr<RouteSession>(new (std::nothrow) RouteSession);
    if (!s) return SetTestLastError(KELM_NO_RESOURCE);
    // A null target name and an empty one differ: PerformServerTrace uses hasTargetName to choose
    // the trace target and the name shown.
    s->hasTargetName = targetName != nullptr;
    s->targetName = targetName ? targetName : "";
    srand(unsigned(time(nullptr)));
    s->state = TEST_STATUS_INITIALISING;
    if (serverName && *serverName) {
        // The named server is copied and unlinked from any list, so the session owns a single
        // standalone Server.
        ServerPtr named(NewServerWithDNSName(serverName));
        if (named) {
            ServerPtr copy(CopyServer(named.get()));
            if (copy) {
                s->server.reset(new Server(*copy));
                s->server->next = nullptr;
            }
        }
    }
    // Zero or negative means the default, and values above ROUTE_MAX_PINGS_PER_HOP are capped.
    s->pingsPerHop = pingsPerHop > 0 ? std::min(pingsPerHop, ROUTE_MAX_PINGS_PER_HOP) : ROUTE_DEFAULT_PINGS;
    // Taken as given; ProcessICMPResponse discards replies that arrive this many milliseconds or
    // more after their probe.
    s->pingTimeoutMs = pingTimeoutMs;
    s->nodeTimeoutMs = nodeTimeoutMs > 0 ? nodeTimeoutMs : ROUTE_DEFAULT_NODE_TIMEOUT_MS;
    s->endNullHops = endNullHops > 0 ? endNullHops : ROUTE_DEFAULT_END_NULL_HOPS;
    s->sessionId = sessionId ? sessionId : GetSessionId();
    if (verbose > 0) s->flags |= ROUTE_VERBOSE;
    AuditLogApplyVerbose(verbose);
    RestartThreadAudit();
    *handle = Handles.Publish(std::move(s));
    return 0;
}

int RouteTestTestFromServer(RouteSession* h, const char* serverName)
{
    return Handles.Call(h, [&](RouteSession& s) {
        s.traceServer = serverName ? serverName : "";
        return 0;
    });
}

int RouteTestSetTestSpecId(RouteSession* h, int id)
{
    return Handles.Call(h, [&](RouteSession& s) {
        s.testSpecId = id;
        return 0;
    });
}

int RouteTestSetTestGroupId(RouteSession* h, int id)
{
    return Handles.Call(h, [&](RouteSession& s) {
        s.testGroupId = id;
        return 0;
    });
}

int RouteTestSetProxyDetected(RouteSession* h, int detected)
{
    return Handles.Call(h, [&](RouteSession& s) {
        s.proxyDetected = uint8_t(detected ? 1 : 0);
        return 0;
    });
}

int RouteTestStart(RouteSession* h, int join)
{
    // running is set before the thread exists, so a RouteTestStop called at once still waits for
    // it. A failed start undoes it and marks the test failed.
    return Handles.Configure(h, [&](RouteSession& s) {
        s.stopRequested = false;
        s.running = true;
        RouteSession* run = &s;
        if (!StartThread([run] { RouteTestRun(run); }, join != 0)) {
            s.running = false;
            s.error = KELM_THREAD_FAILED;
            s.state = TEST_STATUS_FAILED;
            return SetTestLastError(KELM_THREAD_FAILED);
        }
        return 0;
    });
}

// ---- records ---------------------------------------------------------------------

RouteSession::~RouteSession()
{
    // Closes a lookup connection that was still open when the session is destroyed.
    if (lookupSocket) CloseSocket(lookupSocket);
}

// Returns the hop with that number. With create set, it otherwise makes that hop and every missing
// number below it after the last hop: with hops 1..3, number 6 creates 4, 5 and 6 and returns 6.
// Creation is refused for numbers outside 1..MAX_HOP_NUMBER, for a number below the next one to
// create, and once numbering reaches ROUTE_GAP_HOP.
RouteHop* RouteFindOrCreateHop(RouteSession* s, int number, bool create)
{
    for (auto& hop : s->hopList)
        if (hop->number == number) return hop.get();
    if (!create || number < 1 || number > MAX_HOP_NUMBER) return nullptr;
    int next = s->hopList.empty() ? 1 : s->hopList.back()->number + 1;
    if (next > number || next >= ROUTE_GAP_HOP) return nullptr;
    RouteHop* made = nullptr;
    for (; next <= number; ++next) {
        auto hop = std::make_unique<RouteHop>();
        hop->number = next;
        hop->entries.resize(size_t(s->pingsPerHop));
        for (int k = 0; k < s->pingsPerHop; ++k)
            hop->entries[size_t(k)].sequence = next * s->pingsPerHop + k;
        made = hop.get();
        s->hopList.push_back(std::move(hop));
        // hopsCreated feeds the progress estimate in TraceRoute.
        s->hopsCreated = next;
    }
    return made;
}

// Caller holds hopMutex. -1 stands for no time yet, and other flag bits such as ROUTE_VERBOSE are
// kept.
void RouteResetResults(RouteSession* s)
{
    s->hopList.clear();
    s->hops = 0;
    s->hopsCreated = 0;
    s->lastRespondingHop = 0;
    s->lastHopNumber = -1;
    s->endMs = -1;
    s->maxMs = -1;
    s->endLossX10 = 0;
    s->maxLossX10 = 0;
    s->flags &= uint8_t(~(ROUTE_STOP_EXTENDING | ROUTE_TARGET_REACHED | ROUTE_NEW_DATA | ROUTE_NEW_LOCATIONS));
}

// Stores the code for RouteTestGetProgress and RouteTestGetState and marks the test failed.
void RouteFail(RouteSession* s, int code)
{
    s->error = code;
    SetTestLastError(code);
    s->state = TEST_STATUS_FAILED;
}

// ---- probes and replies ------------------------------------------------------------

uint16_t RouteChecksum(const uint8_t* data, int length)
{
    // Internet checksum: 16-bit words are summed, carries are folded back twice, and the result is
    // inverted. An odd last byte is added on its own.
    uint32_t sum = 0;
    int i = 0;
    for (; i + 1 < length; i += 2) {
        uint16_t word;
        std::memcpy(&word, data + i, 2);
        sum += word;
    }
    if (i < length) sum += data[i];
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum += sum >> 16;
    return uint16_t(~sum);
}

void BuildRouteProbe(uint8_t* packet, uint16_t identifier, uint16_t sequence, uint32_t stamp)
{
    packet[0] = 8;
    packet[1] = 0;
    // The checksum field must be zero while the sum is taken.
    std::memset(packet + 2, 0, 2);
    // Identifier, sequence and stamp are copied in host byte order. Replies echo these bytes back,
    // so matching compares them in the same order.
    std::memcpy(packet + 4, &identifier, 2);
    std::memcpy(packet + 6, &sequence, 2);
    std::memcpy(packet + 8, &stamp, 4);
    std::memcpy(packet + 12, PROBE_PAYLOAD, ROUTE_PROBE_PAYLOAD_LEN);
    uint16_t sum = RouteChecksum(packet, ROUTE_PROBE_LEN);
    std::memcpy(packet + 2, &sum, 2);
}

// Matches one raw IP datagram to a sent probe. An echo reply (type 0) carries our sequence
// directly. Any other type is read as an error that quotes our IP header and the first 8 probe
// bytes, and it is kept only if the quoted identifier is ours. Returns 1 when a probe entry was
// filled, 0 otherwise.
int ProcessICMPResponse(RouteSession* s, const uint8_t* data, int length, uint32_t from, int pid)
{
    if (!data || length < 1) return 0;
    // Header length comes from the IHL field, counted in 4-byte words.
    const int ipLen = (data[0] & 0x0F) * 4;
    if (length < ipLen + 8) {
        AuditLog("Too few bytes from %s\n", IpAddrToString(from));
        return 0;
    }
    const uint8_t* icmp = data + ipLen;
    const int type = icmp[0];
    // Echo requests seen on the raw socket are ignored.
    if (type == 8) return 0;
    uint16_t sequence = 0;
    int dsf = -1;
    if (type == 0) {
        std::memcpy(&sequence, icmp + 6, 2);
    } else {
        // The router quotes our IP header and the first 8 bytes of our probe.
        const uint8_t* quoted = icmp + 8;
        if (length < ipLen + 8 + 1) return 0;
        const int quotedLen = (quoted[0] & 0x0F) * 4;
        if (quotedLen < 20 || length < ipLen + 8 + quotedLen + 8) return 0;
        const uint8_t* quotedIcmp = quoted + quotedLen;
        uint16_t identifier = 0;
        std::memcpy(&identifier, quotedIcmp + 4, 2);
        if (identifier != uint16_t(pid & 0xFFFF)) return 0;
        std::memcpy(&sequence, quotedIcmp + 6, 2);
        // The quoted header's type-of-service byte, as it reached the replying router.
        dsf = quoted[1];
    }

    std::lock_guard<std::mutex> lock(s->hopMutex);
    // The first sent entry with this sequence decides the outcome. Replies are dropped for hops
    // already finished or unreachable, when they arrive pingTimeoutMs or more after sending, and
    // when the entry already has a reply.
    for (auto& hopPtr : s->hopList) {
        RouteHop& hop = *hopPtr;
        for (int i = 0; i < hop.sent && i < int(hop.entries.size()); ++i) {
            PingEntry& entry = hop.entries[size_t(i)];
            if (uint16_t(entry.sequence) != sequence) continue;
            if (hop.flags & (HOP_FINISHED | HOP_UNREACHABLE)) return 0;
            const uint32_t now = GetMsTicks();
            if (now - entry.sendMs >= uint32_t(s->pingTimeoutMs)) return 0;
            if (entry.icmpType != -1) return 0;  // a duplicate reply
            entry.receiveMs = now;
            entry.responder = from;
            entry.icmpType = type;
            ++hop.received;
            s->flags |= ROUTE_NEW_DATA;
            // The first responder names the hop; RouteTestConsolidateResults later replaces it
            // with the last one.
            if (hop.address == 0) hop.address = from;
            hop.dsf = dsf;
            if (type == 0) {
                hop.flags |= HOP_TARGET_REACHED;
                s->flags |= ROUTE_STOP_EXTENDING | ROUTE_TARGET_REACHED;
            } else if (type == 3) {
                hop.flags |= HOP_UNREACHABLE;
                s->flags |= ROUTE_STOP_EXTENDING;
            }
            return 1;
        }
    }
    return 0;
}

namespace {

// Waits for replies for `periodMs` and hands each datagram to the matcher.
void CheckPingResponse(int fd, int periodMs, RouteSession* s)
{
    // Each wait uses the time left, so with 10 ms and 3 ms spent it waits up to 7000 µs. Every
    // datagram read is matched before the next wait.
    const uint32_t start = GetMsTicks();
    uint8_t buffer[MAX_DATAGRAM];
    for (;;) {
        const uint32_t spent = GetMsTicks() - start;
        if (spent >= uint32_t(periodMs)) break;
        const long waitUs = long(uint32_t(periodMs) - spent) * 1000;
        if (connectionReady(fd, 0, waitUs) <= 0) continue;
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n > 0) ProcessICMPResponse(s, buffer, int(n), ntohl(from.sin_addr.s_addr), ProcessIdentifier());
    }
}

// The raw socket towards the target; null with the audit texts on failure.
SOCK* OpenIcmpSocket(RouteSession* s)
{
    sockaddr_in target{};
    // Resolves the target into the socket's peer address; ICMP does not use the port number.
    if (!fillAddr(s->targetName.c_str(), 53, &target)) {
        ShowLastError("ping: socket");
        AuditLog("Failed to resolve host name\n");
        return nullptr;
    }
    SOCK* sock = NewSocket(SOCK_RAW, IPPROTO_ICMP, 0);
    if (!sock) {
        ShowLastError("ping: socket");
        AuditLog("Failed to create raw socket.\nMay require administrator/root privilege\n");
        return nullptr;
    }
    sock->peer = target;
    // Non-blocking, so a probe loop read never stalls.
    SetNonBlocking(sock, true);
    return sock;
}

// Precondition: hop.sent is below the number of entries, which the caller checks against
// pingsPerHop. A TTL equal to the hop number makes the probe expire at that hop. Returns false
// only when the TTL cannot be set; a failed send is logged when verbose, and the probe still
// counts as sent.
bool SendProbe(RouteSession* s, SOCK* sock, uint8_t* packet, RouteHop& hop)
{
    PingEntry& entry = hop.entries[size_t(hop.sent)];
    entry.sendMs = GetMsTicks();
    hop.lastSendMs = entry.sendMs;
    int ttl = hop.number;
    if (setsockopt(sock->sock, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) {
        ShowLastError("ping: couldn't set IP_TTL");
        return false;
    }
    BuildRouteProbe(packet, uint16_t(ProcessIdentifier()), uint16_t(entry.sequence), uint32_t(clock()));
    // The entry counts as sent from here on, so replies to it can be matched.
    ++hop.sent;
    ssize_t n = sendto(sock->sock, packet, ROUTE_PROBE_LEN, 0, reinterpret_cast<const sockaddr*>(&sock->peer),
                       sizeof sock->peer);
    if (n != ROUTE_PROBE_LEN && (s->flags & ROUTE_VERBOSE)) ShowLastError("ping: sendto");
    return true;
}

bool StopWanted(const RouteSession* s)
{
    return s->stopRequested.load();
}

// Local trace. Each pass walks hops 1..depthLimit, sends one more probe to each hop that has fewer
// than pingsPerHop, waits briefly for replies, and marks a hop finished once nodeTimeoutMs pass
// since its last probe. Passes repeat until endNullHops finished hops occur in a row, a stop is
// asked, no hop is left pending, or a pass ends before the limit.
void TraceRoute(RouteSession* s)
{
    s->state = TEST_STATUS_TESTING;
    s->percent = 0;
    const uint32_t start = GetMsTicks();
    // dnsTimeMs times this resolution of the target name.
    s->targetAddress = StringToIp(s->targetName.c_str());
    s->enteredName = s->targetName;
    s->dnsTimeMs = int(GetMsTicks() - start);
    if (s->targetAddress == 0) {
        AuditLog("TraceRoute: Invalid IP address %s\n", IpAddrToString(0));
        s->failureKind = 3;
        RouteFail(s, KELM_DNS_FAILED);
        return;
    }
    s->targetText = IpAddrToString(s->targetAddress);
    SOCK* sock = OpenIcmpSocket(s);
    if (!sock) {
        s->failureKind = 4;
        RouteFail(s, KELM_SOCKET_FAILED);
        return;
    }

    s->percent = 5;
    AuditLog("\nStarting TraceRoute to %s\n", s->targetName.c_str());
    {
        std::lock_guard<std::mutex> lock(s->hopMutex);
        RouteResetResults(s);
    }
    std::vector<uint8_t> packet(ROUTE_PROBE_LEN);
    std::memcpy(packet.data() + 12, PROBE_PAYLOAD, ROUTE_PROBE_PAYLOAD_LEN);
    int depthLimit = INITIAL_DEPTH_LIMIT;
    int totalSent = 0;
    // Backdated so the first pass already updates progress.
    uint32_t lastUpdate = GetMsTicks() - UPDATE_INTERVAL_MS;
    bool completed = false;
    bool failed = false;

    for (;;) {
        bool pending = false;
        bool nullRunEnd = false;
        int finishedRun = 0;
        int replySum = 0;
        int number = 1;
        for (; number <= depthLimit && !StopWanted(s); ++number) {
            bool probed = false;
            {
                std::lock_guard<std::mutex> lock(s->hopMutex);
                RouteHop* hop = RouteFindOrCreateHop(s, number, true);
                if (!hop) break;  // out of memory: the trace goes on with the hops it has
                if (hop->sent < s->pingsPerHop) {
                    // Failing to set the TTL ends the trace as failed.
                    if (!SendProbe(s, sock, packet.data(), *hop)) {
                        failed = true;
                        break;
                    }
                    ++totalSent;
                    probed = true;
                }
            }
            // Waits only after a probe was sent; the 1 ms wait below runs for every hop.
            if (probed) CheckPingResponse(sock->sock, PROBE_WAIT_MS, s);
            {
                std::lock_guard<std::mutex> lock(s->hopMutex);
                // Lookup without create, since the hop was found or made above.
                RouteHop* hop = RouteFindOrCreateHop(s, number, false);
                // Finished does not mean unanswered: any hop that is not unreachable becomes
                // finished once nodeTimeoutMs pass since its last probe.
                if (!(hop->flags & (HOP_FINISHED | HOP_UNREACHABLE)) &&
                    GetMsTicks() - hop->lastSendMs >= uint32_t(s->nodeTimeoutMs))
                    hop->flags |= HOP_FINISHED;
                // Counts consecutive finished hops; any other hop resets the run.
                finishedRun = (hop->flags & HOP_FINISHED) ? finishedRun + 1 : 0;
                if (finishedRun >= s->endNullHops) {
                    nullRunEnd = true;
                    break;
                }
                // Hops past the one that reached the target are not probed again, in this pass or
                // later ones.
                if (hop->flags & HOP_TARGET_REACHED) depthLimit = number;
                if (hop->received > 0) {
                    // The deepest hop that answered: a later pass that ends early must not lower it.
                    s->lastRespondingHop = std::max(s->lastRespondingHop, number);
                    s->hops = std::max(s->hops, number);
                    replySum += hop->received;
                }
                if (!(hop->flags & (HOP_FINISHED | HOP_UNREACHABLE))) pending = true;
            }
            CheckPingResponse(sock->sock, HOP_WAIT_MS, s);
        }
        if (failed) break;
        // False when the walk ended early: a stop, a run of finished hops, a hop that could not be
        // made, or a failed TTL set.
        const bool atLimit = number > depthLimit;

        if (s->state == TEST_STATUS_TESTING) {
            if (GetMsTicks() - lastUpdate >= UPDATE_INTERVAL_MS) {
                lastUpdate = GetMsTicks();
                int created = 0;
                {
                    std::lock_guard<std::mutex> lock(s->hopMutex);
                    created = s->hopsCreated;
                }
                if (created > 0)
                    s->percent = std::min(99, (replySum + totalSent) * 40 / (s->pingsPerHop * created) + 5);
                RouteTestConsolidateResults(s);
                CheckWhoIs(s);
            }
            std::lock_guard<std::mutex> lock(s->hopMutex);
            if (!(s->flags & ROUTE_STOP_EXTENDING))
                depthLimit = std::min(MAX_HOP_NUMBER, std::max(depthLimit, s->lastRespondingHop + s->endNullHops));
        }
        // A pass that ended early ends the trace; otherwise passes go on while some hop is still
        // pending.
        if (nullRunEnd || StopWanted(s) || !pending || !atLimit) {
            // Any end other than a stop counts as completed.
            completed = !StopWanted(s);
            break;
        }
    }

    CloseSocket(sock);
    if (failed) {
        RouteFail(s, KELM_OS_UNSUPPORTED);
        return;
    }
    if (StopWanted(s)) s->state = TEST_STATUS_TERMINATED;
    if (s->state != TEST_STATUS_TESTING) return;

    RouteTestConsolidateResults(s);
    {
        std::lock_guard<std::mutex> lock(s->hopMutex);
        // When the target never answered, the entry after the deepest answering hop becomes the
        // gap and the next one becomes the target, with its address. With hops 1..10 listed and a
        // last answer at hop 7, hop 8 becomes the gap and hop 9 the target. With no answer at all,
        // the first entry becomes the gap.
        if (completed && !(s->flags & ROUTE_TARGET_REACHED)) {
            // The closing entries: a gap after the last hop that answered, then the target itself.
            size_t next = 0;
            for (size_t i = 0; i < s->hopList.size(); ++i)
                if (s->hopList[i]->number == s->lastRespondingHop) next = i + 1;
            if (s->lastRespondingHop == 0) next = 0;
            if (next < s->hopList.size()) {
                s->hopList[next]->number = ROUTE_GAP_HOP;
                ++s->hops;
                if (next + 1 < s->hopList.size()) {
                    s->hopList[next + 1]->number = ROUTE_TARGET_HOP;
                    s->hopList[next + 1]->address = s->targetAddress;
                    ++s->hops;
                }
            }
        }
    }
    // Gives outstanding hop lookups time to answer before the results are logged.
    RouteLookupWait(s);
    RouteTestAuditResults(s, GetMsTicks() - start);
}

// Thread body. resultsValid starts false for each run. A local trace that ends in the testing
// state is reported and completed here, while PerformServerTrace does its own reporting. running
// is cleared only after the lookup connection is closed, so RouteTestStop returns after that.
void RouteTestRun(RouteSession* s)
{
    s->resultsValid = false;
    s->state = TEST_STATUS_TESTING;
    if (!s->traceServer.empty()) {
        PerformServerTrace(s, false);
    } else {
        TraceRoute(s);
        RouteCloseLookups(s);
        if (s->state == TEST_STATUS_TESTING) {
            s->state = TEST_STATUS_SENDING_REPORT;
            ReportRouteTestResults(s, nullptr);
            s->state = TEST_STATUS_COMPLETE;
        }
    }
    RouteCloseLookups(s);
    s->running = false;
    CloseThreadAudit();
}

}  // namespace

// ---- reductions ------------------------------------------------------------------

void RouteTestConsolidateResults(RouteSession* s)
{
    // Derives per-hop and route totals from the hop list in order, up to and including the first
    // hop that reached the target. Server hops keep the server's figures and only feed maxMs and
    // the end values, while local hops are rebuilt from their answered probes.
    std::lock_guard<std::mutex> lock(s->hopMutex);
    int position = 0;
    for (auto& hopPtr : s->hopList) {
        RouteHop& hop = *hopPtr;
        ++position;
        if (hop.fromServer) {
            if (hop.averageMs < 0) {
                // A server hop without an average is treated as timed out.
                hop.flags |= HOP_FINISHED;
            } else {
                s->maxMs = std::max(s->maxMs, hop.maximumMs);
                if (hop.flags & HOP_TARGET_REACHED) {
                    s->flags |= ROUTE_TARGET_REACHED;
                    s->endMs = hop.averageMs;
                    s->endLossX10 = hop.lossX10;
                }
            }
        } else {
            int sum = 0, lo = -1, hi = -1;
            uint32_t last = 0;
            for (int i = 0; i < hop.sent && i < int(hop.entries.size()); ++i) {
                const PingEntry& e = hop.entries[size_t(i)];
                if (e.icmpType == -1) continue;
                const int t = int(e.receiveMs - e.sendMs);
                sum += t;
                lo = lo < 0 ? t : std::min(lo, t);
                hi = std::max(hi, t);
                s->maxMs = std::max(s->maxMs, t);
                last = e.responder;
            }
            // The last responder wins, so a hop whose replies came from different routers shows
            // the latest one.
            if (last != 0) hop.address = last;
            if (hop.received > 0) {
                // hops becomes the list position of the last hop that answered.
                s->hops = position;
                hop.averageMs = (hop.received / 2 + sum) / hop.received;
                hop.minimumMs = lo;
                hop.maximumMs = hi;
                if (hop.flags & HOP_TARGET_REACHED) s->endMs = hop.averageMs;
            } else {
                hop.averageMs = hop.minimumMs = hop.maximumMs = -1;
            }
            if (hop.received == hop.sent)
                hop.lossX10 = 0;
            else
                hop.lossX10 = (hop.sent / 2 + (hop.sent - hop.received) * 1000) / hop.sent;
        }
        s->maxLossX10 = std::max(s->maxLossX10, hop.lossX10);
        // Hops after the target are left out of the totals.
        if (hop.flags & HOP_TARGET_REACHED) {
            s->endLossX10 = hop.lossX10;
            break;
        }
    }
}

// Writes the totals and one line per hop to the audit log, stopping after the hop that reached the
// target; unanswered probes show as "-".
void RouteTestAuditResults(RouteSession* s, uint32_t elapsedMs)
{
    std::lock_guard<std::mutex> lock(s->hopMutex);
    const std::string& target = s->targetName.empty() ? s->targetText : s->targetName;
    AuditLog("TraceRoute to %s : ElapsedTime = %ums\n", target.c_str(), elapsedMs);
    AuditLog("Hops = %d\n", s->hops);
    AuditLog("EndMs = %d\n", s->endMs);
    AuditLog("MaxMs = %d\n", s->maxMs);
    // Tenths are printed as a decimal, so 333 gives 33.3%.
    AuditLog("EndLoss = %d.%d%%\n", s->endLossX10 / 10, s->endLossX10 % 10);
    AuditLog("MaxLoss = %d.%d%%\n\n", s->maxLossX10 / 10, s->maxLossX10 % 10);
    for (auto& hopPtr : s->hopList) {
        const RouteHop& hop = *hopPtr;
        const char* address = hop.address ? IpAddrToString(hop.address) : "?";
        std::string line;
        char piece[128];
        if (hop.fromServer) {
            std::snprintf(piece, sizeof piece, "%02d: %s max hop time:%d min hop time:%d ", hop.number, address,
                          hop.maximumMs, hop.minimumMs);
            line = piece;
        } else {
            std::snprintf(piece, sizeof piece, "%02d: %s sent:%d received:%d ", hop.number, address, hop.sent,
                          hop.received);
            line = piece;
            for (int i = 0; i < hop.sent && i < int(hop.entries.size()); ++i) {
                const PingEntry& e = hop.entries[size_t(i)];
                if (e.icmpType == -1) {
                    line += "- ";
                } else {
                    std::snprintf(piece, sizeof piece, "%dms ", int(e.receiveMs - e.sendMs));
                    line += piece;
                }
            }
        }
        AuditLog("%s\n", line.c_str());
        if (hop.flags & HOP_TARGET_REACHED) break;
    }
}

int RouteTestGetStatus(RouteSession* h, int* state)
{
    // Set to 0 before the lookup, so it holds 0 if the lambda does not run.
    if (state) *state = 0;
    return Handles.Call(h, [&](RouteSession& s) {
        if (state) *state = s.state;
        return 0;
    });
}

int RouteTestGetProgress(RouteSession* h, int* percent)
{
    return Handles.Call(h, [&](RouteSession& s) {
        // A failed test returns its error code instead of a percent and leaves *percent unchanged.
        if (s.state == TEST_STATUS_FAILED) return s.error.load();
        if (percent) *percent = std::min(100, s.percent.load());
        return 0;
    });
}

int RouteTestGetState(RouteSession* h)
{
    return Handles.Call(h, [](RouteSession& s) {
        const int state = s.state;
        // Returns -1 while the test is anywhere from initialising to sending its report; this
        // depends on the numeric order of those status values.
        if (state >= TEST_STATUS_INITIALISING && state <= TEST_STATUS_SENDING_REPORT) return -1;
        if (state == TEST_STATUS_FAILED) return s.error.load();
        return s.resultsValid ? 0 : int(KELM_NO_DATA);
    });
}

int RouteTestGetRouteHops(RouteSession* h, int* hops)
{
    return Handles.Call(h, [&](RouteSession& s) {
        std::lock_guard<std::mutex> lock(s.hopMutex);
        // After a local trace that missed the target, this count includes the gap and target
        // entries added at the end.
        if (hops) *hops = s.hops;
        return 0;
    });
}

int RouteTestGetPingsPerHop(RouteSession* h, int* pings)
{
    return Handles.Call(h, [&](RouteSession& s) {
        if (pings) *pings = s.pingsPerHop;
        return 0;
    });
}

int RouteTestGetHopTimedOut(RouteSession* h, int hop, int* timedOut)
{
    return WithHop(h, hop, [&](const RouteHop& r) {
        // HOP_FINISHED is set by the node timeout and for server hops without an average.
        if (timedOut) *timedOut = (r.flags & HOP_FINISHED) ? 1 : 0;
        return 0;
    });
}

int RouteTestGetHopResponseTime(RouteSession* h, int hop, int* ms)
{
    return WithHop(h, hop, [&](const RouteHop& r) {
        if (ms) *ms = HopAverage(r);
        return 0;
    });
}

int RouteTestGetHopMinResponseTime(RouteSession* h, int hop, int* ms)
{
    return WithHop(h, hop, [&](const RouteHop& r) {
        if (ms) *ms = HopExtreme(r, false);
        return 0;
    });
}

int RouteTestGetHopMaxResponseTime(RouteSession* h, int hop, int* ms)
{
    return WithHop(h, hop, [&](const RouteHop& r) {
        if (ms) *ms = HopExtreme(r, true);
        return 0;
    });
}

int RouteTestGetHopLossX10(RouteSession* h, int hop, int* lossX10)
{
    return WithHop(h, hop, [&](const RouteHop& r) {
        if (lossX10) *lossX10 = r.lossX10;
        return 0;
    });
}

int RouteTestGetDSF(RouteSession* h, int hop, int* dsf)
{
    return WithHop(h, hop, [&](const RouteHop& r) {
        if (dsf) *dsf = r.dsf;
        return 0;
    });
}

int RouteTestGetHopNumber(RouteSession* h, int hop, int* number)
{
    return WithHop(h, hop, [&](const RouteHop& r) {
        // Entries appended at the end of a local trace that missed the target carry ROUTE_GAP_HOP
        // or ROUTE_TARGET_HOP here instead of a hop number.
        if (number) *number = r.number;
        return 0;
    });
}

int RouteTestGetHopName(RouteSession* h, int hop, char* buffer, int size)
{
    return WithHop(h, hop, [&](const RouteHop& r) { return CopyText(r.name, buffer, size); });
}

int RouteTestGetHopISP(RouteSession* h, int hop, char* buffer, int size)
{
    return WithHop(h, hop, [&](const RouteHop& r) { return CopyText(r.provider, buffer, size); });
}

int RouteTestGetHopPlaceKey(RouteSession* h, int hop, char* buffer, int size)
{
    return WithHop(h, hop, [&](const RouteHop& r) { return CopyText(r.placeKey, buffer, size); });
}

int RouteTestGetPingTime(RouteSession* h, int hop, int probe, int* ms)
{
    return WithHop(h, hop, [&](const RouteHop& r) {
        // probe ranges over all entries, sent or not; a probe without a reply gives -1.
        if (probe < 0 || probe >= int(r.entries.size())) return SetTestLastError(KELM_INVALID_PARAM);
        const PingEntry& e = r.entries[size_t(probe)];
        if (ms) *ms = e.icmpType == -1 ? -1 : int(e.receiveMs - e.sendMs);
        return 0;
    });
}

// *length is the buffer size going in, and the text length plus one coming out, or 0 when no
// address is known. The address is printed most significant byte first. Server hops report the hop
// address for any valid probe index.
int RouteTestGetRespondingIP(RouteSession* h, int hop, int probe, char* buffer, int* length)
{
    return WithHop(h, hop, [&](const RouteHop& r) {
        if (probe < 0 || probe >= int(r.entries.size())) return SetTestLastError(KELM_INVALID_PARAM);
        if (!buffer || !length || *length <= 0) return SetTestLastError(KELM_INVALID_PARAM);
        std::memset(buffer, 0, size_t(*length));
        const uint32_t address = r.fromServer ? r.address : r.entries[size_t(probe)].responder;
        if (address == 0) {
            *length = 0;
            return 0;
        }
        int n = std::snprintf(buffer, size_t(*length), "%d.%d.%d.%d", int(address >> 24), int((address >> 16) & 255),
                              int((address >> 8) & 255), int(address & 255));
        *length = n + 1;
        return 0;
    });
}

int RouteTestGetServerReportId(RouteSession* h, int* id)
{
    return Handles.Call(h, [&](RouteSession& s) {
        if (id) *id = s.serverReportId;
        return 0;
    });
}

int RouteTestGetTestGroupId(RouteSession* h, int* id)
{
    return Handles.Call(h, [&](RouteSession& s) {
        if (id) *id = s.testGroupId;
        return 0;
    });
}

int RouteTestStop(RouteSession* h)
{
    // Blocks the caller until the worker clears running, checking every 50 ms for a local trace or
    // every 200 ms for a server trace. A session that is not running returns at once.
    return Handles.Call(h, [](RouteSession& s) {
        AuditLog("Terminating Test\n");
        s.stopRequested = true;
        while (s.running)
            Suspend(s.traceServer.empty() ? 50 : 200);
        AuditLog("Test Terminated\n");
        return 0;
    });
}

int RouteTestDelete(RouteSession* h)
{
    // Stopped first: the run uses the record until it ends.
    if (int rc = RouteTestStop(h)) return rc;
    // Take removes the session from Handles; a handle it does not know yields KELM_INVALID_HANDLE.
    return Handles.Take(h) ? 0 : SetTestLastError(KELM_INVALID_HANDLE);
}

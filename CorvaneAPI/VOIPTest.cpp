/*
 * Runs a VoIP quality test against one server on a worker thread. The thread walks phases 0 to 12:
 * server settings, the start-ticket wait, RTT probes, SIP REGISTER/INVITE/BYE timing, the two UDP
 * direction machines, then scoring and the report. The upstream machine runs on the worker: it
 * sends paced voice datagrams, then pulls the server's per-packet received times back page by
 * page. The downstream machine has its own thread, which stamps the arrival of each voice datagram
 * the server sends. VoipProcessDatagram routes each reply to its direction's session, and
 * ProcessVoipResults reduces each session's sent/received arrays to order, loss, discards, jitter
 * and delay in fixed-point units. Public calls reach a record only through Handles. A record is
 * made by VoIPTestInit and run by VoIPTestStart, and results are read once a direction has
 * finished; VoIPTestDelete stops the run before it takes the record away.
 */
#include "CorvaneAPI/VOIPTest.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/DataStream.h"
#include "CorvaneAPI/Reports.h"
#include "CorvaneAPI/SessionState.h"
#include "CorvaneAPI/Thread.h"
#include "CorvaneAPI/VoipReport.h"
#include "CorvaneAPI/internal/EngineHandle.h"
#include "CorvaneAPI/internal/VoipEngine.h"

namespace {

// UpstreamStep copies exactly this many bytes of the stream into each voice packet, ahead of the
// filler: BeginDatagram's header plus the packet number. No packet is sent shorter than this.
constexpr int VOIP_HEAD_SIZE = 18;  // type, test id, packet number
// A timed-out start or page request is repeated this many times before the direction gives up, so
// it is sent three times in all.
constexpr int MAX_START_RETRIES = 2;

// Never destroyed: detached test threads may still use it while the process exits.
EngineHandles<VoIPTest, VOIP_TEST_TAG>& Handles = *new EngineHandles<VoIPTest, VOIP_TEST_TAG>;

// The engine keeps its own error and the process-wide one in step.
void SetError(VoIPTest* t, int code)
{
    t->lastError = code;
    SetTestLastError(code);
}

// Unlike SetError, this also marks the whole test failed; VoIPTestGetProgress then returns
// lastError in place of a percent.
void Fail(VoIPTest* t, int code)
{
    SetError(t, code);
    t->status = TEST_STATUS_FAILED;
}

int MsSinceStart(const VoIPTest* t)
{
    // The unsigned subtraction happens before the cast, so the result stays right when GetMsTicks
    // wraps at 32 bits.
    return int(GetMsTicks() - t->startTime);
}

void CloseSession(VoipSession& s)
{
    // The socket is cleared after closing, so the many closing paths can all call this: a
    // direction's end, EndVoIPTestSession, VoIPTestRun and the destructor.
    if (s.socket) CloseSocketOptShutdown(s.socket, false);
    s.socket = nullptr;
}

// A connected socket hears only the server's port.
SOCK* OpenVoipSocket(VoIPTest* t, uint16_t port)
{
    SOCK* s = UdpClientSocket(t->server->dnsName.c_str(), port, 0);
    if (!s) return nullptr;
    // Connecting lets the senders use plain send(). If connect or the non-blocking switch fails,
    // the socket is closed and null is returned.
    if (::connect(s->sock, reinterpret_cast<sockaddr*>(&s->peer), sizeof s->peer) != 0 || !SetNonBlocking(s, true)) {
        CloseSocket(s);
        return nullptr;
    }
    return s;
}

bool SendStream(VoipSession& s, DataOutputStream& os)
{
    // A stream with capacity 0 is never sent. Success needs the whole datagram to go out in one
    // send. The stream is released on every path, so callers must not use os afterwards.
    bool ok = os.capacity > 0 && s.socket && ::send(s.socket->sock, os.buffer, size_t(os.length), 0) == os.length;
    ReleaseDataOutputStream(&os);
    return ok;
}

void BeginDatagram(VoIPTest* t, DataOutputStream& os, uint16_t type)
{
    // Every datagram starts with its type and the two-word test id. VoipProcessDatagram drops any
    // reply whose id differs.
    InitDataOutputStream(&os, 64);
    DSwriteUShort(&os, type);
    DSwriteLong(&os, t->testId);
}

int Percent(uint32_t part, uint32_t whole)
{
    // Rounds through NormalDiv; a zero whole counts as complete. Example: 37 of 150 gives 3700 /
    // 150 = 24.67, rounded to 25.
    return whole ? int(NormalDiv(part, 100, whole)) : 100;
}

// Opens the direction's socket and sends its start request; false leaves the socket closed.
bool OpenAndRequest(VoIPTest* t, VoipSession& s, bool upstream)
{
    // Phase 0 loaded the settings; both directions only read them here.
    if (!(t->server->flags & SERVER_SETTINGS_LOADED)) {
        AuditLog("Failed getting configuration of server '%s'\n", t->server->dnsName.c_str());
        Fail(t, KELM_SERVER_UNREACHABLE);
        return false;
    }
    // The send direction uses voipPort and the receive direction uses voipUploadPort. The socket
    // is closed first because StartTimeout's retries come back through VOIP_IDLE, and without the
    // close each retry would open a second socket.
    s.port = upstream ? t->server->settings.voipPort : t->server->settings.voipUploadPort;
    CloseSession(s);
    s.socket = OpenVoipSocket(t, s.port);
    if (!s.socket) {
        AuditLog("Failed to create UDP socket\n");
        Fail(t, KELM_SOCKET_FAILED);
        return false;
    }
    DataOutputStream os;
    BeginDatagram(t, os, upstream ? VOIP_START_SEND : VOIP_START_RECEIVE);
    // The send request carries packets per test as a long with a zero high word, then duration and
    // packet size. The receive request carries size, duration, rate and DSCP, which the server
    // streams with.
    if (upstream) {
        const uint32_t ppt[2] = {0, t->packetsPerTest};
        DSwriteLong(&os, ppt);
        DSwriteInt(&os, t->duration);
        DSwriteInt(&os, t->packetSize);
    } else {
        DSwriteInt(&os, t->packetSize);
        DSwriteInt(&os, t->duration);
        DSwriteInt(&os, int(t->packetRate));
        DSwriteUShort(&os, t->dscp);
    }
    // A failed send only closes the socket: the caller moves the direction to VOIP_FINISHED, and
    // the test status is left as it was.
    if (!SendStream(s, os)) {
        CloseSession(s);
        return false;
    }
    AuditLog(upstream ? "VOIPTest: Ms%05d  Start Send Session. Server IP=%s UDP port=%d\n"
                      : "VOIPTest: Ms%05d  Start Receive Session. Server IP=%s UDP port=%d\n",
             MsSinceStart(t), IpAddrToString(t->serverAddress), int(s.port));
    // Starts the reply timer that StartTimeout checks.
    s.lastActivity = GetMsTicks();
    return true;
}

// State 1 of either direction: the start reply is overdue.
void StartTimeout(VoIPTest* t, VoipSession& s)
{
    if (GetMsTicks() - s.lastActivity < t->responseTimeout) return;
    // The first two timeouts send the machine back to VOIP_IDLE, which reopens the socket and
    // resends the request. The third timeout ends the direction.
    if (++s.retries <= MAX_START_RETRIES) {
        s.state = VOIP_IDLE;
        return;
    }
    SetError(t, KELM_SERVER_UNREACHABLE);
    AuditLog("VOIPTest: Ms%05d  failed to start data session\n", MsSinceStart(t));
    if (t->reportServer) {
        // reportMutex keeps this error post and SendVoipTestResults from using the report server
        // at once; both direction threads can reach this line.
        std::lock_guard<std::mutex> lock(t->reportMutex);
        PostErrorEvent(t->reportServer.get(), 1, 1, t->server->dnsName.c_str());
    }
    CloseSession(s);
    // Only the error code is set, not TEST_STATUS_FAILED. The phase loop still goes on to scoring,
    // where a direction that never got done scores 0.
    s.state = VOIP_FINISHED;
}

void VoIPTestRun(VoIPTest* t);

}  // namespace

// ---- creation and settings -----------------------------------------------------------

int VoIPTestInit(VoIPTest** handle, const char* uniqueId, const char* server, const char* reportServer, int packetSize,
                 int durationS, int perLineRate, int discardMs, int lines, int dscp, int doRegister, int doInvite,
                 int doBye, int verbose)
{
    // Every early return passes on the code that SetTestLastError hands back. *handle is cleared
    // first, so it is null after any failure.
    if (!handle) return SetTestLastError(KELM_INVALID_PARAM);
    *handle = nullptr;
    if (!server || !*server) return SetTestLastError(KELM_SERVER_UNREACHABLE);
    // A nothrow new turns an allocation failure into KELM_NO_RESOURCE. The unique_ptr frees the
    // record on every return that comes before Publish.
    auto t = std::unique_ptr<VoIPTest>(new (std::nothrow) VoIPTest);
    if (!t) return SetTestLastError(KELM_NO_RESOURCE);
    t->server.reset(NewServerWithDNSName(server));
    if (reportServer && *reportServer) t->reportServer.reset(NewServerWithDNSName(reportServer));
    // A report server that was asked for but could not be made fails the call. An empty name just
    // means no reports are sent.
    if (!t->server || (reportServer && *reportServer && !t->reportServer)) return SetTestLastError(KELM_NO_RESOURCE);
    t->uniqueId = uniqueId ? uniqueId : "";
    AuditLogApplyVerbose(verbose);

    // Creation proper.
    std::srand(unsigned(std::time(nullptr)));
    t->testId[0] = uint32_t(std::rand());
    // The second id word mixes in the clock, so two tests seeded in the same second still get
    // different ids.
    t->testId[1] = GetCurrentTime() * uint32_t(std::rand());
    if (packetSize > VOIP_MAX_PACKET_SIZE) {
        packetSize = VOIP_MAX_PACKET_SIZE;
        AuditLog("VoipTest Packet Size limited to %d bytes\r\n", packetSize);
    }
    // A negative size becomes 0; UpstreamStep still sends at least the header.
    t->packetSize = int16_t(std::max(packetSize, 0));
    t->lines = std::max(lines, 1);
    // At least one packet per second: the pacing divides by the rate.
    int64_t rate = std::max<int64_t>(int64_t(perLineRate) * t->lines, 1);
    // The product is taken in 64 bits so a large per-line rate cannot overflow. Example: 50 pps
    // per line on 3 lines gives 150, then the value is capped at VOIP_MAX_PACKETS_PER_TEST.
    rate = std::min<int64_t>(rate, VOIP_MAX_PACKETS_PER_TEST);
    t->packetRate = uint32_t(rate);
    // Clamped to fit the 16-bit duration field.
    int duration = std::clamp(durationS, 0, 32767);
    uint64_t ppt = uint64_t(t->packetRate) * uint64_t(duration);
    // When rate times duration passes the cap, duration is cut to the whole seconds that fit, and
    // packetsPerTest is recomputed so it stays equal to rate times duration. For a cap of 100000
    // and rate 150, that gives 666 s and 99900 packets.
    if (ppt > VOIP_MAX_PACKETS_PER_TEST) {
        duration = int(VOIP_MAX_PACKETS_PER_TEST / t->packetRate);
        ppt = uint64_t(t->packetRate) * uint64_t(duration);
        AuditLog("CreateVoipTest: Packets per test limited to %d\r\n", int(ppt));
    }
    t->duration = int16_t(duration);
    t->packetsPerTest = uint32_t(ppt);
    // Milliseconds; ProcessVoipResults compares it, times 10, against each packet's delay
    // deviation in 0.1 ms.
    t->discardThreshold = int16_t(std::clamp(discardMs, 0, 32767));
    t->dscp = int16_t(dscp);
    AuditLog("Duration=%ds, pps=%d, ppt=%d, bpp=%d\r\n", int(t->duration), int(t->packetRate), int(t->packetsPerTest),
             int(t->packetSize));
    // Defaults until the setters change them: 5 RTT probes and a 100-packet loss window.
    t->rttTests = 5;
    t->lossWindow = 100;
    t->sipFlags =
        uint8_t((doRegister ? SIP_FLAG_REGISTER : 0) | (doInvite ? SIP_FLAG_INVITE : 0) | (doBye ? SIP_FLAG_BYE : 0));
    // -1 marks a SIP timing or ALG result that was never measured.
    t->registerMs = t->inviteMs = t->byeMs = -1;
    t->sipAlgResult = -1;
    // Each direction gets packetsPerTest sent and received slots. Received slots start as
    // VOIP_NOT_RECEIVED, so any slot never filled counts as lost. If an allocation fails, that
    // direction starts in VOIP_FINISHED with arrays false and keeps no results; the other
    // direction still runs.
    for (VoipSession* s : {&t->upstream, &t->downstream}) {
        try {
            s->sentTimes.assign(t->packetsPerTest, 0);
        } catch (const std::bad_alloc&) {
            AuditLog("Failed to create Sent Times array\n");
            s->state = VOIP_FINISHED;
            continue;
        }
        try {
            s->receivedTimes.assign(t->packetsPerTest, VOIP_NOT_RECEIVED);
        } catch (const std::bad_alloc&) {
            s->sentTimes.clear();
            AuditLog("Failed to create Received Times array\n");
            s->state = VOIP_FINISHED;
            continue;
        }
        // arrays guards every index into the two vectors.
        s->arrays = true;
    }
    t->status = TEST_STATUS_INITIALISING;
    // The base for the Ms%05d stamps in the audit log.
    t->startTime = GetMsTicks();
    *handle = Handles.Publish(std::move(t));
    return 0;
}

int VoIPTestSetNumRttTests(VoIPTest* h, int count)
{
    return Handles.Call(h, [&](VoIPTest& record) -> int {
        VoIPTest* t = &record;
        // 0 skips the RTT phase.
        t->rttTests = int16_t(std::clamp(count, 0, 1000));
        return 0;
    });
}

int VoIPTestSetJitterType(VoIPTest* h, int type)
{
    return Handles.Call(h, [&](VoIPTest& record) -> int {
        VoIPTest* t = &record;
        // Nonzero selects the RFC 3550 jitter in ProcessVoipResults; zero selects the mean
        // absolute deviation from the average delay.
        t->jitterType = type ? 1 : 0;
        return 0;
    });
}

int VoIPTestSetSIPTestParams(VoIPTest* h, int sipOverUdp, int algTest)
{
    return Handles.Call(h, [&](VoIPTest& record) -> int {
        VoIPTest* t = &record;
        // Only the UDP and ALG bits are replaced; the REGISTER, INVITE and BYE bits set at
        // creation are kept.
        t->sipFlags = uint8_t((t->sipFlags & ~(SIP_FLAG_UDP | SIP_FLAG_ALG)) | (sipOverUdp ? SIP_FLAG_UDP : 0) |
                              (algTest ? SIP_FLAG_ALG : 0));
        return 0;
    });
}

int VoIPTestSetTestSpecId(VoIPTest* h, int specId)
{
    return Handles.Call(h, [&](VoIPTest& record) -> int {
        VoIPTest* t = &record;
        t->specId = specId;
        return 0;
    });
}

int VoIPTestSetTestGroupId(VoIPTest* h, int groupId)
{
    return Handles.Call(h, [&](VoIPTest& record) -> int {
        VoIPTest* t = &record;
        t->groupId = groupId;
        return 0;
    });
}

int VoIPTestSetProxyDetected(VoIPTest* h, int detected)
{
    return Handles.Call(h, [&](VoIPTest& record) -> int {
        VoIPTest* t = &record;
        t->proxyDetected = detected ? 1 : 0;
        return 0;
    });
}

// ---- running ------------------------------------------------------------------------

int VoIPTestStart(VoIPTest* h, int wait)
{
    return Handles.Call(h, [&](VoIPTest& record) -> int {
        VoIPTest* t = &record;
        // One worker per record. VoIPTestRun clears running as its very last act.
        if (t->running) return SetTestLastError(KELM_TEST_BUSY);
        // Cleared so a record that was stopped before can be run again.
        t->stop = false;
        if (!StartThread([t] { VoIPTestRun(t); }, wait != 0, &t->running)) {
            Fail(t, KELM_THREAD_FAILED);
            return KELM_THREAD_FAILED;
        }
        return 0;
    });
}

namespace {

void ProcessReportPage(VoIPTest* t, DataInputStream& is)
{
    VoipSession& s = t->upstream;
    int page = 0;
    // A page other than the one requested, such as a late copy of the last one, is ignored and the
    // wait goes on.
    if (!DSreadInt(&is, &page) || uint32_t(page) != t->reportPage) return;
    // Each page gets its own retry budget.
    s.retries = 0;
    // A page that holds only its number means the server has no more entries.
    if (is.position >= is.size) {
        s.state = VOIP_PAGES_DONE;
        return;
    }
    int value = 0;
    // -1 means not received and is stored as VOIP_NOT_RECEIVED; -2 ends the page's list.
    while (DSreadInt(&is, &value) && value != -2) {
        if (value < -1) AuditLog("ProcessReportPage: unknown received time = %d\r\n", value);
        // Entries past the last packet have no place in the array and are dropped.
        if (uint32_t(t->upstreamEntries) < t->packetsPerTest && s.arrays)
            s.receivedTimes[size_t(t->upstreamEntries)] = value < 0 ? VOIP_NOT_RECEIVED : value;
        // upstreamEntries runs across pages: pages of 100 entries fill slots 0-99, then 100-199,
        // and so on.
        if (uint32_t(t->upstreamEntries) < t->packetsPerTest) t->upstreamEntries++;
    }
    t->reportPage++;
    // The next request goes out on the next step, with no wait.
    s.state = VOIP_ASK_PAGE;
}

// ---- direction machines --------------------------------------------------------

void UpstreamStep(VoIPTest* t, const uint8_t* filler)
{
    // One step of the send direction, run from phase 7. The path is idle, starting, streaming,
    // report wait, ask page, page wait (looping back to ask page), pages done, finished.
    // VoipProcessDatagram drives the moves out of starting and page wait.
    VoipSession& s = t->upstream;
    switch (s.state.load()) {
    case VOIP_IDLE:
        s.state = OpenAndRequest(t, s, true) ? VOIP_STARTING : VOIP_FINISHED;
        break;
    case VOIP_STARTING:
        StartTimeout(t, s);
        break;
    case VOIP_STREAMING: {
        const uint32_t k = t->uploadSequence;
        if (k >= t->packetsPerTest) {
            // Nothing (more) to send: a stream of no packets has no slot for one.
            s.retries = 0;
            s.lastActivity = GetMsTicks();
            s.state = VOIP_REPORT_WAIT;
            break;
        }
        // Packet k is due k x 1000 / rate ms after uploadStart, so rate 50 gives 0, 20, 40 ms. The
        // product is taken in 64 bits. A stop cuts the wait short, and the packet is then sent at
        // once.
        const uint64_t due = uint64_t(k) * 1000 / t->packetRate;
        while (!t->stop && GetMsTicks() - t->uploadStart < due)
            Suspend(1);
        // The actual send time is stored, not the due time, so a late wake-up is not counted as
        // network delay.
        int sent = int(GetMsTicks() - t->uploadStart);
        if (s.arrays) s.sentTimes[k] = sent;
        uint8_t packet[VOIP_MAX_PACKET_SIZE + VOIP_HEAD_SIZE];
        // Init caps packetSize at VOIP_MAX_PACKET_SIZE, and RunVoIPTest sizes the filler to this
        // same size, so both copies stay in bounds.
        int size = std::max<int>(t->packetSize, VOIP_HEAD_SIZE);
        DataOutputStream os;
        BeginDatagram(t, os, VOIP_VOICE);
        const uint32_t number[2] = {0, k};
        DSwriteLong(&os, number);
        // If the stream could not be made, the sequence number still advances, so that packet
        // number is never sent.
        if (os.capacity > 0) {
            std::memcpy(packet, os.buffer, VOIP_HEAD_SIZE);
            std::memcpy(packet + VOIP_HEAD_SIZE, filler, size_t(size - VOIP_HEAD_SIZE));
            if (s.socket) ::send(s.socket->sock, packet, size_t(size), 0);
        }
        ReleaseDataOutputStream(&os);
        t->uploadSequence = k + 1;
        s.progress = Percent(k + 1, t->packetsPerTest);
        if (t->uploadSequence >= t->packetsPerTest) {
            s.retries = 0;
            s.lastActivity = GetMsTicks();
            s.state = VOIP_REPORT_WAIT;
        }
        break;
    }
    case VOIP_REPORT_WAIT:
        // reportWait counts from the last packet sent and gives the server time before the first
        // page is asked for.
        if (GetMsTicks() - s.lastActivity >= t->reportWait) s.state = VOIP_ASK_PAGE;
        break;
    case VOIP_ASK_PAGE: {
        DataOutputStream os;
        BeginDatagram(t, os, VOIP_REPORT_REQUEST);
        DSwriteInt(&os, int(t->reportPage));
        SendStream(s, os);
        s.lastActivity = GetMsTicks();
        s.state = VOIP_PAGE_WAIT;
        break;
    }
    case VOIP_PAGE_WAIT:
        // Retries here only resend the page request; the socket stays open.
        if (GetMsTicks() - s.lastActivity < t->responseTimeout) break;
        if (++s.retries <= MAX_START_RETRIES) {
            s.state = VOIP_ASK_PAGE;
            break;
        }
        AuditLog("VoIP: failed to retrieve upstream report page %d\n", int(t->reportPage));
        // The direction ends without done, so its getters return KELM_NO_DATA and its MOS is 0.
        SetError(t, KELM_NO_DATA);
        CloseSession(s);
        s.state = VOIP_FINISHED;
        break;
    case VOIP_PAGES_DONE:
        ProcessVoipResults(t, &s, "Upstream");
        s.done = true;
        CloseSession(s);
        s.progress = 100;
        s.state = VOIP_FINISHED;
        break;
    default:
        break;
    }
}

void DownstreamStep(VoIPTest* t)
{
    VoipSession& s = t->downstream;
    switch (s.state.load()) {
    case VOIP_IDLE:
        // A server with no receive port has no downstream; the direction ends with no error.
        if (t->server->settings.voipUploadPort == 0) {
            s.state = VOIP_FINISHED;
            break;
        }
        s.state = OpenAndRequest(t, s, false) ? VOIP_STARTING : VOIP_FINISHED;
        break;
    case VOIP_STARTING:
        StartTimeout(t, s);
        break;
    case VOIP_STREAMING: {
        s.progress = Percent(uint32_t(s.receivedCount), t->packetsPerTest);
        bool all = uint32_t(s.receivedCount) >= t->packetsPerTest;
        // lastActivity is renewed by each voice datagram, so this is an idle timeout, not a limit
        // on the whole session.
        if (all || GetMsTicks() - s.lastActivity >= t->responseTimeout) {
            ProcessVoipResults(t, &s, "Downstream");
            s.done = true;
            s.progress = 100;
            AuditLog("VOIP download: %d of %d packets received\r\n", s.receivedCount, int(t->packetsPerTest));
            CloseSession(s);
            s.state = VOIP_FINISHED;
        }
        break;
    }
    default:
        break;
    }
}

// The downstream machine's own thread; the only user of the downstream socket.
void DownstreamThread(VoIPTest* t)
{
    // This thread owns the downstream socket. The worker only closes it in EndVoIPTestSession when
    // downstreamThreads is 0, and in VoIPTestRun after waiting for this thread to count itself
    // out.
    VoipSession& s = t->downstream;
    while (!t->stop && s.state != VOIP_FINISHED) {
        if (s.socket) {
            int n = recvWithTimeOut(s.socket->sock, 0, 1000, t->downReceiveBuffer, VOIP_RECEIVE_BUFFER);
            if (n > 0) VoipProcessDatagram(t, t->downReceiveBuffer, n, false);
        }
        DownstreamStep(t);
        // Without a socket, the 1 ms sleep keeps the loop from spinning; with one, the receive
        // call's timeout paces the loop.
        if (!s.socket && s.state != VOIP_FINISHED) Suspend(1);
    }
    CloseSession(s);
    // Once this count drops, VoIPTestRun may clear running and the record may be freed, so nothing
    // may touch t afterwards.
    t->downstreamThreads--;  // last touch of the record
}

void EndVoIPTestSession(VoIPTest* t)
{
    AuditLog("EndVoIPTestSession at %s\n", GetRunTimeString());
    CloseSession(t->upstream);
    // While the downstream thread lives, it closes its own socket on exit.
    if (t->downstreamThreads == 0) CloseSession(t->downstream);
    SIPTestClose(&t->sip);
    // Phase 12 ends the loop at its next check.
    t->phase = 12;
}

void RunVoIPTest(VoIPTest* t)
{
    // Sized for the largest datagram UpstreamStep builds, header included.
    std::vector<uint8_t> filler(size_t(std::max<int>(t->packetSize, VOIP_HEAD_SIZE)), 0);
    std::memcpy(filler.data(), GetRandomData(int(filler.size())), filler.size());
    t->phase = 0;
    // This may still be 0 here; phase 3 asks again.
    t->localAddress = GetLocalIPAddress();
    for (;;) {
        if (t->phase == 12) break;
        // A stop only ends the loop once the downstream thread has left, which it does when it
        // sees stop.
        if (t->stop && t->downstreamThreads == 0) {
            t->status = TEST_STATUS_TERMINATED;
            SetError(t, KELM_TERMINATED);
            break;
        }
        switch (t->phase) {
        case 0:
            t->status = TEST_STATUS_CONNECTING;
            // A failure goes to phase 10, then to 11, whose default branch ends the session and
            // sets phase 12.
            if (GetServerConfig(t->server.get())) {
                t->serverAddress = GetServerIp(t->server.get());
                t->phase = 1;
            } else {
                SetError(t, KELM_SERVER_UNREACHABLE);
                AuditLog("Failed to get server config\n");
                t->phase = 10;
            }
            break;
        case 1: {
            t->status = TEST_STATUS_WAITING;
            int refusal = 0;
            // When IsAppletOrRA() holds, the ticket wait is skipped. A refusal code becomes the
            // test's lastError.
            if (!IsAppletOrRA() &&
                !WaitTestStartOpt(t->server.get(), &t->ticketDelay, &t->ticketWaitStart, &t->stop, &refusal)) {
                SetError(t, refusal);
                t->phase = 10;
            } else {
                t->status = TEST_STATUS_TESTING;
                t->phase = 2;
            }
            break;
        }
        case 2:
            // If the RTT result cannot be made, the probes are skipped without an error.
            if (t->rttTests > 0) {
                t->rtt.reset(NewRttResult(t->rttTests));
                if (t->rtt) {
                    AuditLog("Measuring RTT\n");
                    DoRttTests(t->server->dnsName.c_str(), t->server->httpPort, 0, false, t->rtt.get(), &t->stop);
                    ShowRttResult("\nRTT", t->rtt.get());
                }
            }
            t->phase = 3;
            break;
        case 3:
            // The RTT probes have made a connection by now, so the address is known.
            if (t->localAddress == 0) t->localAddress = GetLocalIPAddress();
            SIPTestInit(&t->sip, t->server.get(), t->sipFlags);
            t->phase = 4;
            break;
        case 4:
            t->registerMs =
                SIPMeasureResponse("REGISTER", &t->sipCSeq, &t->sip, t->localAddress, t->sipFlags & SIP_FLAG_REGISTER);
            t->phase = 5;
            break;
        case 5:
            t->inviteMs =
                SIPMeasureResponse("INVITE", &t->sipCSeq, &t->sip, t->localAddress, t->sipFlags & SIP_FLAG_INVITE);
            t->phase = 6;
            break;
        case 6:
            t->byeMs = SIPMeasureResponse("BYE", &t->sipCSeq, &t->sip, t->localAddress, t->sipFlags & SIP_FLAG_BYE);
            t->phase = 7;
            break;
        case 7:
            // Phase 7 repeats until both directions have finished. Upstream is stepped here; the
            // downstream thread is started once.
            if (t->upstream.state == VOIP_FINISHED && t->downstream.state == VOIP_FINISHED) {
                t->phase = 8;
                break;
            }
            UpstreamStep(t, filler.data());
            if (!t->downstreamStarted) {
                t->downstreamStarted = true;
                // The count goes up before the thread starts, so the worker never sees 0 while
                // that thread may be running. If the start fails, the count is undone and the
                // direction is marked finished.
                t->downstreamThreads++;
                if (!StartThread([t] { DownstreamThread(t); })) {
                    t->downstreamThreads--;
                    t->downstream.state = VOIP_FINISHED;
                }
            }
            break;
        case 8:
            // Only a direction that completed its reduction gets a MOS; any other scores 0.
            t->upstreamMosX10 = t->upstream.done ? getMOSScore(t->upstream.avgJitterX10, t->upstream.loss) : 0;
            t->downstreamMosX10 = t->downstream.done ? getMOSScore(t->downstream.avgJitterX10, t->downstream.loss) : 0;
            // Without a SIP exchange there is no ALG finding: the result stays -1.
            if (t->sip.socket) t->sipAlgResult = t->sip.algResult;
            AuditLog("SIP ALG test returned %d\n", t->sipAlgResult);
            if (t->reportServer) {
                t->status = TEST_STATUS_SENDING_REPORT;
                // Held while SendVoipTestResults runs, so it cannot overlap an error post from
                // StartTimeout.
                std::lock_guard<std::mutex> lock(t->reportMutex);
                SendVoipTestResults(t);
            }
            t->phase = 9;
            break;
        case 9:
            t->status = TEST_STATUS_COMPLETE;
            // EndVoIPTestSession sets phase 12.
            EndVoIPTestSession(t);
            break;
        case 10:
            // Phase 11 goes to the default branch, which ends the session.
            t->status = TEST_STATUS_FAILED;
            AuditLog("Test abandoned at %s\n", GetRunTimeString());
            t->phase = 11;
            break;
        default:
            EndVoIPTestSession(t);
            break;
        }
        // Poll the upstream socket between steps, except while sending.
        VoipSession& up = t->upstream;
        // The socket is not polled while streaming, so a receive wait cannot delay pacing; replies
        // wait in the socket until the next poll. In phase 7 without a socket, the 1 ms sleep
        // stops a busy loop.
        if (up.socket && up.state != VOIP_STREAMING) {
            int n = recvWithTimeOut(up.socket->sock, 0, 1000, t->receiveBuffer, VOIP_RECEIVE_BUFFER);
            if (n > 0) VoipProcessDatagram(t, t->receiveBuffer, n, true);
        } else if (t->phase == 7 && up.state != VOIP_STREAMING) {
            Suspend(1);
        }
    }
}

void VoIPTestRun(VoIPTest* t)
{
    RunVoIPTest(t);
    // The downstream thread uses the record until it has counted itself out.
    while (t->downstreamThreads > 0)
        Suspend(1);
    // These closes are repeated after the wait: the downstream socket is no longer in use, and
    // CloseSession is harmless on a closed socket.
    CloseSession(t->upstream);
    CloseSession(t->downstream);
    SIPTestClose(&t->sip);
    // After this, VoIPTestStop returns and VoIPTestDelete may free the record.
    t->running = false;  // the record may be freed from here on
}

}  // namespace

void VoipUpstreamStep(VoIPTest* t, const uint8_t* filler)
{
    UpstreamStep(t, filler);
}

// ---- datagrams -------------------------------------------------------------------

void VoipProcessDatagram(VoIPTest* t, const uint8_t* data, int n, bool upstream)
{
    DataInputStream is;
    InitDataInputStream(&is, data, n);
    unsigned short type = 0;
    uint32_t id[2] = {0, 0};
    // Short or unreadable datagrams are dropped.
    if (!DSreadUShort(&is, &type) || !DSreadJAVALong(&is, id)) return;
    // Datagrams with another test's id are dropped, such as leftovers from an earlier test.
    if (id[0] != t->testId[0] || id[1] != t->testId[1]) return;
    // Each socket takes only its own direction's datagrams, so the two threads
    // never write the same session.
    if (upstream) {
        VoipSession& s = t->upstream;
        // SEND_STARTED is only acted on in VOIP_STARTING, so a repeated reply cannot restart the
        // pacing clock mid-stream.
        if (type == VOIP_SEND_STARTED && s.state == VOIP_STARTING) {
            AuditLog("VOIPTest: Ms%05d  Send Session started OK\n", MsSinceStart(t));
            t->uploadSequence = 0;
            s.sessionStart = t->uploadStart = GetMsTicks();
            s.state = VOIP_STREAMING;
        } else if (type == VOIP_REPORT_PAGE && (s.state == VOIP_PAGE_WAIT || s.state == VOIP_ASK_PAGE)) {
            ProcessReportPage(t, is);
        }
        return;
    }
    VoipSession& s = t->downstream;
    if (type == VOIP_RECEIVE_STARTED && s.state == VOIP_STARTING) {
        AuditLog("VOIPTest: Ms%05d  Receive Session started OK\n", MsSinceStart(t));
        s.sessionStart = s.lastActivity = GetMsTicks();
        s.state = VOIP_STREAMING;
    } else if (type == VOIP_VOICE && s.state == VOIP_STREAMING) {
        uint32_t serverTime[2] = {0, 0};
        unsigned sequence = 0;
        // The sent time comes from the server's clock and the received time from ours, taken from
        // session start. Their difference carries a fixed offset, which the delay-deviation and
        // jitter measures subtract out.
        if (!DSreadJAVALong(&is, serverTime) || !DSreadUnsigned(&is, &sequence)) return;
        uint32_t now = GetMsTicks();
        s.lastActivity = now;
        // Sequences past the array are ignored. A repeat overwrites both stamps, so the last
        // arrival wins.
        if (sequence < t->packetsPerTest && s.arrays) {
            // A repeated sequence number is counted once.
            if (s.receivedTimes[sequence] == VOIP_NOT_RECEIVED) s.receivedCount++;
            s.sentTimes[sequence] = int32_t(serverTime[1]);
            s.receivedTimes[sequence] = int32_t(now - s.sessionStart);
        }
    }
}

// ---- reductions --------------------------------------------------------------------

int GetPktOrderMetric(const int32_t* r, int n)
{
    // Returns hundredths of a percent, so 10000 is 100.00%. A lost entry takes the previous value.
    // Example {0, 20, 10, 30}: at 10, one entry is counted out of order, i runs ahead of j, and
    // the loop ends with 3 of 4 in order, giving 7500.
    if (n <= 0) return 10000;
    int prev = 0, out = 0, i = 0, j = 0;
    while (i < n) {
        int v = r[j];
        if (v == VOIP_NOT_RECEIVED) {
            v = prev;
        } else if (v < prev) {
            while (r[i] < prev) {
                out++;
                if (++i == n) break;
            }
        }
        i++;
        j++;
        prev = v;
    }
    return int(NormalDiv(uint32_t(n - out), 10000, uint32_t(n)));
}

// Returns the largest count of lost packets among windows of w starting at 0 through n-w-1. For n
// = 5 and w = 2, the windows start at 0, 1 and 2; if n <= w, no window is checked and the result
// is 0.
int GetMaxLostInWindow(const int32_t* r, int n, int w)
{
    int most = 0;
    if (w <= 0) return 0;
    for (int s = 0; s <= n - w - 1; ++s) {
        int lost = 0;
        for (int k = s; k < s + w; ++k)
            lost += r[k] == VOIP_NOT_RECEIVED;
        most = std::max(most, lost);
    }
    return most;
}

namespace {

// Mean transit in 0.1 ms; the sums are halved when they grow large.
int AverageDelayX10(const int32_t* sent, const int32_t* r, int n, int* lost)
{
    // Returns the mean transit in 0.1 ms, rounded: (count/2 + 10 x sum) / count. Transits of 12
    // and 13 ms give (1 + 250) / 2 = 125, which is 12.5 ms. Above 2^30, all three sums are halved
    // together, which bounds them while keeping the mean close.
    int64_t sum = 0, absSum = 0, count = 0;
    *lost = 0;
    for (int i = 0; i < n; ++i) {
        if (r[i] == VOIP_NOT_RECEIVED) {
            ++*lost;
            continue;
        }
        if (absSum > (int64_t(1) << 30)) {
            sum /= 2;
            count /= 2;
            absSum /= 2;
        }
        int64_t transit = int64_t(r[i]) - sent[i];
        sum += transit;
        absSum += std::llabs(transit);
        count++;
    }
    return count ? int((count / 2 + 10 * sum) / count) : 0;
}

}  // namespace

VoipJitter GetRFC3550Jitter(const int32_t* sent, const int32_t* r, int n)
{
    int lost = 0;
    // The result stays {-1, -1, 0} when no packet arrived.
    VoipJitter out{-1, -1, 0};
    int first = 0;
    while (first < n && r[first] == VOIP_NOT_RECEIVED)
        first++;
    if (first == n) return out;
    // The first received transit seeds prev, so its own D is 0.
    int64_t prev = int64_t(r[first]) - sent[first];
    int64_t J = 0, sum = 0, largest = 0, count = 0;
    for (int i = first; i < n; ++i) {
        if (r[i] == VOIP_NOT_RECEIVED) continue;
        int64_t transit = int64_t(r[i]) - sent[i];
        int64_t D = std::llabs(transit - prev);
        // J is kept times 16: J += D - J/16, with +8 rounding the shift. J = 0 with D = 32 gives
        // 32, which is 2 ms; a following D = 0 gives 32 - 2 = 30.
        J = J + D - ((J + 8) >> 4);
        prev = transit;
        sum += J;
        largest = std::max(largest, J);
        count++;
    }
    // count is at least 1 here. Dividing by 16 removes the scale, and multiplying by 10 gives
    // tenths of a ms.
    out.averageX10 = int(sum * 10 / (16 * count));
    out.maxX10 = int(largest * 10 / 16);
    out.averageDelayX10 = AverageDelayX10(sent, r, n, &lost);
    return out;
}

void ProcessVoipResults(VoIPTest* t, VoipSession* s, const char* name)
{
    const int n = int(t->packetsPerTest);
    if (!s->arrays || n <= 0) return;
    const int32_t* r = s->receivedTimes.data();
    const int32_t* sent = s->sentTimes.data();
    s->packetOrder = GetPktOrderMetric(r, n);
    s->maxLostInWindow = GetMaxLostInWindow(r, n, t->lossWindow);
    int lost = 0;
    s->avgDelayX10 = AverageDelayX10(sent, r, n, &lost);
    int received = n - lost, discards = 0;
    int64_t sumD = 0, maxD = 0;
    for (int i = 0; i < n; ++i) {
        if (r[i] == VOIP_NOT_RECEIVED) continue;
        // The deviation of each transit from the average, in 0.1 ms. With an average of 125 and a
        // 40 ms transit, d = 275; against a 20 ms threshold (200), that packet counts as a
        // discard.
        int64_t d = std::llabs(10 * (int64_t(r[i]) - sent[i]) - s->avgDelayX10);
        sumD += d;
        maxD = std::max(maxD, d);
        if (d > 10 * int64_t(t->discardThreshold)) discards++;
    }
    if (t->jitterType == 0) {
        // The mean and the largest absolute deviation, over received packets only.
        s->avgJitterX10 = received ? int(sumD / received) : -1;
        s->maxJitterX10 = received ? int(maxD) : -1;
    } else {
        VoipJitter j = GetRFC3550Jitter(sent, r, n);
        s->avgJitterX10 = j.averageX10;
        s->maxJitterX10 = j.maxX10;
    }
    if (!received) s->avgDelayX10 = 0;
    // Both are hundredths of a percent of all n packets: 3 lost of 150 gives 200, which is 2.00%.
    s->discards = int(NormalDiv(uint32_t(discards), 10000, uint32_t(n)));
    s->loss = int(NormalDiv(uint32_t(lost), 10000, uint32_t(n)));

    AuditLog("\n%s:", name);
    AuditLog("\nPacket Order = %02d.%02d%%\n", s->packetOrder / 100, s->packetOrder % 100);
    AuditLog("Packet Loss  = %02d.%02d%%\n", s->loss / 100, s->loss % 100);
    AuditLog("Discards     = %02d.%02d%%\n", s->discards / 100, s->discards % 100);
    AuditLog("Jitter Max.  = %s%d.%dms\n", X10Sign(s->maxJitterX10), X10Whole(s->maxJitterX10),
             X10Tenths(s->maxJitterX10));
    AuditLog("Jitter Ave.  = %s%d.%dms\n", X10Sign(s->avgJitterX10), X10Whole(s->avgJitterX10),
             X10Tenths(s->avgJitterX10));
    AuditLog("Delay Ave.   = %s%d.%dms\n\n", X10Sign(s->avgDelayX10), X10Whole(s->avgDelayX10),
             X10Tenths(s->avgDelayX10));
}

int getMOSScore(int averageJitterX10, int loss)
{
    // Jitter comes in tenths of a ms and loss in hundredths of a percent. Each factor is piecewise
    // linear, and the smaller one, times 10, is returned. Jitter 200 with loss 50 gives 3.74 and
    // 3.65, so the score is 36.
    double j = averageJitterX10 / 10.0;
    double l = loss / 100.0;
    // A negative jitter, meaning no data, scores 0, as does a loss of -100.
    if (j < 0 || loss == -100) return 0;
    double jitterFactor = j <= 100 ? 4.3 - 0.028 * j : j <= 200 ? 2 - 0.005 * j : 1;
    double lossFactor = l <= 1 ? 4.3 - 1.3 * l : l <= 5 ? 3.5 - 0.5 * l : 1;
    // A hair above the truncation, so that 4.3 x 10 gives 43 and not 42.
    return int(std::trunc(10 * std::min(jitterFactor, lossFactor) + 1e-9));
}

// ---- getters ----------------------------------------------------------------------------

int VoIPTestGetTestGroupId(VoIPTest* h, int* groupId)
{
    return Handles.Call(h, [&](VoIPTest& record) -> int {
        VoIPTest* t = &record;
        if (groupId) *groupId = t->groupId;
        return 0;
    });
}

int VoIPTestGetServerReportId(VoIPTest* h, int* reportId)
{
    return Handles.Call(h, [&](VoIPTest& record) -> int {
        VoIPTest* t = &record;
        if (reportId) *reportId = t->reportId;
        return 0;
    });
}

int VoIPTestGetStatus(VoIPTest* h, int* status)
{
    // Set to 0 before the call, so it still holds 0 if the lambda never runs.
    if (status) *status = 0;
    return Handles.Call(h, [&](VoIPTest& t) {
        if (status) *status = t.status;
        return 0;
    });
}

int VoIPTestGetProgress(VoIPTest* h, int* percent)
{
    return Handles.Call(h, [&](VoIPTest& record) -> int {
        VoIPTest* t = &record;
        // On failure the error code is returned and *percent is left as it was.
        if (t->status == TEST_STATUS_FAILED) return t->lastError;
        int p;
        uint32_t delay = t->ticketDelay;
        // While a ticket delay is set, progress is the share of it already waited: 2000 ms of 8000
        // gives 25. Otherwise it is the mean of the two directions.
        if (delay != 0)
            p = int(std::min<uint32_t>(100, NormalDiv(GetMsTicks() - t->ticketWaitStart, 100, delay)));
        else
            p = std::min(100, (t->upstream.progress + t->downstream.progress) / 2);
        if (percent) *percent = p;
        return 0;
    });
}

namespace {

int Jitter(VoIPTest* h, bool upstream, int* averageX10, int* maxX10)
{
    return Handles.Call(h, [&](VoIPTest& record) -> int {
        VoIPTest* t = &record;
        const VoipSession& s = upstream ? t->upstream : t->downstream;
        // KELM_NO_DATA until the direction has finished its reduction.
        if (!s.done) return KELM_NO_DATA;
        if (averageX10) *averageX10 = s.avgJitterX10;
        if (maxX10) *maxX10 = s.maxJitterX10;
        return 0;
    });
}

int PacketInfo(VoIPTest* h, bool upstream, int* order, int* loss, int* discards)
{
    return Handles.Call(h, [&](VoIPTest& record) -> int {
        VoIPTest* t = &record;
        const VoipSession& s = upstream ? t->upstream : t->downstream;
        if (!s.done) return KELM_NO_DATA;
        if (order) *order = s.packetOrder;
        if (loss) *loss = s.loss;
        if (discards) *discards = s.discards;
        return 0;
    });
}

int Mos(VoIPTest* h, bool upstream, int* mosX10)
{
    return Handles.Call(h, [&](VoIPTest& record) -> int {
        VoIPTest* t = &record;
        const VoipSession& s = upstream ? t->upstream : t->downstream;
        if (mosX10) *mosX10 = s.done ? getMOSScore(s.avgJitterX10, s.loss) : 0;
        return 0;
    });
}

// Per-packet values; the arrays are read only once their direction has finished.
int Detail(VoIPTest* h, bool upstream, bool loss, int* values, int first, int n)
{
    return Handles.Call(h, [&](VoIPTest& record) -> int {
        VoIPTest* t = &record;
        const VoipSession& s = upstream ? t->upstream : t->downstream;
        // The arrays are read only in VOIP_FINISHED, once no thread writes them. Slots past the
        // last packet read -1 for loss and 0 for jitter.
        if (!s.arrays || s.state != VOIP_FINISHED || first < 0 || uint32_t(first) >= t->packetsPerTest)
            return KELM_NO_DATA;
        // With no buffer, the call only reports whether the data is there.
        if (!values) return 0;
        for (int i = 0; i < n; ++i) {
            uint32_t p = uint32_t(first) + uint32_t(i);
            if (p >= t->packetsPerTest) {
                values[i] = loss ? -1 : 0;
                continue;
            }
            // Loss values are 1 for lost, 0 for received. Jitter values are the signed deviation
            // of transit from the average in 0.1 ms, so a 14 ms transit against 125 gives 15; a
            // lost packet gives 0.
            bool lost = s.receivedTimes[p] == VOIP_NOT_RECEIVED;
            if (loss)
                values[i] = lost ? 1 : 0;
            else
                values[i] = lost ? 0 : int(10 * (int64_t(s.receivedTimes[p]) - s.sentTimes[p]) - s.avgDelayX10);
        }
        return 0;
    });
}

}  // namespace

int VoIPTestGetUpstreamJitter(VoIPTest* h, int* averageX10, int* maxX10)
{
    return Jitter(h, true, averageX10, maxX10);
}

int VoIPTestGetDownstreamJitter(VoIPTest* h, int* averageX10, int* maxX10)
{
    return Jitter(h, false, averageX10, maxX10);
}

int VoIPTestGetUpstreamPacketInfo(VoIPTest* h, int* order, int* loss, int* discards)
{
    return PacketInfo(h, true, order, loss, discards);
}

int VoIPTestGetDownstreamPacketInfo(VoIPTest* h, int* order, int* loss, int* discards)
{
    return PacketInfo(h, false, order, loss, discards);
}

int VoIPTestGetMosScore(VoIPTest* h, int* mosX10)
{
    return Mos(h, true, mosX10);
}

int VoIPTestGetDownstreamMosScore(VoIPTest* h, int* mosX10)
{
    return Mos(h, false, mosX10);
}

int VoIPTestGetSIPTiming(VoIPTest* h, int* registerMs, int* inviteMs, int* byeMs)
{
    return Handles.Call(h, [&](VoIPTest& record) -> int {
        VoIPTest* t = &record;
        if (registerMs) *registerMs = t->registerMs;
        if (inviteMs) *inviteMs = t->inviteMs;
        if (byeMs) *byeMs = t->byeMs;
        return 0;
    });
}

int VoIPTestGetSIPALGResult(VoIPTest* h, int* result)
{
    return Handles.Call(h, [&](VoIPTest& record) -> int {
        VoIPTest* t = &record;
        // The ALG result is only given when the ALG test was asked for; otherwise it is -1.
        if (result) *result = (t->sipFlags & SIP_FLAG_ALG) ? t->sipAlgResult : -1;
        return 0;
    });
}

int VoIPTestGetRtt(VoIPTest* h, int* minMs, int* avgMs, int* maxMs, int** samples, int* count)
{
    return Handles.Call(h, [&](VoIPTest& record) -> int {
        VoIPTest* t = &record;
        // The worker fills the result in phase 2; it is read once the test has ended.
        int status = t->status;
        // The RTT result is given only once the test has ended. *samples points into the record's
        // own vector.
        if (!t->rtt || status < TEST_STATUS_COMPLETE) return KELM_NO_DATA;
        if (minMs) *minMs = t->rtt->minimum;
        if (avgMs) *avgMs = t->rtt->average;
        if (maxMs) *maxMs = t->rtt->maximum;
        if (samples) *samples = t->rtt->samples.data();
        if (count) *count = t->rtt->count;
        return 0;
    });
}

int VoIPTestGetUpstreamJitterDetail(VoIPTest* h, int* values, int first, int n)
{
    return Detail(h, true, false, values, first, n);
}

int VoIPTestGetDownstreamJitterDetail(VoIPTest* h, int* values, int first, int n)
{
    return Detail(h, false, false, values, first, n);
}

int VoIPTestGetUpstreamLossDetail(VoIPTest* h, int* values, int first, int n)
{
    return Detail(h, true, true, values, first, n);
}

int VoIPTestGetDownstreamLossDetail(VoIPTest* h, int* values, int first, int n)
{
    return Detail(h, false, true, values, first, n);
}

int VoIPTestStop(VoIPTest* h)
{
    return Handles.Call(h, [&](VoIPTest& record) -> int {
        VoIPTest* t = &record;
        // A record that is not running counts as stopped.
        if (!t->running) return 0;
        AuditLog("Terminating Test\n");
        t->stop = true;
        // Blocks the caller, polling every 20 ms, until the worker clears running.
        while (t->running)
            Suspend(20);
        AuditLog("Test Terminated\n");
        return 0;
    });
}

int VoIPTestDelete(VoIPTest* h)
{
    // Stopped first: the run uses the record until it ends; the record's
    // destructor closes what it holds once the last call on it is done.
    if (int rc = VoIPTestStop(h)) return rc;
    // An unknown handle gives KELM_INVALID_HANDLE.
    return Handles.Take(h) ? 0 : SetTestLastError(KELM_INVALID_HANDLE);
}

VoIPTest::~VoIPTest()
{
    // CloseSession clears each socket, so these calls do nothing to sockets VoIPTestRun has
    // already closed.
    CloseSession(upstream);
    CloseSession(downstream);
    SIPTestClose(&sip);
}

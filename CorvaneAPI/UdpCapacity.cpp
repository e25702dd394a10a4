/*
 * Measures the UDP capacity of one direction by streaming datagrams from or to a test server at
 * chosen rates and reading back the loss. UDPCapacityTestInit publishes a CapacityTest record, and
 * UDPCapacityTestStart runs UDPCapTestRun on its own thread. That run connects (server config,
 * ticket wait, then an info request for the server key and limits), runs `confirmations` pre-tests
 * that raise and lower a rate in bytes/s against the loss thresholds, and streams the highest
 * result as the final test. Each stream goes through CapTestRequestStream, which opens a connected
 * UDP socket and either requests and counts downstream data or sends paced upstream data and
 * downloads the server's result pages. The worker and the getters share the record: both check
 * stop and status, the summary is kept under its mutex, the result getters answer only after
 * states 1 to 6, and Delete stops the run before taking the handle back.
 */
#include "CorvaneAPI/UdpCapacity.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/DataStream.h"
#include "CorvaneAPI/SessionState.h"
#include "CorvaneAPI/SpeedAnalysis.h"
#include "CorvaneAPI/Thread.h"
#include "CorvaneAPI/internal/EngineHandle.h"
#include "CorvaneAPI/internal/UdpCapacityEngine.h"

namespace {

// Datagram types of the capacity protocol; CapTestParseResponse accepts only the five types the
// server sends.
enum : uint16_t {
    DGRAM_DOWNSTREAM_REQUEST = 0x0201,
    DGRAM_DOWNSTREAM_DATA = 0x0202,
    DGRAM_ERROR = 0x0203,
    DGRAM_INFO_REQUEST = 0x0204,
    DGRAM_INFO = 0x0205,
    DGRAM_BEGIN_UPSTREAM = 0x0206,
    DGRAM_UPSTREAM_ACCEPTED = 0x0207,
    DGRAM_UPSTREAM_DATA = 0x0208,
    DGRAM_RESULT_REQUEST = 0x0209,
    DGRAM_RESULT_PAGE = 0x020A,
};

// Follows the stream token in every upstream data datagram, just ahead of the sequence number.
constexpr uint32_t UPSTREAM_MARKER = 0x504B4958;  // "PKIX"
constexpr int REQUEST_STREAM_SIZE = 512;
constexpr int UPSTREAM_REQUEST_STREAM_SIZE = 1024;
constexpr int RATE_CLOSE_ENOUGH = 6250;  // bytes/s: 50 kbit/s
// Each pre-test stream lasts 2 s, a pre-test runs at most 50 cycles, and a loss-free stream is
// followed by a 500 ms pause instead of lossWait.
constexpr int PRETEST_STREAM_MS = 2000;
constexpr int PRETEST_CYCLE_LIMIT = 50;
constexpr int NO_LOSS_PAUSE_MS = 500;

// Never destroyed: detached test threads may still use it while the process exits.
EngineHandles<CapacityTest, CAPACITY_TEST_TAG>& Handles = *new EngineHandles<CapacityTest, CAPACITY_TEST_TAG>;

// The engine keeps its own error and the process-wide one in step.
void Fail(CapacityTest* t, int code)
{
    // Status is written last, so a reader that sees FAILED already finds lastError set.
    t->lastError = code;
    SetTestLastError(code);
    t->status = TEST_STATUS_FAILED;
}

bool StillRunning(int status)
{
    // Only states 1 to 6 count; NONE, COMPLETE, FAILED and TERMINATED are not running.
    return status >= TEST_STATUS_INITIALISING && status <= TEST_STATUS_SENDING_REPORT;
}

// Shared preconditions of the result getters.
int ResultGate(CapacityTest* t)
{
    // A running test gives -1 and a failed one its own error; any other state without final
    // results, a terminated run included, gives KELM_NO_DATA.
    int status = t->status.load();
    if (StillRunning(status)) return -1;
    if (status == TEST_STATUS_FAILED) return t->lastError.load();
    if (!t->finalResultsValid.load()) return KELM_NO_DATA;
    return 0;
}

// Pause that a stop request cuts short.
void StopAwarePause(CapacityTest& t, uint32_t ms)
{
    // Sleeps in slices of at most 50 ms and rechecks stop between them, so a 1000 ms pause is
    // about 20 slices and Stop waits at most about one.
    uint32_t start = GetMsTicks();
    while (!t.stop && GetMsTicks() - start < ms)
        Suspend(std::min<uint32_t>(50, ms - (GetMsTicks() - start)));
}

void Pause(CapacityTest* t, uint32_t ms)
{
    // A pause hook set on the record replaces the stop-aware wait.
    if (t->pause)
        t->pause(*t, ms);
    else
        StopAwarePause(*t, ms);
}

const char* RetryText(bool more)
{
    return more ? "Retrying..." : "";
}

bool OpenStreamSocket(CapacityTest* t)
{
    // Every new socket gets a fresh pseudo-random test id; info replies are accepted only when
    // they echo it.
    t->testId[0] = uint32_t(rand());
    t->testId[1] = GetCurrentTime() * uint32_t(rand());
    const char* name = t->server->dnsName.c_str();
    // The port comes from the server's configuration and is set in UDPCapTestConnect.
    SOCK* s = UdpClientSocket(name, t->port, 0);
    if (!s) return false;
    // A connected socket hears only the server.
    if (::connect(s->sock, reinterpret_cast<sockaddr*>(&s->peer), sizeof s->peer) != 0 || !SetNonBlocking(s, true)) {
        // On a failed connect or non-blocking switch the socket is closed and t->socket stays as
        // it was.
        CloseSocket(s);
        return false;
    }
    t->socket = s;
    return true;
}

void CloseStreamSocket(CapacityTest* t)
{
    // The pointer is cleared so a later call or the destructor does nothing more.
    if (t->socket) CloseSocketOptShutdown(t->socket, false);
    t->socket = nullptr;
}

bool SendDatagram(CapacityTest* t, const uint8_t* data, int len)
{
    // A short send counts as a failure, and nothing is sent without a socket.
    return t->socket && ::send(t->socket->sock, data, size_t(len), 0) == len;
}

// Request header: type, test id and, except in the info request, the server key.
bool BeginRequest(CapacityTest* t, DataOutputStream& os, int size, uint16_t type)
{
    // Zero capacity means no buffer could be had; the whole test is then stopped, not just this
    // request.
    InitDataOutputStream(&os, size);
    if (os.capacity == 0) {
        AuditLog("Fatal Error, abandoning test\n");
        t->stop = true;
        return false;
    }
    // Header layout: 2-byte type, 8-byte test id, then the key learned from the info reply.
    DSwriteUShort(&os, type);
    DSwriteLong(&os, t->testId);
    if (type != DGRAM_INFO_REQUEST) DSwriteData(&os, t->serverKey, CAP_SERVER_KEY_LEN);
    return true;
}

bool SendRequest(CapacityTest* t, DataOutputStream& os)
{
    // The stream is released whether or not the send worked, so the caller must not use os again.
    bool ok = SendDatagram(t, os.buffer, os.length);
    ReleaseDataOutputStream(&os);
    return ok;
}

bool ReadLowWord(DataInputStream* is, uint32_t* out)
{
    // The protocol carries 64-bit values; only the second 32-bit half of the pair is kept.
    uint32_t pair[2];
    if (!DSreadJAVALong(is, pair)) return false;
    *out = pair[1];
    return true;
}

}  // namespace

// ---- creation and settings ---------------------------------------------------

int UDPCapacityTestInit(int direction, CapacityTest** handle, const char* server, int packetSize, int initialKbps,
                        int /*unused1*/, int /*unused2*/, int verbose)
{
    // *handle is null on every failure, and a null handle pointer fails before anything is
    // allocated.
    if (!handle) return SetTestLastError(KELM_INVALID_PARAM);
    *handle = nullptr;
    auto t = std::unique_ptr<CapacityTest>(new (std::nothrow) CapacityTest);
    if (!t) return SetTestLastError(KELM_NO_RESOURCE);
    t->server.reset(NewServerWithDNSName(server ? server : ""));
    if (!t->server) return SetTestLastError(KELM_NO_RESOURCE);
    t->direction = direction;
    // Defaults: 300-byte packets, no initial bandwidth, two confirmations, 1000 ms loss wait, 25%
    // overrun and a 4000 ms final stream.
    t->packetSize = packetSize > 0 ? uint32_t(packetSize) : 300;
    t->initialBandwidth = initialKbps > 0 ? uint32_t(initialKbps) : 0;
    t->confirmations = 2;
    t->lossWait = 1000;
    t->overrunPercent = 25;
    t->finalTestLength = 4000;
    AuditLogApplyVerbose(verbose);
    // The flag is read back after applying, so the engine follows the audit log's effective level.
    t->verbose = AuditLogGetVerbose() != 0;
    // Set before publishing, so a getter on the new handle never sees NONE.
    t->status = TEST_STATUS_INITIALISING;
    *handle = Handles.Publish(std::move(t));
    return 0;
}

int UDPCapacityTestSetLossConfirmation(CapacityTest* h, int confirmations, int lossWaitMs, int significantLoss,
                                       int noLoss)
{
    // A non-positive argument leaves its setting unchanged; significantLoss is then raised to at
    // least noLoss, so significant 50 with noLoss 100 becomes 100 and the slight-loss band of the
    // pre-test is never inverted.
    return Handles.Call(h, [&](CapacityTest& record) -> int {
        CapacityTest* t = &record;
        if (confirmations > 0) t->confirmations = confirmations;
        if (lossWaitMs > 0) t->lossWait = lossWaitMs;
        if (significantLoss > 0) t->significantLoss = significantLoss;
        if (noLoss > 0) t->noLoss = noLoss;
        if (t->significantLoss < t->noLoss) t->significantLoss = t->noLoss;
        return 0;
    });
}

int UDPCapacityTestSetMaxDataRate(CapacityTest* h, int kBytesPerSecond)
{
    return Handles.Call(h, [&](CapacityTest& record) -> int {
        CapacityTest* t = &record;
        // In kilobytes per second; 0, which negatives also give, adds no limit to the server's own
        // bandwidth.
        t->maxDataRate = kBytesPerSecond > 0 ? uint32_t(kBytesPerSecond) : 0;
        return 0;
    });
}

int UDPCapacityTestStart(CapacityTest* h, int wait)
{
    return Handles.Call(h, [&](CapacityTest& record) -> int {
        CapacityTest* t = &record;
        // A second Start while the worker still runs is refused.
        if (t->running) return SetTestLastError(KELM_TEST_BUSY);
        // Per-run state is reset before the thread starts, so progress counts from zero.
        t->stop = false;
        t->streamsRun = 0;
        t->finalRunning = false;
        // StartThread sets running before the thread exists and clears it if creation fails; the
        // worker clears it when it ends. With wait set, this call blocks until the run is over.
        if (!StartThread([t] { UDPCapTestRun(t); }, wait != 0, &t->running)) {
            t->lastError = KELM_THREAD_FAILED;
            t->status = TEST_STATUS_FAILED;
            return SetTestLastError(KELM_THREAD_FAILED);
        }
        return 0;
    });
}

// ---- the worker --------------------------------------------------------------

int CapTestParseResponse(CapacityTest* t, int n)
{
    DataInputStream is;
    InitDataInputStream(&is, t->receiveBuffer, n);
    unsigned short type = 0;
    uint32_t id[2] = {0, 0};
    // Every reply begins with a 2-byte type and an 8-byte test id.
    bool ok = DSreadUShort(&is, &type) && DSreadJAVALong(&is, id);
    bool known = type == DGRAM_DOWNSTREAM_DATA || type == DGRAM_ERROR || type == DGRAM_INFO ||
                 type == DGRAM_UPSTREAM_ACCEPTED || type == DGRAM_RESULT_PAGE;
    // Only info replies must carry this socket's id; other types are accepted with any id.
    if (ok && type == DGRAM_INFO && (id[0] != t->testId[0] || id[1] != t->testId[1])) ok = false;
    if (!ok || !known) {
        AuditLog("Error processing packet type %04x. Last error = %u\n", type, unsigned(t->lastError.load()));
        // 0 tells CapTestGetResponse to drop the datagram and keep waiting.
        return 0;
    }
    switch (type) {
    case DGRAM_DOWNSTREAM_DATA: {
        unsigned seq = 0;
        // The sequence number tells DownstreamProcedure at which index to record this arrival.
        if (DSreadUnsigned(&is, &seq)) t->dataSequence = seq;
        break;
    }
    case DGRAM_ERROR: {
        unsigned code = 0;
        DSreadUnsigned(&is, &code);
        // The server's code replaces lastError; BeginUpstream reads serverErrorSeen to stop
        // retrying, and the pre-test picks its failure message from it.
        t->serverErrorSeen = true;
        t->lastError = int(code);
        AuditLog("server error: %04x, %d\n", type, int(code));
        break;
    }
    case DGRAM_INFO: {
        uint8_t key[CAP_SERVER_KEY_LEN];
        uint32_t xfer = 0, bw = 0;
        unsigned pps = 0;
        if (ReadDataInputStreamObject(&is, key, CAP_SERVER_KEY_LEN) && ReadLowWord(&is, &xfer) &&
            ReadLowWord(&is, &bw) && DSreadUnsigned(&is, &pps)) {
            // The key and limits are taken only when every field was read, so a truncated reply
            // leaves the previous values; the key then goes into every later request header.
            std::memcpy(t->serverKey, key, sizeof key);
            t->serverMaxTransfer = xfer;
            t->serverMaxBandwidth = bw;
            t->serverMaxPacketRate = pps;
            AuditLog(" MaxTransfer   = %d bytes\n MaxBandwidth  = %u bytes per second\n MaxPacketRate = %d pps\n",
                     int(xfer), bw, int(pps));
        } else {
            AuditLog("Error processing packet type %04x. Last error = %u\n", type, unsigned(t->lastError.load()));
            return 0;
        }
        break;
    }
    case DGRAM_UPSTREAM_ACCEPTED:
        // The token names the upstream stream in its data datagrams and result requests.
        DSreadJAVALong(&is, t->streamToken);
        break;
    case DGRAM_RESULT_PAGE: {
        uint32_t elapsed = 0, bytes = 0;
        short loss = 0;
        uint8_t ignored = 0, pages = 0;
        int entries = 0, first = 0;
        bool whole = ReadLowWord(&is, &elapsed) && ReadLowWord(&is, &bytes) && DSreadShort(&is, &loss) &&
                     DSreadByte(&is, &ignored) && DSreadByte(&is, &pages) && DSreadInt(&is, &entries) &&
                     DSreadInt(&is, &first);
        if (whole) {
            t->elapsedStreamTime = elapsed;
            t->bytesReceived = bytes;
            t->loss = loss;
            // The page count only grows, so DownloadUpstreamResults keeps asking until it has
            // every page any reply announced.
            t->resultPages = std::max(t->resultPages, int(pages));
            // Per-packet entries are kept only when records were allocated, which
            // CapTestRequestStream does only with finalFlag set.
            if (pages != 0 && !t->packetRecords.empty()) {
                for (int i = 0; i < entries && whole; ++i) {
                    int time = 0, size = 0;
                    whole = DSreadInt(&is, &time) && DSreadInt(&is, &size);
                    // Entry i belongs to packet first + i: first 200 with 50 entries fills 200 to
                    // 249; indexes outside both limits are skipped.
                    long index = long(first) + i;
                    // The server's indexes are checked against our own array.
                    if (whole && index >= 0 && index < long(t->totalPackets) && index < long(t->packetRecords.size()))
                        t->packetRecords[size_t(index)] = {time, size};
                }
            }
        }
        // A truncated page still returns its type, so the caller counts it as received.
        if (!whole) AuditLog("Out Of Data Error processing upload page (Len = %d)\n", n);
        break;
    }
    }
    return type;
}

CapFirstAdjustment CapTestFirstAdjustment(bool valid, int loss, int rate)
{
    // An invalid stream retries at 90% and is marked failed (100000 gives 90000); loss above
    // 99.00% halves the rate and is marked heavy; otherwise the rate stands.
    if (!valid) return {rate * 9 / 10, true, false};
    if (loss > 9900) return {rate / 2, false, true};
    return {rate, false, false};
}

bool CapTestRatesClose(int bestNoLoss, int lowestLossy)
{
    // Both bounds must be known; close means within 6250 bytes/s, so 120000 and 125000 are close.
    return bestNoLoss != 0 && lowestLossy != 0 && lowestLossy - bestNoLoss <= RATE_CLOSE_ENOUGH;
}

int CapTestReduceRate(int rate, int loss, int bestNoLoss)
{
    // With a loss-free rate known and loss at most 99.99%, the rate is scaled by the delivered
    // share: 100000 at loss 2000 (20%) gives 80000. Otherwise it halves.
    if (bestNoLoss != 0 && loss <= 9999) return int(NormalDiv(uint32_t(rate), uint32_t(10000 - loss), 10000));
    return rate / 2;
}

int UDPCapTestConnect(CapacityTest* t)
{
    // Status goes CONNECTING, then WAITING; each failure returns a code for UDPCapTestRun to
    // record.
    t->status = TEST_STATUS_CONNECTING;
    const char* name = t->server->dnsName.c_str();
    AuditLog("\nGetting Configuration of server '%s'\n", name);
    if (!GetServerConfig(t->server.get())) {
        AuditLog("Failed getting configuration of server '%s'\n", name);
        return KELM_SERVER_UNREACHABLE;
    }
    t->status = TEST_STATUS_WAITING;
    // The capacity port comes from the configuration, so the configuration must be fetched first.
    t->port = t->server->settings.capacityPort;
    AuditLog("Starting capacity test to port %d\n", t->port);
    int refusal = 0;
    // The ticket wait is skipped when IsAppletOrRA is true; it fills ticketDelay and
    // ticketWaitStart, which the progress figure reads.
    if (!IsAppletOrRA() &&
        !WaitTestStartOpt(t->server.get(), &t->ticketDelay, &t->ticketWaitStart, &t->stop, &refusal)) {
        if (refusal == KELM_SERVER_BUSY)
            AuditLog("\nServer '%s' busy\n", name);
        else
            AuditLog("\nServer '%s' did not answer the ticket request\n", name);
        return refusal;
    }
    if (!CapTestRequestServerInfo(t)) {
        AuditLog("Failed to obtain capacity test server info\n");
        return KELM_SERVER_UNREACHABLE;
    }
    return 0;
}

bool CapTestRequestServerInfo(CapacityTest* t)
{
    const char* name = t->server->dnsName.c_str();
    // Up to three attempts, each on a fresh socket with a new test id and up to 4 s of waiting for
    // an info reply; other reply types within that time are skipped.
    for (int attempt = 1; attempt <= 3 && !t->stop; ++attempt) {
        bool ok = false;
        if (OpenStreamSocket(t)) {
            AuditLog("Requesting capacity test server info from %s:%d\n", name, t->port);
            DataOutputStream os;
            if (BeginRequest(t, os, REQUEST_STREAM_SIZE, DGRAM_INFO_REQUEST) && SendRequest(t, os)) {
                uint32_t start = GetMsTicks();
                while (!ok && !t->stop) {
                    uint32_t spent = GetMsTicks() - start;
                    if (spent >= 4000) break;
                    // Passing only the remaining time keeps the whole wait near 4 s however many
                    // stray datagrams arrive.
                    ok = CapTestGetResponse(t, nullptr, int(4000 - spent)) == DGRAM_INFO;
                }
            }
            CloseStreamSocket(t);
        }
        if (ok) return true;
        AuditLog("No response. %s\n", RetryText(attempt < 3));
    }
    return false;
}

int CapTestGetResponse(CapacityTest* t, int* length, int timeoutMs)
{
    uint32_t start = GetMsTicks();
    while (!t->stop && t->socket) {
        uint32_t spent = GetMsTicks() - start;
        if (int64_t(spent) >= timeoutMs) break;
        // Reads in slices of at most 1 s so a stop is seen within a second: a 2500 ms timeout
        // reads for 1000, 1000 and 500 ms.
        uint32_t slice = std::min<uint32_t>(1000, uint32_t(timeoutMs) - spent);
        int n = recvWithTimeOut(t->socket->sock, long(slice / 1000), long(slice % 1000) * 1000, t->receiveBuffer,
                                CAP_RECEIVE_BUFFER);
        // Timeouts, errors and empty reads just retry until the deadline.
        if (n <= 0) continue;
        if (n > 1990) AuditLog("Too much data read\n");
        int type = CapTestParseResponse(t, n);
        if (type == 0) continue;
        if (length) *length = n;
        return type;
    }
    // 0 means a timeout, a stop or no socket.
    return 0;
}

void CapTestSetTotalPackets(CapacityTest* t)
{
    // Packets in the stream: rate × length / 1000, so 100 pps for 2000 ms gives 200.
    t->totalPackets = NormalDiv(t->packetRate, t->streamLength, 1000);
    // A max transfer of 0 means the server sets no limit.
    if (t->serverMaxTransfer != 0 && t->packetSize != 0) {
        // When the server's transfer cap allows fewer packets, the stream is shortened to match:
        // 100000 bytes at 1000-byte packets allows 100, which at 100 pps is 1000 ms.
        uint32_t allowed = t->serverMaxTransfer / t->packetSize;
        if (allowed < t->totalPackets) {
            uint32_t length = t->packetRate ? NormalDiv(allowed, 1000, t->packetRate) : 0;
            AuditLog("Stream length reduced from %dms to %dms by max transfer bytes (%d)\n", int(t->streamLength),
                     int(length), int(t->serverMaxTransfer));
            t->streamLength = length;
            t->totalPackets = allowed;
        }
    }
    // How long the stream may run before it counts as overrun: with the default 25%, 2000 ms gives
    // 2500 ms.
    t->maxStreamTime = (t->overrunPercent + 100) * t->streamLength / 100;
}

namespace {

void DownstreamProcedure(CapacityTest* t)
{
    DataOutputStream os;
    AuditLog("Begin downstream test: PktsPerSec=%d, TotPkts=%d, PktSz=%d\n", int(t->packetRate), int(t->totalPackets),
             int(t->packetSize));
    uint32_t received = 0, firstData = 0, lastData = 0;
    bool gotAny = false;
    // Up to three requests; another is sent only while no data at all has arrived.
    for (int attempt = 1; attempt <= 3 && !gotAny && !t->stop; ++attempt) {
        if (!BeginRequest(t, os, REQUEST_STREAM_SIZE, DGRAM_DOWNSTREAM_REQUEST)) return;
        DSwriteUnsigned(&os, t->packetSize);
        // The packet rate goes twice: clamped to 16 bits in a short field, and whole in a 32-bit
        // one.
        DSwriteUShort(&os, int(std::min<uint32_t>(t->packetRate, 65535)));
        DSwriteUnsigned(&os, t->totalPackets);
        DSwriteUnsigned(&os, t->packetRate);
        uint32_t t0 = GetMsTicks();
        SendRequest(t, os);
        // The first datagram may take up to 5 s; once data flows the allowed gap drops to 1 s, and
        // that gap after the last packet ends the stream.
        int wait = 5000;
        bool attemptData = false;
        while (!t->stop) {
            int len = 0;
            int type = CapTestGetResponse(t, &len, wait);
            if (type == 0) {
                if (!attemptData) AuditLog("Downstream test: no response from server. %s\n", RetryText(attempt < 3));
                break;
            }
            // An error or any other type ends this attempt.
            if (type != DGRAM_DOWNSTREAM_DATA) break;
            uint32_t now = GetMsTicks();
            if (t->bytesReceived == 0) {
                AuditLog("Downstream test: started ok\n");
                firstData = now;
                wait = 1000;
            }
            attemptData = gotAny = true;
            // Arrival time since the request and datagram size go to the record of the server's
            // sequence number; without records, or out of range, nothing is stored.
            if (t->dataSequence < t->packetRecords.size()) t->packetRecords[t->dataSequence] = {int(now - t0), len};
            t->bytesReceived += uint32_t(len);
            ++received;
            lastData = now;
            // A server that never stops is cut off after the overrun and one more wait.
            if (now - t0 > t->maxStreamTime + uint32_t(wait)) break;
        }
    }
    if (!gotAny) AuditLog("Downstream test: no response from server\n\n");
    // A stopped run leaves the stream results invalid.
    if (t->stop) return;
    // Measured from the first to the last arrival, so the delay before the first datagram is left
    // out.
    t->elapsedStreamTime = lastData - firstData;
    if (t->totalPackets > 0) {
        // Loss in hundredths of a percent of the packets asked for: 190 of 200 received gives loss
        // 500 (5.00%); extra datagrams cannot push it below zero.
        uint32_t missing = t->totalPackets - std::min(received, t->totalPackets);
        t->loss = int(NormalDiv(missing, 10000, t->totalPackets));
        t->streamResultsValid = true;
    }
}

bool BeginUpstream(CapacityTest* t)
{
    // Up to three begin requests, each waiting 8 s per reply; stray types are logged and skipped,
    // and an error reply ends the attempt and, through serverErrorSeen, the retries.
    for (int send = 1; send <= 3 && !t->stop; ++send) {
        DataOutputStream os;
        if (!BeginRequest(t, os, UPSTREAM_REQUEST_STREAM_SIZE, DGRAM_BEGIN_UPSTREAM)) return false;
        DSwriteUnsigned(&os, t->packetSize);
        DSwriteUShort(&os, int(std::min<uint32_t>(t->packetRate, 65535)));
        DSwriteUnsigned(&os, t->totalPackets);
        // finalFlag goes to the server as one byte.
        DSwriteByte(&os, t->finalFlag ? 1 : 0);
        DSwriteUnsigned(&os, t->packetRate);
        SendRequest(t, os);
        while (!t->stop) {
            int type = CapTestGetResponse(t, nullptr, 8000);
            if (type == DGRAM_UPSTREAM_ACCEPTED) {
                AuditLog("SendBeginUpstreamPacket: OK\n");
                return true;
            }
            if (type == 0) {
                AuditLog("SendBeginUpstreamPacket: no response [retries=%s]\n", "Retrying");
                break;
            }
            AuditLog("SendBeginUpstreamPacket: ignoring packet type %04x\n", type);
            if (type == DGRAM_ERROR) break;
        }
        if (t->serverErrorSeen) break;  // the server said no: asking again will not help
    }
    return false;
}

void SendUpstreamData(CapacityTest* t)
{
    AuditLog("begin packet ok, sending upstream...\n");
    // Built once; only the sequence number changes between sends.
    const uint32_t seqOffset = 2 + 8 + CAP_SERVER_KEY_LEN + 8 + 4;
    DataOutputStream os;
    // At least packetSize, and always long enough to hold the sequence number.
    InitDataOutputStream(&os, int(std::max(t->packetSize, seqOffset + 4)));
    if (os.capacity == 0) {
        AuditLog("Fatal Error, abandoning test\n");
        t->stop = true;
        return;
    }
    DSwriteUShort(&os, DGRAM_UPSTREAM_DATA);
    DSwriteLong(&os, t->testId);
    DSwriteData(&os, t->serverKey, CAP_SERVER_KEY_LEN);
    DSwriteLong(&os, t->streamToken);
    DSwriteUnsigned(&os, UPSTREAM_MARKER);
    const int size = os.capacity;
    // At least 1 pps, so the schedule never divides by zero.
    const uint32_t rate = std::max<uint32_t>(t->packetRate, 1);
    // Sending gives up after twice the overrun limit, 5000 ms for a 2500 ms limit; packets still
    // unsent are then logged as discarded.
    const uint32_t limit = 2 * t->maxStreamTime;
    const uint32_t s = GetMsTicks();
    uint32_t sent = 0;
    while (sent < t->totalPackets && !t->stop) {
        // Packet n is due n × 1000 / rate ms after the start, so at 250 pps packet 10 is due at 40
        // ms.
        uint32_t due = uint32_t(uint64_t(sent) * 1000 / rate);
        uint32_t spent = GetMsTicks() - s;
        if (spent > limit) break;
        if (spent < due) {
            // Sleep through long gaps, yield through the last milliseconds.
            if (due - spent > 2)
                Suspend(1);
            else
                std::this_thread::yield();
            continue;
        }
        os.buffer[seqOffset] = uint8_t(sent >> 24);
        os.buffer[seqOffset + 1] = uint8_t(sent >> 16);
        os.buffer[seqOffset + 2] = uint8_t(sent >> 8);
        os.buffer[seqOffset + 3] = uint8_t(sent);
        // A failed send keeps the same sequence number and tries again.
        if (SendDatagram(t, os.buffer, size))
            ++sent;
        else
            std::this_thread::yield();
    }
    uint32_t took = GetMsTicks() - s;
    ReleaseDataOutputStream(&os);
    AuditLog("%d packets sent in %dms\n", int(sent), int(took));
    if (sent < t->totalPackets) AuditLog("%d packets discarded at %ums\n", int(t->totalPackets - sent), took);
}

bool DownloadUpstreamResults(CapacityTest* t)
{
    AuditLog("Sending upstream complete, downloading results...\n");
    Pause(t, 1000);
    // Starts at one page; each reply may raise resultPages, which lengthens this loop.
    t->resultPages = 1;
    for (int page = 0; page < t->resultPages && !t->stop; ++page) {
        bool got = false;
        // Each page gets up to four requests, a second apart, each waiting up to 5 s for a result
        // page.
        for (int attempt = 1; attempt <= 4 && !got && !t->stop; ++attempt) {
            DataOutputStream os;
            if (!BeginRequest(t, os, UPSTREAM_REQUEST_STREAM_SIZE, DGRAM_RESULT_REQUEST)) return false;
            DSwriteLong(&os, t->streamToken);
            DSwriteByte(&os, page);
            SendRequest(t, os);
            while (!t->stop) {
                int type = CapTestGetResponse(t, nullptr, 5000);
                if (type == DGRAM_RESULT_PAGE) {
                    got = true;
                    break;
                }
                if (type == 0) {
                    AuditLog("SendRequestUpstreamResult: no response\n");
                    break;
                }
                AuditLog("SendRequestUpstreamResult: ignoring packet type %04x\n", type);
            }
            if (!got && attempt < 4) Pause(t, 1000);
        }
        if (!got) {
            AuditLog("Failed to downloaded results\n");
            return false;
        }
    }
    if (t->stop) return false;
    AuditLog("Results downloaded ok\n");
    return true;
}

void UpstreamProcedure(CapacityTest* t)
{
    AuditLog("Begin upstream test: PktsPerSec=%d, TotPkts=%d, PktSz=%d\n", int(t->packetRate), int(t->totalPackets),
             int(t->packetSize));
    if (!BeginUpstream(t)) {
        if (t->stop) return;
        AuditLog("SendBeginUpstreamPacket: failed\n");
        AuditLog("Upstream test: no response from server\n\n");
        return;
    }
    SendUpstreamData(t);
    if (t->stop) return;
    // Stream results count only once every result page has arrived.
    if (DownloadUpstreamResults(t)) t->streamResultsValid = true;
}

// Opens the socket and runs the datagram exchange of one stream; false when
// no socket could be had.
bool NetworkExchange(CapacityTest& t)
{
    if (!OpenStreamSocket(&t)) {
        AuditLog("Failed to create UDP socket\n");
        // This is the only exchange failure that leaves no summary row: CapTestRequestStream
        // returns early on it.
        t.lastError = KELM_SOCKET_FAILED;
        SetTestLastError(KELM_SOCKET_FAILED);
        return false;
    }
    if (t.streamMode == CAP_STREAM_DOWN)
        DownstreamProcedure(&t);
    else
        UpstreamProcedure(&t);
    return true;
}

}  // namespace

void CapTestRequestStream(CapacityTest* t)
{
    // Per-stream figures and errors are cleared so each stream's outcome stands alone.
    t->serverErrorSeen = false;
    t->streamResultsValid = false;
    t->elapsedStreamTime = 0;
    t->bytesReceived = 0;
    t->loss = 0;
    t->lastError = 0;
    SetTestLastError(0);
    t->packetRecords.clear();
    // Sets totalPackets and maxStreamTime, which the exchange reads.
    CapTestSetTotalPackets(t);
    // Direction 1 is upstream, split into final and pre-test modes; any other direction is
    // downstream.
    t->streamMode = t->direction == 1 ? (t->finalFlag ? CAP_STREAM_UP_FINAL : CAP_STREAM_UP) : CAP_STREAM_DOWN;
    // Only a stream with finalFlag set keeps per-packet records, at most CAP_MAX_PACKET_RECORDS,
    // and entries never filled stay {0, 0}.
    if (t->finalFlag) t->packetRecords.assign(std::min(t->totalPackets, CAP_MAX_PACKET_RECORDS), _PktInfo{0, 0});
    // An exchange hook on the record, when set, replaces the network exchange.
    bool exchanged = t->exchange ? t->exchange(*t) : NetworkExchange(*t);
    // Without an exchange no summary row is written, but the stream still counts toward progress.
    if (!exchanged) {
        CloseStreamSocket(t);
        t->streamsRun++;
        return;
    }

    int achieved = 0;
    // A rate needs valid results, some bytes and a nonzero time.
    if (t->streamResultsValid && t->bytesReceived != 0 && t->elapsedStreamTime != 0) {
        uint32_t packets = t->bytesReceived / t->packetSize;
        uint32_t ppsX10 = NormalDiv(packets, 10000, t->elapsedStreamTime);
        AuditLog("%d bytes (%d packets) received in %dms (%d.%d PktsPerSec)\n", int(t->bytesReceived), int(packets),
                 int(t->elapsedStreamTime), int(ppsX10 / 10), int(ppsX10 % 10));
        // In bits per second: 250000 bytes in 2000 ms gives 1000000.
        achieved = int(double(t->bytesReceived) * 8000.0 / t->elapsedStreamTime);
    }
    t->achievedBandwidth = achieved;
    // -1 marks no rate; the summary rows and the current-rate getter read it.
    t->achievedOrNone = achieved > 0 ? achieved : -1;
    uint32_t packets = t->bytesReceived / t->packetSize;
    // Packets per second: 200 packets over 2000 ms gives 100.
    t->achievedPacketRate = packets && t->elapsedStreamTime ? NormalDiv(packets, 1000, t->elapsedStreamTime) : 0;
    {
        std::lock_guard<std::mutex> lock(t->summaryMutex);
        // Every stream that reached an exchange adds a row of target bits/s, achieved bits/s or
        // -1, and loss; the mutex lets the summary getters read while the run appends.
        t->summary.push_back({int(t->targetBandwidth), t->achievedOrNone.load(), t->loss});
    }
    CloseStreamSocket(t);
    t->streamsRun++;
}

int UDPCapTestPreTest(CapacityTest* t, int startRate, int maxRate)
{
    // Rates are in bytes/s. N is the highest rate with loss at most noLoss, S the highest below
    // significantLoss, L the lowest rate seen with loss, and R the result, negative until decided;
    // U picks the larger or smaller of N and L when R is never set.
    int N = 0, S = 0, L = 0, R = -1;
    bool U = true;
    int cycle = 0;
    int a = startRate;
    bool ending = false;
    // Ends on stop, a decided result, a status other than TESTING (Fail sets FAILED) or an ending
    // flag.
    while (!t->stop && R < 0 && t->status == TEST_STATUS_TESTING && !ending) {
        // The search ends once the loss-free and lossy rates lie within 50 kbit/s of each other.
        if (CapTestRatesClose(N, L)) break;
        ++cycle;
        t->streamLength = PRETEST_STREAM_MS;
        // 125000 bytes/s at 1000-byte packets gives 125 pps; a rate below one packet per second
        // fails the test.
        t->packetRate = uint32_t(a) / t->packetSize;
        if (t->packetRate == 0) {
            AuditLog("Packet rate too low - test failed\n");
            Fail(t, KELM_INVALID_PARAM);
            break;
        }
        t->targetBandwidth = uint32_t(8 * int64_t(a));
        AuditLog("\n--------------------------------------------------------\n");
        AuditLog("Cycle %d\nAttempt to stream bandwidth: %ubps (%d pkts/sec, %d bytes/pkt)...\n", cycle,
                 t->targetBandwidth, int(t->packetRate), int(t->packetSize));
        CapTestRequestStream(t);
        const int l = t->loss;
        // Chosen before the figures change: 500 ms after a loss-free stream, lossWait after any
        // loss.
        const uint32_t pauseMs = l < 1 ? NO_LOSS_PAUSE_MS : uint32_t(t->lossWait);
        if (t->verbose && t->achievedBandwidth > 0)
            AuditLog("Achieved %dkbps with loss=%d.%02d%%\n", t->achievedBandwidth / 1000, l / 100, l % 100);

        // m is the rate for the next cycle, starting from the first adjustment.
        CapFirstAdjustment first = CapTestFirstAdjustment(t->streamResultsValid, l, a);
        int m = first.next;
        // A failed stream marks this rate as lossy; if its 90% retry would fall below the best
        // loss-free rate, that rate is the result.
        if (first.failed) {
            AuditLog(t->serverErrorSeen ? "Cannot measure bandwidth - the server does not support testing this fast\n"
                                        : "Speed test failed to complete\n");
            U = false;
            L = a;
            if (m < N) {
                R = N;
                break;
            }
        } else if (first.heavyLoss) {
            L = a;
            U = false;
        }

        bool raise = false;
        // Loss at most noLoss raises N and the rate; loss below significantLoss raises S but
        // raises the rate only once N is known; higher loss records the lowest lossy rate and,
        // with N known, makes it the result.
        if (l <= t->noLoss) {
            if (m > N) {
                AuditLog("MaxBwWithNoLoss = %d\n", 8 * m);
                N = m;
            }
            raise = true;
        } else if (l < t->significantLoss) {
            if (S == 0 || m > S) {
                AuditLog("MaxBwWithSlightLoss = %d\n", 8 * m);
                S = m;
            }
            raise = N != 0;
        } else {
            if (N > 0 || S > 0) {
                U = true;
                if (L == 0 || m < L) {
                    AuditLog("MinBwWithLoss = %d\n", 8 * m);
                    L = m;
                }
            }
            if (N > 0) {
                R = L;
                break;
            }
        }

        if (raise) {
            if (m < maxRate) {
                // A stream whose elapsed time reached the overrun limit ends the search with the
                // current rate as the result.
                if (t->elapsedStreamTime < t->maxStreamTime) {
                    // Raised by 20% and capped at maxRate: 100000 becomes 120000.
                    m = int(std::min<int64_t>(int64_t(m) * 12 / 10, maxRate));
                } else {
                    AuditLog("Buffering or device limit detected. Elapsed stream time (%dms) exceeds max stream "
                             "time (%dms)\n",
                             int(t->elapsedStreamTime), int(t->maxStreamTime));
                    R = m;
                    ending = true;
                }
            } else {
                AuditLog("Bandwidth limit reached (%dbps)\n", 8 * maxRate);
                // At maxRate the result is maxRate, and bandwidthLimitReached also ends the
                // confirmations in UDPCapTestRun.
                R = maxRate;
                t->bandwidthLimitReached = true;
            }
            // Raising past a known lossy rate ends the search.
            if (!ending && L > 0 && m > L) ending = true;
        } else {
            // Any other case reduces the rate, and dropping below the best loss-free rate ends the
            // search.
            m = CapTestReduceRate(m, l, N);
            if (m < N) ending = true;
        }

        // A rate reduced to 0 ends the search.
        if (m == 0) {
            AuditLog("No data received - check packet size\n");
            ending = true;
        }
        // The bounds are published every cycle; UDPCapTestRun seeds the next pre-test from them.
        t->bestNoLossRate = N;
        t->bestSlightLossRate = S;
        t->lowestLossyRate = L;
        if (!ending && R <= 0) {
            if (cycle >= PRETEST_CYCLE_LIMIT) {
                AuditLog("Capacity Pre-test iteration limit reached. Check initial bandwidth\n");
                R = m;
                ending = true;
            } else {
                AuditLog("Test bandwidth: %ld, %ld\n", 8L * N, 8L * L);
            }
        }
        // On stop the status becomes TERMINATED, which ends the loop and skips the final choice;
        // otherwise the cycle's pause runs, cut short by a stop.
        if (t->stop) {
            t->status = TEST_STATUS_TERMINATED;
            t->lastError = KELM_TERMINATED;
            SetTestLastError(KELM_TERMINATED);
        } else {
            Pause(t, pauseMs);
        }
        a = m;
    }
    t->bestNoLossRate = N;
    t->bestSlightLossRate = S;
    t->lowestLossyRate = L;
    // With no loss-free rate, the slight-loss rate takes N's place; the published bounds keep the
    // real N.
    if (N == 0) N = S;
    if (t->status == TEST_STATUS_TERMINATED) return R;
    // An undecided result with N 100000 and L 130000 gives 130000 when U is true and 100000 when
    // it is false.
    if (R <= 0) R = U ? std::max(N, L) : std::min(N, L);
    if (R > 0)
        AuditLog("Capacity pre-test result is %dbps\n", 8 * R);
    else
        AuditLog("Capacity pre-test failed\n");
    return R;
}

void UDPCapTestRun(CapacityTest* t)
{
    // A connect hook on the record, when set, replaces UDPCapTestConnect.
    int rc = t->connect ? t->connect(*t) : UDPCapTestConnect(t);
    if (rc != 0) {
        // A failure during a stop is recorded as KELM_TERMINATED, and Fail then leaves the status
        // at FAILED.
        if (t->stop && t->status != TEST_STATUS_FAILED) {
            t->status = TEST_STATUS_TERMINATED;
            rc = KELM_TERMINATED;
        }
        Fail(t, rc);
    } else {
        // max is in bytes/s: the server's bandwidth, lowered by maxDataRate (kB/s × 1000) when
        // that is set.
        int64_t max = t->serverMaxBandwidth;
        if (t->maxDataRate != 0) max = std::min<int64_t>(max, 1000 * int64_t(t->maxDataRate));
        // 2000 kbps with max 125000 bytes/s gives min(2000000, 1000000) = 1000000 bit/s.
        int64_t start = std::min<int64_t>(1000 * int64_t(t->initialBandwidth), 8 * max);  // bit/s
        // Keeps packetSize nonzero for the divisions by it that follow.
        if (t->packetSize == 0) t->packetSize = 1000;
        AuditLog("Max data rate = %d bytes per second\n", int(1000 * t->maxDataRate));
        if (start / 1000 == t->initialBandwidth)
            AuditLog("Initial bandwidth =  %dkbps\n", int(t->initialBandwidth));
        else
            AuditLog("Initial bandwidth limited to %dkbps by data rate limit\n", int(start / 1000));
        AuditLog("Packet size =  %d bytes\n", int(t->packetSize));
        AuditLog("Max packet rate = %d (%u kbps)\n", int(t->serverMaxPacketRate),
                 unsigned((uint64_t(t->packetSize) * t->serverMaxPacketRate * 8 + 500) / 1000));
        AuditLog("Significant loss is %d.%02d%%\n", t->significantLoss / 100, t->significantLoss % 100);
        AuditLog("No loss is %d.%02d%%\n", t->noLoss / 100, t->noLoss % 100);
        AuditLog("Delay after loss is %dms\n", t->lossWait);
        AuditLog("Pre-test confirmations = %d\n", t->confirmations);
        // The server's packet-rate cap also bounds the rate: 1000-byte packets at 500 pps cap it
        // at 500000 bytes/s.
        int64_t byPacketRate = int64_t(t->packetSize) * t->serverMaxPacketRate;
        if (byPacketRate < max) {
            AuditLog("MaxPacketRate (%d) reduces MaxBandwidth to %d bps\n", int(t->serverMaxPacketRate),
                     int(byPacketRate));
            max = byPacketRate;
        }
        // Capped so 8 × maxRate still fits in an int.
        const int maxRate = int(std::min<int64_t>(max, INT32_MAX / 8));

        t->finalResultsValid = 0;
        t->status = TEST_STATUS_TESTING;
        int M = 0;
        // From here on the rate is in bytes/s.
        int rate = int(start / 8);
        // Each pre-test starts from the best rate the previous one found, or from half the
        // previous start when it found none; M keeps the highest result.
        for (int i = 1;
             i <= t->confirmations && !t->stop && t->status == TEST_STATUS_TESTING && !t->bandwidthLimitReached; ++i) {
            AuditLog("\nUDP Capacity pretest %d of %d\n", i, t->confirmations);
            int r = UDPCapTestPreTest(t, rate, maxRate);
            M = std::max(M, r);
            rate = t->bestNoLossRate > 0       ? t->bestNoLossRate
                   : t->bestSlightLossRate > 0 ? t->bestSlightLossRate
                   : r > 0                     ? r
                                               : rate / 2;
        }
        if (t->status == TEST_STATUS_TESTING && !t->stop) {
            // No positive pre-test result fails with KELM_NO_DATA.
            if (M <= 0) {
                AuditLog("Failed to measure line capacity\n");
                Fail(t, KELM_NO_DATA);
            } else {
                t->targetBandwidth = uint32_t(8 * int64_t(M));
                // The final stream runs at M for finalTestLength ms (4000 by default) and records
                // each packet.
                t->streamLength = t->finalTestLength;
                t->packetRate = uint32_t(M) / t->packetSize;
                AuditLog("\nFinal test with bandwidth = %ubps\n", t->targetBandwidth);
                // finalStart and finalRunning drive the last quarter of the progress figure.
                t->finalStart = GetMsTicks();
                t->finalRunning = true;
                t->finalFlag = true;
                CapTestRequestStream(t);
                if (!t->stop) {
                    if (!t->streamResultsValid) {
                        AuditLog("Failed to measure line capacity\n");
                        Fail(t, KELM_NO_DATA);
                    } else {
                        int achieved = t->achievedOrNone;
                        t->achievedBandwidth = achieved;
                        if (achieved > 0)
                            AuditLog("Final reading: Achieved %uKbps with loss=%0.3f%%\n", unsigned(achieved / 1000),
                                     t->loss / 100.0);
                        else
                            AuditLog("Final test failed to measure bandwidth\n");
                        // QoS comes from the per-packet records of the final stream.
                        t->qosX10 = GetQosX10(t->packetRecords.data(), int(t->packetRecords.size()), 0, 5);
                        t->finalResultsValid = 1;
                        if (achieved > 0)
                            AuditLog("UDP %s capacity is around %dKbps at %d bytes per packet\n",
                                     t->direction == 1 ? "upstream" : "downstream", achieved / 1000,
                                     int(t->packetSize));
                        {
                            std::lock_guard<std::mutex> lock(t->summaryMutex);
                            // The summary rows are split into three parallel arrays, which
                            // UDPCapacityTestGetTestDetail hands out as pointers.
                            for (const CapacitySummaryEntry& e : t->summary) {
                                t->summaryTargets.push_back(e.target);
                                t->summaryAchieved.push_back(e.achieved);
                                t->summaryLosses.push_back(unsigned(e.loss));
                            }
                        }
                        // Last: the arrays above are complete before a reader sees 7.
                        t->status = TEST_STATUS_COMPLETE;
                    }
                }
                t->finalRunning = false;
            }
        }
    }
    // Runs on every path: the socket and this thread's audit chain are closed before running is
    // cleared, so Stop returns only after both.
    CloseStreamSocket(t);
    CloseThreadAudit();
    t->running = false;  // the record may be freed from here on
}

// ---- getters ------------------------------------------------------------------

int UDPCapacityTestGetStatus(CapacityTest* h, int* status)
{
    // Zeroed first, so it reads 0 if the call never reaches the record.
    if (status) *status = 0;
    return Handles.Call(h, [&](CapacityTest& t) {
        if (status) *status = t.status;
        return 0;
    });
}

int UDPCapacityTestGetProgress(CapacityTest* h, int* percent)
{
    return Handles.Call(h, [&](CapacityTest& record) -> int {
        CapacityTest* t = &record;
        // During a ticket wait, the share of the delay spent (at most 100); in the final stream,
        // 75 plus up to 25 by elapsed share, so 2000 ms into 4000 ms gives 87; otherwise 10 per
        // stream run, at most 75.
        if (t->status == TEST_STATUS_FAILED) return t->lastError;
        int p;
        uint32_t now = GetMsTicks();
        uint32_t delay = t->ticketDelay;
        if (delay != 0) {
            p = int(std::min<uint32_t>(100, NormalDiv(now - t->ticketWaitStart, 100, delay)));
        } else if (t->finalRunning) {
            uint32_t length = std::max<uint32_t>(t->finalTestLength, 1);
            p = int(std::min<uint64_t>(100, uint64_t(now - t->finalStart) * 25 / length + 75));
        } else {
            p = std::min(75, t->streamsRun * 10);
        }
        if (percent) *percent = p;
        return 0;
    });
}

int UDPCapacityTestGetLastResult(CapacityTest* h, int* kbps, int* qosX10, int* reserved1, int* reserved2)
{
    return Handles.Call(h, [&](CapacityTest& record) -> int {
        CapacityTest* t = &record;
        if (int rc = ResultGate(t)) return rc;
        int bw = t->achievedBandwidth;
        // achievedBandwidth is in bits/s; kbps is 0 when no rate was measured.
        if (kbps) *kbps = bw > 0 ? bw / 1000 : 0;
        if (qosX10) *qosX10 = t->qosX10;
        if (reserved1) *reserved1 = t->reserved1;
        if (reserved2) *reserved2 = t->reserved2;
        return 0;
    });
}

int UDPCapacityTestGetCurrentBW(CapacityTest* h, int* kbps)
{
    return Handles.Call(h, [&](CapacityTest& record) -> int {
        CapacityTest* t = &record;
        if (t->status == TEST_STATUS_FAILED) return t->lastError;
        // In kbps and readable mid-run, with -1 until a stream reaches at least 1 kbps.
        int value = t->achievedOrNone / 1000;
        if (kbps) *kbps = value < 1 ? -1 : value;
        return 0;
    });
}

int UDPCapacityTestGetPacketSize(CapacityTest* h, int* packetSize)
{
    return Handles.Call(h, [&](CapacityTest& record) -> int {
        CapacityTest* t = &record;
        if (packetSize) *packetSize = int(t->packetSize);
        return 0;
    });
}

int UDPCapacityTestGetDataTimes(CapacityTest* h, int* count, const _PktInfo** records)
{
    return Handles.Call(h, [&](CapacityTest& record) -> int {
        CapacityTest* t = &record;
        if (int rc = ResultGate(t)) return rc;
        if (count) *count = int(t->packetRecords.size());
        // The pointer is into the record's own array, which the next stream of a new run clears.
        if (records) *records = t->packetRecords.empty() ? nullptr : t->packetRecords.data();
        return 0;
    });
}

int UDPCapacityTestGetTestDetail(CapacityTest* h, int** target, int** achieved, unsigned** loss, int* count)
{
    // Zeroed first, so it reads 0 if the call fails.
    if (count) *count = 0;
    return Handles.Call(h, [&](CapacityTest& record) -> int {
        CapacityTest* t = &record;
        if (int rc = ResultGate(t)) return rc;
        // Pointers into arrays the record owns.
        if (target) *target = t->summaryTargets.data();
        if (achieved) *achieved = t->summaryAchieved.data();
        if (loss) *loss = t->summaryLosses.data();
        if (count) *count = int(t->summaryTargets.size());
        return 0;
    });
}

int UDPCapacityTestGetSummaryDataCount(CapacityTest* h, int* count)
{
    return Handles.Call(h, [&](CapacityTest& record) -> int {
        CapacityTest* t = &record;
        // Also answers mid-run; the lock orders this read with the run's appends.
        std::lock_guard<std::mutex> lock(t->summaryMutex);
        if (count) *count = int(t->summary.size());
        return t->summary.empty() ? KELM_NO_DATA : 0;
    });
}

int UDPCapacityTestGetSummaryTestData(CapacityTest* h, int index, int* target, int* achieved, int* loss)
{
    return Handles.Call(h, [&](CapacityTest& record) -> int {
        CapacityTest* t = &record;
        std::lock_guard<std::mutex> lock(t->summaryMutex);
        if (t->summary.empty()) return KELM_NO_DATA;
        // The index must lie within 0 to count - 1.
        if (index < 0 || size_t(index) >= t->summary.size()) return KELM_INVALID_PARAM;
        const CapacitySummaryEntry& e = t->summary[size_t(index)];
        if (target) *target = e.target;
        if (achieved) *achieved = e.achieved;
        if (loss) *loss = e.loss;
        return 0;
    });
}

int UDPCapacityTestStop(CapacityTest* h)
{
    return Handles.Call(h, [&](CapacityTest& record) -> int {
        CapacityTest* t = &record;
        AuditLog("Terminating Test\n");
        // Every loop checks the flag; Stop then polls every 20 ms until the worker clears running,
        // and returns at once when no run is active.
        t->stop = true;
        while (t->running)
            Suspend(20);
        AuditLog("Test Terminated\n");
        return 0;
    });
}

int UDPCapacityTestDelete(CapacityTest* h)
{
    // Stopped first: the run uses the record until it ends; the record's
    // destructor closes its socket once the last call on it is done.
    if (int rc = UDPCapacityTestStop(h)) return rc;
    // Once stopped, the handle is taken back, so a second Delete finds no record.
    return Handles.Take(h) ? 0 : SetTestLastError(KELM_INVALID_HANDLE);
}

CapacityTest::~CapacityTest()
{
    // Closes the socket if a run left one open.
    CloseStreamSocket(this);
}

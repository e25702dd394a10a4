/*
 * Runs a TCP speed test against one server per handle. A start launches a run thread that reads
 * the server's configuration, waits for a start ticket, times round trips and may run a
 * one-session pre-test to choose the session count. It then runs the sessions in parallel: each
 * connects by socket or HTTP, downloads or uploads filler for the duration into shared
 * per-millisecond totals, and afterwards collects ACM statistics or the upload report. The run
 * thread reduces the totals to bandwidth, QoS, pauses and percentiles and publishes COMPLETE.
 * Result getters read only then, setters work only while idle, and a stop waits for the run thread
 * to end.
 */
#include "CorvaneAPI/TcpSpeedTest.h"

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <type_traits>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/Config.h"
#include "CorvaneAPI/Http.h"
#include "CorvaneAPI/LoadProbe.h"
#include "CorvaneAPI/Net.h"
#include "CorvaneAPI/Reports.h"
#include "CorvaneAPI/RttTest.h"
#include "CorvaneAPI/Server.h"
#include "CorvaneAPI/SessionState.h"
#include "CorvaneAPI/SpeedAnalysis.h"
#include "CorvaneAPI/TcpQuality.h"
#include "CorvaneAPI/Thread.h"
#include "CorvaneAPI/internal/EngineHandle.h"
#include "CorvaneAPI/internal/TransferMeter.h"
#include "CorvaneAPI/internal/UploadReport.h"

namespace {

constexpr uint32_t kSpeedTestValid = 0x9FA36183;
constexpr int kDefaultDuration = 8000;  // ms
// Per-session byte limit: once any session has counted this many bytes, the shared end flag stops
// every session. A positive server limit replaces it when the run starts.
constexpr long long kDefaultTransferLimit = 102000000;
constexpr int kFillerSize = 65535;          // the shared filler block
constexpr int kReceiveBufferSize = 131072;  // per download session; one read takes what lies ready
constexpr int kPassTimeoutMs = 100;         // longest wait of one send or receive
constexpr int kNotSentLimit = 131072;       // upload bytes queued beyond the window
constexpr int kConnectTimeoutMs = 10000;
constexpr int kReportTimeoutMs = 60000;
constexpr int kStatsTimeoutMs = 10000;

constexpr char kStopText[] = "**STOP**";  // sent without its NUL
// Matched byte by byte against the download stream after the stop text; the statistics begin right
// after its last byte.
constexpr unsigned char kAcmMarker[8] = {1, 2, 3, 4, 5, 6, 7, 8};

struct SpeedTest;

// One connection of the test. CreateTestSessions makes these in an array, each runs on its own
// thread or on the run thread, and all are freed with the array when the run ends.
struct SpeedTestSession {
    SOCK* socket = nullptr;
    SpeedTest* engine = nullptr;
    int index = 0;
    long long bytes = 0;  // counted in the measured phase
    bool http = false;
    KeyValState parse{};
    QualityMetrics quality;
    std::string uploadId;         // at most 19 characters
    HttpUploadReport httpReport;  // the HTTP upload report being read
    // True while the session's thread runs. WaitTestSessions polls it, and session 0 sets it by
    // hand because it runs on the run thread.
    std::atomic<bool> running{false};
    std::unique_ptr<char[]> receiveBuffer;
    std::vector<int> tcpRttUs;  // TCP_INFO round trips taken during the transfer, within its reserve
};

// One test per handle: configuration set while idle, live counters shared by the session threads,
// and results written by the run thread.
struct SpeedTest {
    ~SpeedTest()
    {
        DeleteRttResult(rttBeforeResult);
        DeleteRttResult(rttAfterResult);
        DeleteRttResult(rttCombined);
    }
    uint32_t tag = 0;  // kSpeedTestValid while the handle is live
    std::atomic<bool> running{false};
    std::atomic<bool> stopRequested{false};

    ServerPtr server;
    sockaddr_in testEndpoint{};
    sockaddr_in httpEndpoint{};
    std::unique_ptr<SpeedTestSession[]> sessions;
    int sessionCount = 0;
    uint16_t downloadPort = 0;
    uint16_t uploadPort = 0;
    long long transferLimit = kDefaultTransferLimit;
    // When non-zero, each completed session fetches the server's TCP statistics after its
    // transfer.
    int acmVersion = 0;
    std::atomic<int> state{TEST_STATUS_INITIALISING};
    std::atomic<int> lastError{0};  // this instance's own last error
    // 0 downloads and 1 uploads; TcpSpeedTestInit accepts nothing else.
    int direction = 0;
    std::atomic<int> duration{kDefaultDuration};  // ms; a run cut short by the end flag shortens it
    int receiveBuffer = 0;
    int sendBuffer = 0;
    // Number of RTT tests before the transfer; 0 skips the series.
    int rttBefore = 5;
    int rttAfter = 0;
    int testType = 0;
    int sessionsWanted = 1;
    int sessionsUsed = 0;
    // 0 keeps to the socket protocol, 1 falls back to HTTP when a socket connect fails, and 2 uses
    // HTTP from the start.
    int httpSetting = 0;
    int loadProbeMs = 0;  // 0: no probes during the transfer
    std::atomic<int> transfersLeft{0};  // sessions whose transfer loop has not ended
    // Filled while WaitTestStartOpt waits for a start; progress is derived from them while
    // waitLength is non-zero.
    std::atomic<uint32_t> waitLength{0};
    std::atomic<uint32_t> waitStart{0};

    // Results, written by the run thread before it publishes state 7.
    int achievedBandwidth = 0;  // kbit/s
    int rateSpan = 0;           // ms the achieved bandwidth divides by
    int lineSpeed = -1;         // kbit/s
    int routeSpeed = -1;        // kbit/s
    int longestPause = -1;      // ms
    int averagePause = -1;      // ms
    int qos = -1;               // tenths of a percent
    std::atomic<bool> httpUsed{false};
    bool resultsValid = false;
    std::atomic<bool> sessionFailed{false};
    PercentileResults percentiles;
    RttResult* rttBeforeResult = nullptr;  // the three are freed by the destructor
    RttResult* rttAfterResult = nullptr;
    RttResult* rttCombined = nullptr;
    std::vector<_PktInfo> dataTimes;
    int validCount = 0;  // length of the valid run at the head of dataTimes
    QualityMetrics quality;
    std::vector<LoadProbeSample> idleProbes, loadedProbes;
    LoadProbeFigures loadFigures;

    // Shared by the sessions while they run.
    std::atomic<int> currentBandwidth{-1};  // kbit/s
    TransferTotals totals;
};

// Never destroyed: detached test threads may still delete handles while the process exits.
EngineHandles<SpeedTest, kSpeedTestValid>& Handles = *new EngineHandles<SpeedTest, kSpeedTestValid>;

const SpeedTest* Record(const void* handle)
{
    return static_cast<const SpeedTest*>(handle);
}

int ServerHttpPort(const SpeedTest* t)
{
    return t->server ? t->server->httpPort : 80;
}

const char* ServerName(const SpeedTest* t)
{
    return t->server ? t->server->dnsName.c_str() : "";
}

void Fail(SpeedTest* t, int error)
{
    // The error is stored before the state, so a reader that sees FAILED finds this error in
    // lastError.
    t->lastError.store(error);
    SetTestLastError(error);
    t->state.store(TEST_STATUS_FAILED);
}

// A failure that keeps the last error as it was.
void FailQuietly(SpeedTest* t)
{
    // Copies into this instance the last error set by the call that failed.
    t->lastError.store(GetTestLastError());
    t->state.store(TEST_STATUS_FAILED);
}

// Resets every result and frees the per-phase data.
void ResetResults(SpeedTest* t)
{
    // Runs before each test and after the pre-test. It frees the sessions and the per-millisecond
    // array but leaves the RTT results alone.
    t->achievedBandwidth = 0;
    t->rateSpan = 0;
    t->lineSpeed = -1;
    t->routeSpeed = -1;
    t->longestPause = -1;
    t->averagePause = -1;
    t->qos = -1;
    t->currentBandwidth.store(-1);
    t->totals.Reset(0);
    t->percentiles.slaHigh = 0;
    t->percentiles.slaLow = 0;
    t->percentiles.table.clear();
    t->resultsValid = false;
    t->sessions.reset();
    t->sessionCount = 0;
    t->dataTimes.clear();
    QualityMetricsClear(t->quality);
    t->idleProbes.clear();
    t->loadedProbes.clear();
    t->loadFigures = LoadProbeFigures{};
}

// Shared gate of the result readers: stores nothing unless results exist.
template <typename Store>
int ReadResult(void* handle, Store store)
{
    return Handles.Call(Record(handle), [&](SpeedTest& t) -> int {
        const int state = t.state.load();
        // Every state from INITIALISING through SENDING_REPORT counts as busy, so nothing is read
        // while a run is under way.
        if (state >= TEST_STATUS_INITIALISING && state <= TEST_STATUS_SENDING_REPORT)
            return SetTestLastError(KELM_TEST_BUSY);
        if (state == TEST_STATUS_FAILED) return t.lastError.load();
        if (!t.resultsValid) return SetTestLastError(KELM_NO_DATA);
        // A store that returns nothing yields 0. One that returns a code passes it on, as the RTT
        // reader does when no series ran.
        if constexpr (std::is_void_v<decltype(store(t))>) {
            store(t);
            return 0;
        } else {
            return store(t);
        }
    });
}

// Setters run only on an idle instance.
template <typename Apply>
int Configure(void* handle, Apply apply)
{
    return Handles.Configure(Record(handle), apply);
}

void SpeedTestRun(SpeedTest* t);

}  // namespace

// ---------------------------------------------------------------------------
// Creation and control

int TcpSpeedTestInit(int direction, void** handle, const char* serverName, int duration, int verbose)
{
    // The output is cleared first, so every failure leaves a null handle.
    if (handle) *handle = nullptr;
    if (!handle || !serverName || (direction != 0 && direction != 1)) return SetTestLastError(KELM_INVALID_PARAM);
    AuditLogApplyVerbose(verbose);
    auto t = std::unique_ptr<SpeedTest>(new (std::nothrow) SpeedTest);
    if (!t) return SetTestLastError(KELM_NO_RESOURCE);
    // The looked-up record serves only to make the copy the engine keeps; the temporary releases
    // it on return.
    ServerPtr temporary(NewServerWithDNSName(serverName));
    t->server.reset(temporary ? CopyServer(temporary.get()) : nullptr);
    if (!t->server) return SetTestLastError(KELM_NO_RESOURCE);
    t->direction = direction;
    // A value of 0 or less gives 8000 ms, and a longer request is cut to
    // TCP_SPEED_MAX_DURATION_MS.
    t->duration = duration > 0 ? std::min(duration, TCP_SPEED_MAX_DURATION_MS) : kDefaultDuration;
    *handle = Handles.Publish(std::move(t));
    return 0;
}

int TcpSpeedTestSetBufferSizes(void* handle, int receive, int send)
{
    return Configure(handle, [&](SpeedTest& t) {
        // A size of 0 or less means 65535 at connect. A download uses only the receive size and an
        // upload only the send size.
        t.receiveBuffer = receive;
        t.sendBuffer = send;
        return 0;
    });
}

int TcpSpeedTestSetHttpTest(void* handle, int setting)
{
    return Configure(handle, [&](SpeedTest& t) {
        if (setting < 0 || setting > 2) return SetTestLastError(KELM_INVALID_PARAM);
        t.httpSetting = setting;
        return 0;
    });
}

int TcpSpeedTestSetNumRttTests(void* handle, int before, int after)
{
    return Configure(handle, [&](SpeedTest& t) {
        // Negative counts become 0, which skips that series.
        t.rttBefore = std::max(before, 0);
        t.rttAfter = std::max(after, 0);
        return 0;
    });
}

int TcpSpeedTestSetTestType(void* handle, int type, int sessions)
{
    return Configure(handle, [&](SpeedTest& t) {
        // A type of 0 later forces one session. With any other type, 0 or fewer sessions asks for
        // a pre-test, and the count is later clamped to at least 1.
        t.testType = type;
        t.sessionsWanted = std::min(sessions, TCP_SPEED_MAX_SESSIONS);
        return 0;
    });
}

int TcpSpeedTestSetLoadProbe(void* handle, int intervalMs)
{
    return Configure(handle, [&](SpeedTest& t) {
        t.loadProbeMs = LoadProbeInterval(intervalMs);
        return 0;
    });
}

int TcpSpeedTestSetPercentileTarget(void* handle, int percentile, int megabits)
{
    return Configure(handle, [&](SpeedTest& t) {
        // Read by CalcPercentileSpeeds when the results are computed.
        t.percentiles.percentileTarget = percentile;
        t.percentiles.speedTarget = megabits;
        return 0;
    });
}

int TcpSpeedTestStart(void* handle, int join)
{
    return Handles.Configure(Record(handle), [&](SpeedTest& record) -> int {
        SpeedTest* t = &record;
        // Runs only on an idle instance. The state goes to INITIALISING before the thread exists,
        // so a poll straight after the start already reads busy.
        t->stopRequested.store(false);
        t->state.store(TEST_STATUS_INITIALISING);
        t->dataTimes.clear();
        t->totals.Reset(0);
        // Earlier RTT results are freed here, so sample pointers taken from TcpSpeedTestGetRtt
        // become invalid at the next start.
        DeleteRttResult(t->rttBeforeResult);
        DeleteRttResult(t->rttAfterResult);
        DeleteRttResult(t->rttCombined);
        t->rttBeforeResult = t->rttAfterResult = t->rttCombined = nullptr;
        QualityMetricsClear(t->quality);
        t->resultsValid = false;
        if (!StartThread([t] { SpeedTestRun(t); }, join != 0, &t->running)) {
            // A thread that cannot start leaves the instance FAILED with KELM_THREAD_FAILED, which
            // ReadResult then returns.
            Fail(t, KELM_THREAD_FAILED);
            return KELM_THREAD_FAILED;
        }
        return 0;
    });
}

// ---------------------------------------------------------------------------
// Transfer counting

namespace {
// Saturating add to one slot; the sessions add to the same array at once.
void AddSaturating(int& slot, long long bytes)
{
    // Lock-free on a plain int: a relaxed compare-exchange retries until no other session changed
    // the slot in between. For example, 2147483600 plus 100 stores INT_MAX.
    std::atomic_ref<int> cell(slot);
    int old = cell.load(std::memory_order_relaxed);
    int next;
    do {
        next = static_cast<int>(std::clamp<long long>(old + bytes, INT_MIN, INT_MAX));
    } while (!cell.compare_exchange_weak(old, next, std::memory_order_relaxed));
}
}  // namespace

void TransferTotals::Reset(long long milliseconds)
{
    // Called with the duration when sessions are created, giving one slot per millisecond of the
    // measured phase, and with 0 to free the array.
    totalBytes.store(0);
    intervalBytes.store(0);
    firstDataTime.store(0);
    lastDataTime.store(0);
    dataSpan.store(0);
    endFlag.store(false);
    perMs.clear();
    if (milliseconds <= 0) {
        perMs.shrink_to_fit();
        return;
    }
    try {
        perMs.assign(static_cast<size_t>(milliseconds), 0);
    } catch (const std::bad_alloc&) {
        // Without the array, AddAt drops every sample, so no per-millisecond data is kept while
        // the byte totals still count.
        perMs.clear();  // the test runs but yields no data times
    }
}

void TransferTotals::AddAt(long long offset, long long bytes)
{
    // Offsets outside the array are dropped. Uploads pass -1 here and fill the array later from
    // the server's report through AddSample.
    if (offset >= 0 && offset < static_cast<long long>(perMs.size()))
        AddSaturating(perMs[static_cast<size_t>(offset)], bytes);
}

void TransferTotals::Count(long long n, uint32_t stamp, long long perMsOffset)
{
    AddAt(perMsOffset, n);
    totalBytes.fetch_add(n, std::memory_order_relaxed);
    intervalBytes.fetch_add(n, std::memory_order_relaxed);
    // The first caller sets firstDataTime; later callers read its value back from the failed
    // exchange.
    uint32_t first = 0;
    if (!firstDataTime.compare_exchange_strong(first, stamp)) {
        // `first` now holds the time another pass set
    } else {
        first = stamp;
    }
    lastDataTime.store(stamp, std::memory_order_relaxed);
    // The span from the first stamp to the latest, e.g. 4500 - 1000 = 3500 ms. The transfer loop
    // ends once it reaches the duration.
    dataSpan.store(static_cast<int>(stamp - first));
}

void TransferMeter::Start(uint32_t now)
{
    // Zeroes the session's own count and the shared interval count, and takes now as both the
    // measurement start and the interval start.
    sessionBytes_ = 0;
    totals_.intervalBytes.store(0);
    measureStart_ = intervalStart_ = now;
    measuring_ = true;
}

void TransferMeter::Pass(int n, uint32_t now)
{
    if (upload_) {
        // A first send that took 50 ms or more starts the measurement and counts.
        if (firstPass_ && now - t0_ >= 50) Start(now);
        if (n > 0) {
            sessionBytes_ += n;
            // Upload bytes carry offset -1, so they add to the totals but never to the
            // per-millisecond array.
            totals_.Count(n, stamp_, -1);
        }
    } else {
        // A receive failure or end of stream sets the shared end flag, which ends every session's
        // loop.
        if (n < 0) totals_.endFlag.store(true);
        if (n > 0) {
            if (firstPass_) {
                Start(now);  // the first piece starts the measurement and is not counted
            } else {
                sessionBytes_ += n;
                // The offset is in milliseconds since the measurement began. The bytes are stamped
                // with stamp_, the tick of the previous pass.
                totals_.Count(n, stamp_, static_cast<long long>(now - measureStart_));
            }
        }
    }
    // Start sets measuring_, so the measured phase begins no later than the end of the first pass.
    if (!measuring_) Start(now);
    stamp_ = now;
    firstPass_ = false;
}

namespace {

// ---------------------------------------------------------------------------
// Sessions

bool CreateTestSessions(SpeedTest* t, int n)
{
    // A failed allocation returns false with no sessions.
    t->sessions.reset(new (std::nothrow) SpeedTestSession[static_cast<size_t>(n)]);
    if (!t->sessions) return false;
    t->sessionCount = n;
    for (int i = 0; i < n; i++) {
        t->sessions[i].index = i;
        t->sessions[i].engine = t;
        ResetKeyVal(&t->sessions[i].parse);
    }
    // One per-millisecond slot for each ms of the current duration, e.g. 8000 slots. A failed
    // session allocation leaves the totals untouched.
    t->totals.Reset(t->duration.load());
    return true;
}

void DeleteTestSessions(SpeedTest* t)
{
    t->totals.Reset(0);
    t->sessions.reset();
    t->sessionCount = 0;
}

SOCK* TcpSpeedTestConnect(SpeedTestSession* s, int* rtt)
{
    SpeedTest* t = s->engine;
    const uint16_t port = t->direction == 0 ? t->downloadPort : t->uploadPort;
    // A missing port or setting 2 switches the whole engine to HTTP. In this file only a failed
    // HTTP fallback clears the flag again.
    if (port == 0 || t->httpSetting == 2) t->httpUsed.store(true);
    const int size = [](int v) { return v > 0 ? v : 65535; }(t->direction == 0 ? t->receiveBuffer : t->sendBuffer);
    s->http = t->httpUsed.load();
    const sockaddr_in* address = s->http ? &t->httpEndpoint : &t->testEndpoint;
    // Only the direction's own buffer is set: receive for a download, send for an upload. The
    // other is passed as 0.
    return TcpConnectToSockAddrGetRttSetBuffersAndTimeout(address, rtt, t->direction == 0 ? size : 0,
                                                          t->direction == 0 ? 0 : size, kConnectTimeoutMs);
}

// Set by the SIGPIPE handler; audited outside it, where taking the log's lock is safe.
std::atomic<int> SpeedSigPipe{0};  // lock-free, so safe in a handler

void SpeedSigPipeHandler(int)
{
    SpeedSigPipe.store(1);
}

void AuditSigPipe()
{
    // The exchange clears the flag, so each batch of signals is logged once.
    if (SpeedSigPipe.exchange(0) != 0) {
        AuditLog("SIGPIPE received\n");
    }
}

// Sends a request head built by the HTTP client; false when it could not be made or sent.
bool SendRequestHead(SOCK* sock, char* head)
{
    if (!head) return false;
    const int length = static_cast<int>(strlen(head));
    const bool sent = TcpSendBuffer(sock, head, length) == length;
    // The head is released with free, so the formatter must return memory from malloc. A short
    // send counts as a failure.
    free(head);
    return sent;
}

void StartDownloadSpeedTest(SpeedTestSession* s)
{
    SpeedTest* t = s->engine;
    AuditLog("\nStarting Download Speed Test (%s).\n", s->http ? "Http" : "Socket");
    // The socket is made non-blocking here; TransferLoop then chooses blocking or not from whether
    // the pass time-out could be set.
    SetNonBlocking(s->socket, true);
    // The socket protocol needs nothing: the server sends as soon as we connect.
    if (s->http) SendRequestHead(s->socket, FormatGetRequest(ServerName(t), ServerHttpPort(t), "/vantor/data.bin"));
}

long UploadIdCallback(const char* data, int length, void* userData, HTTP_SESSION*)
{
    std::string* id = static_cast<std::string*>(userData);
    const std::string body(data, static_cast<size_t>(length));
    size_t at = 0;
    // Stops at the first line with the prefix. For example, a body with the lines "ok" and
    // "resultset=ABC" gives "ABC". The id keeps at most 19 characters after the prefix.
    while (at < body.size() && id->empty()) {
        size_t end = body.find_first_of("\r\n", at);
        if (end == std::string::npos) end = body.size();
        const std::string line = body.substr(at, end - at);
        if (line.rfind("resultset=", 0) == 0) *id = line.substr(10, 19);
        // Skipping one character passes a CR or LF. The empty line between a CR and its LF is read
        // and ignored on the next round.
        at = end + 1;
    }
    return length;
}

bool GetUploadResultSet(SpeedTestSession* s)
{
    SpeedTest* t = s->engine;
    std::string id;
    const int status =
        HttpGetWithPort(ServerName(t), ServerHttpPort(t), "/vantor/plugin/speed/createupload", UploadIdCallback, &id);
    // Both a 2xx status and a non-empty id are needed; if either fails, uploadId stays unchanged.
    if (status < 200 || status > 299 || id.empty()) {
        ShowHttpResultCode("Failed to get upload result set.", status);
        return false;
    }
    s->uploadId = id;
    return true;
}

void StartUploadSpeedTest(SpeedTestSession* s)
{
    SpeedTest* t = s->engine;
    AuditLog("\nStarting Upload Speed Test (%s) Length %dms.\n", s->http ? "Http" : "Socket", t->duration.load());
    if (!s->http) {
        char text[48];
        // The socket protocol only announces the test length in ms, e.g. **TESTLENGTH=8000**.
        const int n = snprintf(text, sizeof text, "**TESTLENGTH=%d**", t->duration.load());
        TcpSendBuffer(s->socket, text, n);
        return;
    }
    if (!GetUploadResultSet(s)) return;
    long long length = t->server ? t->server->settings.mssMaxXfer : 0;
    // The POST declares the server's transfer limit as its length, or 104000000 without one,
    // capped at 2000000000 so it fits the int the formatter takes.
    if (length == 0) length = 104000000;
    length = std::min<long long>(length, 2000000000);
    // The id came from the server: keep it from changing the request line.
    const std::string path = "/vantor/llplugin/speed/uploadtest?uploadid=" + URLEncodeString(s->uploadId.c_str()) +
                             "&to=" + std::to_string(t->duration.load());
    SendRequestHead(s->socket,
                    FormatPostRequest(ServerName(t), ServerHttpPort(t), path.c_str(), static_cast<int>(length)));
}

// One send of the filler, where the socket's buffer has room: up to two
// blocks, continuing at *offset, waiting at most 100 ms (SO_SNDTIMEO) for
// room. Bytes sent, 0 when none could be; a broken connection marks the socket.
int SendFiller(SOCK* sock, const unsigned char* block, int* offset, bool bounded)
{
    if (sock->closed) return 0;
    if (!bounded && connectionReadyForWrite(sock->sock, 0, kPassTimeoutMs * 1000) <= 0) return 0;
    unsigned char* base = const_cast<unsigned char*>(block);
    // The three parts send the block rotated from *offset, so the stream continues where the last
    // send stopped. At offset 1000 that is 64535 bytes, a full block, then 1000 bytes.
    iovec parts[3] = {{base + *offset, static_cast<size_t>(kFillerSize - *offset)},
                      {base, static_cast<size_t>(kFillerSize)},
                      {base, static_cast<size_t>(*offset)}};
    msghdr message{};
    message.msg_iov = parts;
    // At offset 0 the third part would be empty, so two parts suffice.
    message.msg_iovlen = *offset > 0 ? 3 : 2;
    ssize_t n;
    do {
        // MSG_NOSIGNAL keeps a broken connection from raising SIGPIPE here. Without the time-out
        // the send must not block, hence MSG_DONTWAIT.
        n = sendmsg(sock->sock, &message, bounded ? MSG_NOSIGNAL : MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // EAGAIN means the buffer stayed full or the time-out passed, which is not a failure. Any
        // other error marks the socket closed, and every later call then returns 0 at once.
        if (errno != EAGAIN && errno != EWOULDBLOCK) sock->closed = 1;
        return 0;
    }
    *offset = static_cast<int>((*offset + n) % kFillerSize);
    return static_cast<int>(n);
}

// One receive of what lies ready, waiting at most 100 ms (SO_RCVTIMEO):
// bytes, 0 on a time-out, negative on failure or end of stream.
int ReceivePiece(SOCK* sock, char* buffer, bool bounded)
{
    if (!bounded) {
        // Without the time-out, this polls first for up to 100 ms, the argument being in
        // microseconds. A poll error marks the socket closed.
        const int ready = connectionReady(sock->sock, 0, kPassTimeoutMs * 1000);
        if (ready < 0) sock->closed = 1;
        if (ready <= 0) return ready;
    }
    ssize_t n;
    do {
        n = recv(sock->sock, buffer, kReceiveBufferSize, bounded ? 0 : MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) return static_cast<int>(n);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    // A return of 0 is end of stream. It and any real error close the socket and return -1, which
    // ends the download for all sessions.
    sock->closed = 1;
    return -1;
}

// The transfer loop waits inside one blocking call per pass, bounded by the
// socket's time-out, instead of polling before every move. False when the
// time-out cannot be set: the loop then polls first, so a stop is still seen.
bool SetPassTimeout(SOCK* sock, bool upload, int ms)
{
    // 100 ms becomes {0 s, 100000 us}. A value of 0 removes the time-out, as the loop does when it
    // ends.
    const timeval limit{ms / 1000, (ms % 1000) * 1000};
    return setsockopt(sock->sock, SOL_SOCKET, upload ? SO_SNDTIMEO : SO_RCVTIMEO, &limit, sizeof limit) == 0;
}

// Room for the TCP_INFO samples of one transfer, taken before it so that the
// loop does not allocate; none when the room cannot be had.
void ReserveTcpRttSamples(SpeedTestSession* s, uint32_t probeMs, uint32_t duration)
{
    s->tcpRttUs.clear();
    if (probeMs == 0) return;
    try {
        // The loop runs at most twice the duration.
        s->tcpRttUs.reserve(std::min<size_t>(2 * duration / probeMs + 2, LOAD_PROBE_KEEP_MAX));
    } catch (const std::bad_alloc&) {
    }
}

// The kernel's round trip of the load connection: an upload sends, so its own
// smoothed round trip follows the queue; a download only receives, and its
// sender-side figure stays near the handshake's, so the receiver's estimate is taken.
void SampleTcpRtt(SpeedTestSession* s, bool upload)
{
    // Stopping at capacity keeps push_back from reallocating inside the transfer loop.
    if (s->tcpRttUs.size() >= s->tcpRttUs.capacity()) return;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(s->socket->sock, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return;
    const uint32_t us = upload ? info.tcpi_rtt : info.tcpi_rcv_rtt;
    // The kernel gives microseconds; 0 means no estimate yet and is skipped.
    if (us > 0 && us <= static_cast<uint32_t>(INT_MAX)) s->tcpRttUs.push_back(static_cast<int>(us));
}

// Returns false when the loop ended by a stop request.
bool TransferLoop(SpeedTestSession* s)
{
    // Each pass makes one send or receive, feeds the meter, samples TCP_INFO when due and checks
    // the end conditions. The socket's time-out is cleared at the end.
    SpeedTest* t = s->engine;
    TransferTotals& totals = t->totals;
    const bool upload = t->direction != 0;
    char* buffer = s->receiveBuffer.get();
    // One shared random block feeds every upload session; downloads need none.
    const unsigned char* filler = upload ? GetRandomData(kFillerSize) : nullptr;
    int fillerOffset = 0;
    if (upload && !filler) return true;  // nothing to send: the run ends without data
    // When the time-out is set, each call blocks for at most 100 ms. Otherwise the socket is made
    // non-blocking and each call polls first.
    const bool bounded = SetPassTimeout(s->socket, upload, kPassTimeoutMs);
    if (upload) {
        // Queue little beyond what the window lets go: a send that finds the
        // window open then transmits at once, from data still in the cache,
        // instead of a long queue pushed out later by the peer's acknowledgements.
        const int unsentLimit = kNotSentLimit;
        setsockopt(s->socket->sock, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsentLimit, sizeof unsentLimit);
    }
    SetNonBlocking(s->socket, !bounded);
    TransferMeter meter(totals, upload, GetMsTicks());
    const uint32_t duration = static_cast<uint32_t>(t->duration.load());
    bool completed = true;
    const uint32_t probeMs = static_cast<uint32_t>(t->loadProbeMs);
    uint32_t lastTcpInfo = meter.T0();
    ReserveTcpRttSamples(s, probeMs, duration);

    for (;;) {
        const int n =
            upload ? SendFiller(s->socket, filler, &fillerOffset, bounded) : ReceivePiece(s->socket, buffer, bounded);
        const uint32_t now = GetMsTicks();
        meter.Pass(n, now);
        // The session's count is published for the transfer limit check and the per-session log.
        s->bytes = meter.SessionBytes();
        if (probeMs != 0 && now - lastTcpInfo >= probeMs) {
            lastTcpInfo = now;
            SampleTcpRtt(s, upload);
        }
        // Only session 0 logs and updates the live bandwidth, using the totals of all sessions.
        if (s->index == 0 && meter.IntervalDue(now)) {
            // Skipped while no time has passed since the measurement start, which would divide by
            // zero.
            if (now != meter.MeasureStart()) {
                const uint32_t interval = now - meter.IntervalStart();
                // Taking and zeroing the interval count in one step loses no bytes that other
                // sessions add meanwhile.
                const long long intervalBytes = totals.intervalBytes.exchange(0);
                // Bytes times 8 over milliseconds is kbit/s: 5000000 bytes in 4000 ms give 10000
                // kbit/s.
                t->currentBandwidth.store(
                    static_cast<int>(totals.totalBytes.load() * 8 / (now - meter.MeasureStart())));
                AuditLog("Data count %d in %ums (%dKbps), \ttotal %lld(%dKbps)\n", static_cast<int>(intervalBytes),
                         interval, static_cast<int>(intervalBytes * 8 / interval), s->bytes,
                         t->currentBandwidth.load());
            }
            meter.RestartInterval(now);
        }
        // One session at the limit ends all of them through the shared end flag.
        if (s->bytes >= t->transferLimit) totals.endFlag.store(true);
        if (totals.endFlag.load()) AuditLog("Server data limit reached - terminating test\n");
        // A stop wins over every other end and marks the instance TERMINATED at once.
        if (t->stopRequested.load()) {
            t->lastError.store(KELM_TERMINATED);
            SetTestLastError(KELM_TERMINATED);
            t->state.store(TEST_STATUS_TERMINATED);
            completed = false;
            break;
        }
        // The loop ends after twice the duration in wall time (16000 ms for 8000), once the data
        // span reaches the duration, or on the end flag.
        if (!(now - meter.T0() < 2u * duration && static_cast<uint32_t>(totals.dataSpan.load()) < duration &&
              !totals.endFlag.load()))
            break;
    }
    // The exchanges after the transfer wait in their own way.
    SetPassTimeout(s->socket, upload, 0);
    // Afterwards a download socket stays non-blocking and an upload socket blocks.
    SetNonBlocking(s->socket, !upload);
    return completed;
}

// Fetches the ACM statistics on the test connection. With the marker search
// the statistics start after the 8-byte marker that follows the test data.
void GetTcpQualityStats(SpeedTestSession* s, bool markerSearch)
{
    SpeedTest* t = s->engine;
    // Sends the 8 characters of the stop text, then reads 100 bytes at a time until the parser
    // meets eof, a read fails, 10 s pass or a stop is requested.
    SendToSock(s->socket, kStopText, 8);
    char piece[100];
    size_t matched = 0;
    bool found = !markerSearch;
    const uint32_t start = GetMsTicks();
    while (GetMsTicks() - start < kStatsTimeoutMs && !t->stopRequested.load()) {
        // A read error ends the wait; an empty read tries again until the limit.
        const int n = ReceiveWithTimeout(s->socket, 1, 0, piece, sizeof piece);
        if (n < 0) break;
        if (n == 0) continue;
        int from = 0;
        if (!found) {
            for (; from < n && !found; from++) {
                // The match count carries across reads, so a marker split over two pieces is still
                // found. A mismatching byte restarts the count at zero.
                matched = static_cast<unsigned char>(piece[from]) == kAcmMarker[matched] ? matched + 1 : 0;
                if (matched == sizeof kAcmMarker) found = true;
            }
            // Bytes before the marker are discarded.
            if (!found) continue;
            AuditLog("Found ACM metrics\n");
        }
        // The increment runs before the loop test, so from points just past the marker's last byte
        // and only the statistics reach the parser.
        if (ProcessQualityKeyVals(&s->parse, s->quality, piece + from, n - from)) break;
    }
}

void GetDownloadTcpStats(SpeedTestSession* s)
{
    GetTcpQualityStats(s, true);
}

void GetUploadTcpStats(SpeedTestSession* s)
{
    GetTcpQualityStats(s, false);
}

void AddSample(void* context, long long offset, long long bytes)
{
    // Report samples land in the same per-millisecond array that download counting fills.
    static_cast<SpeedTest*>(context)->totals.AddAt(offset, bytes);
}

// Over the socket protocol, the upload's data times come back as a report after the stop text. The
// report fills the per-millisecond array, which the sending side never fills itself.
void GetUploadSpeedDataTimes(SpeedTestSession* s)
{
    SpeedTest* t = s->engine;
    SendToSock(s->socket, kStopText, 8);
    const uint32_t sent = GetMsTicks();
    SetNonBlocking(s->socket, true);
    AuditLog("Awaiting upload report.\n");

    SocketUploadReport report;
    // The report may take up to 60 s after the stop text; a closed socket or a stop ends the wait
    // sooner.
    while (!SocketHasClosed(s->socket) && GetMsTicks() - sent <= kReportTimeoutMs - 1 && !t->stopRequested.load()) {
        unsigned char piece[100];
        // Each read asks for no more than report.Want() bytes.
        const int n = ReceiveWithTimeout(s->socket, 1, 0, piece, report.Want());
        if (n <= 0) {
            // When nothing is ready, it waits 50 ms. A failed read goes back to the closed-socket
            // check.
            if (n == 0) Suspend(50);
            continue;
        }
        // Taken before Feed, so the size is logged once, on the piece that makes it known.
        const bool sizeKnown = report.sizeKnown;
        const SocketUploadReport::Status status = report.Feed(piece, n, AddSample, t);
        if (status == SocketUploadReport::REJECTED) {
            // Nothing more is asked for; wait out the limit.
            while (!SocketHasClosed(s->socket) && GetMsTicks() - sent <= kReportTimeoutMs - 1 &&
                   !t->stopRequested.load())
                Suspend(50);
            break;
        }
        if (!sizeKnown && report.sizeKnown)
            AuditLog("Session %d: Processing Upload report, size %d at %ums\n", s->index,
                     static_cast<int>(report.samples), GetMsTicks() - sent);
        if (status == SocketUploadReport::COMPLETE) {
            AuditLog("Upload report complete [%d samples]\n", static_cast<int>(report.samples));
            // Only a complete report returns here; every other exit logs how many samples arrived.
            return;
        }
    }
    AuditLog("Failed to receive upload speed times [%d of %d received]\n", static_cast<int>(report.taken),
             static_cast<int>(report.samples));
}

long UploadReportCallback(const char* data, int length, void* userData, HTTP_SESSION*)
{
    SpeedTestSession* s = static_cast<SpeedTestSession*>(userData);
    // Feed also gets the session's quality record; the HTTP upload path makes no separate
    // statistics request.
    s->httpReport.Feed(data, length, AddSample, s->engine, s->quality);
    return length;
}

// Fetches the same kind of report by HTTP, using the upload id obtained before the transfer.
void GetUploadHttpSpeedDataTimes(SpeedTestSession* s)
{
    SpeedTest* t = s->engine;
    s->httpReport.Reset();
    const std::string path = "/vantor/plugin/speed/getupload?uploadid=" + URLEncodeString(s->uploadId.c_str());
    const int status = HttpGetWithPort(ServerName(t), ServerHttpPort(t), path.c_str(), UploadReportCallback, s);
    // Only a 2xx status marks the report complete.
    if (status >= 200 && status <= 299) s->httpReport.complete = true;
}

// Counts a session's transfer as ended once, on whichever path it leaves.
class TransferEnd {
public:
    explicit TransferEnd(std::atomic<int>& left) : left_(left) {}
    ~TransferEnd() { operator()(); }
    void operator()()
    {
        if (!done_) left_.fetch_sub(1);
        done_ = true;
    }

private:
    std::atomic<int>& left_;
    bool done_ = false;
};

// Connects, starts the direction's protocol, transfers, then gathers the server's figures. The
// socket and receive buffer are released on every path that got a socket.
void RunTestSession(SpeedTestSession* s)
{
    SpeedTest* t = s->engine;
    TransferEnd transferEnd(t->transfersLeft);
    int rtt = 0;
    s->socket = TcpSpeedTestConnect(s, &rtt);
    // The fallback runs only when the first try used the socket protocol and HTTP is allowed. The
    // shared flag sends later sessions straight to HTTP too.
    if (!s->socket && !s->http && t->httpSetting != 0) {
        AuditLog("Socket test failed to %s. Switching to HTTP\n", ServerName(t));
        t->httpUsed.store(true);
        s->socket = TcpSpeedTestConnect(s, &rtt);
        // If HTTP fails too, the flag is restored, so later connects and the after-series keep to
        // the socket protocol.
        if (!s->socket) t->httpUsed.store(false);
    }
    // signal sets the handler for the whole process, and each session sets it again.
    signal(SIGPIPE, SpeedSigPipeHandler);
    if (!s->socket) {
        // Unless a stop was requested, sessionFailed makes DoSpeedTest end the whole run FAILED,
        // even when other sessions complete.
        t->sessionFailed.store(true);
        Fail(t, KELM_SERVER_UNREACHABLE);
        return;
    }
    if (t->direction == 0) {
        s->receiveBuffer.reset(new (std::nothrow) char[kReceiveBufferSize]);
        if (!s->receiveBuffer) {
            t->sessionFailed.store(true);
            Fail(t, KELM_NO_RESOURCE);
            CloseSocket(s->socket);
            s->socket = nullptr;
            return;
        }
        StartDownloadSpeedTest(s);
    } else {
        StartUploadSpeedTest(s);
    }

    const bool completed = TransferLoop(s);
    transferEnd();
    AuditSigPipe();
    if (completed) {
        // The span is shared, so this fails the run only when no session has yet counted bytes at
        // two different times.
        if (t->totals.dataSpan.load() == 0) {
            t->sessionFailed.store(true);
            Fail(t, KELM_NO_DATA);
        } else if (t->direction == 0) {
            // A download fetches only the ACM statistics. A socket upload first reads the server's
            // data-time report, and an HTTP upload asks for that report over HTTP.
            if (t->acmVersion != 0) GetDownloadTcpStats(s);
        } else if (!s->http) {
            GetUploadSpeedDataTimes(s);
            if (t->acmVersion != 0) GetUploadTcpStats(s);
        } else {
            GetUploadHttpSpeedDataTimes(s);
        }
    }
    AuditSigPipe();
    Suspend(50);
    CloseSocket(s->socket);
    s->socket = nullptr;
    s->receiveBuffer.reset();
}

void RunTestSessionThread(SpeedTestSession* s)
{
    RunTestSession(s);
    CloseThreadAudit();
    // Cleared last, after CloseThreadAudit, so WaitTestSessions returns only once the thread has
    // done all its work.
    s->running.store(false);
}

void WaitTestSessions(SpeedTest* t)
{
    for (;;) {
        bool any = false;
        for (int i = 0; i < t->sessionCount; i++)
            any = any || t->sessions[i].running.load();
        if (!any) return;
        Suspend(100);
    }
}

// Probes the connect time while the sessions' transfers last; the thread is
// not joinable when it could not be started (the figures then read none).
std::thread StartLoadedProbes(SpeedTest* t, const sockaddr_in* probeTo)
{
    if (probeTo == nullptr) return {};
    // Bounded also when a session never reaches its transfer: connect, then twice the duration.
    const int limitMs = kConnectTimeoutMs + 2 * t->duration.load() + 1000;
    const sockaddr_in to = *probeTo;
    try {
        return std::thread([t, to, limitMs] {
            // The thread writes loadedProbes; RunSessions joins it before ComputeResults reads
            // them.
            t->loadedProbes = RunLoadProbes(
                to, t->loadProbeMs, LOAD_PROBE_DEADLINE_MS,
                [t, limitMs](int elapsedMs) { return t->transfersLeft.load() > 0 && elapsedMs < limitMs; },
                t->stopRequested);
        });
    } catch (const std::system_error&) {
        AuditLog("Latency probes could not start\n");
        return {};
    }
}

// Runs n sessions: sessions 1..n-1 on their own threads, session 0 here.
void RunSessions(SpeedTest* t, int n, const sockaddr_in* probeTo)
{
    // If creation fails, it returns with no session run and sessionsUsed left at 0.
    if (!CreateTestSessions(t, n)) return;
    t->sessionsUsed = n;
    // Set before the prober starts, so the prober sees transfers pending from its first check.
    t->transfersLeft.store(n);
    std::thread prober = StartLoadedProbes(t, probeTo);
    for (int i = 1; i < n; i++) {
        SpeedTestSession* s = &t->sessions[i];
        // A session thread that fails to start marks the run failed; the other sessions still run.
        if (!StartThread([s] { RunTestSessionThread(s); }, false, &s->running)) {
            t->sessionFailed.store(true);
            Fail(t, KELM_THREAD_FAILED);
        }
    }
    // Session 0 runs on this thread, so its flag is set by hand.
    t->sessions[0].running.store(true);
    RunTestSession(&t->sessions[0]);
    t->sessions[0].running.store(false);
    // Waits for the other sessions and then for the prober, so no thread touches the engine when
    // the results are computed.
    WaitTestSessions(t);
    if (prober.joinable()) prober.join();
}

// ---------------------------------------------------------------------------
// RTT series

void DoRttTest(RttResult** slot, int count, SpeedTest* t)
{
    // Setting 2 switches to HTTP even when the series itself is skipped.
    if (t->httpSetting == 2) t->httpUsed.store(true);
    const int port = t->httpUsed.load() ? ServerHttpPort(t) : t->uploadPort;
    if (count == 0) return;
    RttResult* r = NewRttResult(count);
    if (!r) return;
    r->http = t->httpUsed.load();
    AuditLog("\nPerforming %d RTT tests to %s (Port %d)\n", count, ServerName(t), port);
    DoRttTests(ServerName(t), port, ServerHttpPort(t), t->httpSetting != 0, r, &t->stopRequested);
    // The earlier result is freed only after the new series has run.
    DeleteRttResult(*slot);
    *slot = r;
    ShowRttResult("\nRTT", r);
    AuditLogNewline();
    // The route speed keeps the higher value of the two series.
    t->routeSpeed = std::max(t->routeSpeed, r->routeSpeed);
}

// ---------------------------------------------------------------------------
// Reductions over the engine's data

std::vector<_PktInfo> ValidRun(SpeedTest* t)
{
    int duration = t->duration.load();
    // GetValidDataTimes may shorten the duration, as for a run ended by the end flag. The
    // shortened value is kept for all later figures.
    const int n = GetValidDataTimes(t->dataTimes.data(), static_cast<int>(t->dataTimes.size()), &duration,
                                    t->totals.endFlag.load());
    t->duration.store(duration);
    // Also feeds TcpSpeedTestGetDataTimes, which returns this count together with the full array.
    t->validCount = n;
    return std::vector<_PktInfo>(t->dataTimes.begin(), t->dataTimes.begin() + n);
}

void BuildDataTimes(SpeedTest* t)
{
    const std::vector<int>& perMs = t->totals.perMs;
    // Builds one entry list from the per-millisecond array; it must run before any ValidRun.
    t->dataTimes = GetDataTimesFromDataArray(perMs.data(), static_cast<int>(perMs.size()));
}

int AchievedBandwidth(SpeedTest* t)
{
    AuditLog("Calculating Achieved bandwidth from DataTimes\n");
    const std::vector<_PktInfo> run = ValidRun(t);
    const int kbps = GetAchievedBandwidthFromDataTimes(run.data(), static_cast<int>(run.size()), t->duration.load());
    // The same span as the figure's: a run ended by the transfer limit has its duration shortened to it.
    int last = run.empty() ? 0 : run[0].time;
    for (const _PktInfo& p : run)
        if (p.bytes != 0) last = p.time;
    // For example, bytes last seen 7990 ms after the first entry, with a duration of 8000, give
    // 8000. No bandwidth gives 0.
    t->rateSpan = kbps != 0 ? std::max(last - run[0].time, t->duration.load()) : 0;
    if (kbps != 0)
        AuditLog("Achieved bandwidth is %dKbps\n", kbps);
    else
        AuditLog("Failed to calculate bandwidth\n");
    return kbps;
}

void ComputeResults(SpeedTest* t)
{
    // AchievedBandwidth's ValidRun may already shorten the duration, which QoS and the pauses then
    // use.
    BuildDataTimes(t);
    t->achievedBandwidth = AchievedBandwidth(t);

    AuditLog("Calculating QoS from DataTimes\n");
    std::vector<_PktInfo> run = ValidRun(t);
    t->qos = GetQosX10(run.data(), static_cast<int>(run.size()), t->duration.load(), 5);

    std::vector<const QualityMetrics*> records;
    for (int i = 0; i < t->sessionCount; i++)
        records.push_back(&t->sessions[i].quality);
    // Every session's record is merged in index order, including those that fetched nothing.
    ConsolidateQualityMetrics(t->quality, records);

    // The live figure now reads the final bandwidth.
    t->currentBandwidth.store(t->achievedBandwidth);
    const long long total = t->totals.totalBytes.load();
    AuditLog("Total data = %lld bytes in %d ms\n", total, t->totals.dataSpan.load());
    // With more than one session, each share is logged, e.g. 3000000 of 12000000 bytes as 25.0%.
    if (t->sessionCount > 1 && total > 0) {
        for (int i = 0; i < t->sessionCount; i++)
            AuditLog("Session %2d: %lld Bytes [%0.1lf%%]\n", i + 1, t->sessions[i].bytes,
                     100.0 * static_cast<double>(t->sessions[i].bytes) / static_cast<double>(total));
    }

    run = ValidRun(t);
    const int n = static_cast<int>(run.size());
    t->longestPause = GetMaxPause(run.data(), n);
    t->averagePause = GetAvPause(run.data(), n);
    AuditLog("Max pause is %dms\n", t->longestPause);
    t->lineSpeed = GetLineSpeedKbps(run.data(), n, t->achievedBandwidth);
    AnalyseSpeed(run.data(), n, t->achievedBandwidth, t->direction == 0 ? "Download" : "Upload");
    CalcPercentileSpeeds(t->percentiles, run.data(), n);

    if (t->loadProbeMs > 0) {
        // The TCP_INFO samples of all sessions are joined in session order before the reduction.
        std::vector<int> tcpRtt;
        for (int i = 0; i < t->sessionCount; i++)
            tcpRtt.insert(tcpRtt.end(), t->sessions[i].tcpRttUs.begin(), t->sessions[i].tcpRttUs.end());
        t->loadFigures = ReduceLoadProbes(t->idleProbes, t->loadedProbes, tcpRtt);
        const LoadProbeFigures& f = t->loadFigures;
        AuditLog("Connect time idle %dus, under load median %dus (90%% %dus, 99%% %dus), %d of %d probes failed\n",
                 f.idleMedianUs, f.loadedMedianUs, f.p90Us, f.p99Us, f.failed, f.probes);
    }

    // The after-series runs once the transfer is over; then both series are combined for the RTT
    // reader.
    DoRttTest(&t->rttAfterResult, t->rttAfter, t);
    DeleteRttResult(t->rttCombined);
    t->rttCombined = CombineRttResults(t->rttBeforeResult, t->rttAfterResult);
}

// Runs one session and estimates the session count from its line speed and achieved bandwidth.
int DoPreTest(SpeedTest* t)
{
    AuditLog("\nPerforming pre-test to estimate sockets required\n");
    int answer = 1;
    // If no session can be made, the answer stays 1.
    if (CreateTestSessions(t, 1)) {
        t->sessions[0].running.store(true);
        RunTestSession(&t->sessions[0]);
        t->sessions[0].running.store(false);
        BuildDataTimes(t);
        const int achieved = AchievedBandwidth(t);
        const std::vector<_PktInfo> run = ValidRun(t);
        const int line = GetLineSpeedKbps(run.data(), static_cast<int>(run.size()), achieved);
        answer = SessionsFromPreTest(line, achieved);
    }
    // Everything the pre-test produced is discarded, so the main run starts from clean results.
    ResetResults(t);
    if (answer == 1)
        AuditLog("\nPre-test estimates %d %s required\n", 1, "socket");
    else
        AuditLog("\nPre-test estimates %d %s required\n", answer, "sockets");
    return answer;
}

// The latency probes go where the RTT series goes.
bool ProbeEndpoint(SpeedTest* t, sockaddr_in* to)
{
    // Like DoRttTest's choice of port, except that a missing upload port also selects the HTTP
    // port.
    const int port = t->httpUsed.load() || t->uploadPort == 0 ? ServerHttpPort(t) : t->uploadPort;
    if (fillAddr(ServerName(t), port, to)) return true;
    AuditLog("Latency probes: failed to resolve %s\n", ServerName(t));
    return false;
}

bool ResolveEndpoints(SpeedTest* t)
{
    const int port = t->direction == 0 ? t->downloadPort : t->uploadPort;
    if (!fillAddr(ServerName(t), port, &t->testEndpoint)) {
        AuditLog("TCP Speed Test: Failed to resolve test server %s\n", ServerName(t));
        return false;
    }
    // When ZEZEGetHttpProxyServer names a host, HTTP sessions connect there at
    // ZEZEGetHttpProxyPort instead of to the server.
    const std::string proxy = ZEZEGetHttpProxyServer();
    if (!proxy.empty()) return fillAddr(proxy.c_str(), ZEZEGetHttpProxyPort(), &t->httpEndpoint);
    return fillAddr(ServerName(t), ServerHttpPort(t), &t->httpEndpoint);
}

void DoSpeedTest(SpeedTest* t)
{
    // A local copy, so the pre-test's answer never replaces the configured count.
    int wanted = t->sessionsWanted;
    // Results and failure flags are reset before anything can fail, so a failed run leaves no
    // stale figures.
    ResetResults(t);
    t->sessionFailed.store(false);
    t->sessionsUsed = 0;
    if (!ResolveEndpoints(t)) {
        FailQuietly(t);
        return;
    }
    DoRttTest(&t->rttBeforeResult, t->rttBefore, t);
    // A pre-test runs only when 0 or fewer sessions were asked for and no stop has come.
    if (wanted <= 0 && !t->stopRequested.load()) wanted = DoPreTest(t);
    // The pre-test's answer follows the server's figures: bounded like a page's count.
    wanted = std::clamp(wanted, 1, TCP_SPEED_MAX_SESSIONS);
    if (t->stopRequested.load()) {
        t->state.store(TEST_STATUS_TERMINATED);
        return;
    }
    sockaddr_in probeTo{};
    // Idle probes need both an interval and a resolved endpoint; the same endpoint then serves the
    // loaded probes.
    const bool probing = t->loadProbeMs > 0 && ProbeEndpoint(t, &probeTo);
    if (probing) {
        AuditLog("Timing connects for %dms before the transfer, every %dms\n", LOAD_PROBE_IDLE_MS, t->loadProbeMs);
        t->idleProbes = RunLoadProbes(
            probeTo, t->loadProbeMs, LOAD_PROBE_DEADLINE_MS,
            [](int elapsedMs) { return elapsedMs < LOAD_PROBE_IDLE_MS; }, t->stopRequested);
    }
    if (t->stopRequested.load()) {
        t->state.store(TEST_STATUS_TERMINATED);
        return;
    }
    AuditLog("Starting TCP speed test using %d sessions\n", wanted);
    RunSessions(t, wanted, probing ? &probeTo : nullptr);
    // A stop outranks a failed session, which outranks success; results exist only on the last
    // path.
    if (t->stopRequested.load()) {
        t->state.store(TEST_STATUS_TERMINATED);
    } else if (t->sessionFailed.load()) {
        // A failed session leaves the run failed for good, so callers that join
        // and callers that poll see the same outcome.
        t->state.store(TEST_STATUS_FAILED);
    } else {
        ComputeResults(t);
        t->resultsValid = true;
        t->state.store(TEST_STATUS_COMPLETE);
    }
    // Sessions are freed in every outcome, together with their statistics and TCP_INFO samples, so
    // ComputeResults must run before this.
    DeleteTestSessions(t);
}

// Runs on the thread that TcpSpeedTestStart created; every path ends by clearing running.
void SpeedTestRun(SpeedTest* t)
{
    AuditLog("\nGetting Configuration of server '%s'\n", ServerName(t));
    // The state steps through CONNECTING, WAITING and TESTING, and DoSpeedTest sets the final one.
    t->state.store(TEST_STATUS_CONNECTING);
    if (!GetServerConfig(t->server.get())) {
        AuditLog("\nFailed to get configuration of server '%s'\n", ServerName(t));
        Fail(t, KELM_SERVER_UNREACHABLE);
    } else {
        t->state.store(TEST_STATUS_WAITING);
        int refusal = 0;
        // IsAppletOrRA skips the start wait. Otherwise a refusal's code becomes the instance's
        // error.
        if (!IsAppletOrRA() &&
            !WaitTestStartOpt(t->server.get(), &t->waitLength, &t->waitStart, &t->stopRequested, &refusal)) {
            if (refusal == KELM_SERVER_BUSY)
                AuditLog("\nServer '%s' busy\n", ServerName(t));
            else
                AuditLog("\nServer '%s' did not answer the ticket request\n", ServerName(t));
            Fail(t, refusal);
        } else {
            // The server's figures are read only after its configuration was fetched.
            t->acmVersion = static_cast<int>(t->server->acmVersion);
            t->downloadPort = t->server->settings.mssDownloadPort;
            t->uploadPort = t->server->settings.mssUploadPort;
            // A server without a limit keeps the default rather than ending every session at once.
            if (t->server->settings.mssMaxXfer > 0) t->transferLimit = t->server->settings.mssMaxXfer;
            if (t->duration.load() <= 0) t->duration.store(kDefaultDuration);
            if (t->testType == 0) t->sessionsWanted = 1;
            t->resultsValid = false;
            t->state.store(TEST_STATUS_TESTING);
            if (!t->stopRequested.load()) DoSpeedTest(t);
            // A stop before the test proper leaves a finished run reporting
            // "stopped" rather than "running" for ever.
            if (t->state.load() == TEST_STATUS_TESTING && t->stopRequested.load())
                t->state.store(TEST_STATUS_TERMINATED);
        }
    }
    CloseThreadAudit();
    // Cleared last, so TcpSpeedTestStop returns only once this thread no longer touches the
    // record.
    t->running.store(false);
}

}  // namespace

// ---------------------------------------------------------------------------
// Live figures

int TcpSpeedTestGetStatus(void* handle, int* state)
{
    // Zeroed first, so a rejected handle leaves 0 behind.
    if (state) *state = 0;
    return Handles.Call(Record(handle), [&](SpeedTest& t) {
        *state = t.state.load();
        return 0;
    });
}

int TcpSpeedTestGetProgress(void* handle, int* percent)
{
    return Handles.Call(Record(handle), [&](SpeedTest& t) {
        if (t.state.load() == TEST_STATUS_FAILED) return t.lastError.load();
        // While a start wait is known, progress follows the elapsed wait against its length.
        // Otherwise it is the data span against the duration, never above 100.
        const uint32_t waitLength = t.waitLength.load();
        uint32_t p;
        if (waitLength != 0)
            p = NormalDiv(GetMsTicks() - t.waitStart.load(), 100, waitLength);
        else
            p = NormalDiv(static_cast<uint32_t>(std::max(t.totals.dataSpan.load(), 0)), 100,
                          static_cast<uint32_t>(t.duration.load()));
        *percent = static_cast<int>(std::min<uint32_t>(p, 100));
        return 0;
    });
}

int TcpSpeedTestGetCurrentBW(void* handle, int* kbps)
{
    return Handles.Call(Record(handle), [&](SpeedTest& t) {
        if (t.state.load() == TEST_STATUS_FAILED) return t.lastError.load();
        *kbps = t.currentBandwidth.load();
        return 0;
    });
}

// ---------------------------------------------------------------------------
// Results

int TcpSpeedTestGetLastResult(void* handle, int* kbps, int* qosX10)
{
    return ReadResult(handle, [&](const SpeedTest& t) {
        *kbps = t.achievedBandwidth;
        *qosX10 = t.qos;
    });
}

int TcpSpeedTestGetLineSpeed(void* handle, int* lineKbps, int* longestPause, int* averagePause)
{
    return ReadResult(handle, [&](const SpeedTest& t) {
        *lineKbps = t.lineSpeed;
        *longestPause = t.longestPause;
        *averagePause = t.averagePause;
    });
}

int TcpSpeedTestGetRouteSpeed(void* handle, int* kbps)
{
    return ReadResult(handle, [&](const SpeedTest& t) { *kbps = t.routeSpeed; });
}

int TcpSpeedTestGetRtt(void* handle, int* minimum, int* average, int* maximum, const int** samples, int* count)
{
    return ReadResult(handle, [&](const SpeedTest& t) {
        // Prefers the combined series, then the before series, then the after series.
        const RttResult* r = t.rttCombined ? t.rttCombined : t.rttBeforeResult ? t.rttBeforeResult : t.rttAfterResult;
        if (!r) return SetTestLastError(KELM_NO_DATA);
        *minimum = r->minimum;
        *average = r->average;
        *maximum = r->maximum;
        *samples = r->samples.data();
        *count = r->count;
        return 0;
    });
}

int TcpSpeedTestGetForcedIdle(void* handle, int* valueX10)
{
    // Derived on each read from the route and line speeds.
    return ReadResult(handle, [&](const SpeedTest& t) { *valueX10 = GetTCPForcedIdleX10(t.routeSpeed, t.lineSpeed); });
}

int TcpSpeedTestGetConcurrentTcp(void* handle, int* valueX10)
{
    return ReadResult(handle, [&](const SpeedTest& t) { *valueX10 = GetConcurrentTCPX10(t.routeSpeed, t.lineSpeed); });
}

int TcpSpeedTestGetTestType(void* handle, int* http)
{
    return ReadResult(handle, [&](const SpeedTest& t) { *http = t.httpUsed.load() ? 1 : 0; });
}

int TcpSpeedTestGetSocketsUsed(void* handle, int* count)
{
    return ReadResult(handle, [&](const SpeedTest& t) { *count = t.sessionsUsed; });
}

int TcpSpeedTestGetRateSpan(void* handle, int* ms)
{
    return ReadResult(handle, [&](const SpeedTest& t) { *ms = t.rateSpan; });
}

int TcpSpeedTestGetPercentileResults(void* handle, int* percentile, int* kbps, const int** table, int* length)
{
    return ReadResult(handle, [&](const SpeedTest& t) {
        *percentile = t.percentiles.percentile;
        *kbps = t.percentiles.percentileSpeed;
        *table = t.percentiles.table.empty() ? nullptr : t.percentiles.table.data();
        *length = static_cast<int>(t.percentiles.table.size());
    });
}

int TcpSpeedTestGetSlaBw(void* handle, int* high, int* low)
{
    return ReadResult(handle, [&](const SpeedTest& t) {
        *high = t.percentiles.slaHigh;
        *low = t.percentiles.slaLow;
    });
}

int TcpSpeedTestGetLoadProbeFigures(void* handle, const LoadProbeFigures** figures)
{
    return ReadResult(handle, [&](const SpeedTest& t) -> int {
        // Without probing there are no figures, even after a complete run.
        if (t.loadProbeMs == 0) return SetTestLastError(KELM_NO_DATA);
        *figures = &t.loadFigures;
        return 0;
    });
}

int TcpSpeedTestGetDataTimes(void* handle, int* count, const _PktInfo** records)
{
    return ReadResult(handle, [&](const SpeedTest& t) {
        *count = t.validCount;
        *records = t.dataTimes.data();
    });
}

// ---------------------------------------------------------------------------
// TCP statistics

namespace {

int ReadQuality(void* handle, int QualityMetrics::*field, int* value)
{
    return ReadResult(handle, [&](const SpeedTest& t) { *value = t.quality.*field; });
}

int ReadEvents(void* handle, EventList QualityMetrics::*list, int* count, const int** times, const int** bytes)
{
    return ReadResult(handle, [&](const SpeedTest& t) {
        const EventList& l = t.quality.*list;
        *count = l.capacity;
        *times = l.times.empty() ? nullptr : l.times.data();
        *bytes = l.bytes.empty() ? nullptr : l.bytes.data();
    });
}

}  // namespace

using QM = QualityMetrics;

// Each getter here reads one consolidated counter under the same result gate.
int TcpSpeedTestGetTcpMtu(void* h, int* v)
{
    return ReadQuality(h, &QM::mtu, v);
}
int TcpSpeedTestGetRetransmitTimeouts(void* h, int* v)
{
    return ReadQuality(h, &QM::retransmitTimeouts, v);
}
int TcpSpeedTestGetFastRetransmits(void* h, int* v)
{
    return ReadQuality(h, &QM::fastRetransmits, v);
}
int TcpSpeedTestGetPacketsRetransmitted(void* h, int* v)
{
    return ReadQuality(h, &QM::packetsRetransmitted, v);
}
int TcpSpeedTestGetBytesRetransmitted(void* h, int* v)
{
    return ReadQuality(h, &QM::bytesRetransmitted, v);
}
int TcpSpeedTestGetSendWindowClosed(void* h, int* v)
{
    return ReadQuality(h, &QM::sendWindowClosed, v);
}
int TcpSpeedTestGetWindowOnlyUpdates(void* h, int* v)
{
    return ReadQuality(h, &QM::windowOnlyUpdates, v);
}
int TcpSpeedTestGetAckTooMuch(void* h, int* v)
{
    return ReadQuality(h, &QM::ackTooMuch, v);
}
int TcpSpeedTestGetDuplicateAcks(void* h, int* v)
{
    return ReadQuality(h, &QM::duplicateAcks, v);
}
int TcpSpeedTestGetProbesSent(void* h, int* v)
{
    return ReadQuality(h, &QM::probesSent, v);
}
int TcpSpeedTestGetPersistTimeouts(void* h, int* v)
{
    return ReadQuality(h, &QM::persistTimeouts, v);
}
int TcpSpeedTestGetRetxEvents(void* h, int* count, const int** times, const int** bytes)
{
    return ReadEvents(h, &QM::retxEvents, count, times, bytes);
}
int TcpSpeedTestGetPktsOutOfOrder(void* h, int* v)
{
    return ReadQuality(h, &QM::pktsOutOfOrder, v);
}
int TcpSpeedTestGetBytesOutOfOrder(void* h, int* v)
{
    return ReadQuality(h, &QM::bytesOutOfOrder, v);
}
int TcpSpeedTestGetPktsOutsideWindow(void* h, int* v)
{
    return ReadQuality(h, &QM::pktsOutsideWindow, v);
}
int TcpSpeedTestGetBytesOutsideWindow(void* h, int* v)
{
    return ReadQuality(h, &QM::bytesOutsideWindow, v);
}
int TcpSpeedTestGetDupOnlyPkts(void* h, int* v)
{
    return ReadQuality(h, &QM::dupOnlyPkts, v);
}
int TcpSpeedTestGetDupOnlyBytes(void* h, int* v)
{
    return ReadQuality(h, &QM::dupOnlyBytes, v);
}
int TcpSpeedTestGetPartDupPkts(void* h, int* v)
{
    return ReadQuality(h, &QM::partDupPkts, v);
}
int TcpSpeedTestGetPartDupBytes(void* h, int* v)
{
    return ReadQuality(h, &QM::partDupBytes, v);
}
int TcpSpeedTestGetCrcErrors(void* h, int* v)
{
    return ReadQuality(h, &QM::crcErrors, v);
}
int TcpSpeedTestGetBadOffsetPkts(void* h, int* v)
{
    return ReadQuality(h, &QM::badOffsetPkts, v);
}
int TcpSpeedTestGetPktsTooShort(void* h, int* v)
{
    return ReadQuality(h, &QM::pktsTooShort, v);
}
int TcpSpeedTestGetProbesRcvd(void* h, int* v)
{
    return ReadQuality(h, &QM::probesRcvd, v);
}
int TcpSpeedTestGetZeroWindowUpdSent(void* h, int* v)
{
    return ReadQuality(h, &QM::zeroWindowUpdSent, v);
}
int TcpSpeedTestGetBytesLost(void* h, int* v)
{
    return ReadQuality(h, &QM::bytesLost, v);
}
int TcpSpeedTestGetLossEvents(void* h, int* count, const int** times, const int** bytes)
{
    return ReadEvents(h, &QM::lossEvents, count, times, bytes);
}

int TcpSpeedTestStop(void* handle)
{
    return Handles.Call(Record(handle), [](SpeedTest& t) {
        AuditLog("Terminating Test\n");
        // The flag stays set until the next start clears it. On an idle instance the wait ends at
        // once.
        t.stopRequested.store(true);
        // Polls every 10 ms inside the handle call, so the caller blocks until the run thread has
        // ended.
        while (t.running.load())
            Suspend(10);
        AuditLog("Test Terminated\n");
        return 0;
    });
}

int TcpSpeedTestDelete(void* handle)
{
    // Stopped first: the run uses the record until it ends; the destructor
    // frees what it holds once the last call on it is done.
    if (int rc = TcpSpeedTestStop(handle)) return rc;
    return Handles.Take(Record(handle)) ? 0 : SetTestLastError(KELM_INVALID_HANDLE);
}

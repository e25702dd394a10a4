// TCP speed responders: the download and upload ports of the socket protocol
// (the upload port also answers round-trip probes, which only connect) and the
// HTTP-mode exchanges under /vantor/. After "**STOP**" the server reports the
// kernel's TCP statistics of the connection when its ACM version is not 0.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testserver/HttpServer.h"
#include "testserver/Responder.h"
#include "testserver/SpeedTcpInfo.h"

namespace tarnserver {

namespace {

constexpr char kStopText[] = "**STOP**";
constexpr size_t kStopLength = 8;
constexpr unsigned char kAcmMarker[8] = {1, 2, 3, 4, 5, 6, 7, 8};
constexpr size_t kFillerSize = 65536;
constexpr int kMaxTransferMs = 600000;   // a transfer nobody stops ends here
constexpr int kStatsWaitMs = 10000;      // for the second "**STOP**" of an upload
constexpr size_t kMaxSamples = 0xFFFFF;  // the agent refuses reports of 0x100000 samples
constexpr size_t kMaxUploadRecords = 4096;    // all addresses together
constexpr long long kUploadRecordIdleMs = 120000;  // a record neither used nor asked for goes after this
constexpr size_t kReceiveSize = 262144;  // one read of an upload takes what lies ready
constexpr int kNotSentLimit = 131072;    // bytes queued beyond the window while sending filler
constexpr int kPassTimeoutMs = 100;      // longest wait of one send or receive in a transfer

using Clock = std::chrono::steady_clock;
using StopFn = std::function<bool()>;

long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

const unsigned char* Filler()
{
    static const std::vector<unsigned char> block = [] {
        std::vector<unsigned char> b(kFillerSize);
        std::mt19937 random(0x5eed);
        for (auto& c : b)
            c = static_cast<unsigned char>(random());
        return b;
    }();
    return block.data();
}

bool AcmEnabled(const ServerContext& context)
{
    const auto caps = context.AcmCaps();
    const auto it = caps.find("acmver");
    return it != caps.end() && std::strtoul(it->second.c_str(), nullptr, 16) != 0;
}

// The first "**STOP**" in a piece. An upload is random filler, where '*' is
// rare, so a vector search for it skips most bytes.
const char* FindStop(const char* data, size_t n)
{
    const char* p = data;
    const char* last = data + n - kStopLength;  // the last place a stop text can start
    while (p <= last) {
        p = static_cast<const char*>(memchr(p, '*', static_cast<size_t>(last - p) + 1));
        if (!p) return nullptr;
        if (memcmp(p, kStopText, kStopLength) == 0) return p;
        p++;
    }
    return nullptr;
}

// Finds "**STOP**" in a byte stream that arrives in pieces.
class StopMatcher {
public:
    // Offset in the piece just past the stop text, or -1 when it has not come yet.
    long Feed(const char* data, size_t n)
    {
        std::string boundary = tail_;
        boundary.append(data, std::min(n, kStopLength - 1));
        const size_t b = boundary.find(kStopText, 0, kStopLength);
        long end = -1;
        if (b != std::string::npos) {
            end = static_cast<long>(b + kStopLength) - static_cast<long>(tail_.size());
        } else if (n >= kStopLength) {
            const char* p = FindStop(data, n);
            if (p) end = p - data + static_cast<long>(kStopLength);
        }
        // Only the last 7 bytes can start a stop text that the next piece completes.
        if (n >= kStopLength - 1) {
            tail_.assign(data + n - (kStopLength - 1), kStopLength - 1);
        } else {
            tail_.append(data, n);
            if (tail_.size() > kStopLength - 1) tail_.erase(0, tail_.size() - (kStopLength - 1));
        }
        return end;
    }

    // Bytes at the end of the stream so far that begin a stop text (0-7):
    // whether they are data is known only once the next piece comes.
    size_t HeldPrefix() const
    {
        for (size_t k = std::min(tail_.size(), kStopLength - 1); k > 0; k--)
            if (tail_.compare(tail_.size() - k, k, kStopText, k) == 0) return k;
        return 0;
    }

private:
    std::string tail_;
};

// Bytes received per millisecond from the first byte on.
class MsCounter {
public:
    explicit MsCounter(size_t maxMs = kMaxSamples) : maxMs_(std::min(maxMs, kMaxSamples)) {}
    void Add(size_t bytes)
    {
        if (bytes == 0) return;
        if (!started_) {
            started_ = true;
            start_ = Clock::now();
        }
        const size_t at = static_cast<size_t>(MsSince(start_));
        if (at >= maxMs_) return;
        if (counts_.size() <= at) counts_.resize(at + 1, 0);
        counts_[at] += static_cast<uint32_t>(bytes);
    }
    // (offset, bytes) of every millisecond that received data.
    std::vector<std::pair<uint32_t, uint32_t>> Samples() const
    {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (size_t i = 0; i < counts_.size(); i++)
            if (counts_[i] != 0) out.emplace_back(static_cast<uint32_t>(i), counts_[i]);
        return out;
    }
    bool Started() const { return started_; }

private:
    size_t maxMs_;
    bool started_ = false;
    Clock::time_point start_;
    std::vector<uint32_t> counts_;
};

// Sends everything while the peer reads at the floor's rate at least.
bool SendAllFd(int fd, const void* data, size_t length, const ConnectionLimits& limits, const StopFn& stopping)
{
    const char* p = static_cast<const char*>(data);
    RateFloor floor(limits);
    while (length > 0) {
        if (stopping()) return false;
        pollfd pfd{fd, POLLOUT, 0};
        if (poll(&pfd, 1, std::min(100, floor.MsToWindowEnd())) < 0 && errno != EINTR) return false;
        if (!(pfd.revents & (POLLOUT | POLLERR | POLLHUP))) {
            if (!floor.Moved(0)) return false;
            continue;
        }
        const ssize_t n = send(fd, p, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
        if (!floor.Moved(static_cast<size_t>(n))) return false;
    }
    return true;
}

// Waits for `matcher` to see the stop text (other bytes are dropped); false on
// close, error, time-out or shutdown.
bool WaitForStop(int fd, StopMatcher& matcher, int timeoutMs, const StopFn& stopping)
{
    const Clock::time_point start = Clock::now();
    char buffer[4096];
    while (MsSince(start) < timeoutMs && !stopping()) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) continue;
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return false;
        }
        if (matcher.Feed(buffer, static_cast<size_t>(n)) >= 0) return true;
    }
    return false;
}

// Lets the agent read what was sent before the connection goes.
void WaitForClose(int fd, int timeoutMs, const StopFn& stopping)
{
    StopMatcher ignored;
    WaitForStop(fd, ignored, timeoutMs, stopping);
}

// A transfer waits inside one blocking call per pass, bounded by the socket's time-out.
void SetPassTimeout(int fd, int option)
{
    const timeval limit{0, kPassTimeoutMs * 1000};
    setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit);
}

// One receive of a transfer, waiting at most 100 ms: bytes, 0 on a time-out, -1 on close or error.
ssize_t ReceivePiece(int fd, char* buffer, size_t size)
{
    const ssize_t n = recv(fd, buffer, size, 0);
    if (n > 0) return n;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return -1;
}

// Sends filler until the peer sends "**STOP**"; true when it did. Each send
// offers two filler blocks; the peer's bytes are looked at once a millisecond,
// or whenever a send found no room.
bool SendUntilStop(int fd, const std::string& alreadyReceived, const ConnectionLimits& limits, const StopFn& stopping)
{
    StopMatcher matcher;
    if (!alreadyReceived.empty() && matcher.Feed(alreadyReceived.data(), alreadyReceived.size()) >= 0) return true;
    SetPassTimeout(fd, SO_SNDTIMEO);
    // Queue little beyond what the window lets go: a send that finds the window
    // open then transmits in this thread, rather than leaving a long queue for
    // the peer's acknowledgements to push out on the peer's time.
    const int unsentLimit = kNotSentLimit;
    setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsentLimit, sizeof unsentLimit);
    unsigned char* filler = const_cast<unsigned char*>(Filler());
    size_t offset = 0;
    char buffer[4096];
    const Clock::time_point start = Clock::now();
    Clock::time_point looked = start;
    // A peer that reads too slowly holds a thread and a port's share for nothing.
    RateFloor floor(limits);
    while (MsSince(start) < kMaxTransferMs && !stopping()) {
        iovec parts[3] = {{filler + offset, kFillerSize - offset}, {filler, kFillerSize}, {filler, offset}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = offset > 0 ? 3 : 2;
        const ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        if (n > 0) offset = (offset + static_cast<size_t>(n)) % kFillerSize;
        if (!floor.Moved(n > 0 ? static_cast<size_t>(n) : 0)) return false;
        const Clock::time_point now = Clock::now();
        if (n > 0 && now - looked < std::chrono::milliseconds(1)) continue;
        looked = now;
        for (;;) {
            const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got == 0) return false;
            if (got < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
                break;
            }
            if (matcher.Feed(buffer, static_cast<size_t>(got)) >= 0) return true;
        }
    }
    return false;
}

// The download side of both transports: filler until "**STOP**", then the statistics.
void ServeDownload(int fd, const std::string& alreadyReceived, bool acm, const ConnectionLimits& limits,
                   const StopFn& stopping)
{
    if (!SendUntilStop(fd, alreadyReceived, limits, stopping)) return;
    if (acm) {
        const std::string stats = TcpInfoStatsText(fd);
        std::string tail(reinterpret_cast<const char*>(kAcmMarker), sizeof kAcmMarker);
        tail += stats;
        if (!SendAllFd(fd, tail.data(), tail.size(), limits, stopping)) return;
    }
    WaitForClose(fd, kStatsWaitMs, stopping);
}

void PutBigEndian32(std::string& out, uint32_t v)
{
    const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    out.append(bytes, 4);
}

// Socket-protocol upload: "**TESTLENGTH=%d**", data until "**STOP**", the
// binary report, then the statistics after a second "**STOP**".
void ServeUpload(int fd, bool acm, const ConnectionLimits& limits, const StopFn& stopping)
{
    std::string head;
    std::vector<char> received(kReceiveSize);
    char* buffer = received.data();
    const Clock::time_point start = Clock::now();
    size_t headEnd = std::string::npos;
    while (headEnd == std::string::npos) {
        // Round-trip probes connect and wait: they go when the agent closes them or at the head time.
        if (stopping() || MsSince(start) > limits.headTimeoutMs || head.size() > 64) return;
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) continue;
        const ssize_t n = recv(fd, buffer, kReceiveSize, MSG_DONTWAIT);
        if (n == 0) return;  // a round-trip probe: connect and go
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return;
        }
        head.append(buffer, static_cast<size_t>(n));
        if (head.rfind("**TESTLENGTH=", 0) != 0 && head.size() >= 13) return;
        if (head.size() > 13) headEnd = head.find("**", 13);
    }
    const long testLength = std::clamp(std::strtol(head.c_str() + 13, nullptr, 10), 1L, 600000L);
    MsCounter counter(static_cast<size_t>(testLength) * 2 + 10000);
    StopMatcher matcher;
    bool stopped = false;
    size_t held = 0;  // the start of a stop text, perhaps, not counted yet
    auto take = [&](const char* data, size_t n) {
        const long end = matcher.Feed(data, n);
        if (end < 0) {
            const size_t nowHeld = matcher.HeldPrefix();
            counter.Add(held + n - nowHeld);
            held = nowHeld;
            return;
        }
        // `end` is past the stop text in this piece; the text may have begun in the held bytes.
        counter.Add(
            static_cast<size_t>(std::max<long>(static_cast<long>(held) + end - static_cast<long>(kStopLength), 0)));
        stopped = true;
    };
    if (head.size() > headEnd + 2) take(head.data() + headEnd + 2, head.size() - headEnd - 2);
    SetPassTimeout(fd, SO_RCVTIMEO);
    RateFloor floor(limits);
    while (!stopped) {
        if (stopping() || MsSince(start) > kMaxTransferMs) return;
        const ssize_t n = ReceivePiece(fd, buffer, kReceiveSize);
        if (n < 0 || !floor.Moved(static_cast<size_t>(std::max<ssize_t>(n, 0)))) return;
        if (n > 0) take(buffer, static_cast<size_t>(n));
    }

    const auto samples = counter.Samples();
    std::string report;
    report.reserve(4 + samples.size() * 8);
    PutBigEndian32(report, static_cast<uint32_t>(samples.size()));
    for (const auto& [at, bytes] : samples) {
        PutBigEndian32(report, at);
        PutBigEndian32(report, bytes);
    }
    if (!SendAllFd(fd, report.data(), report.size(), limits, stopping)) return;
    if (acm) {
        StopMatcher second;
        if (!WaitForStop(fd, second, kStatsWaitMs, stopping)) return;
        const std::string stats = TcpInfoStatsText(fd);
        if (!SendAllFd(fd, stats.data(), stats.size(), limits, stopping)) return;
    }
    WaitForClose(fd, kStatsWaitMs, stopping);
}

// A listening port whose connections each get a thread, within the
// per-address share and the cap of the connection limits.
class SocketListener {
public:
    using Serve = std::function<void(int fd, const ConnectionLimits& limits, const StopFn& stopping)>;

    explicit SocketListener(const ConnectionLimits& limits) : limits_(limits), share_(limits) {}
    ~SocketListener() { Stop(); }

    bool Start(uint16_t port, const std::string& address, int bufferBytes, Serve serve, std::string& error)
    {
        serve_ = std::move(serve);
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            error = "cannot create socket";
            return false;
        }
        const int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bufferBytes > 0) {
            // Set before listening, so accepted connections inherit it with a fitting window scale.
            setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd_, 64) != 0) {
            error = "cannot bind port " + std::to_string(port) + ": " + std::strerror(errno);
            close(fd_);
            fd_ = -1;
            return false;
        }
        socklen_t len = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        acceptThread_ = std::thread([this] { AcceptLoop(); });
        return true;
    }

    void Stop()
    {
        if (fd_ < 0) return;
        stopping_.store(true);
        shutdown(fd_, SHUT_RDWR);
        if (acceptThread_.joinable()) acceptThread_.join();
        close(fd_);
        fd_ = -1;
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& c : connections_)
            shutdown(c->fd, SHUT_RDWR);
        for (auto& c : connections_)
            Finish(*c);
        connections_.clear();
    }

    uint16_t Port() const { return port_; }

private:
    struct Connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
        ConnectionShare::Place place;
    };

    // The socket is closed only after its thread has ended, so a shutdown never hits a reused descriptor.
    static void Finish(Connection& c)
    {
        if (c.thread.joinable()) c.thread.join();
        close(c.fd);
    }

    void AcceptLoop()
    {
        while (!stopping_.load()) {
            pollfd pfd{fd_, POLLIN, 0};
            const int ready = poll(&pfd, 1, 100);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                connections_.remove_if([](const std::unique_ptr<Connection>& c) {
                    if (!c->done.load()) return false;
                    Finish(*c);
                    return true;
                });
            }
            if (ready <= 0) continue;
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const int client = accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
            if (client < 0) continue;
            ConnectionShare::Place place = share_.Take(ntohl(peer.sin_addr.s_addr));
            if (!place) {
                // Past the address's share, or the port is full: closed before a byte is sent.
                close(client);
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            auto c = std::make_unique<Connection>();
            c->fd = client;
            c->place = std::move(place);
            Connection* raw = c.get();
            c->thread = std::thread([this, raw] {
                serve_(raw->fd, limits_, [this] { return stopping_.load(); });
                // The peer learns at once; the number is closed when the thread is reaped.
                shutdown(raw->fd, SHUT_RDWR);
                raw->place.Release();
                raw->done.store(true);
            });
            connections_.push_back(std::move(c));
        }
    }

    const ConnectionLimits limits_;
    ConnectionShare share_;
    Serve serve_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::mutex mutex_;
    std::list<std::unique_ptr<Connection>> connections_;
};

// One HTTP-mode upload, from createupload to getupload.
struct UploadRecord {
    std::mutex mutex;
    MsCounter counter;
    int fd = -1;  // the upload connection while it runs
    bool done = false;
    Clock::time_point lastData = Clock::now();
    std::string stats;  // TCP statistics taken when the upload ended
    Clock::time_point created = Clock::now();
    std::string peer;  // the client that asked for it; nobody else may use it
};

// Each client address holds at most its own share of records, so that one
// client's requests can never push out another's running upload; records
// that nobody uses expire.
class UploadRegistry {
public:
    explicit UploadRegistry(size_t perAddress) : perAddress_(perAddress) {}

    // The new id; "" when the address or the server holds as many as it may.
    std::string Create(const std::string& peer)
    {
        static const char hex[] = "0123456789abcdef";
        std::lock_guard<std::mutex> lock(mutex_);
        size_t own = 0;
        for (auto it = records_.begin(); it != records_.end();) {
            if (Expired(*it->second)) {
                it = records_.erase(it);
                continue;
            }
            own += it->second->peer == peer;
            ++it;
        }
        if (own >= perAddress_ || records_.size() >= kMaxUploadRecords) return {};
        std::string id;
        for (int i = 0; i < 16; i++)
            id += hex[random_() & 15];
        auto record = std::make_shared<UploadRecord>();
        record->peer = peer;
        records_[id] = std::move(record);
        return id;
    }
    std::shared_ptr<UploadRecord> Find(const std::string& id, const std::string& peer)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = records_.find(id);
        return it == records_.end() || it->second->peer != peer ? nullptr : it->second;
    }
    void Erase(const std::string& id)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.erase(id);
    }

private:
    static bool Expired(UploadRecord& record)
    {
        std::lock_guard<std::mutex> lock(record.mutex);
        if (record.fd >= 0) return false;  // running
        return MsSince(std::max(record.created, record.lastData)) >= kUploadRecordIdleMs;
    }

    const size_t perAddress_;
    std::mutex mutex_;
    std::mt19937_64 random_{std::random_device{}()};
    std::map<std::string, std::shared_ptr<UploadRecord>> records_;
};

void ServeHttpUpload(const HttpRequest& request, HttpConnection& connection, UploadRegistry& registry)
{
    const std::shared_ptr<UploadRecord> record = registry.Find(request.Param("uploadid"), request.peerAddress);
    if (!record) {
        connection.SendResponse(HttpResponse::Text(404, "Unknown upload\n"));
        return;
    }
    const long long length = std::max(0LL, std::atoll(request.Header("Content-Length").c_str()));
    const StopFn stopping = [&connection] { return connection.Stopping(); };
    const int fd = connection.Fd();
    {
        std::lock_guard<std::mutex> lock(record->mutex);
        record->fd = fd;
    }
    long long received = 0;
    auto take = [&](size_t n) {
        std::lock_guard<std::mutex> lock(record->mutex);
        record->counter.Add(n);
        record->lastData = Clock::now();
        received += static_cast<long long>(n);
    };
    if (!connection.Buffered().empty()) take(connection.Buffered().size());
    char buffer[65536];
    const Clock::time_point start = Clock::now();
    // A declared length is only a promise: the bytes must keep coming at the floor's rate.
    RateFloor floor(connection.Limits());
    while (received < length && !stopping() && MsSince(start) < kMaxTransferMs) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, std::min(100, floor.MsToWindowEnd())) <= 0) {
            if (!floor.Moved(0)) break;
            continue;
        }
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            break;
        }
        take(static_cast<size_t>(n));
        if (!floor.Moved(static_cast<size_t>(n))) break;
    }
    {
        std::lock_guard<std::mutex> lock(record->mutex);
        record->stats = TcpInfoStatsText(fd);
        record->fd = -1;
        record->done = true;
    }
    if (received >= length) connection.SendResponse(HttpResponse::Text(200, "OK\n"));
}

HttpResponse UploadReport(const HttpRequest& request, UploadRegistry& registry, bool acm)
{
    const std::string id = request.Param("uploadid");
    const std::shared_ptr<UploadRecord> record = registry.Find(id, request.peerAddress);
    if (!record) return HttpResponse::Text(404, "Unknown upload\n");
    // The agent asks while its upload connection is still open: report once the data has settled.
    const Clock::time_point asked = Clock::now();
    while (MsSince(asked) < 3000) {
        {
            std::lock_guard<std::mutex> lock(record->mutex);
            if (record->done || (record->counter.Started() && MsSince(record->lastData) >= 200)) break;
            if (!record->counter.Started() && MsSince(asked) >= 1000) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string body;
    {
        std::lock_guard<std::mutex> lock(record->mutex);
        const auto samples = record->counter.Samples();
        // Lines end in LF alone: the statistics then start cleanly after the last sample line.
        // Piece by piece: g++ 12 at -O3 takes "len=" + std::string for an overlapping copy (false -Wrestrict).
        body = "len=";
        body += std::to_string(samples.size());
        body += '\n';
        for (const auto& [at, bytes] : samples)
            body += std::to_string(at) + "," + std::to_string(bytes) + "\n";
        if (acm) {
            body += '&';
            body += record->fd >= 0 ? TcpInfoStatsText(record->fd) : record->stats;
        }
    }
    registry.Erase(id);
    return HttpResponse::Text(200, body);
}

class SpeedResponder : public Responder {
public:
    const char* Name() const override { return "speed"; }

    bool Start(ServerContext& context, std::string& error) override
    {
        ServerContext* ctx = &context;
        const std::string& address = context.Options().listenAddress;
        auto acm = [ctx] { return AcmEnabled(*ctx); };

        const int buffer = context.Options().speedBufferBytes;
        // Each port has its own share: a full set of round-trip probes fills one port at a time.
        download_ = std::make_unique<SocketListener>(context.Options().connectionLimits);
        upload_ = std::make_unique<SocketListener>(context.Options().connectionLimits);
        if (!download_->Start(
                context.PortFor("mss.download.port", 8082), address, buffer,
                [acm](int fd, const ConnectionLimits& limits, const StopFn& stopping) {
                    ServeDownload(fd, "", acm(), limits, stopping);
                },
                error))
            return false;
        if (!upload_->Start(
                context.PortFor("mss.upload.port", 8083), address, buffer,
                [acm](int fd, const ConnectionLimits& limits, const StopFn& stopping) {
                    ServeUpload(fd, acm(), limits, stopping);
                },
                error))
            return false;
        context.PublishPort("mss.download.port", download_->Port());
        context.PublishPort("mss.upload.port", upload_->Port());
        context.AddPlugin("speed");
        context.SetAcmCap("acmver", "1");

        // The registry outlives this object for as long as an HTTP connection still uses it.
        registry_ = std::make_shared<UploadRegistry>(static_cast<size_t>(context.Options().uploadsPerAddress));
        std::shared_ptr<UploadRegistry> registry = registry_;
        HttpServer& http = context.Http();
        http.AddRawRoute("GET", "/vantor/data.bin", false, [acm](const HttpRequest&, HttpConnection& connection) {
            const std::string head =
                "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
            if (!connection.SendAll(head)) return;
            ServeDownload(connection.Fd(), connection.Buffered(), acm(), connection.Limits(),
                          [&connection] { return connection.Stopping(); });
        });
        http.AddRoute("GET", "/vantor/plugin/speed/createupload", [registry](const HttpRequest& request) {
            const std::string id = registry->Create(request.peerAddress);
            if (id.empty()) return HttpResponse::Text(503, "Too many uploads\n");
            return HttpResponse::Text(200, "resultset=" + id + "\n");
        });
        http.AddRawRoute(
            "POST", "/vantor/llplugin/speed/uploadtest", false,
            [registry](const HttpRequest& request, HttpConnection& connection) {
                ServeHttpUpload(request, connection, *registry);
            },
            true);
        http.AddRoute("GET", "/vantor/plugin/speed/getupload",
                      [registry, acm](const HttpRequest& request) { return UploadReport(request, *registry, acm()); });
        return true;
    }

    void Stop() override
    {
        if (upload_) upload_->Stop();
        if (download_) download_->Stop();
    }

private:
    std::unique_ptr<SocketListener> download_;
    std::unique_ptr<SocketListener> upload_;
    std::shared_ptr<UploadRegistry> registry_;
};

}  // namespace

std::unique_ptr<Responder> MakeSpeedResponder()
{
    return std::make_unique<SpeedResponder>();
}

}  // namespace tarnserver

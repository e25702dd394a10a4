/*
 * Runs the UDP capacity responder on one non-blocking socket, shared by a receive thread and one
 * sender thread per downstream. ReceiveLoop reads datagrams and passes them to Handle. Handle
 * answers info requests with a per-address key and the limits, and requires that key on every
 * other request before dispatching to the downstream, upstream-begin, upstream-data and result
 * handlers. Downstreams live in a mutex-guarded list that is reaped every second. Upstream
 * sessions sit in a token-keyed map, used only by the receive thread, and expire after 60 idle
 * seconds.
 */
#include "testserver/CapacityResponder.h"
#include "testserver/SenderThreads.h"
#include "testserver/WireBytes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace tarnserver {

namespace {

using Clock = std::chrono::steady_clock;

// Every datagram starts with a 2-byte type and an 8-byte test id; every request except info then
// carries the 20-byte key.
constexpr size_t kHeaderLen = 2 + 8;  // type, test id
constexpr size_t kKeyLen = 20;
constexpr auto kUpstreamIdle = std::chrono::seconds(60);
// The page count travels in one byte, so detail is capped at 255 pages of 240 entries, 61200
// sequence numbers; later packets are counted but not timed.
constexpr size_t kMaxDetailEntries = 255u * kCapEntriesPerPage;

// Keeps the fallback when the variable is unset, empty, or has any text after the number; for
// example "5000x" keeps the default.
uint64_t EnvU64(const char* name, uint64_t fallback)
{
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    unsigned long long n = std::strtoull(v, &end, 10);
    return (end && *end == 0) ? n : fallback;
}

// Address and port both count, so two sockets on one host are separate peers here, even though
// KeyFor gives them the same key.
bool SamePeer(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

Writer Header(uint16_t type, uint64_t testId)
{
    Writer w;
    w.U16(type).U64(testId);
    return w;
}

int64_t MsSince(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

}  // namespace

CapacityLimits CapacityLimits::FromEnvironment()
{
    CapacityLimits l;
    l.maxTransfer = EnvU64("TARN_CAPACITY_MAXXFER", l.maxTransfer);
    l.maxBandwidth = EnvU64("TARN_CAPACITY_MAXBW", l.maxBandwidth);
    l.maxPacketRate = uint32_t(EnvU64("TARN_CAPACITY_MAXPPS", l.maxPacketRate));
    return l;
}

// Created by the receive thread, which later reads done; its sender thread reads the settings and
// sets done when it finishes.
struct CapacityResponder::Downstream {
    sockaddr_in peer{};
    uint64_t testId = 0;
    uint32_t packetSize = 0;
    uint32_t rate = 0;
    uint32_t total = 0;
    std::atomic<bool> done{false};
    std::thread sender;
};

// One upstream session, owned by the map under its token and touched only on the receive thread.
struct CapacityResponder::Upstream {
    sockaddr_in peer{};
    uint64_t testId = 0;
    uint64_t token = 0;
    uint32_t packetSize = 0;
    uint32_t total = 0;
    bool detail = false;
    Clock::time_point created;
    Clock::time_point lastActivity;
    // -1 until the first data packet arrives; the result then reports an elapsed time of 0.
    int64_t firstArrival = -1;
    int64_t lastArrival = -1;
    uint64_t bytes = 0;
    uint32_t received = 0;  // distinct sequence numbers below total
    std::vector<bool> seen;
    std::vector<std::pair<int32_t, int32_t>> records;  // {ms since begin, bytes} by sequence
};

CapacityResponder::CapacityResponder(CapacityLimits limits) : limits_(limits)
{
    if (RAND_bytes(secret_, sizeof secret_) != 1) {
        // Without a random secret the key would be guessable; fall back to the clock mixed in.
        auto t = Clock::now().time_since_epoch().count();
        std::memcpy(secret_, &t, sizeof t);
    }
}

CapacityResponder::~CapacityResponder()
{
    Stop();
}

bool CapacityResponder::Start(const std::string& address, uint16_t port)
{
    // Refuses to start twice. Port 0 lets the kernel choose, and getsockname reads back the bound
    // port for Port().
    if (fd_ >= 0) return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        ::close(fd);
        return false;
    }
    int big = 4 << 20;  // upstream bursts arrive faster than one thread drains them
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    fd_ = fd;
    port_ = ntohs(addr.sin_port);
    stopping_ = false;
    receiver_ = std::thread([this] { ReceiveLoop(); });
    return true;
}

void CapacityResponder::Stop()
{
    if (fd_ < 0) return;
    // Setting stopping_ first lets the receiver leave within one 200 ms poll and the senders leave
    // their loops before the join and reap.
    stopping_ = true;
    if (receiver_.joinable()) receiver_.join();
    ReapStreams(true);
    // The map is cleared only after the receiver has been joined, because that thread alone uses
    // it.
    upstreams_.clear();
    ::close(fd_);
    fd_ = -1;
}

// SHA-1 of the secret followed by the peer's IPv4 address. The port is left out, so every socket
// on one address gets the same key, and a new responder with a new secret issues different keys.
std::vector<uint8_t> CapacityResponder::KeyFor(const sockaddr_in& peer) const
{
    uint8_t input[sizeof secret_ + 4];
    std::memcpy(input, secret_, sizeof secret_);
    std::memcpy(input + sizeof secret_, &peer.sin_addr.s_addr, 4);
    std::vector<uint8_t> key(SHA_DIGEST_LENGTH);
    SHA1(input, sizeof input, key.data());
    return key;
}

void CapacityResponder::ReceiveLoop()
{
    std::vector<uint8_t> buf(2048);
    auto lastHousekeeping = Clock::now();
    while (!stopping_) {
        pollfd p{fd_, POLLIN, 0};
        // The 200 ms timeout bounds how long Stop waits and keeps housekeeping running when no
        // datagrams come.
        int r = ::poll(&p, 1, 200);
        if (r > 0) {
            // Drain what is queued, bounded so housekeeping still runs under load.
            for (int i = 0; i < 4096; ++i) {
                sockaddr_in peer{};
                socklen_t plen = sizeof peer;
                ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &plen);
                if (n < 0) break;
                Handle(buf.data(), size_t(n), peer);
            }
        }
        if (Clock::now() - lastHousekeeping > std::chrono::seconds(1)) {
            ReapStreams(false);
            ExpireUpstreams();
            lastHousekeeping = Clock::now();
        }
    }
}

void CapacityResponder::Handle(const uint8_t* data, size_t len, const sockaddr_in& peer)
{
    Reader in(data, len);
    uint16_t type;
    uint64_t testId;
    if (!in.U16(type) || !in.U64(testId)) return;
    if (type == CapInfoRequest) {
        Writer w = Header(CapInfo, testId);
        std::vector<uint8_t> key = KeyFor(peer);
        w.Bytes(key.data(), key.size()).U64(limits_.maxTransfer).U64(limits_.maxBandwidth).U32(limits_.maxPacketRate);
        SendTo(w.Data(), peer);
        return;
    }
    if (type != CapDownstreamRequest && type != CapBeginUpstream && type != CapUpstreamData && type != CapResultRequest)
        return;  // not ours, or a server-side type echoed back: no answer
    const uint8_t* key = in.Take(kKeyLen);
    if (!key) return;
    std::vector<uint8_t> expected = KeyFor(peer);
    if (std::memcmp(key, expected.data(), kKeyLen) != 0) {
        // Data packets with a wrong key are dropped silently, so a burst of them draws no burst of
        // error replies.
        if (type != CapUpstreamData) SendError(testId, CapErrBadKey, peer);
        return;
    }
    // The body sits at a fixed offset of 30 bytes: the 10-byte header plus the 20-byte key.
    const uint8_t* body = data + kHeaderLen + kKeyLen;
    size_t bodyLen = len - kHeaderLen - kKeyLen;
    switch (type) {
    case CapDownstreamRequest:
        HandleDownstreamRequest(body, bodyLen, testId, peer);
        break;
    case CapBeginUpstream:
        HandleBeginUpstream(body, bodyLen, testId, peer);
        break;
    case CapUpstreamData:
        HandleUpstreamData(body, bodyLen, peer);
        break;
    case CapResultRequest:
        HandleResultRequest(body, bodyLen, testId, peer);
        break;
    }
}

// Downstream and upstream requests share their layout; only upstream carries the detail flag.
bool CapacityResponder::ReadStreamRequest(const uint8_t* body, size_t len, bool withDetail, StreamRequest& req,
                                          uint64_t testId, const sockaddr_in& peer)
{
    // Layout: packet size (4 bytes), a 2-byte field, total packet count (4), the detail byte only
    // when withDetail, then packets per second (4). Any short read counts as a bad request.
    Reader in(body, len);
    uint16_t rate16;
    bool whole = in.U32(req.packetSize) && in.U16(rate16) && in.U32(req.total) && (!withDetail || in.U8(req.detail)) &&
                 in.U32(req.rate);
    if (!whole || req.packetSize < kCapMinPacketSize || req.packetSize > kCapMaxPacketSize || req.rate == 0 ||
        req.total == 0) {
        SendError(testId, CapErrBadRequest, peer);
        return false;
    }
    // Products are taken in 64 bits. For example, 1000 packets/s of 1472 bytes is 1,472,000 B/s,
    // under the default 12,500,000, and 10,000 such packets need 14,720,000 bytes, under the
    // default 100,000,000.
    if (req.rate > limits_.maxPacketRate || uint64_t(req.rate) * req.packetSize > limits_.maxBandwidth ||
        uint64_t(req.total) * req.packetSize > limits_.maxTransfer) {
        SendError(testId, CapErrLimit, peer);
        return false;
    }
    return true;
}

void CapacityResponder::HandleDownstreamRequest(const uint8_t* body, size_t len, uint64_t testId,
                                                const sockaddr_in& peer)
{
    StreamRequest req;
    if (!ReadStreamRequest(body, len, false, req, testId, peer)) return;
    // The lock covers the scan and the push, because sender threads set done on these entries
    // concurrently.
    std::lock_guard<std::mutex> lock(streamsMutex_);
    int active = 0;
    for (auto& s : downstreams_) {
        if (s->done) continue;
        // A client that heard nothing repeats its request: one stream is enough.
        if (s->testId == testId && SamePeer(s->peer, peer)) return;
        ++active;
    }
    // Only streams not yet done count toward the cap of four; a repeated request has already
    // returned above, without a reply.
    if (active >= kCapMaxDownstreams) {
        SendError(testId, CapErrBusy, peer);
        return;
    }
    auto stream = std::make_unique<Downstream>();
    stream->peer = peer;
    stream->testId = testId;
    stream->packetSize = req.packetSize;
    stream->rate = req.rate;
    stream->total = req.total;
    // The list owns the stream and is filled before the thread starts, so the sender gets a
    // pointer to an entry the list already holds.
    Downstream* raw = stream.get();
    downstreams_.push_back(std::move(stream));
    raw->sender = std::thread([this, raw] { RunDownstream(raw); });
}

void CapacityResponder::RunDownstream(Downstream* s)
{
    // One packet buffer is built: type, test id, and a 4-byte sequence at offsets 10 to 13,
    // rewritten big-endian for each send, padded to packetSize.
    Writer w(s->packetSize);
    w.U16(CapDownstreamData).U64(s->testId).U32(0).PadTo(s->packetSize);
    std::vector<uint8_t>& pkt = w.Data();
    const auto start = Clock::now();
    uint32_t seq = 0;
    while (seq < s->total && !stopping_) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        // Pacing follows elapsed time, not sleep length: due is the number of packets that should
        // have gone by now, plus one so the first goes at once. At 2000 packets/s after 2500 us,
        // due is 2500 * 2000 / 1000000 + 1 = 6, so sequences up to 5 go out in a burst.
        uint64_t due = std::min<uint64_t>(s->total, uint64_t(us) * s->rate / 1000000 + 1);
        for (; seq < due && !stopping_; ++seq) {
            pkt[10] = uint8_t(seq >> 24);
            pkt[11] = uint8_t(seq >> 16);
            pkt[12] = uint8_t(seq >> 8);
            pkt[13] = uint8_t(seq);
            // A full buffer (EAGAIN or ENOBUFS) gets up to three tries, each after waiting up to 5
            // ms for writability; after that, or on any other error, the loop moves to the next
            // sequence.
            for (int tries = 0; tries < 3; ++tries) {
                ssize_t n = ::sendto(fd_, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&s->peer),
                                     sizeof s->peer);
                if (n >= 0 || (errno != EAGAIN && errno != ENOBUFS)) break;
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 5);
            }
        }
        // Sleeps only while packets remain, so a finished stream sets done without delay.
        if (seq < s->total) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    s->done = true;
}

void CapacityResponder::ReapStreams(bool all)
{
    ReapFinishedStreams(streamsMutex_, downstreams_, all);
}

void CapacityResponder::ExpireUpstreams()
{
    auto now = Clock::now();
    // Data packets and result requests count as activity; once a session has been idle for over 60
    // seconds it is dropped, and a later result request for it gets an unknown-stream error.
    for (auto it = upstreams_.begin(); it != upstreams_.end();) {
        if (now - it->second->lastActivity > kUpstreamIdle)
            it = upstreams_.erase(it);
        else
            ++it;
    }
}

void CapacityResponder::HandleBeginUpstream(const uint8_t* body, size_t len, uint64_t testId, const sockaddr_in& peer)
{
    StreamRequest req;
    if (!ReadStreamRequest(body, len, true, req, testId, peer)) return;
    // The match on test id and peer comes before expiry and the cap, so a repeated begin never
    // takes a second slot.
    for (auto& [token, up] : upstreams_) {
        if (up->testId == testId && SamePeer(up->peer, peer)) {
            // The acceptance was lost: hand out the same token again.
            SendTo(Header(CapUpstreamAccepted, testId).U64(token).Data(), peer);
            return;
        }
    }
    // Expiring first frees idle slots before the 16-session cap is checked.
    ExpireUpstreams();
    if (upstreams_.size() >= size_t(kCapMaxUpstreams)) {
        SendError(testId, CapErrBusy, peer);
        return;
    }
    uint64_t token = 0;
    // A token of zero or one already in use is drawn again; if RAND_bytes fails, the clock count
    // is used instead.
    while (token == 0 || upstreams_.count(token)) {
        if (RAND_bytes(reinterpret_cast<uint8_t*>(&token), sizeof token) != 1)
            token = uint64_t(Clock::now().time_since_epoch().count());
    }
    auto up = std::make_unique<Upstream>();
    up->peer = peer;
    up->testId = testId;
    up->token = token;
    up->packetSize = req.packetSize;
    up->total = req.total;
    up->detail = req.detail != 0;
    up->created = up->lastActivity = Clock::now();
    // seen holds one flag per sequence number so duplicates count once; records is sized only when
    // detail was asked for, capped at kMaxDetailEntries.
    up->seen.assign(req.total, false);
    if (up->detail) up->records.assign(std::min<size_t>(req.total, kMaxDetailEntries), {0, 0});
    upstreams_.emplace(token, std::move(up));
    SendTo(Header(CapUpstreamAccepted, testId).U64(token).Data(), peer);
}

void CapacityResponder::HandleUpstreamData(const uint8_t* body, size_t len, const sockaddr_in& peer)
{
    Reader in(body, len);
    uint64_t token;
    uint32_t marker, seq;
    // Only datagrams with the marker and a known token, from the same address and port as the
    // begin request, are counted; anything else is dropped without a reply.
    if (!in.U64(token) || !in.U32(marker) || !in.U32(seq) || marker != kCapUpstreamMarker) return;
    auto it = upstreams_.find(token);
    if (it == upstreams_.end() || !SamePeer(it->second->peer, peer)) return;
    Upstream& up = *it->second;
    up.lastActivity = Clock::now();
    int64_t at = std::max<int64_t>(1, MsSince(up.created));
    // Bytes count the whole datagram, header and key included: a 100-byte body counts as 130.
    size_t datagramLen = kHeaderLen + kKeyLen + len;
    if (up.firstArrival < 0) up.firstArrival = at;
    up.lastArrival = at;
    up.bytes += datagramLen;
    // A sequence at or past total, or a duplicate, still adds to bytes and timing but not to
    // received.
    if (seq < up.total && !up.seen[seq]) {
        up.seen[seq] = true;
        ++up.received;
        if (seq < up.records.size()) up.records[seq] = {int32_t(at), int32_t(datagramLen)};
    }
}

void CapacityResponder::HandleResultRequest(const uint8_t* body, size_t len, uint64_t testId, const sockaddr_in& peer)
{
    Reader in(body, len);
    uint64_t token;
    uint8_t page;
    if (!in.U64(token) || !in.U8(page)) {
        SendError(testId, CapErrBadRequest, peer);
        return;
    }
    auto it = upstreams_.find(token);
    if (it == upstreams_.end() || !SamePeer(it->second->peer, peer)) {
        SendError(testId, CapErrUnknownStream, peer);
        return;
    }
    Upstream& up = *it->second;
    up.lastActivity = Clock::now();
    size_t entries = up.records.size();
    // Without detail there is a single summary page; with detail the entries are split into
    // 240-entry pages, so 500 entries give 3 pages and the last page holds 20.
    size_t pages = up.detail ? std::max<size_t>(1, (entries + kCapEntriesPerPage - 1) / kCapEntriesPerPage) : 1;
    if (page >= pages) {
        SendError(testId, CapErrBadRequest, peer);
        return;
    }
    size_t first = size_t(page) * kCapEntriesPerPage;
    size_t count = up.detail ? std::min<size_t>(kCapEntriesPerPage, entries - first) : 0;
    uint64_t elapsed = up.firstArrival < 0 ? 0 : uint64_t(up.lastArrival - up.firstArrival);
    uint32_t missing = up.total - std::min(up.received, up.total);
    // Loss in hundredths of a percent, rounded: 3 missing out of 1000 gives (30000 + 500) / 1000 =
    // 30. total cannot be 0 here, because ReadStreamRequest rejects that.
    uint16_t loss = uint16_t((uint64_t(missing) * 10000 + up.total / 2) / up.total);
    Writer w = Header(CapResultPage, testId);
    // After the header come elapsed ms (8), bytes (8), loss (2), a zero byte, page count (1),
    // entries on this page (4) and first sequence (4), then each entry as arrival ms and datagram
    // length (4 each).
    w.U64(elapsed).U64(up.bytes).U16(loss).U8(0).U8(uint8_t(pages)).U32(uint32_t(count)).U32(uint32_t(first));
    for (size_t i = 0; i < count; ++i)
        w.U32(uint32_t(up.records[first + i].first)).U32(uint32_t(up.records[first + i].second));
    SendTo(w.Data(), peer);
}

void CapacityResponder::SendError(uint64_t testId, uint32_t code, const sockaddr_in& peer)
{
    SendTo(Header(CapError, testId).U32(code).Data(), peer);
}

// Send failures are not reported; a client that hears nothing repeats its request, and the begin
// and downstream handlers recognise repeats.
void CapacityResponder::SendTo(const std::vector<uint8_t>& datagram, const sockaddr_in& peer)
{
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
}

}  // namespace tarnserver

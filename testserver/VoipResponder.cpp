/*
 * Runs a two-port UDP voice test responder. Both ports are bound as nonblocking sockets, and one
 * receive thread polls them and passes each datagram to Handle, which splits it by port. The
 * upstream side keeps a session per test id that records each voice packet's arrival time and
 * pages those times back on request. The downstream side starts one sender thread per requested
 * stream. Those threads share the downstreams_ list, guarded by streamsMutex_, and the stopping_
 * flag with the receive thread. Call Start before Handle is reached over the network; Stop joins
 * the receive thread before it reaps streams and closes the sockets.
 */
#include "testserver/VoipResponder.h"
#include "testserver/SenderThreads.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "testserver/WireBytes.h"

namespace tarnserver {

namespace {

// Upstream sessions with no datagram for longer than this are erased by the once-a-second
// housekeeping in ReceiveLoop.
constexpr auto kSessionIdle = std::chrono::seconds(60);
constexpr size_t kHeaderLen = 2 + 8;  // type, test id

// A session answers only the address and port that started it, so another host that reuses a test
// id is ignored.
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

// Returns the socket or -1, and sets bound to the port actually taken, so port 0 yields the
// system's choice. The socket is nonblocking so the receive loop's recvfrom returns below zero
// once the queue is empty. The receive buffer is asked to grow to 1 MiB to hold bursts until the
// loop drains them.
int BindUdp(const std::string& address, uint16_t port, uint16_t& bound)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    int big = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    bound = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

// Items must be 1 to 5 digits and at most 60000, and there may be at most 10000 of them. The <=
// loop bound makes a trailing comma yield an empty last item, so "5," and "" are rejected. "10,20"
// gives {10, 20}. out changes only on success.
bool ParseVoipDelayPattern(const std::string& text, std::vector<uint32_t>& out)
{
    std::vector<uint32_t> values;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(start, end - start);
        if (item.empty() || item.size() > 5 || item.find_first_not_of("0123456789") != std::string::npos) return false;
        values.push_back(uint32_t(std::strtoul(item.c_str(), nullptr, 10)));
        if (values.back() > 60000 || values.size() > 10000) return false;
        start = end + 1;
    }
    out = values;
    return true;
}

VoipResponder::VoipResponder(VoipImpairment impairment) : impairment_(std::move(impairment)) {}

VoipResponder::~VoipResponder()
{
    Stop();
}

// Fails if already started. If the second bind fails, the first socket is closed and upFd_ reset,
// so Start can be tried again.
bool VoipResponder::Start(const std::string& address, uint16_t upstreamPort, uint16_t downstreamPort)
{
    if (upFd_ >= 0) return false;
    upFd_ = BindUdp(address, upstreamPort, upPort_);
    if (upFd_ < 0) return false;
    downFd_ = BindUdp(address, downstreamPort, downPort_);
    if (downFd_ < 0) {
        ::close(upFd_);
        upFd_ = -1;
        return false;
    }
    stopping_ = false;
    receiver_ = std::thread([this] { ReceiveLoop(); });
    return true;
}

// Does nothing unless started. Joining the receive thread first means no Handle call runs while
// sessions and streams are torn down. stopping_ also ends every sender loop between packets or
// mid-wait.
void VoipResponder::Stop()
{
    if (upFd_ < 0) return;
    stopping_ = true;
    if (receiver_.joinable()) receiver_.join();
    ReapStreams(true);
    upstreams_.clear();
    ::close(upFd_);
    ::close(downFd_);
    upFd_ = downFd_ = -1;
}

// The 200 ms poll timeout bounds how long stopping_ goes unseen. Index 0 is the upstream socket.
// The 2048-byte buffer exceeds kVoipMaxPacketSize.
void VoipResponder::ReceiveLoop()
{
    std::vector<uint8_t> buf(2048);
    auto lastHousekeeping = Clock::now();
    while (!stopping_) {
        pollfd p[2] = {{upFd_, POLLIN, 0}, {downFd_, POLLIN, 0}};
        if (::poll(p, 2, 200) > 0) {
            for (int which = 0; which < 2; ++which) {
                if (!(p[which].revents & POLLIN)) continue;
                // Bounded so that housekeeping still runs under load.
                for (int i = 0; i < 4096; ++i) {
                    sockaddr_in peer{};
                    socklen_t plen = sizeof peer;
                    ssize_t n =
                        ::recvfrom(p[which].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &plen);
                    if (n < 0) break;
                    Handle(buf.data(), size_t(n), peer, which == 0);
                }
            }
        }
        if (Clock::now() - lastHousekeeping > std::chrono::seconds(1)) {
            ReapStreams(false);
            auto now = Clock::now();
            for (auto it = upstreams_.begin(); it != upstreams_.end();)
                it = now - it->second.lastActivity > kSessionIdle ? upstreams_.erase(it) : std::next(it);
            lastHousekeeping = now;
        }
    }
}

// Datagrams shorter than the 10-byte head are dropped. Once both reads succeed, len is at least
// kHeaderLen, so the body slice cannot underflow.
void VoipResponder::Handle(const uint8_t* data, size_t len, const sockaddr_in& peer, bool upstream)
{
    Reader r(data, len);
    uint16_t type = 0;
    uint64_t testId = 0;
    if (!r.U16(type) || !r.U64(testId)) return;
    const uint8_t* body = data + kHeaderLen;
    size_t bodyLen = len - kHeaderLen;
    if (upstream)
        HandleUpstream(type, testId, body, bodyLen, peer);
    else
        HandleDownstream(type, testId, body, bodyLen, peer);
}

// A start body is total (u64), duration and packetSize (u32 each). total must be
// 1..kVoipMaxPackets, and a new test id is admitted only while fewer than kVoipMaxSessions exist.
// Every other type needs an existing session from the same peer.
void VoipResponder::HandleUpstream(uint16_t type, uint64_t testId, const uint8_t* body, size_t len,
                                   const sockaddr_in& peer)
{
    Reader r(body, len);
    auto now = Clock::now();
    if (type == VoipStartSend) {
        uint64_t total = 0;
        uint32_t duration = 0, packetSize = 0;
        if (!r.U64(total) || !r.U32(duration) || !r.U32(packetSize)) return;
        if (total == 0 || total > kVoipMaxPackets) return;
        auto it = upstreams_.find(testId);
        if (it != upstreams_.end() && !SamePeer(it->second.peer, peer)) return;
        if (it == upstreams_.end()) {
            if (int(upstreams_.size()) >= kVoipMaxSessions) return;
            it = upstreams_.emplace(testId, Upstream{}).first;
        }
        // A repeated start (our reply was lost) begins the session again.
        Upstream& s = it->second;
        s.peer = peer;
        s.received.assign(size_t(total), -1);
        SendTo(upFd_, Header(VoipSendStarted, testId).Data(), peer);
        s.start = s.lastActivity = Clock::now();
        return;
    }
    auto it = upstreams_.find(testId);
    if (it == upstreams_.end() || !SamePeer(it->second.peer, peer)) return;
    Upstream& s = it->second;
    s.lastActivity = now;
    if (type == VoipVoice) {
        uint64_t number = 0;
        if (!r.U64(number) || number >= s.received.size()) return;
        uint32_t n = uint32_t(number);
        // Duplicates keep their first time, and impairment drops are ignored, so they stay -1.
        // Example: with delayPattern {0,30}, packet 7 arriving 140 ms after start stores 140 +
        // pattern[1] = 170. With dropEvery 5, packets 4, 9, 14... never count.
        if (s.received[n] >= 0 || impairment_.Drops(n)) return;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - s.start).count();
        s.received[n] = int32_t(std::min<int64_t>(ms + impairment_.Delay(n), INT32_MAX));
    } else if (type == VoipReportRequest) {
        uint32_t page = 0;
        if (!r.U32(page)) return;
        Writer w(2048);
        w.U16(VoipReportPage).U64(testId).U32(page);
        // Page p covers entries p*400 to p*400+399, each sent as u32, so -1 becomes 0xFFFFFFFF.
        // The last page ends with 0xFFFFFFFE. For total 1000, page 2 sends 200 entries plus the
        // marker, and page 3 sends only type, id and page. For total 800, page 1 carries the
        // marker.
        uint64_t first = uint64_t(page) * kVoipEntriesPerPage;
        if (first < s.received.size()) {
            uint64_t end = std::min<uint64_t>(first + kVoipEntriesPerPage, s.received.size());
            for (uint64_t i = first; i < end; ++i)
                w.U32(uint32_t(s.received[size_t(i)]));
            if (end == s.received.size()) w.U32(uint32_t(-2));  // end of list
        }
        SendTo(upFd_, w.Data(), peer);
    }
}

// The body is packetSize, duration, rate (u32 each) and dscp (u16). The rate*duration check is
// done in 64 bits, so total fits in uint32 (at most 300000). packetSize is clamped to 22..1472.
void VoipResponder::HandleDownstream(uint16_t type, uint64_t testId, const uint8_t* body, size_t len,
                                     const sockaddr_in& peer)
{
    if (type != VoipStartReceive) return;
    Reader r(body, len);
    uint32_t packetSize = 0, duration = 0, rate = 0;
    uint16_t dscp = 0;
    if (!r.U32(packetSize) || !r.U32(duration) || !r.U32(rate) || !r.U16(dscp)) return;
    if (rate == 0 || rate > kVoipMaxRate || duration == 0 || uint64_t(rate) * duration > kVoipMaxPackets) return;
    packetSize = std::clamp(packetSize, kVoipMinPacketSize, kVoipMaxPacketSize);
    ReapStreams(false);
    std::lock_guard<std::mutex> lock(streamsMutex_);
    // A running stream for the same id is not started twice. Only its own peer gets the started
    // reply again, and any other peer gets nothing.
    for (auto& stream : downstreams_) {
        if (stream->testId == testId && !stream->done) {
            // The agent asked again: our reply was lost; the stream already runs.
            if (SamePeer(stream->peer, peer)) SendTo(downFd_, Header(VoipReceiveStarted, testId).Data(), peer);
            return;
        }
    }
    // The limit counts every listed stream, including finished ones not yet reaped.
    if (int(downstreams_.size()) >= kVoipMaxSessions) return;
    auto stream = std::make_unique<Downstream>();
    stream->peer = peer;
    stream->testId = testId;
    stream->packetSize = packetSize;
    stream->rate = rate;
    stream->total = rate * duration;
    SendTo(downFd_, Header(VoipReceiveStarted, testId).Data(), peer);
    Downstream* raw = stream.get();
    // The thread gets a raw pointer; the unique_ptr in downstreams_ owns the Downstream.
    stream->sender = std::thread([this, raw] { RunDownstream(raw); });
    downstreams_.push_back(std::move(stream));
}

// Each packet n not dropped is due at floor(n*1000/rate) plus its delay. The product is taken in
// 64 bits. The stable sort keeps number order among equal times. Example: rate 50, total 4,
// pattern {0,40} gives (0,0), (40,2), (60,1), (100,3). rate 0 gives an empty plan.
std::vector<std::pair<uint32_t, uint32_t>> VoipResponder::SendPlan(uint32_t rate, uint32_t total,
                                                                   const VoipImpairment& impairment)
{
    std::vector<std::pair<uint32_t, uint32_t>> plan;
    if (rate == 0) return plan;
    plan.reserve(total);
    for (uint32_t n = 0; n < total; ++n) {
        if (impairment.Drops(n)) continue;
        plan.emplace_back(uint32_t(uint64_t(n) * 1000 / rate) + impairment.Delay(n), n);
    }
    std::stable_sort(plan.begin(), plan.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return plan;
}

// Waits in slices of at most 50 ms so stopping_ is seen promptly. Each packet is type, test id,
// scheduled ms (u64) and number, which makes 22 bytes, equal to kVoipMinPacketSize. Random filler,
// or 0x5A bytes if RAND_bytes fails, makes up the rest of packetSize. done is set whether the plan
// finished or was cut short.
void VoipResponder::RunDownstream(Downstream* stream)
{
    std::vector<uint8_t> filler(kVoipMaxPacketSize);
    if (RAND_bytes(filler.data(), int(filler.size())) != 1) std::fill(filler.begin(), filler.end(), 0x5A);
    const auto plan = SendPlan(stream->rate, stream->total, impairment_);
    const auto start = Clock::now();
    for (const auto& [at, n] : plan) {
        if (stopping_) break;
        auto due = start + std::chrono::milliseconds(at);
        while (!stopping_ && Clock::now() < due)
            std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), std::chrono::milliseconds(50)));
        // The time the packet was due: a held (delayed) packet shows its delay as transit.
        uint32_t scheduled = uint32_t(uint64_t(n) * 1000 / stream->rate);
        Writer w(stream->packetSize);
        w.U16(VoipVoice).U64(stream->testId).U64(scheduled).U32(n);
        size_t head = w.Data().size();
        if (stream->packetSize > head) w.Bytes(filler.data(), stream->packetSize - head);
        SendTo(downFd_, w.Data(), stream->peer);
    }
    stream->done = true;
}

void VoipResponder::ReapStreams(bool all)
{
    ReapFinishedStreams(streamsMutex_, downstreams_, all);
}

// Send errors are not reported; lost replies depend on the agent asking again.
void VoipResponder::SendTo(int fd, const std::vector<uint8_t>& datagram, const sockaddr_in& peer)
{
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
}

}  // namespace tarnserver

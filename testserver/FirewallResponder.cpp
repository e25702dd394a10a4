/*
 * Parses firewall open requests and timeout-check probes, and runs the responder that opens ports
 * on request. Open, called from the HTTP route, adds or extends an OpenPort in the mutex-guarded
 * list and wakes the worker through an eventfd. While running, only the worker thread closes
 * expired ports; it polls the rest, accepts and drops TCP connections, echoes UDP datagrams from
 * the requester and queues a late reply for matching probes. Start must come before Open, and Stop
 * joins the worker before it closes every descriptor.
 */
#include "testserver/FirewallResponder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "testserver/HttpServer.h"
#include "testserver/Responder.h"

namespace tarnserver {

namespace {

// Caps the late datagrams queued on one port; further matching probes are still echoed but get no
// late reply.
constexpr size_t kMaxLatePerPort = 16;
// The worker rebuilds its poll set and checks expiry and stopping at least this often.
constexpr int kMaxPollMs = 100;
constexpr int kDrainPerWake = 64;  // accepts or datagrams per port and round, so one port cannot starve the rest

// Digits only, so signs, spaces and an empty (missing) parameter all fail. A 19-digit value above
// LLONG_MAX saturates in strtoll and then fails the range check, as every high used here is at
// most UINT32_MAX.
bool WholeNumber(const std::string& text, long long low, long long high, long long& value)
{
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v < low || v > high) return false;
    value = v;
    return true;
}

}  // namespace

bool ParseFirewallOpenRequest(const std::string& query, FirewallOpenRequest& request, std::string& reason)
{
    // Only the query is filled in, so that HttpRequest's Param does the splitting and decoding.
    HttpRequest http;
    http.query = query;
    long long n = 0;
    if (!WholeNumber(http.Param("port"), 1, 65535, n)) {
        reason = "bad port";
        return false;
    }
    request.port = int(n);
    std::string prot = http.Param("prot");
    if (prot != "tcp" && prot != "udp") {
        reason = "bad protocol";
        return false;
    }
    request.udp = prot == "udp";
    // At least 1 ms here; the upper bound of maxOpenMs is applied later by Open.
    if (!WholeNumber(http.Param("threadtimeout"), 1, INT_MAX, n)) {
        reason = "bad threadtimeout";
        return false;
    }
    request.openMs = int(n);
    // tok is optional, but a tok that is present must be a whole number, so "tok=" is refused.
    request.hasToken = http.HasParam("tok");
    if (request.hasToken) {
        if (!WholeNumber(http.Param("tok"), 0, UINT32_MAX, n)) {
            reason = "bad tok";
            return false;
        }
        request.token = uint32_t(n);
    }
    return true;
}

bool ParseFirewallCheckProbe(const char* data, size_t length, FirewallCheckProbe& probe)
{
    // At most 64 bytes are looked at, and any longer datagram is refused outright.
    std::string text(data, std::min<size_t>(length, 64));
    if (length > 64 || text.rfind("test,", 0) != 0) return false;
    std::string fields[3];
    size_t start = 5;
    // For "test,0,42,500" the fields become "0", "42" and "500". The last field runs to the end of
    // the text, so "test,0,42,500,x" yields "500,x" and fails the digit check.
    for (int i = 0; i < 3; ++i) {
        size_t comma = i < 2 ? text.find(',', start) : text.size();
        if (comma == std::string::npos) return false;
        fields[i] = text.substr(start, comma - start);
        start = comma + 1;
    }
    long long index = 0, token = 0, timeout = 0;
    if (!WholeNumber(fields[0], 0, INT_MAX, index) || !WholeNumber(fields[1], 0, UINT32_MAX, token) ||
        !WholeNumber(fields[2], 0, INT_MAX, timeout))
        return false;
    probe.index = int(index);
    probe.token = uint32_t(token);
    probe.timeoutMs = int(timeout);
    return true;
}

FirewallResponder::FirewallResponder(FirewallLimits limits, std::string bindAddress)
    : limits_(limits), bindAddress_(std::move(bindAddress))
{}

FirewallResponder::~FirewallResponder()
{
    Stop();
}

bool FirewallResponder::Start()
{
    // A running responder refuses a second Start.
    if (wakeFd_ >= 0) return false;
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) return false;
    // Cleared here so that a Start after Stop runs the worker again.
    stopping_ = false;
    worker_ = std::thread([this] { Run(); });
    return true;
}

void FirewallResponder::Stop()
{
    if (wakeFd_ < 0) return;
    // The worker sees stopping_ on its next round; Wake cuts the poll short so the join does not
    // wait out the timeout.
    stopping_ = true;
    Wake();
    if (worker_.joinable()) worker_.join();
    // The worker has ended, so the descriptors can be closed without racing its poll.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& p : ports_)
        ::close(p.fd);
    ports_.clear();
    ::close(wakeFd_);
    wakeFd_ = -1;
}

void FirewallResponder::Wake()
{
    uint64_t one = 1;
    // A failed write on the non-blocking eventfd is ignored, because a counter that cannot take
    // more is already readable.
    if (::write(wakeFd_, &one, sizeof one) < 0) {
        // Full counter: the worker is woken anyway.
    }
}

int FirewallResponder::OpenCount()
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto now = Clock::now();
    // Ports whose time has passed but that the worker has not yet removed are not counted.
    return int(std::count_if(ports_.begin(), ports_.end(), [now](const OpenPort& p) { return p.until > now; }));
}

std::string FirewallResponder::Open(const FirewallOpenRequest& request, const std::string& requesterAddress)
{
    if (stopping_ || wakeFd_ < 0) return "error=stopping";
    // The 0-0 default range has firstPort 0, so it opens nothing.
    if (limits_.firstPort < 1 || request.port < limits_.firstPort || request.port > limits_.lastPort)
        return "error=port not allowed";
    if (request.openMs > limits_.maxOpenMs) return "error=open time above " + std::to_string(limits_.maxOpenMs) + " ms";
    in_addr requester{};
    // The requester's IPv4 address becomes the only source whose datagrams are answered on this
    // port.
    if (::inet_pton(AF_INET, requesterAddress.c_str(), &requester) != 1) return "error=bad requester";
    auto now = Clock::now();
    auto until = now + std::chrono::milliseconds(request.openMs);

    std::lock_guard<std::mutex> lock(mutex_);
    // A port already in the list is matched on number and protocol; the later of the two end times
    // is kept, and the token and requester are replaced.
    for (auto& p : ports_) {
        if (p.port != request.port || p.udp != request.udp) continue;
        // Asked again (a new token, or a second client): the port stays, for the longer time.
        p.until = std::max(p.until, until);
        p.hasToken = request.hasToken;
        p.token = request.token;
        p.requester = requester;
        return "status=ok";
    }
    // Only unexpired ports count towards maxOpen, so entries awaiting removal do not block a new
    // open.
    int open = int(std::count_if(ports_.begin(), ports_.end(), [now](const OpenPort& p) { return p.until > now; }));
    if (open >= limits_.maxOpen) return "error=too many open ports";

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(request.port));
    if (::inet_pton(AF_INET, bindAddress_.c_str(), &address.sin_addr) != 1) return "error=bad listen address";
    int fd = ::socket(AF_INET, (request.udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return "error=no socket";
    int on = 1;
    // SO_REUSEADDR is set for TCP only; UDP sockets bind without it.
    if (!request.udp) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Any bind or listen failure is reported as "port in use", whatever errno says.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (!request.udp && ::listen(fd, 64) != 0)) {
        ::close(fd);
        return "error=port in use";
    }
    OpenPort p;
    p.fd = fd;
    p.port = request.port;
    p.udp = request.udp;
    p.until = until;
    p.hasToken = request.hasToken;
    p.token = request.token;
    p.requester = requester;
    ports_.push_back(std::move(p));
    // Wakes the worker so that the new socket joins its poll set at once, rather than after up to
    // kMaxPollMs.
    Wake();
    return "status=ok";
}

void FirewallResponder::Run()
{
    std::vector<pollfd> fds;
    while (!stopping_) {
        int waitMs = kMaxPollMs;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto now = Clock::now();
            // Slot 0 is always the eventfd; the ports follow in list order.
            fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
            for (auto it = ports_.begin(); it != ports_.end();) {
                // Late datagrams due by now go out before the expiry check, so those due right at
                // the port's end are still sent before the socket closes.
                SendDueLate(*it, now);
                if (it->until <= now) {
                    ::close(it->fd);
                    it = ports_.erase(it);
                    continue;
                }
                fds.push_back(pollfd{it->fd, POLLIN, 0});
                for (const Late& l : it->late) {
                    // The poll timeout shrinks to the earliest late datagram still queued; one due
                    // in 30 ms makes waitMs 30, and an overdue one makes it 0.
                    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(l.due - now).count();
                    waitMs = int(std::clamp<long long>(ms, 0, waitMs));
                }
                ++it;
            }
        }
        int n = ::poll(fds.data(), fds.size(), waitMs);
        // On a timeout or error the loop only rebuilds the set, which also sends due late
        // datagrams.
        if (n <= 0) continue;
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            // Drains the eventfd so the next poll does not return at once.
            while (::read(wakeFd_, &count, sizeof count) > 0) {}
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Late due times are counted from this moment, taken once after the poll.
        auto now = Clock::now();
        // Only this thread removes entries, so every polled descriptor is still in the list.
        for (size_t i = 1; i < fds.size(); ++i) {
            // POLLERR is handled as well, so a pending socket error is taken by accept or recvfrom
            // instead of waking every poll.
            if (!(fds[i].revents & (POLLIN | POLLERR))) continue;
            // A descriptor is looked up by value in the list, under the lock.
            for (auto& p : ports_)
                if (p.fd == fds[i].fd) {
                    Serve(p, now);
                    break;
                }
        }
    }
}

void FirewallResponder::Serve(OpenPort& p, Clock::time_point now)
{
    if (!p.udp) {
        // Reaching the port is the test: the connection is closed at once.
        for (int i = 0; i < kDrainPerWake; ++i) {
            // Up to kDrainPerWake connections are accepted and closed per round; EAGAIN on the
            // non-blocking socket ends the loop.
            int c = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) break;
            ::close(c);
        }
        return;
    }
    char buffer[2048];
    for (int i = 0; i < kDrainPerWake; ++i) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = ::recvfrom(p.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        // EAGAIN ends the batch, as does any other receive error.
        if (n < 0) break;
        // Datagrams from other addresses are neither echoed nor taken as probes.
        if (from.sin_addr.s_addr != p.requester.s_addr) continue;
        ::sendto(p.fd, buffer, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
        FirewallCheckProbe probe;
        // Only probe index 0 schedules a late reply.
        if (!ParseFirewallCheckProbe(buffer, size_t(n), probe) || probe.index != 0) continue;
        // When the open request carried a token, a probe with another token gets only its echo.
        if (p.hasToken && probe.token != p.token) continue;
        auto due = now + std::chrono::milliseconds(probe.timeoutMs);
        // A late datagram after the port's time would leave a port open longer than granted.
        if (due <= p.until && p.late.size() < kMaxLatePerPort) p.late.push_back(Late{from, due});
    }
}

void FirewallResponder::SendDueLate(OpenPort& p, Clock::time_point now)
{
    for (auto it = p.late.begin(); it != p.late.end();) {
        if (it->due > now) {
            ++it;
            continue;
        }
        // The late reply carries the port's current token, which a repeated open request may have
        // replaced since the probe came in.
        std::string text = "late," + std::to_string(p.token);
        ::sendto(p.fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&it->peer), sizeof it->peer);
        it = p.late.erase(it);
    }
}

namespace {

class FirewallService : public Responder {
public:
    const char* Name() const override { return "firewall"; }

    // The limits are copied from the server options, and the responder binds to the server's
    // listen address.
    bool Start(ServerContext& context, std::string& error) override
    {
        const ServerOptions& o = context.Options();
        FirewallLimits limits;
        limits.firstPort = o.firewallFirstPort;
        limits.lastPort = o.firewallLastPort;
        limits.maxOpen = o.firewallMaxOpen;
        limits.maxOpenMs = o.firewallMaxOpenMs;
        responder_ = std::make_unique<FirewallResponder>(limits, o.listenAddress);
        if (!responder_->Start()) {
            error = "cannot start the firewall responder";
            return false;
        }
        FirewallResponder* responder = responder_.get();
        // Errors also answer with status 200; the body's "error=" tells them apart from
        // "status=ok".
        context.Http().AddRoute("GET", "/vantor/plugin/firewall/openport", [responder](const HttpRequest& request) {
            FirewallOpenRequest open;
            std::string reason;
            if (!ParseFirewallOpenRequest(request.query, open, reason))
                return HttpResponse::Text(200, "error=" + reason);
            // request.peerAddress is what HttpServer sets, the client behind a trusted proxy when
            // one forwarded the request, so that address becomes the requester.
            return HttpResponse::Text(200, responder->Open(open, request.peerAddress));
        });
        context.AddPlugin("firewall");
        return true;
    }

    void Stop() override
    {
        // A failed Start leaves responder_ set, so Stop is called on it; its own wakeFd_ check
        // makes that a no-op.
        if (responder_) responder_->Stop();
    }

private:
    std::unique_ptr<FirewallResponder> responder_;
};

}  // namespace

std::unique_ptr<Responder> MakeFirewallResponder()
{
    return std::make_unique<FirewallService>();
}

}  // namespace tarnserver

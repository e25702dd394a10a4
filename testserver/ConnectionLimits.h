// What every TCP connection of the test server obeys, whichever listener took
// it: deadlines that a trickle cannot stretch, a floor under the transfer rate
// and a per-address share of the listener's connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tarnserver {

struct ConnectionLimits {
    int headTimeoutMs = 10000;  // a request head, whole, counted from its first byte
    int idleTimeoutMs = 60000;  // wait for the first byte of a request, new or kept-alive connection
    // While the server waits on the peer (a body arriving, a response or a test
    // stream leaving), each window must move at least minRate x window bytes.
    size_t minRate = 1024;  // bytes/s
    int rateWindowMs = 10000;
    // Connections at once on each listener: per client address, and in all.
    size_t perAddress = 192;
    size_t maxConnections = 1024;
    // Networks (address, mask; host byte order) of trusted proxies: their
    // connections count only towards the total, as they carry many clients.
    std::vector<std::pair<uint32_t, uint32_t>> proxies;
};

// A floor under a transfer's rate, checked over whole windows so that a byte
// now and then cannot keep a connection: each window of waiting on the peer
// must move minRate x window bytes. A transfer that ends inside a window is
// never judged on that window.
class RateFloor {
public:
    using Clock = std::chrono::steady_clock;

    explicit RateFloor(const ConnectionLimits& limits);
    // The end of the current window; wait no longer before calling Moved.
    Clock::time_point WindowEnd() const { return windowEnd_; }
    // Milliseconds to the window's end, at least 1.
    int MsToWindowEnd() const;
    // Counts bytes moved (0 after a wait that moved nothing); false once a
    // window has ended with fewer bytes than its share.
    bool Moved(size_t bytes);

private:
    size_t windowShare_;
    std::chrono::milliseconds window_;
    Clock::time_point windowEnd_;
    size_t moved_ = 0;
};

// Counts one listener's connections per client address, with a cap on all.
class ConnectionShare {
public:
    explicit ConnectionShare(const ConnectionLimits& limits);

    // A held place; gives it back when destroyed or moved from.
    class Place {
    public:
        Place() = default;
        Place(ConnectionShare* share, uint32_t address, bool counted)
            : share_(share), address_(address), counted_(counted)
        {}
        Place(Place&& other) noexcept { *this = std::move(other); }
        Place& operator=(Place&& other) noexcept;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place() { Release(); }
        explicit operator bool() const { return share_ != nullptr; }
        void Release();

    private:
        ConnectionShare* share_ = nullptr;
        uint32_t address_ = 0;
        bool counted_ = false;
    };

    // address: IPv4 in host byte order. An empty Place when the address has
    // used its share or the listener is full.
    Place Take(uint32_t address);
    size_t Total() const;
    size_t Count(uint32_t address) const;

private:
    void Give(uint32_t address, bool counted);

    const ConnectionLimits limits_;
    mutable std::mutex mutex_;
    std::map<uint32_t, size_t> perAddress_;  // only addresses with connections
    size_t total_ = 0;
};

// Dotted text of a host-order IPv4 address, and the other way (false when not one).
std::string DottedAddress(uint32_t address);
bool ParseDottedAddress(const std::string& text, uint32_t& address);

}  // namespace tarnserver

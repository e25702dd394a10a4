/*
 * Implements the transfer-rate floor, the per-address connection count and IPv4 text conversion.
 * RateFloor adds up bytes and judges them only once a window has ended. ConnectionShare hands out
 * move-only Place objects under a mutex, and each Place returns its slot through Give when it is
 * released, destroyed or overwritten by a move.
 */
#include "testserver/ConnectionLimits.h"

#include <arpa/inet.h>

#include <algorithm>

namespace tarnserver {

// The share is minRate times the window in seconds; with the defaults, 1024 B/s over 10000 ms
// gives 10240 bytes. A window below 1 ms is raised to 1 ms so the share and the clamp in
// MsToWindowEnd stay meaningful.
RateFloor::RateFloor(const ConnectionLimits& limits)
    : windowShare_(limits.minRate * static_cast<size_t>(std::max(limits.rateWindowMs, 1)) / 1000),
      window_(std::max(limits.rateWindowMs, 1)), windowEnd_(Clock::now() + window_)
{}

int RateFloor::MsToWindowEnd() const
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(windowEnd_ - Clock::now()).count();
    // Clamped to 1 so a poll never gets a zero or negative timeout after the window has already
    // passed, and to the window so a clock jump cannot stretch the wait.
    return static_cast<int>(std::clamp<long long>(left, 1, window_.count()));
}

bool RateFloor::Moved(size_t bytes)
{
    moved_ += bytes;
    const Clock::time_point now = Clock::now();
    // Inside the window nothing is judged yet, so a slow start within the window is never refused.
    if (now < windowEnd_) return true;
    if (moved_ < windowShare_) return false;
    // The window met its share: the count restarts and the next window starts from now, not from
    // the old end.
    moved_ = 0;
    windowEnd_ = now + window_;
    return true;
}

ConnectionShare::ConnectionShare(const ConnectionLimits& limits) : limits_(limits) {}

// Gives back any place this one held before taking the other's; the other is left empty, so only
// one of them ever calls Give.
ConnectionShare::Place& ConnectionShare::Place::operator=(Place&& other) noexcept
{
    if (this != &other) {
        Release();
        share_ = std::exchange(other.share_, nullptr);
        address_ = other.address_;
        counted_ = other.counted_;
    }
    return *this;
}

void ConnectionShare::Place::Release()
{
    if (share_) share_->Give(address_, counted_);
    share_ = nullptr;
}

ConnectionShare::Place ConnectionShare::Take(uint32_t address)
{
    // Proxy connections are matched on the masked address and skip the per-address count, so they
    // are limited only by maxConnections.
    const bool proxy = std::any_of(limits_.proxies.begin(), limits_.proxies.end(), [address](const auto& network) {
        return (address & network.second) == network.first;
    });
    std::lock_guard lock(mutex_);
    if (total_ >= limits_.maxConnections) return {};
    if (!proxy) {
        // The map entry is created here on first use; Give erases it again when its count drops to
        // zero.
        size_t& count = perAddress_[address];
        if (count >= limits_.perAddress) return {};
        ++count;
    }
    ++total_;
    return Place(this, address, !proxy);
}

void ConnectionShare::Give(uint32_t address, bool counted)
{
    std::lock_guard lock(mutex_);
    --total_;
    if (!counted) return;
    auto it = perAddress_.find(address);
    // A missing entry is tolerated, and an entry that reaches zero is removed so the map holds
    // only addresses with connections.
    if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
}

size_t ConnectionShare::Total() const
{
    std::lock_guard lock(mutex_);
    return total_;
}

size_t ConnectionShare::Count(uint32_t address) const
{
    std::lock_guard lock(mutex_);
    auto it = perAddress_.find(address);
    return it == perAddress_.end() ? 0 : it->second;
}

std::string DottedAddress(uint32_t address)
{
    in_addr in{};
    in.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

bool ParseDottedAddress(const std::string& text, uint32_t& address)
{
    in_addr parsed{};
    if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
    address = ntohl(parsed.s_addr);
    return true;
}

}  // namespace tarnserver

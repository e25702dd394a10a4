/*
 * Token-bucket limiter keyed by client address. Take refills the caller's bucket from the time
 * elapsed and then either spends one token or returns the wait in seconds. All of this happens
 * under mutex_, and the table is kept at maxAddresses_ entries by evicting the fullest bucket.
 */
#include "testserver/AddressRate.h"

#include <algorithm>
#include <cmath>

namespace tarnserver {

// A negative rate becomes 0, meaning no limit, and a table size of 0 becomes 1, so a new address
// always gets a slot.
AddressRate::AddressRate(int perMinute, size_t maxAddresses)
    : perMinute_(std::max(perMinute, 0)), maxAddresses_(std::max<size_t>(maxAddresses, 1))
{}

void AddressRate::Refill(Bucket& bucket, Clock::time_point now) const
{
    const double seconds = std::chrono::duration<double>(now - bucket.updated).count();
    if (seconds > 0) bucket.tokens = std::min<double>(perMinute_, bucket.tokens + seconds * perMinute_ / 60.0);
    // Keeping the later time means an out-of-order now cannot move updated backwards.
    bucket.updated = std::max(bucket.updated, now);
}

void AddressRate::MakeRoom(Clock::time_point now)
{
    // Forgetting an address hands it a full bucket again: forget the one that
    // gains least by that, the one holding the most tokens.
    auto richest = buckets_.end();
    for (auto it = buckets_.begin(); it != buckets_.end(); ++it) {
        Refill(it->second, now);
        if (richest == buckets_.end() || it->second.tokens > richest->second.tokens) richest = it;
    }
    if (richest != buckets_.end()) buckets_.erase(richest);
}

int AddressRate::Take(const std::string& address, Clock::time_point now)
{
    if (perMinute_ == 0) return 0;
    std::lock_guard lock(mutex_);
    auto it = buckets_.find(address);
    if (it == buckets_.end()) {
        if (buckets_.size() >= maxAddresses_) MakeRoom(now);
        it = buckets_.emplace(address, Bucket{static_cast<double>(perMinute_), now}).first;
    }
    Bucket& bucket = it->second;
    Refill(bucket, now);
    if (bucket.tokens >= 1.0) {
        bucket.tokens -= 1.0;
        return 0;
    }
    // Example: at 30 per minute with 0.25 tokens left, the wait is 0.75 * 60 / 30 = 1.5 s, rounded
    // up to 2; the result is never below 1.
    const double wait = (1.0 - bucket.tokens) * 60.0 / perMinute_;
    return std::max(1, static_cast<int>(std::ceil(wait)));
}

}  // namespace tarnserver

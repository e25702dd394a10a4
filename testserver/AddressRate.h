// Per-client-address rate limit: a bucket of N tokens per address that
// refills at N per minute. The table of addresses is bounded; when it is full,
// a new address takes the place of the one holding the most tokens, so that a
// flood of new addresses cannot reset a throttled one.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tarnserver {

class AddressRate {
public:
    using Clock = std::chrono::steady_clock;

    // perMinute 0: no limit.
    explicit AddressRate(int perMinute, size_t maxAddresses = 4096);

    // 0 when the address may go on (one token is taken); else the whole
    // seconds after which it may try again.
    int Take(const std::string& address, Clock::time_point now = Clock::now());

private:
    struct Bucket {
        double tokens = 0;
        Clock::time_point updated;
    };
    void Refill(Bucket& bucket, Clock::time_point now) const;
    void MakeRoom(Clock::time_point now);

    const int perMinute_;
    const size_t maxAddresses_;
    std::mutex mutex_;
    std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace tarnserver

#pragma once
// The validity gate of a handle API: a handle is good while it is registered
// and its record carries the tag. The registry answers for freed records,
// whose tag can no longer be read safely.
#include <cstdint>
#include <mutex>
#include <set>

template <typename Record>
class HandleRegistry {
public:
    void Add(const Record* r)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        live_.insert(r);
    }
    void Remove(const Record* r)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        live_.erase(r);
    }
    // The record when it is live and tagged, else null.
    Record* Check(Record* r, uint32_t tag) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!r || !live_.count(r) || r->tag != tag) return nullptr;
        return r;
    }

private:
    mutable std::mutex mutex_;
    std::set<const Record*> live_;
};

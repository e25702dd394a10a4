#pragma once
// The one handle gate of every engine. A handle is the address of a record
// that the engine's registry holds through shared ownership; every call finds
// the record under the registry's lock and keeps its own share for the length
// of the call, so a Delete on another thread can unpublish the handle at any
// time but frees the record only after the last call on it has returned.
//
// A record type has `uint32_t tag`, `std::atomic<bool> running`,
// `std::atomic<int> state` and `std::atomic<int> lastError`.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "CorvaneAPI/TestError.h"

template <typename Record, uint32_t Tag>
class EngineHandles {
public:
    // Hands a fully built record out as a handle; the record is tagged here,
    // so an Init that fails on the way never has anything to free by hand.
    Record* Publish(std::unique_ptr<Record> record)
    {
        Record* handle = record.get();
        handle->tag = Tag;
        std::lock_guard<std::mutex> lock(mutex_);
        live_.emplace(handle, std::shared_ptr<Record>(std::move(record)));
        return handle;
    }

    // Runs fn(record) with the record held alive; an unknown or untagged
    // handle answers KELM_INVALID_HANDLE (-3).
    template <typename Fn>
    int Call(const Record* handle, Fn&& fn)
    {
        std::shared_ptr<Record> record = Find(handle);
        if (!record) return SetTestLastError(KELM_INVALID_HANDLE);
        return fn(*record);
    }

    // For callbacks whose context is a record that their caller already holds
    // through Call: the record when its handle is live, else null (no error set).
    Record* Live(const Record* handle) { return Find(handle).get(); }

    // A setter: refused with KELM_TEST_BUSY while the engine runs.
    template <typename Fn>
    int Configure(const Record* handle, Fn&& fn)
    {
        return Call(handle, [&](Record& record) {
            if (record.running) return SetTestLastError(KELM_TEST_BUSY);
            return fn(record);
        });
    }

    // A result getter: a failed engine answers with its own error.
    template <typename Fn>
    int Read(const Record* handle, Fn&& fn)
    {
        return Call(handle, [&](Record& record) {
            if (record.state == TEST_STATUS_FAILED) return SetTestLastError(record.lastError);
            return fn(record);
        });
    }

    // Unpublishes the handle and gives back the caller's share: the record
    // goes when that share and every call still running on it are done.
    std::shared_ptr<Record> Take(const Record* handle)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = live_.find(handle);
        if (found == live_.end() || found->second->tag != Tag) return nullptr;
        std::shared_ptr<Record> record = std::move(found->second);
        live_.erase(found);
        record->tag = 0;
        return record;
    }

private:
    std::shared_ptr<Record> Find(const Record* handle)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = live_.find(handle);
        if (found == live_.end() || found->second->tag != Tag) return nullptr;
        return found->second;
    }

    std::mutex mutex_;
    std::unordered_map<const Record*, std::shared_ptr<Record>> live_;
};

// An engine's own failure: its error, and the process-wide last error that
// the handle API reports through.
template <typename Record>
int Fail(Record& record, int code)
{
    record.lastError = code;
    return SetTestLastError(code);
}

// A fixed number of slots for work that holds a lot of memory at once (a
// whole report body loaded and laid out); past them a request is turned away
// rather than queued.
#pragma once

#include <atomic>
#include <memory>

namespace tarnserver {

class LoadSlots {
public:
    explicit LoadSlots(int slots) : free_(slots) {}

    // Holds one slot while it lives; false when none was free.
    class Slot {
    public:
        explicit Slot(LoadSlots& slots) : slots_(slots)
        {
            int free = slots_.free_.load();
            while (free > 0 && !slots_.free_.compare_exchange_weak(free, free - 1)) {
            }
            held_ = free > 0;
        }
        ~Slot()
        {
            if (held_) slots_.free_.fetch_add(1);
        }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        explicit operator bool() const { return held_; }

    private:
        LoadSlots& slots_;
        bool held_ = false;
    };

private:
    std::atomic<int> free_;
};

}  // namespace tarnserver

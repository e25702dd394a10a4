// Slots for memory-heavy work: taken up to the bound, refused past it,
// freed when their holder ends, also under contention.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testserver/LoadSlots.h"

using namespace tarnserver;

namespace {

TEST(LoadSlots, RefusesPastTheBoundAndFreesOnExit)
{
    // With two slots, a and b take them and c is refused and tests false.
    LoadSlots slots(2);
    {
        LoadSlots::Slot a(slots);
        LoadSlots::Slot b(slots);
        LoadSlots::Slot c(slots);
        EXPECT_TRUE(a);
        EXPECT_TRUE(b);
        EXPECT_FALSE(c);
    }
    // Leaving the block destroyed a, b and c, so a new slot can be taken again.
    LoadSlots::Slot again(slots);
    EXPECT_TRUE(again);
}

TEST(LoadSlots, NeverMoreHoldersThanSlotsAcrossThreads)
{
    LoadSlots slots(3);
    std::atomic<int> holding{0}, most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                LoadSlots::Slot slot(slots);
                if (!slot) continue;
                // `holding` counts threads currently inside a held slot. The loop raises `most` to
                // the highest count seen, retrying while another thread changes it concurrently.
                int now = ++holding;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                --holding;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_LE(most.load(), 3);
    EXPECT_GE(most.load(), 1);
    // After all threads joined, every one of the three slots must be free again.
    LoadSlots::Slot a(slots), b(slots), c(slots);
    EXPECT_TRUE(a && b && c);
}

}  // namespace

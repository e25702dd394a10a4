/*
 * Holds a process-wide stop flag, which threads can poll or sleep on, and a list of the threads
 * the agent starts. Each started thread sets a shared done flag after its function returns.
 * StartOwnedThread joins finished threads before it adds a new one. JoinOwnedThreads takes the
 * whole list and joins each thread outside the lock. A thread started after that swap lands in the
 * fresh list and is left for a later call.
 */
#include "agent/AgentStop.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

struct StopState {
    std::mutex lock;
    std::condition_variable changed;
    bool stopping = false;
};

// Never destroyed: a thread may still ask while the process exits.
StopState& Stop()
{
    static auto* state = new StopState;
    return *state;
}

struct Owned {
    std::thread thread;
    // Shared by the list entry and the thread's lambda, so the list can see that the thread ended
    // without joining it.
    std::shared_ptr<std::atomic<bool>> done;
};

struct OwnedThreads {
    std::mutex lock;
    std::list<Owned> threads;
};

OwnedThreads& Threads()
{
    static auto* threads = new OwnedThreads;
    return *threads;
}

// Joins the threads that have ended; caller holds the list lock.
void ReapLocked(std::list<Owned>& threads)
{
    for (auto it = threads.begin(); it != threads.end();) {
        // Only threads whose function has returned are joined, so this join does not wait on
        // running work.
        if (it->done->load()) {
            it->thread.join();
            it = threads.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

void RequestAgentStop()
{
    {
        // The flag is set under the lock, so a waiter between its predicate check and its sleep
        // cannot miss the notify.
        std::lock_guard<std::mutex> hold(Stop().lock);
        Stop().stopping = true;
    }
    Stop().changed.notify_all();
}

void ClearAgentStop()
{
    std::lock_guard<std::mutex> hold(Stop().lock);
    Stop().stopping = false;
}

bool AgentStopping()
{
    std::lock_guard<std::mutex> hold(Stop().lock);
    return Stop().stopping;
}

bool WaitForStop(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> hold(Stop().lock);
    // Returns true at once if a stop is already requested, and false when the limit passes without
    // one; the predicate guards against spurious wakeups.
    return Stop().changed.wait_for(hold, limit, [] { return Stop().stopping; });
}

int StartOwnedThread(void* (*function)(void*), void* argument)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> hold(Threads().lock);
    ReapLocked(Threads().threads);
    try {
        Threads().threads.push_back(Owned{std::thread([function, argument, done] {
                                              function(argument);
                                              *done = true;
                                          }),
                                          done});
    } catch (const std::system_error& error) {
        // A failed thread start adds no entry and returns 0.
        std::printf("Error %d starting thread\n", error.code().value());
        return 0;
    }
    return 1;
}

int JoinOwnedThreads()
{
    std::list<Owned> taken;
    {
        std::lock_guard<std::mutex> hold(Threads().lock);
        // Joining outside the lock lets a thread being joined call StartOwnedThread without
        // deadlocking.
        taken.swap(Threads().threads);
    }
    int joined = 0;
    for (auto& owned : taken) {
        owned.thread.join();
        ++joined;
    }
    return joined;
}

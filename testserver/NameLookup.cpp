/*
 * Runs reverse look-ups on detached worker threads that share one State with callers of Names,
 * through one mutex and one condition variable. Names answers from unexpired cache entries and
 * queues the rest, skipping addresses already pending and any that would pass the total or
 * per-client bound. It then waits until each queued address has left pending or the deadline
 * passes. A worker pops a job, lowers its client's queued count, resolves with the lock released,
 * caches the answer, clears pending and wakes all waiters. That one notification both wakes idle
 * workers and lets waiting callers check again.
 */
#include "testserver/NameLookup.h"

#include <thread>

#include "testserver/TraceResponder.h"

namespace tarnserver {

using Clock = std::chrono::steady_clock;

struct NameLookup::State {
    struct Entry {
        std::string name;
        Clock::time_point expires;
    };
    struct Job {
        std::string address;
        std::string client;
    };

    Resolver resolver;
    Limits limits;
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Entry> cache;
    std::map<std::string, size_t> queuedPerClient;
    // Used as a set: an address here is queued or being resolved, so it is never queued a second
    // time.
    std::map<std::string, bool> pending;  // queued or being looked up
    std::deque<Job> queue;

    // When full, drops every expired entry; if it is still full, drops the entry whose address
    // sorts first. An empty name is kept for noNameLifetime, so an address without a name is
    // retried sooner than a named one.
    void Store(const std::string& address, const std::string& name, Clock::time_point now)
    {
        if (cache.size() >= limits.cacheEntries) {
            for (auto it = cache.begin(); it != cache.end();)
                it = it->second.expires <= now ? cache.erase(it) : std::next(it);
            if (cache.size() >= limits.cacheEntries) cache.erase(cache.begin());
        }
        cache[address] = {name, now + (name.empty() ? limits.noNameLifetime : limits.nameLifetime)};
    }
};

NameLookup::NameLookup(Resolver resolver, Limits limits) : state_(std::make_shared<State>())
{
    state_->resolver = std::move(resolver);
    state_->limits = limits;
    // The workers hold the state themselves and are never joined: a look-up
    // stuck in the resolver must not hold up anything else, shutdown included.
    for (size_t i = 0; i < limits.workers; ++i)
        std::thread([state = state_] { Work(state); }).detach();
}

void NameLookup::Work(const std::shared_ptr<State>& state)
{
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->changed.wait(lock, [&] { return !state->queue.empty(); });
        State::Job job = std::move(state->queue.front());
        state->queue.pop_front();
        if (--state->queuedPerClient[job.client] == 0) state->queuedPerClient.erase(job.client);
        lock.unlock();
        // The resolver runs unlocked, so a slow look-up blocks neither Names nor the other
        // workers.
        const std::string name = state->resolver(job.address);
        lock.lock();
        state->Store(job.address, name, Clock::now());
        state->pending.erase(job.address);
        state->changed.notify_all();
    }
}

std::vector<std::string> NameLookup::Names(const std::vector<std::string>& addresses, const std::string& client,
                                           std::chrono::milliseconds deadline)
{
    State& state = *state_;
    const Clock::time_point until = Clock::now() + deadline;
    std::vector<std::string> names(addresses.size());
    std::vector<bool> waiting(addresses.size(), false);
    std::unique_lock lock(state.mutex);
    for (size_t i = 0; i < addresses.size(); ++i) {
        const std::string& address = addresses[i];
        auto cached = state.cache.find(address);
        if (cached != state.cache.end() && cached->second.expires > Clock::now()) {
            names[i] = cached->second.name;
            continue;
        }
        if (!state.pending.count(address)) {
            // operator[] creates the client's entry; a refusal while the count is still 0 erases
            // it again, so refused clients leave no empty entries behind.
            size_t& queued = state.queuedPerClient[client];
            if (queued >= state.limits.perClient || state.queue.size() >= state.limits.maxQueued) {
                if (queued == 0) state.queuedPerClient.erase(client);
                continue;  // over the share: no name this time
            }
            ++queued;
            state.queue.push_back({address, client});
            state.pending[address] = true;
            state.changed.notify_all();
        }
        // Also marked when another request already queued this address, so both share one look-up.
        waiting[i] = true;
    }
    // A waiting address is settled once it is in the cache and no longer pending; its name is
    // copied in. Returning true ends the wait early.
    auto settle = [&] {
        bool all = true;
        for (size_t i = 0; i < addresses.size(); ++i) {
            if (!waiting[i]) continue;
            auto cached = state.cache.find(addresses[i]);
            if (cached == state.cache.end() || state.pending.count(addresses[i])) {
                all = false;
                continue;
            }
            names[i] = cached->second.name;
            waiting[i] = false;
        }
        return all;
    };
    // Returns at the deadline even if some look-ups are unfinished; their names stay "" and will
    // come from the cache on a later call.
    state.changed.wait_until(lock, until, settle);
    return names;
}

NameLookup& NameLookup::Shared()
{
    static NameLookup shared(ReverseName, Limits{});
    return shared;
}

}  // namespace tarnserver

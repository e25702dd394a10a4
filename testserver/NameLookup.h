// Reverse name lookups for addresses that clients name (route hops). The
// look-ups run on a few worker threads of their own; a request waits for
// them only until its deadline and gets what is known by then, so a slow
// resolver cannot hold request threads. Queued work is bounded in total and
// per client address, and answers (names and "no name") are cached.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarnserver {

class NameLookup {
public:
    using Resolver = std::function<std::string(const std::string& dotted)>;
    struct Limits {
        size_t workers = 4;
        size_t maxQueued = 512;    // all clients together
        size_t perClient = 64;     // queued for one client address
        size_t cacheEntries = 8192;
        std::chrono::seconds nameLifetime{3600};
        std::chrono::seconds noNameLifetime{300};
    };

    NameLookup(Resolver resolver, Limits limits);
    NameLookup(const NameLookup&) = delete;
    NameLookup& operator=(const NameLookup&) = delete;

    // One name per address ("" when none is known by the deadline).
    std::vector<std::string> Names(const std::vector<std::string>& addresses, const std::string& client,
                                   std::chrono::milliseconds deadline);

    // The server's own: reverse DNS through the system resolver.
    static NameLookup& Shared();

private:
    struct State;
    static void Work(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
};

}  // namespace tarnserver

// Downstream senders of the UDP responders: each stream runs its own thread
// and marks itself done; the receive loop joins finished ones.
#pragma once

#include <list>
#include <memory>
#include <mutex>

namespace tarnserver {

// Takes the finished streams (or all) out under the lock and joins them
// outside it, so a sender still marking itself done never waits on a join.
template <class Stream>
void ReapFinishedStreams(std::mutex& mutex, std::list<std::unique_ptr<Stream>>& streams, bool all)
{
    std::list<std::unique_ptr<Stream>> finished;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = streams.begin(); it != streams.end();) {
            if (all || (*it)->done) {
                finished.push_back(std::move(*it));
                it = streams.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& stream : finished)
        if (stream->sender.joinable()) stream->sender.join();
}

}  // namespace tarnserver

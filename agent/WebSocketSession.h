#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/Connection.h"

// A text read and written by several threads (connection, file and test threads).
class SharedText {
public:
    std::string get() const;
    void set(std::string value);
    bool operator==(const std::string& other) const;

private:
    mutable std::mutex lock;
    std::string value;
};

// A browser client that has exchanged a message with the agent.
// Entries are shared: a tidy drops the registry's reference, and a thread that
// still holds the entry keeps it alive until it lets go.
class CWebSocketSession : public std::enable_shared_from_this<CWebSocketSession> {
public:
    using Ref = std::shared_ptr<CWebSocketSession>;
    // Seconds on some monotonic scale; replaceable so that tests can move time on.
    using Clock = int64_t (*)();

    explicit CWebSocketSession(ConnectionId id);
    virtual ~CWebSocketSession();

    SharedText httpGetServer;               // test server for relay and page requests
    std::atomic<bool> relayAllowed{false};  // test server confirmed by its start page
    std::atomic<bool> ticketValid{false};   // result of the last ticket check
    const ConnectionId socketId;     // the connection's id, never reused
    std::atomic<int64_t> lastTouch;  // clock seconds of the last message

    static Ref FindWebSocketSession(ConnectionId id);
    static Ref GetWebSocketSession(ConnectionId id);
    static int TidyWebSocketSessions();
    void Touch();
    static int WebSessionTimeout() { return 180; }

    static void SetClock(Clock clock);  // null restores the monotonic clock
    static int64_t Now();
    static size_t Count();
};

// The registry, in creation order; guarded by WebSocketsMutex. Both are never
// destroyed: detached threads may still look up clients while the process exits.
extern std::vector<CWebSocketSession::Ref>& WebSockets;
extern std::mutex& WebSocketsMutex;

#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

    explicit CWebSocketSession(int id);
    virtual ~CWebSocketSession();

    SharedText httpGetServer;               // test server for relay and page requests
    std::atomic<bool> relayAllowed{false};  // test server confirmed by its start page
    std::atomic<bool> ticketValid{false};   // result of the last ticket check
    const int socketId;
    std::atomic<int64_t> lastTouch;  // clock seconds of the last message
    // Its connection is gone and the socket number serves a new one: what is
    // still sent for this client must not reach that one.
    std::atomic<bool> retired{false};

    static Ref FindWebSocketSession(int id);
    static Ref GetWebSocketSession(int id);
    static int TidyWebSocketSessions();
    // A newly accepted connection may carry the socket number of a closed one:
    // drop that one's entry so that its confirmation and ticket do not carry
    // over. Threads that hold the old entry keep their copy.
    static void ForgetWebSocketSession(int id);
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

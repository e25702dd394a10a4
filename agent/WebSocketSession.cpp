/*
 * Keeps a process-wide registry of browser client entries keyed by connection id, guarded by
 * WebSocketsMutex, and timestamps the entries with a replaceable clock in seconds. Every lookup
 * refreshes an entry's lastTouch. GetWebSocketSession creates an entry when none exists and then
 * drops entries idle longer than WebSessionTimeout; TidyWebSocketSessions does the same dropping
 * on demand.
 */
#include "agent/WebSocketSession.h"

#include <algorithm>
#include <chrono>

std::vector<CWebSocketSession::Ref>& WebSockets = *new std::vector<CWebSocketSession::Ref>;
std::mutex& WebSocketsMutex = *new std::mutex;

namespace {

int64_t MonotonicSeconds()
{
    using namespace std::chrono;
    return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
}

// An atomic function pointer, so a test can swap the clock through SetClock while other threads
// call Now.
std::atomic<CWebSocketSession::Clock> SessionClock{&MonotonicSeconds};

// Caller holds WebSocketsMutex.
CWebSocketSession::Ref FindLocked(ConnectionId id)
{
    // A negative id never matches an entry.
    if (id < 0) return nullptr;
    for (const auto& entry : WebSockets) {
        if (entry->socketId == id) {
            // Finding an entry counts as activity, so any lookup postpones its expiry.
            entry->Touch();
            return entry;
        }
    }
    return nullptr;
}

// Caller holds WebSocketsMutex.
void TidyLocked()
{
    const int64_t now = CWebSocketSession::Now();
    std::erase_if(WebSockets, [now](const CWebSocketSession::Ref& entry) {
        // The comparison is strictly greater. With the 180-second timeout, an entry touched at 100
        // survives a tidy at 280 and is dropped at one at 281.
        return now - entry->lastTouch.load() > CWebSocketSession::WebSessionTimeout();
    });
}

}  // namespace

std::string SharedText::get() const
{
    std::lock_guard<std::mutex> guard(lock);
    return value;
}

void SharedText::set(std::string text)
{
    std::lock_guard<std::mutex> guard(lock);
    value = std::move(text);
}

bool SharedText::operator==(const std::string& other) const
{
    std::lock_guard<std::mutex> guard(lock);
    return value == other;
}

CWebSocketSession::CWebSocketSession(ConnectionId id) : socketId(id), lastTouch(Now()) {}

CWebSocketSession::~CWebSocketSession() = default;

CWebSocketSession::Ref CWebSocketSession::FindWebSocketSession(ConnectionId id)
{
    std::lock_guard<std::mutex> guard(WebSocketsMutex);
    return FindLocked(id);
}

CWebSocketSession::Ref CWebSocketSession::GetWebSocketSession(ConnectionId id)
{
    std::lock_guard<std::mutex> guard(WebSocketsMutex);
    Ref entry = FindLocked(id);
    if (!entry) {
        entry = std::make_shared<CWebSocketSession>(id);
        WebSockets.push_back(entry);
    }
    // Tidying runs after the lookup, so the entry returned here was just touched and always
    // survives it.
    TidyLocked();
    return entry;
}

int CWebSocketSession::TidyWebSocketSessions()
{
    std::lock_guard<std::mutex> guard(WebSocketsMutex);
    TidyLocked();
    return 0;
}

void CWebSocketSession::Touch()
{
    lastTouch = Now();
}

void CWebSocketSession::SetClock(Clock clock)
{
    SessionClock = clock ? clock : &MonotonicSeconds;
}

int64_t CWebSocketSession::Now()
{
    return SessionClock.load()();
}

size_t CWebSocketSession::Count()
{
    std::lock_guard<std::mutex> guard(WebSocketsMutex);
    return WebSockets.size();
}

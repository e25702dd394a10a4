#pragma once
// A page's connection as the rest of the agent sees it: an identity and a
// queue to hand text to. Whoever sends never waits for the page.
#include <cstdint>
#include <string>

// Counts up from 1 for the life of the process and is never reused, so a
// closed page's messages can never reach a later one. Negative: no connection.
using ConnectionId = std::int64_t;

// What a message is worth to a page that cannot keep up.
enum class SendKind {
    // Progress and live values: a newer one replaces an older one still
    // waiting, and one is dropped when the queue is over its budget.
    Progress,
    // Everything else (replies, results, failures, relayed content): always
    // delivered in order, or the connection is closed.
    Keep,
};

// Hands text to the connection's outgoing queue and returns at once.
// False when no open connection has that id.
bool SendToConnection(ConnectionId id, std::string text, SendKind kind);

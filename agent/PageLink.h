#pragma once
// The one way a running test reaches its page. Adapters and the test base
// depend on this and nothing above it: the dispatcher hands each test a link
// to the connection that asked for it, and a program that runs tests without
// a WebSocket supplies its own.
#include <string>
#include <utility>

// How a message may be treated by a link that must shed load: progress may be
// merged with a later one or dropped; status, results and failures all arrive, in order.
enum class PageMessageKind { Status, Progress, Result, Failure };

class PageLink {
public:
    virtual ~PageLink() = default;

    // One complete message: a control message with its head, or a bare text.
    virtual void Send(PageMessageKind kind, std::string message) = 0;

    // The keep-alive state of the running test: its type code and the stage
    // it reached. Nothing by default: only a page's connection reports them.
    virtual void SetKeepaliveCode(const std::string& /*code*/) {}
    virtual void SetKeepaliveStage(const std::string& /*info*/) {}

    void SendStatus(std::string message) { Send(PageMessageKind::Status, std::move(message)); }
    void SendProgress(std::string message) { Send(PageMessageKind::Progress, std::move(message)); }
    void SendResult(std::string message) { Send(PageMessageKind::Result, std::move(message)); }
    void SendFailure(std::string message) { Send(PageMessageKind::Failure, std::move(message)); }
};

// The connection type as the result messages carry it: "WiFi" and "Ethernet"
// as they are, anything else "--".
std::string ConnectionTypeText(const char* type);

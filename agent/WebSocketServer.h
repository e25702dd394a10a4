#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/Connection.h"
#include "agent/HttpServerSession.h"

typedef struct ssl_ctx_st SSL_CTX;

void* WebSocketServerThread(void* server);

// The next connection id of the process.
ConnectionId NextConnectionId();

// A WebSocket listener on one address and port, plain or TLS, with a thread
// of its own that binds (retrying each second), accepts and sweeps closed
// connections every 10 ms. Each connection runs on a thread of its own; the
// destructor stops and joins them all.
class WebSocketServer {
public:
    WebSocketServer(int port, bool secure, const char* address);
    ~WebSocketServer();
    WebSocketServer(const WebSocketServer&) = delete;
    WebSocketServer& operator=(const WebSocketServer&) = delete;

    long Start(int port);
    void Stop();
    // Queues the text after the first ">" of "Skt=<id>>..." for connection <id>.
    // 1 when that connection is on this listener, else 0.
    int HandleMessage(std::string& msg);
    // Queues text for one connection; false when it is not on this listener.
    bool Deliver(ConnectionId id, std::string text, SendKind kind);
    bool HasConnection(ConnectionId id);
    int HttpLoop();

    SSL_CTX* InitServerCTX();
    bool LoadCertificates(SSL_CTX* context, const char* certFile, const char* keyFile);
    bool LoadCertificateStrings(SSL_CTX* context);
    static void SSL_abort(const char* name);

    // For tests and diagnostics.
    bool IsSecure() const { return secure; }
    bool IsBound() const { return bound.load(); }
    int GetErrorCode() const { return errorCode.load(); }
    const char* GetStatusText() const { return statusText.load(); }
    bool IsRunning() const { return !threadDone.load(); }
    // The bound port (useful with port 0), or -1.
    int LocalPort() const;
    size_t SessionCount();

private:
    friend void* WebSocketServerThread(void*);

    std::atomic<int> listenSocket{-1};
    int port;
    std::atomic<bool> bound{false};
    bool secure;
    std::string address;
    std::atomic<const char*> statusText{""};
    std::atomic<int> errorCode{0};
    std::atomic<int> stopping{0};
    std::vector<std::shared_ptr<HttpServerSession>> sessions;
    SSL_CTX* sslContext = nullptr;

    // Guards sessions between the listener thread and senders.
    std::mutex sessionsLock;
    std::atomic<bool> threadDone{true};
    std::atomic<int> boundPort{-1};
    const ConnectionLimits limits;
    std::thread listener;
};

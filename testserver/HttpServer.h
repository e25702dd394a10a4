// HTTP/1.1 server side of the test server: request parsing, routing and
// one thread per connection with keep-alive.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testserver/ConnectionLimits.h"
#include "testserver/Metrics.h"

namespace tarnserver {

struct HttpLimits {
    size_t maxHeadBytes = 64 * 1024;  // request line plus all header lines
    size_t maxHeaderCount = 100;
    size_t maxBodyBytes = 32 * 1024 * 1024;  // the parser's own cap; each route sets a lower one
    // Bodies that all connections hold in memory at once; past it, 503.
    size_t bodyBudgetBytes = 64 * 1024 * 1024;
    ConnectionLimits connections;
};

struct HttpRequest {
    std::string method;
    std::string target;   // as received: path plus query
    std::string path;     // target up to '?', not decoded
    std::string query;    // after '?', not decoded
    std::string version;  // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string peerAddress;  // dotted IPv4 of the client
    uint16_t peerPort = 0;

    // First header of that name (case-insensitive), or "".
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
    // First query parameter of that name, %-decoded and '+' as space; "" when absent.
    std::string Param(const std::string& name) const;
    bool HasParam(const std::string& name) const;
    bool WantsClose() const;
};

// A body written piece by piece as it is made (chunked on the wire); write
// returns false once the client is gone, and the producer should then stop.
using BodyWriter = std::function<bool(const std::string&)>;
using BodyStream = std::function<void(const BodyWriter&)>;

struct HttpResponse {
    int status = 200;
    std::string contentType = "text/plain";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    BodyStream stream;  // when set, the body instead of body
    bool close = false;

    static HttpResponse Text(int status, std::string body);
};

const char* HttpReasonPhrase(int status);
std::string UrlDecode(const std::string& text, bool plusIsSpace);

// Incremental request parser. Bytes go in with Feed(); ParseHead() and then
// ParseBody() report progress. Bytes after a complete request are kept for
// the next one (pipelining).
class RequestParser {
public:
    enum class State { NeedMore, Done, Error };

    explicit RequestParser(HttpLimits limits = {});

    void Feed(const char* data, size_t length);
    State ParseHead();
    State ParseBody();
    // After Done from ParseBody: forget the request, keep the surplus bytes.
    void Next();

    HttpRequest& Request() { return request_; }
    int ErrorStatus() const { return errorStatus_; }
    // Unparsed bytes; raw handlers take them over with the connection.
    std::string TakeBuffered();
    size_t Buffered() const { return buffer_.size() - pos_; }
    // After the head: whether a body follows, and its declared length (0 when chunked).
    bool HasBody() const { return chunked_ || contentLength_ > 0; }
    bool Chunked() const { return chunked_; }
    size_t ContentLength() const { return contentLength_; }
    // The current request's body cap (a route's own limit).
    void LimitBody(size_t maxBytes) { bodyLimit_ = maxBytes; }

private:
    State Fail(int status);
    State ParseChunked();

    HttpLimits limits_;
    HttpRequest request_;
    std::string buffer_;
    size_t pos_ = 0;
    bool headDone_ = false;
    bool chunked_ = false;
    size_t contentLength_ = 0;
    size_t bodyLimit_ = 0;
    int errorStatus_ = 0;
    // Chunked decoding state.
    size_t chunkRemaining_ = 0;
    bool inChunkData_ = false;
    bool inTrailer_ = false;
};

// Sends everything while the peer keeps up with the rate floor; false when
// the peer is gone, falls below the floor, or the server stops.
bool SendWithFloor(int fd, const char* data, size_t length, const ConnectionLimits& limits,
                   const std::atomic<bool>& stopping);

// A connection that a raw handler has taken over (streaming transfers). The
// handler keeps to the same limits as the server's own exchanges.
class HttpConnection {
public:
    HttpConnection(int fd, std::string buffered, const std::atomic<bool>& stopping, const ConnectionLimits& limits)
        : fd_(fd), buffered_(std::move(buffered)), stopping_(stopping), limits_(limits)
    {}
    int Fd() const { return fd_; }
    // Bytes of the request that were already read past the head.
    std::string& Buffered() { return buffered_; }
    bool Stopping() const { return stopping_.load(); }
    const ConnectionLimits& Limits() const { return limits_; }
    // Sends everything; false when the peer is gone or reads too slowly.
    bool SendAll(const void* data, size_t length);
    bool SendAll(const std::string& text) { return SendAll(text.data(), text.size()); }
    bool SendResponse(const HttpResponse& response, bool headOnly = false);

private:
    int fd_;
    std::string buffered_;
    const std::atomic<bool>& stopping_;
    const ConnectionLimits& limits_;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
// Gets the parsed head only; owns the socket until it returns, after which
// the connection is closed.
using RawHttpHandler = std::function<void(const HttpRequest&, HttpConnection&)>;
// Runs before routing; returns true when it answered the request itself.
using HttpFilter = std::function<bool(const HttpRequest&, HttpResponse&)>;
// Runs on every handler's response before it is sent (common headers).
using HttpResponseHook = std::function<void(const HttpRequest&, HttpResponse&)>;

std::string FormatResponseHead(const HttpResponse& response, size_t bodyLength, bool close);

class HttpServer {
public:
    explicit HttpServer(HttpLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Routes match the undecoded path: exact ones first, then the longest prefix.
    // An empty method matches every method. A route takes a request body only
    // up to its maxBody (0: none; a body is then refused before it is read).
    void AddRoute(const std::string& method, const std::string& path, HttpHandler handler, size_t maxBody = 0);
    void AddPrefixRoute(const std::string& method, const std::string& prefix, HttpHandler handler);
    // A raw route that streams the body itself says so with takesBody.
    void AddRawRoute(const std::string& method, const std::string& path, bool prefix, RawHttpHandler handler,
                     bool takesBody = false);
    void SetFilter(HttpFilter filter);
    void SetResponseHook(HttpResponseHook hook);
    // Counts requests, connections and bytes there from now on (set before Start).
    void SetMetrics(Metrics* metrics) { metrics_ = metrics; }

    // Binds address:port (port 0 picks a free one). False with a message in error.
    bool Start(const std::string& address, uint16_t port, std::string& error);
    void Stop();
    uint16_t Port() const { return port_; }
    const std::string& Address() const { return address_; }
    const HttpLimits& Limits() const { return limits_; }
    // Body bytes that connections hold now (for tests).
    size_t BodyBytesInFlight() const { return bodyBytes_.load(); }

    // Runs the routing for one request, as a connection would (for tests); a
    // streamed body is collected into body.
    HttpResponse Dispatch(const HttpRequest& request) const;

private:
    struct Route {
        std::string method;
        std::string path;
        bool prefix = false;
        HttpHandler handler;
        RawHttpHandler raw;
        size_t maxBody = 0;
        bool rawTakesBody = false;
    };
    struct Connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> finished{false};
        ConnectionShare::Place place;
    };

    const Route* FindRoute(const std::string& method, const std::string& path) const;
    void AcceptLoop();
    void Serve(Connection* connection, std::string peerAddress, uint16_t peerPort);
    void ReapFinished(bool all);
    // Takes bytes from the shared body budget; false when it is spent.
    bool ReserveBody(size_t bytes);
    void ReleaseBody(size_t bytes) { bodyBytes_ -= bytes; }

    HttpLimits limits_;
    mutable std::shared_mutex routesMutex_;
    std::vector<Route> routes_;
    HttpFilter filter_;
    HttpResponseHook responseHook_;
    Metrics* metrics_ = nullptr;

    int listenFd_ = -1;
    std::string address_;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::mutex connectionsMutex_;
    std::list<std::unique_ptr<Connection>> connections_;
    ConnectionShare share_;
    std::atomic<size_t> bodyBytes_{0};
};

}  // namespace tarnserver

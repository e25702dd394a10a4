/*
 * Implements the HTTP/1.x server: an incremental request parser, sending under a rate floor, route
 * lookup and one thread per connection. AcceptLoop takes a ConnectionShare place for each accepted
 * socket, refusing with 503 when none is left, and starts Serve. Serve reads a head with
 * RequestParser under the idle and head deadlines, finds the route, applies the filter, hands raw
 * routes the socket, reserves the body against a server-wide budget, reads the body under a
 * RateFloor and sends the handler's response, looping on kept-alive connections. Routes, filter
 * and hook sit under a shared mutex and are copied out before use; ReapFinished joins and closes
 * finished connections.
 */
#include "testserver/HttpServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "testserver/SpeedTcpInfo.h"

namespace tarnserver {

namespace {

// The case is folded byte by byte with tolower on unsigned char.
bool EqualsNoCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Only spaces and tabs are trimmed; an all-blank value gives an empty string.
std::string Trim(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// The explicit '\0' test is there because strchr also finds the string's terminator.
bool IsTokenChar(char c)
{
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Finds the end of one line starting at from; sets lineEnd (excluding CR) and
// returns the index after the LF, or npos when no LF is buffered yet.
size_t FindLine(const std::string& buffer, size_t from, size_t& lineEnd)
{
    size_t lf = buffer.find('\n', from);
    if (lf == std::string::npos) return std::string::npos;
    // The CR is dropped only when it sits just before the LF; lf > from keeps the check inside
    // this line. For "GET / HTTP/1.1\r\n" from 0, lf is 15, lineEnd 14 and the result 16.
    lineEnd = (lf > from && buffer[lf - 1] == '\r') ? lf - 1 : lf;
    return lf + 1;
}

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped at 0 so that callers can test for an expired deadline with == 0.
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// ---------------------------------------------------------------- request

std::string HttpRequest::Header(const std::string& name) const
{
    // The first header with the name wins, case-insensitively; a missing header gives an empty
    // string.
    for (const auto& [key, value] : headers)
        if (EqualsNoCase(key, name)) return value;
    return {};
}

bool HttpRequest::HasHeader(const std::string& name) const
{
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return EqualsNoCase(h.first, name); });
}

namespace {

// Splits on '&' and decodes keys and values with '+' as space. Empty pairs are skipped, the first
// match wins, and a key without '=' counts as present with an empty value: for "x=1&y", y is found
// with "". The loop ends because start passes the size after the last pair.
bool FindParam(const std::string& query, const std::string& name, std::string* value)
{
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        std::string pair = query.substr(start, end - start);
        size_t eq = pair.find('=');
        std::string key = UrlDecode(pair.substr(0, eq), true);
        if (!pair.empty() && key == name) {
            if (value) *value = eq == std::string::npos ? std::string() : UrlDecode(pair.substr(eq + 1), true);
            return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

std::string HttpRequest::Param(const std::string& name) const
{
    std::string value;
    FindParam(query, name, &value);
    return value;
}

bool HttpRequest::HasParam(const std::string& name) const
{
    return FindParam(query, name, nullptr);
}

// "close" anywhere in Connection closes; HTTP/1.0 also closes unless "keep-alive" is named, while
// HTTP/1.1 stays open by default.
bool HttpRequest::WantsClose() const
{
    std::string connection = Lower(Header("Connection"));
    if (connection.find("close") != std::string::npos) return true;
    if (version == "HTTP/1.0") return connection.find("keep-alive") == std::string::npos;
    return false;
}

HttpResponse HttpResponse::Text(int status, std::string body)
{
    HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

const char* HttpReasonPhrase(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 411:
        return "Length Required";
    case 413:
        return "Content Too Large";
    case 414:
        return "URI Too Long";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    default:
        // Codes that are not listed still get a reason phrase, so the status line is well formed.
        return "Status";
    }
}

std::string UrlDecode(const std::string& text, bool plusIsSpace)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A '%' is decoded only when two hex digits follow it: "%41" becomes "A", while "%2" at
        // the end and "%zz" are kept as they are.
        if (c == '%' && i + 2 < text.size() + 0 && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// ---------------------------------------------------------------- parser

RequestParser::RequestParser(HttpLimits limits) : limits_(limits), bodyLimit_(limits.maxBodyBytes) {}

void RequestParser::Feed(const char* data, size_t length)
{
    // Drop what earlier requests consumed before growing the buffer.
    if (pos_ > 0 && pos_ >= buffer_.size() / 2) {
        buffer_.erase(0, pos_);
        pos_ = 0;
    }
    buffer_.append(data, length);
}

RequestParser::State RequestParser::Fail(int status)
{
    errorStatus_ = status;
    return State::Error;
}

RequestParser::State RequestParser::ParseHead()
{
    // A failed parse stays failed, and a parsed head keeps returning Done until Next resets it.
    if (errorStatus_) return State::Error;
    if (headDone_) return State::Done;
    // Empty lines before a request line are allowed and skipped.
    while (pos_ < buffer_.size() && (buffer_[pos_] == '\r' || buffer_[pos_] == '\n'))
        ++pos_;

    size_t lineEnd = 0;
    size_t next = FindLine(buffer_, pos_, lineEnd);
    // Without a full request line, more than maxHeadBytes of unconsumed input is refused as too
    // long a request line.
    if (next == std::string::npos) return buffer_.size() - pos_ > limits_.maxHeadBytes ? Fail(414) : State::NeedMore;
    if (lineEnd - pos_ > limits_.maxHeadBytes) return Fail(414);

    // Find the empty line that ends the head before touching anything.
    size_t scan = next;
    size_t headEnd = std::string::npos;
    while (true) {
        size_t end = 0;
        size_t after = FindLine(buffer_, scan, end);
        if (after == std::string::npos) break;
        // An empty line is found when FindLine's end is its start, and that line ends the head.
        if (end == scan) {
            headEnd = after;
            break;
        }
        scan = after;
    }
    // The whole head, from the request line to the empty line, must also fit in maxHeadBytes, or
    // the request gets 431.
    if (headEnd == std::string::npos) return buffer_.size() - pos_ > limits_.maxHeadBytes ? Fail(431) : State::NeedMore;
    if (headEnd - pos_ > limits_.maxHeadBytes) return Fail(431);

    request_ = HttpRequest();
    std::string line = buffer_.substr(pos_, lineEnd - pos_);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    // Exactly two spaces are allowed, and one in first place means an empty method.
    if (sp1 == 0 || sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos) return Fail(400);
    request_.method = line.substr(0, sp1);
    request_.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    request_.version = line.substr(sp2 + 1);
    if (!std::all_of(request_.method.begin(), request_.method.end(), IsTokenChar) || request_.target.empty())
        return Fail(400);
    // Control characters, spaces and DEL in the target are refused.
    for (char c : request_.target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return Fail(400);
    if (request_.version.rfind("HTTP/", 0) != 0) return Fail(400);
    // Other "HTTP/" versions get 505, while anything else gets 400.
    if (request_.version != "HTTP/1.1" && request_.version != "HTTP/1.0") return Fail(505);

    // Absolute form (as sent to proxies): keep only the path.
    std::string target = request_.target;
    if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
        size_t slash = target.find('/', target.find("//") + 2);
        target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    // target is never empty here: the raw target was checked, and the absolute form yields "/" or
    // a substring that starts with '/'.
    if (target[0] != '/' && target != "*") return Fail(400);
    size_t q = target.find('?');
    request_.path = target.substr(0, q);
    request_.query = q == std::string::npos ? std::string() : target.substr(q + 1);

    size_t at = next;
    bool haveLength = false;
    bool haveEncoding = false;
    contentLength_ = 0;
    chunked_ = false;
    while (at < headEnd) {
        size_t end = 0;
        size_t after = FindLine(buffer_, at, end);
        if (end == at) break;
        std::string header = buffer_.substr(at, end - at);
        at = after;
        // header is not empty, because an empty line ended the loop just before.
        if (header[0] == ' ' || header[0] == '\t') return Fail(400);  // folded lines are obsolete and ambiguous
        size_t colon = header.find(':');
        if (colon == std::string::npos || colon == 0) return Fail(400);
        std::string name = header.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), IsTokenChar)) return Fail(400);
        std::string value = Trim(header.substr(colon + 1));
        // Checked before the header is added, so at most maxHeaderCount headers are kept.
        if (request_.headers.size() >= limits_.maxHeaderCount) return Fail(431);
        if (EqualsNoCase(name, "Content-Length")) {
            // At most 18 digits, so stoull cannot overflow. A repeated Content-Length must agree
            // with the first one.
            if (value.empty() || value.size() > 18 ||
                !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return Fail(400);
            size_t length = std::stoull(value);
            if (haveLength && length != contentLength_) return Fail(400);
            haveLength = true;
            contentLength_ = length;
        } else if (EqualsNoCase(name, "Transfer-Encoding")) {
            // Any Transfer-Encoding other than exactly "chunked" gets 501, and coding lists such
            // as "gzip, chunked" are included.
            if (!EqualsNoCase(value, "chunked")) return Fail(501);
            haveEncoding = true;
        }
        request_.headers.emplace_back(std::move(name), std::move(value));
    }
    // Both framings at once is how requests get smuggled past proxies.
    if (haveLength && haveEncoding) return Fail(400);
    chunked_ = haveEncoding;
    // pos_ now points at the first body byte; chunk state is reset for ParseChunked.
    pos_ = headEnd;
    headDone_ = true;
    chunkRemaining_ = 0;
    inChunkData_ = false;
    inTrailer_ = false;
    return State::Done;
}

RequestParser::State RequestParser::ParseBody()
{
    if (errorStatus_) return State::Error;
    // Called before the head is complete, it advances the head and never returns Done.
    if (!headDone_) return ParseHead() == State::Error ? State::Error : State::NeedMore;
    if (chunked_) return ParseChunked();
    // The limit is the smaller of the route's limit set through LimitBody and the server's
    // maxBodyBytes.
    if (contentLength_ > std::min(bodyLimit_, limits_.maxBodyBytes)) return Fail(413);
    if (Buffered() < contentLength_) return State::NeedMore;
    request_.body = buffer_.substr(pos_, contentLength_);
    pos_ += contentLength_;
    return State::Done;
}

RequestParser::State RequestParser::ParseChunked()
{
    constexpr size_t kMaxLine = 1024;
    while (true) {
        if (inChunkData_) {
            // Takes whatever part of the current chunk is buffered and asks for more until the
            // chunk is complete.
            size_t take = std::min(chunkRemaining_, Buffered());
            request_.body.append(buffer_, pos_, take);
            pos_ += take;
            chunkRemaining_ -= take;
            if (chunkRemaining_ > 0) return State::NeedMore;
            size_t end = 0;
            size_t after = FindLine(buffer_, pos_, end);
            // The chunk data must be followed by an empty line; more than two buffered bytes
            // without an LF can only be bad framing.
            if (after == std::string::npos) return Buffered() > 2 ? Fail(400) : State::NeedMore;
            if (end != pos_) return Fail(400);
            pos_ = after;
            inChunkData_ = false;
            continue;
        }
        size_t end = 0;
        size_t after = FindLine(buffer_, pos_, end);
        // A size or trailer line may buffer up to kMaxLine bytes before its LF arrives.
        if (after == std::string::npos) return Buffered() > kMaxLine ? Fail(400) : State::NeedMore;
        std::string line = buffer_.substr(pos_, end - pos_);
        pos_ = after;
        if (inTrailer_) {
            if (line.empty()) return State::Done;
            continue;  // trailer fields are read and ignored
        }
        // Chunk extensions after ';' are ignored. At most 15 hex digits keeps the size below 2^60,
        // so the sum below cannot overflow.
        std::string size = Trim(line.substr(0, line.find(';')));
        if (size.empty() || size.size() > 15) return Fail(400);
        size_t value = 0;
        for (char c : size) {
            int digit = HexValue(c);
            if (digit < 0) return Fail(400);
            value = value * 16 + static_cast<size_t>(digit);
        }
        // The zero-size chunk starts the trailer, which ends at the first empty line.
        if (value == 0) {
            inTrailer_ = true;
            continue;
        }
        // Checked before the chunk's data is read, so the body never grows past the limit.
        if (request_.body.size() + value > std::min(bodyLimit_, limits_.maxBodyBytes)) return Fail(413);
        chunkRemaining_ = value;
        inChunkData_ = true;
    }
}

// Resets the state of one request and restores the server-wide body limit; the bytes after pos_,
// the start of a pipelined next request, are kept.
void RequestParser::Next()
{
    request_ = HttpRequest();
    headDone_ = false;
    chunked_ = false;
    contentLength_ = 0;
    bodyLimit_ = limits_.maxBodyBytes;
    errorStatus_ = 0;
    // A large body's bytes are not kept while the connection waits for the next request.
    buffer_.erase(0, pos_);
    pos_ = 0;
    // A buffer grown by a large body is shrunk, so an idle connection does not keep its memory.
    if (buffer_.capacity() > 4 * limits_.maxHeadBytes) buffer_.shrink_to_fit();
}

// The unconsumed bytes go to a raw handler, and the parser is left empty.
std::string RequestParser::TakeBuffered()
{
    std::string rest = buffer_.substr(pos_);
    buffer_.clear();
    pos_ = 0;
    return rest;
}

// ---------------------------------------------------------------- connection I/O

bool SendWithFloor(int fd, const char* data, size_t length, const ConnectionLimits& limits,
                   const std::atomic<bool>& stopping)
{
    // A new floor per call, so each send is judged only on its own windows.
    RateFloor floor(limits);
    while (length > 0) {
        // MSG_DONTWAIT keeps each send non-blocking, and MSG_NOSIGNAL turns a closed peer into an
        // error instead of SIGPIPE.
        ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            data += sent;
            length -= static_cast<size_t>(sent);
            if (!floor.Moved(static_cast<size_t>(sent))) return false;
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // A would-block counts as zero bytes moved, so a window that ended short fails the send
        // even when nothing could be written.
        if (stopping.load() || !floor.Moved(0)) return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, std::min(200, floor.MsToWindowEnd()));
    }
    return true;
}

namespace {

// Sends a streamed body in chunks of up to 64 KiB; the connection stays open
// when the whole body went out.
bool SendStream(int fd, const HttpResponse& response, bool headOnly, bool close, const ConnectionLimits& limits,
                const std::atomic<bool>& stopping)
{
    std::string head = FormatResponseHead(response, 0, close);
    // The head is formatted with length 0 and that header is swapped for chunked framing;
    // FormatResponseHead writes it in exactly this form.
    head.replace(head.find("Content-Length: 0\r\n"), sizeof "Content-Length: 0\r\n" - 1,
                 "Transfer-Encoding: chunked\r\n");
    if (!SendWithFloor(fd, head.data(), head.size(), limits, stopping)) return false;
    // HEAD gets the head alone, and the stream is never called.
    if (headOnly) return true;
    std::string pending;
    bool ok = true;
    auto flush = [&] {
        if (pending.empty() || !ok) return ok;
        char size[24];
        // The size line is in hex: a 65536-byte piece is sent as "10000\r\n" before its data and
        // "\r\n" after it.
        std::snprintf(size, sizeof size, "%zx\r\n", pending.size());
        pending.insert(0, size);
        pending += "\r\n";
        ok = SendWithFloor(fd, pending.data(), pending.size(), limits, stopping);
        pending.clear();
        return ok;
    };
    response.stream([&](const std::string& piece) {
        pending += piece;
        // Pieces are gathered until 64 KiB, and a failed send is returned to the stream callback
        // as false.
        return pending.size() < 64 * 1024 || flush();
    });
    // Flushes the rest, then sends the zero-size last chunk with no trailer.
    return flush() && SendWithFloor(fd, "0\r\n\r\n", 5, limits, stopping);
}

}  // namespace

std::string FormatResponseHead(const HttpResponse& response, size_t bodyLength, bool close)
{
    // The agent matches header names with exact case ("Content-Length:").
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + HttpReasonPhrase(response.status) + "\r\n";
    if (!response.contentType.empty()) head += "Content-Type: " + response.contentType + "\r\n";
    head += "Content-Length: " + std::to_string(bodyLength) + "\r\n";
    for (const auto& [name, value] : response.headers)
        head += name + ": " + value + "\r\n";
    // The Connection header is always written, telling the client whether it may send another
    // request.
    head += close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    head += "\r\n";
    return head;
}

bool HttpConnection::SendAll(const void* data, size_t length)
{
    return SendWithFloor(fd_, static_cast<const char*>(data), length, limits_, stopping_);
}

bool HttpConnection::SendResponse(const HttpResponse& response, bool headOnly)
{
    // SendResponse always closes, since the head says "Connection: close".
    std::string out = FormatResponseHead(response, response.body.size(), true);
    if (!headOnly) out += response.body;
    return SendAll(out);
}

// ---------------------------------------------------------------- server

HttpServer::HttpServer(HttpLimits limits) : limits_(limits), share_(limits.connections) {}

HttpServer::~HttpServer()
{
    Stop();
}

void HttpServer::AddRoute(const std::string& method, const std::string& path, HttpHandler handler, size_t maxBody)
{
    std::unique_lock lock(routesMutex_);
    // Per Serve, a maxBody of 0 makes the route refuse any request that has a body.
    routes_.push_back(Route{method, path, false, std::move(handler), nullptr, maxBody, false});
}

void HttpServer::AddPrefixRoute(const std::string& method, const std::string& prefix, HttpHandler handler)
{
    std::unique_lock lock(routesMutex_);
    // Prefix routes take no body, because maxBody is 0.
    routes_.push_back(Route{method, prefix, true, std::move(handler), nullptr, 0, false});
}

void HttpServer::AddRawRoute(const std::string& method, const std::string& path, bool prefix, RawHttpHandler handler,
                             bool takesBody)
{
    std::unique_lock lock(routesMutex_);
    // takesBody decides whether a request with a body still reaches the raw handler; otherwise
    // Serve refuses it with 413.
    routes_.push_back(Route{method, path, prefix, nullptr, std::move(handler), 0, takesBody});
}

void HttpServer::SetFilter(HttpFilter filter)
{
    std::unique_lock lock(routesMutex_);
    filter_ = std::move(filter);
}

void HttpServer::SetResponseHook(HttpResponseHook hook)
{
    std::unique_lock lock(routesMutex_);
    responseHook_ = std::move(hook);
}

const HttpServer::Route* HttpServer::FindRoute(const std::string& method, const std::string& path) const
{
    const Route* best = nullptr;
    for (const Route& route : routes_) {
        // An empty method matches all methods, and GET routes also answer HEAD.
        if (!route.method.empty() && route.method != method && !(route.method == "GET" && method == "HEAD")) continue;
        if (!route.prefix) {
            // An exact match wins at once, in registration order, over any prefix route; among
            // prefix routes the longest one wins.
            if (route.path == path) return &route;
            continue;
        }
        if (path.compare(0, route.path.size(), route.path) == 0 && (!best || route.path.size() > best->path.size()))
            best = &route;
    }
    return best;
}

// Serves a request without a socket: a stream is collected into the body, and raw routes answer
// 404 because they have no handler.
HttpResponse HttpServer::Dispatch(const HttpRequest& request) const
{
    HttpHandler handler;
    HttpFilter filter;
    HttpResponseHook hook;
    {
        // The callables are copied under the shared lock, so handlers run without holding it.
        std::shared_lock lock(routesMutex_);
        filter = filter_;
        hook = responseHook_;
        const Route* route = FindRoute(request.method, request.path);
        if (route) handler = route->handler;
    }
    HttpResponse filtered;
    if (filter && filter(request, filtered)) return filtered;
    HttpResponse response = handler ? handler(request) : HttpResponse::Text(404, "Not found\n");
    if (hook) hook(request, response);
    if (response.stream) {
        response.stream([&](const std::string& piece) {
            response.body += piece;
            return true;
        });
        response.stream = nullptr;
    }
    return response;
}

bool HttpServer::Start(const std::string& address, uint16_t port, std::string& error)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // A name that is not dotted IPv4 is resolved, and the first IPv4 result is used.
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || !found) {
            error = "cannot resolve listen address " + address;
            return false;
        }
        addr.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        ::freeaddrinfo(found);
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    // Reads back the bound address, so that a request for port 0 learns the port the kernel chose.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    address_ = text;
    port_ = ntohs(addr.sin_port);
    listenFd_ = fd;
    stopping_ = false;
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void HttpServer::Stop()
{
    if (listenFd_ < 0) return;
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    if (acceptThread_.joinable()) acceptThread_.join();
    ::close(listenFd_);
    listenFd_ = -1;
    {
        std::lock_guard lock(connectionsMutex_);
        // Only shut down here, which breaks each connection's poll and recv; ReapFinished closes
        // the descriptors after the threads have ended.
        for (auto& connection : connections_)
            ::shutdown(connection->fd, SHUT_RDWR);
    }
    ReapFinished(true);
}

void HttpServer::ReapFinished(bool all)
{
    std::list<std::unique_ptr<Connection>> done;
    {
        std::lock_guard lock(connectionsMutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (all || (*it)->finished.load()) {
                done.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& connection : done) {
        if (connection->thread.joinable()) connection->thread.join();
        // Closed only after the thread ended, so Stop() never shuts down a reused number.
        ::close(connection->fd);
    }
}

// Adds to the server-wide body budget in a compare-and-swap loop; a failed swap reloads held and
// checks again. The sum is refused above bodyBudgetBytes, and also on wrap-around.
bool HttpServer::ReserveBody(size_t bytes)
{
    size_t held = bodyBytes_.load();
    do {
        if (held + bytes > limits_.bodyBudgetBytes || held + bytes < held) return false;
    } while (!bodyBytes_.compare_exchange_weak(held, held + bytes));
    return true;
}

void HttpServer::AcceptLoop()
{
    while (!stopping_.load()) {
        pollfd p{listenFd_, POLLIN, 0};
        int ready = ::poll(&p, 1, 200);
        // Finished connections are reaped every round, even after a timeout with no new
        // connection.
        ReapFinished(false);
        if (ready <= 0) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // The share is keyed by the peer's address in host order, so a trusted proxy's connections
        // count only towards the total.
        ConnectionShare::Place place = share_.Take(ntohl(peer.sin_addr.s_addr));
        if (!place) {
            // Past its share (or the server is full): refused at once, others go on.
            std::string busy = FormatResponseHead(HttpResponse::Text(503, ""), 0, true);
            ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            if (metrics_) metrics_->CountRefusal("busy");
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->place = std::move(place);
        // raw stays valid, because the list keeps the Connection until ReapFinished has joined its
        // thread.
        Connection* raw = connection.get();
        // The thread is stored while the lock is held, so ReapFinished never takes the entry
        // before it has its thread.
        std::lock_guard lock(connectionsMutex_);
        connections_.push_back(std::move(connection));
        raw->thread = std::thread([this, raw, peerAddress = DottedAddress(ntohl(peer.sin_addr.s_addr)),
                                   peerPort = ntohs(peer.sin_port)] { Serve(raw, peerAddress, peerPort); });
    }
}

namespace {

// Waits for bytes until the deadline: the count read, 0 when the deadline
// passed or the server stops, -1 when the peer closed or failed.
ssize_t ReceiveBefore(int fd, char* buffer, size_t size, Clock::time_point deadline, const std::atomic<bool>& stopping)
{
    while (!stopping.load()) {
        pollfd p{fd, POLLIN, 0};
        // Polls in slices of at most 200 ms so a stop is noticed; an orderly close by the peer is
        // returned as -1.
        int ready = ::poll(&p, 1, std::min(200, MsLeft(deadline)));
        if (ready > 0) {
            ssize_t got = ::recv(fd, buffer, size, 0);
            if (got > 0) return got;
            if (got < 0 && errno == EINTR) continue;
            return -1;
        }
        if (ready < 0 && errno != EINTR) return -1;
        // 0 means the deadline passed, which callers treat apart from a peer that closed.
        if (MsLeft(deadline) == 0) return 0;
    }
    return 0;
}

// The client behind a trusted proxy: the last X-Forwarded-For address that is
// not itself a trusted proxy (those before it could be made up by the client).
// Without the header, or from anyone else, the peer itself.
std::string ClientAddress(const HttpRequest& request, const std::string& peerAddress, const ConnectionLimits& limits)
{
    auto trusted = [&limits](const std::string& text) {
        uint32_t address = 0;
        return ParseDottedAddress(text, address) &&
               std::any_of(limits.proxies.begin(), limits.proxies.end(),
                           [address](const auto& network) { return (address & network.second) == network.first; });
    };
    // Forwarded headers count only when the direct peer is a trusted proxy.
    if (!trusted(peerAddress)) return peerAddress;
    std::string forwarded;
    for (const auto& [name, value] : request.headers)
        if (EqualsNoCase(name, "X-Forwarded-For")) forwarded += (forwarded.empty() ? "" : ",") + value;
    size_t end = forwarded.size();
    while (end > 0) {
        size_t comma = forwarded.rfind(',', end - 1);
        size_t begin = comma == std::string::npos ? 0 : comma + 1;
        std::string hop = Trim(forwarded.substr(begin, end - begin));
        uint32_t ignored = 0;
        if (!ParseDottedAddress(hop, ignored)) break;
        if (!trusted(hop)) return hop;
        if (comma == std::string::npos) break;
        end = comma;
    }
    return peerAddress;
}

}  // namespace

void HttpServer::Serve(Connection* connection, std::string peerAddress, uint16_t peerPort)
{
    const int fd = connection->fd;
    const ConnectionLimits& limits = limits_.connections;
    RequestParser parser(limits_);
    char buffer[16384];

    // The route label is the registered pattern, never the client's path.
    std::string route = "other";
    auto count = [&](int status) {
        if (metrics_) metrics_->CountRequest(route, status);
    };
    if (metrics_) metrics_->ConnectionOpened();
    auto send = [&](const std::string& out) { return SendWithFloor(fd, out.data(), out.size(), limits, stopping_); };
    auto sendError = [&](int status) {
        count(status);
        HttpResponse response = HttpResponse::Text(status, std::string(HttpReasonPhrase(status)) + "\n");
        send(FormatResponseHead(response, response.body.size(), true) + response.body);
    };

    while (!stopping_.load()) {
        // The head: its first byte within the idle time, then all of it within
        // the head time from that byte, however the bytes trickle in.
        RequestParser::State state = parser.ParseHead();
        // Bytes already buffered, the start of a pipelined request, get the head time at once;
        // otherwise the idle time applies.
        Clock::time_point deadline =
            Clock::now() +
            std::chrono::milliseconds(parser.Buffered() > 0 ? limits.headTimeoutMs : limits.idleTimeoutMs);
        bool headBegun = parser.Buffered() > 0;
        while (state == RequestParser::State::NeedMore) {
            ssize_t got = ReceiveBefore(fd, buffer, sizeof buffer, deadline, stopping_);
            if (got <= 0) break;
            if (!headBegun) {
                headBegun = true;
                // The first byte restarts the deadline, so the whole head must arrive within
                // headTimeoutMs of it.
                deadline = Clock::now() + std::chrono::milliseconds(limits.headTimeoutMs);
            }
            parser.Feed(buffer, static_cast<size_t>(got));
            state = parser.ParseHead();
        }
        if (state == RequestParser::State::NeedMore) {
            // Only a head that had begun gets 408; an idle timeout, a closed peer or a stop closes
            // without a response.
            if (headBegun && !stopping_.load() && MsLeft(deadline) == 0) sendError(408);
            break;
        }
        if (state == RequestParser::State::Error) {
            sendError(parser.ErrorStatus());
            break;
        }
        HttpRequest& request = parser.Request();
        // Handlers see the client behind a trusted proxy, or else the direct peer.
        request.peerAddress = ClientAddress(request, peerAddress, limits);
        request.peerPort = peerPort;

        HttpHandler handler;
        RawHttpHandler raw;
        HttpFilter filter;
        HttpResponseHook hook;
        size_t maxBody = 0;
        bool rawTakesBody = false;
        route = "other";
        {
            std::shared_lock lock(routesMutex_);
            filter = filter_;
            hook = responseHook_;
            if (const Route* found = FindRoute(request.method, request.path)) {
                handler = found->handler;
                raw = found->raw;
                maxBody = found->maxBody;
                rawTakesBody = found->rawTakesBody;
                // The metric label is the registered path or prefix, so client paths do not create
                // new labels.
                route = found->path;
            }
        }
        HttpResponse filtered;
        // The filter answers before any body is read, so the connection then closes.
        bool answered = filter && filter(request, filtered);
        if (answered) {
            count(filtered.status);
            // The body was not read; closing keeps the stream in step.
            std::string out = FormatResponseHead(filtered, filtered.body.size(), true);
            if (request.method != "HEAD") out += filtered.body;
            send(out);
            break;
        }
        // A raw handler gets the socket and the bytes already buffered, and the connection ends
        // when it returns.
        if (raw && (rawTakesBody || !parser.HasBody())) {
            HttpConnection taken(fd, parser.TakeBuffered(), stopping_, limits);
            raw(request, taken);
            count(200);  // the raw handler writes its own status line
            break;
        }
        // A body where none is taken is refused unread: an unknown path gets its
        // 404, a known one 413, and the connection closes.
        if (parser.HasBody() && (raw || maxBody == 0)) {
            sendError(handler || raw ? 413 : 404);
            break;
        }
        // The parser's body limit becomes the route's, which ParseBody and ParseChunked apply.
        parser.LimitBody(maxBody);
        if (!parser.Chunked() && parser.ContentLength() > maxBody) {
            sendError(413);
            break;
        }
        // A chunked body may grow to the route's limit, so that much is held for it.
        const size_t reserved = parser.Chunked() ? maxBody : parser.ContentLength();
        if (reserved > 0 && !ReserveBody(reserved)) {
            sendError(503);
            break;
        }
        // The reservation is released on every exit from this request's iteration, whether break,
        // continue or the end of the loop.
        struct Reservation {
            HttpServer* server;
            size_t bytes;
            ~Reservation() { server->ReleaseBody(bytes); }
        } reservation{this, reserved};

        // 100 Continue is sent only if no body bytes have arrived yet, since a client already
        // sending does not need it.
        if (parser.HasBody() && EqualsNoCase(request.Header("Expect"), "100-continue") && parser.Buffered() == 0) {
            static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            send(kContinue);
        }
        state = parser.ParseBody();
        RateFloor floor(limits);
        while (state == RequestParser::State::NeedMore) {
            // Waits until the window's end at most; a 0 return there goes to Moved(0), which
            // judges the window.
            ssize_t got = ReceiveBefore(fd, buffer, sizeof buffer, floor.WindowEnd(), stopping_);
            if (got < 0 || stopping_.load()) break;
            if (!floor.Moved(static_cast<size_t>(got))) {
                sendError(408);
                break;
            }
            if (got > 0) parser.Feed(buffer, static_cast<size_t>(got));
            state = parser.ParseBody();
        }
        // A peer that closed, or a stop, in the middle of the body ends the connection without a
        // response.
        if (state == RequestParser::State::NeedMore) break;
        if (state == RequestParser::State::Error) {
            sendError(parser.ErrorStatus());
            break;
        }

        HttpResponse response = handler ? handler(request) : HttpResponse::Text(404, "Not found\n");
        if (hook) hook(request, response);
        count(response.status);
        // The handler, the client or a stop can each ask for the connection to close.
        bool close = response.close || request.WantsClose() || stopping_.load();
        if (response.stream) {
            // A streamed response continues the connection only when the whole body went out and
            // nobody asked to close.
            if (!SendStream(fd, response, request.method == "HEAD", close, limits, stopping_) || close) break;
            parser.Next();
            continue;
        }
        std::string out = FormatResponseHead(response, response.body.size(), close);
        if (request.method != "HEAD") out += response.body;
        // The request body is freed before the send, which may wait a while on a slow peer.
        request.body.clear();
        request.body.shrink_to_fit();
        if (!send(out) || close) break;
        parser.Next();
    }
    // Half-close and drain a little of what the peer still sends, so that
    // closing with unread input does not reset away the last response.
    ::shutdown(fd, SHUT_WR);
    // The drain lasts at most one second and reads at most 1 MiB.
    auto lingerUntil = Clock::now() + std::chrono::milliseconds(1000);
    size_t drained = 0;
    while (!stopping_.load() && drained < (1u << 20) && MsLeft(lingerUntil) > 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, std::min(200, MsLeft(lingerUntil))) <= 0) continue;
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        drained += static_cast<size_t>(got);
    }
    if (metrics_) {
        uint64_t received = 0, acked = 0;
        // The byte counts are recorded only when TcpByteCounts can read them.
        if (TcpByteCounts(fd, received, acked)) metrics_->CountConnectionBytes(received, acked);
        metrics_->ConnectionClosed();
    }
    ::shutdown(fd, SHUT_RDWR);
    // The place is given back before finished is set, so the reaper joins and closes only a
    // connection that has already left the share.
    connection->place.Release();
    connection->finished = true;
}

}  // namespace tarnserver

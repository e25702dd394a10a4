/*
 * Implements a small HTTP/1.1 client over plain TCP. Request heads are built as heap text: the
 * request line (in absolute form when a proxy is set), fixed headers, Host, proxy credentials and
 * any stored uid cookie. Received bytes go through HttpProcessData, which collects header lines
 * into the HTTP_SESSION and hands the remaining bytes to DeliverBody; that either streams them to
 * the callback or, in buffer mode, gathers the whole body and passes it on once. A GET reuses one
 * session across redirect hops and calls RestartHTTPSession between them, so the redirect count
 * and the creation time carry over. A mutex-guarded, process-wide table keeps one uid per server
 * and drops entries unused for a day.
 */
#include "CorvaneAPI/Http.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <vector>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/Config.h"
#include "CorvaneAPI/SessionState.h"
#include "CorvaneAPI/Utils.h"

namespace {

constexpr int RECEIVE_CHUNK = 10000;
constexpr int POST_RECEIVE_CHUNK = 199;
// A GET connection that delivers no bytes for 30 s is dropped, even when the overall limit has not
// been reached.
constexpr unsigned SILENCE_LIMIT_MS = 30000;
// The POST reply wait is measured from the moment the body has been written, not from the connect.
constexpr unsigned POST_REPLY_LIMIT_MS = 59999;
// One day in ms; stale entries are removed only inside SetUidFromServer.
constexpr unsigned UID_MAX_AGE_MS = 86400000;

// Gates only the result-code log line in ProcessHeaderLine; atomic because any thread may toggle
// or read it.
std::atomic<bool> SessionLogEnabled{true};

struct UidEntry {
    std::string server;
    std::string uid;
    uint32_t lastUsedMs;
};
std::mutex UidMutex;
// Searched linearly by exact server string; each server has at most one entry.
std::list<UidEntry> UidTable;  // most recently added first

bool StartsWith(const std::string& text, const char* prefix)
{
    // rfind starting at position 0 can only match at the start, so this is a prefix test with no
    // scan of the rest.
    return text.rfind(prefix, 0) == 0;
}

bool IsSafeHost(const char* host)
{
    return host && IsSafeServerName(host);
}

// Bytes outside the path's safe set are percent-encoded, so a path can never
// end the request line or start a header line.
std::string EncodePath(const char* path)
{
    if (!path || !*path) return "/";
    // Adds the leading slash when it is missing, so "a/b" gets "/" prepended; a null or empty path
    // gives "/".
    return (*path == '/' ? "" : "/") + PercentEncode(path, KeepInPath);
}

// A uid goes back out in a Cookie line: only cookie-safe characters.
bool IsSafeUid(const std::string& uid)
{
    if (uid.empty()) return false;
    for (unsigned char c : uid) {
        // Rejects control characters, space, DEL and above, the double quote, comma, semicolon and
        // backslash.
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == ',' || c == ';' || c == '\\') return false;
    }
    return true;
}

char* ToHeap(const std::string& text)
{
    // The caller frees the result with free(); a failed malloc returns null, which callers treat
    // as a failed format.
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out) std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// Start of the request line and the common header lines; false when the
// server cannot go into a request head.
bool FormatRequestStart(std::string& head, const char* method, const char* server, int port, const char* path,
                        bool portWhenZero)
{
    if (!IsSafeHost(server)) {
        AuditLog("Refusing request to invalid host name\n");
        return false;
    }
    const std::string proxy = ZEZEGetHttpProxyServer();
    head = method;
    head += ' ';
    if (!proxy.empty()) {
        head += "http://";
        head += server;
        // GET passes portWhenZero true, so port 0 becomes ":80"; POST passes false, so port 0
        // leaves the port out.
        if (port != 0 || portWhenZero) {
            head += ':';
            head += std::to_string(port != 0 ? port : 80);
        }
    }
    head += EncodePath(path);
    head += " HTTP/1.1\r\nAccept: */*\r\nAccept-Language: en-us\r\nUser-Agent: Mozilla/4.0 (Corvane)\r\n";
    head += "Host: ";
    head += server;
    head += "\r\n";
    // Proxy credentials go only to the proxy that asked for them.
    if (!proxy.empty()) head += GetBasicAuthenticationHeader();
    // The cookie comes last, after Host and any proxy credentials, and only when a uid is stored
    // for this server.
    FormatUidCookie(server, head);
    return true;
}

bool IsComplete(const HTTP_SESSION* s)
{
    return (s->flags & HTTP_COMPLETE) != 0;
}

void ProcessHeaderLine(HTTP_SESSION* s, const std::string& line)
{
    if (StartsWith(line, "HTTP/")) {
        auto space = line.find(' ');
        // For "HTTP/1.1 302 Found", atoi after the first space gives 302; a status line without a
        // space gives 0.
        s->resultCode = space == std::string::npos ? 0 : std::atoi(line.c_str() + space + 1);
        if (SessionLogEnabled.load()) AuditLog("Result Code = %d\n", s->resultCode);
    } else if (StartsWith(line, "Set-Cookie: ")) {
        // For "Set-Cookie: uid=ab12; path=/" the value "ab12" is taken, ending at whitespace, ';'
        // or the end of the line; SetUidFromServer ignores values that are not cookie-safe.
        auto at = line.find("uid=");
        if (at != std::string::npos) {
            auto begin = at + 4;
            auto end = line.find_first_of(" \t\r\n;", begin);
            SetUidFromServer(s->server.c_str(),
                             line.substr(begin, end == std::string::npos ? end : end - begin).c_str());
        }
    } else if (StartsWith(line, "Content-Type: ")) {
        // Each Content-Type line overwrites the flag, so the last one seen wins.
        s->octetStream = line.find("octet-stream") != std::string::npos;
    } else if (s->resultCode >= 300 && s->resultCode <= 399 && StartsWith(line, "Location:")) {
        std::string value = line.substr(9);
        value.erase(0, value.find_first_not_of(' '));
        s->locationAbsolute = StartsWith(value, "http:/");
        if (s->locationAbsolute) value.erase(0, 6);
        s->location = value;
    } else if (StartsWith(line, "Content-Length:")) {
        long length = std::strtol(line.c_str() + 15, nullptr, 10);
        // strtol skips leading spaces; the clamp turns negative values into 0 and keeps large ones
        // within int, and a length of 0 finishes the response right away.
        s->contentLength = static_cast<int>(std::clamp<long>(length, 0, 0x7FFFFFFE));
        s->contentLengthGiven = true;
        if (s->contentLength == 0) s->flags |= HTTP_COMPLETE;
    }
}

void DeliverBody(HTTP_SESSION* s, const char* data, int length)
{
    // Bytes that arrive after the response is complete are dropped.
    if (length <= 0 || IsComplete(s)) return;
    // Trims to the declared remainder: with a length of 100, 90 bytes received and a chunk of 30,
    // only 10 bytes are delivered.
    if (s->contentLengthGiven) length = std::min(length, s->contentLength - s->bodyReceived);
    if (s->flags & HTTP_BUFFER_MODE) {
        // Without a length the body is never complete in buffer mode.
        if (!s->contentLengthGiven) return;
        s->bodyStream.append(data, static_cast<size_t>(length));
        s->bodyReceived += length;
        if (s->bodyReceived >= s->contentLength) {
            // Only 2xx bodies reach the callback; other bodies are still counted as complete and
            // then discarded.
            if (s->callback && s->resultCode >= 200 && s->resultCode <= 299)
                s->callback(s->bodyStream.data(), static_cast<int>(s->bodyStream.size()), s->userData, s);
            s->flags |= HTTP_COMPLETE;
            // Swapping with an empty string releases the buffer's memory, which clear() would
            // keep.
            std::string().swap(s->bodyStream);
        }
        return;
    }
    // Streaming mode passes on each chunk even without a Content-Length; the response then ends
    // only when the GET loop stops receiving.
    if (s->callback) s->callback(data, length, s->userData, s);
    s->bodyReceived += length;
    if (s->contentLengthGiven && s->bodyReceived >= s->contentLength) s->flags |= HTTP_COMPLETE;
}

// Splits an absolute redirect target "host[:port][/path]".
void SplitLocationServer(const std::string& rest, std::string& server, int& port, std::string& path)
{
    auto slash = rest.find('/');
    std::string hostPort = rest.substr(0, slash);
    // "host:8080/a/b" gives path "a/b" without its slash; EncodePath puts the slash back.
    path = slash == std::string::npos ? "" : rest.substr(slash + 1);
    SplitServerAndPort(hostPort.c_str(), server, port);
}

// "ftp:..." and the like; this client speaks plain HTTP only.
bool HasScheme(const std::string& location)
{
    auto colon = location.find(':');
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(location[0])))
        return false;
    for (size_t i = 0; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(location[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

void CopyStats(const HTTP_SESSION* s, HttpStats* stats)
{
    if (!stats) return;
    *stats = HttpStats{s->resultCode, s->redirects,   s->contentLength, s->bodyReceived, s->totalReceived,
                       s->connectMs,  s->firstDataMs, s->lastDataMs,    s->createdMs,    s->octetStream};
}

long CopyBodyToHttpSession(const char* data, int length, void* userData, HTTP_SESSION*)
{
    // userData must be the HttpSession passed by HttpSession::Get; any previous content is
    // replaced.
    auto* self = static_cast<HttpSession*>(userData);
    std::free(self->content);
    // One extra byte for the NUL terminator, so GetContent returns a C string; if malloc fails the
    // session holds no content and a length of 0.
    self->content = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (!self->content) {
        self->contentLength = 0;
        return 0;
    }
    std::memcpy(self->content, data, static_cast<size_t>(length));
    self->content[length] = 0;
    self->contentLength = length;
    return length;
}

}  // namespace

HTTP_SESSION* NewHTTPSession(const char* server, HttpCallback callback, void* userData, void* callerBuffer)
{
    // nothrow makes an allocation failure return null, and the callers report that as result 0.
    auto* s = new (std::nothrow) HTTP_SESSION;
    if (!s) return nullptr;
    s->server = server ? server : "";
    s->callback = callback;
    s->userData = userData;
    s->callerBuffer = callerBuffer;
    // Start time for connectMs and for the GET's overall limit, which covers every redirect hop.
    s->createdMs = GetMsTicks();
    return s;
}

void RestartHTTPSession(HTTP_SESSION* s)
{
    if (!s) return;
    // Clears only the state of a single response; redirects, createdMs, totalReceived, connectMs,
    // server, callback and the buffer-mode flag carry over to the next hop.
    s->flags &= static_cast<uint8_t>(~(HTTP_HEADER_COMPLETE | HTTP_COMPLETE));
    s->resultCode = 0;
    s->contentLength = 0;
    s->contentLengthGiven = false;
    s->bodyReceived = 0;
    s->firstDataMs = 0;
    s->octetStream = false;
    s->bodyStream.clear();
    s->lineStream.clear();
}

void DeleteHTTPSession(HTTP_SESSION* s)
{
    delete s;
}

void HttpProcessData(HTTP_SESSION* s, const char* data, int length)
{
    if (!s || !data || length <= 0) return;
    const uint32_t now = GetMsTicks();
    // firstDataMs stays at the first arrival across hops, because RestartHTTPSession resets it to
    // 0 and the next hop sets it again.
    if (s->firstDataMs == 0) s->firstDataMs = now;
    s->lastDataMs = now;
    s->totalReceived += length;
    int i = 0;
    // Parses one byte at a time, with state kept across calls, so a header line may be split over
    // several reads; dropping '\r' lets a bare '\n' end a line as well.
    while (i < length && !(s->flags & HTTP_HEADER_COMPLETE)) {
        char c = data[i++];
        if (c == '\r') continue;
        if (c != '\n') {
            // Longer header lines are cut at the line buffer's capacity.
            if (s->lineStream.size() < HTTP_LINE_CAPACITY - 1) s->lineStream += c;
            continue;
        }
        // An empty line ends the header block; from then on the loop is skipped and whole calls go
        // to DeliverBody.
        if (s->lineStream.empty()) {
            s->flags |= HTTP_HEADER_COMPLETE;
            std::string().swap(s->lineStream);
            break;
        }
        ProcessHeaderLine(s, s->lineStream);
        s->lineStream.clear();
    }
    // The bytes after the blank line in this same chunk are the start of the body.
    if ((s->flags & HTTP_HEADER_COMPLETE) && i < length) DeliverBody(s, data + i, length - i);
}

char* FormatGetRequest(const char* server, int port, const char* path)
{
    std::string head;
    if (!FormatRequestStart(head, "GET", server, port, path, true)) return nullptr;
    head += "\r\n";
    return ToHeap(head);
}

char* FormatPostRequest(const char* server, int port, const char* path, int bodyLength)
{
    std::string head;
    if (!FormatRequestStart(head, "POST", server, port, path, false)) return nullptr;
    // bodyLength is the writer's first-pass answer; the body must then match it exactly.
    head += "Content-type: text/plain\r\nContent-Length: ";
    head += std::to_string(bodyLength);
    head += "\r\n\r\n";
    return ToHeap(head);
}

SOCK* HttpConnectGetRttSetBuffers(HTTP_SESSION* session, const char* server, int port, int* rtt, int recvBuf,
                                  int sendBuf)
{
    const std::string proxy = ZEZEGetHttpProxyServer();
    // With a proxy configured, the connection goes to the proxy and server:port appear only in the
    // request line.
    SOCK* s = proxy.empty() ? TcpConnectGetRttSetBuffers(server, port, rtt, recvBuf, sendBuf)
                            : TcpConnectGetRttSetBuffers(proxy.c_str(), ZEZEGetHttpProxyPort(), rtt, recvBuf, sendBuf);
    // Measured from session creation and overwritten on each hop, so after redirects it shows the
    // last hop.
    if (session) session->connectMs = static_cast<int>(GetMsTicks() - session->createdMs);
    return s;
}

SOCK* HttpConnect(HTTP_SESSION* session, const char* server, int port)
{
    return HttpConnectGetRttSetBuffers(session, server, port, nullptr, 0, 0);
}

int HttpGetWithPortOptBuffer(const char* server, int port, const char* path, HttpCallback callback, void* userData,
                             bool bufferMode, HttpStats* stats, unsigned timeoutMs)
{
    HTTP_SESSION* session = NewHTTPSession(server, callback, userData, nullptr);
    // Allocation failure returns 0, the same value as no response.
    if (!session) return 0;
    session->timeoutMs = timeoutMs ? timeoutMs : HTTP_DEFAULT_TIMEOUT_MS;
    if (bufferMode) session->flags |= HTTP_BUFFER_MODE;
    std::string host = server ? server : "";
    std::string target = path ? path : "";
    std::vector<char> buffer;

    for (;;) {
        // The host is checked again on every hop, because a redirect can replace it.
        SOCK* sock = IsSafeHost(host.c_str()) ? HttpConnect(session, host.c_str(), port) : nullptr;
        if (!sock) {
            if (!IsSafeHost(host.c_str())) AuditLog("Refusing request to invalid host name\n");
            break;
        }
        char* head = FormatGetRequest(host.c_str(), port, target.c_str());
        if (!head) {
            CloseSocket(sock);
            break;
        }
        // Receives wait inside ReceiveWithTimeout instead of blocking the socket.
        SetNonBlocking(sock, true);
        buffer.resize(RECEIVE_CHUNK + 1);
        const int headLen = static_cast<int>(std::strlen(head));
        const int sent = SendToSock(sock, head, headLen);
        std::free(head);
        uint32_t lastActivity = GetMsTicks();
        // A short send skips the receive loop; resultCode stays 0, so the redirect test below ends
        // the call.
        while (sent == headLen) {
            int n = ReceiveWithTimeout(sock, 0, 30000, buffer.data(), RECEIVE_CHUNK);
            // A negative receive result ends this response.
            if (n < 0) break;
            const uint32_t now = GetMsTicks();
            if (n > 0) {
                HttpProcessData(session, buffer.data(), n);
                lastActivity = now;
            }
            if (IsComplete(session)) break;
            if (now - session->createdMs >= session->timeoutMs) break;
            if (now - lastActivity >= SILENCE_LIMIT_MS) break;
        }
        CloseSocket(sock);

        // Only a 3xx reply with a Location header continues the loop; every other reply is final.
        if (session->resultCode < 300 || session->resultCode > 399 || session->location.empty()) break;
        const std::string location = session->location;
        if (StartsWith(location, "https")) {
            AuditLog("Cannot redirect to %s. HTTPS not supported\n", location.c_str());
            break;
        }
        // At most HTTP_MAX_REDIRECTS hops are followed, so one call makes six requests at most.
        if (session->redirects >= HTTP_MAX_REDIRECTS) break;
        // All requests of one call share the time limit.
        if (GetMsTicks() - session->createdMs >= session->timeoutMs) break;
        AuditLog("Redirecting to %s\n", location.c_str());
        if (session->locationAbsolute || StartsWith(location, "//")) {
            const auto start = location.find_first_not_of('/');
            SplitLocationServer(start == std::string::npos ? "" : location.substr(start), host, port, target);
        } else if (HasScheme(location)) {
            AuditLog("Cannot redirect to %s\n", location.c_str());
            break;
        } else {
            // A relative target keeps the current host and port and replaces only the path.
            target = location;
        }
        // Updating server makes a uid sent on the next response get stored under the new host.
        session->server = host;
        session->redirects++;
        session->location.clear();
        session->locationAbsolute = false;
        RestartHTTPSession(session);
    }
    // The status of the last response; 0 when the last request got no status line.
    const int result = session->resultCode;
    CopyStats(session, stats);
    DeleteHTTPSession(session);
    return result;
}

int HttpGetWithPort(const char* server, int port, const char* path, HttpCallback callback, void* userData)
{
    return HttpGetWithPortOptBuffer(server, port, path, callback, userData, true, nullptr, 0);
}

void SplitServerAndPort(const char* serverAndPort, std::string& host, int& port)
{
    host = serverAndPort ? serverAndPort : "";
    port = 80;
    auto colon = host.find(':');
    if (colon == std::string::npos) return;
    // "h:8080" gives h and 8080; "h:x" and "h:" keep port 80, but the host is still cut at the
    // colon.
    if (colon + 1 < host.size() && std::isdigit(static_cast<unsigned char>(host[colon + 1])))
        port = std::atoi(host.c_str() + colon + 1);
    host.resize(colon);
}

int HttpGetOptBuffer(const char* serverAndPort, const char* path, HttpCallback callback, void* userData,
                     bool bufferMode, HttpStats* stats)
{
    std::string host;
    int port;
    SplitServerAndPort(serverAndPort, host, port);
    return HttpGetWithPortOptBuffer(host.c_str(), port, path, callback, userData, bufferMode, stats, 0);
}

int HttpGet(const char* serverAndPort, const char* path, HttpCallback callback, void* userData)
{
    return HttpGetOptBuffer(serverAndPort, path, callback, userData, true, nullptr);
}

int HttpPostWithPort(const char* server, int port, const char* path, HttpBodyWriter bodyWriter, HttpCallback callback,
                     void* userData, void* callerBuffer)
{
    // Without a writer the call returns 0 and never connects.
    if (!bodyWriter) return 0;
    HTTP_SESSION* session = NewHTTPSession(server, callback, userData, callerBuffer);
    if (!session) return 0;
    // Buffer mode makes the callback receive the whole 2xx reply body once.
    session->flags |= HTTP_BUFFER_MODE;
    // The body is produced twice, for its length and to send it; both passes
    // must give the same bytes. Hold this thread's audit text against other
    // tests writing the shared log, and measure after the connect, which
    // settles the local address that the audit header shows.
    AuditSectionHold audit;
    SOCK* sock = IsSafeHost(server) ? HttpConnect(session, server, port) : nullptr;
    // Every report header carries the signal level as it is at posting time.
    LatchWifiSignal();
    // First pass with a null socket only asks for the length; it runs even when the connect
    // failed.
    const int length = bodyWriter(nullptr, userData);
    int written = 0;
    char* head = sock ? FormatPostRequest(server, port, path, length) : nullptr;
    if (sock && head) {
        // Blocking mode while the head and the body are sent in full.
        SetNonBlocking(sock, false);
        const int headLen = static_cast<int>(std::strlen(head));
        if (TcpSendBuffer(sock, head, headLen) == headLen) {
            written = bodyWriter(sock, userData);
            session->postStartMs = GetMsTicks();
            char buffer[POST_RECEIVE_CHUNK + 1];
            // The outer loop polls until the socket closes, the reply completes or about 60 s pass
            // after the body; the inner loop drains what is ready, with a 2 ms pause between
            // polls.
            while (!SocketHasClosed(sock) && !IsComplete(session) &&
                   GetMsTicks() - session->postStartMs <= POST_REPLY_LIMIT_MS) {
                int n;
                while ((n = ReceiveWithTimeout(sock, 0, 30000, buffer, POST_RECEIVE_CHUNK)) > 0) {
                    HttpProcessData(session, buffer, n);
                    if (IsComplete(session)) break;
                }
                if (!IsComplete(session) && !SocketHasClosed(sock)) Suspend(2);
            }
        }
    }
    std::free(head);
    if (sock) CloseSocket(sock);
    const int result = session->resultCode;
    // Logged only when a connection was made; a failed head send leaves written at 0.
    if (sock && written != length) AuditLog("Failed to send content [%d of %d]\n", written, length);
    DeleteHTTPSession(session);
    return result;
}

int HttpPost(const char* serverAndPort, const char* path, HttpBodyWriter bodyWriter, HttpCallback callback,
             void* userData, void* callerBuffer)
{
    std::string host;
    int port;
    SplitServerAndPort(serverAndPort, host, port);
    return HttpPostWithPort(host.c_str(), port, path, bodyWriter, callback, userData, callerBuffer);
}

bool URLIncludesServer(const char* text)
{
    if (!text) return false;
    // Skips leading slashes, then looks for a dot before the next slash: "//a.b/x" and "x.html"
    // give true, "/path/x.html" gives false.
    while (*text == '/')
        ++text;
    for (; *text && *text != '/'; ++text)
        if (*text == '.') return true;
    return false;
}

void ShowHttpResultCode(const char* text, int code)
{
    AuditLog("%s Result Code: %d.%s\n", text ? text : "", code, code == 0 ? " ** No response from server **" : "");
}

void SetUidFromServer(const char* server, const char* uid)
{
    // A refused uid leaves any stored uid for that server unchanged.
    if (!server || !uid || !IsSafeUid(uid)) return;
    const uint32_t now = GetMsTicks();
    std::lock_guard<std::mutex> lock(UidMutex);
    // Unsigned subtraction keeps the age right across tick wraparound.
    UidTable.remove_if([now](const UidEntry& e) { return now - e.lastUsedMs >= UID_MAX_AGE_MS; });
    for (auto& e : UidTable) {
        if (e.server == server) {
            e.uid = uid;
            e.lastUsedMs = now;
            return;
        }
    }
    UidTable.push_front(UidEntry{server, uid, now});
}

std::string GetUidFromServer(const char* server)
{
    if (!server) return {};
    std::lock_guard<std::mutex> lock(UidMutex);
    for (auto& e : UidTable) {
        if (e.server == server) {
            // A lookup counts as use, so a uid that is read regularly never ages out.
            e.lastUsedMs = GetMsTicks();
            return e.uid;
        }
    }
    return {};
}

void FormatUidCookie(const char* server, std::string& head)
{
    const std::string uid = GetUidFromServer(server);
    if (uid.empty()) return;
    head += "Cookie: uid=";
    head += uid;
    head += "\r\n";
}

void SetHttpUid() {}

void EnableHTTPSessionLog(bool on)
{
    SessionLogEnabled.store(on);
}

bool IsHTTPSessionLogEnabled()
{
    return SessionLogEnabled.load();
}

HttpSession::~HttpSession()
{
    // Frees the malloc'd body through Reset.
    Reset();
}

void HttpSession::Reset()
{
    std::free(content);
    content = nullptr;
    contentLength = 0;
    result = 0;
}

int HttpSession::Get(const char* serverAndPort, const char* path)
{
    // The previous body is dropped before the new request, so a failed Get leaves no content.
    Reset();
    // The page holds the start ticket once it has us fetch one.
    if (path && std::strstr(path, "ticket")) SetAppletOrRA();
    // In buffer mode CopyBodyToHttpSession is called once with the whole body, and only for a 2xx
    // status.
    result = HttpGetOptBuffer(serverAndPort, path, CopyBodyToHttpSession, this, true, nullptr);
    return result;
}

int HttpSession::Get(const std::string& serverAndPort, const std::string& path)
{
    return Get(serverAndPort.c_str(), path.c_str());
}

bool IsSafeServerName(std::string_view serverAndPort)
{
    // An empty name is refused; a lone ':' or '.' still passes the character test.
    if (serverAndPort.empty()) return false;
    for (char ch : serverAndPort) {
        const unsigned char c = static_cast<unsigned char>(ch);
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '.' && c != '-' && c != '_' && c != ':') return false;
    }
    return true;
}

// Small HTTP/1.1 client over plain TCP for talking to the test server: GET
// with redirects, POST with a two-pass body writer, an optional proxy and a
// per-server "uid" cookie. HTTPS is not supported.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "CorvaneAPI/Net.h"

struct HTTP_SESSION;

// Receives body data: chunk by chunk, or once with the whole body in buffer
// mode. The return value is not used by the client.
using HttpCallback = long (*)(const char* data, int length, void* userData, HTTP_SESSION* session);
// Called with a null socket to learn the body length, then with the
// connected socket to write the body; returns the bytes (to write, or written).
using HttpBodyWriter = int (*)(SOCK* socket, void* userData);

constexpr uint8_t HTTP_HEADER_COMPLETE = 2;
constexpr uint8_t HTTP_COMPLETE = 4;
constexpr uint8_t HTTP_BUFFER_MODE = 16;

constexpr int HTTP_LINE_CAPACITY = 513;
constexpr unsigned HTTP_DEFAULT_TIMEOUT_MS = 60000;
constexpr int HTTP_MAX_REDIRECTS = 5;

struct HTTP_SESSION {
    std::string server;  // host name of the current request
    HttpCallback callback = nullptr;
    void* userData = nullptr;
    uint8_t flags = 0;
    bool octetStream = false;
    int resultCode = 0;
    int redirects = 0;
    std::string location;           // redirect target
    bool locationAbsolute = false;  // the target named a server ("http://host/...")
    int contentLength = 0;          // 0 = not given
    bool contentLengthGiven = false;
    int bodyReceived = 0;
    int totalReceived = 0;
    unsigned firstDataMs = 0, lastDataMs = 0, postStartMs = 0, createdMs = 0;  // monotonic ms
    int connectMs = 0;
    unsigned timeoutMs = HTTP_DEFAULT_TIMEOUT_MS;
    void* callerBuffer = nullptr;
    std::string bodyStream;  // buffer mode body
    std::string lineStream;  // header line being collected
};

// What a GET leaves for its caller.
struct HttpStats {
    int resultCode;
    int redirects;
    int contentLength;
    int bodyReceived;
    int totalReceived;
    int connectMs;
    unsigned firstDataMs, lastDataMs, createdMs;
    bool octetStream;
};

HTTP_SESSION* NewHTTPSession(const char* server, HttpCallback callback, void* userData, void* callerBuffer);
void RestartHTTPSession(HTTP_SESSION* session);
void DeleteHTTPSession(HTTP_SESSION* session);
// Feeds received bytes to the response parser.
void HttpProcessData(HTTP_SESSION* session, const char* data, int length);

// Request heads, heap text the caller frees with free(); null when the
// server or path cannot be put into a request safely.
char* FormatGetRequest(const char* server, int port, const char* path);
char* FormatPostRequest(const char* server, int port, const char* path, int bodyLength);

// Connects to the configured proxy, or else to server:port (10-second limit).
SOCK* HttpConnectGetRttSetBuffers(HTTP_SESSION* session, const char* server, int port, int* rtt, int recvBuf,
                                  int sendBuf);
SOCK* HttpConnect(HTTP_SESSION* session, const char* server, int port);

// GET; returns the final status code, 0 when there was no response.
// timeoutMs 0 means 60000.
int HttpGetWithPortOptBuffer(const char* server, int port, const char* path, HttpCallback callback, void* userData,
                             bool bufferMode, HttpStats* stats, unsigned timeoutMs);
int HttpGetWithPort(const char* server, int port, const char* path, HttpCallback callback, void* userData);
// serverAndPort is "host" or "host:port" (the port only when a digit follows).
int HttpGetOptBuffer(const char* serverAndPort, const char* path, HttpCallback callback, void* userData,
                     bool bufferMode, HttpStats* stats);
int HttpGet(const char* serverAndPort, const char* path, HttpCallback callback, void* userData);

// POST; the response body goes to callback in buffer mode. Returns the status.
int HttpPostWithPort(const char* server, int port, const char* path, HttpBodyWriter bodyWriter, HttpCallback callback,
                     void* userData, void* callerBuffer);
int HttpPost(const char* serverAndPort, const char* path, HttpBodyWriter bodyWriter, HttpCallback callback,
             void* userData, void* callerBuffer);

// Splits "host[:port]"; the port is taken only when a digit follows ':'.
void SplitServerAndPort(const char* serverAndPort, std::string& host, int& port);
bool URLIncludesServer(const char* text);
void ShowHttpResultCode(const char* text, int code);

void SetUidFromServer(const char* server, const char* uid);
// The stored uid, or empty.
std::string GetUidFromServer(const char* server);
// Appends "Cookie: uid=...\r\n" when a uid is stored for server.
void FormatUidCookie(const char* server, std::string& head);
void SetHttpUid();
void EnableHTTPSessionLog(bool on);
bool IsHTTPSessionLogEnabled();

// One GET whose body is kept in memory.
class HttpSession {
public:
    HttpSession() = default;
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;
    ~HttpSession();

    int Get(const char* serverAndPort, const char* path);
    int Get(const std::string& serverAndPort, const std::string& path);
    // NUL-terminated body, null when empty.
    const char* GetContent() const { return content; }
    int GetContentLength() const { return contentLength; }
    void Reset();

    char* content = nullptr;
    int contentLength = 0;
    int result = 0;
};

// True for "host" or "host:port" made only of letters, digits, '.', '-', '_'
// and ':'; anything else is refused as a server to connect to.
bool IsSafeServerName(std::string_view serverAndPort);

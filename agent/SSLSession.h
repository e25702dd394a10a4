#pragma once
#include <atomic>
#include <chrono>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// The TLS side of one accepted connection. The socket is switched to
// non-blocking mode: only the connection's own thread uses the object, and
// no TLS call may hold that thread past its deadlines.
class SSLSession {
public:
    SSLSession(int socket, SSL_CTX* context);
    ~SSLSession();
    SSLSession(const SSLSession&) = delete;
    SSLSession& operator=(const SSLSession&) = delete;

    // Runs the server handshake until it completes, the deadline passes or
    // stop is set; ok tells the outcome.
    bool Handshake(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& stop);

    // Waits up to 100 ms for data, then one TLS read. Returns the bytes read,
    // 0 when nothing arrived (after a further 100 ms pause), -1 on end of
    // stream or error.
    int Read(char* buf, int n);
    // One read that never waits: bytes read, 0 when nothing is there yet, -1
    // on end of stream or error.
    int ReadSome(char* buf, int n);
    // One write that never waits: bytes written (possibly fewer than n), 0
    // when the socket cannot take more now, -1 on error. After 0, the same
    // bytes must be offered again.
    int WriteSome(const char* data, int n);
    // Decrypted bytes waiting inside the TLS layer (the socket wait misses them).
    bool HasPending() const;

    int ok = 0;
    SSL* ssl = nullptr;

private:
    int sock;
};

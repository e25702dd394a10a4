#pragma once
#include <mutex>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// The TLS side of one accepted connection. The socket is switched to
// non-blocking mode so that no TLS call can hang past its time limit.
class SSLSession {
public:
    // Runs the server handshake (at most 10 seconds); ok tells the outcome.
    SSLSession(int socket, SSL_CTX* context);
    ~SSLSession();
    SSLSession(const SSLSession&) = delete;
    SSLSession& operator=(const SSLSession&) = delete;

    // Waits up to 100 ms for data, then one TLS read. Returns the bytes read,
    // 0 when nothing arrived (after a further 100 ms pause), -1 on end of
    // stream or error.
    int Read(char* buf, int n);
    // Writes all n bytes within the time limit. Returns n, 0 on time-out, -1 on error.
    int Write(const char* data, int n, int seconds = 10);

    int ok = 0;
    SSL* ssl = nullptr;

private:
    int sock;
    // One TLS object must never see a read and a write at the same time.
    std::mutex io;
};

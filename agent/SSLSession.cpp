#include "agent/SSLSession.h"

#include "agent/Net.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

long RemainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<long>(left) : 0;
}

// Waits for what the TLS layer asked for; false on time-out or error.
bool WaitForTls(int sock, int error, Clock::time_point deadline)
{
    long ms = RemainingMs(deadline);
    if (ms <= 0) return false;
    if (ms > 100) ms = 100;
    int ready = error == SSL_ERROR_WANT_WRITE ? Net::connectionReadyForWrite(sock, 0, ms * 1000)
                                              : Net::connectionReady(sock, 0, ms * 1000);
    return ready >= 0;
}

}  // namespace

SSLSession::SSLSession(int socket, SSL_CTX* context) : sock(socket)
{
    ssl = SSL_new(context);
    if (ssl == nullptr || SSL_set_fd(ssl, socket) != 1 || !Net::SetSocketNonBlocking(socket, true)) {
        ERR_print_errors_fp(stderr);
        return;
    }
    // The handshake runs on the listener thread: a silent peer must not hold it for ever.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        int rc = SSL_accept(ssl);
        if (rc == 1) {
            ok = 1;
            return;
        }
        int error = SSL_get_error(ssl, rc);
        if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) || !WaitForTls(sock, error, deadline))
            break;
    }
    ERR_print_errors_fp(stderr);
    ok = 0;
}

SSLSession::~SSLSession()
{
    std::lock_guard<std::mutex> hold(io);
    if (ssl == nullptr) return;
    if (ok) SSL_shutdown(ssl);
    SSL_free(ssl);
    ssl = nullptr;
}

int SSLSession::Read(char* buf, int n)
{
    if (ssl == nullptr || n <= 0) return -1;
    int result = 0;
    // Records already decrypted inside the TLS layer would not wake the socket wait.
    bool pending;
    {
        std::lock_guard<std::mutex> hold(io);
        pending = SSL_pending(ssl) > 0;
    }
    int ready = pending ? 1 : Net::connectionReady(sock, 0, 100000);
    if (ready < 0) return -1;
    if (ready > 0) {
        std::lock_guard<std::mutex> hold(io);
        ERR_clear_error();
        int rc = SSL_read(ssl, buf, n);
        if (rc > 0) {
            result = rc;
        } else {
            int error = SSL_get_error(ssl, rc);
            // A partial record is no data yet; anything else ends the stream.
            result = (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) ? 0 : -1;
        }
    }
    if (result == 0) usleep(100000);
    return result;
}

int SSLSession::Write(const char* data, int n, int seconds)
{
    if (ssl == nullptr) return -1;
    if (n <= 0) return 0;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::lock_guard<std::mutex> hold(io);
    for (;;) {
        ERR_clear_error();
        // Retried with the same buffer and length, as TLS requires after WANT_*.
        int rc = SSL_write(ssl, data, n);
        if (rc > 0) return rc;
        int error = SSL_get_error(ssl, rc);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return -1;
        if (!WaitForTls(sock, error, deadline)) return RemainingMs(deadline) > 0 ? -1 : 0;
    }
}

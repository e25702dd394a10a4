#include "agent/SSLSession.h"

#include "agent/Net.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

// Waits at most 100 ms for what the TLS layer asked for; false on time-out of
// the whole deadline or a wait error.
bool WaitForTls(int sock, int error, Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    if (left > 100) left = 100;
    int ready = error == SSL_ERROR_WANT_WRITE ? Net::connectionReadyForWrite(sock, 0, left * 1000)
                                              : Net::connectionReady(sock, 0, left * 1000);
    return ready >= 0;
}

}  // namespace

SSLSession::SSLSession(int socket, SSL_CTX* context) : sock(socket)
{
    ssl = SSL_new(context);
    if (ssl == nullptr || SSL_set_fd(ssl, socket) != 1 || !Net::SetSocketNonBlocking(socket, true)) {
        ERR_print_errors_fp(stderr);
        if (ssl != nullptr) SSL_free(ssl);
        ssl = nullptr;
        return;
    }
    // A write that cannot finish now is offered again from where it stopped,
    // possibly from a buffer that has moved.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

bool SSLSession::Handshake(Clock::time_point deadline, const std::atomic<bool>& stop)
{
    if (ssl == nullptr) return false;
    while (!stop.load()) {
        ERR_clear_error();
        int rc = SSL_accept(ssl);
        if (rc == 1) {
            ok = 1;
            return true;
        }
        int error = SSL_get_error(ssl, rc);
        if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) || !WaitForTls(sock, error, deadline))
            break;
    }
    ERR_print_errors_fp(stderr);
    ok = 0;
    return false;
}

SSLSession::~SSLSession()
{
    if (ssl == nullptr) return;
    if (ok) SSL_shutdown(ssl);
    SSL_free(ssl);
    ssl = nullptr;
}

bool SSLSession::HasPending() const
{
    return ssl != nullptr && SSL_pending(ssl) > 0;
}

int SSLSession::ReadSome(char* buf, int n)
{
    if (ssl == nullptr || n <= 0) return -1;
    ERR_clear_error();
    int rc = SSL_read(ssl, buf, n);
    if (rc > 0) return rc;
    int error = SSL_get_error(ssl, rc);
    // A partial record is no data yet; anything else ends the stream.
    return (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) ? 0 : -1;
}

int SSLSession::Read(char* buf, int n)
{
    if (ssl == nullptr || n <= 0) return -1;
    int ready = HasPending() ? 1 : Net::connectionReady(sock, 0, 100000);
    if (ready < 0) return -1;
    int result = ready > 0 ? ReadSome(buf, n) : 0;
    if (result == 0) usleep(100000);
    return result;
}

int SSLSession::WriteSome(const char* data, int n)
{
    if (ssl == nullptr) return -1;
    if (n <= 0) return 0;
    ERR_clear_error();
    int rc = SSL_write(ssl, data, n);
    if (rc > 0) return rc;
    int error = SSL_get_error(ssl, rc);
    return (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) ? 0 : -1;
}

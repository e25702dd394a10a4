/*
 * Wraps poll, recv, send and fcntl for the WebSocket host's socket descriptors, with time limits
 * in seconds plus microseconds. Both readiness checks share one poll-based wait that returns 1, 0
 * or -1. ReceiveWithTimeout waits for input before a single recv. SendWithTimeout repeats short
 * write waits and non-blocking sends until every byte is sent, a hard error occurs or the limit
 * passes.
 */
#include "agent/Net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

// poll() rather than select(): a descriptor above FD_SETSIZE must not overrun an fd_set.
static int WaitFor(int fd, short events, long sec, long usec)
{
    if (fd < 0) return -1;
    pollfd p{fd, events, 0};
    // Microseconds are cut to whole milliseconds: 2 s and 1500 µs give 2001 ms. A negative total
    // becomes an immediate check.
    long long ms = static_cast<long long>(sec) * 1000 + usec / 1000;
    if (ms < 0) ms = 0;
    int rc = poll(&p, 1, static_cast<int>(ms));
    // An interrupted wait reports a time-out, not an error.
    if (rc < 0) return errno == EINTR ? 0 : -1;
    if (rc == 0) return 0;
    if (p.revents & POLLNVAL) return -1;
    // Errors and hang-ups count as ready: the following call reports them.
    return 1;
}

int Net::connectionReady(int fd, long sec, long usec)
{
    return WaitFor(fd, POLLIN, sec, usec);
}

int Net::connectionReadyForWrite(int fd, long sec, long usec)
{
    return WaitFor(fd, POLLOUT, sec, usec);
}

int Net::ReceiveWithTimeout(int fd, long sec, long usec, void* buf, int size)
{
    int ready = connectionReady(fd, sec, usec);
    if (ready <= 0) return ready;
    if (size <= 0) return 0;
    ssize_t got = recv(fd, buf, static_cast<size_t>(size), 0);
    // A zero-byte recv means the peer closed. A failed recv passes its -1 through unchanged.
    if (got == 0) return -1;
    return static_cast<int>(got);
}

int Net::SendWithTimeout(int fd, long sec, long usec, const void* data, int len)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto limit = std::chrono::milliseconds(static_cast<long long>(sec) * 1000 + usec / 1000);
    const char* bytes = static_cast<const char*>(data);
    int sent = 0;
    while (sent < len) {
        // Each wait lasts at most 100 ms, so the overall limit is checked between attempts.
        int ready = connectionReadyForWrite(fd, 0, 100000);
        if (ready < 0) break;
        if (ready > 0) {
            // MSG_DONTWAIT keeps one call from blocking past the time limit.
            ssize_t n = send(fd, bytes + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += static_cast<int>(n);
            else if (n < 0 && errno != EINPROGRESS && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                break;
        }
        if (Clock::now() - start >= limit) break;
    }
    return sent;
}

bool Net::SetSocketNonBlocking(int fd, bool on)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

int Net::inet_pton(int family, const char* text, void* out)
{
    if (family != 2 && family != 10) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    return ::inet_pton(family == 2 ? AF_INET : AF_INET6, text, out);
}

#pragma once

// Waits and transfers on plain socket descriptors for the WebSocket host.
// Time limits are seconds plus microseconds.
class Net {
public:
    // 1 ready, 0 time-out, -1 error.
    static int connectionReady(int fd, long sec, long usec);
    static int connectionReadyForWrite(int fd, long sec, long usec);
    // 0 on time-out, -1 on a wait error or end of stream, else the bytes received.
    static int ReceiveWithTimeout(int fd, long sec, long usec, void* buf, int size);
    // Sends until done, a hard error, or the time limit; returns the bytes sent.
    static int SendWithTimeout(int fd, long sec, long usec, const void* data, int len);
    static bool SetSocketNonBlocking(int fd, bool on);
    // Families 2 (IPv4) and 10 (IPv6); any other sets EAFNOSUPPORT and returns -1.
    static int inet_pton(int family, const char* text, void* out);
};

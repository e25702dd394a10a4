/*
 * Wraps IPv4 BSD sockets in a heap SOCK record whose magic tag lets every helper reject a closed
 * or foreign pointer before it touches the descriptor. Sockets come from NewSocketAndBind, which
 * binds to the address set by SetLocalEndpoint when one is set. Names resolve through fillAddr
 * while NetMutex is held. Connects use connectTimeOut, which switches to non-blocking mode, waits
 * with poll and records the local address. Receives and sends are built on WaitFor, so each call
 * is bounded by a time limit. PACKET buffers are filled with the Write*ToPacket helpers, sent with
 * TcpSendPacket and freed by it.
 */
#include "CorvaneAPI/Net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/Thread.h"
#include "CorvaneAPI/Utils.h"

// Set only by OnSigPipe, which TcpSendBuffer installs before each send; nothing in this file
// resets it to 0.
volatile int SigPipeEvent = 0;

namespace {

// Taken through LockNet and ReleaseNet; fillAddr holds it around getaddrinfo and inet_aton.
std::mutex NetMutex;
// Host-order address that NewSocketAndBind binds new sockets to; 0 leaves the local address to the
// system unless a port or forceBind asks for a bind.
std::atomic<uint32_t> LocalEndpoint{0};
// Counts threads currently blocked inside LockNet waiting for NetMutex.
std::atomic<int> NetWaiters{0};

// Local address of the last connect, host order (last writer wins).
std::atomic<uint32_t> LocalIpAddress{0};
// Offset into the shared random block of SendTcpSpeedData.
std::atomic<int> RandomOffset{0};

// Size of the random block that SendTcpSpeedData takes its slices from, and the most bytes one
// call sends.
constexpr int RANDOM_BLOCK_SIZE = 65535;

// poll rather than select: descriptors above FD_SETSIZE must not overflow a set.
int WaitFor(int fd, long sec, long usec, bool write)
{
    if (fd < 0) return -1;
    // Rounds microseconds up, so a short non-zero wait never becomes a zero poll: sec 1, usec 500
    // gives 1000 + 1 = 1001 ms, while sec 0, usec 0 gives a single non-waiting poll.
    const long long limitMs = std::max(0L, sec) * 1000LL + (std::max(0L, usec) + 999) / 1000;
    const uint32_t start = GetMsTicks();
    pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    for (;;) {
        // Recomputes the time left on each pass, so a poll interrupted by EINTR resumes with only
        // the remainder rather than the full limit.
        long long left = limitMs - static_cast<long long>(GetMsTicks() - start);
        if (left < 0) left = 0;
        int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 0x7FFFFFFF)));
        // An invalid descriptor also wakes poll; it is reported as an error, not as readiness.
        if (r > 0) return (p.revents & POLLNVAL) ? -1 : 1;
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

bool IsLiveSock(const SOCK* s)
{
    // Rejects null, records whose magic was cleared by CloseSocketOptShutdown, and records whose
    // descriptor was never opened.
    return s && s->magic == SOCK_MAGIC && s->sock >= 0;
}

void OnSigPipe(int)
{
    SigPipeEvent = 1;
}

// Stores the address the kernel chose for a connected socket; connectTimeOut calls it only after a
// successful connect, and GetLocalIPAddress reads it.
void RecordLocalAddress(int fd)
{
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0)
        LocalIpAddress.store(ntohl(local.sin_addr.s_addr));
}

}  // namespace

void LockNet()
{
    NetWaiters.fetch_add(1);
    NetMutex.lock();
    NetWaiters.fetch_sub(1);
}

void ReleaseNet()
{
    NetMutex.unlock();
}

SOCK* CreateSOCK()
{
    // Zero-initialised, so peer is empty and closed is 0; sock must then be set to -1 explicitly
    // because 0 is a valid descriptor.
    SOCK* s = new (std::nothrow) SOCK{};
    if (!s) return nullptr;
    s->sock = -1;
    s->magic = SOCK_MAGIC;
    return s;
}

SOCK* NewSocketAndBind(int type, int protocol, int localPort, bool forceBind)
{
    SOCK* s = CreateSOCK();
    if (!s) {
        ShowLastError("no memory for socket");
        return nullptr;
    }
    s->sock = socket(AF_INET, type, protocol);
    if (s->sock < 0) {
        // The record has no descriptor yet, so sock is set to -1 and CloseSocketOptShutdown only
        // deletes the record.
        ShowLastError("cannot create socket");
        s->sock = -1;
        CloseSocketOptShutdown(s, false);
        return nullptr;
    }
    if (type == SOCK_STREAM) SetNoSigPipe(s->sock);
    const uint32_t endpoint = LocalEndpoint.load();
    // Binds only when needed. With no endpoint and no port it binds to any address and port 0.
    // Otherwise it binds to the endpoint (or any address) and the given port.
    if (forceBind || endpoint != 0 || localPort != 0) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(endpoint);
        local.sin_port = htons(static_cast<uint16_t>(localPort));
        if (bind(s->sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ShowLastError("\nFailed to bind to local port/interface");
            CloseSocketOptShutdown(s, false);
            return nullptr;
        }
    }
    return s;
}

SOCK* NewSocket(int type, int protocol, int localPort)
{
    return NewSocketAndBind(type, protocol, localPort, false);
}

void CloseSocketOptShutdown(SOCK* s, bool shutdownFirst)
{
    if (!s) return;
    // The tag is cleared before the descriptor is closed, so IsLiveSock no longer accepts the
    // record.
    s->magic = 0;
    if (s->sock >= 0) {
        // CloseSocket asks for a shutdown first; the failure paths that never connected pass
        // false.
        if (shutdownFirst) shutdown(s->sock, SHUT_RDWR);
        close(s->sock);
        s->sock = -1;
    }
    delete s;
}

void CloseSocket(SOCK* s)
{
    CloseSocketOptShutdown(s, true);
}

int SocketHasClosed(const SOCK* s)
{
    // A null record counts as closed.
    return s ? s->closed : 1;
}

bool fillAddr(const char* name, int port, sockaddr_in* address)
{
    if (!name || !address) return false;
    // Only the host part is looked up; the caller's text stays as it is.
    std::string host(name);
    // Cuts off any port suffix: "server:8080" looks up "server", and the port comes only from the
    // port argument.
    if (auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);

    *address = sockaddr_in{};
    // Every return path below releases the lock; a new early return must do the same.
    LockNet();
    bool ok = false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    // The first IPv4 result of getaddrinfo wins. If the lookup fails, dotted text is tried with
    // inet_aton.
    if (!host.empty() && getaddrinfo(host.c_str(), nullptr, &hints, &result) == 0 && result) {
        const auto* found = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
        address->sin_addr = found->sin_addr;
        ok = true;
    }
    if (result) freeaddrinfo(result);
    // The fallback covers numeric forms that getaddrinfo did not accept; an empty host fails both
    // steps.
    if (!ok && !host.empty() && inet_aton(host.c_str(), &address->sin_addr) != 0) ok = true;
    if (!ok) {
        ShowLastError("Failed to resolve name (gethostbyname())");
        ReleaseNet();
        return false;
    }
    address->sin_family = AF_INET;
    address->sin_port = htons(static_cast<uint16_t>(port));
    ReleaseNet();
    return true;
}

bool fillAddr(const char* name, int port, SOCK* s)
{
    return s && fillAddr(name, port, &s->peer);
}

bool SetSocketNonBlocking(int fd, bool on)
{
    int value = on ? 1 : 0;
    // FIONBIO switches the same O_NONBLOCK state that the connect and send paths depend on.
    return ioctl(fd, FIONBIO, &value) == 0;
}

bool SetNonBlocking(SOCK* s, bool on)
{
    return IsLiveSock(s) && SetSocketNonBlocking(s->sock, on);
}

bool SetNoSigPipe(int)
{
    // The fd is unused: ignoring SIGPIPE applies to the whole process and replaces any handler set
    // earlier, including OnSigPipe.
    signal(SIGPIPE, SIG_IGN);
    return true;
}

int GetSocketBufferSize(int fd, bool send)
{
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, send ? SO_SNDBUF : SO_RCVBUF, &value, &len) != 0) {
        AuditLog("Error %d getting socket buffer size\n", errno);
        return -1;
    }
    return value;
}

bool SetSocketBufferSize(int fd, bool send, int size)
{
    // Zero or a negative size keeps the system default, which is how the connect helpers skip
    // sizing when given 0.
    if (size <= 0) return true;
    int failed = setsockopt(fd, SOL_SOCKET, send ? SO_SNDBUF : SO_RCVBUF, &size, sizeof size);
    // errno is saved before AuditLog and GetSocketBufferSize can overwrite it.
    int error = errno;
    // Logs the size actually in effect, which the kernel may round or cap, next to the size that
    // was requested.
    AuditLog("Set %s buffer size to %d. (%d set)\n", send ? "send" : "receive", size, GetSocketBufferSize(fd, send));
    if (failed) {
        AuditLog("Error %d setting socket buffer size\n", error);
        AuditLogStr("Failed to set socket buffer size");
        return false;
    }
    return true;
}

bool SetSockBufferSize(SOCK* s, bool send, int size)
{
    return IsLiveSock(s) && SetSocketBufferSize(s->sock, send, size);
}

int GetSocketError(SOCK* s)
{
    if (!IsLiveSock(s)) return -1;
    int value = 0;
    socklen_t len = sizeof value;
    // SO_ERROR holds the pending error of a non-blocking connect and reading it clears it, so
    // connectTimeOut reads it once after writability.
    if (getsockopt(s->sock, SOL_SOCKET, SO_ERROR, &value, &len) != 0) {
        AuditLog("Error %d getting socket error\n", errno);
        return -1;
    }
    return value;
}

int connectionReady(int fd, long sec, long usec)
{
    return WaitFor(fd, sec, usec, false);
}

int connectionReadyForWrite(int fd, long sec, long usec)
{
    return WaitFor(fd, sec, usec, true);
}

int recvfromTimeOut(int fd, long sec, long usec, void* buf, int size, sockaddr* from, socklen_t* fromLen)
{
    int ready = connectionReady(fd, sec, usec);
    if (ready <= 0) return ready;
    // Readiness was checked but nothing is read; the result is 0, the same as a time-out.
    if (size <= 0) return 0;
    ssize_t n;
    do {
        // Retries only on EINTR; the socket's wait was already done by connectionReady.
        n = recvfrom(fd, buf, static_cast<size_t>(size), 0, from, fromLen);
    } while (n < 0 && errno == EINTR);
    // A readable socket with nothing to read after all (spurious wake-up).
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    // End of stream is an error to the callers, not a time-out.
    if (n == 0) return -1;
    return n < 0 ? -1 : static_cast<int>(n);
}

int recvWithTimeOut(int fd, long sec, long usec, void* buf, int size)
{
    return recvfromTimeOut(fd, sec, usec, buf, size, nullptr, nullptr);
}

int ReceiveWithTimeout(SOCK* s, long sec, long usec, void* buf, int size)
{
    if (!IsLiveSock(s)) return -1;
    int n = recvWithTimeOut(s->sock, sec, usec, buf, size);
    // The closed flag is sticky and makes SendWithTimeout stop sending on the same record.
    if (n < 0) s->closed = 1;
    return n;
}

int ReceiveBlockWithTimeout(SOCK* s, long sec, long usec, void* buf, int size)
{
    char scratch[4096];
    int total = 0;
    // Each pass has the full limit; a silent or broken peer ends the block.
    while (total < size) {
        // With a null buffer the data goes to scratch in chunks of at most 4096 bytes: a size of
        // 10000 reads 4096, 4096 and then 1808 bytes.
        char* into = buf ? static_cast<char*>(buf) + total : scratch;
        int want = buf ? size - total : std::min<int>(size - total, sizeof scratch);
        int n = ReceiveWithTimeout(s, sec, usec, into, want);
        // A time-out (0) ends the block too, so the total can fall short of size without any
        // error.
        if (n <= 0) break;
        total += n;
    }
    return total;
}

int FlushWithTimeout(SOCK* s, long sec, long usec, void* buf, int size)
{
    // Despite its name this is a single receive with a time limit; it returns that receive's
    // result, not a total.
    return ReceiveWithTimeout(s, sec, usec, buf, size);
}

int SendWithTimeout(SOCK* s, long sec, long usec, const void* data, int len)
{
    if (!IsLiveSock(s) || !data || len <= 0) return 0;
    const char* p = static_cast<const char*>(data);
    // Microseconds are truncated here, unlike WaitFor: sec 0 with usec 100000 gives 100 ms, while
    // usec 999 gives 0 ms and so allows a single pass.
    const unsigned limitMs = static_cast<unsigned>(std::max(0L, sec) * 1000 + std::max(0L, usec) / 1000);
    const unsigned start = GetMsTicks();
    int sent = 0;
    while (sent < len && !s->closed) {
        // Each pass waits at most 100 ms for room. The limit is checked only after the pass, so a
        // send can run up to about 100 ms past it.
        int ready = connectionReadyForWrite(s->sock, 0, 100000);
        if (ready < 0) {
            s->closed = 1;
        } else if (ready > 0) {
            // Never block inside send: a blocking socket would outlast the limit.
            ssize_t n = send(s->sock, p + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<int>(n);
            } else if (n < 0 && errno != EINPROGRESS && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                s->closed = 1;
            } else {
                // A zero-byte send or a transient error just yields and retries until the limit.
                std::this_thread::yield();
            }
        }
        // Unsigned subtraction keeps the elapsed time right even when the tick counter wraps
        // around.
        if (GetMsTicks() - start >= limitMs) break;
    }
    return sent;
}

int SendToSock(SOCK* s, const void* data, int len)
{
    // The limit is 10 seconds; fewer than len bytes return when it passes or the peer breaks.
    return SendWithTimeout(s, 10, 0, data, len);
}

int ConnectNonBlocking(const char* name, int port, SOCK* s)
{
    if (!IsLiveSock(s)) return -1;
    SetNonBlocking(s, true);
    if (!fillAddr(name, port, s)) return -1;
    // Returns 0 only on an immediate connect; an in-progress connect on this non-blocking socket
    // gives -1 here.
    if (connect(s->sock, reinterpret_cast<sockaddr*>(&s->peer), sizeof s->peer) == 0) return 0;
    return -1;
}

int connectTimeOut(SOCK* s, long sec, long usec)
{
    if (!IsLiveSock(s)) return -1;
    SetNonBlocking(s, true);
    int result;
    if (connect(s->sock, reinterpret_cast<sockaddr*>(&s->peer), sizeof s->peer) == 0) {
        result = 1;
    } else if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) {
        result = -1;
    } else {
        result = connectionReadyForWrite(s->sock, sec, usec);
        if (result > 0) {
            // Writable with a non-zero SO_ERROR means the connect failed. The second, zero-wait
            // check turns a healthy socket into 1.
            result = GetSocketError(s) != 0 ? -1 : connectionReadyForWrite(s->sock, 0, 0);
        }
    }
    // Blocking mode is restored on every path, so later plain receives on the record block as
    // usual.
    SetNonBlocking(s, false);
    if (result > 0) RecordLocalAddress(s->sock);
    return result;
}

SOCK* TcpConnectToSockAddrGetRttSetBuffersAndTimeout(const sockaddr_in* address, int* rtt, int recvBuf, int sendBuf,
                                                     int ms)
{
    if (!address) return nullptr;
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address->sin_addr, dotted, sizeof dotted);
    const int port = ntohs(address->sin_port);
    SOCK* s = NewSocket(SOCK_STREAM, 0, 0);
    if (!s) {
        if (rtt) *rtt = -1;
        return nullptr;
    }
    s->peer = *address;
    SetSockBufferSize(s, false, recvBuf);
    SetSockBufferSize(s, true, sendBuf);
    AuditLog("TcpConnect: Connecting to %s port %d...\n", dotted, port);
    const unsigned t0 = GetMsTicks();
    // Splits milliseconds for connectTimeOut: 2500 becomes 2 s and 500000 µs.
    if (connectTimeOut(s, ms / 1000, (ms % 1000) * 1000L) > 0) {
        int elapsed = static_cast<int>(GetMsTicks() - t0);
        // A connect faster than the tick resolution still reports 1 ms, so a valid RTT is never 0.
        if (elapsed == 0) elapsed = 1;
        if (rtt) *rtt = elapsed;
        AuditLog("TcpConnect: Socket %d connected OK. Rtt=%d\n", s->sock, elapsed);
        return s;
    }
    AuditLog("Connect failed [%s:%d]\n", dotted, port);
    CloseSocket(s);
    if (rtt) *rtt = -1;
    return nullptr;
}

SOCK* TcpConnectGetRttSetBuffersAndTimeout(const char* name, int port, int* rtt, int recvBuf, int sendBuf, int ms)
{
    if (!name || !*name) return nullptr;
    // Rejects ports outside 1..65535 before any lookup, so no socket is created for them.
    if (port <= 0 || port > 65535) {
        AuditLog("TcpConnect: Bad port (%d)\n", port);
        return nullptr;
    }
    sockaddr_in address{};
    if (!fillAddr(name, port, &address)) return nullptr;
    return TcpConnectToSockAddrGetRttSetBuffersAndTimeout(&address, rtt, recvBuf, sendBuf, ms);
}

SOCK* TcpConnectGetRttSetBuffers(const char* name, int port, int* rtt, int recvBuf, int sendBuf)
{
    // Default connect limit of 10000 ms.
    return TcpConnectGetRttSetBuffersAndTimeout(name, port, rtt, recvBuf, sendBuf, 10000);
}

SOCK* TcpConnectGetRtt(const char* name, int port, int* rtt)
{
    return TcpConnectGetRttSetBuffers(name, port, rtt, 0, 0);
}

SOCK* TcpConnect(const char* name, int port)
{
    return TcpConnectGetRtt(name, port, nullptr);
}

SOCK* UdpClientSocket(const char* name, int port, int localPort)
{
    SOCK* s = NewSocket(SOCK_DGRAM, IPPROTO_UDP, localPort);
    if (!s) return nullptr;
    // Without a name the socket is returned with an empty peer, for use with UdpSend to explicit
    // addresses.
    if (name && *name && !fillAddr(name, port, s)) {
        CloseSocketOptShutdown(s, false);
        return nullptr;
    }
    return s;
}

int UdpSendTo(int fd, const char* dottedAddress, int port, const void* data, int len)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    // Takes only numeric dotted text and does no name lookup; bad text or a negative length fails
    // with errno EINVAL and nothing is sent.
    if (!dottedAddress || inet_pton(AF_INET, dottedAddress, &to.sin_addr) != 1 || len < 0) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(sendto(fd, data, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
}

int UdpSend(SOCK* s, const char* dottedAddress, int port, const void* data, int len)
{
    return IsLiveSock(s) ? UdpSendTo(s->sock, dottedAddress, port, data, len) : -1;
}

int TcpSendBuffer(SOCK* s, const void* data, int len)
{
    // Installed on every call, so SigPipeEvent reports a SIGPIPE raised during this send.
    signal(SIGPIPE, OnSigPipe);
    return SendToSock(s, data, len);
}

int TcpSendPacket(SOCK* s, PACKET* p)
{
    if (!p) return -1;
    int n = TcpSendBuffer(s, p->data, p->len);
    // The packet is freed whether or not the send succeeded, so the caller must not touch it
    // afterwards.
    tcp_pktfree(p);
    // Any positive count maps to 0, so a partial send cannot be told apart from a full one.
    return n <= 0 ? n : 0;
}

int SendTcpSpeedData(SOCK* s, int n)
{
    if (n <= 0) return 0;
    const int length = std::min(n, RANDOM_BLOCK_SIZE);
    const unsigned char* block = GetRandomData(RANDOM_BLOCK_SIZE);
    if (!block) return 0;
    int offset = RandomOffset.load();
    // Wraps the slice back to the start when it would reach the block's end: offset 60000 with
    // length 10000 restarts at 0 and stores 10000. Every slice therefore stays inside the block.
    if (offset + length >= RANDOM_BLOCK_SIZE) offset = 0;
    RandomOffset.store(offset + length);
    return SendWithTimeout(s, 0, 100000, block + offset, length);
}

PACKET* tcp_pktalloc(int capacity)
{
    if (capacity < 0) return nullptr;
    // One zeroed block holds the header, capacity bytes and one spare byte. WriteBufferToPacket
    // never passes capacity, so the data always stays zero-terminated.
    void* block = std::calloc(1, sizeof(PACKET) + static_cast<size_t>(capacity) + 1);
    if (!block) return nullptr;
    auto* p = static_cast<PACKET*>(block);
    p->capacity = capacity;
    p->len = 0;
    // The data area starts right after the header in the same allocation, so one std::free
    // releases both.
    p->data = reinterpret_cast<char*>(p + 1);
    return p;
}

void tcp_pktfree(PACKET* p)
{
    std::free(p);
}

int WriteBufferToPacket(PACKET* p, const void* bytes, int n)
{
    if (!p || !bytes || n <= 0) return 0;
    int room = p->capacity - p->len;
    // Truncates to the room left: 10 bytes into a packet with 4 free bytes appends 4 and returns
    // 4.
    int count = std::min(n, room);
    if (count <= 0) return 0;
    std::memcpy(p->data + p->len, bytes, static_cast<size_t>(count));
    p->len += count;
    return count;
}

int WriteStringToPacket(PACKET* p, const char* text)
{
    return text ? WriteBufferToPacket(p, text, static_cast<int>(std::strlen(text))) : 0;
}

int WriteLineToPacket(PACKET* p, const char* text)
{
    if (!text) return 0;
    int n = WriteStringToPacket(p, text);
    // The line ending is subject to the same capacity limit, so with a single free byte only the
    // '\r' fits.
    return n + WriteBufferToPacket(p, "\r\n", 2);
}

char* GetFirstMacAddr(char* buf)
{
    if (!buf) return nullptr;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        std::printf("File %s: line %d: Socket failed\n", __FILE__, __LINE__);
        return nullptr;
    }
    char* result = nullptr;
    if (struct if_nameindex* list = if_nameindex()) {
        // Stops at the end of the list or at the first interface found, because result is set only
        // on a match.
        for (struct if_nameindex* i = list; i->if_index != 0 && i->if_name && !result; ++i) {
            ifreq request{};
            std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", i->if_name);
            if (ioctl(fd, SIOCGIFHWADDR, &request) != 0) continue;
            const auto* mac = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
            bool zero = true;
            for (int k = 0; k < 6; ++k)
                zero = zero && mac[k] == 0;
            // Interfaces without a hardware address, such as loopback, report all zeros and are
            // skipped.
            if (zero) continue;
            // Writes at most MAC_ADDR_TEXT_SIZE bytes, so buf must hold that many: 17 characters
            // and a terminator.
            std::snprintf(buf, MAC_ADDR_TEXT_SIZE, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3],
                          mac[4], mac[5]);
            result = buf;
        }
        if_freenameindex(list);
    }
    close(fd);
    return result;
}

void SetLocalEndpoint(uint32_t ip)
{
    LocalEndpoint = ip;
    // Sockets that already exist keep their binding; only later NewSocketAndBind calls use the new
    // endpoint.
    SetAuditLogLocalEndpoint(ip);
}

uint32_t GetLocalEndpoint()
{
    return LocalEndpoint.load();
}

uint32_t StringToIp(const char* name)
{
    if (!name || !*name) return 0;
    sockaddr_in address{};
    if (!fillAddr(name, 0, &address)) return 0;
    return ntohl(address.sin_addr.s_addr);
}

bool IpAddrIsValid(uint32_t ip)
{
    if (ip != 0) return true;
    AuditLog("Invalid IP address %s\n", IpAddrToString(ip));
    return false;
}

uint32_t GetLocalIPAddress()
{
    return LocalIpAddress.load();
}

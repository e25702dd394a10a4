// Loopback stand-ins for the DHCP exchange in unit tests: a BOOTREPLY
// builder and a peer on 127.0.0.1 that plays the server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/unit/LoopbackPeer.h"

namespace dhcppeer {

using Bytes = std::vector<unsigned char>;

// A BOOTREPLY for xid with the given option bytes after the cookie.
inline Bytes Reply(uint32_t xid, const Bytes& options, uint32_t yiaddr = 0xC6120064, bool goodCookie = true)
{
    // Sized once: g++ 12 at -O3 misjudges a growing insert as out of bounds (false -Warray-bounds).
    Bytes m(240 + options.size(), 0);
    m[0] = 2;
    m[1] = 1;
    m[2] = 6;
    std::memcpy(&m[4], &xid, 4);
    auto put = [&](size_t at, uint32_t v) {
        uint32_t n = htonl(v);
        std::memcpy(&m[at], &n, 4);
    };
    put(16, yiaddr);
    put(20, 0xC6120001);  // siaddr
    put(24, 0xC6120201);  // giaddr
    const unsigned char cookie[4] = {99, 130, 83, static_cast<unsigned char>(goodCookie ? 99 : 98)};
    std::memcpy(&m[236], cookie, 4);
    std::copy(options.begin(), options.end(), m.begin() + 240);
    return m;
}

inline const Bytes kOfferOptions = {53, 1,  2, 1, 4, 255, 255, 255, 0, 3, 4,  198, 18, 0, 1,   6,  8, 198, 18,
                                    0,  53, 8, 8, 8, 8,   51,  4,   0, 0, 14, 16,  54, 4, 198, 18, 0, 1,   255};

// Plays the server on 127.0.0.1: records each DISCOVER and answers it through `answer`,
// which returns the datagrams to send back to the client port.
class Peer {
public:
    using Answer = std::function<std::vector<Bytes>(const Bytes& discover, int index)>;
    explicit Peer(Answer a) : answer(std::move(a))
    {
        fd = loopback::ListenOnFreePort(&port, SOCK_DGRAM);
        thread = std::thread([this] { Run(); });
    }
    ~Peer()
    {
        stop = true;
        thread.join();
        close(fd);
    }
    int Count() const { return count.load(); }
    Bytes First()
    {
        std::lock_guard<std::mutex> g(lock);
        return first;
    }

    int port = 0;

private:
    void Run()
    {
        for (int round = 0; !stop && round < 2000; ++round) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            unsigned char buffer[1500];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            Bytes discover(buffer, buffer + n);
            int index = count++;
            {
                std::lock_guard<std::mutex> g(lock);
                if (index == 0) first = discover;
            }
            for (const Bytes& reply : answer(discover, index))
                sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    Answer answer;
    int fd = -1;
    std::atomic<int> count{0};
    std::atomic<bool> stop{false};
    std::mutex lock;
    Bytes first;
    std::thread thread;
};

inline uint32_t XidOf(const Bytes& m)
{
    uint32_t x;
    std::memcpy(&x, &m[4], 4);
    return x;
}

// A free UDP port for the client side.
inline int FreeUdpPort()
{
    int port = 0;
    int fd = loopback::ListenOnFreePort(&port, SOCK_DGRAM);
    close(fd);
    return port;
}

}  // namespace dhcppeer

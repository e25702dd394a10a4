// Kept apart from the other sources: the kernel's struct tcp_info (with the
// newer counters) clashes with the C library's <netinet/tcp.h>.
#include "testserver/SpeedTcpInfo.h"

#include <linux/tcp.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#ifndef SOL_TCP
#define SOL_TCP 6
#endif

namespace tarnserver {

bool TcpByteCounts(int fd, uint64_t& received, uint64_t& acked)
{
    tcp_info info;
    std::memset(&info, 0, sizeof info);
    socklen_t length = sizeof info;
    if (getsockopt(fd, SOL_TCP, TCP_INFO, &info, &length) != 0) return false;
    received = info.tcpi_bytes_received;
    acked = info.tcpi_bytes_acked;
    return true;
}

std::string TcpInfoStatsText(int fd)
{
    tcp_info info;
    std::memset(&info, 0, sizeof info);  // fields an older kernel does not fill stay 0
    socklen_t length = sizeof info;
    if (getsockopt(fd, SOL_TCP, TCP_INFO, &info, &length) != 0) return std::string();

    const long long lostBytes = static_cast<long long>(info.tcpi_lost) * info.tcpi_snd_mss;
    const std::vector<std::pair<const char*, long long>> values = {
        {"tcpmtu", info.tcpi_pmtu},
        // Sender side (the server sends a download).
        {"tcptxrtxtmo", 0},
        {"tcptxrtxfast", 0},
        {"tcptxpretx", info.tcpi_total_retrans},
        {"tcptxbretx", static_cast<long long>(info.tcpi_bytes_retrans)},
        {"tcptxsndwinclose", 0},
        {"tcptxrcvwinupd", 0},
        {"tcptxrcvacktoomuch", 0},
        {"tcptxrcvdupack", 0},
        {"tcptxsndprobe", info.tcpi_probes},
        {"tcptxpersisttimeo", 0},
        {"detail.xsz", 0},
        // Receiver side (the server receives an upload).
        {"tcprxpooo", info.tcpi_rcv_ooopack},
        {"tcprxbooo", 0},
        {"tcprxpow", 0},
        {"tcprxbow", 0},
        {"tcprxdop", 0},
        {"tcprxdob", 0},
        {"tcprxpdp", 0},
        {"tcprxpdb", 0},
        {"tcprxcrcerr", 0},
        {"tcprxboff", 0},
        {"tcprxts", 0},
        {"tcprxprobe", 0},
        {"tcprxwinzeroup", 0},
        {"tcpbyteslost", lostBytes},
        {"detail.uxsz", 0},
        {"ethrxftl", 0},
        {"ethrxnoal", 0},
        {"ethrxsf", 0},
        {"ethrxcrcerr", 0},
        {"ethrxovr", 0},
        {"ethrxtrunc", 0},
    };
    std::string text;
    for (const auto& [key, value] : values) {
        // The agent keeps ints: clamp rather than wrap.
        const long long v = value > INT32_MAX ? INT32_MAX : value;
        text += key;
        text += '=';
        text += std::to_string(v);
        text += '&';
    }
    text += "eof=x&";
    return text;
}

}  // namespace tarnserver

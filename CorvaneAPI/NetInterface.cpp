/*
 * Finds network interface details on Linux and holds the machine's MAC address behind a mutex. The
 * MAC comes from the interface of the lowest-metric default route in /proc/net/route, read with
 * SIOCGIFHWADDR. WiFi signal figures come from SIOCGIWSTATS, asked of each interface that has an
 * IPv4 address. Both requests use a short-lived datagram socket that closes itself.
 */
#include "CorvaneAPI/NetInterface.h"

#include "CorvaneAPI/TestError.h"

#include <ifaddrs.h>
#include <net/if.h>  // before the kernel header, which then leaves the shared names to it
#include <net/if_arp.h>
#include <linux/wireless.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

namespace {

std::mutex MacMutex;
// Read and written only while MacMutex is held, through GetMacAddress and SetMacAddress.
MacAddress Mac{};

// Closes the request socket on every path.
struct DatagramSocket {
    // Holds -1 when socket creation fails; callers check fd before use, and the destructor skips
    // closing it.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ~DatagramSocket()
    {
        if (fd >= 0) ::close(fd);
    }
};

bool CopyInterfaceName(char (&dst)[IFNAMSIZ], const char* name)
{
    // Rejects names that leave no room for the terminator: with IFNAMSIZ 16, at most 15 characters
    // fit.
    if (!name || std::strlen(name) >= IFNAMSIZ) return false;
    std::memset(dst, 0, IFNAMSIZ);
    std::memcpy(dst, name, std::strlen(name));
    return true;
}

}  // namespace

MacAddress GetMacAddress()
{
    std::lock_guard<std::mutex> lock(MacMutex);
    return Mac;
}

void SetMacAddress(const MacAddress& mac)
{
    std::lock_guard<std::mutex> lock(MacMutex);
    Mac = mac;
}

std::string DefaultRouteInterface(const std::string& routeTable)
{
    std::istringstream lines(routeTable);
    std::string line, best;
    unsigned long bestMetric = std::numeric_limits<unsigned long>::max();
    std::getline(lines, line);  // column titles
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags, refCount, use, metric, mask;
        // Lines with fewer than eight fields are skipped rather than failing the whole table.
        if (!(fields >> name >> destination >> gateway >> flags >> refCount >> use >> metric >> mask)) continue;
        unsigned long flagBits = std::strtoul(flags.c_str(), nullptr, 16);
        // RTF_UP; a default route has destination and mask 0.
        if (destination != "00000000" || mask != "00000000" || !(flagBits & 0x1)) continue;
        unsigned long m = std::strtoul(metric.c_str(), nullptr, 10);
        // A strictly lower metric wins and ties keep the earlier line: default routes with metrics
        // 600 and 100 pick the 100 one.
        if (best.empty() || m < bestMetric) {
            best = name;
            bestMetric = m;
        }
    }
    return best;
}

bool FillMacFromDefaultRoute(std::string* interfaceName)
{
    std::ifstream file("/proc/net/route");
    std::stringstream table;
    table << file.rdbuf();
    std::string name = DefaultRouteInterface(table.str());
    // The name is reported even when the hardware lookup below fails, and is empty when there is
    // no default route.
    if (interfaceName) *interfaceName = name;
    ifreq request{};
    if (name.empty() || !CopyInterfaceName(request.ifr_name, name.c_str())) return false;
    DatagramSocket s;
    if (s.fd < 0 || ::ioctl(s.fd, SIOCGIFHWADDR, &request) != 0) return false;
    // Only Ethernet-type hardware addresses are stored; for any other type the MAC held so far is
    // left unchanged.
    if (request.ifr_hwaddr.sa_family != ARPHRD_ETHER) return false;
    MacAddress mac;
    std::memcpy(mac.data(), request.ifr_hwaddr.sa_data, mac.size());
    SetMacAddress(mac);
    return true;
}

std::string WlanSignalText(const char* interfaceName, int level, int noise, int quality, int flags)
{
    char line[160];
    std::snprintf(line, sizeof line, "%s WiFi Signal level%s is %d, noise is %d, quality=%d%s. Flags=%02x\n",
                  interfaceName ? interfaceName : "", (flags & IW_QUAL_DBM) ? " (in dBm)" : "", level, noise, quality,
                  (flags & IW_QUAL_LEVEL_UPDATED) ? " (updated)" : "", unsigned(flags & 0xFF));
    return line;
}

int WlanGetRssiForIf(int* level, int* quality, const char* interfaceName)
{
    iw_statistics stats{};
    static_assert(sizeof stats == 32, "the statistics request carries a 32-byte record");
    iwreq request{};
    if (!CopyInterfaceName(request.ifr_name, interfaceName)) return 0;
    request.u.data.pointer = &stats;
    request.u.data.length = sizeof stats;
    DatagramSocket s;
    if (s.fd < 0) {
        std::printf("Could not create simple datagram socket");
        return 0;
    }
    // Fails on every interface that is not wireless.
    if (::ioctl(s.fd, SIOCGIWSTATS, &request) != 0) return 0;
    // Level and noise are signed in these statistics: a level byte of 196 becomes -60.
    int lvl = int(static_cast<signed char>(stats.qual.level));
    int noise = int(static_cast<signed char>(stats.qual.noise));
    int qual = int(stats.qual.qual);
    // The line is printed only when the request succeeded, and the outputs are set only then.
    std::fputs(WlanSignalText(interfaceName, lvl, noise, qual, stats.qual.updated).c_str(), stdout);
    if (level) *level = lvl;
    if (quality) *quality = qual;
    return 1;
}

int WlanGetRssiFrom(const std::vector<std::string>& interfaceNames, const WlanAsker& ask, int* level, int* quality)
{
    // Any answer counts: a wired interface listed after the wireless one must not hide its signal.
    int result = 0;
    for (const std::string& name : interfaceNames)
        if (ask(level, quality, name.c_str()) == 1) result = 1;
    return result;
}

int WlanGetRssi(int* level, int* quality)
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        std::printf("getifaddrs failed");
        return 0;
    }
    std::vector<std::string> names;
    for (ifaddrs* a = list; a; a = a->ifa_next)
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && a->ifa_name) names.emplace_back(a->ifa_name);
    ::freeifaddrs(list);
    // An interface with several IPv4 addresses is asked once per address. The level and quality
    // left behind come from the last interface that answered.
    return WlanGetRssiFrom(names, WlanGetRssiForIf, level, quality);
}

int GetWiFiRssi(int* signal, int* quality)
{
    int level = 0, q = 0;
    // When no interface answers, the outputs stay untouched and KELM_NO_DATA is returned instead
    // of 0.
    if (!WlanGetRssi(&level, &q)) return KELM_NO_DATA;
    if (signal) *signal = level;
    if (quality) *quality = q;
    return 0;
}

// ICMP datagrams as the route engine's raw socket hands them over: any bytes
// must be matched or ignored without reading outside the datagram.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "CorvaneAPI/Utils.h"
#include "CorvaneAPI/internal/RouteEngine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static RouteSession* session = [] {
        auto* s = new RouteSession;
        s->pingsPerHop = 3;
        s->pingTimeoutMs = 1 << 30;
        std::lock_guard<std::mutex> lock(s->hopMutex);
        RouteFindOrCreateHop(s, 20, true);
        return s;
    }();
    {
        std::lock_guard<std::mutex> lock(session->hopMutex);
        for (auto& hop : session->hopList) {
            hop->sent = 3;
            hop->received = 0;
            hop->flags = 0;
            for (auto& e : hop->entries) {
                e.icmpType = -1;
                e.sendMs = GetMsTicks();
            }
        }
    }
    // An exact-size copy, so that reading past the end is caught.
    std::vector<uint8_t> datagram(data, data + size);
    ProcessICMPResponse(session, datagram.data(), int(datagram.size()), 0xC6120001, 0x1234);
    return 0;
}

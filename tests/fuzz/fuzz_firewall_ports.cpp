// Outside input of the firewall test: the page's "testports" blocks (agent)
// and the open-request query and probe datagrams (test server). Blocks that
// parse must come out as the engine stores ranges: first not above last.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/FirewallTest.h"
#include "testserver/FirewallResponder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);

    std::vector<FirewallPortBlock> blocks;
    std::string bad;
    if (CFirewallTest::ParsePortBlocks(text, blocks, &bad)) {
        for (const FirewallPortBlock& b : blocks)
            if (b.first > b.last) std::abort();
    } else if (bad.empty() || text.find(bad) == std::string::npos) {
        std::abort();  // a refusal names a block of the input
    }

    tarnserver::FirewallOpenRequest request;
    std::string reason;
    if (tarnserver::ParseFirewallOpenRequest(text, request, reason)) {
        if (request.port < 1 || request.port > 65535 || request.openMs < 1) std::abort();
    } else if (reason.empty()) {
        std::abort();
    }

    tarnserver::FirewallCheckProbe probe;
    if (tarnserver::ParseFirewallCheckProbe(text.data(), text.size(), probe) &&
        (probe.index < 0 || probe.timeoutMs < 0))
        std::abort();
    return 0;
}

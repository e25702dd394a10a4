// Replies from the network as the DHCP engine's offer parser takes them in:
// any bytes must be walked without reading past the datagram, and an accepted
// offer must leave a received-options text made of codes joined by "+".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "CorvaneAPI/DHCPTest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > DHCP_RECEIVE_MAX) size = DHCP_RECEIVE_MAX;
    DhcpSession* session = nullptr;
    if (DHCPTestInit(&session, "1+3+6", "fuzz", 0, 0, nullptr, 0) != 0) return 0;
    // An exact-size copy, so the sanitizer sees any read past the end.
    std::vector<unsigned char> datagram(data, data + size);
    int accepted = DHCPTestProcessResponse(session, datagram.data(), int(datagram.size()));
    std::string received;
    int rc = DHCPTestGetOptionsReceived(session, &received);
    if (accepted != (rc == 0)) std::abort();
    for (char c : received)
        if (!(c == '+' || (c >= '0' && c <= '9'))) std::abort();
    DHCPTestDelete(session);
    return 0;
}

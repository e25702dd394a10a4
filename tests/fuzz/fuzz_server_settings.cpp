// A test server's replies to the settings, password, capability and ticket
// requests reach these decoders unfiltered, as do server names from the page.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "CorvaneAPI/Http.h"
#include "CorvaneAPI/Server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 65536) return 0;
    const char* body = reinterpret_cast<const char*>(data) + 1;
    const long length = static_cast<long>(size - 1);
    const std::string_view text(body, static_cast<size_t>(length));

    Server* server = NewServerWithDNSName("127.0.0.1:8080");
    if (server == nullptr) return 0;
    switch (data[0] % 5) {
    case 0:
        DecodeServerConfig(body, length, server);
        break;
    case 1:
        DecodeServerRtaPass(body, length, server);
        break;
    case 2:
        DecodeAcmCaps(body, length, server);
        break;
    case 3: {
        int delay = 0;
        DecodeServerTicket(body, length, &delay);
        break;
    }
    default: {
        // Server names and request paths that came from outside.
        const std::string name(text);
        SetServerDNSNameFromURL(server, name.c_str());
        (void)IsSafeServerName(text);
        (void)SafeRequestPath(text);
        (void)GetPluginBit(body, static_cast<size_t>(length));
        break;
    }
    }
    Server* copy = CopyServer(server);
    DeleteServer(copy);
    DeleteServer(server);
    return 0;
}

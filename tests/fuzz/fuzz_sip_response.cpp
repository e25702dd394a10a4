// SIP responses as the measurement scans them: any bytes from the server must
// be scanned without fault, and in any pieces with the same result as whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "CorvaneAPI/SIPTest.h"
#include "CorvaneAPI/internal/SipResponseScanner.h"

namespace {

std::vector<std::string> Scan(const uint8_t* data, size_t size, size_t piece)
{
    static const std::string via = "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=w7aX1pS0392136231;rport";
    static const std::string sdp = SIPFormatSDP("127.0.0.1:40000", 8120);
    SipResponseScanner scanner(via, sdp);
    std::vector<std::string> events;
    const char* text = reinterpret_cast<const char*>(data);
    for (size_t start = 0; start < size; start += piece) {
        size_t end = start + piece < size ? start + piece : size;
        size_t at = start;
        while (at < end) {
            SipScanEvent event;
            at += scanner.Feed(text + at, end - at, event);
            if (event.kind != SipScanEvent::None)
                events.push_back(std::to_string(event.kind) + "/" + std::to_string(event.code) + "/" +
                                 std::to_string(event.hasBody) + std::to_string(event.bodyChanged) + "/" + event.realm +
                                 "/" + event.nonce);
        }
    }
    return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    // The first byte chooses the piece size of the second pass.
    size_t piece = size_t(data[0] % 37) + 1;
    if (Scan(data + 1, size - 1, size) != Scan(data + 1, size - 1, piece)) std::abort();
    return 0;
}

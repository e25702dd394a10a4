// Server datagrams as the VoIP engine takes them in: report pages on the
// upstream socket, session replies and voice packets on the downstream one.
// Any bytes must leave the packet arrays intact.
#include <cstddef>
#include <cstdint>

#include "CorvaneAPI/VOIPTest.h"
#include "CorvaneAPI/internal/VoipEngine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static VoIPTest* test = [] {
        VoIPTest* t = nullptr;
        VoIPTestInit(&t, "fuzz", "127.0.0.1:1", nullptr, 160, 1, 40, 50, 1, 0, 0, 0, 0, 0);
        return t;
    }();
    if (!test || size < 1) return 0;
    // First byte: which socket and which state; the rest is the datagram,
    // whose test id is adopted so that the body is parsed.
    const bool upstream = data[0] & 1;
    const uint32_t state = (data[0] >> 1) % 8;
    const uint8_t* d = data + 1;
    const size_t n = size - 1 < VOIP_RECEIVE_BUFFER ? size - 1 : VOIP_RECEIVE_BUFFER;
    if (n >= 10) {
        test->testId[0] = uint32_t(d[2]) << 24 | uint32_t(d[3]) << 16 | uint32_t(d[4]) << 8 | d[5];
        test->testId[1] = uint32_t(d[6]) << 24 | uint32_t(d[7]) << 16 | uint32_t(d[8]) << 8 | d[9];
    }
    VoipSession& s = upstream ? test->upstream : test->downstream;
    s.state = state;
    if (test->upstreamEntries > 1000) {
        test->upstreamEntries = 0;
        test->reportPage = 0;
    }
    VoipProcessDatagram(test, d, int(n), upstream);
    return 0;
}

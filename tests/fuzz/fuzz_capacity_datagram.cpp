// Server datagrams as the capacity engine takes them in: any bytes from the
// network must leave the record's arrays intact.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "CorvaneAPI/internal/UdpCapacityEngine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CapacityTest* test = [] {
        auto* t = new CapacityTest;
        t->totalPackets = 64;
        t->packetRecords.assign(48, _PktInfo{0, 0});  // fewer records than packets on purpose
        return t;
    }();
    size_t n = size < CAP_RECEIVE_BUFFER ? size : CAP_RECEIVE_BUFFER;
    std::memcpy(test->receiveBuffer, data, n);
    // The info reply must carry our own test id: let the first bytes choose it.
    if (n >= 10) {
        test->testId[0] = uint32_t(data[2]) << 24 | uint32_t(data[3]) << 16 | uint32_t(data[4]) << 8 | data[5];
        test->testId[1] = uint32_t(data[6]) << 24 | uint32_t(data[7]) << 16 | uint32_t(data[8]) << 8 | data[9];
    }
    CapTestParseResponse(test, int(n));
    return 0;
}

// Runs one UDP capacity test against a test server and prints what it found,
// one JSON line: capacity_probe SERVER[:HTTPPORT] [up] [packetSize] [initialKBps] [maxKBps]
// Rates are kbytes/s as in the test specification.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CorvaneAPI/UdpCapacity.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SERVER[:HTTPPORT] [up|down] [packetSize] [initialKBps] [maxKBps]\n", argv[0]);
        return 2;
    }
    const int direction = argc > 2 && std::strcmp(argv[2], "up") == 0 ? 1 : 0;
    const int packetSize = argc > 3 ? std::atoi(argv[3]) : 1000;
    const int initialKBps = argc > 4 ? std::atoi(argv[4]) : 1500;
    const int maxKBps = argc > 5 ? std::atoi(argv[5]) : 6000;

    CapacityTest* test = nullptr;
    if (UDPCapacityTestInit(direction, &test, argv[1], packetSize, 8 * initialKBps, 0, 0, 0) != 0) return 1;
    UDPCapacityTestSetLossConfirmation(test, 1, 500, 500, 100);
    UDPCapacityTestSetMaxDataRate(test, maxKBps);
    UDPCapacityTestStart(test, 1);

    int status = 0, kbps = -1, qos = -1, count = 0;
    UDPCapacityTestGetStatus(test, &status);
    int rc = UDPCapacityTestGetLastResult(test, &kbps, &qos, nullptr, nullptr);
    int *targets = nullptr, *achieved = nullptr;
    unsigned* losses = nullptr;
    UDPCapacityTestGetTestDetail(test, &targets, &achieved, &losses, &count);
    std::string streams;
    for (int i = 0; i < count; ++i) {
        // Not "," + std::string: g++ 12 at -O3 takes that for an overlapping copy (false -Wrestrict).
        char item[64];
        std::snprintf(item, sizeof item, "%s[%d,%d,%u]", i ? "," : "", targets[i], achieved[i], losses[i]);
        streams += item;
    }
    std::printf("{\"status\": %d, \"result\": %d, \"kbps\": %d, \"qos\": %d, \"streams\": [%s]}\n", status, rc, kbps,
                qos, streams.c_str());
    UDPCapacityTestDelete(test);
    return status == 7 ? 0 : 1;
}

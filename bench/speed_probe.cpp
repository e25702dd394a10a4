// Runs one TCP speed test against a test server and prints what it found, one
// JSON line:
//   speed_probe SERVER[:HTTPPORT] [down|up] [milliseconds] [sessions] [receive buffer] [send buffer] [rtt probes]
//               [latency probe ms]
// Buffer sizes of 0 keep the engine's default; rtt probes default to 1; latency probes are off unless given.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CorvaneAPI/TcpSpeedTest.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s SERVER[:HTTPPORT] [down|up] [milliseconds] [sessions] [receive buffer] [send buffer]"
                     " [rtt probes] [latency probe ms]\n",
                     argv[0]);
        return 2;
    }
    const int direction = argc > 2 && std::strcmp(argv[2], "up") == 0 ? 1 : 0;
    const int duration = argc > 3 ? std::atoi(argv[3]) : 4000;
    const int sessions = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
    const int receiveBuffer = argc > 5 ? std::atoi(argv[5]) : 0;
    const int sendBuffer = argc > 6 ? std::atoi(argv[6]) : 0;
    const int rttProbes = argc > 7 ? std::max(0, std::atoi(argv[7])) : 1;
    const int loadProbeMs = argc > 8 ? std::max(0, std::atoi(argv[8])) : 0;

    void* test = nullptr;
    if (TcpSpeedTestInit(direction, &test, argv[1], duration, 0) != 0) return 1;
    TcpSpeedTestSetNumRttTests(test, rttProbes, 0);
    TcpSpeedTestSetBufferSizes(test, receiveBuffer, sendBuffer);
    TcpSpeedTestSetTestType(test, sessions > 1 ? 1 : 0, sessions);
    TcpSpeedTestSetLoadProbe(test, loadProbeMs);
    TcpSpeedTestStart(test, 1);
    int status = 0, kbps = -1, qos = -1;
    TcpSpeedTestGetStatus(test, &status);
    const int rc = TcpSpeedTestGetLastResult(test, &kbps, &qos);
    int line = -1, longest = -1, average = -1;
    TcpSpeedTestGetLineSpeed(test, &line, &longest, &average);
    // The rate after the first second, from the same data times: what the
    // figure would be if the ramp were left out.
    int count = 0;
    const _PktInfo* records = nullptr;
    long long later = 0;
    int lastTime = 0;
    if (TcpSpeedTestGetDataTimes(test, &count, &records) == 0 && count > 0) {
        for (int i = 0; i < count; i++) {
            if (records[i].time >= records[0].time + 1000) later += records[i].bytes;
            lastTime = std::max(lastTime, records[i].time);
        }
    }
    const int laterSpan = std::max(lastTime, duration) - (count > 0 ? records[0].time : 0) - 1000;
    const long long afterFirstSecond = laterSpan > 0 ? later * 8 / laterSpan : -1;
    const LoadProbeFigures* load = nullptr;
    const bool loaded = TcpSpeedTestGetLoadProbeFigures(test, &load) == 0 && load != nullptr;
    std::printf("{\"status\": %d, \"result\": %d, \"kbps\": %d, \"qos\": %d, \"line\": %d, "
                "\"after_first_second_kbps\": %lld, \"lul_idle_us\": %d, \"lul_loaded_us\": %d, \"lul_probes\": %d}\n",
                status, rc, kbps, qos, line, afterFirstSecond, loaded ? load->idleMedianUs : -1,
                loaded ? load->loadedMedianUs : -1, loaded ? load->probes : 0);
    TcpSpeedTestDelete(test);
    return status == 7 ? 0 : 1;
}

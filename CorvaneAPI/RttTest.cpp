/*
 * Measures round-trip time as TCP connection set-up time to a host and sums the series up in an
 * RttResult. NewRttResult sizes the sample array, DoRttTests fills it and sets minimum, maximum,
 * average and route speed, and CombineRttResults merges two finished series into a new result.
 * Results live on the heap and are freed through DeleteRttResult, which RttResultPtr calls.
 */
#include "CorvaneAPI/RttTest.h"

#include <new>
#include <string>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/Http.h"
#include "CorvaneAPI/Net.h"
#include "CorvaneAPI/Utils.h"

RttResult* NewRttResult(int count)
{
    // A negative count gives an empty series instead of a failed allocation.
    if (count < 0) count = 0;
    RttResult* r = new (std::nothrow) RttResult;
    if (!r) return nullptr;
    // Every sample starts at 0, the value kept by a probe that never runs, for instance after a
    // stop.
    r->samples.assign(static_cast<size_t>(count), 0);
    r->count = count;
    return r;
}

void DeleteRttResult(RttResult* result)
{
    delete result;
}

int DoRttTests(const char* host, int port, int httpPort, bool allowHttp, RttResult* result,
               const std::atomic<bool>* stop)
{
    const uint32_t ip = StringToIp(host);
    if (ip == 0) {
        AuditLog("Rtt test: DNS lookup failed\n");
        return KELM_DNS_FAILED;
    }
    const std::string address = IpAddrToString(ip);
    std::vector<SOCK*> open;  // every connection of the series stays open until its end
    open.reserve(static_cast<size_t>(result->count));
    int status = 0;
    int valid = 0;
    long long sum = 0;
    for (int i = 0; i < result->count; i++) {
        if (stop && stop->load()) {
            status = KELM_TERMINATED;
            break;
        }
        int& sample = result->samples[static_cast<size_t>(i)];
        SOCK* s = TcpConnectGetRtt(address.c_str(), port, &sample);
        // Falls back only when the very first probe fails and the two ports differ; port is
        // switched so every later probe also goes to the HTTP port.
        if (!s && allowHttp && i == 0 && port != httpPort) {
            AuditLog("Rtt test failed to %s port %d. Switching to HTTP\n", host, port);
            s = HttpConnectGetRttSetBuffers(nullptr, address.c_str(), httpPort, &sample, 0, 0);
            port = httpPort;
        }
        if (s) {
            open.push_back(s);
            // Only probes with a non-negative time count; the first valid sample seeds both
            // minimum and maximum, whatever their -1 defaults hold.
            if (sample >= 0) {
                if (valid == 0 || sample < result->minimum) result->minimum = sample;
                if (valid == 0 || sample > result->maximum) result->maximum = sample;
                sum += sample;
                valid++;
            }
        } else {
            AuditLog("Rtt Test: Failed to open socket\n");
        }
        // Probes are spaced 100 ms apart, and connections made so far stay open meanwhile.
        Suspend(100);
    }
    for (SOCK* s : open)
        CloseSocket(s);
    // Integer average over valid samples only: 20, 31 and 25 ms give 76 / 3 = 25.
    if (valid > 0) result->average = static_cast<int>(sum / valid);
    // A minimum of 0 ms, or -1 when no sample was valid, leaves routeSpeed at 0, so no speed is
    // derived from a zero divisor.
    if (result->minimum > 0) result->routeSpeed = GetRouteSpeedFromRtt(result->minimum);
    return status;
}

int GetRouteSpeedFromRtt(int rtt)
{
    // 65535 bytes are 524280 bits, so dividing by an RTT in ms gives kbit/s: 50 ms gives about
    // 10485.
    return static_cast<int>(NormalDiv(65535, 8, static_cast<uint32_t>(rtt)));
}

void ShowRttResult(const char* title, const RttResult* r)
{
    if (!r) return;
    AuditLog("%s: %d samples\n", title, r->count);
    for (int sample : r->samples)
        AuditLog("%5dms\n", sample);
    AuditLog("Min=%dms, Max=%dms, Avg=%dms. Route speed=%dKbps\n", r->minimum, r->maximum, r->average, r->routeSpeed);
}

RttResult* CombineRttResults(const RttResult* a, const RttResult* b)
{
    if (!a || !b) return nullptr;
    RttResult* r = NewRttResult(a->count + b->count);
    if (!r) return nullptr;
    long long sum = 0;
    size_t at = 0;
    for (const RttResult* part : {a, b}) {
        for (int sample : part->samples) {
            r->samples[at++] = sample;
            sum += sample;  // failed (-1) and unmade (0) probes count as they are
        }
    }
    r->average = r->count > 0 ? static_cast<int>(sum / r->count) : -1;
    // A series without valid samples (-1) wins the minimum.
    r->minimum = (a->minimum < 0 || b->minimum < 0) ? -1 : std::min(a->minimum, b->minimum);
    r->maximum = std::max(a->maximum, b->maximum);
    r->routeSpeed = GetRouteSpeedFromRtt(r->minimum);
    return r;
}

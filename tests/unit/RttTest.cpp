/*
 * Checks the round-trip-time result helpers and the probe series run against loopback sockets.
 * Make builds a result held by RttPtr, so DeleteRttResult frees it on every path, and the Combine
 * test joins two such results and checks the merged statistics. The series tests open Listener
 * sockets and call DoRttTests against a working port, a refused port with or without an HTTP
 * fallback, a stop flag that is already set, and an empty host name.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/RttTest.h"
#include "LoopbackPeer.h"

namespace {

// A listening loopback socket; connects to it succeed without an accept.
struct Listener {
    int port = 0;
    int fd = loopback::ListenOnFreePort(&port);
    ~Listener() { close(fd); }
};

using RttPtr = std::unique_ptr<RttResult, void (*)(RttResult*)>;

// Fills a result sized for samples.size() probes with the given series and statistics; routeSpeed
// is left as NewRttResult set it.
RttPtr Make(std::initializer_list<int> samples, int minimum, int average, int maximum)
{
    RttPtr r(NewRttResult(static_cast<int>(samples.size())), DeleteRttResult);
    r->samples.assign(samples);
    r->minimum = minimum;
    r->average = average;
    r->maximum = maximum;
    return r;
}

TEST(RttResults, RouteSpeedIsOneWindowPerMinimumRtt)
{
    // The three values fit 524280 divided by the RTT in ms, truncated: 524280 / 20 = 26214 and
    // 524280 / 3 = 174760.
    EXPECT_EQ(GetRouteSpeedFromRtt(20), 26214);
    EXPECT_EQ(GetRouteSpeedFromRtt(1), 524280);
    EXPECT_EQ(GetRouteSpeedFromRtt(3), 174760);
}

TEST(RttResults, CombineJoinsBothSeries)
{
    const RttPtr a = Make({20, 30, 25}, 20, 25, 30);
    const RttPtr b = Make({10, 40}, 10, 25, 40);
    RttPtr c(CombineRttResults(a.get(), b.get()), DeleteRttResult);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->count, 5);
    EXPECT_EQ(c->samples, (std::vector<int>{20, 30, 25, 10, 40}));
    // The five samples sum to 125, and 125 / 5 = 25; the combined minimum of 10 then sets the
    // route speed.
    EXPECT_EQ(c->average, 25);
    EXPECT_EQ(c->minimum, 10);
    EXPECT_EQ(c->maximum, 40);
    EXPECT_EQ(c->routeSpeed, GetRouteSpeedFromRtt(10));

    // Failed and unmade probes count in the average; a series without valid samples wins the minimum.
    const RttPtr failed = Make({-1, 0}, -1, -1, -1);
    RttPtr d(CombineRttResults(a.get(), failed.get()), DeleteRttResult);
    // The sum is 74 over five samples, which truncates to 14, so the -1 and the 0 pull the average
    // down.
    EXPECT_EQ(d->average, (20 + 30 + 25 - 1 + 0) / 5);
    EXPECT_EQ(d->minimum, -1);
    EXPECT_EQ(d->maximum, 30);
    EXPECT_EQ(d->routeSpeed, 0);

    // A missing input gives no result at all.
    EXPECT_EQ(CombineRttResults(a.get(), nullptr), nullptr);
}

TEST(RttSeries, AgainstLoopbackPorts)
{
    Listener test;
    Listener http;
    const int closed = loopback::ClosedPort();
    struct Case {
        const char* name;
        int port;
        int httpPort;
        bool allowHttp;
        bool valid;
    };
    // A refused test port falls back to httpPort only when allowHttp is set and the two ports
    // differ; otherwise every probe fails.
    const Case cases[] = {
        {"test port answers", test.port, http.port, false, true},
        {"refused port switches to http", closed, http.port, true, true},
        {"refused port without http", closed, http.port, false, false},
        {"no switch when both ports are the same", closed, closed, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RttPtr r(NewRttResult(3), DeleteRttResult);
        // DoRttTests returns 0 even when all probes fail, so success shows only in the samples and
        // statistics.
        EXPECT_EQ(DoRttTests("127.0.0.1", c.port, c.httpPort, c.allowHttp, r.get(), nullptr), 0);
        if (c.valid) {
            // Each valid sample is at least 1 ms, even over loopback.
            for (int s : r->samples)
                EXPECT_GE(s, 1);
            EXPECT_GE(r->minimum, 1);
            EXPECT_LE(r->minimum, r->average);
            EXPECT_LE(r->average, r->maximum);
            EXPECT_EQ(r->routeSpeed, GetRouteSpeedFromRtt(r->minimum));
        } else {
            for (int s : r->samples)
                EXPECT_EQ(s, -1);
            EXPECT_EQ(r->minimum, -1);
            EXPECT_EQ(r->average, -1);
            EXPECT_EQ(r->maximum, -1);
            EXPECT_EQ(r->routeSpeed, 0);
        }
    }
}

TEST(RttSeries, StopAndLookupFailure)
{
    Listener test;
    std::atomic<bool> stop{true};
    RttPtr r(NewRttResult(3), DeleteRttResult);
    // With stop already set, no probe is made: the call returns -10 and the three samples stay 0,
    // unlike the -1 of a failed probe.
    EXPECT_EQ(DoRttTests("127.0.0.1", test.port, test.port, false, r.get(), &stop), -10);
    EXPECT_EQ(r->samples, (std::vector<int>{0, 0, 0}));
    // An empty host name fails with -12.
    EXPECT_EQ(DoRttTests("", test.port, test.port, false, r.get(), nullptr), -12);
}

}  // namespace

// The speed engine against the real test server, started in this process on
// free loopback ports: both directions, both transports, one and several
// sessions, the server's TCP statistics, the handle gate and stop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>
#include <thread>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/LoadProbe.h"
#include "CorvaneAPI/TcpSpeedTest.h"
#include "LoopbackPeer.h"
#include "testserver/TestServer.h"

namespace {

// The path MTU the kernel reports over lo: the device MTU, at most the IP maximum.
int LoopbackPathMtu()
{
    // Stays 0 when the file is missing or unreadable.
    int mtu = 0;
    if (FILE* f = fopen("/sys/class/net/lo/mtu", "r")) {
        if (fscanf(f, "%d", &mtu) != 1) mtu = 0;
        fclose(f);
    }
    // The loopback device MTU can be larger than 65535, the largest IPv4 total length, so it is
    // capped there.
    return std::min(mtu, 65535);
}

class SpeedServer {
public:
    explicit SpeedServer(tarnserver::ServerOptions options = {})
    {
        char dir[] = "/tmp/tarn-speed-XXXXXX";
        if (!mkdtemp(dir)) return;
        dir_ = dir;
        options.listenAddress = "127.0.0.1";
        // Zero ports leave the choice of free ports to the server; HttpPort then reports the one
        // in use.
        options.httpPort = 0;
        options.portBase = 0;
        options.dbFile = dir_ + "/reports.db";
        options.root = dir_;
        server_ = std::make_unique<tarnserver::TestServer>(options);
        std::string error;
        started_ = server_->Start(error);
        EXPECT_TRUE(started_) << error;
    }
    ~SpeedServer()
    {
        // Stops the server before its directory is removed.
        if (server_) server_->Stop();
        server_.reset();
        if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
    }
    bool Started() const { return started_; }
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(server_->HttpPort()); }

private:
    std::string dir_;
    std::unique_ptr<tarnserver::TestServer> server_;
    bool started_ = false;
};

// Owns one engine handle and deletes it on every exit path, including an ASSERT that returns
// early.
struct Engine {
    void* h = nullptr;
    ~Engine()
    {
        if (h) TcpSpeedTestDelete(h);
    }
};

// Sets the transport, two RTT tests before the transfer and one after, multi-session type 1 only
// when more than one session is asked for, and a 50th-percentile target. A failed ASSERT here
// returns from this helper only, not from the calling test.
void Configure(void* h, int http, int sessions)
{
    ASSERT_EQ(TcpSpeedTestSetHttpTest(h, http), 0);
    ASSERT_EQ(TcpSpeedTestSetNumRttTests(h, 2, 1), 0);
    ASSERT_EQ(TcpSpeedTestSetTestType(h, sessions > 1 ? 1 : 0, sessions), 0);
    ASSERT_EQ(TcpSpeedTestSetPercentileTarget(h, 50, 0), 0);
}

int Status(void* h)
{
    // Stays -1 if the call does not write the state.
    int state = -1;
    EXPECT_EQ(TcpSpeedTestGetStatus(h, &state), 0);
    return state;
}

// A transfer limit far above what a short loopback run moves.
tarnserver::ServerOptions UnlimitedOptions()
{
    tarnserver::ServerOptions options;
    options.settings.emplace_back("mss.xfer", "1000000000000");
    return options;
}

// Each case uses a fresh engine. Start with 1 returns only when the run is over, so the final
// state is checked at once.
TEST(TcpSpeedEngine, TransfersAgainstTheTestServer)
{
    SpeedServer server(UnlimitedOptions());
    ASSERT_TRUE(server.Started());
    struct Case {
        const char* name;
        int direction;
        int http;
        int sessions;
    };
    const Case cases[] = {
        {"download socket, one session", 0, 0, 1}, {"download socket, three sessions", 0, 0, 3},
        {"upload socket, one session", 1, 0, 1},   {"upload socket, two sessions", 1, 0, 2},
        {"download http, two sessions", 0, 2, 2},  {"upload http, one session", 1, 2, 1},
        {"upload http, two sessions", 1, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine e;
        ASSERT_EQ(TcpSpeedTestInit(c.direction, &e.h, server.HostPort().c_str(), 1200, -1), 0);
        Configure(e.h, c.http, c.sessions);
        ASSERT_EQ(TcpSpeedTestStart(e.h, 1), 0);
        ASSERT_EQ(Status(e.h), 7);

        int kbps = 0, qos = -2;
        ASSERT_EQ(TcpSpeedTestGetLastResult(e.h, &kbps, &qos), 0);
        EXPECT_GT(kbps, 1000);
        EXPECT_GE(qos, 0);
        EXPECT_LE(qos, 1000);
        int http = -1, used = 0;
        EXPECT_EQ(TcpSpeedTestGetTestType(e.h, &http), 0);
        // HTTP mode 2 reports type 1 after the run, and socket mode 0 reports 0.
        EXPECT_EQ(http, c.http == 2 ? 1 : 0);
        EXPECT_EQ(TcpSpeedTestGetSocketsUsed(e.h, &used), 0);
        EXPECT_EQ(used, c.sessions);

        int count = 0;
        const _PktInfo* records = nullptr;
        ASSERT_EQ(TcpSpeedTestGetDataTimes(e.h, &count, &records), 0);
        ASSERT_GT(count, 1);
        // Timestamps in the per-packet records must strictly increase.
        for (int i = 1; i < count; i++)
            EXPECT_LT(records[i - 1].time, records[i].time);

        int line = 0, longest = 0, average = 0;
        EXPECT_EQ(TcpSpeedTestGetLineSpeed(e.h, &line, &longest, &average), 0);
        EXPECT_GE(longest, average);

        int minimum = 0, avg = 0, maximum = 0, samples = 0;
        const int* rtts = nullptr;
        ASSERT_EQ(TcpSpeedTestGetRtt(e.h, &minimum, &avg, &maximum, &rtts, &samples), 0);
        EXPECT_EQ(samples, 3);  // two before, one after
        EXPECT_GE(minimum, 1);
        EXPECT_LE(minimum, maximum);

        int percentile = 0, pcKbps = 0, length = 0;
        const int* table = nullptr;
        ASSERT_EQ(TcpSpeedTestGetPercentileResults(e.h, &percentile, &pcKbps, &table, &length), 0);
        EXPECT_EQ(length, 100);
        EXPECT_EQ(percentile, 50);
        ASSERT_NE(table, nullptr);
        // With a 50th-percentile target, the reported rate is entry 49 of the 100-entry table.
        EXPECT_EQ(pcKbps, table[49]);
        EXPECT_GE(table[49], table[99]);  // the fastest half is at least the mean

        // The server's TCP_INFO for each connection arrives as the ACM statistics.
        int mtu = 0, retransmitted = -1, outOfOrder = -1;
        EXPECT_EQ(TcpSpeedTestGetTcpMtu(e.h, &mtu), 0);
        // The MTU matches the one the kernel reports for lo, as returned by the helper above.
        EXPECT_EQ(mtu, LoopbackPathMtu());
        EXPECT_EQ(TcpSpeedTestGetPacketsRetransmitted(e.h, &retransmitted), 0);
        EXPECT_GE(retransmitted, 0);
        EXPECT_EQ(TcpSpeedTestGetPktsOutOfOrder(e.h, &outOfOrder), 0);
        EXPECT_GE(outOfOrder, 0);
    }
}

// The audit log tells what a run did, for each direction and transport.
TEST(TcpSpeedEngine, AuditTellsTheRun)
{
    SpeedServer server(UnlimitedOptions());
    ASSERT_TRUE(server.Started());
    struct Case {
        int direction;
        int http;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {0,
         0,
         {"Starting TCP speed test using 2 sessions\n", "\nStarting Download Speed Test (Socket).\n",
          "Found ACM metrics\n", "Achieved bandwidth is ", "Session  2: "}},
        {1,
         0,
         {"\nStarting Upload Speed Test (Socket) Length 700ms.\n", "Awaiting upload report.\n",
          "Upload report complete [", "Calculating QoS from DataTimes\n"}},
        {1,
         2,
         {"\nStarting Upload Speed Test (Http) Length 700ms.\n", "Upload report complete [",
          "\nSpeed analysis - (Upload)\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.direction << "/" << c.http);
        // Each case opens a 4 MiB log (4<<20 = 4194304 bytes) and closes it at the end, so one
        // case's lines cannot satisfy the next.
        ASSERT_EQ(OpenAuditLog(4 << 20), 0);
        ASSERT_EQ(StartAuditLog(0, nullptr), 0);
        Engine e;
        ASSERT_EQ(TcpSpeedTestInit(c.direction, &e.h, server.HostPort().c_str(), 700, -1), 0);
        Configure(e.h, c.http, 2);
        ASSERT_EQ(TcpSpeedTestStart(e.h, 1), 0);
        ASSERT_EQ(Status(e.h), 7);
        std::string audit;
        ASSERT_EQ(GetAuditLogCopy(audit), 0);
        for (const std::string& line : c.lines)
            EXPECT_NE(audit.find(line), std::string::npos) << line;
        // No case may report a failure to receive the upload times.
        EXPECT_EQ(audit.find("Failed to receive upload speed times"), std::string::npos);
        CloseAuditLog();
    }
}

TEST(TcpSpeedEngine, TransferLimitEndsEverySession)
{
    tarnserver::ServerOptions options;
    // 20,000,000 bytes per session against a 20,000 ms duration, so the limit ends the run.
    options.settings.emplace_back("mss.xfer", "20000000");
    SpeedServer server(options);
    ASSERT_TRUE(server.Started());
    Engine e;
    ASSERT_EQ(TcpSpeedTestInit(0, &e.h, server.HostPort().c_str(), 20000, -1), 0);
    Configure(e.h, 0, 2);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(TcpSpeedTestStart(e.h, 1), 0);
    ASSERT_EQ(Status(e.h), 7);
    // 20 MB per session is reached long before the 20 s duration; a smaller
    // limit fits whole in the loopback socket buffers and arrives in one burst.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    int kbps = 0, qos = 0;
    EXPECT_EQ(TcpSpeedTestGetLastResult(e.h, &kbps, &qos), 0);
    EXPECT_GT(kbps, 0);
    // The rate is the valid run's bytes over its own span, shortened from the duration.
    int span = 0, count = 0;
    const _PktInfo* run = nullptr;
    ASSERT_EQ(TcpSpeedTestGetRateSpan(e.h, &span), 0);
    ASSERT_EQ(TcpSpeedTestGetDataTimes(e.h, &count, &run), 0);
    ASSERT_GT(count, 1);
    long long bytes = 0;
    for (int i = 0; i < count; i++)
        bytes += run[i].bytes;
    EXPECT_GT(span, 0);
    EXPECT_LT(span, 20000);
    // Bytes times 8 over milliseconds is kilobits per second. For example, 20,000,000 bytes over
    // 2,000 ms gives 160,000,000 / 2,000 = 80,000 kbps.
    EXPECT_EQ(kbps, static_cast<int>(bytes * 8 / span));
}

TEST(TcpSpeedEngine, AcmVersionZeroBringsNoStatistics)
{
    tarnserver::ServerOptions options;
    // With ACM version "0", neither direction reports an MTU.
    options.acmver = "0";
    SpeedServer server(options);
    ASSERT_TRUE(server.Started());
    for (int direction : {0, 1}) {
        SCOPED_TRACE(direction);
        Engine e;
        ASSERT_EQ(TcpSpeedTestInit(direction, &e.h, server.HostPort().c_str(), 800, -1), 0);
        Configure(e.h, 0, 1);
        ASSERT_EQ(TcpSpeedTestStart(e.h, 1), 0);
        ASSERT_EQ(Status(e.h), 7);
        int mtu = -1;
        EXPECT_EQ(TcpSpeedTestGetTcpMtu(e.h, &mtu), 0);
        EXPECT_EQ(mtu, 0);
    }
}

TEST(TcpSpeedEngine, RefusedSocketPortFallsBackToHttpOnlyWhenAllowed)
{
    tarnserver::ServerOptions options;
    // Points the socket download port at a closed port, so only the socket connection is refused.
    options.settings.emplace_back("mss.download.port", std::to_string(loopback::ClosedPort()));
    SpeedServer server(options);
    ASSERT_TRUE(server.Started());
    struct Case {
        int http;
        int state;
        int error;
        int httpUsed;
    };
    // With HTTP allowed (1), the run ends in state 7 over HTTP; with socket only (0), it ends in
    // state 8 and the result call returns -5.
    for (const Case& c : {Case{1, 7, 0, 1}, Case{0, 8, -5, -1}}) {
        SCOPED_TRACE(c.http);
        Engine e;
        ASSERT_EQ(TcpSpeedTestInit(0, &e.h, server.HostPort().c_str(), 800, -1), 0);
        Configure(e.h, c.http, 1);
        ASSERT_EQ(TcpSpeedTestStart(e.h, 1), 0);
        EXPECT_EQ(Status(e.h), c.state);
        int kbps = 0, qos = 0, http = -1;
        EXPECT_EQ(TcpSpeedTestGetLastResult(e.h, &kbps, &qos), c.error);
        if (c.state == 7) {
            EXPECT_EQ(TcpSpeedTestGetTestType(e.h, &http), 0);
            EXPECT_EQ(http, c.httpUsed);
        }
    }
}

TEST(TcpSpeedEngine, UnreachableServerFails)
{
    Engine e;
    // Nothing listens on this port, so the run fails and both the result and the progress calls
    // return -5.
    const std::string server = "127.0.0.1:" + std::to_string(loopback::ClosedPort());
    ASSERT_EQ(TcpSpeedTestInit(0, &e.h, server.c_str(), 500, -1), 0);
    ASSERT_EQ(TcpSpeedTestStart(e.h, 1), 0);
    EXPECT_EQ(Status(e.h), 8);
    int kbps = 0, qos = 0, progress = 0;
    EXPECT_EQ(TcpSpeedTestGetLastResult(e.h, &kbps, &qos), -5);
    EXPECT_EQ(TcpSpeedTestGetProgress(e.h, &progress), -5);
}

TEST(TcpSpeedEngine, StopDuringTransfer)
{
    SpeedServer server(UnlimitedOptions());
    ASSERT_TRUE(server.Started());
    // Start with 0 returns at once; the loop polls for up to 300 × 50 ms = 15 s until bandwidth is
    // positive.
    for (int direction : {0, 1}) {
        SCOPED_TRACE(direction);
        Engine e;
        ASSERT_EQ(TcpSpeedTestInit(direction, &e.h, server.HostPort().c_str(), 30000, -1), 0);
        Configure(e.h, 0, 2);
        ASSERT_EQ(TcpSpeedTestSetLoadProbe(e.h, 100), 0);  // the probes end with the run
        ASSERT_EQ(TcpSpeedTestStart(e.h, 0), 0);
        // Wait (bounded) until data flows, then stop.
        int bw = -1;
        for (int i = 0; i < 300 && bw <= 0; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ASSERT_EQ(TcpSpeedTestGetCurrentBW(e.h, &bw), 0);
        }
        int kbps = 0, qos = 0;
        // While the run is in progress the result call returns -1.
        EXPECT_EQ(TcpSpeedTestGetLastResult(e.h, &kbps, &qos), -1);  // busy while running
        const auto before = std::chrono::steady_clock::now();
        ASSERT_EQ(TcpSpeedTestStop(e.h), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(15));
        // After Stop, the state is 9 and the result call returns -7.
        EXPECT_EQ(Status(e.h), 9);
        EXPECT_EQ(TcpSpeedTestGetLastResult(e.h, &kbps, &qos), -7);
    }
}

TEST(TcpSpeedEngine, HandleGate)
{
    void* h = nullptr;
    // Init needs no reachable server: port 1 and a zero duration still give a handle in state 1.
    ASSERT_EQ(TcpSpeedTestInit(0, &h, "127.0.0.1:1", 0, -1), 0);
    ASSERT_NE(h, nullptr);
    int state = -1, kbps = 0, qos = 0;
    EXPECT_EQ(TcpSpeedTestGetStatus(h, &state), 0);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(TcpSpeedTestGetLastResult(h, &kbps, &qos), -1);  // initialised, not run
    // An HTTP mode of 3 is rejected with -15, while 2 is accepted.
    EXPECT_EQ(TcpSpeedTestSetHttpTest(h, 3), -15);
    EXPECT_EQ(TcpSpeedTestSetHttpTest(h, 2), 0);
    EXPECT_EQ(TcpSpeedTestDelete(h), 0);

    // A deleted handle, a zeroed buffer that was never a handle, and null are each refused with -3
    // by every call, and GetStatus writes 0 to the state.
    int foreign[64] = {};
    void* invalid[] = {h, foreign, nullptr};
    for (void* bad : invalid) {
        state = 5;
        EXPECT_EQ(TcpSpeedTestGetStatus(bad, &state), -3);
        EXPECT_EQ(state, 0);
        EXPECT_EQ(TcpSpeedTestGetLastResult(bad, &kbps, &qos), -3);
        EXPECT_EQ(TcpSpeedTestGetTcpMtu(bad, &kbps), -3);
        EXPECT_EQ(TcpSpeedTestStart(bad, 1), -3);
        EXPECT_EQ(TcpSpeedTestStop(bad), -3);
        EXPECT_EQ(TcpSpeedTestDelete(bad), -3);
    }
    void* none = reinterpret_cast<void*>(1);
    // Direction 2 is rejected with -15, and the output handle is set to null instead of keeping
    // its old value.
    EXPECT_EQ(TcpSpeedTestInit(2, &none, "127.0.0.1", 0, -1), -15);
    EXPECT_EQ(none, nullptr);
}

// Every session but the first is a thread: a count asked for beyond the limit is cut to it.
TEST(TcpSpeedEngine, SessionsBeyondTheLimitAreCutToIt)
{
    SpeedServer server(UnlimitedOptions());
    ASSERT_TRUE(server.Started());
    Engine e;
    ASSERT_EQ(TcpSpeedTestInit(0, &e.h, server.HostPort().c_str(), 300, -1), 0);
    ASSERT_EQ(TcpSpeedTestSetNumRttTests(e.h, 0, 0), 0);
    // 100,000,000 sessions are asked for, with no RTT tests and a 300 ms run; the count used must
    // be exactly TCP_SPEED_MAX_SESSIONS.
    ASSERT_EQ(TcpSpeedTestSetTestType(e.h, 1, 100000000), 0);
    ASSERT_EQ(TcpSpeedTestStart(e.h, 1), 0);
    int used = 0;
    EXPECT_EQ(TcpSpeedTestGetSocketsUsed(e.h, &used), 0);
    EXPECT_EQ(used, TCP_SPEED_MAX_SESSIONS);
}

}  // namespace

// Probes during the transfer: an idle second before it, then one every
// interval while it runs, and the load sessions' own round trip; none unless asked.
TEST(TcpSpeedEngine, LatencyProbesDuringTheTransfer)
{
    SpeedServer server(UnlimitedOptions());
    ASSERT_TRUE(server.Started());
    for (int direction : {0, 1}) {
        for (int interval : {0, 50}) {
            SCOPED_TRACE("direction " + std::to_string(direction) + ", every " + std::to_string(interval) + " ms");
            Engine e;
            ASSERT_EQ(TcpSpeedTestInit(direction, &e.h, server.HostPort().c_str(), 1000, -1), 0);
            Configure(e.h, 0, 2);
            ASSERT_EQ(TcpSpeedTestSetLoadProbe(e.h, interval), 0);
            ASSERT_EQ(TcpSpeedTestStart(e.h, 1), 0);
            ASSERT_EQ(Status(e.h), 7);
            const LoadProbeFigures* f = nullptr;
            if (interval == 0) {
                // Without an interval there are no figures, and the call returns -7.
                EXPECT_EQ(TcpSpeedTestGetLoadProbeFigures(e.h, &f), -7);
                continue;
            }
            ASSERT_EQ(TcpSpeedTestGetLoadProbeFigures(e.h, &f), 0);
            ASSERT_NE(f, nullptr);
            // A 1000 ms idle phase at 50 ms gives about 20 probes, and the bounds 15 to 21 allow
            // for timer slack.
            EXPECT_GE(f->idleProbes, 15);  // a second at 50 ms
            EXPECT_LE(f->idleProbes, 21);
            EXPECT_EQ(f->idleFailed, 0);
            EXPECT_TRUE(f->idleOk);
            EXPECT_GE(f->probes, 10);  // a second of transfer at least
            EXPECT_LE(f->probes, 45);  // at most twice the duration
            EXPECT_EQ(f->failed, 0);
            ASSERT_TRUE(f->loadedOk);
            EXPECT_GT(f->loadedMedianUs, 0);
            // The loaded percentiles must be ordered: median, then p90, then p99.
            EXPECT_LE(f->loadedMedianUs, f->p90Us);
            EXPECT_LE(f->p90Us, f->p99Us);
            EXPECT_TRUE(f->tcpOk);
            // One timestamp is recorded for each loaded probe.
            EXPECT_EQ(f->listAtMs.size(), static_cast<size_t>(f->probes));
        }
    }
}

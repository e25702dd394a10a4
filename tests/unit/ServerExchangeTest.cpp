// Settings fetch and cache, ticket wait and report posting against the real
// tarn-testserver over loopback sockets.
#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/Reports.h"
#include "CorvaneAPI/Server.h"
#include "CorvaneAPI/SessionState.h"
#include "CorvaneAPI/TestError.h"
#include "CorvaneAPI/Utils.h"

#include "testserver_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Measures milliseconds since the given steady_clock point, so a change to the wall clock during a
// wait does not skew the result.
long ElapsedMs(Clock::time_point since)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Lets a unique_ptr free Server records with DeleteServer, so each test's records are released
// even when an assertion returns early.
struct ServerDeleter {
    void operator()(Server* s) const { DeleteServer(s); }
};
using ServerPtr = std::unique_ptr<Server, ServerDeleter>;

class ServerExchange : public ::testing::Test {
protected:
    // Skips the whole fixture when the test server binary is missing. The server starts with known
    // settings, an ACM version and an rtapass, so the fetch test can compare them field by field.
    // The cache lifetime is set through a free function, so it is reset here and again in
    // TearDown.
    void SetUp() override
    {
        if (!TestServerProcess::Available()) GTEST_SKIP() << "tarn-testserver not built";
        server = std::make_unique<TestServerProcess>(std::vector<std::string>{
            "--setting", "capacity.port=5001", "--setting", "voip.maxpps=500", "--setting",
            "mss.plugins=speed,voip,bogus", "--acmver", "1a2b", "--rtapass", "pass-for-tests"});
        ASSERT_TRUE(server->Ready()) << "tarn-testserver did not start";
        SetMssCacheLifetime(60000);
        // The audit log is opened here because AuditText reads it through FormatAuditLog when a
        // report is sent.
        OpenAuditLog(32000);
        SetAuditLogSectionHeader("exchange test");
    }
    void TearDown() override
    {
        // Undoes the 50 ms lifetime that the cache test sets, so later tests start with 60000 ms
        // again.
        SetMssCacheLifetime(60000);
        server.reset();
    }

    // Builds a record from host:port text; the caller owns it through ServerPtr.
    ServerPtr Record(const std::string& hostPort) { return ServerPtr(NewServerWithDNSName(hostPort.c_str())); }

    std::unique_ptr<TestServerProcess> server;
};

TEST_F(ServerExchange, SettingsAreFetchedThenServedFromTheCache)
{
    ServerPtr s = Record(server->HostPort());
    ASSERT_TRUE(s);
    int before = GetMssCacheCount();
    // The first fetch reads the settings document and adds exactly one cache entry.
    ASSERT_TRUE(GetServerConfig(s.get()));
    EXPECT_TRUE(s->flags & SERVER_SETTINGS_LOADED);
    EXPECT_EQ(s->settings.capacityPort, 5001);
    EXPECT_EQ(s->settings.voipMaxPps, 500);
    // 0x0A00 holds bits 9 and 11, which are speed and voip in the plugin table; the unknown name
    // bogus adds no bit.
    EXPECT_EQ(s->settings.plugins, 0x0A00u);
    // The acmver text 1a2b is read as hexadecimal.
    EXPECT_EQ(s->acmVersion, 0x1A2Bu);
    EXPECT_STREQ(s->rtapass, "pass-for-tests");
    EXPECT_EQ(s->clientAddress, 0x7F000001u);
    EXPECT_EQ(s->address, 0x7F000001u);
    EXPECT_EQ(GetMssCacheCount(), before + 1);

    // With the settings document now failing, a second record for the same
    // name and port still loads: no request was made.
    ASSERT_EQ(server->Post("/tarnserver/control?force=/vantor/VantorServer/mss&status=500").first, 200);
    ServerPtr again = Record(server->HostPort());
    SetServerPassword(again.get(), "own");
    ASSERT_TRUE(GetServerConfig(again.get()));
    EXPECT_EQ(again->settings.capacityPort, 5001);
    EXPECT_EQ(again->password, "own");  // the record keeps its own password
    // A record filled from the cache never takes the cache's own link.
    EXPECT_EQ(again->next, nullptr);

    // Same name, other port: a miss, and nothing listens there.
    ServerPtr otherPort = Record("127.0.0.1:1");
    // The cache is keyed on the port as well as the name, so this request goes to the network,
    // where nothing listens on port 1.
    EXPECT_FALSE(GetServerConfig(otherPort.get()));
    EXPECT_FALSE(otherPort->flags & SERVER_SETTINGS_LOADED);

    // Once the entry has expired the server is asked again (and now refuses),
    // and the expired entry is freed.
    SetMssCacheLifetime(50);
    // Sleeping 120 ms leaves the entry well past its 50 ms lifetime.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    ServerPtr late = Record(server->HostPort());
    EXPECT_FALSE(GetServerConfig(late.get()));
    // The failed refetch adds no entry, so once the expired one is freed the count is 0.
    EXPECT_EQ(GetMssCacheCount(), 0);
}

TEST_F(ServerExchange, RtapassFailureIsNotCached)
{
    // A forced 404 on the rtapass document fails the whole fetch, and no cache entry is added.
    ASSERT_EQ(server->Post("/tarnserver/control?force=/vantor/VantorServer/rtapass&status=404").first, 200);
    ServerPtr s = Record(server->HostPort());
    int before = GetMssCacheCount();
    EXPECT_FALSE(GetServerConfig(s.get()));
    EXPECT_EQ(GetMssCacheCount(), before);
    // Status 0 lifts the forced failure, and the same record now loads because no failed state was
    // kept.
    ASSERT_EQ(server->Post("/tarnserver/control?force=/vantor/VantorServer/rtapass&status=0").first, 200);
    EXPECT_TRUE(GetServerConfig(s.get()));
}

TEST_F(ServerExchange, TicketDelays)
{
    ServerPtr s = Record(server->HostPort());
    // The delay is 0 when the server lets the test start at once, the set number of milliseconds
    // when it asks the client to wait, and -1 both when it reports busy and when the ticket
    // request itself fails.
    EXPECT_EQ(GetServerTicketDelay(s.get()), 0);
    ASSERT_EQ(server->Post("/tarnserver/control?ticket-delay=2500").first, 200);
    EXPECT_EQ(GetServerTicketDelay(s.get()), 2500);
    ASSERT_EQ(server->Post("/tarnserver/control?ticket-busy=1").first, 200);
    EXPECT_EQ(GetServerTicketDelay(s.get()), -1);
    ASSERT_EQ(server->Post("/tarnserver/control?ticket-busy=0&force=/vantor/VantorServer/ticket/ra&status=404").first,
              200);
    EXPECT_EQ(GetServerTicketDelay(s.get()), -1);
}

TEST_F(ServerExchange, WaitTestStartWaitsAndCanBeCancelled)
{
    ServerPtr s = Record(server->HostPort());
    ASSERT_EQ(server->Post("/tarnserver/control?ticket-delay=1500").first, 200);

    // The wait fields are visible to another thread while the wait runs.
    std::atomic<uint32_t> delay{0}, waitStart{0};
    std::atomic<bool> cancel{false};
    std::atomic<uint32_t> seenDelay{0};
    std::atomic<bool> done{false};
    // Polls every 10 ms for about 2 s at most and keeps any nonzero delay it sees, which shows the
    // field is written before the wait ends.
    std::thread watcher([&] {
        for (int i = 0; i < 200 && !done; ++i) {
            if (delay.load() != 0) seenDelay = delay.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    auto start = Clock::now();
    EXPECT_TRUE(WaitTestStart(s.get(), &delay, &waitStart, &cancel));
    long waited = ElapsedMs(start);
    done = true;
    watcher.join();
    EXPECT_GE(waited, 1500);
    EXPECT_EQ(seenDelay.load(), 1500u);
    // After the wait, both published fields are back to 0.
    EXPECT_EQ(delay.load(), 0u);
    EXPECT_EQ(waitStart.load(), 0u);
    EXPECT_EQ(GetRACurrentTask(), 1);

    // Cancelled half-way through a long delay, it returns soon after the flag.
    ASSERT_EQ(server->Post("/tarnserver/control?ticket-delay=30000").first, 200);
    std::atomic<bool> stop{false};
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        stop = true;
    });
    start = Clock::now();
    // The call still returns true when it is cancelled.
    EXPECT_TRUE(WaitTestStart(s.get(), &delay, &waitStart, &stop));
    waited = ElapsedMs(start);
    canceller.join();
    EXPECT_GE(waited, 600);
    EXPECT_LT(waited, 5000);  // far below the 30 s delay
    EXPECT_EQ(delay.load(), 0u);

    // A busy server refuses at once and leaves both fields at 0.
    ASSERT_EQ(server->Post("/tarnserver/control?ticket-busy=1").first, 200);
    // This form takes plain integers and a char flag instead of atomics; the preset 7s show that
    // the fields are written even on refusal.
    uint32_t plainDelay = 7, plainStart = 7;
    char plainCancel = 0;
    EXPECT_FALSE(WaitTestStart(s.get(), &plainDelay, &plainStart, &plainCancel));
    EXPECT_EQ(plainDelay, 0u);
    EXPECT_EQ(plainStart, 0u);
}

// A refusal says why: a server that answered is busy, one that did not is
// unreachable (the page then shows a connection failure, not "try later").
TEST_F(ServerExchange, TicketRefusalTellsBusyFromUnreachable)
{
    struct Case {
        const char* control;  // run-time switch; null = the server is gone
        int httpStatus;
        int error;
    };
    const Case cases[] = {
        {"ticket-busy=1", 200, KELM_SERVER_BUSY},
        {"ticket-busy=0&force=/vantor/VantorServer/ticket/ra&status=503", 503, KELM_SERVER_BUSY},
        {nullptr, 0, KELM_SERVER_UNREACHABLE},
    };
    // Read before the loop because the last case destroys the server process.
    const std::string hostPort = server->HostPort();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control != nullptr ? c.control : "server gone");
        if (c.control != nullptr)
            ASSERT_EQ(server->Post(std::string("/tarnserver/control?") + c.control).first, 200);
        else
            server.reset();
        ServerPtr s = Record(hostPort);
        // The -99 shows the status is written: 200 for a busy reply, the forced 503, or 0 when
        // nothing answers.
        int httpStatus = -99;
        EXPECT_EQ(GetServerTicketDelayOpt(s.get(), &httpStatus), -1);
        EXPECT_EQ(httpStatus, c.httpStatus);
        uint32_t delay = 7, waitStart = 7;
        char cancel = 0;
        // Preset to 1 so the test sees the error code that is actually written.
        int error = 1;
        EXPECT_FALSE(WaitTestStartOpt(s.get(), &delay, &waitStart, &cancel, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(delay, 0u);
        EXPECT_EQ(waitStart, 0u);
    }
}

// A report with deterministic sections: the header, one detail key and the audit text.
struct FixedReport {
    // Detail text, handed out in 200-byte pieces by FixedDetail.
    std::string detail;
    // Filled by DecodeFixed from the server's reply.
    int report = 0;  // from the reply
    int group = 0;
};

// Each section callback gets piece index 0, 1, ... and a buffer, and returns the byte count, or -1
// to end the section; the header has a single piece.
int FixedHeader(int index, char* buffer, void*)
{
    if (index > 0) return -1;
    return FormatReportHeader(buffer, nullptr, "route", "target.example", 4, 0, "sid-1", false);
}

int FixedDetail(int index, char* buffer, void* context)
{
    const auto* r = static_cast<const FixedReport*>(context);
    // For the 2890-byte detail in the report test this gives 15 pieces: 14 of 200 bytes and a last
    // one of 90.
    size_t at = static_cast<size_t>(index) * 200;
    if (at >= r->detail.size()) return -1;
    std::string piece = r->detail.substr(at, 200);
    // The terminating NUL is copied too, so the buffer holds a C string of the returned length.
    std::memcpy(buffer, piece.c_str(), piece.size() + 1);
    return static_cast<int>(piece.size());
}

int AuditText(int index, char* buffer, void* context)
{
    // Index 0 writes the 16-byte key prefix (17 bytes with its NUL). Later indexes shift down by
    // one, so the audit log starts at its own piece 0.
    if (index == 0) {
        std::memcpy(buffer, "&detail.console=", 17);
        return 16;
    }
    return FormatAuditLog(index - 1, buffer, context);
}

int FixedBody(SOCK* socket, void* context)
{
    // Adds up the byte counts of the three sections, sent in the order header, detail, audit text.
    int n = SendReportSection(socket, FixedHeader, context);
    n += SendReportSection(socket, FixedDetail, context);
    n += SendReportSection(socket, AuditText, context);
    return n;
}

long DecodeFixed(const char* body, int length, void* userData, HTTP_SESSION* session)
{
    auto* r = static_cast<FixedReport*>(userData);
    // Parses the server reply into the report and group ids that the test reads back.
    return DecodeTestIds(body, length, &r->report, &r->group, session);
}

TEST_F(ServerExchange, ReportIsStoredWithExactlyTheBodySent)
{
    // Audit text with bytes that must survive the encoding.
    AuditLogStr("probe 1: 12 ms & more = 100%\r\n\xE9t\xE9\n");
    // About 2.9 KB of detail, so the section spans many pieces.
    std::string detail = "&route.hops=";
    for (int i = 0; i < 600; ++i) {
        // Piece by piece: g++ 12 at -O3 takes "h" + std::string for an overlapping copy (false -Wrestrict).
        detail += 'h';
        detail += std::to_string(i);
        detail += ',';
    }
    FixedReport context{detail};

    ServerPtr s = Record(server->HostPort());
    int status = POSTTestResults(s.get(), "Route", FixedBody, DecodeFixed, &context, nullptr);
    ASSERT_EQ(status, 200);
    ASSERT_GT(context.report, 0);
    EXPECT_GT(context.group, 0);

    // What the sender produces for the same (latched) log.
    std::string expected;
    // Collects the bytes the sender would write, so the stored report can be compared byte for
    // byte without a socket.
    ReportSink capture = [&expected](const char* d, int n) {
        expected.append(d, static_cast<size_t>(n));
        return n;
    };
    SendReportSectionTo(capture, FixedHeader, &context);
    SendReportSectionTo(capture, FixedDetail, &context);
    SendReportSectionTo(capture, AuditText, &context);
    ASSERT_GT(expected.size(), 2000u);  // several flushes per section

    // The test server returns the stored body under the id given in the reply.
    auto [readStatus, stored] = server->Get("/tarnserver/reports/" + std::to_string(context.report));
    ASSERT_EQ(readStatus, 200);
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(stored.rfind("plugin=route&src=act&ip=", 0), 0u);
    // The space, colon, ampersand, equals sign, percent sign, CR, LF and byte 0xE9 all arrive
    // percent-escaped.
    EXPECT_NE(stored.find("probe%201%3A%2012%20ms%20%26%20more%20%3D%20100%25%0D%0A%E9t%E9%0A"), std::string::npos);
}

TEST_F(ServerExchange, ErrorEventIsPosted)
{
    ServerPtr s = Record(server->HostPort());
    ASSERT_EQ(PostErrorEvent(s.get(), 2, 1, "target.example"), 200);
    auto [status, list] = server->Get("/tarnserver/reports");
    ASSERT_EQ(status, 200);
    // The report list is searched for the event by its plugin name.
    EXPECT_NE(list.find("\"plugin\": \"error\""), std::string::npos) << list;
}

TEST_F(ServerExchange, NothingIsPostedWithoutSettings)
{
    ServerPtr s = Record("127.0.0.1:1");
    // A record whose settings cannot be fetched sends nothing and gets status 0.
    EXPECT_EQ(POSTTestResults(s.get(), "Route", FixedBody, nullptr, nullptr, nullptr), 0);
}

}  // namespace

// Port settings, settings document and control endpoints of an in-process test server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <utility>
#include <vector>
#include <string>

#include "testserver/HttpServer.h"
#include "testserver/ReportStore.h"
#include "testserver/Responder.h"
#include "testserver/TestServer.h"
#include "testserver/VantorPages.h"

using namespace tarnserver;

namespace {

// PortFor takes an explicit port first. Otherwise a negative base gives the responder's default,
// and base 0 gives 0 for every port. With base 9000 the unset ports take 9000, 9001 in the order
// they are asked; an overridden download port of 7000 leaves 9000 free for upload.
TEST(TestServerContext, PortChoiceOrder)
{
    HttpServer http;
    ReportStore reports;
    struct Case {
        int portBase;
        bool overrideDownload;
        uint16_t download;  // expected for "mss.download.port", default 5000
        uint16_t upload;    // expected for "mss.upload.port", default 5001
    };
    const Case cases[] = {
        {-1, false, 5000, 5001},                              // responder defaults
        {0, false, 0, 0},                                     // every port free
        {9000, false, 9000, 9001}, {9000, true, 7000, 9000},  // an explicit port takes no number from the base
        {0, true, 7000, 0},
    };
    // Fresh options and context for each case, so numbers handed out from one base do not carry
    // into the next case.
    for (const Case& c : cases) {
        ServerOptions options;
        options.portBase = c.portBase;
        if (c.overrideDownload) options.ports["mss.download.port"] = 7000;
        ServerContext context(options, http, reports);
        EXPECT_EQ(context.PortFor("mss.download.port", 5000), c.download) << c.portBase;
        EXPECT_EQ(context.PortFor("mss.upload.port", 5001), c.upload) << c.portBase;
    }
}

// Where the server looks for its page when no root is given: the installed
// layout, the build tree of a checkout, or the working directory.
TEST(TestServerContext, PageFolderFollowsTheBinary)
{
    namespace fs = std::filesystem;
    // mkdtemp fills in the X's in place and creates the directory, so the pattern must be a
    // writable array.
    char pattern[] = "/tmp/tarn-root-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string t = pattern;
    // Builds the fake layouts under t: an installed tree, a checkout whose build folder sits
    // beside web and testserver, a web folder with no testserver beside it, and a bin folder
    // alone.
    for (const char* dir : {"/usr/bin", "/usr/share/tarn/web", "/repo/build/sub", "/repo/web", "/repo/testserver",
                            "/loose/bin", "/loose/web", "/bare/bin"})
        fs::create_directories(t + dir);
    struct Case {
        std::string exe;
        std::string root;
    };
    // An installed bin goes to share/tarn/web; any depth under a checkout's build, or the checkout
    // itself, goes to its web. Everything else falls back to the relative "web".
    const Case cases[] = {
        {t + "/usr/bin/tarn-testserver", t + "/usr/share/tarn/web"},
        {t + "/repo/build/tarn-testserver", t + "/repo/web"},
        {t + "/repo/build/sub/tarn-testserver", t + "/repo/web"},
        {t + "/repo/tarn-testserver", t + "/repo/web"},
        // A web/ folder that is not beside the server's sources is not taken.
        {t + "/loose/bin/tarn-testserver", "web"},
        {t + "/bare/bin/tarn-testserver", "web"},
        {"tarn-testserver", "web"},
        {"", "web"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DefaultRootFor(c.exe), c.root) << c.exe;
    // Removes the whole temporary tree, so the next run starts without the fake layouts.
    fs::remove_all(t);
}

TEST(TestServerContext, SettingsDocumentLines)
{
    HttpServer http;
    ReportStore reports;
    ServerOptions options;
    // capacity.port is set here and published below; the setting's value 1 is the one the document
    // shows.
    options.settings = {{"capacity.port", "1"}, {"voip.maxpps", "500"}};
    ServerContext context(options, http, reports);
    ServerOptions limitedOptions;
    limitedOptions.settings = {{"mss.xfer", "20000000"}};
    ServerContext limited(limitedOptions, http, reports);
    context.PublishPort("mss.download.port", 41000);
    context.PublishPort("capacity.port", 41001);
    context.AddPlugin("speed");
    context.AddPlugin("capacity");
    // Adding speed a second time changes nothing: plugins keep first-seen order without repeats.
    context.AddPlugin("speed");
    // Fixed lines come first: version, client address, plugins and the transfer limit. Then
    // settings and published ports follow, sorted by key. 10 Gbit/s for 10 s is 10e9 × 10 / 8 =
    // 12,500,000,000 bytes.
    EXPECT_EQ(SettingsDocument(context, "10.1.2.3"),
              "mss.version=1.0\nmss.clientip=10.1.2.3\nmss.plugins=speed,capacity\nmss.xfer=12500000000\n"
              "capacity.port=1\nmss.download.port=41000\nvoip.maxpps=500\n");
    // The default transfer limit lets 10 Gbit/s run 10 s; the operator's setting replaces it in place.
    EXPECT_EQ(SettingsDocument(limited, "10.1.2.3"),
              "mss.version=1.0\nmss.clientip=10.1.2.3\nmss.plugins=\nmss.xfer=20000000\n");
}

TEST(TestServerContext, CommandLineAcmVersionWins)
{
    HttpServer http;
    ReportStore reports;
    ServerOptions options;
    ServerContext plain(options, http, reports);
    // With no command-line version, a version set by SetAcmCap is what the document shows.
    plain.SetAcmCap("acmver", "1");
    EXPECT_EQ(AcmCapsDocument(plain), "acmver=1\n");
    // Changed only after plain was built; forced is built from the changed options and keeps "0"
    // over the later "1".
    options.acmver = "0";
    ServerContext forced(options, http, reports);
    forced.SetAcmCap("acmver", "1");
    EXPECT_EQ(AcmCapsDocument(forced), "acmver=0\n");
}

class TestServerInProcess : public ::testing::Test {
protected:
    // Every test starts with defaults; a test needing other options calls Start again, which ends
    // the running server first.
    void SetUp() override { Start([](ServerOptions&) {}); }
    // The project's own tests run with the controls on; adjust may change that.
    void Start(const std::function<void(ServerOptions&)>& adjust)
    {
        // The directory is made once per test, so a restart reuses the same database path and
        // root.
        if (dir_.empty()) {
            char dir[] = "/tmp/tarn-server-XXXXXX";
            ASSERT_NE(::mkdtemp(dir), nullptr);
            dir_ = dir;
        }
        // The earlier server is destroyed before the new one is built over the same database file.
        server_.reset();
        ServerOptions options;
        options.listenAddress = "127.0.0.1";
        // Port 0 for HTTP and base 0 for the test ports, so parallel runs never need fixed
        // numbers.
        options.httpPort = 0;
        options.portBase = 0;
        options.dbFile = dir_ + "/reports.db";
        options.root = dir_;
        options.testControls = true;
        // Runs after the defaults above, so it can override any of them.
        adjust(options);
        server_ = std::make_unique<TestServer>(options);
        std::string error;
        // A failed ASSERT returns only from Start: in SetUp the test body is then skipped, but a
        // caller in a test body goes on.
        ASSERT_TRUE(server_->Start(error)) << error;
    }
    void TearDown() override
    {
        // The server is destroyed first, then the database and its two side files are removed so
        // rmdir finds the directory empty.
        server_.reset();
        for (const char* name : {"/reports.db", "/reports.db-wal", "/reports.db-shm"})
            ::unlink((dir_ + name).c_str());
        ::rmdir(dir_.c_str());
    }

    HttpResponse Get(const std::string& path, const std::string& query, const std::string& peer,
                     const std::string& host = "")
    {
        return Send("GET", path, query, peer, host);
    }
    HttpResponse Post(const std::string& path, const std::string& query, const std::string& peer,
                      const std::string& host = "")
    {
        return Send("POST", path, query, peer, host);
    }
    HttpResponse Send(const std::string& method, const std::string& path, const std::string& query,
                      const std::string& peer, const std::string& host,
                      const std::vector<std::pair<std::string, std::string>>& extra = {})
    {
        HttpRequest request;
        request.method = method;
        request.headers = extra;
        request.path = path;
        request.query = query;
        request.peerAddress = peer;
        // An empty host sends no Host header at all; extra headers come before it.
        if (!host.empty()) request.headers.emplace_back("Host", host);
        return server_->Context().Http().Dispatch(request);
    }

    static std::string Header(const HttpResponse& response, const std::string& name)
    {
        // Exact, case-sensitive name match; the first match wins, and an empty string means
        // absent.
        for (const auto& [key, value] : response.headers)
            if (key == name) return value;
        return {};
    }

    std::string dir_;
    std::unique_ptr<TestServer> server_;
};

TEST_F(TestServerInProcess, ControlEndpointsOnlyForLoopbackClients)
{
    EXPECT_NE(server_->HttpPort(), 0);
    // Every report, browser and control path refuses a client outside loopback, whatever the
    // method.
    for (const char* path : {"/tarnserver/reports", "/tarnserver/reports/1", "/tarnserver/ports", "/tarnserver/control",
                             "/tarnserver/", "/tarnserver/reports/1.html", "/tarnserver/reports.csv",
                             "/tarnserver/reports.json", "/tarnserver/reports.css"})
        EXPECT_EQ(Get(path, "", "192.0.2.7").status, 403) << path;
    EXPECT_EQ(Post("/tarnserver/control", "ticket-busy=1", "192.0.2.7").status, 403);
    // The refused POST left the ticket state at its default.
    EXPECT_EQ(TicketAnswer(server_->Context()), "OK,0,y");  // unchanged by the refused call

    // From loopback the same POST applies ticket-busy, and the ticket answer changes to "MAX,0,n".
    EXPECT_EQ(Post("/tarnserver/control", "ticket-busy=1&ticket-delay=50", "127.0.0.1").status, 200);
    EXPECT_EQ(TicketAnswer(server_->Context()), "MAX,0,n");
    EXPECT_EQ(Get("/tarnserver/reports", "", "127.0.0.1").body, "[]\n");
    // A non-numeric report id is a bad request, while a numeric one with no report is not found.
    EXPECT_EQ(Get("/tarnserver/reports/x", "", "127.0.0.1").status, 400);
    EXPECT_EQ(Get("/tarnserver/reports/5", "", "127.0.0.1").status, 404);
}

TEST_F(TestServerInProcess, ReportBrowserRoutes)
{
    StoredReport report;
    report.peer = "127.0.0.1";
    report.plugin = "route";
    report.body = "plugin=route&route.hops=4&detail.console=a%3Cb";
    std::string error;
    // The first report in a fresh store gets id 1, which the paths below rely on.
    ASSERT_TRUE(server_->Context().Reports().Add(report, error)) << error;

    const struct {
        const char* path;
        const char* query;
        int status;
        const char* contentType;
    } cases[] = {
        {"/tarnserver/", "", 200, "text/html; charset=utf-8"},
        {"/tarnserver/", "type=route&testid=1", 200, "text/html; charset=utf-8"},
        {"/tarnserver/",
         "type="
         "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
         400, nullptr},
        {"/tarnserver/", "testid=0", 400, nullptr},
        {"/tarnserver/", "before=x", 400, nullptr},
        {"/tarnserver/reports/1.html", "", 200, "text/html; charset=utf-8"},
        {"/tarnserver/reports/2.html", "", 404, nullptr},
        {"/tarnserver/reports/.html", "", 400, nullptr},
        {"/tarnserver/reports/1.htm", "", 400, nullptr},
        {"/tarnserver/reports/1", "", 200, "application/octet-stream"},
        {"/tarnserver/reports/99999999999999999999", "", 400, nullptr},
        {"/tarnserver/reports.csv", "type=speed", 200, "text/csv; charset=utf-8"},
        {"/tarnserver/reports.json", "", 200, "application/json"},
        {"/tarnserver/reports.css", "", 200, "text/css; charset=utf-8"},
    };
    // Each request carries a loopback Host so the host check passes. Over-long type, testid=0, a
    // non-numeric before, a missing id, a wrong suffix and a 20-digit id are all 400.
    for (const auto& c : cases) {
        HttpResponse response = Get(c.path, c.query, "127.0.0.1", "127.0.0.1:8080");
        EXPECT_EQ(response.status, c.status) << c.path << "?" << c.query;
        if (!c.contentType) continue;
        EXPECT_EQ(response.contentType, c.contentType) << c.path;
        EXPECT_EQ(Header(response, "X-Content-Type-Options"), "nosniff") << c.path;
        std::string policy = Header(response, "Content-Security-Policy");
        // Responses that return a body must carry a policy that starts from default-src 'none' and
        // allows no scripts.
        EXPECT_EQ(policy.rfind("default-src 'none';", 0), 0u) << c.path;
        EXPECT_EQ(policy.find("script-src"), std::string::npos) << c.path;
        EXPECT_EQ(policy.find("unsafe"), std::string::npos) << c.path;
    }
    // The CSV filter keeps route rows and drops them for type=speed.
    EXPECT_NE(Get("/tarnserver/reports.csv", "type=route", "127.0.0.1").body.find(",\"route\",\"route\","),
              std::string::npos);
    EXPECT_EQ(Get("/tarnserver/reports.csv", "type=speed", "127.0.0.1").body.find("route"), std::string::npos);
    // The JSON figures come from the body's route.hops key, with the plugin prefix dropped and the
    // number kept unquoted.
    EXPECT_NE(Get("/tarnserver/reports.json", "type=route", "127.0.0.1").body.find("\"figures\": {\"hops\": 4}"),
              std::string::npos);
    EXPECT_EQ(Get("/tarnserver/reports.json", "type=voip", "127.0.0.1").body, "[]\n");
    // The raw report endpoint returns the stored body byte for byte.
    EXPECT_EQ(Get("/tarnserver/reports/1", "", "127.0.0.1").body, report.body);

    HttpResponse root = Get("/", "", "192.0.2.7");
    // The bare root redirects any client to the start page; /tarnserver without a slash redirects
    // to its index.
    EXPECT_EQ(root.status, 302);
    EXPECT_EQ(Header(root, "Location"), "/vantor/index.html");
    EXPECT_EQ(Header(Get("/tarnserver", "", "127.0.0.1"), "Location"), "/tarnserver/");
}

TEST_F(TestServerInProcess, ReportsRefuseHostNamesTheyDoNotKnow)
{
    // A page of another site, its name pointed at 127.0.0.1, sends that name.
    const struct {
        const char* host;
        int status;
    } cases[] = {
        {"", 200},
        {"127.0.0.1:8080", 200},
        {"198.18.0.1", 200},
        {"localhost:8080", 200},
        {"LocalHost", 200},
        {"[::1]:8080", 200},
        {"attacker.example:8080", 403},
        {"localhost.attacker.example", 403},
        {"[::1", 403},
    };
    // Empty Host, IP literals, localhost in any case and a closed [::1] are accepted. Other names,
    // names that only start with localhost, and an unclosed bracket get 403.
    for (const auto& c : cases)
        for (const char* path : {"/tarnserver/", "/tarnserver/reports", "/tarnserver/reports.csv"})
            EXPECT_EQ(Get(path, "", "127.0.0.1", c.host).status, c.status) << c.host << " " << path;
    // The refusal page names the --allow-host option.
    EXPECT_NE(Get("/tarnserver/", "", "127.0.0.1", "attacker.example").body.find("--allow-host"), std::string::npos);
}

TEST_F(TestServerInProcess, ForcedStatusSparesTheControlEndpoints)
{
    // Forcing a status on the control path itself has no effect, so the control POSTs below still
    // return 200.
    EXPECT_EQ(Post("/tarnserver/control", "force=/tarnserver/control&status=500", "127.0.0.1").status, 200);
    EXPECT_EQ(Post("/tarnserver/control", "force=/vantor/VantorServer/mss&status=503", "127.0.0.1").status, 200);
    // An empty control POST changes nothing and still succeeds.
    EXPECT_EQ(Post("/tarnserver/control", "", "127.0.0.1").status, 200);
    EXPECT_EQ(Get("/vantor/VantorServer/mss", "", "127.0.0.1").status, 503);
    // Status 0 removes the forced status, and the real handler answers again.
    EXPECT_EQ(Post("/tarnserver/control", "force=/vantor/VantorServer/mss&status=0", "127.0.0.1").status, 200);
    EXPECT_EQ(Get("/vantor/VantorServer/mss", "", "127.0.0.1").status, 200);
}

TEST_F(TestServerInProcess, ControlsChangeStateOnlyByPostFromThisServer)
{
    using Headers = std::vector<std::pair<std::string, std::string>>;
    const struct {
        const char* name;
        const char* method;
        const char* host;
        Headers headers;
        int status;
    } cases[] = {
        {"an image tag of another site", "GET", "127.0.0.1:8080", {{"Sec-Fetch-Site", "cross-site"}}, 405},
        {"a plain GET", "GET", "127.0.0.1:8080", {}, 405},
        {"a form of another site", "POST", "127.0.0.1:8080", {{"Origin", "http://attacker.example"}}, 403},
        {"an opaque origin", "POST", "127.0.0.1:8080", {{"Origin", "null"}}, 403},
        {"another port on this machine", "POST", "127.0.0.1:8080", {{"Origin", "http://127.0.0.1:9999"}}, 403},
        {"fetch metadata says another site", "POST", "127.0.0.1:8080", {{"Sec-Fetch-Site", "same-site"}}, 403},
        {"a rebound name", "POST", "attacker.example:8080", {}, 403},
        {"a rebound name with its own origin", "POST", "attacker.example:8080",
         {{"Origin", "http://attacker.example:8080"}}, 403},
        {"this server's own page", "POST", "127.0.0.1:8080",
         {{"Origin", "http://127.0.0.1:8080"}, {"Sec-Fetch-Site", "same-origin"}}, 200},
        {"a script without a page", "POST", "localhost:8080", {}, 200},
    };
    for (const auto& c : cases) {
        // A fresh server per case, so each starts from the "OK,0,y" ticket state.
        Start([](ServerOptions&) {});
        // GET is refused with 405 whatever its headers. A POST needs a known Host, any Origin must
        // equal this server's own origin including its port, and Sec-Fetch-Site, if sent, must be
        // same-origin.
        EXPECT_EQ(Send(c.method, "/tarnserver/control", "ticket-busy=1", "127.0.0.1", c.host, c.headers).status,
                  c.status)
            << c.name;
        // State changes exactly when the call returns 200.
        EXPECT_EQ(TicketAnswer(server_->Context()), c.status == 200 ? "MAX,0,n" : "OK,0,y") << c.name;
    }
    // The read-only ports endpoint also applies the host check, though it takes GET.
    EXPECT_EQ(Get("/tarnserver/ports", "", "127.0.0.1", "attacker.example").status, 403);
    EXPECT_EQ(Get("/tarnserver/ports", "", "127.0.0.1", "127.0.0.1:8080").status, 200);
}

TEST_F(TestServerInProcess, ControlsAbsentUnlessAskedFor)
{
    Start([](ServerOptions& options) { options.testControls = false; });
    // With testControls off both endpoints answer 404, as if absent, and the ticket state stays at
    // its default.
    EXPECT_EQ(Post("/tarnserver/control", "ticket-busy=1", "127.0.0.1").status, 404);
    EXPECT_EQ(Get("/tarnserver/ports", "", "127.0.0.1").status, 404);
    EXPECT_EQ(TicketAnswer(server_->Context()), "OK,0,y");
}

TEST_F(TestServerInProcess, AnyStartPageHostOpensNoReportsOrControls)
{
    // "*" lets any page run tests; it does not name this server.
    Start([](ServerOptions& options) { options.allowedHosts = {"*"}; });
    // "*" does not add unknown names to the hosts allowed to read reports or use the controls.
    for (const char* path : {"/tarnserver/", "/tarnserver/reports", "/tarnserver/ports"})
        EXPECT_EQ(Get(path, "", "127.0.0.1", "attacker.example").status, 403) << path;
    EXPECT_EQ(Post("/tarnserver/control", "ticket-busy=1", "127.0.0.1", "attacker.example").status, 403);
    Start([](ServerOptions& options) { options.allowedHosts = {"*", "tests.example"}; });
    // A name given in allowedHosts is accepted in any letter case and with a port.
    EXPECT_EQ(Get("/tarnserver/reports", "", "127.0.0.1", "Tests.Example:8080").status, 200);
}

}  // namespace

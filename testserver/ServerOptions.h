// Command line and environment settings of tarn-testserver.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "testserver/ConnectionLimits.h"

namespace tarnserver {

// An IPv4 network in host byte order; a single address has mask 0xffffffff.
struct ClientNetwork {
    uint32_t address = 0;
    uint32_t mask = 0;
};

struct ServerOptions {
    std::string listenAddress = "127.0.0.1";
    uint16_t httpPort = 8080;
    std::string root;                           // static files under /vantor/; empty: the repo's web/
    std::string dbFile = "tarn-testserver.db";  // a path, sqlite:PATH or a postgresql:// URI
    std::string instance;                       // name stored with each report; empty: host:port
    // Retention: reports older than this many days go, then the oldest past the
    // total body size (0: no bound).
    int64_t retainDays = 90;
    int64_t retainBytes = 1LL << 30;
    std::string updatesDir;  // /appupdates/ files; empty: none served

    // Start page: hosts (the page's "dh=") that may run tests; "*" accepts any.
    std::vector<std::string> allowedHosts = {"127.0.0.1", "localhost"};
    std::string maysiteMark = "*";  // "*" or "-" after the host

    // Clients besides loopback ones that may read the stored reports.
    std::vector<ClientNetwork> reportsAllow;
    bool reportsAllowAny = false;
    // Clients besides loopback ones that may read /metrics.
    std::vector<ClientNetwork> metricsAllow;
    bool metricsAllowAny = false;

    int ticketDelayMs = 0;
    bool ticketBusy = false;
    std::string ticketBusyText = "MAX,0,n";

    std::string rtapass = "tarn-testserver";
    bool sipChallenge = false;  // SIP responder answers 407 first, then checks the digest
    std::string acmver;         // hex; empty: no acmver line

    // Settings document lines that override or add to the generated ones.
    std::vector<std::pair<std::string, std::string>> settings;
    // Ports per settings key; portBase -1 = responder defaults, 0 = free ports.
    std::map<std::string, uint16_t> ports;
    int portBase = -1;
    std::string portsFile;

    // Firewall test: ports that open requests may open (0-0: none), how many at once, for how long.
    int firewallFirstPort = 0;
    int firewallLastPort = 0;
    int firewallMaxOpen = 16;
    int firewallMaxOpenMs = 120000;
    // Deterministic VoIP impairment for tests: every k-th packet lost (0: none),
    // and ms of delay per packet number, repeated.
    uint32_t voipDropEvery = 0;
    std::vector<uint32_t> voipDelayPattern;

    std::map<std::string, int> forcedStatus;  // exact path -> HTTP status
    // /tarnserver/control and /tarnserver/ports exist only when asked for (tests, run.sh).
    bool testControls = false;
    // Reports one client address may post per minute (as a burst, then evenly); 0: no limit.
    int reportsPerMinute = 60;
    // HTTP-mode speed uploads (createupload) one client address may hold at once.
    int uploadsPerAddress = 128;
    // Socket buffer of the speed responders' socket-protocol connections, both
    // directions (0: the kernel's autotuned default); for like-with-like benchmarks.
    int speedBufferBytes = 0;
    // Largest report body (the one route that takes a body into memory), and
    // the memory that all bodies in flight share.
    size_t maxBodyBytes = 16 * 1024 * 1024;
    size_t bodyBudgetBytes = 64 * 1024 * 1024;
    // Deadlines, rate floor and connection shares of every listener.
    ConnectionLimits connectionLimits;
    bool verbose = false;
    bool exitWithParent = false;  // for test harnesses: no strays

    // One-shot commands instead of serving.
    bool listReports = false;
    int64_t reportBodyId = 0;
    bool showHelp = false;
};

// Environment TARN_TESTSERVER_* first, so that the command line overrides it.
void ApplyEnvironment(ServerOptions& options);
// False with a message in error on a malformed command line.
bool ParseCommandLine(int argc, const char* const* argv, ServerOptions& options, std::string& error);
const char* UsageText();
// A decimal number within low..high and nothing else.
bool ParseInt(const std::string& text, long long low, long long high, long long& value);
// "ADDR[/BITS],..." or "*" for --reports-allow; false with a message in error.
bool ParseClientList(const std::string& text, std::vector<ClientNetwork>& networks, bool& any, std::string& error);
// Report bodies are users' data: loopback clients (127.0.0.0/8, which only
// this machine can send from) and the --reports-allow clients may read them.
bool IsLoopbackClient(const std::string& peerAddress);
bool MayReadReports(const ServerOptions& options, const std::string& peerAddress);
bool MayReadMetrics(const ServerOptions& options, const std::string& peerAddress);
// Whether a Host header names this server: an address literal, localhost or
// an --allow-host name. A page of another site whose name was pointed at this
// machine sends its own name. "*" opens the start page only, so it counts
// here never. An empty header (not a browser) passes.
bool NamesThisServer(const ServerOptions& options, const std::string& hostHeader);
// The page folder for the running binary: see DefaultRootFor.
std::string DefaultRoot();
// The page folder for a binary at exePath: <prefix>/share/tarn/web beside an
// installed <prefix>/bin, else the repo's web/ above a build directory, else "web".
std::string DefaultRootFor(const std::string& exePath);

}  // namespace tarnserver

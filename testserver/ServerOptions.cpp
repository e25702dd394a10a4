/*
 * Turns environment variables and command-line arguments into a ServerOptions value, and answers
 * the access questions asked of it later. ApplyEnvironment and ParseCommandLine share the parsing
 * helpers and the kLimitSettings table, so a numeric limit has the same field and bounds from
 * either source. A bad environment value is skipped, sometimes with a note on stderr, while a bad
 * argument stops parsing with a message. Client allow lists are stored as masked address/mask
 * pairs that MayReadReports and MayReadMetrics match, and both always admit loopback peers.
 * DefaultRootFor finds the web directory relative to the executable.
 */
#include "testserver/ServerOptions.h"
#include "testserver/VoipResponder.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace tarnserver {

namespace {

bool ParseListen(const std::string& text, ServerOptions& options, std::string& error)
{
    size_t colon = text.rfind(':');
    long long port = 0;
    if (colon == std::string::npos || colon == 0 || !ParseInt(text.substr(colon + 1), 0, 65535, port)) {
        error = "--listen wants ADDR:PORT, got '" + text + "'";
        return false;
    }
    options.listenAddress = text.substr(0, colon);
    options.httpPort = static_cast<uint16_t>(port);
    return true;
}

// Comma-separated items with empty ones dropped: "a,,b," gives {"a","b"} and "" gives an empty
// list. The loop runs while start <= size, so a final item without a trailing comma is still
// taken.
std::vector<std::string> SplitList(const std::string& text)
{
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) items.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

// Splits at the first '=', so the value may itself hold '=': "a=b=c" gives key "a" and value
// "b=c". A missing '=' or an empty key fails; an empty value is accepted.
bool SplitKeyValue(const std::string& text, std::string& key, std::string& value)
{
    size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    key = text.substr(0, eq);
    value = text.substr(eq + 1);
    return true;
}

// Both ends must be 1-65535, and the second end's lower bound is the first, so "10-5" fails. The
// fields are written only after both ends parse.
bool ParsePortRange(const std::string& text, ServerOptions& options)
{
    size_t dash = text.find('-');
    long long first = 0, last = 0;
    if (dash == std::string::npos || !ParseInt(text.substr(0, dash), 1, 65535, first) ||
        !ParseInt(text.substr(dash + 1), first, 65535, last))
        return false;
    options.firewallFirstPort = static_cast<int>(first);
    options.firewallLastPort = static_cast<int>(last);
    return true;
}

bool ParseIpv4(const std::string& text, uint32_t& address)
{
    return ParseDottedAddress(text, address);
}

// Numeric limits that the environment and the command line both set.
struct LimitSetting {
    const char* option;
    const char* variable;
    long long low;
    long long high;
    // Completes messages of the form "<name> wants <text>".
    const char* wants;
    // Stores an already range-checked value into its field of options.
    void (*apply)(ServerOptions&, long long);
};

// Each row is found by FindLimitSetting for options and walked by ApplyEnvironment for variables,
// so adding a row makes a new limit settable both ways.
const LimitSetting kLimitSettings[] = {
    {"--head-timeout", "TARN_TESTSERVER_HEAD_TIMEOUT", 100, 600000, "milliseconds",
     [](ServerOptions& o, long long v) { o.connectionLimits.headTimeoutMs = static_cast<int>(v); }},
    {"--idle-timeout", "TARN_TESTSERVER_IDLE_TIMEOUT", 100, 600000, "milliseconds",
     [](ServerOptions& o, long long v) { o.connectionLimits.idleTimeoutMs = static_cast<int>(v); }},
    {"--min-rate", "TARN_TESTSERVER_MIN_RATE", 0, 1LL << 30, "bytes per second (0 = no floor)",
     [](ServerOptions& o, long long v) { o.connectionLimits.minRate = static_cast<size_t>(v); }},
    {"--rate-window", "TARN_TESTSERVER_RATE_WINDOW", 100, 600000, "milliseconds",
     [](ServerOptions& o, long long v) { o.connectionLimits.rateWindowMs = static_cast<int>(v); }},
    {"--per-address", "TARN_TESTSERVER_PER_ADDRESS", 1, 100000, "a connection count",
     [](ServerOptions& o, long long v) { o.connectionLimits.perAddress = static_cast<size_t>(v); }},
    {"--max-connections", "TARN_TESTSERVER_MAX_CONNECTIONS", 1, 100000, "a connection count",
     [](ServerOptions& o, long long v) { o.connectionLimits.maxConnections = static_cast<size_t>(v); }},
    {"--max-body", "TARN_TESTSERVER_MAX_BODY", 1, std::numeric_limits<int>::max(), "a byte count",
     [](ServerOptions& o, long long v) { o.maxBodyBytes = static_cast<size_t>(v); }},
    {"--body-budget", "TARN_TESTSERVER_BODY_BUDGET", 1, 1LL << 40, "a byte count",
     [](ServerOptions& o, long long v) { o.bodyBudgetBytes = static_cast<size_t>(v); }},
};

// Exact, case-sensitive match on the option name; nullptr lets ParseCommandLine fall through to
// its remaining branches.
const LimitSetting* FindLimitSetting(const std::string& option)
{
    for (const LimitSetting& setting : kLimitSettings)
        if (option == setting.option) return &setting;
    return nullptr;
}

// "ADDR[/BITS],..." of trusted proxies; "*" is refused, as every client could then name any address.
bool ParseProxyList(const std::string& text, std::vector<std::pair<uint32_t, uint32_t>>& proxies, std::string& error)
{
    // Parses into a local list so nothing reaches proxies when the text fails. Any message from
    // ParseClientList is replaced by a proxy-specific one, and a "*" among addresses is refused
    // too.
    std::vector<ClientNetwork> networks;
    bool any = false;
    if (!ParseClientList(text, networks, any, error) || any) {
        error = "--trusted-proxy wants IPv4 addresses or ADDR/BITS networks, got '" + text + "'";
        return false;
    }
    for (const ClientNetwork& network : networks)
        proxies.emplace_back(network.address, network.mask);
    return true;
}

bool IsSafeSettingText(const std::string& text)
{
    // A line break would smuggle extra lines into the settings document.
    return text.find_first_of("\r\n") == std::string::npos;
}

}  // namespace

// Reads TARN_TESTSERVER_* variables into options, treating an unset or empty variable as absent.
// An invalid value leaves its field as it was; the allow lists, trusted proxies and limit table
// print a line on stderr, the rest stay silent.
void ApplyEnvironment(ServerOptions& options)
{
    auto env = [](const char* name) -> const char* {
        const char* value = std::getenv(name);
        return value && *value ? value : nullptr;
    };
    // ignored swallows ParseListen's message, so a bad TARN_TESTSERVER_LISTEN is dropped without
    // notice.
    std::string ignored;
    long long number = 0;
    if (const char* v = env("TARN_TESTSERVER_LISTEN")) ParseListen(v, options, ignored);
    if (const char* v = env("TARN_TESTSERVER_ROOT")) options.root = v;
    if (const char* v = env("TARN_TESTSERVER_DB")) options.dbFile = v;
    if (const char* v = env("TARN_TESTSERVER_INSTANCE")) options.instance = v;
    // number is reused across checks; each field is assigned only inside its own successful
    // ParseInt.
    if (const char* v = env("TARN_TESTSERVER_RETAIN_DAYS"); v && ParseInt(v, 0, 100000, number))
        options.retainDays = number;
    if (const char* v = env("TARN_TESTSERVER_RETAIN_BYTES");
        v && ParseInt(v, 0, std::numeric_limits<int64_t>::max(), number))
        options.retainBytes = number;
    if (const char* v = env("TARN_TESTSERVER_METRICS_ALLOW")) {
        std::string error;
        // ParseClientList appends to whatever list options already holds and only ever sets the
        // any flag.
        if (!ParseClientList(v, options.metricsAllow, options.metricsAllowAny, error))
            std::fprintf(stderr, "tarn-testserver: TARN_TESTSERVER_METRICS_ALLOW ignored: %s\n", error.c_str());
    }
    if (const char* v = env("TARN_TESTSERVER_ALLOW_HOSTS")) options.allowedHosts = SplitList(v);
    if (const char* v = env("TARN_TESTSERVER_TICKET_DELAY");
        v && ParseInt(v, 0, std::numeric_limits<int>::max(), number))
        options.ticketDelayMs = static_cast<int>(number);
    // A malformed range leaves both firewall ports as they were, with no message.
    if (const char* v = env("TARN_TESTSERVER_FIREWALL_PORTS")) ParsePortRange(v, options);
    if (const char* v = env("TARN_TESTSERVER_FIREWALL_MAX_OPEN"); v && ParseInt(v, 1, 1024, number))
        options.firewallMaxOpen = static_cast<int>(number);
    if (const char* v = env("TARN_TESTSERVER_FIREWALL_MAX_TIME"); v && ParseInt(v, 1, 3600000, number))
        options.firewallMaxOpenMs = static_cast<int>(number);
    // Any value other than exactly "0" turns the switch on, so "false" or "no" also enable it.
    if (const char* v = env("TARN_TESTSERVER_TICKET_BUSY")) options.ticketBusy = std::string(v) != "0";
    if (const char* v = env("TARN_TESTSERVER_REPORTS_ALLOW")) {
        std::string error;
        if (!ParseClientList(v, options.reportsAllow, options.reportsAllowAny, error))
            std::fprintf(stderr, "tarn-testserver: TARN_TESTSERVER_REPORTS_ALLOW ignored: %s\n", error.c_str());
    }
    if (const char* v = env("TARN_TESTSERVER_SPEED_BUFFER"); v && ParseInt(v, 0, 64 * 1024 * 1024, number))
        options.speedBufferBytes = static_cast<int>(number);
    if (const char* v = env("TARN_TESTSERVER_REPORT_RATE"); v && ParseInt(v, 0, 1000000, number))
        options.reportsPerMinute = static_cast<int>(number);
    if (const char* v = env("TARN_TESTSERVER_UPLOADS_PER_ADDRESS"); v && ParseInt(v, 1, 4096, number))
        options.uploadsPerAddress = static_cast<int>(number);
    if (const char* v = env("TARN_TESTSERVER_SIP_CHALLENGE")) options.sipChallenge = std::string(v) != "0";
    if (const char* v = env("TARN_TESTSERVER_TRUSTED_PROXIES")) {
        std::string error;
        if (!ParseProxyList(v, options.connectionLimits.proxies, error))
            std::fprintf(stderr, "tarn-testserver: TARN_TESTSERVER_TRUSTED_PROXIES ignored: %s\n", error.c_str());
    }
    // Runs last, after the variables above; a bad value is reported with what that variable wants.
    for (const LimitSetting& setting : kLimitSettings) {
        const char* v = env(setting.variable);
        if (!v) continue;
        if (ParseInt(v, setting.low, setting.high, number))
            setting.apply(options, number);
        else
            std::fprintf(stderr, "tarn-testserver: %s ignored: wants %s\n", setting.variable, setting.wants);
    }
}

// Walks argv from index 1. An option starting with "--" may carry its value after '='
// ("--port=a=1" gives option "--port" and value "a=1"); otherwise the value is the next argument.
// The first bad or unknown argument sets error and returns false, leaving options holding whatever
// was applied before it.
bool ParseCommandLine(int argc, const char* const* argv, ServerOptions& options, std::string& error)
{
    // These flags make the first use of a list option replace any list already in options, while
    // later uses of the same option append to it.
    bool hostsGiven = false;
    bool reportsAllowGiven = false;
    bool metricsAllowGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool inlineValue = false;
        // Only "--" options are split, so -h and -v never take an inline value.
        if (arg.rfind("--", 0) == 0) {
            size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                inlineValue = true;
            }
        }
        // next consumes argv[i+1] by advancing the loop index, so the value is not read again as
        // an option. An inline value, even an empty one, is returned as is.
        auto next = [&](std::string& out) {
            if (inlineValue) {
                out = value;
                return true;
            }
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        long long number = 0;
        std::string text;

        if (arg == "--help" || arg == "-h") {
            options.showHelp = true;
        } else if (arg == "--listen") {
            if (!next(text) || !ParseListen(text, options, error)) return false;
        } else if (arg == "--root") {
            if (!next(options.root)) return false;
        } else if (arg == "--updates") {
            if (!next(options.updatesDir)) return false;
        } else if (arg == "--db") {
            if (!next(options.dbFile)) return false;
        } else if (arg == "--allow-host") {
            if (!next(text)) return false;
            if (!hostsGiven) options.allowedHosts.clear();
            hostsGiven = true;
            for (auto& host : SplitList(text))
                options.allowedHosts.push_back(host);
        } else if (arg == "--reports-allow") {
            if (!next(text)) return false;
            if (!reportsAllowGiven) {
                options.reportsAllow.clear();
                options.reportsAllowAny = false;
            }
            reportsAllowGiven = true;
            if (!ParseClientList(text, options.reportsAllow, options.reportsAllowAny, error)) return false;
        } else if (arg == "--maysite-mark") {
            if (!next(text)) return false;
            if (text != "*" && text != "-") {
                error = "--maysite-mark is '*' or '-'";
                return false;
            }
            options.maysiteMark = text;
        } else if (arg == "--ticket-delay") {
            if (!next(text) || !ParseInt(text, 0, std::numeric_limits<int>::max(), number)) {
                error = "--ticket-delay wants milliseconds";
                return false;
            }
            options.ticketDelayMs = static_cast<int>(number);
        } else if (arg == "--ticket-busy") {
            options.ticketBusy = true;
        } else if (arg == "--ticket-busy-text") {
            if (!next(options.ticketBusyText)) return false;
        } else if (arg == "--sip-challenge") {
            options.sipChallenge = true;
        } else if (arg == "--rtapass") {
            if (!next(options.rtapass)) return false;
        } else if (arg == "--acmver") {
            if (!next(text)) return false;
            // Non-empty, with digits and a-f in either case only: "1A0" passes, "0x1A" fails on
            // the 'x'.
            if (text.empty() || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
                error = "--acmver wants a hexadecimal number";
                return false;
            }
            options.acmver = text;
        } else if (arg == "--setting") {
            std::string key;
            std::string val;
            // The line-break check covers the whole KEY=VALUE text. Repeated keys are kept as
            // separate pairs in argument order.
            if (!next(text) || !SplitKeyValue(text, key, val) || !IsSafeSettingText(text)) {
                error = "--setting wants KEY=VALUE on one line";
                return false;
            }
            options.settings.emplace_back(key, val);
        } else if (arg == "--port") {
            std::string key;
            std::string val;
            // Port 0 is valid and asks for any free port; a repeated key keeps the last value.
            if (!next(text) || !SplitKeyValue(text, key, val) || !ParseInt(val, 0, 65535, number)) {
                error = "--port wants KEY=PORT";
                return false;
            }
            options.ports[key] = static_cast<uint16_t>(number);
        } else if (arg == "--port-base") {
            if (!next(text) || !ParseInt(text, 0, 65535, number)) {
                error = "--port-base wants 0 or a port number";
                return false;
            }
            // Only 0 or a positive base can come from here, selecting those two PortFor modes.
            options.portBase = static_cast<int>(number);
        } else if (arg == "--ports-file") {
            if (!next(options.portsFile)) return false;
        } else if (arg == "--force-status") {
            std::string key;
            std::string val;
            // Keyed by the exact path. Status must be 100-599, which also keeps it nonzero, since
            // ServerContext uses 0 for none.
            if (!next(text) || !SplitKeyValue(text, key, val) || !ParseInt(val, 100, 599, number)) {
                error = "--force-status wants PATH=STATUS";
                return false;
            }
            options.forcedStatus[key] = static_cast<int>(number);
        } else if (arg == "--firewall-ports") {
            if (!next(text) || !ParsePortRange(text, options)) {
                error = "--firewall-ports wants FIRST-LAST within 1-65535";
                return false;
            }
        } else if (arg == "--firewall-max-open") {
            if (!next(text) || !ParseInt(text, 1, 1024, number)) {
                error = "--firewall-max-open wants 1 to 1024";
                return false;
            }
            options.firewallMaxOpen = static_cast<int>(number);
        } else if (arg == "--firewall-max-time") {
            if (!next(text) || !ParseInt(text, 1, 3600000, number)) {
                error = "--firewall-max-time wants milliseconds up to 3600000";
                return false;
            }
            options.firewallMaxOpenMs = static_cast<int>(number);
        } else if (arg == "--voip-drop-every") {
            if (!next(text) || !ParseInt(text, 0, 1000000, number)) {
                error = "--voip-drop-every wants a packet count (0 = none)";
                return false;
            }
            options.voipDropEvery = static_cast<uint32_t>(number);
        } else if (arg == "--voip-delay-pattern") {
            if (!next(text) || !ParseVoipDelayPattern(text, options.voipDelayPattern)) {
                error = "--voip-delay-pattern wants milliseconds separated by commas";
                return false;
            }
        } else if (arg == "--speed-buffer") {
            if (!next(text) || !ParseInt(text, 0, 64 * 1024 * 1024, number)) {
                error = "--speed-buffer wants a byte count (0 = the kernel's default)";
                return false;
            }
            options.speedBufferBytes = static_cast<int>(number);
        } else if (arg == "--trusted-proxy") {
            // Networks accumulate across repeated --trusted-proxy options.
            if (!next(text) || !ParseProxyList(text, options.connectionLimits.proxies, error)) {
                if (error.empty()) error = "--trusted-proxy needs a value";
                return false;
            }
        } else if (arg == "--report-rate") {
            if (!next(text) || !ParseInt(text, 0, 1000000, number)) {
                error = "--report-rate wants reports per minute (0 = no limit)";
                return false;
            }
            options.reportsPerMinute = static_cast<int>(number);
        } else if (arg == "--uploads-per-address") {
            if (!next(text) || !ParseInt(text, 1, 4096, number)) {
                error = "--uploads-per-address wants 1 to 4096";
                return false;
            }
            options.uploadsPerAddress = static_cast<int>(number);
        } else if (arg == "--test-controls") {
            options.testControls = true;
        } else if (const LimitSetting* setting = FindLimitSetting(arg)) {
            if (!next(text) || !ParseInt(text, setting->low, setting->high, number)) {
                error = arg + " wants " + setting->wants;
                return false;
            }
            setting->apply(options, number);
        } else if (arg == "--verbose" || arg == "-v") {
            options.verbose = true;
        } else if (arg == "--exit-with-parent") {
            options.exitWithParent = true;
        } else if (arg == "--instance") {
            if (!next(options.instance)) return false;
            // The length is counted in bytes of the string.
            if (options.instance.empty() || options.instance.size() > 128) {
                error = "--instance wants a name of 1 to 128 characters";
                return false;
            }
        } else if (arg == "--retain-days") {
            if (!next(text) || !ParseInt(text, 0, 100000, number)) {
                error = "--retain-days wants a number of days (0: no bound)";
                return false;
            }
            options.retainDays = number;
        } else if (arg == "--retain-bytes") {
            if (!next(text) || !ParseInt(text, 0, std::numeric_limits<int64_t>::max(), number)) {
                error = "--retain-bytes wants a byte count (0: no bound)";
                return false;
            }
            options.retainBytes = number;
        } else if (arg == "--metrics-allow") {
            if (!next(text)) return false;
            if (!metricsAllowGiven) {
                options.metricsAllow.clear();
                options.metricsAllowAny = false;
            }
            metricsAllowGiven = true;
            if (!ParseClientList(text, options.metricsAllow, options.metricsAllowAny, error)) return false;
        } else if (arg == "--list-reports") {
            options.listReports = true;
        } else if (arg == "--report-body") {
            // Report ids start at 1, so 0 and negatives fail.
            if (!next(text) || !ParseInt(text, 1, std::numeric_limits<int64_t>::max(), number)) {
                error = "--report-body wants a report id";
                return false;
            }
            options.reportBodyId = number;
        } else {
            error = "unknown option '" + arg + "'";
            return false;
        }
    }
    return true;
}

// The defaults named here are plain text, not read from ServerOptions, so they change only when
// this text is edited.
const char* UsageText()
{
    return "usage: tarn-testserver [options]\n"
           "  --listen ADDR:PORT       HTTP address (default 127.0.0.1:8080)\n"
           "  --root DIR               files served under /vantor/ (default: the repo's web/)\n"
           "  --updates DIR            serve /appupdates/<app>/<platform>/ version.txt and application from DIR\n"
           "  --db FILE | sqlite:FILE | postgresql://...  report store: a SQLite file (default\n"
           "                           tarn-testserver.db) or a PostgreSQL database shared by several servers\n"
           "  --instance NAME          this server's name, stored with each report (default host:port)\n"
           "  --retain-days N          delete reports older than N days (default 90; 0: keep)\n"
           "  --retain-bytes N         delete the oldest reports past N bytes of bodies (default 1 GiB; 0: no bound)\n"
           "  --metrics-allow ADDR[/BITS][,..]  clients besides loopback ones that may read /metrics (* = any)\n"
           "  --allow-host HOST[,..]   start-page hosts that may test (default 127.0.0.1,localhost; * = any)\n"
           "  --maysite-mark * | -     mark after the host in the start-page answer (default *)\n"
           "  --reports-allow ADDR[/BITS][,..]  clients besides loopback ones that may read the\n"
           "                           stored reports and the report browser at /tarnserver/ (* = any)\n"
           "  --ticket-delay MS        delay the ticket asks for (default 0)\n"
           "  --ticket-busy            answer every ticket request with the busy text\n"
           "  --ticket-busy-text TEXT  busy answer (default MAX,0,n)\n"
           "  --sip-challenge          SIP responder asks for digest credentials (407) first\n"
           "  --rtapass TEXT           rtapass document\n"
           "  --acmver HEX             acmver line of the ACM capabilities document\n"
           "  --setting KEY=VALUE      add or override a settings document line\n"
           "  --port KEY=PORT          port of one responder (0 = any free port)\n"
           "  --port-base N            0: every responder on a free port; N: ports from N up\n"
           "  --ports-file FILE        write the ready line's JSON to FILE\n"
           "  --force-status PATH=CODE answer that exact path with that status\n"
           "  --report-rate N          reports per minute from one client address (default 60, 0 = no limit)\n"
           "  --uploads-per-address N  HTTP speed uploads one client address may hold at once (default 128)\n"
           "  --test-controls          serve /tarnserver/control (POST) and /tarnserver/ports to loopback clients\n"
           "  --firewall-ports A-B     ports the firewall test may have opened (default: none)\n"
           "  --firewall-max-open N    firewall ports open at once (default 16)\n"
           "  --firewall-max-time MS   longest time a firewall port stays open (default 120000)\n"
           "  --voip-drop-every K      VoIP packets K-1, 2K-1, ... are lost in both directions\n"
           "  --voip-delay-pattern MS,.. VoIP packet n is delayed by the (n mod count)-th value\n"
           "  --speed-buffer BYTES     socket buffers of the speed test ports (default: the kernel's)\n"
           "  --max-body BYTES         largest report body (default 16777216)\n"
           "  --body-budget BYTES      request bodies in memory at once, all connections (default 67108864)\n"
           "  --head-timeout MS        a request head must arrive whole within MS of its first byte (default 10000)\n"
           "  --idle-timeout MS        wait for a request's first byte, new or kept-alive connection (default 60000)\n"
           "  --min-rate BYTES         bytes/s a body, response or test stream must move (default 1024; 0 = none)\n"
           "  --rate-window MS         the rate is judged over windows of MS (default 10000)\n"
           "  --per-address N          connections per client address on each port (default 192)\n"
           "  --max-connections N      connections on each port in all (default 1024)\n"
           "  --trusted-proxy ADDR[/BITS][,..]  proxies whose X-Forwarded-For names the client\n"
           "  --verbose                log every request to stderr\n"
           "  --exit-with-parent       stop when the starting process ends\n"
           "  --list-reports           print the stored reports as JSON and exit\n"
           "  --report-body ID         write one report's body to stdout and exit\n";
}

// Runs strtoll in base 10 with errno cleared first, so an overflow (ERANGE) is caught. The whole
// text must be consumed: "12a" fails on the 'a', and "" fails before parsing. Leading whitespace
// and a sign are accepted, as strtoll allows. value is written only on success.
bool ParseInt(const std::string& text, long long low, long long high, long long& value)
{
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
    value = parsed;
    return true;
}

// Checks every item before touching networks, so a failure leaves networks and any unchanged. "*"
// sets any; other items are an address with an optional /BITS (default 32). A list with no address
// and no "*", such as ",", fails.
bool ParseClientList(const std::string& text, std::vector<ClientNetwork>& networks, bool& any, std::string& error)
{
    std::vector<ClientNetwork> parsed;
    bool star = false;
    for (const std::string& item : SplitList(text)) {
        if (item == "*") {
            star = true;
            continue;
        }
        size_t slash = item.find('/');
        ClientNetwork network;
        long long bits = 32;
        if (!ParseIpv4(item.substr(0, slash), network.address) ||
            (slash != std::string::npos && !ParseInt(item.substr(slash + 1), 0, 32, bits))) {
            error = "--reports-allow wants IPv4 addresses, ADDR/BITS networks or *, got '" + item + "'";
            return false;
        }
        // Bits 0 is handled apart because shifting a 32-bit value by 32 is undefined; /24 gives
        // 0xffffff00.
        network.mask = bits == 0 ? 0 : 0xffffffffu << (32 - bits);
        network.address &= network.mask;
        parsed.push_back(network);
    }
    if (parsed.empty() && !star) {
        error = "--reports-allow wants at least one address or *";
        return false;
    }
    networks.insert(networks.end(), parsed.begin(), parsed.end());
    // any is only ever set here, never cleared.
    any = any || star;
    return true;
}

// True when the text parses as IPv4 and its top eight bits equal 127; any other text, IPv6
// included, is not loopback here.
bool IsLoopbackClient(const std::string& peerAddress)
{
    uint32_t address = 0;
    return ParseIpv4(peerAddress, address) && (address >> 24) == 127;
}

namespace {

// A peer passes if any is set or it is loopback. Otherwise it fails if it does not parse as IPv4,
// and passes only if it falls in a stored network. For a /16 entry, the peer is masked with
// 0xffff0000 and compared with the stored masked address.
bool ClientListed(const std::vector<ClientNetwork>& networks, bool any, const std::string& peerAddress)
{
    if (any || IsLoopbackClient(peerAddress)) return true;
    uint32_t address = 0;
    if (!ParseIpv4(peerAddress, address)) return false;
    for (const ClientNetwork& network : networks)
        if ((address & network.mask) == network.address) return true;
    return false;
}

}  // namespace

bool MayReadReports(const ServerOptions& options, const std::string& peerAddress)
{
    return ClientListed(options.reportsAllow, options.reportsAllowAny, peerAddress);
}

bool MayReadMetrics(const ServerOptions& options, const std::string& peerAddress)
{
    return ClientListed(options.metricsAllow, options.metricsAllowAny, peerAddress);
}

// Accepts an empty Host header, a bracketed IPv6 literal with its closing bracket, any IPv4
// literal and "localhost". Any other name must equal an allowedHosts entry, ignoring case.
bool NamesThisServer(const ServerOptions& options, const std::string& hostHeader)
{
    if (hostHeader.empty()) return true;
    if (hostHeader[0] == '[') return hostHeader.find(']') != std::string::npos;  // an IPv6 literal
    // Cuts off the port at the first colon: "Example.Org:8080" is compared as "Example.Org".
    const std::string host = hostHeader.substr(0, hostHeader.find(':'));
    auto sameNoCase = [&host](const std::string& name) {
        // tolower takes the char through unsigned char, since passing a negative value is
        // undefined.
        return name.size() == host.size() && std::equal(name.begin(), name.end(), host.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
               });
    };
    uint32_t ignored = 0;
    if (ParseIpv4(host, ignored) || sameNoCase("localhost")) return true;
    return std::any_of(options.allowedHosts.begin(), options.allowedHosts.end(), sameNoCase);
}

// readlink adds no terminator, so its returned length builds the string. On failure the empty path
// makes DefaultRootFor return "web".
std::string DefaultRoot()
{
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    return DefaultRootFor(n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string());
}

// Looks first for the installed layout, then for a web directory in the executable's directory or
// up to two of its parents. The relative "web" is the fallback.
std::string DefaultRootFor(const std::string& exePath)
{
    auto isDirectory = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    std::string path = exePath;
    size_t slash = path.rfind('/');
    // No directory part, as with a bare name or an empty path, leaves nothing to search from.
    if (slash == std::string::npos) return "web";
    path.erase(slash);
    // Installed: <prefix>/bin/tarn-testserver -> <prefix>/share/tarn/web
    std::string installed = path.substr(0, path.rfind('/')) + "/share/tarn/web";
    if (isDirectory(installed)) return installed;
    // Build tree: <repo>/build/tarn-testserver -> <repo>/web
    for (int up = 0; up < 3; ++up) {
        std::string candidate = path + "/web";
        // Only a web directory with a testserver entry beside it counts:
        // "/src/repo/build/tarn-testserver" finds "/src/repo/web" on the second pass.
        if (isDirectory(candidate) && ::access((path + "/testserver").c_str(), F_OK) == 0) return candidate;
        slash = path.rfind('/');
        // Stops before the root instead of erasing the leading slash.
        if (slash == std::string::npos || slash == 0) break;
        path.erase(slash);
    }
    return "web";
}

}  // namespace tarnserver

/*
 * Turns the tarn-cli command line into CliOptions, checks test names and --set values against the
 * test key table, and builds each test's specification string. A Session then asks the agent,
 * through AgentLink, to confirm the server's start page, and stops with the unreachable status if
 * it cannot. If it can, the chosen tests run one at a time. Each test's agent messages are sorted
 * by their code/type key into a TestRun. Output is a human summary, CSV rows, a JSON document or a
 * JSON stream, and optionally a Prometheus file. RunCli then stops and joins the agent's own
 * threads.
 */
#include "cli/Cli.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <set>

#include "CorvaneAPI/Config.h"
#include "agent/AgentStop.h"
#include "agent/KVRTest.h"
#include "agent/KVRTestInstance.h"
#include "agent/Log.h"
#include "agent/TestKeys.h"
#include "cli/AgentLink.h"
#include "cli/Json.h"
#include "cli/Output.h"

namespace {

// The page's Start series.
const std::vector<std::string> AllSeries = {"speed", "voip", "route"};
// The longest wait for the start page's answer.
constexpr auto CONFIRM_WAIT = std::chrono::seconds(30);

bool KnownTest(const std::string& name)
{
    // A test name is known only if the key table lists it as a test type.
    for (const std::string& t : TestKeyTypes())
        if (t == name) return true;
    return false;
}

// Text for error messages and help: numeric keys show lowest..highest, e.g. 1..10; choice keys
// show "one of" and the raw bar-separated list.
std::string Range(const TestKey& key)
{
    if (key.numeric) return std::to_string(key.lowest) + ".." + std::to_string(key.highest);
    return key.choices ? std::string("one of ") + key.choices : "text";
}

// Exact match against one '|'-separated entry: for "yes|no" and "no", "yes" fails, from moves to
// 4, and the last entry "no" matches.
bool Choice(const char* choices, const std::string& value)
{
    std::string list = choices;
    size_t from = 0;
    for (;;) {
        const size_t bar = list.find('|', from);
        if (list.substr(from, bar == std::string::npos ? std::string::npos : bar - from) == value) return true;
        if (bar == std::string::npos) return false;
        from = bar + 1;
    }
}

// Each --set against every chosen test that has the key: a key no chosen test
// has, or a value outside a range, is a usage error that names key and range.
bool CheckSets(const CliOptions& options, std::string& error)
{
    // Keys are checked in the order they were first given, so the first bad --set is the one
    // reported.
    for (const std::string& key : options.setOrder) {
        const std::string& value = options.sets.at(key);
        // '&' would split the value in the specification that CliTestSpec joins with '&'.
        if (value.find_first_of("&,") != std::string::npos) {
            error = "--set " + key + ": a value cannot hold '&' or ','";
            return false;
        }
        bool known = false;
        for (const std::string& test : options.tests) {
            const TestKey* row = FindTestKey(test, key);
            if (!row) continue;
            known = true;
            int number = 0;
            // Numeric keys need a whole number within range, choice keys need a listed entry, and
            // plain text keys accept anything.
            const bool fits = row->numeric ? ParseWholeNumber(value, number) && number >= row->lowest &&
                                                 number <= row->highest
                              : row->choices ? Choice(row->choices, value)
                                             : true;
            // An empty value always passes; CliTestSpec then leaves the key out entirely instead
            // of using its default.
            if (!fits && !value.empty()) {
                error = "--set " + key + "=" + value + ": " + key + " of " + test + " is " +
                        (row->numeric ? "a whole number in " : "") + Range(*row);
                return false;
            }
        }
        // A key only has to exist for one chosen test; tests without it ignore it.
        if (!known) {
            std::string names;
            for (const std::string& test : options.tests) names += (names.empty() ? "" : ", ") + test;
            error = "--set " + key + ": no such key for " + names + " (see --help for the keys)";
            return false;
        }
    }
    return true;
}

std::string Trim(const std::string& server)
{
    // "host" alone takes the default port: the start page is asked with both.
    if (server.find(':') == std::string::npos) return server + ":8080";
    return server;
}

bool ValidServer(const std::string& server)
{
    const size_t colon = server.rfind(':');
    if (colon == 0 || colon == std::string::npos || colon + 1 >= server.size()) return false;
    int port = 0;
    if (!ParseWholeNumber(server.substr(colon + 1), port) || port < 1 || port > 65535) return false;
    // Host characters are limited to letters, digits, '.' and '-'.
    for (char c : server.substr(0, colon))
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return false;
    return true;
}

double WallSeconds()
{
    // Wall-clock time, for timestamps and the session id; the test durations use the steady clock
    // instead.
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Writes the whole text and flushes: a reader of a stream sees each line as it happens.
void Emit(FILE* out, const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

// One run of tarn-cli. It owns the AgentLink for all its tests and holds the options by reference,
// so they must outlive it; progress lines go to err only when err is a terminal.
class Session {
public:
    Session(const CliOptions& o, FILE* out, FILE* err) : options(o), out(out), err(err), tty(isatty(fileno(err)))
    {}

    int Run();

private:
    bool Confirm(std::string& why);
    FinishedTest RunOne(const std::string& test);
    void Progress(const std::string& test, const AgentMessage& m, int& lastPercent);
    void StreamEvent(const std::string& event, Json::Members members);
    void ClearProgress();
    bool WriteProm(const std::vector<FinishedTest>& tests, std::string& error);

    const CliOptions& options;
    FILE* out;
    FILE* err;
    bool tty;
    // Set while a progress line sits on err, so ClearProgress erases it before other output.
    bool progressShown = false;
    AgentLink link;
    std::string startTime;
    std::string sid;
};

void Session::StreamEvent(const std::string& event, Json::Members members)
{
    if (!options.jsonStream) return;
    members.insert(members.begin(), {"event", Json::Str(event)});
    // Rounds the time to milliseconds: 1.23456 s becomes round(1234.56) / 1000 = 1.235.
    members.emplace_back("time", Json::Num(std::round(WallSeconds() * 1000) / 1000));
    Emit(out, Json::Object(members) + "\n");
}

void Session::ClearProgress()
{
    // A carriage return followed by ANSI erase-to-end-of-line clears the progress line in place.
    if (progressShown) Emit(err, "\r\033[K");
    progressShown = false;
}

void Session::Progress(const std::string& test, const AgentMessage& m, int& lastPercent)
{
    int percent = 0;
    // field1 begins with a three-digit percent, e.g. "045..." gives 45, and the key map that
    // follows it holds the detail.
    if (m.field1.size() < 3 || !ParseWholeNumber(m.field1.substr(0, 3), percent)) return;
    if (percent == lastPercent) return;  // the agent repeats an unchanged figure every second
    lastPercent = percent;
    const std::string detail = m.field1.substr(3);
    const auto values = KeyMap(detail);
    Json::Members event = {{"test", Json::Str(test)}, {"percent", Json::Int(percent)}};
    // Speed-like tests say their current rate in kbit/s.
    for (const char* key : {"cbw", "bw"}) {
        auto it = values.find(key);
        int kbps = 0;
        if (it != values.end() && ParseWholeNumber(it->second, kbps) && kbps >= 0) {
            event.emplace_back("bits_per_second", Json::Num(kbps * 1000.0));
            break;
        }
    }
    StreamEvent("progress", event);
    if (tty) {
        Emit(err, "\r\033[K" + test + ": " + std::to_string(percent) + " %");
        progressShown = true;
    }
}

bool Session::Confirm(std::string& why)
{
    // As a page asks: the server and its start page; the dispatcher turns it into the start-page check.
    link.Send("10", options.server, "/vantor/index.html?dh=" + options.server);
    const auto deadline = std::chrono::steady_clock::now() + CONFIRM_WAIT;
    AgentMessage m;
    // Messages that are neither a confirmation nor a failure are skipped, and the wait continues
    // until the shared 30 s deadline.
    while (link.Next(m, deadline)) {
        const std::string key = m.Key();
        // A 200/01 or 201/01 answer confirms only when its field1 starts with "v=".
        if ((key == "200/01" || key == "201/01") && m.field1.rfind("v=", 0) == 0) return true;
        if (key == "504/01" || key == "505/01" || key == "510/01" || key == "504/01" || m.code == "500") {
            why = m.field1;
            return false;
        }
    }
    why = "no answer from the test server's start page within " + std::to_string(CONFIRM_WAIT.count()) + " s";
    return false;
}

FinishedTest Session::RunOne(const std::string& test)
{
    FinishedTest f;
    TestRun& run = f.run;
    run.type = test;
    run.spec = CliTestSpec(options, test, sid);
    // A bidirectional route test sends two reports, and the run is told to expect both.
    if (test == "route" && KeyMap(run.spec)["bidirectional"] == "yes") run.expectedReports = 2;
    StreamEvent("start", {{"test", Json::Str(test)}, {"spec", Json::Str(run.spec)}});
    const auto began = std::chrono::steady_clock::now();
    link.StartTest(run.spec);
    int lastPercent = -1;
    std::vector<std::string> audits;
    for (;;) {
        AgentMessage m;
        // Waits in 500 ms slices. TestEnded is true only once the thread is done and the queue is
        // empty, so messages still queued are read before the loop ends.
        if (!link.Next(m, std::chrono::steady_clock::now() + std::chrono::milliseconds(500))) {
            if (link.TestEnded()) break;
            continue;
        }
        const std::string key = m.Key();
        if (key == "101/00") {
            // A head with field starts 020 and 000 but no text parses to an empty field1, yet
            // still marks the start.
            if (!m.field1.empty() || m.text.compare(14, 6, "020000") == 0) run.started = true;
        } else if (key == "104/01") {
            Progress(test, m, lastPercent);
        } else if (key == "106/01") {
            run.completing = true;
        } else if (key == "107/01") {
            run.results.push_back(m.field1);
        } else if (key == "150/01") {
            // Audit texts lose a leading "&ad=" and are later joined with blank lines.
            audits.push_back(m.field1.rfind("&ad=", 0) == 0 ? m.field1.substr(4) : m.field1);
        } else if (key == "120/01") {
            run.reportIds.push_back(KeyMap(m.field1));
        } else if (key == "400/01" || key == "500/01") {
            run.errors.push_back(m.field1);
            // Every error is recorded. Only the first one that arrives before the test has both
            // started and reached 106/01 becomes the failure text.
            if (!run.started || !run.completing) {
                if (run.failed.empty()) run.failed = m.field1;
            }
        } else if (key == "102/01") {
            // An unknown test type overrides any earlier failure text.
            run.failed = "the agent does not know this test type";
        }
    }
    ClearProgress();
    for (size_t i = 0; i < audits.size(); ++i) run.audit += (i ? "\n\n" : "") + audits[i];
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    f.outcome = TestOutcome(run);
    f.headlines = TestHeadlines(run);
    // A zero outcome code is streamed as JSON null.
    if (!f.outcome.complete)
        StreamEvent("error", {{"test", Json::Str(test)},
                              {"code", f.outcome.code ? Json::Int(f.outcome.code) : Json::Null()},
                              {"text", Json::Str(f.outcome.text)}});
    return f;
}

bool Session::WriteProm(const std::vector<FinishedTest>& tests, std::string& error)
{
    // A textfile collector may read at any moment: it sees the old file or the new one, whole.
    const std::string temporary = options.promFile + ".tmp." + std::to_string(getpid());
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << PromText(options.server, tests, WallSeconds());
        file.flush();
        // The stream's state is checked after the flush, so a failed write removes the partial
        // temporary file.
        if (!file) {
            error = "cannot write " + temporary;
            std::remove(temporary.c_str());
            return false;
        }
    }
    // The file is closed before the rename, and the rename replaces the old file in one step, so a
    // reader never sees a partial file.
    if (std::rename(temporary.c_str(), options.promFile.c_str()) != 0) {
        error = "cannot rename " + temporary + " to " + options.promFile;
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

int Session::Run()
{
    const double started = WallSeconds();
    startTime = IsoTime(started);
    // The session id is "cli-" plus the start time in milliseconds, and every test's specification
    // carries it.
    sid = "cli-" + std::to_string(static_cast<long long>(started * 1000));
    Json::Members head = {{"schema", Json::Int(CLI_JSON_SCHEMA)},
                          {"server", Json::Str(options.server)},
                          {"start_time", Json::Str(startTime)}};
    std::vector<std::string> names;
    for (const std::string& t : options.tests) names.push_back(Json::Str(t));
    if (options.jsonStream) {
        Json::Members begin = head;
        begin.emplace_back("tests", Json::Array(names));
        StreamEvent("start", begin);
    }

    std::string why;
    // No test runs unless the start page confirms; the streamed events and the JSON document still
    // report the unreachable status, with an empty test list.
    if (!Confirm(why)) {
        std::fprintf(err, "tarn-cli: the test server %s is not reachable or not confirmed: %s\n",
                     options.server.c_str(), why.c_str());
        StreamEvent("error", {{"test", Json::Null()}, {"code", Json::Null()}, {"text", Json::Str(why)}});
        StreamEvent("end", {{"exit_status", Json::Int(CLI_UNREACHABLE)}});
        if (options.json) {
            Json::Members doc = head;
            doc.emplace_back("exit_status", Json::Int(CLI_UNREACHABLE));
            doc.emplace_back("error", Json::Str(why));
            doc.emplace_back("tests", "[]");
            Emit(out, Json::Object(doc) + "\n");
        }
        return CLI_UNREACHABLE;
    }

    std::vector<FinishedTest> finished;
    // The CSV header is written once, before any test rows.
    if (options.csv) Emit(out, CsvHeader());
    for (const std::string& test : options.tests) {
        const std::string time = IsoTime(WallSeconds());
        FinishedTest f = RunOne(test);
        // Exactly one format, or the human summary, writes each test's result to out as soon as
        // the test ends.
        if (options.jsonStream)
            StreamEvent("result", {{"test", Json::Str(test)}, {"result", TestJson(f)}});
        else if (options.csv)
            Emit(out, CsvRow(time, options.server, f));
        else if (!options.json)
            Emit(out, HumanSummary(f));
        // In the machine formats, failures are also written to err, which keeps out parseable.
        if (!f.outcome.complete && (options.json || options.jsonStream || options.csv))
            std::fprintf(err, "tarn-cli: %s failed: %s\n", test.c_str(), f.outcome.text.c_str());
        finished.push_back(std::move(f));
    }

    int status = CLI_PASSED;
    for (const FinishedTest& f : finished)
        if (!f.outcome.complete) status = CLI_TEST_FAILED;
    if (!options.promFile.empty()) {
        std::string error;
        if (!WriteProm(finished, error)) {
            std::fprintf(err, "tarn-cli: %s\n", error.c_str());
            // A failed Prometheus write turns a pass into a failure but leaves an earlier failure
            // status as it is.
            if (status == CLI_PASSED) status = CLI_TEST_FAILED;
        }
    }
    if (options.json) {
        Json::Members doc = head;
        doc.emplace_back("exit_status", Json::Int(status));
        std::vector<std::string> tests;
        for (const FinishedTest& f : finished) tests.push_back(TestJson(f));
        doc.emplace_back("tests", Json::Array(tests));
        Emit(out, Json::Object(doc) + "\n");
    }
    StreamEvent("end", {{"exit_status", Json::Int(status)}});
    return status;
}

}  // namespace

std::string CliUsage()
{
    std::string text =
        "Usage: tarn-cli [options] TEST...\n"
        "Runs Tarn's network tests against a test server from a terminal or a script.\n"
        "\n"
        "TEST is one of speed, efficiency, capacity, voip, route, firewall, dhcp,\n"
        "or all (the page's Start series: speed, voip and route).\n"
        "\n"
        "Options:\n"
        "  --server HOST[:PORT]  the test server's HTTP address (default 127.0.0.1:8080)\n"
        "  --set KEY=VALUE       a test key, as in the page's Advanced form (repeatable);\n"
        "                        it applies to every chosen test that has the key\n"
        "  --json                one JSON document at the end\n"
        "  --json-stream         one JSON object per line as the tests run\n"
        "  --csv                 one CSV row per test, in the page history's columns\n"
        "  --prom FILE           headline figures as Prometheus gauges, written atomically\n"
        "  --help                this text\n"
        "  --version             the version\n"
        "\n"
        "Exit status:\n"
        "  0  every test passed\n"
        "  1  a test failed (for example the server answered its ticket busy)\n"
        "  2  usage error: unknown test or key, or a value outside its range\n"
        "  3  the test server cannot be reached or confirmed\n"
        "\n"
        "Keys (the form's value; range):\n";
    // The key list comes from the same table that --set is checked against; a range is shown only
    // for numeric and choice keys.
    for (const std::string& test : TestKeyTypes()) {
        text += "  " + test + ":\n";
        for (const TestKey* key : TestKeysOf(test)) {
            text += "    " + std::string(key->key) + "=" + key->formDefault;
            if (key->numeric || key->choices) text += "  (" + Range(*key) + ")";
            text += "\n";
        }
    }
    return text;
}

bool ParseCliOptions(int argc, char** argv, CliOptions& options, std::string& error)
{
    std::vector<std::string> tests;
    bool formatChosen = false;
    // Only one of the three output formats may be chosen; a second one is a usage error.
    auto chooseFormat = [&](bool& flag) {
        if (formatChosen) {
            error = "choose one of --json, --json-stream and --csv";
            return false;
        }
        formatChosen = flag = true;
        return true;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Accepts "--opt=value" or takes the next argument, which it consumes by advancing i.
        auto value = [&](std::string& into) {
            const size_t eq = arg.find('=');
            if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
                into = arg.substr(eq + 1);
                return true;
            }
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            into = argv[++i];
            return true;
        };
        // Cutting at '=' lets "--server=x", "--prom=x" and "--set=K=V" match their option names.
        const std::string name = arg.substr(0, arg.find('='));
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg == "--json") {
            if (!chooseFormat(options.json)) return false;
        } else if (arg == "--json-stream") {
            if (!chooseFormat(options.jsonStream)) return false;
        } else if (arg == "--csv") {
            if (!chooseFormat(options.csv)) return false;
        } else if (name == "--server") {
            std::string server;
            if (!value(server)) return false;
            options.server = Trim(server);
            if (!ValidServer(options.server)) {
                error = "--server " + server + ": HOST[:PORT] with a host name or address and a port 1..65535";
                return false;
            }
        } else if (name == "--prom") {
            if (!value(options.promFile)) return false;
            if (options.promFile.empty()) {
                error = "--prom needs a file name";
                return false;
            }
        } else if (name == "--set") {
            std::string pair;
            if (!value(pair)) return false;
            const size_t eq = pair.find('=');
            if (eq == std::string::npos || eq == 0) {
                error = "--set " + pair + ": KEY=VALUE expected";
                return false;
            }
            const std::string key = pair.substr(0, eq);
            // A repeated key keeps its first place in the order while the last value wins.
            if (!options.sets.count(key)) options.setOrder.push_back(key);
            options.sets[key] = pair.substr(eq + 1);
        } else if (arg.rfind("-", 0) == 0) {
            error = "unknown option " + arg;
            return false;
        } else if (arg == "all") {
            tests.insert(tests.end(), AllSeries.begin(), AllSeries.end());
        } else if (KnownTest(arg)) {
            tests.push_back(arg);
        } else {
            error = "unknown test " + arg + " (speed, efficiency, capacity, voip, route, firewall, dhcp or all)";
            return false;
        }
    }
    // Help and version skip the test-name requirement, but errors in earlier arguments still fail.
    if (options.help || options.version) return true;
    if (tests.empty()) {
        error = "name at least one test";
        return false;
    }
    // A test named twice runs once, where it was first named.
    std::set<std::string> seen;
    for (const std::string& t : tests)
        if (seen.insert(t).second) options.tests.push_back(t);
    return CheckSets(options, error);
}

std::string CliTestSpec(const CliOptions& options, const std::string& test, const std::string& sid)
{
    std::string spec = "testtype=" + test;
    for (const TestKey* key : TestKeysOf(test)) {
        auto set = options.sets.find(key->key);
        const std::string value = set != options.sets.end() ? set->second : key->formDefault;
        if (!value.empty()) spec += "&" + std::string(key->key) + "=" + value;
    }
    return spec + "&testto=" + options.server + "&sid=" + sid;
}

int RunCli(int argc, char** argv, FILE* out, FILE* err)
{
    CliOptions options;
    std::string error;
    if (!ParseCliOptions(argc, argv, options, error)) {
        std::fprintf(err, "tarn-cli: %s\nTry 'tarn-cli --help'.\n", error.c_str());
        return CLI_USAGE;
    }
    // Help takes precedence over version when both are given.
    if (options.help) {
        Emit(out, CliUsage());
        return CLI_PASSED;
    }
    if (options.version) {
        Emit(out, "tarn-cli " + KVRTestInstance::GetVersionString() + "\n");
        return CLI_PASSED;
    }
    // The agent's own files stay out of the user's working directory.
    EnableLogFile(0);
    SetDataDirectory(nullptr);
    Session session(options, out, err);
    const int status = session.Run();
    // The start page's relay threads are joined before the process ends.
    RequestAgentStop();
    JoinOwnedThreads();
    ClearAgentStop();
    return status;
}

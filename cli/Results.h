#pragma once
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// "a=1&b=2" (also with a leading "&") as ordered pairs; a value runs to the next "&".
std::vector<std::pair<std::string, std::string>> KeyValues(const std::string& text);
// The first value of each key, as the agent's own lookup sees it.
std::map<std::string, std::string> KeyMap(const std::string& text);

// What one test sent a page client, gathered until its thread ended.
struct TestRun {
    std::string type;
    std::string spec;
    bool started = false;     // the start message came
    bool completing = false;  // results follow; later warnings leave it complete
    std::vector<std::string> results;  // result texts, in order
    std::vector<std::string> errors;   // failure and warning texts
    std::string failed;                // the text that failed it, if any
    std::vector<std::map<std::string, std::string>> reportIds;
    std::string audit;
    size_t expectedReports = 1;
    double seconds = 0;  // wall time of the test
};

// A figure with the page's headline key, in the page's units (Mbit/s, ms, %).
struct Headlines {
    std::map<std::string, double> figures;
    std::map<std::string, std::string> notes;
    std::map<std::string, std::string> grades;  // the latency-under-load grades ("lul_grade", "lul_down_grade", ..)
};

// Latency under load of one speed direction, in µs as the agent sends them;
// a figure the agent could not give is unset.
struct LoadLatency {
    std::string dir;  // "d" or "u"
    std::optional<double> idle, loaded, p90, p99, increase, rpm, probes, failed, idleProbes, idleFailed, tcp;
    std::string grade;  // "A+" .. "F", or "" for none
};
// The directions of a speed test that ran with probes.
std::vector<LoadLatency> LoadLatencies(const std::vector<std::string>& results);
// ms as the page shows them: one decimal below 10 ms, whole ms above; "+" on a signed increase.
std::string FormatLoadMs(double ms, bool signedValue = false);
// The per-direction figures of the page's history, in its CSV column order:
// key (e.g. "lul_down_loaded_ms"), and the value in ms, counts or the grade; "" when none.
std::vector<std::pair<std::string, std::string>> LoadLatencyColumns(const Headlines& headlines);

// The page's headline figures of a test and their notes.
Headlines TestHeadlines(const TestRun& run);

// Outcome as the page states it: complete, or failed with its text.
struct Outcome {
    bool complete = false;
    std::string text;  // why it failed
    int code = 0;      // the agent's test error code when the text is one of its failure texts
};
Outcome TestOutcome(const TestRun& run);

// The page's headline keys in display order, with their labels and kinds.
struct HeadlineKind {
    const char* key;
    const char* label;
    const char* kind;  // rate, ms, pct, mos, count, yesno
};
const std::vector<HeadlineKind>& HeadlineKinds();
// A headline value as the page shows it ("94.2 Mbit/s", "12.5 ms").
std::string FormatHeadline(const std::string& key, double value);

// One parsed route trace: its address and hops (cells as the agent sends them).
struct RouteTrace {
    std::string direction;
    std::string address;
    std::vector<std::vector<std::string>> hops;
};
RouteTrace ParseRoute(const std::string& text);

// Firewall ports with the state the page gives them (open, blocked, refused).
struct FirewallPort {
    std::string port;
    std::string protocol;
    std::string state;
};
std::vector<FirewallPort> FirewallPorts(const std::string& result, const std::string& audit);

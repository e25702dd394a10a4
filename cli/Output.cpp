/*
 * Turns finished tests into four outputs: a JSON object per test, a text summary for people, CSV
 * rows under a matching header, and Prometheus exposition text. A test's raw result texts are
 * split into key/value maps, and Figures picks a builder for each test type. The builders use Add,
 * so only figures that parse are written, each multiplied by its scale. BaseFigures maps headline
 * keys to metric names and units, and both the JSON headline and the Prometheus samples use it.
 * CsvHeader and CsvRow walk HeadlineKinds and LoadLatencyColumns in the same order, which keeps
 * each cell under its column.
 */
#include "cli/Output.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <tuple>

#include "cli/Json.h"

namespace {

// ok comes back false, with 0, when the key is missing, its text is empty or "error", characters
// follow the number (as in "12ms"), or the value is infinite or NaN.
double Number(const std::map<std::string, std::string>& values, const std::string& key, bool& ok)
{
    ok = false;
    auto it = values.find(key);
    if (it == values.end() || it->second.empty() || it->second == "error") return 0;
    char* end = nullptr;
    const double v = std::strtod(it->second.c_str(), &end);
    if (end == it->second.c_str() || *end != '\0' || !std::isfinite(v)) return 0;
    ok = true;
    return v;
}

// Adds key: value * scale when the result text has a usable figure (the agent's
// -1 stands for none where the figure cannot be negative).
void Add(Json::Members& out, const std::string& name, const std::map<std::string, std::string>& values,
         const std::string& key, double scale, bool negativeOk = false)
{
    bool ok = false;
    const double v = Number(values, key, ok);
    // A bw of "95000" with scale 1000 gives bits_per_second 95000000. A bw of -1 is dropped unless
    // negativeOk is set.
    if (ok && (negativeOk || v >= 0)) out.emplace_back(name, Json::Num(v * scale));
}

// Sum of a comma-separated list of numbers; false when there is none.
bool ListSum(const std::map<std::string, std::string>& values, const std::string& key, double& sum, size_t& count)
{
    auto it = values.find(key);
    sum = 0;
    count = 0;
    if (it == values.end() || it->second.empty() || it->second == "error") return false;
    size_t from = 0;
    const std::string& list = it->second;
    // The loop runs while from <= size so that the text after the last comma is read. Empty items
    // are skipped: "10,,20," sums to 30 with count 2. One item that is not a number makes the
    // whole list fail.
    while (from <= list.size()) {
        size_t end = list.find(',', from);
        if (end == std::string::npos) end = list.size();
        const std::string item = list.substr(from, end - from);
        if (!item.empty()) {
            char* stop = nullptr;
            const double v = std::strtod(item.c_str(), &stop);
            if (stop == item.c_str() || *stop != '\0') return false;
            sum += v;
            ++count;
        }
        from = end + 1;
    }
    return count > 0;
}

std::string Lower(std::string text)
{
    // Only ASCII letters change, so the result does not depend on the locale.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The result texts of a speed-like test, one per direction that has figures: a
// direction that fails sends the one before again, or a text without figures.
std::vector<std::map<std::string, std::string>> Directions(const std::vector<std::string>& results)
{
    std::vector<std::map<std::string, std::string>> out;
    std::set<std::string> seen;
    for (std::string text : results) {
        // Only the first "&init=01" is removed, all 8 characters of it, before the text is parsed.
        if (const size_t init = text.find("&init=01"); init != std::string::npos) text.erase(init, 8);
        auto values = KeyMap(text);
        if (!values.count("bw")) continue;
        if (!values.count("dir")) values["dir"] = "d";  // the efficiency test has one direction
        // Only the first text for each direction is kept: with results for d, d and u, the second
        // d is dropped.
        if (!seen.insert(values["dir"]).second) continue;
        out.push_back(std::move(values));
    }
    return out;
}

// Latency under load of one direction, in seconds.
std::string LoadLatencyJson(const LoadLatency& l)
{
    // Absent figures are left out. The timing fields are scaled by 1e-6, so an idle of 25000
    // becomes 0.025. grade is always written and is null when it is empty.
    Json::Members out;
    auto add = [&](const char* name, const std::optional<double>& v, double scale) {
        if (v) out.emplace_back(name, Json::Num(*v * scale));
    };
    add("idle_median_seconds", l.idle, 1e-6);
    add("loaded_median_seconds", l.loaded, 1e-6);
    add("loaded_p90_seconds", l.p90, 1e-6);
    add("loaded_p99_seconds", l.p99, 1e-6);
    add("increase_seconds", l.increase, 1e-6);
    out.emplace_back("grade", l.grade.empty() ? Json::Null() : Json::Str(l.grade));
    add("rpm", l.rpm, 1);
    add("probes", l.probes, 1);
    add("failed_probes", l.failed, 1);
    add("idle_probes", l.idleProbes, 1);
    add("idle_failed_probes", l.idleFailed, 1);
    add("tcp_info_rtt_seconds", l.tcp, 1e-6);
    return Json::Object(out);
}

// Speed and efficiency: one object per direction, iperf3's names where the figure is the same.
Json::Members SpeedFigures(const std::vector<std::string>& results)
{
    Json::Members out;
    std::map<std::string, std::string> last;
    // The load latencies are parsed once for all directions, then matched to each direction by its
    // dir key below.
    const std::vector<LoadLatency> load = LoadLatencies(results);
    for (const auto& v : Directions(results)) {
        const auto dir = v.find("dir");
        // Only a dir of "u" counts as upload. Any other value, including the "d" that Directions
        // fills in, is download.
        const std::string name = dir != v.end() && dir->second == "u" ? "upload" : "download";
        Json::Members d;
        Add(d, "bits_per_second", v, "bw", 1000);
        double sum = 0;
        size_t count = 0;
        if (ListSum(v, "dtb", sum, count)) d.emplace_back("bytes", Json::Num(sum));
        double last_ms = 0;
        // ListSum here only checks that the list parses. The sum is not used; the last item gives
        // the duration, so "1000,2000,10000" yields 10 seconds.
        if (ListSum(v, "dtt", last_ms, count)) {
            // The data times are offsets from the start: the last one is the duration.
            auto it = v.find("dtt");
            const size_t comma = it->second.rfind(',');
            d.emplace_back("seconds", Json::Num(std::strtod(it->second.c_str() + (comma == std::string::npos ? 0 : comma + 1), nullptr) / 1000));
        }
        // The server's TCP statistics: packets it sent again.
        Add(d, "retransmits", v, "pktretran", 1);
        Add(d, "line_bits_per_second", v, "line", 1000);
        // A qos of 98 becomes 0.98.
        Add(d, "qos", v, "qos", 0.01);
        Add(d, "percentile_bits_per_second", v, "rbrmbps", 1000);
        Add(d, "longest_pause", v, "mp", 0.001);
        Add(d, "average_pause", v, "ap", 0.001);
        Add(d, "sessions", v, "sktused", 1);
        if (auto t = v.find("type"); t != v.end()) d.emplace_back("transport", Json::Str(t->second));
        Add(d, "min_rtt", v, "rmin", 0.001);
        Add(d, "mean_rtt", v, "ravg", 0.001);
        Add(d, "max_rtt", v, "rmax", 0.001);
        const std::string dirKey = name == "upload" ? "u" : "d";
        for (const LoadLatency& l : load)
            if (l.dir == dirKey) d.emplace_back("latency_under_load", LoadLatencyJson(l));
        out.emplace_back(name, Json::Object(d));
        // last ends up holding the final direction kept, and the whole-test round trip below reads
        // from it.
        last = v;
    }
    // The round trip of the whole test, as the last direction states it.
    Add(out, "min_rtt", last, "rmin", 0.001);
    Add(out, "mean_rtt", last, "ravg", 0.001);
    Add(out, "max_rtt", last, "rmax", 0.001);
    return out;
}

Json::Members CapacityFigures(const std::vector<std::string>& results)
{
    Json::Members out;
    for (const auto& v : Directions(results)) {
        const auto dir = v.find("dir");
        Json::Members d;
        Add(d, "bits_per_second", v, "bw", 1000);
        Add(d, "qos", v, "qos", 0.01);
        Add(d, "packet_bytes", v, "fps", 1);
        Add(d, "packets_per_second", v, "pps", 1);
        // Unlike the speed test, "up" counts as upload here as well as "u".
        out.emplace_back(dir != v.end() && (dir->second == "up" || dir->second == "u") ? "upload" : "download",
                         Json::Object(d));
    }
    return out;
}

Json::Members VoipFigures(const std::string& text)
{
    // Only the last result text is read. The keys are fixed names, plus each direction's prefix.
    const auto v = KeyMap(text);
    Json::Members out;
    Add(out, "min_rtt", v, "rttmin", 0.001);
    Add(out, "mean_rtt", v, "rttav", 0.001);
    Add(out, "max_rtt", v, "rttmax", 0.001);
    // There are two passes: upload reads keys such as upavgjit and mos, and download reads
    // dwavgjit and dmos.
    for (const auto& [name, prefix, mos] : {std::tuple<const char*, const char*, const char*>{"upload", "up", "mos"},
                                           {"download", "dw", "dmos"}}) {
        const std::string p = prefix;
        Json::Members d;
        // negativeOk keeps negative values here, so a -1 from the text is written as -0.001 rather
        // than dropped.
        Add(d, "jitter", v, p + "avgjit", 0.001, true);
        Add(d, "max_jitter", v, p + "maxjit", 0.001, true);
        Add(d, "lost_ratio", v, p + "loss", 0.01, true);
        Add(d, "in_order_ratio", v, p + "order", 0.01, true);
        Add(d, "discarded_ratio", v, p + "disc", 0.01, true);
        Add(d, "mos", v, mos, 1, true);
        out.emplace_back(name, Json::Object(d));
    }
    Json::Members sip;
    Add(sip, "register_seconds", v, "reg", 0.001);
    Add(sip, "invite_seconds", v, "inv", 0.001);
    Add(sip, "bye_seconds", v, "bye", 0.001);
    if (auto alg = v.find("alg"); alg != v.end()) sip.emplace_back("alg", Json::Str(alg->second));
    // The sip object is always added, even when none of its figures are present.
    out.emplace_back("sip", Json::Object(sip));
    Add(out, "lines", v, "lines", 1);
    return out;
}

// There is one trace per result text, each with its hops in the order ParseRoute gives them.
Json::Members RouteFigures(const std::vector<std::string>& results)
{
    Json::Members out;
    std::vector<std::string> traces;
    for (const std::string& text : results) {
        const RouteTrace t = ParseRoute(text);
        std::vector<std::string> hops;
        // Cells 0, 1 and 3 through 7 are read: hop, address, average, max, min, loss and name.
        // Cell 2 is not used.
        for (const auto& cells : t.hops) {
            Json::Members hop;
            hop.emplace_back("hop", Json::Str(cells[0]));
            hop.emplace_back("address", Json::Str(cells[1]));
            Json::Members figures;
            const std::map<std::string, std::string> row = {
                {"avg", cells[3]}, {"max", cells[4]}, {"min", cells[5]}, {"loss", cells[6]}};
            Add(hop, "mean_rtt", row, "avg", 0.001);
            Add(hop, "max_rtt", row, "max", 0.001);
            Add(hop, "min_rtt", row, "min", 0.001);
            Add(hop, "lost_ratio", row, "loss", 0.01);
            hop.emplace_back("name", Json::Str(cells[7]));
            hops.push_back(Json::Object(hop));
        }
        // A trace counts as reached when its last hop's address equals the trace's address. With
        // no hops it is false.
        const bool reached = !t.hops.empty() && t.hops.back()[1] == t.address;
        traces.push_back(Json::Object({{"direction", Json::Str(t.direction)},
                                       {"address", Json::Str(t.address)},
                                       {"reached", Json::Bool(reached)},
                                       {"hops", Json::Array(hops)}}));
    }
    out.emplace_back("traces", Json::Array(traces));
    return out;
}

Json::Members FirewallFigures(const TestRun& run)
{
    // The port list comes from the last result text together with run.audit. With no results, an
    // empty text is used.
    const auto ports = FirewallPorts(run.results.empty() ? "" : run.results.back(), run.audit);
    Json::Members out;
    // The three states start at zero so each one appears even when no port has it. The map writes
    // them in key order: blocked, open, refused. A state outside these three adds its own count.
    std::map<std::string, int> counts = {{"open", 0}, {"blocked", 0}, {"refused", 0}};
    std::vector<std::string> list;
    for (const FirewallPort& p : ports) {
        ++counts[p.state];
        list.push_back(Json::Object({{"port", Json::Str(p.port)},
                                     {"protocol", Json::Str(Lower(p.protocol))},
                                     {"state", Json::Str(p.state)}}));
    }
    for (const auto& [state, n] : counts) out.emplace_back(state, Json::Int(n));
    out.emplace_back("ports", Json::Array(list));
    return out;
}

Json::Members DhcpFigures(const std::string& text)
{
    const auto v = KeyMap(text);
    Json::Members out;
    // offered appears only when ip is exactly "1" or "0". Any other value leaves it out.
    if (auto ip = v.find("ip"); ip != v.end() && (ip->second == "1" || ip->second == "0"))
        out.emplace_back("offered", Json::Bool(ip->second == "1"));
    if (auto it = v.find("optrec"); it != v.end()) out.emplace_back("options", Json::Str(it->second));
    return out;
}

std::string Figures(const FinishedTest& t)
{
    const TestRun& run = t.run;
    const std::string last = run.results.empty() ? "" : run.results.back();
    // Speed and efficiency share one builder. voip and dhcp read only the last result, and an
    // unknown type gets an empty object.
    if (run.type == "speed" || run.type == "efficiency") return Json::Object(SpeedFigures(run.results));
    if (run.type == "capacity") return Json::Object(CapacityFigures(run.results));
    if (run.type == "voip") return Json::Object(VoipFigures(last));
    if (run.type == "route") return Json::Object(RouteFigures(run.results));
    if (run.type == "firewall") return Json::Object(FirewallFigures(run));
    if (run.type == "dhcp") return Json::Object(DhcpFigures(last));
    return "{}";
}

std::string CsvCell(const std::string& text)
{
    // Quotes are added only when the text holds a quote, comma, CR or LF. Inner quotes are
    // doubled, so a"b,c becomes "a""b,c".
    if (text.find_first_of("\",\n\r") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// A figure as JavaScript's String(number) writes it, as the page's CSV has it.
std::string PlainNumber(double value)
{
    // With %.15g, 95.5 prints as 95.5 and 100 as 100, with no trailing zeros.
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

std::string NotesText(const Headlines& h)
{
    std::string text;
    // The notes follow HeadlineKinds order, not the map's order, and are joined as "key: note;
    // key: note".
    for (const auto& kind : HeadlineKinds()) {
        auto it = h.notes.find(kind.key);
        if (it == h.notes.end()) continue;
        if (!text.empty()) text += "; ";
        text += it->first + ": " + it->second;
    }
    return text;
}

std::string PromLabelValue(const std::string& text)
{
    std::string out;
    // Backslash, double quote and newline are escaped, since a label value is written between
    // double quotes.
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += std::string("\\") + c;
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

}  // namespace

std::vector<BaseFigure> BaseFigures(const Headlines& headlines)
{
    struct Row {
        const char* key;
        const char* name;
        const char* label;
        double scale;
        const char* help;
    };
    // Each row maps a headline key to a metric name, an optional label and a scale. A
    // download_mbps of 95.5 becomes 95500000. The three firewall rows share a name and differ by
    // label. Only keys present in the headlines produce a figure, in the table's order.
    static const Row rows[] = {
        {"download_mbps", "download_bits_per_second", "", 1e6, "TCP download throughput"},
        {"upload_mbps", "upload_bits_per_second", "", 1e6, "TCP upload throughput"},
        {"latency_ms", "latency_seconds", "", 1e-3, "Round trip to the test server"},
        {"jitter_ms", "jitter_seconds", "", 1e-3, "VoIP jitter, average of the worse direction"},
        {"loss_pct", "packet_loss_ratio", "", 1e-2, "VoIP packet loss of the worse direction"},
        {"mos", "mos", "", 1, "VoIP call quality (mean opinion score, 1 to 5)"},
        {"hops", "route_hops", "", 1, "Hops to the test server"},
        {"capacity_down_mbps", "udp_capacity_download_bits_per_second", "", 1e6, "Highest UDP rate down without significant loss"},
        {"capacity_up_mbps", "udp_capacity_upload_bits_per_second", "", 1e6, "Highest UDP rate up without significant loss"},
        {"firewall_open", "firewall_ports", "state=\"open\"", 1, "Firewall ports by state"},
        {"firewall_blocked", "firewall_ports", "state=\"blocked\"", 1, "Firewall ports by state"},
        {"firewall_refused", "firewall_ports", "state=\"refused\"", 1, "Firewall ports by state"},
        {"dhcp_offered", "dhcp_offered", "", 1, "1 when a DHCP server made an offer"},
    };
    std::vector<BaseFigure> out;
    for (const Row& row : rows) {
        auto it = headlines.figures.find(row.key);
        if (it != headlines.figures.end()) out.push_back({row.name, row.label, it->second * row.scale, row.help});
    }
    return out;
}

std::string IsoTime(double seconds)
{
    // The fractional seconds are dropped, and the time is written in UTC with a trailing Z.
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string TestJson(const FinishedTest& t)
{
    Json::Members test;
    test.emplace_back("type", Json::Str(t.run.type));
    test.emplace_back("status", Json::Str(t.outcome.complete ? "complete" : "failed"));
    // failure is null for a complete test. A code of 0 is written as null, beside the text.
    if (t.outcome.complete)
        test.emplace_back("failure", Json::Null());
    else
        test.emplace_back("failure", Json::Object({{"code", t.outcome.code ? Json::Int(t.outcome.code) : Json::Null()},
                                                   {"text", Json::Str(t.outcome.text)}}));
    // The duration is rounded to milliseconds: 12.34567 becomes 12.346.
    test.emplace_back("seconds", Json::Num(std::round(t.run.seconds * 1000) / 1000));
    Json::Members headline;
    for (const BaseFigure& f : BaseFigures(t.headlines)) {
        // The firewall states share a metric name; here each keeps its own.
        std::string name = f.name;
        // The substring strips the 7 characters of state=" and the closing quote, so state="open"
        // gives firewall_ports_open.
        if (!f.label.empty()) name += "_" + f.label.substr(7, f.label.size() - 8);
        headline.emplace_back(name, Json::Num(f.value));
    }
    test.emplace_back("headline", Json::Object(headline));
    Json::Members notes;
    // The notes come out in the map's key order, unlike the text summary, which follows
    // HeadlineKinds.
    for (const auto& [key, text] : t.headlines.notes) notes.emplace_back(key, Json::Str(text));
    test.emplace_back("notes", Json::Object(notes));
    test.emplace_back("figures", Figures(t));
    std::vector<std::string> details;
    for (const std::string& text : t.run.results) {
        Json::Members d;
        // A key made only of digits is dropped when its value is empty. Every other pair is kept
        // as a string.
        for (const auto& [key, value] : KeyValues(text))
            if (!value.empty() || key.find_first_not_of("0123456789") != std::string::npos)
                d.emplace_back(key, Json::Str(value));
        details.push_back(Json::Object(d));
    }
    test.emplace_back("details", Json::Array(details));
    std::vector<std::string> ids;
    for (const auto& report : t.run.reportIds) {
        Json::Members r;
        for (const auto& [key, value] : report) {
            char* end = nullptr;
            // A value that is a whole integer becomes a JSON number, so "42" gives 42 and "-1"
            // gives -1. "12abc" and the empty string stay strings.
            const long long n = std::strtoll(value.c_str(), &end, 10);
            r.emplace_back(key, !value.empty() && *end == '\0' ? Json::Int(n) : Json::Str(value));
        }
        ids.push_back(Json::Object(r));
    }
    test.emplace_back("reports", Json::Array(ids));
    std::vector<std::string> warnings;
    for (const std::string& w : t.run.errors) warnings.push_back(Json::Str(w));
    test.emplace_back("messages", Json::Array(warnings));
    return Json::Object(test);
}

namespace {

// "latency under load" with the one grade, then a line per direction.
std::string LoadLatencySummary(const FinishedTest& t)
{
    const std::vector<LoadLatency> load = LoadLatencies(t.run.results);
    // With no load data the section is empty. The single grade comes from the headlines'
    // lul_grade, apart from the grade of each direction.
    if (load.empty()) return "";
    const auto grade = t.headlines.grades.find("lul_grade");
    char line[200];
    std::snprintf(line, sizeof line, "  %-26s %s", "Latency under load",
                  grade == t.headlines.grades.end() ? "no grade" : grade->second.c_str());
    std::string text = line;
    if (auto note = t.headlines.notes.find("lul_grade"); note != t.headlines.notes.end())
        text += "  (" + note->second + ")";
    text += "\n";
    // The figures are in microseconds and divided by 1000 before FormatLoadMs. sign is set only
    // for the increase.
    auto ms = [](const std::optional<double>& us, bool sign = false) {
        return us ? FormatLoadMs(*us / 1000, sign) : std::string("n/a");
    };
    auto count = [](const std::optional<double>& v) { return v ? Json::Num(*v) : std::string("?"); };
    for (const LoadLatency& l : load) {
        text += std::string("    ") + (l.dir == "u" ? "upload:  " : "download:") + " idle " + ms(l.idle) + ", loaded " +
                ms(l.loaded) + " (p90 " + ms(l.p90) + ", p99 " + ms(l.p99) + "), increase " + ms(l.increase, true) +
                ", grade " + (l.grade.empty() ? "none" : l.grade) + ", " + (l.rpm ? count(l.rpm) : "n/a") +
                " RPM, " + count(l.failed) + " of " + count(l.probes) + " probes failed\n";
    }
    return text;
}

}  // namespace

std::string HumanSummary(const FinishedTest& t)
{
    // The first line reads "speed: complete", or "failed: " followed by the outcome text.
    std::string text = t.run.type + ": " + (t.outcome.complete ? "complete" : "failed: " + t.outcome.text) + "\n";
    for (const auto& kind : HeadlineKinds()) {
        auto it = t.headlines.figures.find(kind.key);
        if (it == t.headlines.figures.end()) continue;
        char line[160];
        std::snprintf(line, sizeof line, "  %-26s %s", kind.label, FormatHeadline(kind.key, it->second).c_str());
        text += line;
        if (auto note = t.headlines.notes.find(kind.key); note != t.headlines.notes.end())
            text += "  (" + note->second + ")";
        text += "\n";
    }
    // Only the speed test gets the latency-under-load section.
    if (t.run.type == "speed") text += LoadLatencySummary(t);
    for (const auto& report : t.run.reportIds) {
        auto id = report.find("repid");
        if (id == report.end()) continue;
        // A repid of "-1" is reported as not stored. Reports without a repid are skipped.
        text += id->second == "-1" ? "  report not stored\n" : "  report id " + id->second + "\n";
    }
    return text;
}

std::string CsvHeader()
{
    std::string line = "time,server,tests,outcome";
    // These columns must stay in CsvRow's order: the HeadlineKinds keys, then notes, then the
    // load-latency keys.
    for (const auto& kind : HeadlineKinds()) line += std::string(",") + kind.key;
    line += ",notes";
    // The page's later columns: latency under load.
    for (const auto& [key, value] : LoadLatencyColumns({})) line += "," + key;
    return line + "\r\n";
}

std::string CsvRow(const std::string& time, const std::string& server, const FinishedTest& t)
{
    std::string line = CsvCell(time) + "," + CsvCell(server) + "," + CsvCell(t.run.type) + "," +
                       (t.outcome.complete ? "complete" : "partial");
    for (const auto& kind : HeadlineKinds()) {
        auto it = t.headlines.figures.find(kind.key);
        // A missing figure leaves an empty cell, so the row keeps its column count.
        line += "," + (it == t.headlines.figures.end() ? std::string() : PlainNumber(it->second));
    }
    line += "," + CsvCell(NotesText(t.headlines));
    for (const auto& [key, value] : LoadLatencyColumns(t.headlines)) line += "," + CsvCell(value);
    return line + "\r\n";
}

std::string PromText(const std::string& server, const std::vector<FinishedTest>& tests, double timestamp)
{
    // One HELP and TYPE per metric name, its samples after it.
    std::vector<std::string> order;
    // metrics holds each name's help text and its sample lines. order keeps the order in which
    // names first appear, so the output is not sorted.
    std::map<std::string, std::pair<const char*, std::string>> metrics;
    auto sample = [&](const std::string& name, const char* help, const std::string& labels, double value) {
        // The help text of a name's first sample is kept. Later samples under the same name only
        // add lines.
        if (!metrics.count(name)) {
            order.push_back(name);
            metrics[name] = {help, ""};
        }
        metrics[name].second += "tarn_" + name + "{" + labels + "} " + Json::Num(value) + "\n";
    };
    const std::string serverLabel = "server=\"" + PromLabelValue(server) + "\"";
    for (const FinishedTest& t : tests) {
        const std::string labels = serverLabel + ",test=\"" + PromLabelValue(t.run.type) + "\"";
        sample("test_success", "1 when the test completed, 0 when it failed", labels, t.outcome.complete ? 1 : 0);
        sample("test_duration_seconds", "Wall time of the test", labels, t.run.seconds);
        for (const BaseFigure& f : BaseFigures(t.headlines)) {
            // Prometheus keeps rates in bytes.
            const size_t bits = f.name.rfind("_bits_per_second");
            // 16 is the length of "_bits_per_second", and the suffix must end the name.
            // download_bits_per_second becomes download_bytes_per_second, and 95500000 becomes
            // 11937500.
            const bool rate = bits != std::string::npos && bits + 16 == f.name.size();
            sample(rate ? f.name.substr(0, bits) + "_bytes_per_second" : f.name, f.help,
                   labels + (f.label.empty() ? "" : "," + f.label), rate ? f.value / 8 : f.value);
        }
        // Only speed tests add load-latency samples, one set per direction.
        if (t.run.type != "speed") continue;
        for (const LoadLatency& l : LoadLatencies(t.run.results)) {
            const std::string with = labels + ",direction=\"" + (l.dir == "u" ? "upload" : "download") + "\"";
            if (l.idle) sample("latency_idle_seconds", "TCP connect time before the transfer (median)", with, *l.idle / 1e6);
            if (l.loaded)
                sample("latency_under_load_seconds", "TCP connect time during the transfer (median)", with, *l.loaded / 1e6);
            if (l.p99)
                sample("latency_under_load_p99_seconds", "TCP connect time during the transfer (99th percentile)", with,
                       *l.p99 / 1e6);
            if (l.increase)
                sample("latency_under_load_increase_seconds", "Loaded median minus idle median", with, *l.increase / 1e6);
            if (l.rpm) sample("latency_under_load_rpm", "Round trips per minute under load", with, *l.rpm);
            // Each check tests whether the value is present, so a failed count of 0 is still
            // written as a sample.
            if (l.failed) sample("latency_under_load_failed_probes", "Probes under load that failed or timed out", with, *l.failed);
        }
    }
    // The timestamp carries only the server label and, being first seen here, is written last.
    sample("last_result_timestamp_seconds", "When these results were written (Unix time)", serverLabel, timestamp);
    std::string text;
    for (const std::string& name : order) {
        text += "# HELP tarn_" + name + " " + metrics[name].first + "\n";
        // Every metric is declared a gauge.
        text += "# TYPE tarn_" + name + " gauge\n";
        text += metrics[name].second;
    }
    return text;
}

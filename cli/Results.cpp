/*
 * Turns the agent's "key=value&..." result texts into the page's headline figures, notes and
 * grades, and also gives a test's outcome and the display formats. TestHeadlines picks a builder
 * by run.type. Each builder parses texts with KeyMap and reads numbers through Figure. Speed
 * builders also search the audit log for notes on transfer limits and rate spans. The LoadParts
 * table is shared by AddLoadHeadlines and LoadLatencyColumns, so headline keys and CSV columns
 * stay in step. FormatHeadline looks up a key's kind in HeadlineKinds to choose its format.
 */
#include "cli/Results.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>

#include "agent/KVRTest.h"

// Splits on '&' and then on the first '=' only, so a value may hold '='. Empty pieces are skipped,
// which makes a leading or doubled '&' harmless: "a=1&&b=c=d&e" gives (a,1), (b,c=d), (e,"").
std::vector<std::pair<std::string, std::string>> KeyValues(const std::string& text)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t start = 0;
    // The '<=' lets the piece after the last '&' be read; the loop ends once start passes the end.
    // An empty text runs once and yields no pairs.
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        const std::string piece = text.substr(start, end - start);
        if (!piece.empty()) {
            const size_t eq = piece.find('=');
            if (eq == std::string::npos)
                pairs.emplace_back(piece, "");
            else
                pairs.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
        }
        start = end + 1;
    }
    return pairs;
}

std::map<std::string, std::string> KeyMap(const std::string& text)
{
    std::map<std::string, std::string> map;
    // emplace does not overwrite, so with a duplicate key the first value wins.
    for (auto& [key, value] : KeyValues(text)) map.emplace(key, value);
    return map;
}

namespace {

// A number from a result text; false for the agent's "not available" values:
// absent, empty, "error", not a number, or a negative where none can be.
bool Figure(const std::map<std::string, std::string>& values, const std::string& key, double& out,
            bool negativeOk = false)
{
    auto it = values.find(key);
    if (it == values.end() || it->second.empty() || it->second == "error") return false;
    char* end = nullptr;
    const double n = std::strtod(it->second.c_str(), &end);
    // Rejects partly numeric text such as "12ms", and rejects inf or nan, which strtod would
    // otherwise accept.
    if (end == it->second.c_str() || *end != '\0' || !std::isfinite(n)) return false;
    if (!negativeOk && n < 0) return false;
    out = n;
    return true;
}

std::string Fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

struct Direction {
    std::string dir;
    std::map<std::string, std::string> values;
};

// Result texts of a speed-like test per direction. A direction that fails
// sends the text of the one before again: that is not a direction of its own.
std::vector<Direction> SpeedDirections(const std::vector<std::string>& texts)
{
    std::set<std::string> seen;
    std::vector<Direction> out;
    for (std::string text : texts) {
        // The 8-character "&init=01" marker is removed before comparing, so a text sent again with
        // or without it matches the earlier one.
        const size_t init = text.find("&init=01");
        if (init != std::string::npos) text.erase(init, 8);
        auto values = KeyMap(text);
        // Duplicates are found by the whole stripped text, not by dir; texts with no pairs are
        // dropped.
        if (values.empty() || !seen.insert(text).second) continue;
        const auto dir = values.find("dir");
        // A missing or empty dir counts as download, "d".
        out.push_back({dir != values.end() && !dir->second.empty() ? dir->second : "d", std::move(values)});
    }
    return out;
}

// The audit text of one direction of a speed test: from its first start line
// (every session writes one) to the other direction's, and after its pre-test,
// whose transfer the results do not count.
std::string DirectionAudit(const std::string& audit, const std::string& dir)
{
    const bool up = dir == "u";
    const std::string wanted = up ? "Starting Upload Speed Test" : "Starting Download Speed Test";
    const std::string other = up ? "Starting Download Speed Test" : "Starting Upload Speed Test";
    // The slice starts at the first start line for this direction and runs to the other
    // direction's next start line, or to the end of the log.
    const size_t at = audit.find(wanted);
    if (at == std::string::npos) return "";
    const size_t end = audit.find(other, at + wanted.size());
    std::string part = audit.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // rfind takes the last pre-test line inside the slice, so several pre-test rounds leave only
    // the text after the final one.
    const size_t pretest = part.rfind("Pre-test estimates");
    return pretest == std::string::npos ? part : part.substr(pretest);
}

// Why a direction moved less than its duration: the engine stops a session
// once the server's transfer limit is reached, and says so in its log.
std::string TransferLimitNote(const std::string& audit, const std::string& dir, double testtimeMs)
{
    const std::string part = DirectionAudit(audit, dir);
    if (part.find("Server data limit reached") == std::string::npos) return "";
    std::smatch total;
    static const std::regex totalLine("Total data = \\d+ bytes in (\\d+) ms");
    if (!std::regex_search(part, total, totalLine)) return "ended at the server's transfer limit";
    const double ms = std::strtod(total[1].str().c_str(), nullptr);
    // A run that reached 90% of the asked time gets no note. With testtime 8000, a total of 7500
    // ms passes silently, while 3000 ms gives "after 3.00 s of the 8 s asked".
    if (testtimeMs > 0 && ms >= testtimeMs * 0.9) return "";
    // Shows one decimal only when the asked time is not a whole second: 8500 prints "8.5", 8000
    // prints "8".
    const long whole = static_cast<long>(testtimeMs);
    return "ended at the server's transfer limit after " + Fixed(ms / 1000, 2) + " s of the " +
           Fixed(testtimeMs / 1000, whole % 1000 ? 1 : 0) + " s asked";
}

// The rate divides by the span of the data times, which can be far shorter
// than the run's totals tell: then say so beside it.
std::string RateSpanNote(const std::string& audit, const std::string& dir, double spanMs)
{
    std::smatch total;
    static const std::regex totalLine("Total data = (\\d+) bytes in (\\d+) ms");
    const std::string part = DirectionAudit(audit, dir);
    if (!(spanMs > 0) || !std::regex_search(part, total, totalLine)) return "";
    const double bytes = std::strtod(total[1].str().c_str(), nullptr);
    const double ms = std::strtod(total[2].str().c_str(), nullptr);
    // Totals within max(5 ms, 25%) of the span give no note. With ms=4000 the allowed gap is 1000,
    // so a span of 3500 stays quiet and 2000 does not. bytes*8/ms is kbit/s and /1000 makes
    // Mbit/s: 10,000,000 bytes in 4000 ms gives 20.
    if (ms <= 0 || std::fabs(ms - spanMs) <= std::max(5.0, ms * 0.25)) return "";
    return "the rate is taken over the " + Fixed(spanMs, 0) + " ms its data times span; the totals give " +
           FormatHeadline("download_mbps", bytes * 8 / ms / 1000) + " over " + Fixed(ms, 0) + " ms";
}

// Ordered best to worst; a grade's index is its rank, so a higher index is worse.
const char* const LoadGrades[] = {"A+", "A", "B", "C", "D", "F"};

// Why a direction's probes tell less than they might.
std::string LoadNote(const LoadLatency& l)
{
    std::string text;
    // An unset count prints as "?".
    auto count = [](const std::optional<double>& v) { return v ? Fixed(*v, 0) : std::string("?"); };
    if (l.failed && *l.failed > 0) text = count(l.failed) + " of " + count(l.probes) + " probes failed";
    // Without an idle baseline there is nothing to grade against, and the note says so.
    if (!l.idle) {
        if (!text.empty()) text += ", ";
        text += "no idle baseline";
        if (l.idleFailed && *l.idleFailed > 0)
            text += " (" + count(l.idleFailed) + " of " + count(l.idleProbes) + " idle probes failed)";
        text += ", so no grade";
    }
    return text.empty() ? "" : (l.dir == "u" ? "upload: " : "download: ") + text;
}

// The page's history figures of latency under load: [suffix, result key as read, ms].
struct LoadPart {
    const char* suffix;
    std::optional<double> LoadLatency::*figure;
    bool ms;
};
// The order here is the CSV column order used by LoadLatencyColumns. The grade entry has no figure
// pointer and is read from the grades map instead.
const LoadPart LoadParts[] = {
    {"idle_ms", &LoadLatency::idle, true},        {"loaded_ms", &LoadLatency::loaded, true},
    {"p90_ms", &LoadLatency::p90, true},          {"p99_ms", &LoadLatency::p99, true},
    {"increase_ms", &LoadLatency::increase, true}, {"grade", nullptr, false},
    {"rpm", &LoadLatency::rpm, false},            {"probes", &LoadLatency::probes, false},
    {"failed", &LoadLatency::failed, false},      {"tcp_ms", &LoadLatency::tcp, true},
};

void AddLoadHeadlines(Headlines& h, const std::vector<std::string>& results)
{
    std::string worst, notes;
    for (const LoadLatency& l : LoadLatencies(results)) {
        const std::string side = l.dir == "u" ? "up" : "down";
        for (const LoadPart& part : LoadParts) {
            // For example "lul_down_p90_ms" or "lul_up_grade".
            const std::string key = "lul_" + side + "_" + part.suffix;
            if (part.figure == nullptr) {
                if (!l.grade.empty()) h.grades[key] = l.grade;
            } else if (const auto& v = l.*part.figure) {
                // µs into ms, keeping the µs.
                h.figures[key] = part.ms ? std::round(*v) / 1000 : *v;
            }
        }
        // An unknown grade would rank 6, past "F", but LoadLatencies only sets grades taken from
        // LoadGrades.
        const auto rank = [](const std::string& g) {
            return std::find(std::begin(LoadGrades), std::end(LoadGrades), g) - std::begin(LoadGrades);
        };
        // Down "A" and up "C" give "C", because "C" has the higher index.
        if (!l.grade.empty() && (worst.empty() || rank(l.grade) > rank(worst))) worst = l.grade;
        const std::string note = LoadNote(l);
        if (!note.empty()) notes += (notes.empty() ? "" : "; ") + note;
    }
    // One grade for the line: the worse direction is the one a call stalls on.
    if (!worst.empty()) h.grades["lul_grade"] = worst;
    // Notes from both directions are joined with "; " under the overall grade's key.
    if (!notes.empty()) h.notes["lul_grade"] = notes;
}

Headlines SpeedHeadlines(const TestRun& run)
{
    Headlines h;
    double testtime = 0;
    // Falls back to 8000 ms when the spec lacks testtime, cannot be read, or gives zero.
    if (!Figure(KeyMap(run.spec), "testtime", testtime) || testtime == 0) testtime = 8000;
    AddLoadHeadlines(h, run.results);
    for (const Direction& d : SpeedDirections(run.results)) {
        const std::string key = d.dir == "u" ? "upload_mbps" : "download_mbps";
        double bw = 0;
        if (!Figure(d.values, "bw", bw)) continue;
        // bw is in kbit/s (FormatRate multiplies back by 1000), so 94200 becomes 94.2 Mbit/s.
        h.figures[key] = bw / 1000;
        std::string note = TransferLimitNote(run.audit, d.dir, testtime);
        double span = 0;
        // The span note is only looked for when the direction already has a transfer-limit note.
        if (!note.empty() && Figure(d.values, "bwspan", span)) {
            const std::string spanNote = RateSpanNote(run.audit, d.dir, span);
            if (!spanNote.empty()) note += "; " + spanNote;
        }
        if (!note.empty()) h.notes[key] = note;
        double ravg = 0;
        // The count check keeps the ravg of the first direction that has one.
        if (Figure(d.values, "ravg", ravg) && !h.figures.count("latency_ms")) {
            h.figures["latency_ms"] = ravg;
            h.notes["latency_ms"] = "TCP connect time to the test server";
        }
    }
    return h;
}

Headlines VoipHeadlines(const std::string& text)
{
    struct Row {
        const char* key;
        const char* up;
        const char* down;  // null: one figure only
        bool worseIsMax;
        const char* note;
    };
    // Each row maps one headline to an up key and an optional down key; worseIsMax picks which of
    // the two readings is reported.
    static const Row rows[] = {
        {"latency_ms", "rttav", nullptr, true, "round trip of the VoIP probes"},
        {"jitter_ms", "upavgjit", "dwavgjit", true, "average, the worse direction"},
        {"loss_pct", "uploss", "dwloss", true, "the worse direction"},
        {"mos", "mos", "dmos", false, "the worse direction; 4.0 and above is a clear call"},
    };
    const auto values = KeyMap(text);
    Headlines h;
    for (const Row& row : rows) {
        std::vector<double> found;
        for (const char* k : {row.up, row.down}) {
            double v = 0;
            // Negative readings are refused only for rttav and allowed for the other keys.
            if (k && Figure(values, k, v, std::string(k) != "rttav")) found.push_back(v);
        }
        if (found.empty()) continue;
        // For latency, jitter and loss the higher value is worse; for MOS the lower one is.
        h.figures[row.key] = row.worseIsMax ? *std::max_element(found.begin(), found.end())
                                            : *std::min_element(found.begin(), found.end());
        h.notes[row.key] = row.note;
    }
    return h;
}

Headlines RouteHeadlines(const std::vector<std::string>& texts)
{
    Headlines h;
    if (texts.empty()) return h;
    // Only the last trace text counts.
    const RouteTrace last = ParseRoute(texts.back());
    if (last.hops.empty()) return h;
    h.figures["hops"] = static_cast<double>(last.hops.size());
    // ParseRoute pads every hop to at least 11 cells, so index 1 is always in range.
    const std::string& final = last.hops.back().size() > 1 ? last.hops.back()[1] : "";
    if (!last.address.empty() && final != last.address) h.notes["hops"] = "the trace did not reach " + last.address;
    return h;
}

Headlines CapacityHeadlines(const TestRun& run)
{
    Headlines h;
    const auto keys = KeyMap(run.spec);
    for (const Direction& d : SpeedDirections(run.results)) {
        // Accepts both "up" and "u" as upload; anything else is download.
        const bool up = d.dir == "up" || d.dir == "u";
        const std::string key = up ? "capacity_up_mbps" : "capacity_down_mbps";
        double bw = 0;
        if (!Figure(d.values, "bw", bw)) continue;
        h.figures[key] = bw / 1000;
        // Figure leaves the 6000 default when the spec lacks the key. ×8 gives 48000 kbit/s, so bw
        // of 46000 (at least 45600) adds a note naming "48.0 Mbit/s".
        double limitKbytes = 6000;
        Figure(keys, up ? "udpmaxubandwidth" : "udpmaxbandwidth", limitKbytes);
        const double limit = limitKbytes * 8;
        if (limit > 0 && bw >= limit * 0.95)
            h.notes[key] = "reached the configured upper limit of " + FormatHeadline(key, limit / 1000) +
                           "; the path may carry more";
    }
    return h;
}

Headlines FirewallHeadlines(const std::string& result, const std::string& audit)
{
    const std::vector<FirewallPort> ports = FirewallPorts(result, audit);
    Headlines h;
    for (const char* state : {"open", "blocked", "refused"}) {
        // Counts each of the three states from FirewallPorts, so a state with no ports still gets
        // a figure of 0.
        const auto n = std::count_if(ports.begin(), ports.end(), [&](const FirewallPort& p) { return p.state == state; });
        h.figures[std::string("firewall_") + state] = static_cast<double>(n);
    }
    if (h.figures["firewall_refused"] > 0) h.notes["firewall_refused"] = "the server refused to open them";
    return h;
}

Headlines DhcpHeadlines(const std::string& text)
{
    Headlines h;
    const auto values = KeyMap(text);
    const auto ip = values.find("ip");
    // Only "1" or "0" gives a figure, stored as 1 or 0; any other value leaves the headline out.
    if (ip != values.end() && (ip->second == "1" || ip->second == "0")) h.figures["dhcp_offered"] = ip->second == "1";
    return h;
}

}  // namespace

RouteTrace ParseRoute(const std::string& text)
{
    RouteTrace trace;
    // The hop table follows "&hopdata=" (9 characters). Only the text before it is parsed as keys,
    // so the table's contents cannot turn into keys.
    const size_t at = text.find("&hopdata=");
    const auto head = KeyMap(at == std::string::npos ? text : text.substr(0, at));
    if (auto it = head.find("dir"); it != head.end()) trace.direction = it->second;
    if (auto it = head.find("address"); it != head.end()) trace.address = it->second;
    if (at == std::string::npos) return trace;
    const std::string table = text.substr(at + 9);
    size_t start = 0;
    // Rows split on ';' and cells on ','; empty rows are skipped. Cells are padded to 11, so
    // callers can index them without checks, and longer rows keep every cell.
    while (start < table.size()) {
        size_t end = table.find(';', start);
        if (end == std::string::npos) end = table.size();
        const std::string row = table.substr(start, end - start);
        if (!row.empty()) {
            std::vector<std::string> cells;
            size_t from = 0;
            for (;;) {
                const size_t comma = row.find(',', from);
                cells.push_back(row.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
                if (comma == std::string::npos) break;
                from = comma + 1;
            }
            cells.resize(std::max<size_t>(cells.size(), 11));
            trace.hops.push_back(std::move(cells));
        }
        start = end + 1;
    }
    return trace;
}

std::vector<FirewallPort> FirewallPorts(const std::string& result, const std::string& audit)
{
    // Ports the server refused to open read as blocked in the result; the log tells them apart.
    std::set<std::string> refused;
    static const std::regex sending("^Sending open firewall (tcp|udp) port (\\d+) to ");
    static const std::regex answer("^Open firewall test port: (.*)$");
    std::string current;
    size_t start = 0;
    // A sending line sets current to "port:PROTO". The next answer line that does not begin with
    // "status=ok" marks that port as refused. current is then cleared, so an answer with no
    // sending line before it is ignored.
    while (start < audit.size()) {
        size_t end = audit.find('\n', start);
        if (end == std::string::npos) end = audit.size();
        const std::string line = audit.substr(start, end - start);
        start = end + 1;
        std::smatch m;
        if (std::regex_search(line, m, sending)) {
            std::string proto = m[1].str();
            // Upper-cased, so the key has the same form as the port + ":" + protocol built from
            // the result items below.
            std::transform(proto.begin(), proto.end(), proto.begin(), ::toupper);
            current = m[2].str() + ":" + proto;
        } else if (!current.empty() && std::regex_search(line, m, answer)) {
            if (m[1].str().rfind("status=ok", 0) != 0) refused.insert(current);
            current.clear();
        }
    }
    std::vector<FirewallPort> ports;
    const auto values = KeyMap(result);
    // "op" lists open ports and "bp" blocked ones, each as ';'-separated "port:protocol" items. An
    // item with no colon gets an empty protocol.
    for (const auto& [key, state] : {std::pair<const char*, const char*>{"op", "open"}, {"bp", "blocked"}}) {
        const auto it = values.find(key);
        if (it == values.end()) continue;
        size_t from = 0;
        const std::string& list = it->second;
        while (from < list.size()) {
            size_t end = list.find(';', from);
            if (end == std::string::npos) end = list.size();
            const std::string item = list.substr(from, end - from);
            from = end + 1;
            if (item.empty()) continue;
            const size_t colon = item.find(':');
            FirewallPort port{item.substr(0, colon), colon == std::string::npos ? "" : item.substr(colon + 1), state};
            // Only blocked ports can become refused; an open port keeps its state even if the log
            // names it.
            if (port.state == std::string("blocked") && refused.count(port.port + ":" + port.protocol))
                port.state = "refused";
            ports.push_back(port);
        }
    }
    return ports;
}

std::vector<LoadLatency> LoadLatencies(const std::vector<std::string>& results)
{
    std::vector<LoadLatency> out;
    for (const Direction& d : SpeedDirections(results)) {
        const auto& v = d.values;
        // A direction counts as probed when any of lulmed, lulgrade or lulnum is present.
        if (!v.count("lulmed") && !v.count("lulgrade") && !v.count("lulnum")) continue;
        LoadLatency l;
        l.dir = d.dir == "u" ? "u" : "d";
        auto read = [&](const char* key, std::optional<double>& slot, bool negativeOk = false) {
            double value = 0;
            if (Figure(v, key, value, negativeOk)) slot = value;
        };
        read("lulidle", l.idle);
        read("lulmed", l.loaded);
        read("lulp90", l.p90);
        read("lulp99", l.p99);
        // The increase alone may be negative.
        read("lulinc", l.increase, true);
        read("lulrpm", l.rpm);
        read("lulnum", l.probes);
        read("lulfail", l.failed);
        read("lulidlenum", l.idleProbes);
        read("lulidlefail", l.idleFailed);
        read("lultcp", l.tcp);
        const auto grade = v.find("lulgrade");
        // The grade is kept only when it is exactly one of LoadGrades; otherwise it stays empty.
        for (const char* g : LoadGrades)
            if (grade != v.end() && grade->second == g) l.grade = g;
        out.push_back(std::move(l));
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> LoadLatencyColumns(const Headlines& h)
{
    std::vector<std::pair<std::string, std::string>> columns;
    // The overall grade comes first, then down and up, each in LoadParts order: 1 + 2×10 = 21
    // columns. Every column is present, with "" when the figure is missing.
    const auto grade = h.grades.find("lul_grade");
    columns.emplace_back("lul_grade", grade == h.grades.end() ? "" : grade->second);
    for (const char* side : {"down", "up"})
        for (const LoadPart& part : LoadParts) {
            const std::string key = std::string("lul_") + side + "_" + part.suffix;
            std::string value;
            if (part.figure == nullptr) {
                if (auto g = h.grades.find(key); g != h.grades.end()) value = g->second;
            } else if (auto f = h.figures.find(key); f != h.figures.end()) {
                char text[32];
                // %.15g drops trailing zeros, so 12.345 stays "12.345" and 3 prints "3".
                std::snprintf(text, sizeof text, "%.15g", f->second);
                value = text;
            }
            columns.emplace_back(key, value);
        }
    return columns;
}

std::string FormatLoadMs(double ms, bool signedValue)
{
    if (!std::isfinite(ms)) return "";
    const double magnitude = std::fabs(ms);
    // Rounding to tenths happens before choosing the format, so 9.96 becomes 10.0 and prints as
    // whole ms "10 ms", while 9.94 prints "9.9 ms".
    const double tenths = std::round(magnitude * 10) / 10;
    std::string text = tenths < 10 ? Fixed(tenths, 1) : Fixed(std::round(magnitude), 0);
    // The zero test uses the printed text, so -0.04 shows "0.0 ms" with no sign.
    const bool zero = std::strtod(text.c_str(), nullptr) == 0;
    // With signedValue, 3.2 shows "+3.2 ms"; -3.2 always shows "-3.2 ms".
    const std::string sign = zero ? "" : ms < 0 ? "-" : signedValue ? "+" : "";
    return sign + text + " ms";
}

Headlines TestHeadlines(const TestRun& run)
{
    // The single-text types use only the last result text.
    const std::string last = run.results.empty() ? "" : run.results.back();
    if (run.type == "speed" || run.type == "efficiency") return SpeedHeadlines(run);
    if (run.type == "voip") return VoipHeadlines(last);
    if (run.type == "route") return RouteHeadlines(run.results);
    if (run.type == "capacity") return CapacityHeadlines(run);
    if (run.type == "firewall") return FirewallHeadlines(last, run.audit);
    if (run.type == "dhcp") return DhcpHeadlines(last);
    return {};
}

Outcome TestOutcome(const TestRun& run)
{
    Outcome o;
    // Every expected report must have arrived for the test to count as complete.
    const bool reported = run.reportIds.size() >= run.expectedReports;
    o.complete = run.failed.empty() && run.started && reported;
    if (o.complete) return o;
    // A failure text wins, then not starting, then a missing report.
    o.text = !run.failed.empty() ? run.failed
             : !run.started      ? "the test did not start"
                                 : "the test ended without its report";
    // The agent's failure texts name their error code.
    for (int code = 0; code >= -40; --code) {
        const std::string text = CKVRTest::TranslateError(static_cast<KelmTestError>(code));
        if (text.size() > 20 && text.compare(20, std::string::npos, o.text) == 0) {
            o.code = code;
            break;
        }
    }
    return o;
}

const std::vector<HeadlineKind>& HeadlineKinds()
{
    // The order here is the display order; kind chooses the format in FormatHeadline.
    static const std::vector<HeadlineKind> kinds = {
        {"download_mbps", "Download", "rate"},
        {"upload_mbps", "Upload", "rate"},
        {"latency_ms", "Latency", "ms"},
        {"jitter_ms", "Jitter", "ms"},
        {"loss_pct", "Packet loss", "pct"},
        {"mos", "Call quality (MOS)", "mos"},
        {"hops", "Hops to the server", "count"},
        {"capacity_down_mbps", "UDP capacity down", "rate"},
        {"capacity_up_mbps", "UDP capacity up", "rate"},
        {"firewall_open", "Firewall ports open", "count"},
        {"firewall_blocked", "Firewall ports blocked", "count"},
        {"firewall_refused", "Firewall ports not tested", "count"},
        {"dhcp_offered", "DHCP offer", "yesno"},
    };
    return kinds;
}

namespace {

std::string FormatRate(double kbps)
{
    if (!std::isfinite(kbps) || kbps < 0) return "";
    // The Gbit/s switch sits at 999500 kbit/s, so 999600 prints "1.00 Gbit/s" rather than "1000
    // Mbit/s".
    if (kbps >= 999500)
        return Fixed(kbps / 1000000, kbps >= 100000000 ? 0 : kbps >= 10000000 ? 1 : 2) + " Gbit/s";
    // 94200 kbit/s is at least 10000, so it gets one decimal: "94.2 Mbit/s".
    if (kbps >= 1000) return Fixed(kbps / 1000, kbps >= 100000 ? 0 : kbps >= 10000 ? 1 : 2) + " Mbit/s";
    return Fixed(std::round(kbps), 0) + " kbit/s";
}

std::string FormatMs(double ms)
{
    if (!std::isfinite(ms)) return "";
    // Whole values print without decimals. Otherwise 0.456 gives "0.46 ms", 12.34 gives "12.3 ms"
    // and 250.6 gives "251 ms".
    if (ms == std::floor(ms)) return Fixed(ms, 0) + " ms";
    const double a = std::fabs(ms);
    return Fixed(ms, a < 1 ? 2 : a < 100 ? 1 : 0) + " ms";
}

}  // namespace

std::string FormatHeadline(const std::string& key, double value)
{
    // A key not in HeadlineKinds formats as "".
    for (const HeadlineKind& k : HeadlineKinds()) {
        if (key != k.key) continue;
        const std::string kind = k.kind;
        if (kind == "rate") return FormatRate(value * 1000);
        if (kind == "ms") return FormatMs(value);
        // One decimal below 10%: 2.35 gives "2.4 %" (or "2.3 %" depending on the double's exact
        // value), and 12.4 gives "12 %".
        if (kind == "pct") return Fixed(value, value < 10 ? 1 : 0) + " %";
        if (kind == "mos") return Fixed(value, 1) + " of 5";
        if (kind == "yesno") return value != 0 ? "offered" : "none";
        // Count kinds, such as hops and firewall ports, print as whole numbers.
        return Fixed(value, 0);
    }
    return "";
}

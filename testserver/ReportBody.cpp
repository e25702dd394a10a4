/*
 * Turns a report body of &-separated key=value pairs into an ordered field list, then builds views
 * of it: sections grouped by key prefix, one plugin's headline figures and the rows of latency
 * under load. Every view finds fields through FindField, which returns the first field with a
 * given key. Headline figures come from the kFigureSources table, where each row names a plugin, a
 * column, a report key and a kind. The kind decides how the raw text is checked and reshaped; text
 * that fails the check gives an empty value, and that figure is left out.
 */
#include "testserver/ReportBody.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "testserver/HttpServer.h"

namespace tarnserver {

namespace {

// Pairs under this key are kept apart from the fields: their decoded values are joined in order
// into report.audit and never count toward kMaxReportFields.
constexpr std::string_view kAuditKey = "detail.console";

// Agents encode a space as %20, and send some values ("1+3+6") unencoded.
std::string PercentDecode(std::string_view text)
{
    return UrlDecode(std::string(text), false);
}

}  // namespace

ParsedReport ParseReportBody(std::string_view body, bool complete)
{
    ParsedReport report;
    // Example: a prefix "a=1&b=2&c=3" cut inside c's value keeps "a=1&b=2"; a prefix with no '&'
    // at all keeps nothing.
    if (!complete) {
        // The last pair may run on past the prefix.
        size_t last = body.rfind('&');
        body = last == std::string_view::npos ? std::string_view() : body.substr(0, last);
    }
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string_view::npos) end = body.size();
        std::string_view pair = body.substr(start, end - start);
        start = end + 1;
        // Splitting happens before decoding, so an encoded '&' or '=' stays inside its key or
        // value; empty pairs from "&&" or a trailing '&' are skipped.
        if (pair.empty()) continue;
        // A pair with no '=' is a key with an empty value; only the first '=' splits, so "k=a=b"
        // has the value "a=b".
        size_t eq = pair.find('=');
        std::string_view key = pair.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        if (key == kAuditKey) {
            report.audit += PercentDecode(value);
            continue;
        }
        // Past kMaxReportFields, later pairs are only counted in droppedFields, so the earliest
        // pairs are the ones kept.
        if (report.fields.size() >= kMaxReportFields) {
            ++report.droppedFields;
            continue;
        }
        report.fields.push_back({PercentDecode(key), PercentDecode(value)});
    }
    return report;
}

const std::string* FindField(const ParsedReport& report, std::string_view key)
{
    // A linear scan in body order; with a repeated key, the first occurrence wins.
    for (const ReportField& field : report.fields)
        if (field.key == key) return &field.value;
    return nullptr;
}

std::vector<ReportSection> ReportSections(const ParsedReport& report)
{
    std::vector<ReportSection> sections;
    std::vector<std::string> prefixes;  // parallel to sections
    for (const ReportField& field : report.fields) {
        size_t dot = field.key.find('.');
        // The prefix is the key up to its first dot; a key with no dot, or one starting with a
        // dot, lands in Header.
        std::string prefix = dot == std::string::npos ? std::string() : field.key.substr(0, dot);
        auto found = std::find(prefixes.begin(), prefixes.end(), prefix);
        if (found == prefixes.end()) {
            std::string title = prefix.empty() ? "Header" : prefix == "detail" ? "Detail" : "Summary: " + prefix;
            sections.push_back({std::move(title), {}});
            prefixes.push_back(prefix);
            found = prefixes.end() - 1;
        }
        // Sections hold pointers into report.fields, so the ParsedReport must outlive them and
        // must not gain fields while they are used.
        sections[static_cast<size_t>(found - prefixes.begin())].fields.push_back(&field);
    }
    // Header first and detail last, as the agents write them.
    std::stable_partition(sections.begin(), sections.end(), [](const ReportSection& s) { return s.title == "Header"; });
    // Example: keys act.x, id, detail.y and voip.z first give Summary: act, Header, Detail,
    // Summary: voip. The pass above moves Header to the front, and this one moves Detail behind
    // Summary: voip, keeping the rest in their order.
    std::stable_partition(sections.begin(), sections.end(), [](const ReportSection& s) { return s.title != "Detail"; });
    return sections;
}

// Plugin "act" is shown as test type "speed" and plugin "speed" as "efficiency"; any other plugin
// name is its own type.
std::string TestTypeOf(const std::string& plugin)
{
    if (plugin == "act") return "speed";
    if (plugin == "speed") return "efficiency";
    return plugin;
}

std::string PluginOfTestType(const std::string& type)
{
    if (type == "speed") return "act";
    if (type == "efficiency") return "speed";
    return type;
}

// Accepts an optional '-', 1 to 18 digits, then optionally '.' and 1 to 6 digits: "12", "-0" and
// "3.25" pass, while "007", "1.", ".5", "+1" and "1e3" fail. The 18-digit cap keeps the integer
// part within long long for strtoll.
bool IsPlainDecimal(std::string_view text)
{
    size_t i = 0;
    if (i < text.size() && text[i] == '-') ++i;
    size_t first = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i;
    size_t digits = i - first;
    // No leading zeros, so that the text is also a JSON number.
    if (digits == 0 || digits > 18 || (digits > 1 && text[first] == '0')) return false;
    if (i == text.size()) return true;
    if (text[i] != '.') return false;
    ++i;
    size_t decimals = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i, ++decimals;
    return i == text.size() && decimals >= 1 && decimals <= 6;
}

namespace {

// An integer in thousandths of the unit shown (bit/s as kbit/s, µs as ms),
// keeping any remainder as decimals.
std::string Thousandths(const std::string& bps)
{
    // Only integers pass; a decimal or a non-number gives an empty result, which drops the figure.
    if (!IsPlainDecimal(bps) || bps.find('.') != std::string::npos) return {};
    long long bits = std::strtoll(bps.c_str(), nullptr, 10);
    // Working on the unsigned magnitude lets negatives divide and take remainders exactly like
    // positives.
    bool negative = bits < 0;
    unsigned long long magnitude =
        negative ? 0ULL - static_cast<unsigned long long>(bits) : static_cast<unsigned long long>(bits);
    std::string text = (negative ? "-" : "") + std::to_string(magnitude / 1000);
    if (unsigned long long rest = magnitude % 1000) {
        // Adding 1000 pads the remainder to three digits before the leading 1 is cut, so 5 gives
        // "005". Trailing zeros are then removed: 1500 gives "1.5", 2005 gives "2.005", -1234567
        // gives "-1234.567" and 999 gives "0.999".
        std::string decimals = std::to_string(rest + 1000).substr(1);
        decimals.erase(decimals.find_last_not_of('0') + 1);
        text += "." + decimals;
    }
    return text;
}

// The only grade texts accepted from a report; any other text counts as no grade.
constexpr const char* kLoadGrades[] = {"A+", "A", "B", "C", "D", "F"};

bool IsLoadGrade(const std::string& text)
{
    return std::any_of(std::begin(kLoadGrades), std::end(kLoadGrades), [&](const char* g) { return text == g; });
}

// One headline figure: the plugin whose report carries it, a column name shared by plugins that
// show the same quantity, the label and unit shown, and the report key to read.
struct FigureSource {
    const char* plugin;
    const char* column;
    const char* label;
    const char* key;
    const char* unit;
    enum Kind { Number, BitsPerSecond, Microseconds, PortRange, Protocol, YesNo, Text, Grade } kind;
    const char* ranKey;  // with a speed of 0, a "-1" here means the direction did not run
};

// Row order sets both the order of HeadlineColumns and each plugin's figure order. The "act"
// speeds go through Thousandths, while the "speed" plugin's speeds are passed on as sent once they
// pass the decimal check.
const FigureSource kFigureSources[] = {
    {"act", "download_kbps", "Download", "act.dspeed", "kbit/s", FigureSource::BitsPerSecond, "act.qos"},
    {"act", "upload_kbps", "Upload", "act.uspeed", "kbit/s", FigureSource::BitsPerSecond, "act.uqos"},
    {"speed", "download_kbps", "Download", "speed.dspeed", "kbit/s", FigureSource::Number, "speed.qos"},
    {"speed", "upload_kbps", "Upload", "speed.uspeed", "kbit/s", FigureSource::Number, "speed.uqos"},
    {"capacity", "download_kbps", "Down capacity", "capacity.dcapacity", "kbit/s", FigureSource::BitsPerSecond,
     nullptr},
    {"capacity", "upload_kbps", "Up capacity", "capacity.ucapacity", "kbit/s", FigureSource::BitsPerSecond, nullptr},
    {"voip", "mos_down", "MOS down", "voip.dmos", "", FigureSource::Number, nullptr},
    {"voip", "mos_up", "MOS up", "voip.mos", "", FigureSource::Number, nullptr},
    {"voip", "jitter_down_ms", "Jitter down", "voip.djitter", "ms", FigureSource::Number, nullptr},
    {"voip", "jitter_up_ms", "Jitter up", "voip.jitter", "ms", FigureSource::Number, nullptr},
    {"voip", "loss_down_pct", "Loss down", "voip.dloss", "%", FigureSource::Number, nullptr},
    {"voip", "loss_up_pct", "Loss up", "voip.loss", "%", FigureSource::Number, nullptr},
    {"route", "hops", "Hops", "route.hops", "", FigureSource::Number, nullptr},
    {"firewall", "ports", "Ports", "firewall.ports", "", FigureSource::PortRange, nullptr},
    {"firewall", "protocol", "Protocol", "firewall.protocol", "", FigureSource::Protocol, nullptr},
    {"firewall", "ports_open", "Open", "firewall.popen", "", FigureSource::Number, nullptr},
    {"firewall", "ports_blocked", "Blocked", "firewall.pblock", "", FigureSource::Number, nullptr},
    {"dhcp", "dhcp_offer", "Offer", "dhcp.offer", "", FigureSource::YesNo, nullptr},
    {"error", "error", "Error", "error.desc", "", FigureSource::Text, nullptr},
    // Only in speed reports whose test asked for latency probes.
    {"act", "load_down_ms", "Under load down", "act.dlulmed", "ms", FigureSource::Microseconds, nullptr},
    {"act", "load_up_ms", "Under load up", "act.ululmed", "ms", FigureSource::Microseconds, nullptr},
    {"act", "load_grade_down", "Grade down", "act.dlulgrade", "", FigureSource::Grade, nullptr},
    {"act", "load_grade_up", "Grade up", "act.ululgrade", "", FigureSource::Grade, nullptr},
};

// Text figures are cut to this many bytes.
constexpr size_t kMaxFigureText = 200;

// One port or a low-high pair, each part one to five digits: "80" and "1024-2048" pass, while
// "-80" and "1-2-3" fail because one side is empty or contains a dash.
bool IsPortRange(const std::string& text)
{
    size_t dash = text.find('-');
    auto port = [](std::string_view p) {
        return !p.empty() && p.size() <= 5 &&
               std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    std::string_view all(text);
    return dash == std::string::npos ? port(all) : port(all.substr(0, dash)) && port(all.substr(dash + 1));
}

std::string FigureValue(const FigureSource& source, const ParsedReport& report)
{
    // A missing key gives an empty value, just like a value that fails its kind's check.
    const std::string* raw = FindField(report, source.key);
    if (!raw) return {};
    switch (source.kind) {
    case FigureSource::Number:
        return IsPlainDecimal(*raw) ? *raw : std::string();
    case FigureSource::BitsPerSecond:
    case FigureSource::Microseconds:
        return Thousandths(*raw);
    case FigureSource::PortRange:
        return IsPortRange(*raw) ? *raw : std::string();
    case FigureSource::Protocol:
        return *raw == "tcp" || *raw == "udp" ? *raw : std::string();
    case FigureSource::YesNo:
        // Only "y" and "n" are accepted; they are shown as yes and no.
        return *raw == "y" ? "yes" : *raw == "n" ? "no" : std::string();
    case FigureSource::Text:
        return raw->substr(0, kMaxFigureText);
    case FigureSource::Grade:
        return IsLoadGrade(*raw) ? *raw : std::string();
    }
    return {};
}

// ---------------------------------------------------------------- latency under load

// The report key of a probe figure of one direction ('d' or 'u').
std::string LoadLatencyKey(char direction, const char* name)
{
    // Example: direction 'd' with name "lulmed" gives "act.dlulmed".
    return std::string("act.") + direction + name;
}

// What a row shows of a value that is not the figure it should be.
constexpr size_t kMaxOddValue = 40;

// A value that is no figure is shown as sent (the page escapes it), cut short.
std::string OddValue(const std::string& raw)
{
    // These two texts mean the probe produced no value; other text is kept up to kMaxOddValue
    // bytes, with a marker appended when it is cut.
    if (raw == "error" || raw == "-1") return "not available";
    return raw.size() <= kMaxOddValue ? raw : raw.substr(0, kMaxOddValue) + "\xE2\x80\xA6";
}

// µs as ms: one decimal below 10 ms, whole ms from there on.
std::string MicrosecondsAsMs(const std::string& raw, bool signedValue)
{
    // Decimals and non-numbers are shown as odd values; an unsigned row also treats a negative
    // number as odd.
    if (!IsPlainDecimal(raw) || raw.find('.') != std::string::npos) return OddValue(raw);
    double us = std::strtod(raw.c_str(), nullptr);
    if (!signedValue && us < 0) return OddValue(raw);
    double ms = us / 1000.0;
    double magnitude = ms < 0 ? -ms : ms;
    char text[48];
    // The choice uses the value after rounding to one decimal, so 9960 µs (9.96 ms, which rounds
    // to 10.0) shows as "10 ms", not "10.0 ms", while 2345 µs shows as "2.3 ms".
    if (std::round(magnitude * 10) / 10 < 10)
        std::snprintf(text, sizeof text, "%.1f", std::round(magnitude * 10) / 10);
    else
        std::snprintf(text, sizeof text, "%.0f", std::round(magnitude));
    // A sign is added only when the printed text is not zero, so a signed -40 µs prints "0.0 ms"
    // rather than "-0.0 ms", and a signed 1500 µs prints "+1.5 ms".
    bool zero = std::strtod(text, nullptr) == 0;
    std::string sign = zero ? "" : ms < 0 ? "-" : signedValue ? "+" : "";
    return sign + text + " ms";
}

std::string Count(const std::string& raw)
{
    // A non-negative integer passes as sent; anything else goes through OddValue. raw[0] is read
    // only after IsPlainDecimal has ruled out an empty string.
    return IsPlainDecimal(raw) && raw.find('.') == std::string::npos && raw[0] != '-' ? raw : OddValue(raw);
}

std::string Grade(const std::string& raw)
{
    if (IsLoadGrade(raw)) return raw;
    // An agent's "error" reads as "no grade" here, rather than the "not available" OddValue would
    // give.
    return raw == "error" ? "no grade" : OddValue(raw);
}

// "80, 2 failed" from the probes made and those that failed.
std::string ProbeCount(const std::string* made, const std::string* failed)
{
    // No count of probes made means an empty cell, even if failures were sent; a failure count of
    // "0" reads ", none failed", so "80" and "2" give "80, 2 failed".
    if (!made) return {};
    std::string text = Count(*made);
    if (failed) {
        std::string failures = Count(*failed);
        text += failures == "0" ? ", none failed" : ", " + failures + " failed";
    }
    return text;
}

}  // namespace

std::vector<LoadLatencyRow> LoadLatencyRows(const std::string& plugin, const ParsedReport& report)
{
    // Rows exist only for "act" reports in which at least one direction has a median, a grade or a
    // probe count.
    if (plugin != "act") return {};
    auto field = [&](char direction, const char* name) { return FindField(report, LoadLatencyKey(direction, name)); };
    bool any = false;
    for (char direction : {'d', 'u'})
        for (const char* name : {"lulmed", "lulgrade", "lulnum"})
            any = any || field(direction, name);
    if (!any) return {};

    using Format = std::string (*)(const std::string&);
    struct Row {
        const char* label;
        const char* key;
        Format format;
    };
    // Each row reads its key with 'd' and with 'u' in front, and only the increase row keeps a
    // sign; a key missing in one direction leaves that cell empty.
    static const Row kRows[] = {
        {"Idle latency (median)", "lulidle", [](const std::string& v) { return MicrosecondsAsMs(v, false); }},
        {"Latency under load (median)", "lulmed", [](const std::string& v) { return MicrosecondsAsMs(v, false); }},
        {"90th percentile under load", "lulp90", [](const std::string& v) { return MicrosecondsAsMs(v, false); }},
        {"99th percentile under load", "lulp99", [](const std::string& v) { return MicrosecondsAsMs(v, false); }},
        {"Increase under load", "lulinc", [](const std::string& v) { return MicrosecondsAsMs(v, true); }},
        {"Grade", "lulgrade", Grade},
        {"Responsiveness (RPM)", "lulrpm", Count},
        {"TCP round trip of the load (TCP_INFO median)", "lultcp",
         [](const std::string& v) { return MicrosecondsAsMs(v, false); }},
    };
    std::vector<LoadLatencyRow> rows;
    for (const Row& row : kRows) {
        auto cell = [&](char direction) {
            const std::string* raw = field(direction, row.key);
            return raw ? row.format(*raw) : std::string();
        };
        rows.push_back({row.label, cell('d'), cell('u')});
    }
    // The probe counts go before the TCP round trip, the last row.
    auto counts = [&](const char* label, const char* made, const char* failed) {
        return LoadLatencyRow{label, ProbeCount(field('d', made), field('d', failed)),
                              ProbeCount(field('u', made), field('u', failed))};
    };
    // Inserting before rows.end() - 1 relies on the TCP row being last in kRows; the two count
    // rows become the eighth and ninth of ten.
    rows.insert(rows.end() - 1, {counts("Probes under load", "lulnum", "lulfail"),
                                 counts("Idle probes", "lulidlenum", "lulidlefail")});
    return rows;
}

const std::vector<const char*>& HeadlineColumns()
{
    // Built once, on first call: each distinct column appears in the order of its first table row,
    // so download_kbps appears once although three plugins fill it.
    static const std::vector<const char*> columns = [] {
        std::vector<const char*> list;
        for (const FigureSource& source : kFigureSources)
            if (std::none_of(list.begin(), list.end(),
                             [&](const char* c) { return std::string_view(c) == source.column; }))
                list.push_back(source.column);
        return list;
    }();
    return columns;
}

bool IsNumericColumn(const char* column)
{
    // The first table row with this column decides; a column not in the table is not numeric.
    for (const FigureSource& source : kFigureSources)
        if (std::string_view(source.column) == column)
            return source.kind == FigureSource::Number || source.kind == FigureSource::BitsPerSecond ||
                   source.kind == FigureSource::Microseconds;
    return false;
}

std::vector<HeadlineFigure> HeadlineFigures(const std::string& plugin, const ParsedReport& report)
{
    std::vector<HeadlineFigure> figures;
    for (const FigureSource& source : kFigureSources) {
        // A figure is kept only when its plugin matches and its checked value is not empty.
        if (plugin != source.plugin) continue;
        std::string value = FigureValue(source, report);
        if (value.empty()) continue;
        // Only the exact text "0" checks ranKey: a zero speed whose ranKey field reads "-1" is
        // dropped, and any other zero is shown.
        if (source.ranKey && (value == "0")) {
            const std::string* ran = FindField(report, source.ranKey);
            if (ran && *ran == "-1") continue;
        }
        figures.push_back({source.column, source.label, std::move(value), source.unit});
    }
    return figures;
}

}  // namespace tarnserver

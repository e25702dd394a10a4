// Reading stored report bodies for people: the key/value pairs of the form
// body, their sections, and the few figures that sum a report up. Bodies come
// from any agent, so nothing here trusts their shape or size.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnserver {

struct ReportField {
    std::string key;    // %-decoded
    std::string value;  // %-decoded; '+' stays '+' (agents encode a space as %20)
};

struct ParsedReport {
    std::vector<ReportField> fields;  // in body order, without the audit text
    std::string audit;                // every "detail.console" value, joined
    size_t droppedFields = 0;         // pairs past kMaxReportFields
};

constexpr size_t kMaxReportFields = 5000;
// The headline keys sit in the summary at the start of a body; listings read
// only this much of each one.
constexpr size_t kSummaryPrefixBytes = 64 * 1024;

// complete = false: body is a prefix of a longer one, so its last pair may be
// cut and is left out.
ParsedReport ParseReportBody(std::string_view body, bool complete = true);

// The value of the first field named key, or nullptr.
const std::string* FindField(const ParsedReport& report, std::string_view key);

struct ReportSection {
    std::string title;
    std::vector<const ReportField*> fields;
};

// "Header" (keys without a dot), one "Summary: <prefix>" per key prefix,
// then "Detail" (detail.*), in the order their first key appears.
std::vector<ReportSection> ReportSections(const ParsedReport& report);

// The test type people know a report by: "act" is the speed test's plugin,
// "speed" the efficiency test's; others are their own plugin name.
std::string TestTypeOf(const std::string& plugin);
std::string PluginOfTestType(const std::string& type);

// One headline figure. column names the export column; value is checked: a
// plain decimal number for numeric columns, else a short text.
struct HeadlineFigure {
    const char* column;
    const char* label;
    std::string value;
    const char* unit;  // "" when none
};

// Export columns of the headline figures, in order.
const std::vector<const char*>& HeadlineColumns();
bool IsNumericColumn(const char* column);

std::vector<HeadlineFigure> HeadlineFigures(const std::string& plugin, const ParsedReport& report);

// The latency probes a speed test made in each direction, for a report whose
// test asked for them; empty when the report has none. Texts are for people
// and not yet escaped.
struct LoadLatencyRow {
    const char* label;
    std::string down;
    std::string up;
};
std::vector<LoadLatencyRow> LoadLatencyRows(const std::string& plugin, const ParsedReport& report);

// True for text such as "12", "-1", "4.2", "0.05" (not "007", "1e3", "0.-1"):
// what a numeric figure may be.
bool IsPlainDecimal(std::string_view text);

}  // namespace tarnserver

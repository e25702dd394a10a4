// The report browser's pages and exports, built from stored reports. Every
// text that came from an agent is cleaned and escaped here, so the pages need
// no script at all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testserver/ReportStore.h"

namespace tarnserver {

// Valid UTF-8 without control characters: broken sequences and controls
// become U+FFFD; line feeds, carriage returns and tabs stay when keepLineBreaks.
std::string CleanText(std::string_view bytes, bool keepLineBreaks = false);
std::string HtmlEscape(std::string_view bytes, bool keepLineBreaks = false);
// A JSON string of CleanText(bytes).
std::string JsonText(std::string_view bytes);
// One quoted CSV field of CleanText(bytes) (so no tab, CR or line feed). A
// text that a spreadsheet would take for a formula (leading = + - @) gets a
// leading apostrophe; a plain number in a numeric column stays a number.
std::string CsvField(std::string_view bytes, bool numeric = false);

constexpr int64_t kReportsPerPage = 100;

struct ReportListPage {
    std::vector<StoredReport> reports;  // newest first, bodies cut to their summaries
    std::vector<std::pair<std::string, int64_t>> pluginCounts;
    std::vector<std::pair<std::string, int64_t>> instanceCounts;
    std::string type;         // the filter, "" for all
    std::string instance;     // the filter, "" for all
    int64_t testId = 0;       // the filter, 0 for all
    int64_t olderBefore = 0;  // id for the "older" link; 0 when there are no more
};

std::string RenderReportList(const ReportListPage& page);
// report holds the whole body.
std::string RenderReportPage(const StoredReport& report);

std::string ReportsCsvHeader();
std::string ReportCsvRow(const StoredReport& report);
// One object of the JSON list: ids, where from, type and headline figures.
std::string ReportJsonEntry(const StoredReport& report);

const std::string& ReportBrowserCss();

}  // namespace tarnserver

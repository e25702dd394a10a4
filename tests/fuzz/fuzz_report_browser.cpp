// The report browser on arbitrary report bodies: parsing whole bodies and
// prefixes, headline figures, the pages and the exports. Pages must stay free
// of markup from the body, and a CSV row must stay one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "testserver/ReportBody.h"
#include "testserver/ReportPages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string body(reinterpret_cast<const char*>(data), size);
    tarnserver::ParsedReport parsed = tarnserver::ParseReportBody(body);
    const std::string* plugin = tarnserver::FindField(parsed, "plugin");

    tarnserver::StoredReport report;
    report.id = 1;
    report.testId = 1;
    report.peer = "127.0.0.1";
    report.plugin = plugin ? *plugin : std::string();
    report.body = body;
    report.bodyBytes = body.size();
    (void)tarnserver::ReportSections(parsed);

    std::string page = tarnserver::RenderReportPage(report);
    if (page.find("<script") != std::string::npos || page.find("<img") != std::string::npos) std::abort();

    // A listing reads a prefix of the body.
    tarnserver::StoredReport listed = report;
    listed.body.resize(size ? data[0] % (size + 1) : 0);
    tarnserver::ReportListPage list;
    list.reports.push_back(listed);
    list.pluginCounts.emplace_back(report.plugin, 1);
    list.type = report.plugin;
    std::string html = tarnserver::RenderReportList(list);
    if (html.find("<script") != std::string::npos || html.find("<img") != std::string::npos) std::abort();
    std::string row = tarnserver::ReportCsvRow(listed);
    if (row.size() < 2 || row.find_first_of("\r\n") != row.size() - 2) std::abort();
    std::string json = tarnserver::ReportJsonEntry(listed);
    for (char c : json)
        if (static_cast<unsigned char>(c) < 0x20) std::abort();
    return 0;
}

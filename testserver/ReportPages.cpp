/*
 * Turns stored reports into HTML pages, CSV rows and JSON entries for the browser routes.
 * HtmlEscape, JsonText and CsvField all begin with CleanText, which keeps valid UTF-8 and puts
 * kReplacement in place of control characters and bad byte sequences. Each format's escaping or
 * quoting then works on that cleaned text. The list page, CSV rows and JSON entries parse only a
 * stored prefix of each body and tell ParseReportBody whether that prefix is the whole body. The
 * report page parses its full body. Long texts are cut by Shorten, ValueCell and the audit limit,
 * with a pointer to the raw body for the rest.
 */
#include "testserver/ReportPages.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "testserver/ReportBody.h"

namespace tarnserver {

namespace {

constexpr const char kReplacement[] = "\xEF\xBF\xBD";
// What one page shows of a value or of the audit text; the raw body has it all.
constexpr size_t kMaxShownValue = 16 * 1024;
// The audit text is cut at this many bytes before escaping, so the page stays bounded whatever the
// body holds.
constexpr size_t kMaxShownAudit = 4 * 1024 * 1024;
constexpr size_t kMaxListedText = 120;

// Byte length of the valid UTF-8 sequence at s[i] and its code point; 0 when invalid.
size_t Utf8Sequence(std::string_view s, size_t i, uint32_t& codePoint)
{
    // Precondition: i < s.size(). The lead-byte ranges already exclude overlong two-byte leads and
    // leads above four-byte ones. Bytes 0x80-0xC1 and 0xF5-0xFF return 0 here.
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t length = 0;
    uint32_t lowest = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2, codePoint = c & 0x1Fu, lowest = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3, codePoint = c & 0x0Fu, lowest = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4, codePoint = c & 0x07u, lowest = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the text is invalid rather than read past the end.
    if (i + length > s.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        unsigned char next = static_cast<unsigned char>(s[i + k]);
        if ((next & 0xC0) != 0x80) return 0;
        codePoint = (codePoint << 6) | (next & 0x3Fu);
    }
    // lowest catches overlong forms that the lead ranges let through. For example, E0 80 80
    // decodes to 0, which is below 0x800, so it is rejected. The upper bound rejects F4 leads
    // above U+10FFFF, and surrogate code points are rejected too.
    if (codePoint < lowest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return 0;
    return length;
}

std::string Escape(std::string_view text)
{
    std::string out;
    // Reserves an eighth extra for entities. Text full of markup characters still grows past this
    // by reallocation.
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

// A query parameter value: unreserved characters as they are, the rest %XX.
std::string QueryEscape(std::string_view text)
{
    // Keeps the unreserved characters of RFC 3986 and percent-encodes every other byte, including
    // each byte of a UTF-8 sequence. A space becomes %20 and "a&b" becomes "a%26b".
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string Shorten(const std::string& text, size_t most)
{
    // The cut is at a byte count, so a multibyte character can be split. Each caller here passes
    // the result through HtmlEscape, whose CleanText puts kReplacement in place of the broken
    // tail.
    return text.size() <= most ? text : text.substr(0, most) + "\xE2\x80\xA6";  // an ellipsis
}

std::string ListUrl(const std::string& base, const std::string& type, int64_t testId, int64_t before = 0,
                    const std::string& instance = "")
{
    // Parameters are added in a fixed order, and zero or empty ones are left out.
    // ListUrl("/tarnserver/", "speed", 7) gives "/tarnserver/?type=speed&testid=7". Callers
    // HtmlEscape the result because its '&' must become an entity inside an attribute.
    std::string query;
    auto add = [&](const std::string& pair) { query += (query.empty() ? "?" : "&") + pair; };
    if (!type.empty()) add("type=" + QueryEscape(type));
    if (!instance.empty()) add("instance=" + QueryEscape(instance));
    if (testId > 0) add("testid=" + std::to_string(testId));
    if (before > 0) add("before=" + std::to_string(before));
    return base + query;
}

std::string PageHead(const std::string& title)
{
    // The style sheet linked here is served by the gated reports.css route, and kPagePolicy's
    // style-src 'self' is what lets it load.
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<meta name=\"referrer\" content=\"no-referrer\">\n<title>" +
           HtmlEscape(title) +
           "</title>\n<link rel=\"stylesheet\" href=\"/tarnserver/reports.css\">\n</head>\n<body>\n";
}

// "6974818" kbit/s reads better as "6974.82 Mbit/s".
std::string ShownFigure(const HeadlineFigure& figure)
{
    std::string unit = figure.unit;
    if (unit == "kbit/s") {
        char text[48];
        // Values strtod cannot read come out as 0.00 Mbit/s.
        std::snprintf(text, sizeof text, "%.2f", std::strtod(figure.value.c_str(), nullptr) / 1000.0);
        return std::string(text) + " Mbit/s";
    }
    if (unit.empty()) return figure.value;
    // A percent sign is written straight after the number, as "12%"; other units get a space, as
    // "4.2 ms".
    return figure.value + (unit == "%" ? "" : " ") + unit;
}

std::string FiguresHtml(const std::vector<HeadlineFigure>& figures)
{
    std::string out;
    for (const HeadlineFigure& figure : figures)
        out += std::string("<span class=\"figure\" data-column=\"") + figure.column + "\">" + figure.label + " <b>" +
               HtmlEscape(Shorten(ShownFigure(figure), kMaxListedText)) + "</b></span> ";
    return out;
}

// The probes of a speed test under load, one column per direction.
std::string LoadLatencyHtml(const std::vector<LoadLatencyRow>& rows)
{
    // Reports without probes get no section at all, not an empty table.
    if (rows.empty()) return {};
    std::string html = "<section class=\"report-section\" id=\"load-latency\">\n<h2>Latency under load</h2>\n"
                       "<table class=\"load\">\n<thead><tr><th>Figure</th><th>download</th><th>upload</th></tr></thead>\n"
                       "<tbody>\n";
    for (const LoadLatencyRow& row : rows)
        html += std::string("<tr><th scope=\"row\">") + row.label + "</th><td>" + HtmlEscape(row.down) + "</td><td>" +
                HtmlEscape(row.up) + "</td></tr>\n";
    return html + "</tbody>\n</table>\n</section>\n";
}

const char* const kKnownTypes[] = {"speed", "efficiency", "capacity", "voip", "route", "firewall", "dhcp", "error"};

// Types in a fixed order first, then any other plugin names the store holds.
std::vector<std::pair<std::string, int64_t>>
TypeCounts(const std::vector<std::pair<std::string, int64_t>>& pluginCounts)
{
    std::vector<std::pair<std::string, int64_t>> types;
    for (const auto& [plugin, count] : pluginCounts)
        types.emplace_back(TestTypeOf(plugin), count);
    // A type not in kKnownTypes ranks at the array's length, one past every known type.
    // stable_sort then keeps the store's order among those unknown types and among equal ranks.
    auto rank = [](const std::string& type) {
        auto known = std::find(std::begin(kKnownTypes), std::end(kKnownTypes), type);
        return static_cast<size_t>(known - std::begin(kKnownTypes));
    };
    std::stable_sort(types.begin(), types.end(),
                     [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
    return types;
}

std::string TypeLink(const std::string& label, const std::string& type, int64_t count, bool current)
{
    // The link carries only the type, so choosing a type drops any test id and server filter.
    return "<a href=\"" + HtmlEscape(ListUrl("/tarnserver/", type, 0)) + "\" data-type=\"" + HtmlEscape(type) + "\"" +
           (current ? " class=\"current\" aria-current=\"page\"" : "") + ">" + HtmlEscape(Shorten(label, 40)) +
           " <span class=\"count\">" + std::to_string(count) + "</span></a>\n";
}

std::string InstanceLink(const std::string& instance, int64_t count, bool current)
{
    return "<a href=\"" + HtmlEscape(ListUrl("/tarnserver/", "", 0, 0, instance)) + "\" data-instance=\"" +
           HtmlEscape(instance) + "\"" + (current ? " class=\"current\" aria-current=\"page\"" : "") + ">" +
           HtmlEscape(Shorten(instance.empty() ? "(unnamed)" : instance, 60)) + " <span class=\"count\">" +
           std::to_string(count) + "</span></a>\n";
}

std::string DisplayTime(const std::string& received)
{
    std::string shown = received;
    // Every 'T' becomes a space and one trailing 'Z' is dropped, so an ISO 8601 UTC stamp reads as
    // date and time. The column header says UTC.
    std::replace(shown.begin(), shown.end(), 'T', ' ');
    if (!shown.empty() && shown.back() == 'Z') shown.pop_back();
    return shown;
}

std::string ValueCell(const std::string& value)
{
    if (value.size() <= kMaxShownValue) return HtmlEscape(value);
    // The note counts the bytes left out. A 20000-byte value shows its first 16384 bytes and "3616
    // more bytes in the raw body".
    return HtmlEscape(value.substr(0, kMaxShownValue)) + "<span class=\"cut\">\xE2\x80\xA6 " +
           std::to_string(value.size() - kMaxShownValue) + " more bytes in the raw body</span>";
}

}  // namespace

std::string CleanText(std::string_view bytes, bool keepLineBreaks)
{
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        // ASCII is handled byte by byte. C0 controls and DEL become kReplacement; with
        // keepLineBreaks, newline, carriage return and tab are kept.
        if (c < 0x80) {
            if (keepLineBreaks && (c == '\n' || c == '\r' || c == '\t'))
                out.push_back(static_cast<char>(c));
            else if (c < 0x20 || c == 0x7f)
                out += kReplacement;
            else
                out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        uint32_t codePoint = 0;
        size_t length = Utf8Sequence(bytes, i, codePoint);
        // An invalid sequence costs one byte and one kReplacement, and the scan resumes at the
        // next byte. A bad lead byte followed by valid text loses only that byte.
        if (length == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // A valid multibyte sequence is at least U+0080, so this test catches exactly the C1
        // control range U+0080-U+009F.
        if (codePoint <= 0x9F)  // C1 controls
            out += kReplacement;
        else
            out.append(bytes.substr(i, length));
        i += length;
    }
    return out;
}

std::string HtmlEscape(std::string_view bytes, bool keepLineBreaks)
{
    return Escape(CleanText(bytes, keepLineBreaks));
}

std::string JsonText(std::string_view bytes)
{
    // After CleanText with keepLineBreaks, the only control characters left are newline, carriage
    // return and tab. Escaping those three, plus the quote and the backslash, therefore gives a
    // valid JSON string. Non-ASCII stays as validated UTF-8.
    std::string clean = CleanText(bytes, true);
    std::string out = "\"";
    for (char c : clean) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        // Safe also inside an HTML script block.
        case '<':
            out += "\\u003c";
            break;
        case '>':
            out += "\\u003e";
            break;
        case '&':
            out += "\\u0026";
            break;
        default:
            out.push_back(c);
        }
    }
    return out + "\"";
}

std::string CsvField(std::string_view bytes, bool numeric)
{
    // CleanText without keepLineBreaks turns line breaks into kReplacement, so each field stays on
    // one CSV line.
    std::string clean = CleanText(bytes);
    // A leading =, +, - or @ gets an apostrophe so a spreadsheet does not read the cell as a
    // formula. Numeric columns keep a plain decimal such as "-1" unchanged, but "=1+1" becomes
    // "'=1+1" in any column.
    if (!clean.empty() && std::string_view("=+-@").find(clean[0]) != std::string_view::npos &&
        !(numeric && IsPlainDecimal(clean)))
        clean.insert(0, "'");
    std::string out = "\"";
    for (char c : clean) {
        if (c == '"')
            out += "\"\"";
        else
            out.push_back(c);
    }
    return out + "\"";
}

std::string RenderReportList(const ReportListPage& page)
{
    std::string html = PageHead("Reports - tarn-testserver");
    html += "<header>\n<h1>Stored reports</h1>\n<p class=\"sub\">tarn-testserver \xC2\xB7 "
            "<a href=\"/vantor/index.html\">test page</a></p>\n</header>\n<main>\n";

    // total sums the store-wide counts per plugin, so the "all" link shows every stored report
    // whatever filter is active.
    int64_t total = 0;
    for (const auto& entry : page.pluginCounts)
        total += entry.second;
    bool filtered = !page.type.empty() || page.testId > 0 || !page.instance.empty();
    html += "<nav id=\"types\" aria-label=\"Test type\">\n";
    html += TypeLink("all", "", total, !filtered);
    bool currentListed = false;
    for (const auto& [type, count] : TypeCounts(page.pluginCounts)) {
        // A type link is marked current only without a test id filter, because a test id view is
        // narrower than the type.
        bool current = type == page.type && page.testId == 0;
        currentListed = currentListed || type == page.type;
        html += TypeLink(type, type, count, current);
    }
    // A type filter that names no stored plugin still gets a link, with a count of 0, so the
    // active filter stays visible.
    if (!page.type.empty() && !currentListed) html += TypeLink(page.type, page.type, 0, page.testId == 0);
    html += "</nav>\n";
    // Servers that share this store, when there is more than one.
    if (page.instanceCounts.size() > 1 || !page.instance.empty()) {
        html += "<nav id=\"instances\" aria-label=\"Server\">\n";
        bool listed = false;
        for (const auto& [instance, count] : page.instanceCounts) {
            html += InstanceLink(instance, count, instance == page.instance);
            listed = listed || instance == page.instance;
        }
        // Likewise, an instance filter that names no stored server gets its own current link with
        // a count of 0.
        if (!page.instance.empty() && !listed) html += InstanceLink(page.instance, 0, true);
        html += "</nav>\n";
    }

    html += "<p id=\"filter\">";
    if (page.testId > 0) html += "Reports of test " + std::to_string(page.testId) + ". ";
    if (!page.type.empty()) html += "Type " + HtmlEscape(Shorten(page.type, kMaxListedText)) + ". ";
    if (!page.instance.empty()) html += "Server " + HtmlEscape(Shorten(page.instance, kMaxListedText)) + ". ";
    // The export links carry the same filters but never before, so they export the whole filtered
    // list rather than the page shown.
    html += "Export " + std::string(filtered ? "this list" : "all reports") + ": <a id=\"export-csv\" href=\"" +
            HtmlEscape(ListUrl("/tarnserver/reports.csv", page.type, page.testId, 0, page.instance)) +
            "\">CSV</a> \xC2\xB7 " + "<a id=\"export-json\" href=\"" +
            HtmlEscape(ListUrl("/tarnserver/reports.json", page.type, page.testId, 0, page.instance)) +
            "\">JSON</a></p>\n";

    if (page.reports.empty()) {
        html += "<p class=\"empty\">No reports" + std::string(filtered ? " of this kind" : " yet") + ".</p>\n";
    } else {
        html +=
            "<table id=\"reports\">\n<thead><tr><th>Id</th><th>Received (UTC)</th><th>Agent</th><th>Server</th><th>Type</th>"
            "<th>Target</th><th>Figures</th></tr></thead>\n<tbody>\n";
        for (const StoredReport& report : page.reports) {
            // The list fetched only a summary prefix. When the stored body is shorter than
            // bodyBytes, the last pair may be cut, so it is parsed as incomplete.
            ParsedReport parsed = ParseReportBody(report.body, report.body.size() >= report.bodyBytes);
            const std::string* target = FindField(parsed, "testto");
            std::string type = TestTypeOf(report.plugin);
            html += "<tr data-id=\"" + std::to_string(report.id) + "\" data-type=\"" + HtmlEscape(type) + "\">";
            html += "<td><a href=\"/tarnserver/reports/" + std::to_string(report.id) + ".html\">" +
                    std::to_string(report.id) + "</a></td>";
            html += "<td>" + HtmlEscape(DisplayTime(report.received)) + "</td>";
            html += "<td>" + HtmlEscape(report.peer) + "</td>";
            html += "<td class=\"instance\">" + HtmlEscape(Shorten(report.instance, kMaxListedText)) + "</td>";
            html += "<td>" + HtmlEscape(Shorten(type, kMaxListedText)) + "</td>";
            html += "<td>" + (target ? HtmlEscape(Shorten(*target, kMaxListedText)) : std::string()) + "</td>";
            html += "<td>" + FiguresHtml(HeadlineFigures(report.plugin, parsed)) + "</td></tr>\n";
        }
        html += "</tbody>\n</table>\n";
    }
    if (page.olderBefore > 0)
        html += "<p class=\"pages\"><a id=\"older\" href=\"" +
                HtmlEscape(ListUrl("/tarnserver/", page.type, page.testId, page.olderBefore, page.instance)) +
                "\">Older reports</a></p>\n";
    html += "</main>\n</body>\n</html>\n";
    return html;
}

std::string RenderReportPage(const StoredReport& report)
{
    // The report route loads the whole body, so it is parsed as complete, the default.
    ParsedReport parsed = ParseReportBody(report.body);
    std::string id = std::to_string(report.id);
    std::string type = TestTypeOf(report.plugin);
    std::string html = PageHead("Report " + id + " - tarn-testserver");
    html += "<header>\n<h1>Report " + id + " <span class=\"type\">" + HtmlEscape(Shorten(type, kMaxListedText)) +
            "</span></h1>\n<p class=\"sub\"><a id=\"all-reports\" href=\"/tarnserver/\">All reports</a> \xC2\xB7 "
            "<a href=\"/tarnserver/?testid=" +
            std::to_string(report.testId) + "\">Reports of test " + std::to_string(report.testId) +
            "</a> \xC2\xB7 <a id=\"raw-body\" href=\"/tarnserver/reports/" + id +
            "\">Raw body</a></p>\n</header>\n<main>\n";

    const std::string* target = FindField(parsed, "testto");
    const std::string* sid = FindField(parsed, "sid");
    // Values here are raw report text. The loop below cleans, escapes and cuts each one at 1000
    // bytes. A missing testto or sid shows as an empty cell.
    const std::pair<const char*, std::string> meta[] = {
        {"Received (UTC)", DisplayTime(report.received)},
        {"Agent", report.peer},
        {"Server", report.instance},
        {"Test id", std::to_string(report.testId)},
        {"Target", target ? *target : std::string()},
        {"Session id", sid ? *sid : std::string()},
        {"Body length (bytes)", std::to_string(report.body.size())},
    };
    html += "<table id=\"meta\" class=\"kv\">\n";
    for (const auto& [label, value] : meta)
        html += std::string("<tr><th scope=\"row\">") + label + "</th><td>" + HtmlEscape(Shorten(value, 1000)) +
                "</td></tr>\n";
    html += "</table>\n";

    std::vector<HeadlineFigure> figures = HeadlineFigures(report.plugin, parsed);
    if (!figures.empty()) html += "<p id=\"figures\">" + FiguresHtml(figures) + "</p>\n";
    html += LoadLatencyHtml(LoadLatencyRows(report.plugin, parsed));

    for (const ReportSection& section : ReportSections(parsed)) {
        html += "<section class=\"report-section\">\n<h2>" + HtmlEscape(Shorten(section.title, kMaxListedText)) +
                "</h2>\n<table class=\"kv\">\n";
        for (const ReportField* field : section.fields)
            html += "<tr><th scope=\"row\">" + HtmlEscape(Shorten(field->key, 200)) + "</th><td>" +
                    ValueCell(field->value) + "</td></tr>\n";
        html += "</table>\n</section>\n";
    }
    // ParseReportBody stops at kMaxReportFields pairs, and this note counts the pairs it left out.
    if (parsed.droppedFields > 0)
        html += "<p class=\"cut\">" + std::to_string(parsed.droppedFields) +
                " more keys are not shown; the raw body has them.</p>\n";

    html += "<section class=\"report-section\" id=\"audit-section\">\n<h2>Audit log</h2>\n";
    if (parsed.audit.empty()) {
        html += "<p class=\"empty\">The report carries no audit text.</p>\n";
    } else {
        // The view is cut before escaping, so the limit counts source bytes. keepLineBreaks is
        // true so the audit log keeps its lines inside the pre element.
        html += "<pre id=\"audit\">" + HtmlEscape(std::string_view(parsed.audit).substr(0, kMaxShownAudit), true) +
                "</pre>\n";
        if (parsed.audit.size() > kMaxShownAudit)
            html += "<p class=\"cut\">" + std::to_string(parsed.audit.size() - kMaxShownAudit) +
                    " more bytes of audit text in the raw body.</p>\n";
    }
    html += "</section>\n</main>\n</body>\n</html>\n";
    return html;
}

std::string ReportsCsvHeader()
{
    // Ten fixed columns come first, then one per headline column in HeadlineColumns order.
    // ReportCsvRow writes its cells in the same order. Lines end with CRLF, as RFC 4180 has it.
    std::string header = "id,testid,received,agent,instance,type,plugin,target,sid,length";
    for (const char* column : HeadlineColumns())
        header += std::string(",") + column;
    return header + "\r\n";
}

std::string ReportCsvRow(const StoredReport& report)
{
    ParsedReport parsed = ParseReportBody(report.body, report.body.size() >= report.bodyBytes);
    const std::string* target = FindField(parsed, "testto");
    const std::string* sid = FindField(parsed, "sid");
    // id, testid and length are integers written without quotes; every text cell goes through
    // CsvField.
    std::string row = std::to_string(report.id) + "," + std::to_string(report.testId) + "," +
                      CsvField(report.received) + "," + CsvField(report.peer) + "," + CsvField(report.instance) + "," +
                      CsvField(TestTypeOf(report.plugin)) + "," + CsvField(report.plugin) + "," +
                      CsvField(target ? *target : "") + "," + CsvField(sid ? *sid : "") + "," +
                      std::to_string(report.bodyBytes);
    std::vector<HeadlineFigure> figures = HeadlineFigures(report.plugin, parsed);
    for (const char* column : HeadlineColumns()) {
        auto figure = std::find_if(figures.begin(), figures.end(),
                                   [&](const HeadlineFigure& f) { return std::string_view(f.column) == column; });
        // A figure the report lacks leaves an empty cell, so every row has as many cells as the
        // header.
        row += "," + (figure == figures.end() ? std::string() : CsvField(figure->value, IsNumericColumn(column)));
    }
    return row + "\r\n";
}

std::string ReportJsonEntry(const StoredReport& report)
{
    ParsedReport parsed = ParseReportBody(report.body, report.body.size() >= report.bodyBytes);
    const std::string* target = FindField(parsed, "testto");
    const std::string* sid = FindField(parsed, "sid");
    // The length is bodyBytes, the full stored size, even though only a prefix may have been read.
    std::string json = "{\"id\": " + std::to_string(report.id) + ", \"testid\": " + std::to_string(report.testId) +
                       ", \"received\": " + JsonText(report.received) + ", \"agent\": " + JsonText(report.peer) +
                       ", \"instance\": " + JsonText(report.instance) +
                       ", \"type\": " + JsonText(TestTypeOf(report.plugin)) +
                       ", \"plugin\": " + JsonText(report.plugin) + ", \"target\": " + JsonText(target ? *target : "") +
                       ", \"sid\": " + JsonText(sid ? *sid : "") + ", \"length\": " + std::to_string(report.bodyBytes) +
                       ", \"figures\": {";
    bool first = true;
    for (const HeadlineFigure& figure : HeadlineFigures(report.plugin, parsed)) {
        // Only figures the report has become keys. Numeric columns are written unquoted, which
        // relies on HeadlineFigures having checked their value; other columns go through JsonText.
        json += std::string(first ? "" : ", ") + "\"" + figure.column +
                "\": " + (IsNumericColumn(figure.column) ? figure.value : JsonText(figure.value));
        first = false;
    }
    return json + "}}";
}

const std::string& ReportBrowserCss()
{
    // Built once on first use and returned by reference. Served by the gated reports.css route
    // under kDataPolicy.
    static const std::string css =
        R"css(:root { color-scheme: light; --line: #d4d9df; --muted: #5b6570; --accent: #1f5f8b; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.45 system-ui, sans-serif; color: #1c2329; background: #f6f7f9; }
header { padding: 14px 24px 10px; background: #fff; border-bottom: 1px solid var(--line); }
h1 { margin: 0; font-size: 20px; font-weight: 600; }
h1 .type { font-size: 14px; font-weight: 500; color: #fff; background: var(--accent); border-radius: 4px; padding: 2px 8px; vertical-align: middle; }
h2 { font-size: 15px; margin: 22px 0 6px; }
.sub { margin: 4px 0 0; color: var(--muted); }
main { padding: 12px 24px 32px; }
a { color: var(--accent); }
#types { display: flex; flex-wrap: wrap; gap: 6px; margin: 4px 0 10px; }
#types a { text-decoration: none; border: 1px solid var(--line); border-radius: 14px; padding: 3px 11px; background: #fff; }
#types a.current { background: var(--accent); border-color: var(--accent); color: #fff; }
#types .count { color: inherit; opacity: .7; font-size: 12px; }
#filter { color: var(--muted); margin: 0 0 10px; }
table { border-collapse: collapse; background: #fff; border: 1px solid var(--line); }
th, td { text-align: left; vertical-align: top; padding: 5px 10px; border-bottom: 1px solid var(--line); }
td, th { unicode-bidi: isolate; }
#types, #instances { display: flex; flex-wrap: wrap; gap: 6px; margin: 4px 0 10px; }
#instances a { text-decoration: none; border: 1px solid var(--line); border-radius: 14px; padding: 3px 11px; background: #fff; }
#instances a.current { background: var(--accent); border-color: var(--accent); color: #fff; }
#reports td:nth-child(-n+5) { white-space: nowrap; }
table.load td { font-variant-numeric: tabular-nums; min-width: 7em; }
#reports td:nth-child(6) { overflow-wrap: break-word; max-width: 22em; }
thead th { background: #eef1f4; font-weight: 600; }
#reports { width: 100%; }
#reports tbody tr:hover { background: #f1f6fa; }
.figure { display: inline-block; margin-right: 12px; color: var(--muted); white-space: nowrap; }
.figure b { color: #1c2329; font-weight: 600; }
table.kv th { width: 16em; font-weight: 500; color: var(--muted); font-family: ui-monospace, monospace; font-size: 13px; }
table.kv td { font-family: ui-monospace, monospace; font-size: 13px; max-width: 70em; overflow-wrap: anywhere; }
#meta th { font-family: inherit; }
pre { background: #fff; border: 1px solid var(--line); padding: 10px 12px; overflow: auto; max-height: 40em; font-size: 12.5px; white-space: pre-wrap; overflow-wrap: anywhere; }
.cut, .empty { color: var(--muted); font-style: italic; }
)css";
    return css;
}

}  // namespace tarnserver

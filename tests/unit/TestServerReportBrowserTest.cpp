// The report browser of the test server: reading report bodies that agents
// posted (real shapes and hostile ones), and the pages and exports made of them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testserver/ReportBody.h"
#include "testserver/ReportPages.h"
#include "testserver/ReportStore.h"
#include "testserver/ServerOptions.h"
#include "testserver/TestServer.h"

using namespace tarnserver;

namespace {

// These header pairs follow the plugin pair in each fixture body. Its testto value becomes the CSV
// target column.
const std::string kHeader =
    "src=act&ip=127.0.0.1&pxy=n&testto=127.0.0.1:38973&testspecid=41&sid=page-mxlp15wd&connection=Ethernet";
// A percent-encoded detail.console value appended to most fixtures. It feeds the audit text, not
// the fields.
const std::string kConsole =
    "&detail.console=Dec%2013%202026%2010%3A21%3A30%0A%0ASerial%20number%20%20%20%3A%20KVRFA2A89BB1A2D5D4F2B6D%0A"
    "Result%20Code%20%3D%20200%0A";

// Bodies as agents posted them in real runs (detail lists shortened).
const std::string kSpeedBody =
    "plugin=act&" + kHeader +
    "&act.netdownsec=-1&act.netupsec=-1&act.netdownpc=0.-1&act.http3xxsec=-1&act.http4xxsec=-1&act.http5xxsec=-1"
    "&act.httpqxxsec=-1&act.runtime=0&act.version=V3.0.0.39%20%20Built%3A%20Dec%2013%202026%2010%3A14%3A16"
    "&act.dspeed=6974818000&act.uspeed=3579185000&act.qos=28&act.uqos=4&act.rtt=1&act.rttmax=1&act.rttavg=1"
    "&act.maxpause=14&act.umaxpause=46&act.dtesttype=s1 &act.utesttype=s1 &act.tcpmtu=65535&act.maxroutespeed=524280"
    "&act.umaxroutespeed=524280&act.maxlinespeed=10039833&act.concurrenttcp=19.1&act.tcpforcedidle=94.8"
    "&act.dpctile=0&act.dpctkbps=0&act.upctile=0&act.upctkbps=0&act.tcptxpretx=1&act.tcpmtu=65535"
    "&detail.dms=0,1,4,5,&detail.dby=556741,196482,1440868,1440868,&detail.ums=0,1,2,&detail.uby=409600,651264,532480," +
    kConsole + "%0ADownload%20packet%20detail%0A0%20556741%0A";
// The efficiency test: download only, the upload's QoS left at -1.
const std::string kEfficiencyBody = "plugin=act&" + kHeader +
                                    "&act.dspeed=8777585000&act.uspeed=0&act.qos=45&act.uqos=-1&act.rtt=1"
                                    "&act.dtesttype=s1 &act.utesttype=s1 &detail.dms=0,1,&detail.dby=130989,1899326," +
                                    kConsole;
// The capacity figures are the values divided by 1000, so 1201000 gives 1201 kbit/s in both
// directions.
const std::string kCapacityBody =
    "plugin=capacity&" + kHeader +
    "&capacity.dcapacity=1201000&capacity.dpackets=301&capacity.dmaxbandwidth=1200000&capacity.ucapacity=1201000"
    "&capacity.upackets=301&capacity.umaxbandwidth=1200000&capacity.packetsize=500&capacity.qos=100"
    "&detail.packetsize=500&detail.dtg=150000,150000&detail.dac=150150,150150&detail.dlo=0.00,0.00"
    "&detail.packetsize=500&detail.utg=150000,150000&detail.uac=150451,150225&detail.ulo=0.00,0.00" +
    kConsole;
// Up figures come from voip.mos, voip.jitter and voip.loss, down figures from the d-prefixed keys.
// voip.discards appears twice, as in real posts.
const std::string kVoipBody =
    "plugin=voip&" + kHeader +
    "&voip.jitter=0.4&voip.maxjitter=1.3&voip.loss=0.00&voip.mos=4.2&voip.updistloss=0.0&voip.order=100.00"
    "&voip.discards=0.00&voip.djitter=0.1&voip.dmaxjitter=2.9&voip.dloss=1.25&voip.dmos=3.9&voip.downdistloss=0.0"
    "&voip.dorder=100.00&voip.discards=0.00&voip.lines=1&voip.bandwidth=80000&voip.register=1&voip.invite=41"
    "&voip.bye=1&voip.sipalgfw=NA&voip.rttmin=1&voip.rttmax=1&voip.rttavg=1&voip.rttconsistency=100"
    "&detail.jtr=0.3,0.3,-0.7,&detail.loss=n,n,n,&detail.djtr=-0.1,-0.1,-0.1,&detail.dloss=n,y,n," +
    kConsole + "%0AUpload%20Voip%20packet%20detail%0A%5BId%2C%20tSent%2C%20tRecd%5D%0A0%200%201%0A";
const std::string kRouteBody =
    "plugin=route&" + kHeader +
    "&route.ipto=127.0.0.1&route.ipfrom=127.0.0.1&route.enteredname=127.0.0.1&route.dnstime=0&route.hops=3"
    "&route.endms=0&route.maxms=0&route.endloss=0&route.maxloss=0&detail.ms=0,&detail.minms=0,&detail.maxms=0,"
    "&detail.loss=0,&detail.ips=127.0.0.1,&detail.hops=1,&detail.dsf=-1,&detail.nname=localhost," +
    kConsole;
const std::string kFirewallBody =
    "plugin=firewall&" + kHeader +
    "&testid=4&firewall.ports=29552-29560&firewall.tpopen=1&firewall.tpblock=1&firewall.popen=0&firewall.pblock=9"
    "&firewall.protocol=udp&firewall.pblocklist=29552,&detail.times=p=29552T,-1&detail.pblock=" +
    kConsole;
const std::string kDhcpBody = "plugin=dhcp&" + kHeader +
                              "&dhcp.offer=y&dhcp.optsreq=1+3+6&dhcp.optsrecvd=53+54+1+3+6&detail.offer=y"
                              "&detail.optsreq=1+3+6&detail.optsrecvd=53+54+1+3+6" +
                              kConsole;
// An error event: its own header, an empty detail.console, then the audit's.
const std::string kErrorBody =
    "plugin=error&src=act&testspecid=0&sid=rta.&testto=DHCPservers&error.source=Corvane&error.type=Plugin"
    "&error.id=dhcp&error.code=1114113&error.desc=DHCP: Failed to bind to DHCP client port. May require admin "
    "privileges&detail.console=" +
    kConsole;

using Figures = std::vector<std::pair<std::string, std::string>>;

// Parses the body, looks up its plugin field (an empty string if there is none), and flattens
// HeadlineFigures into column/value pairs in their order. With `complete` false the body is
// treated as a prefix that may end inside a pair.
Figures FiguresOf(const std::string& body, bool complete = true)
{
    ParsedReport parsed = ParseReportBody(body, complete);
    Figures figures;
    for (const HeadlineFigure& figure :
         HeadlineFigures(FindField(parsed, "plugin") ? *FindField(parsed, "plugin") : "", parsed))
        figures.emplace_back(figure.column, figure.value);
    return figures;
}

TEST(ReportBody, HeadlineFiguresOfRealReports)
{
    const struct {
        const char* name;
        const std::string& body;
        Figures figures;
    } cases[] = {
        {"speed: bit/s read as kbit/s", kSpeedBody, {{"download_kbps", "6974818"}, {"upload_kbps", "3579185"}}},
        {"efficiency: no upload column", kEfficiencyBody, {{"download_kbps", "8777585"}}},
        {"capacity", kCapacityBody, {{"download_kbps", "1201"}, {"upload_kbps", "1201"}}},
        {"voip",
         kVoipBody,
         {{"mos_down", "3.9"},
          {"mos_up", "4.2"},
          {"jitter_down_ms", "0.1"},
          {"jitter_up_ms", "0.4"},
          {"loss_down_pct", "1.25"},
          {"loss_up_pct", "0.00"}}},
        {"route", kRouteBody, {{"hops", "3"}}},
        {"firewall",
         kFirewallBody,
         {{"ports", "29552-29560"}, {"protocol", "udp"}, {"ports_open", "0"}, {"ports_blocked", "9"}}},
        {"dhcp", kDhcpBody, {{"dhcp_offer", "yes"}}},
        {"error event",
         kErrorBody,
         {{"error", "DHCP: Failed to bind to DHCP client port. May require admin privileges"}}},
    };
    // For "act" the speeds are divided by 1000, so 6974818000 becomes 6974818. The efficiency body
    // has uqos=-1, and its upload column is left out.
    for (const auto& c : cases)
        EXPECT_EQ(FiguresOf(c.body), c.figures) << c.name;

    // The efficiency test's own key set, speeds already in kbit/s.
    EXPECT_EQ(FiguresOf("plugin=speed&speed.dspeed=25000&speed.uspeed=0&speed.qos=99&speed.uqos=-1"),
              (Figures{{"download_kbps", "25000"}}));
}

// The probes under load: µs shown as ms like the test page shows them (one
// decimal below 10 ms, whole ms from there on), only in speed reports that have them.
TEST(ReportBody, LoadLatencyRowsReadLikeThePage)
{
    // Builds a one-key body with act.dlulnum=1 and returns the down cell of the row with the given
    // label. "(no row)" marks a missing row.
    auto cell = [](const std::string& key, const std::string& value, const char* label) {
        ParsedReport parsed = ParseReportBody("plugin=act&act.dlulnum=1&act.d" + key + "=" + value);
        for (const LoadLatencyRow& row : LoadLatencyRows("act", parsed))
            if (std::string(row.label) == label) return row.down;
        return std::string("(no row)");
    };
    const struct {
        const char* key;
        const char* value;
        const char* label;
        const char* shown;
    } cases[] = {
        {"lulmed", "9940", "Latency under load (median)", "9.9 ms"},
        {"lulmed", "9960", "Latency under load (median)", "10 ms"},
        {"lulmed", "60", "Latency under load (median)", "0.1 ms"},
        {"lulmed", "215500", "Latency under load (median)", "216 ms"},
        {"lulmed", "-1", "Latency under load (median)", "not available"},
        {"lulmed", "4.5", "Latency under load (median)", "4.5"},
        {"lulinc", "-40", "Increase under load", "0.0 ms"},
        {"lulinc", "-12600", "Increase under load", "-13 ms"},
        {"lulinc", "3140", "Increase under load", "+3.1 ms"},
        {"lulidle", "error", "Idle latency (median)", "not available"},
        {"lulgrade", "error", "Grade", "no grade"},
        {"lulgrade", "A%2B", "Grade", "A+"},
        {"lulgrade", "G", "Grade", "G"},
        {"lulfail", "3", "Probes under load", "1, 3 failed"},
        {"lulrpm", "007", "Responsiveness (RPM)", "007"},
    };
    // Microseconds become milliseconds. 9940 is 9.94, shown with one decimal. 9960 rounds to 10.0,
    // which is not below 10, so it shows as whole ms. 215500 becomes 216. -40 rounds to "0.0 ms"
    // with its sign dropped. Non-integer or error values show as given or as "not available".
    // lulfail 3 with dlulnum=1 reads "1, 3 failed".
    for (const auto& c : cases)
        EXPECT_EQ(cell(c.key, c.value, c.label), c.shown) << c.key << "=" << c.value;

    // The speed fixture has no lul keys, and a voip report gets no rows even with such a key.
    EXPECT_TRUE(LoadLatencyRows("act", ParseReportBody(kSpeedBody)).empty());
    EXPECT_TRUE(LoadLatencyRows("voip", ParseReportBody("plugin=voip&act.dlulmed=5000")).empty());
    // One direction probed: the other's cells stay empty.
    auto rows = LoadLatencyRows("act", ParseReportBody("plugin=act&act.ululgrade=C&act.ululmed=120000"));
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows[1].down, "");
    EXPECT_EQ(rows[1].up, "120 ms");
    EXPECT_EQ(rows[5].up, "C");
}

TEST(ReportBody, FiguresTakeOnlyWellFormedValues)
{
    const struct {
        const char* body;
        Figures figures;
    } cases[] = {
        {"plugin=voip&voip.mos=<b>4</b>&voip.dmos=4.1", {{"mos_down", "4.1"}}},
        {"plugin=voip&voip.mos=1e3&voip.dmos=007&voip.jitter=4.2.1&voip.djitter=&voip.loss=0.-1", {}},
        {"plugin=voip&voip.mos=-0.5&voip.loss=12345678901234567890", {{"mos_up", "-0.5"}}},
        {"plugin=act&act.dspeed=1234567&act.uspeed=-1000&act.uqos=3",
         {{"download_kbps", "1234.567"}, {"upload_kbps", "-1"}}},
        {"plugin=act&act.dspeed=1.5&act.uspeed=0&act.uqos=0", {{"upload_kbps", "0"}}},
        {"plugin=firewall&firewall.ports=1-2-3&firewall.protocol=icmp&firewall.popen=%31", {{"ports_open", "1"}}},
        {"plugin=firewall&firewall.ports=123456&firewall.protocol=TCP", {}},
        {"plugin=dhcp&dhcp.offer=yes", {}},
        // Only the first occurrence of a key counts.
        {"plugin=route&route.hops=2&route.hops=9", {{"hops", "2"}}},
        // Figures belong to the report's own type.
        {"plugin=route&voip.mos=4.0&act.dspeed=1000", {}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FiguresOf(c.body), c.figures) << c.body;

    // An error description of 5000 bytes is cut to 200.
    std::string longError = "plugin=error&error.desc=" + std::string(5000, 'e');
    ASSERT_EQ(FiguresOf(longError).size(), 1u);
    EXPECT_EQ(FiguresOf(longError)[0].second.size(), 200u);
}

TEST(ReportBody, PairsDecodeAsAgentsEncode)
{
    // Empty pairs are skipped and %XX is decoded. '+' stays literal here, unlike in a URL query.
    // Broken escapes are kept. The value runs from the first '='. A key without '=' gets an empty
    // value, and an empty key is kept. Decoded bytes 0 and 0xFF stay raw.
    ParsedReport parsed =
        ParseReportBody("&&plugin=x&k1=a%20b%2Bc&k2=1+3+6&k3=%zz%4&k4=50%&k5=a=b=c&bare&=novalue&%3Ckey%3E=%00%FF"
                        "&detail.console=&detail.console=line%201%0Aline%202&detail.console=%0Amore");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"plugin", "x"}, {"k1", "a b+c"}, {"k2", "1+3+6"},
        {"k3", "%zz%4"}, {"k4", "50%"},   {"k5", "a=b=c"},
        {"bare", ""},    {"", "novalue"}, {"<key>", std::string("\0\xff", 2)},
    };
    std::vector<std::pair<std::string, std::string>> got;
    for (const ReportField& field : parsed.fields)
        got.emplace_back(field.key, field.value);
    EXPECT_EQ(got, expected);
    // Every audit piece, in order; it is not a field.
    EXPECT_EQ(parsed.audit, "line 1\nline 2\nmore");
    EXPECT_EQ(FindField(parsed, "detail.console"), nullptr);
    EXPECT_EQ(parsed.droppedFields, 0u);
}

TEST(ReportBody, APrefixLeavesOutItsCutPair)
{
    const std::string body = "plugin=route&route.hops=12&detail.ms=1,2,3";
    // Cut inside the hop count: "12" must not be read as "1".
    std::string cut = body.substr(0, body.find("hops=12") + 6);
    // With `complete` false the last pair may be cut, so it is dropped. With true, the same text
    // yields hops "1".
    EXPECT_EQ(FiguresOf(cut, false), Figures{});
    EXPECT_EQ(FiguresOf(cut, true), (Figures{{"hops", "1"}}));
    // Without its trailing '&', the last pair of an incomplete prefix is still treated as possibly
    // cut. The '&' proves it whole.
    EXPECT_EQ(FiguresOf(body.substr(0, body.find("&detail")), false), Figures{});
    EXPECT_EQ(FiguresOf(body.substr(0, body.find("&detail") + 1), false), (Figures{{"hops", "12"}}));
    EXPECT_TRUE(ParseReportBody("plugin=route", false).fields.empty());
}

TEST(ReportBody, FieldsAreCappedAndTheAuditStillRead)
{
    // The plugin pair plus kMaxReportFields + 1000 more makes kMaxReportFields + 1001 fields. The
    // first kMaxReportFields are kept and 1001 are dropped.
    std::string body = "plugin=flood";
    for (size_t i = 0; i < kMaxReportFields + 1000; ++i)
        body += "&k" + std::to_string(i) + "=v";
    body += "&detail.console=end";
    ParsedReport parsed = ParseReportBody(body);
    EXPECT_EQ(parsed.fields.size(), kMaxReportFields);
    EXPECT_EQ(parsed.droppedFields, 1001u);
    // The audit after the cap is still read, since detail.console is not counted as a field.
    EXPECT_EQ(parsed.audit, "end");
}

TEST(ReportBody, SectionsInTheOrderAgentsWriteThem)
{
    // Keys without a section prefix, and ".odd", go to Header. Each prefix gets a Summary in the
    // order it first appears. detail.* keys go to Detail, placed last even though detail.early
    // came first.
    ParsedReport parsed = ParseReportBody("detail.early=1&plugin=voip&voip.mos=4.0&detail.jtr=0.1,&ip=1.2.3.4"
                                          "&extra.key=x&voip.dmos=3.0&.odd=y");
    std::vector<std::pair<std::string, std::vector<std::string>>> got;
    for (const ReportSection& section : ReportSections(parsed)) {
        std::vector<std::string> keys;
        for (const ReportField* field : section.fields)
            keys.push_back(field->key);
        got.emplace_back(section.title, keys);
    }
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"Header", {"plugin", "ip", ".odd"}},
        {"Summary: voip", {"voip.mos", "voip.dmos"}},
        {"Summary: extra", {"extra.key"}},
        {"Detail", {"detail.early", "detail.jtr"}},
    };
    EXPECT_EQ(got, expected);
}

TEST(ReportBody, TestTypesAndPlugins)
{
    // Each pair must map both ways, and an unknown plugin maps to itself.
    for (const auto& [plugin, type] : std::map<std::string, std::string>{
             {"act", "speed"}, {"speed", "efficiency"}, {"voip", "voip"}, {"<x>", "<x>"}}) {
        EXPECT_EQ(TestTypeOf(plugin), type);
        EXPECT_EQ(PluginOfTestType(type), plugin);
    }
}

TEST(ReportText, CleanTextLeavesOnlyValidPrintableUtf8)
{
    // r is the UTF-8 encoding of U+FFFD. Each bad byte below becomes one r, so an overlong pair
    // gives two and a surrogate gives three.
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        std::string in;
        std::string out;
        bool keepLineBreaks;
    } cases[] = {
        {"plain text", "plain text", false},
        {std::string("a\0b", 3), "a" + r + "b", false},
        {"tab\there\r\nnext", "tab" + r + "here" + r + r + "next", false},
        {"tab\there\r\nnext", "tab\there\r\nnext", true},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", false},
        {"\xFF\xFE", r + r, false},                  // never UTF-8
        {"\xC0\xAF", r + r, false},                  // overlong '/'
        {"\xED\xA0\x80", r + r + r, false},          // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r, false},  // past U+10FFFF
        {"end\xE2\x82", "end" + r + r, false},       // cut short
        {"\xC2\x85\x7F", r + r, false},              // C1 control, DEL
    };
    for (const auto& c : cases)
        EXPECT_EQ(CleanText(c.in, c.keepLineBreaks), c.out) << c.in;
    EXPECT_EQ(HtmlEscape("<a href='x'>&\"</a>"), "&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;");
    EXPECT_EQ(JsonText("q\"b\\s\r\n<\x01\xFF"), "\"q\\\"b\\\\s\\r\\n\\u003c" + r + r + "\"");
}

TEST(ReportText, CsvFieldsAreQuotedAndNeverFormulas)
{
    // Every field is quoted with inner quotes doubled. A leading = + - or @ gets a ' in front.
    // Only a numeric field that is a well-formed number such as "-1" goes without it. Tab and
    // newline become r first, so "\t=1" no longer starts with '='.
    const struct {
        std::string in;
        bool numeric;
        std::string out;
    } cases[] = {
        {"plain", false, "\"plain\""},
        {"say \"hi\", twice", false, "\"say \"\"hi\"\", twice\""},
        {"=HYPERLINK(\"x\")", false, "\"'=HYPERLINK(\"\"x\"\")\""},
        {"+1+1", false, "\"'+1+1\""},
        {"-2+3", true, "\"'-2+3\""},
        {"@SUM(A1)", false, "\"'@SUM(A1)\""},
        {"-1", true, "\"-1\""},
        {"-1", false, "\"'-1\""},
        {"\t=1", false, "\"\xEF\xBF\xBD=1\""},
        {"line\nbreak", false,
         "\"line\xEF\xBF\xBD"
         "break\""},
        {"", false, "\"\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CsvField(c.in, c.numeric), c.out) << c.in;
}

// Every tag of a page must be one the pages write themselves, and no
// attribute may be an event handler or a script URL.
void ExpectOnlyOwnMarkup(const std::string& html)
{
    // The whitelist holds the tags the page renderers emit. Any other tag in a page means report
    // text leaked out as markup.
    static const std::set<std::string> kOwnTags = {
        "!DOCTYPE", "html", "head", "meta",  "title", "link",  "body", "header", "h1", "h2",      "p",   "a",
        "span",     "main", "nav",  "table", "thead", "tbody", "tr",   "th",     "td", "section", "pre", "b"};
    // Group 1 is the closing slash, group 2 the tag name and group 3 the raw attribute text.
    static const std::regex kTag("<(/?)([!A-Za-z][A-Za-z0-9]*)([^>]*)>");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), kTag); it != std::sregex_iterator(); ++it) {
        EXPECT_TRUE(kOwnTags.count((*it)[2].str())) << (*it)[0].str();
        std::string attributes = (*it)[3].str();
        // Flags an onxxx= handler or a javascript: URL in any letter case.
        EXPECT_EQ(std::regex_search(attributes, std::regex("\\son[a-z]+\\s*=|javascript:", std::regex::icase)), false)
            << (*it)[0].str();
    }
    // A raw "<script" is checked again outside the tag regex as well.
    EXPECT_EQ(html.find("<script"), std::string::npos);
}

// Builds a report with fixed metadata, the same value for id and testId, and a plugin read from
// the body's own plugin field.
StoredReport Stored(int64_t id, const std::string& body)
{
    StoredReport report;
    report.id = id;
    report.testId = id;
    report.received = "2026-12-13T10:21:30Z";
    report.peer = "127.0.0.1";
    report.path = "/vantor/VantorServer/report";
    report.plugin = FindField(ParseReportBody(body), "plugin") ? *FindField(ParseReportBody(body), "plugin") : "";
    report.body = body;
    report.bodyBytes = body.size();
    return report;
}

const std::vector<std::string>& HostileBodies()
{
    // Markup and quote-breaking text come percent-encoded in values, in keys and in the audit, or
    // raw. Invalid bytes and broken escapes are mixed in.
    static const std::vector<std::string> bodies = {
        "plugin=%3Cscript%3Ealert(1)%3C%2Fscript%3E&testto=%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E"
        "&%3Cb%20onclick%3Dx%3E=%22%3E%3Csvg%2Fonload%3Dalert(1)%3E&detail.console=%3C%2Fpre%3E%3Cscript%3Ex%3C%2Fscript%3E",
        "plugin=voip&voip.mos=%3C%2Ftd%3E%3Cscript%3E&voip.dmos=4.1&sid=%27%22%3E%3Ca%20href%3Djavascript%3Aalert(1)%3Ex",
        "plugin=route&testto=%FF%FE%00%1B%5B31m&route.hops=%3Ciframe%3E&detail.console=%E2%80%AE%00",
        "plugin=firewall\"><script>&testto=<style>*{}</style>&x.y=%zz%4%",
    };
    return bodies;
}

TEST(ReportPages, HostileReportsStayText)
{
    ReportListPage page;
    int64_t id = 1;
    for (const std::string& body : HostileBodies()) {
        StoredReport report = Stored(id++, body);
        std::string html = RenderReportPage(report);
        ExpectOnlyOwnMarkup(html);
        page.reports.push_back(report);
        page.pluginCounts.emplace_back(report.plugin, 1);
    }
    // The type filter is also given markup, since the list page echoes it.
    page.type = "<script>";
    ExpectOnlyOwnMarkup(RenderReportList(page));
    // The value is there, as text.
    std::string html = RenderReportPage(Stored(1, HostileBodies()[0]));
    // The hostile value is still shown, as escaped text.
    EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
    EXPECT_NE(html.find("<pre id=\"audit\">&lt;/pre&gt;&lt;script&gt;x&lt;/script&gt;</pre>"), std::string::npos);
}

TEST(ReportPages, AReportLaidOutBySection)
{
    // Sections come in Header, Summary, Detail order, and the audit is shown last.
    std::string html = RenderReportPage(Stored(7, kVoipBody));
    std::vector<std::string> titles;
    static const std::regex kTitle("<h2>([^<]*)</h2>");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), kTitle); it != std::sregex_iterator(); ++it)
        titles.push_back((*it)[1].str());
    EXPECT_EQ(titles, (std::vector<std::string>{"Header", "Summary: voip", "Detail", "Audit log"}));
    EXPECT_NE(html.find("<tr><th scope=\"row\">voip.sipalgfw</th><td>NA</td></tr>"), std::string::npos);
    EXPECT_NE(html.find("Serial number   : KVRFA2A89BB1A2D5D4F2B6D\nResult Code = 200\n"), std::string::npos);
    EXPECT_NE(html.find("MOS down <b>3.9</b>"), std::string::npos);
    EXPECT_NE(html.find("href=\"/tarnserver/reports/7\""), std::string::npos);  // the raw body
}

TEST(ReportPages, HugeValuesAreCutOnThePage)
{
    std::string body =
        "plugin=route&detail.ips=" + std::string(3 << 20, '1') + "&detail.console=" + std::string(5 << 20, 'a');
    std::string html = RenderReportPage(Stored(1, body));
    EXPECT_LT(html.size(), size_t(4 << 20) + 64 * 1024);
    EXPECT_NE(html.find(std::to_string((3 << 20) - 16 * 1024) + " more bytes in the raw body"), std::string::npos);
    EXPECT_NE(html.find(std::to_string((5 << 20) - (4 << 20)) + " more bytes of audit text"), std::string::npos);
}

TEST(ReportPages, ListLinksKeepTheFilter)
{
    ReportListPage page;
    page.reports = {Stored(12, kSpeedBody), Stored(11, kEfficiencyBody)};
    // The link encodes '&' in a type as %26. In the older-reports link, '&' between parameters is
    // written &amp;. Speed 6974818 kbit/s is shown as 6974.82 Mbit/s.
    page.pluginCounts = {{"act", 2}, {"voip", 5}, {"zz&x", 1}};
    page.type = "speed";
    page.olderBefore = 11;
    std::string html = RenderReportList(page);
    EXPECT_NE(html.find("href=\"/tarnserver/?type=speed\" data-type=\"speed\" class=\"current\""), std::string::npos);
    EXPECT_NE(html.find("href=\"/tarnserver/?type=zz%26x\""), std::string::npos);
    EXPECT_NE(html.find("id=\"export-csv\" href=\"/tarnserver/reports.csv?type=speed\""), std::string::npos);
    EXPECT_NE(html.find("id=\"older\" href=\"/tarnserver/?type=speed&amp;before=11\""), std::string::npos);
    EXPECT_NE(html.find("Download <b>6974.82 Mbit/s</b>"), std::string::npos);
    EXPECT_NE(html.find("<tr data-id=\"12\" data-type=\"speed\">"), std::string::npos);
    ExpectOnlyOwnMarkup(html);
}

// Splits one CSV record as a spreadsheet would (quoted fields, "" for a quote).
std::vector<std::string> CsvRecord(const std::string& line)
{
    // Starts with one empty field, so an empty line is one field. Inside quotes "" yields one
    // quote.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"')
            fields.back().push_back('"'), ++i;
        else if (c == '"')
            quoted = !quoted;
        else if (c == ',' && !quoted)
            fields.emplace_back();
        else
            fields.back().push_back(c);
    }
    EXPECT_FALSE(quoted) << line;
    return fields;
}

TEST(ReportPages, CsvRowsLineUpWithTheHeader)
{
    std::string header = ReportsCsvHeader();
    ASSERT_EQ(header.substr(header.size() - 2), "\r\n");
    std::vector<std::string> columns = CsvRecord(header.substr(0, header.size() - 2));
    std::vector<std::string> bodies = HostileBodies();
    bodies.insert(bodies.end(), {kSpeedBody, kVoipBody, kFirewallBody, kErrorBody});
    for (const std::string& body : bodies) {
        std::string row = ReportCsvRow(Stored(3, body));
        ASSERT_EQ(row.substr(row.size() - 2), "\r\n");
        // Escaping must leave no raw CR or LF before the record's own terminator.
        EXPECT_EQ(row.find_first_of("\r\n"), row.size() - 2) << "one line per report";
        std::vector<std::string> fields = CsvRecord(row.substr(0, row.size() - 2));
        // Hostile and real bodies must give the same column count as the header.
        ASSERT_EQ(fields.size(), columns.size()) << row;
    }
    std::vector<std::string> fields = CsvRecord(ReportCsvRow(Stored(3, kSpeedBody)));
    std::map<std::string, std::string> byColumn;
    for (size_t i = 0; i < columns.size(); ++i)
        byColumn[columns[i]] = fields[i];
    EXPECT_EQ(byColumn["type"], "speed");
    EXPECT_EQ(byColumn["download_kbps"], "6974818");
    EXPECT_EQ(byColumn["target"], "127.0.0.1:38973");
    // mos_up is empty because figures are taken only for the report's own type.
    EXPECT_EQ(byColumn["mos_up"], "");
}

TEST(ReportPages, JsonEntryCarriesFiguresAsNumbers)
{
    const std::string body = "plugin=voip&testto=a%22b&voip.mos=4.2&voip.sipalgfw=NA&sid=%3C";
    EXPECT_EQ(
        ReportJsonEntry(Stored(5, body)),
        "{\"id\": 5, \"testid\": 5, \"received\": \"2026-12-13T10:21:30Z\", \"agent\": \"127.0.0.1\", \"instance\": \"\", "
        "\"type\": \"voip\", \"plugin\": \"voip\", \"target\": \"a\\\"b\", \"sid\": \"\\u003c\", \"length\": " +
            std::to_string(body.size()) + ", \"figures\": {\"mos_up\": 4.2}}");
    // A non-numeric figure stays a JSON string.
    EXPECT_NE(ReportJsonEntry(Stored(6, kDhcpBody)).find("\"figures\": {\"dhcp_offer\": \"yes\"}"), std::string::npos);
}

TEST(ReportAccess, WhoMayReadReports)
{
    // By default only 127/8 may read. An empty or malformed peer is refused. A single address
    // matches exactly, and a network matches by prefix length with host bits ignored. Lists are
    // comma-separated, and "*" or a /0 admits any peer.
    const struct {
        const char* allow;  // nullptr: the default
        const char* peer;
        bool allowed;
    } cases[] = {
        {nullptr, "127.0.0.1", true},
        {nullptr, "127.0.0.2", true},  // all of 127/8 is this machine
        {nullptr, "127.255.255.254", true},
        {nullptr, "198.18.0.2", false},
        {nullptr, "128.0.0.1", false},
        {nullptr, "", false},
        {nullptr, "not an address", false},
        {"198.18.0.2", "198.18.0.2", true},
        {"198.18.0.2", "198.18.0.3", false},
        {"198.18.0.0/15", "198.19.255.1", true},
        {"198.18.0.0/15", "198.20.0.1", false},
        {"198.18.0.9/15", "198.18.4.4", true},  // host bits are ignored
        {"10.1.1.1,198.18.0.2", "198.18.0.2", true},
        {"*", "203.0.113.9", true},
        {"0.0.0.0/0", "203.0.113.9", true},
    };
    for (const auto& c : cases) {
        ServerOptions options;
        std::string error;
        if (c.allow) {
            ASSERT_TRUE(ParseClientList(c.allow, options.reportsAllow, options.reportsAllowAny, error)) << error;
        }
        EXPECT_EQ(MayReadReports(options, c.peer), c.allowed) << (c.allow ? c.allow : "default") << " " << c.peer;
    }
    // Rejected lists include an empty list, a lone comma, three parts, a prefix over 32, an empty
    // or negative prefix, a host name and IPv6. On failure the outputs stay empty and `any` stays
    // false.
    for (const char* bad : {"", ",", "198.18.0", "198.18.0.1/33", "198.18.0.1/", "host.example", "::1", "1.2.3.4/-1"}) {
        std::vector<ClientNetwork> networks;
        bool any = false;
        std::string error;
        EXPECT_FALSE(ParseClientList(bad, networks, any, error)) << bad;
        EXPECT_TRUE(networks.empty() && !any) << bad;
    }
}

TEST(ReportAccess, CommandLineAndEnvironment)
{
    ServerOptions options;
    ::setenv("TARN_TESTSERVER_REPORTS_ALLOW", "198.18.0.2", 1);
    // The variable is removed right after reading, so later tests start without it.
    ApplyEnvironment(options);
    ::unsetenv("TARN_TESTSERVER_REPORTS_ALLOW");
    EXPECT_TRUE(MayReadReports(options, "198.18.0.2"));
    // The command line replaces the environment's list.
    const char* argv[] = {"tarn-testserver", "--reports-allow", "198.18.1.0/24", "--reports-allow=198.18.2.2"};
    std::string error;
    // Both option forms add to one list, and that list replaces the one from the environment.
    ASSERT_TRUE(ParseCommandLine(4, argv, options, error)) << error;
    EXPECT_FALSE(MayReadReports(options, "198.18.0.2"));
    EXPECT_TRUE(MayReadReports(options, "198.18.1.77"));
    EXPECT_TRUE(MayReadReports(options, "198.18.2.2"));
    const char* bad[] = {"tarn-testserver", "--reports-allow", "everyone"};
    EXPECT_FALSE(ParseCommandLine(3, bad, options, error));
    // The error message names the offending option.
    EXPECT_NE(error.find("--reports-allow"), std::string::npos);

    ServerOptions fromBadEnvironment;
    ::setenv("TARN_TESTSERVER_REPORTS_ALLOW", "198.18.0.2,oops", 1);
    ApplyEnvironment(fromBadEnvironment);
    ::unsetenv("TARN_TESTSERVER_REPORTS_ALLOW");
    // The valid entry in the broken list is not admitted either, so the whole list is discarded.
    EXPECT_FALSE(MayReadReports(fromBadEnvironment, "198.18.0.2"));  // a broken list opens nothing
    EXPECT_NE(std::string(UsageText()).find("--reports-allow"), std::string::npos);
}

}  // namespace

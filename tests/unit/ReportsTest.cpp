// Report machinery: the section sender's flush rule, the header, the reply
// decoder, the audit sections and the error-event texts.
#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/Reports.h"
#include "CorvaneAPI/Utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A formatter that plays a script: piece i has script[i] characters, all the
// letter 'a' + i; a negative entry ends the section after writing "END" (which
// the sender must drop).
int ScriptFormatter(int index, char* buffer, void* context)
{
    // The context is the script itself; the formatter only reads it, so the const_cast at the call
    // sites never leads to a write.
    const auto* script = static_cast<const std::vector<int>*>(context);
    // Running past the end of the script also ends the section, so a script without a negative
    // entry still stops.
    if (index >= static_cast<int>(script->size())) return -1;
    int n = (*script)[index];
    if (n < 0) {
        // Four bytes are copied so that "END" arrives terminated; the sender has to drop this text
        // because the call returned -1.
        std::memcpy(buffer, "END", 4);
        return -1;
    }
    // The index is taken modulo 26 so the letter stays within 'a' to 'z' for any script length.
    std::memset(buffer, 'a' + index % 26, static_cast<size_t>(n));
    // The terminator at buffer[n] means the sender's buffer must hold n + 1 bytes for each piece.
    buffer[n] = '\0';
    return n;
}

// This rebuilds the text ScriptFormatter writes for a piece, using the same letter rule, so the
// expected body can be joined from the script.
std::string Piece(int index, int n)
{
    return std::string(static_cast<size_t>(n), static_cast<char>('a' + index % 26));
}

TEST(ReportSection, FlushRule)
{
    // Taken together, the cases encode the rule: a piece of 512 or more is sent at once together
    // with what is held, more than 960 held is sent, and the rest goes out at the end. For
    // example, 320+320+320 = 960 is still held, adding 1 makes 961, which is sent, and the last
    // 319 goes out at the end.
    struct {
        const char* name;
        std::vector<int> script;
        std::vector<int> sends;  // sizes of the sends, in order
    } const cases[] = {
        {"ten pieces of 100 go out as one send", {100, 100, 100, 100, 100, 100, 100, 100, 100, 100, -1}, {1000}},
        {"a first piece of 600 goes at once", {600, 10, -1}, {600, 10}},
        {"a piece of 512 flushes what is held", {100, 512, 20, -1}, {612, 20}},
        {"511 does not flush on its own", {100, 511, 20, -1}, {631}},
        {"960 held is kept, 961 is sent", {320, 320, 320, 1, 319, -1}, {961, 319}},
        {"exactly 960 held then the end", {320, 320, 320, -1}, {960}},
        {"empty pieces send nothing", {0, 0, 0, -1}, {}},
        {"the text of the ending call is dropped", {5, -1}, {5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> sent;
        ReportSink sink = [&sent](const char* data, int n) {
            sent.emplace_back(data, static_cast<size_t>(n));
            return n;
        };
        // SendReportSectionTo takes a non-const context pointer, so the const script is cast.
        int total = SendReportSectionTo(sink, ScriptFormatter, const_cast<std::vector<int>*>(&c.script));
        std::string expected;
        // The expected body stops at the first negative entry, which leaves out the "END" text of
        // the ending call.
        for (size_t i = 0; i < c.script.size() && c.script[i] >= 0; ++i)
            expected += Piece(static_cast<int>(i), c.script[i]);
        std::string joined;
        std::vector<int> sizes;
        for (const std::string& s : sent) {
            joined += s;
            sizes.push_back(static_cast<int>(s.size()));
        }
        EXPECT_EQ(sizes, c.sends);
        EXPECT_EQ(joined, expected);
        // The total counts the bytes of the section, so it equals the joined length.
        EXPECT_EQ(total, static_cast<int>(expected.size()));

        // Counting without a sink gives the same total.
        EXPECT_EQ(SendReportSectionTo(ReportSink(), ScriptFormatter, const_cast<std::vector<int>*>(&c.script)), total);
        EXPECT_EQ(SendReportSection(nullptr, ScriptFormatter, const_cast<std::vector<int>*>(&c.script)), total);
    }
}

// The first 600-byte piece goes out at once. A sink that returns -1 stops the section after that
// single call, and the result stays at that piece's 600.
TEST(ReportSection, FailedSendEndsTheSectionShortSendGoesOn)
{
    std::vector<int> script = {600, 600, 600, -1};
    int calls = 0;
    ReportSink failing = [&calls](const char*, int) {
        ++calls;
        return -1;
    };
    EXPECT_EQ(SendReportSectionTo(failing, ScriptFormatter, &script), 600);
    EXPECT_EQ(calls, 1);

    calls = 0;
    ReportSink shortSend = [&calls](const char*, int n) {
        ++calls;
        // A short write is not treated as a failure: all three 600-byte pieces are still handed
        // over, and the total counts formatted bytes, not accepted ones.
        return n / 2;
    };
    EXPECT_EQ(SendReportSectionTo(shortSend, ScriptFormatter, &script), 1800);
    EXPECT_EQ(calls, 3);
}

TEST(ReportSection, OverclaimingFormatterIsCutToItsRoom)
{
    // A faulty formatter that claims far more than it wrote must not make the
    // sender read beyond its buffer.
    auto liar = [](int index, char* buffer, void*) -> int {
        // Only index 0 produces text, so the section has exactly one piece.
        if (index > 0) return -1;
        std::memset(buffer, 'x', 10);
        // The formatter claims 100000 after writing 10 bytes. The sender clips the claim to
        // REPORT_SECTION_BUFFER - 1, which leaves room for a terminator.
        return 100000;
    };
    int seen = 0;
    ReportSink sink = [&seen](const char*, int n) {
        seen = n;
        return n;
    };
    int total = SendReportSectionTo(sink, liar, nullptr);
    EXPECT_EQ(total, REPORT_SECTION_BUFFER - 1);
    EXPECT_EQ(seen, REPORT_SECTION_BUFFER - 1);
}

class ReportHeaderTest : public ::testing::Test {
protected:
    // ClientIPAddress and the connection type are process-wide, so they are saved and restored to
    // keep other tests unaffected.
    void SetUp() override
    {
        savedClient = ClientIPAddress.load();
        // The cases expect this value to show as ip=10.1.2.3.
        ClientIPAddress = 0x0A010203;
        SetConnectionType("");
    }
    void TearDown() override
    {
        ClientIPAddress = savedClient;
        SetConnectionType("");
    }
    uint32_t savedClient = 0;
};

TEST_F(ReportHeaderTest, Variants)
{
    Server server;
    // The record case expects this server address as ip=192.168.0.1.
    server.clientAddress = 0xC0A80001;
    ReportHeader record;
    record.server = &server;
    record.groupId = 9;
    record.specId = 3;
    record.proxyDetected = 1;
    // Extras are expected after testid, in this order, with "&" joining them.
    record.extras = {"k1=v1", "k2=v2"};
    // A record with no server shows that passing any record replaces the proxy, spec and group
    // arguments: pxy=n, testspecid=0 and no testid, even though the arguments say otherwise.
    ReportHeader noServer;

    struct {
        const char* name;
        const ReportHeader* header;
        const char* plugin;
        const char* target;
        int spec;
        int group;
        const char* sid;
        bool proxy;
        const char* connection;
        // A group of 0 adds no testid key, and an empty connection type adds no connection key.
        std::string expected;  // the header up to any configured legacy name
    } const cases[] = {
        {"plain", nullptr, "voip", "srv.example", 5, 0, "S1", false, "",
         "plugin=voip&src=act&ip=10.1.2.3&pxy=n&testto=srv.example&testspecid=5&sid=S1"},
        {"group id and proxy", nullptr, "capacity", "", 0, 77, "S2", true, "",
         "plugin=capacity&src=act&ip=10.1.2.3&pxy=y&testto=&testspecid=0&sid=S2&testid=77"},
        {"connection type", nullptr, "route", "t", 1, 0, "S3", false, "WiFi",
         "plugin=route&src=act&ip=10.1.2.3&pxy=n&testto=t&testspecid=1&sid=S3&connection=WiFi"},
        {"header record replaces the arguments", &record, "dhcp", "t", 1, 2, "S4", false, "",
         "plugin=dhcp&src=act&ip=192.168.0.1&pxy=y&testto=t&testspecid=3&sid=S4&testid=9&k1=v1&k2=v2"},
        {"record without server keeps the process address", &noServer, "x", "t", 1, 2, "S5", true, "",
         "plugin=x&src=act&ip=10.1.2.3&pxy=n&testto=t&testspecid=0&sid=S5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetConnectionType(c.connection);
        char buffer[REPORT_SECTION_BUFFER];
        int n = FormatReportHeader(buffer, c.header, c.plugin, c.target, c.spec, c.group, c.sid, c.proxy);
        // The returned count excludes the terminator.
        EXPECT_EQ(n, static_cast<int>(std::strlen(buffer)));
        std::string text(buffer);
        EXPECT_EQ(text.substr(0, c.expected.size()), c.expected);
        // Only the legacy agent name or Wi-Fi keys may follow.
        std::string rest = text.substr(std::min(text.size(), c.expected.size()));
        // rfind(x, 0) == 0 is a starts-with test.
        EXPECT_TRUE(rest.empty() || rest.rfind("&legagent=", 0) == 0 || rest.rfind("&wifisig=", 0) == 0) << rest;
    }
}

TEST_F(ReportHeaderTest, SessionIdDefaultsAndCapacityHolds)
{
    char buffer[REPORT_SECTION_BUFFER];
    // A null session id falls back to GetSessionId().
    FormatReportHeader(buffer, nullptr, "speed", "t", 0, 0, nullptr, false);
    std::string sid = GetSessionId();
    EXPECT_NE(std::string(buffer).find("&sid=" + sid), std::string::npos);

    // A long target must not overflow a small buffer.
    std::string target(5000, 't');
    char small[40];
    // The '#' fill shows whether anything was written past the stated capacity.
    std::memset(small, '#', sizeof(small));
    // With a capacity of 32 the header is cut to 31 characters plus a terminator at index 31, and
    // byte 32 stays untouched.
    int n = FormatReportHeader(small, nullptr, "speed", target.c_str(), 0, 0, "S", false, 32);
    EXPECT_EQ(n, 31);
    EXPECT_EQ(small[31], '\0');
    EXPECT_EQ(small[32], '#');
}

// Each row gives the body and the expected report and group ids. A missing, non-numeric, zero or
// overflowing value yields -1, and testid is only taken when it follows mssid. Decoding reports 1
// in every row.
TEST(ReplyDecode, Table)
{
    struct {
        const char* body;
        int report;
        int group;
    } const cases[] = {
        {"mssid=12345&testid=77", 12345, 77},
        {"mssid=abc", -1, -1},
        {"", -1, -1},
        {"testid=5", -1, 5},
        {"testid=5&mssid=3", 3, -1},  // the test id must follow the report id
        {"mssid=0&testid=0", -1, -1},
        {"status=ok\nmssid=42\r\n", 42, -1},
        {"mssid=7&testid=x&testid=8", 7, -1},
        {"mssid=99999999999&testid=3", -1, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        int report = 0, group = 0;
        EXPECT_EQ(DecodeTestIds(c.body, static_cast<long>(std::strlen(c.body)), &report, &group, nullptr), 1);
        EXPECT_EQ(report, c.report);
        EXPECT_EQ(group, c.group);
    }
    // The decoded group id is also kept in process state that GetTestId reads, so it is reset
    // before and after to keep other tests unaffected.
    ResetTestId();
    int report = 0, group = 0;
    DecodeTestIds("mssid=1&testid=31", 17, &report, &group, nullptr);
    EXPECT_EQ(GetTestId(), 31);
    ResetTestId();
}

TEST(ReplyDecode, ReadsOnlyLengthBytes)
{
    const char body[] = "mssid=12345";
    int report = 0, group = 0;
    // With a length of 8, only "mssid=12" is read, even though the array goes on.
    DecodeTestIds(body, 8, &report, &group, nullptr);  // "mssid=12"
    EXPECT_EQ(report, 12);
}

TEST(AuditSections, AuditTextRoundTripsThroughTheEncoding)
{
    ASSERT_EQ(OpenAuditLog(32000), 0);
    ASSERT_EQ(SetAuditLogSectionHeader("Report section test"), 0);
    // The text mixes the separators "&", "=", space, "%" and "+" with CR LF, a high byte and a
    // control byte, so each needs encoding.
    const std::string extra = "line with & = % + chars\r\n\xE9nd \x01 of log";
    AuditLogStr(extra.c_str());
    LatchAuditContent();
    std::string section;
    ASSERT_EQ(GetAuditLogCopy(section), 0);
    // The latched section must contain the line before the encoding is checked against it.
    ASSERT_NE(section.find(extra), std::string::npos);

    std::string body;
    ReportSink sink = [&body](const char* d, int n) {
        body.append(d, static_cast<size_t>(n));
        return n;
    };
    int total = SendReportSectionTo(sink, FormatAuditLog, nullptr);
    EXPECT_EQ(total, static_cast<int>(body.size()));
    // Every piece is a plain URL-encoded run: no raw separators survive.
    EXPECT_EQ(body.find_first_of("&= \r\n"), std::string::npos);
    std::string decoded;
    for (size_t i = 0; i < body.size(); ++i) {
        // The check i + 2 < size makes sure both hex digits exist before they are read.
        if (body[i] == '%' && i + 2 < body.size()) {
            decoded += static_cast<char>(std::stoi(body.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            decoded += body[i];
        }
    }
    EXPECT_EQ(decoded, section);

    char piece[REPORT_SECTION_BUFFER];
    // Index 0 is the only header piece. Index 1 returns -1, as the check below confirms.
    int n = FormatAuditLogHeader(0, piece, nullptr);
    std::string header(piece, static_cast<size_t>(n));
    EXPECT_EQ(header.rfind("&detail.console=", 0), 0u);
    EXPECT_NE(header.find("Serial%20number%20%20%20%3A%20"), std::string::npos);
    EXPECT_NE(header.find("Operating%20System%3A%20Linux%0A"), std::string::npos);
    EXPECT_EQ(FormatAuditLogHeader(1, piece, nullptr), -1);
    CloseAuditLog();
}

// Any pair without a text, including index 0, a negative index and type 5, yields "-".
TEST(ErrorEvents, DescriptionsAndPluginNames)
{
    struct {
        int type;
        int index;
        const char* text;
    } const descriptions[] = {
        {1, 1, "VoIP: Could not connect to VoIP port"},
        {2, 1, "Speed: Could not connect to speed port"},
        {3, 1, "-"},
        {3, 3, "Route: Failed to create raw socket"},
        {4, 5, "Video: Video testing is currently disabled by the server"},
        {4, 6, "-"},
        {7, 2, "Capacity: Testing server bandwidth limit setting has been reached"},
        {17, 1, "DHCP: Failed to bind to DHCP client port. May require admin privileges"},
        {4096, 2, "Ping: Failed to create raw socket"},
        {4096, 3, "-"},
        {2, 0, "-"},
        {5, 1, "-"},
        {2, -1, "-"},
    };
    for (const auto& d : descriptions)
        EXPECT_STREQ(GetErrorDescription(d.type, d.index), d.text) << d.type << "/" << d.index;

    struct {
        int type;
        const char* name;
    } const names[] = {{0, "ACT"}, {1, "voip"}, {7, "capacity"}, {12, "firewall"}, {17, "dhcp"},
                       {6, ""},    {18, "-"},   {4096, "ping"},  {4097, "-"},      {8192, "ping"}};
    for (const auto& n : names)
        EXPECT_STREQ(GetErrorPluginName(n.type), n.name) << n.type;
}

TEST(ErrorEvents, ErrorHeaderKeys)
{
    ErrorRecord r;
    r.type = 2;
    r.index = 1;
    r.plugin = "speed";
    r.kind = "Plugin";
    r.description = GetErrorDescription(2, 1);
    r.target = "srv";
    char buffer[REPORT_SECTION_BUFFER];
    int n = FormatErrorHeader(0, buffer, &r);
    std::string text(buffer, static_cast<size_t>(n));
    // The expected code 131073 equals 2 * 65536 + 1, where 2 is the type and 1 the index. The
    // description is expected raw, not encoded.
    EXPECT_EQ(text, "plugin=error&src=act&testspecid=0&sid=" + GetSessionId() +
                        "&testto=srv&error.source=Corvane&error.type=Plugin&error.id=speed&error.code=131073"
                        "&error.desc=Speed: Could not connect to speed port&detail.console=");
    // An empty target drops the testto key entirely.
    r.target.clear();
    n = FormatErrorHeader(0, buffer, &r);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)).find("&testto="), std::string::npos);
    EXPECT_EQ(FormatErrorHeader(1, buffer, &r), -1);
}

TEST(NetStats, WithoutCollectorEveryFigureIsMinusOne)
{
    // The latch is taken before reading, and with no collector every figure stays at -1.
    LatchNetStats();
    int v[7];
    GetNetStats(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]);
    for (int x : v)
        EXPECT_EQ(x, -1);
    char buffer[REPORT_SECTION_BUFFER];
    int n = FormatActNetStats(buffer, "act.");
    std::string text(buffer, static_cast<size_t>(n));
    EXPECT_EQ(text.rfind("&act.netdownsec=-1&act.netupsec=-1&act.netdownpc=0.-1&act.http3xxsec=-1"
                         "&act.http4xxsec=-1&act.http5xxsec=-1&act.httpqxxsec=-1&act.runtime=",
                         0),
              0u);
    size_t version = text.find("&act.version=");
    ASSERT_NE(version, std::string::npos);
    std::string value = text.substr(version + 13);
    // The version value is expected with its spaces encoded, and the check below makes sure no raw
    // space is left.
    EXPECT_EQ(value.rfind("V3.0.0.39%20%20Built%3A%20", 0), 0u) << value;
    EXPECT_EQ(value.find(' '), std::string::npos);
}

TEST(LinkFigures, ConcurrencyAndForcedIdle)
{
    struct {
        // The cases fit concurrency = line * 10 / route, truncated, with a floor of 10 for route 0
        // or route >= line; for example 10 * 10 / 3 = 33. They also fit idle = (line - route) *
        // 1000 / line, truncated, with 0 for route 0 or route >= line; for example 2098000000 *
        // 1000 / 2100000000 gives 999.
        int route, line, concurrent, idle;
    } const cases[] = {
        {500, 1000, 20, 500}, {0, 1000, 10, 0}, {1000, 1000, 10, 0},
        {1500, 1000, 10, 0},  {3, 10, 33, 700}, {2000000, 2100000000, 10500, 999},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetConcurrentTCPX10(c.route, c.line), c.concurrent) << c.route << "/" << c.line;
        EXPECT_EQ(GetTCPForcedIdleX10(c.route, c.line), c.idle) << c.route << "/" << c.line;
    }
}

}  // namespace

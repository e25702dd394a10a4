/*
 * Runs one test adapter from a page's control text and turns its progress into page messages.
 * TestThread reads "sid" and "testto" from the spec, sets the connection type, unique id, data
 * directory and audit log, then calls RunTest. RunTest initialises and starts the adapter through
 * its virtual operations and polls GetStatus until a final status or an agent stop. Every message
 * leaves through the PageLink held in link. NumericKeys and the static text helpers let adapters
 * read "key=value" specs, and TranslateError maps engine error codes to failure texts for the
 * page.
 */
#include "agent/KVRTest.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/Config.h"
#include "CorvaneAPI/TestContext.h"
#include "CorvaneAPI/Utils.h"
#include "agent/AgentStop.h"
#include "agent/Log.h"
#include "agent/Endpoints.h"

int SendReportToServer = 1;

// This constructor leaves instance null and socketId at -1, so only the link carries the test's
// messages.
CTestParams::CTestParams(std::shared_ptr<PageLink> to, std::string text, bool ticket)
    : spec(std::move(text)), ticketValid(ticket), link(std::move(to))
{}

CKVRTest::CKVRTest(CTestParams& params)
    : ticketValid(params.ticketValid), socketId(params.socketId), spec(params.spec),
      testServer(Endpoints::DefaultTestServer()), link(params.link), msClock([] { return GetMsTicks(); })
{
    // Points at uniqueIdText, still "-" here, so uniqueId is never null before TestThread replaces
    // it with the session id.
    uniqueId = uniqueIdText.c_str();
}

CKVRTest::~CKVRTest() = default;

// ---- Text helpers --------------------------------------------------------------

std::string CKVRTest::GetKeyVal(std::string text, std::string key, std::string defaultValue)
{
    // Example: "a=1&b=2" with key "b" gives at 4 and from 6; no "&" or "," follows, so the value
    // runs to the end and reads "2".
    const size_t at = text.find(key + "=");
    if (at == std::string::npos) return defaultValue;
    const size_t from = at + key.size() + 1;
    const size_t to = text.find_first_of("&,", from);
    std::string value = text.substr(from, to == std::string::npos ? std::string::npos : to - from);
    // A present but empty value, as in "b=&c=3", counts as missing.
    return value.empty() ? defaultValue : value;
}

std::string CKVRTest::RoundNumber(double value, int decimals)
{
    // The first call has a null buffer and only measures: 3.14159 with 2 decimals gives n 4, so a
    // 5-byte buffer holds "3.14" and its terminator.
    const int n = std::snprintf(nullptr, 0, "%.*f", decimals, value);
    // A formatting error (negative n) or an empty result yields an empty string.
    if (n <= 0) return "";
    std::vector<char> text(static_cast<size_t>(n) + 1);
    std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
    return std::string(text.data(), static_cast<size_t>(n));
}

std::string CKVRTest::FormatInt(int value, int width)
{
    std::string text = std::to_string(value);
    // Padding only lengthens: 7 with width 3 becomes "007", 1234 stays "1234", and a width of 0 or
    // less changes nothing.
    if (width > 0 && text.size() < static_cast<size_t>(width))
        text.insert(0, static_cast<size_t>(width) - text.size(), '0');
    return text;
}

// ---- Numeric keys ----------------------------------------------------------------

bool ParseWholeNumber(const std::string& text, int& value)
{
    // digits is the index of the first digit, 1 when a sign leads.
    size_t digits = text.size() > 0 && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    // An empty text or a bare sign is refused.
    if (digits == text.size()) return false;
    for (size_t i = digits; i < text.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    // A digit run too long for long long sets ERANGE; "2147483648" parses but lies above INT_MAX
    // and is refused. value is left untouched on every refusal.
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

NumericKeys::NumericKeys(const std::string& spec, const KeyRange* table, size_t count)
{
    // One entry per table row, in table order, whether or not the spec names the key.
    values.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const KeyRange& range = table[i];
        const std::string text = CKVRTest::GetKeyVal(spec, range.key, "");
        int value = range.defaultValue;
        // A missing or empty key takes the default without a refusal. Example with range 1 to 10
        // and default 5: "n=20" parses to 20, fails the range, records "n=20" and falls back to 5.
        if (!text.empty() && (!ParseWholeNumber(text, value) || value < range.lowest || value > range.highest)) {
            // Only the first refused key is kept; later refused keys still get their defaults.
            if (refused.empty()) refused = std::string(range.key) + "=" + text;
            // Needed because ParseWholeNumber may already have written the out-of-range number
            // into value.
            value = range.defaultValue;
        }
        values.emplace_back(range.key, value);
    }
}

int NumericKeys::operator[](const std::string& key) const
{
    // Linear search; if the table repeats a key, the first row's value wins.
    for (const auto& [name, value] : values)
        if (name == key) return value;
    return 0;
}

int CKVRTest::RefuseKeys(const NumericKeys& keys)
{
    // The page's text is cut: it is outside input going into the log.
    Log("Test parameter refused: %.64s\n", keys.Refused().c_str());
    return SetTestLastError(KELM_INVALID_PARAM);
}

// ---- Messages to the page -----------------------------------------------------

void CKVRTest::PostMessage(std::string msg)
{
    link->SendResult(std::move(msg));
}

void CKVRTest::PostStatus(std::string msg)
{
    link->SendStatus(std::move(msg));
}

void CKVRTest::PostProgress(std::string msg)
{
    link->SendProgress(std::move(msg));
}

void CKVRTest::PostFailure(std::string msg)
{
    link->SendFailure(std::move(msg));
}

void CKVRTest::SetStage(const std::string& info)
{
    link->SetKeepaliveStage(info);
}

bool CKVRTest::PostAuditText(const char* whenMissing)
{
    std::string audit;
    // The audit text goes out only when the copy call returns 0 and yields some text.
    if (GetAuditLogCopy(audit) == 0 && !audit.empty()) {
        PostMessage("%%010100015001020000&ad=" + audit);
        return true;
    }
    // The std::string is built first because adding a const char* to a string literal would not
    // compile.
    if (whenMissing != nullptr) PostMessage(std::string("%%010100015001020000&ad=") + whenMissing);
    return false;
}

void CKVRTest::PostReportIds(int reportId, int groupId, bool grouped, const char* ungroupedHead,
                             const std::string& groupedTail)
{
    if (!grouped) {
        // The parentheses make the right side a std::string before ungroupedHead is added; a plain
        // sum of char pointers would not compile.
        PostMessage(ungroupedHead + ("&repid=" + std::to_string(reportId)));
        return;
    }
    // The connection type is the one populateInterfaceType stored for this run, and pxy is "1"
    // only when the ticket was valid.
    PostMessage("%%030100012001020000repid=" + std::to_string(reportId) + "&gid=" + std::to_string(groupId) +
                "&ct=" + ConnectionTypeText(GetConnectionType().c_str()) +
                "&pxy=" + (ticketValid ? "1" : "0") + groupedTail);
}

namespace {

constexpr const char* ClassA = "%%010100040001020000";  // code 400
constexpr const char* ClassB = "%%010100050001020000";  // code 500

// One row of the failure table: code is compared with the engine error, head selects the message
// class, and text is appended after it.
struct FailureText {
    int code;
    const char* head;
    const char* text;
};

// Codes not listed here, such as -2 or -14, fall through to the generic text in TranslateError.
const FailureText FailureTexts[] = {
    {0, ClassA, "The test didn't complete as expected: No Error"},
    {-1, ClassB, "The test is busy. Please wait then refresh the page and try again."},
    {-3, ClassA, "The test handle is invalid. Please contact the test provider and report the issue."},
    {-4, ClassB,
     "There are not enough resources available to run the test. Please contact the test provider "
     "and report the issue."},
    {-5, ClassA,
     "The test server cannot be reached. This could be down to a loss of Internet/Network "
     "connectivity. Please contact the test provider and report the issue."},
    {-6, ClassA,
     "The test could not open a socket. This is likely due to lack of admin privileges. Please "
     "restart the Tarn with admin privileges."},
    {-7, ClassB, "There is no data available for the test. Please contact the test provider and report the issue."},
    {-8, ClassB,
     "There is not enough bandwidth available from the server to complete the test. Please contact "
     "the test provider and report the issue."},
    {-9, ClassB,
     "The server reached its maximum bandwidth stream limit. Please contact the test provider and "
     "report the issue."},
    {-10, ClassB, "The test was terminated.  Please contact the test provider and report the issue."},
    {-11, ClassB,
     "The server is busy. This could be a throttle setting imposed by the provider. Please contact "
     "the test provider and report the issue."},
    {-12, ClassA,
     "The domain entered could not be resolved. Please double check the domain and try again. If "
     "the problem persists please contact the test provider and report the issue."},
    {-13, ClassB,
     "The password used for the test doesn't match. Please contact the test provider and report "
     "the issue."},
    {-15, ClassA,
     "The parameters used for the test are invalid. Please contact the test provider and report "
     "the issue."},
    {-16, ClassB,
     "A file needed for the test couldn't be retrieved. Please contact the test provider and "
     "report the issue."},
    {-17, ClassA,
     "The operating system does not support time to live. Please restart Tarn with admin "
     "privileges."},
    {-18, ClassB,
     "The test failed to start (thread failure). Please contact the test provider and report the "
     "issue."},
    {-19, ClassB, "Testing to this server is forbidden. Please contact the test provider and report the issue."},
};

}  // namespace

std::string CKVRTest::TranslateError(KelmTestError code)
{
    // Linear search; the first matching row wins.
    for (const FailureText& row : FailureTexts)
        if (row.code == code) return std::string(row.head) + row.text;
    // Unlisted codes get the ClassA head followed by the library's own error string.
    return std::string(ClassA) + "The test didn't complete as expected: " + GetTestErrorString(code);
}

// ---- Running a test -----------------------------------------------------------

std::string CKVRTest::interfaceType(std::string)
{
    // The server name is ignored: every server reads as "Ethernet".
    return "Ethernet";
}

void* CKVRTest::populateInterfaceType(void* serverText)
{
    // A null argument is read as an empty server name.
    std::string server = serverText ? static_cast<const char*>(serverText) : "";
    // Drops a port: "host:8080" becomes "host". Without a colon, find gives npos and the whole
    // text stays.
    server = server.substr(0, server.find(':'));
    const std::string type = interfaceType(server);
    std::printf("interfaceType:%s\n", type.c_str());
    // This is the connection type that PostReportIds later puts after "&ct=".
    SetConnectionType(type.c_str());
    // The void* argument and result match the shape of a thread body; nothing is returned.
    return nullptr;
}

void CKVRTest::TestThread()
{
    // The test's own audit log, last error and configuration setting, unless
    // whoever runs it has chosen its context already.
    std::optional<TestContextScope> context;
    // The scope lives until TestThread returns, so it covers the whole RunTest call.
    if (!CurrentTestContext()) context.emplace(NewTestContext());
    std::string sid = GetKeyVal(spec, "sid", "Tarn");
    // A leading "*" is dropped, so "*abc" becomes "abc". An empty "sid=" has already become "Tarn"
    // in GetKeyVal.
    if (!sid.empty() && sid[0] == '*') sid.erase(0, 1);
    uniqueIdText = sid;
    // Re-pointed after the assignment, since the old buffer of uniqueIdText may be gone.
    uniqueId = uniqueIdText.c_str();
    // "testto" overrides the default server; the default stays when the key is missing or empty.
    testServer = GetKeyVal(spec, "testto", testServer);

    // Run here rather than on a thread of its own: the adapter reads the
    // connection type later, and the lookup is immediate.
    populateInterfaceType(const_cast<char*>(testServer.c_str()));

    SetUniqueId(uniqueId);
    SetDataDirectory(nullptr);  // from now on the configuration stays in memory
    OpenAuditLog(32000);
    StartAuditLogToFile(0, "Tarn Test Audit\n", nullptr);
    RunTest(uniqueId);
}

void CKVRTest::RunTest(const char* id)
{
    // A copy of testServer backs serverHost for the whole run, so the adapter's pointer keeps its
    // text even if testServer is assigned later.
    serverHostText = testServer;
    serverHost = serverHostText.c_str();
    // With SendReportToServer at 0, reportServer is null and the report stays on this machine.
    reportServer = SendReportToServer ? serverHost : nullptr;

    int result = TestInit(id);
    // TestStart runs only after TestInit returned 0; a nonzero code from either one takes the
    // failure branch.
    if (result == 0) result = TestStart();
    if (result != 0) {
        // The page is told, or it would wait for a test that never runs.
        Log("Test Failed. Error: %s\n", GetTestErrorString(result));
        SetStage("08");
        PostFailure(TranslateError(static_cast<KelmTestError>(result)));
        return;
    }
    // Sent once after a successful start, with whatever the adapter adds through InitDetail.
    PostMessage("%%010100010100020000" + InitDetail());

    std::string lastSent;
    uint32_t repeatTime = msClock();
    uint32_t waited = 0;  // whole seconds since the last repetition
    // Each pass reads progress, last error and status; a status may post a message, set the
    // keep-alive stage or end the loop.
    for (bool done = false; !done;) {
        const int percent = GetProgress();
        const std::string errorText = GetTestErrorString(GetTestLastError());
        switch (GetStatus()) {
        // No page message is sent here; only the log and stage "00" record the invalid test.
        case TEST_STATUS_NONE:
            Log("Test Invalid. Error: %s\n", errorText.c_str());
            SetStage("00");
            done = true;
            break;
        case TEST_STATUS_INITIALISING:
            PostStatus("%%010100010100000000");
            break;
        case TEST_STATUS_CONNECTING:
            PostStatus("%%010100010200000000");
            break;
        case TEST_STATUS_WAITING:
            PostStatus("%%010100010300000000");
            break;
        case TEST_STATUS_TESTING: {
            SetStage("04");
            // FormatProgress pads to progressWidth by default, so 7 percent reads "007", followed
            // by any adapter detail.
            const std::string current = FormatProgress(percent) + ProgressDetail();
            if (current != lastSent) {
                lastSent = current;
                PostProgress("%%010100010401020023" + current);
            } else if (waited < 1) {
                waited = (msClock() - repeatTime) / 1000;
            } else {
                // An unchanged text is repeated about once a second.
                PostProgress("%%010100010401020023" + current);
                repeatTime = msClock();
                waited = 0;
            }
            break;
        }
        // Nothing is posted while the engine processes; the loop keeps polling.
        case TEST_STATUS_PROCESSING:
            break;
        case TEST_STATUS_SENDING_REPORT:
            SetStage("06");
            // While the report is sent, progress always shows 95 percent.
            PostProgress("%%010100010401020023" + FormatProgress(95));
            break;
        case TEST_STATUS_COMPLETE:
            SetStage("07");
            OnTestComplete();
            done = true;
            break;
        case TEST_STATUS_FAILED:
            Log("Test Failed. Error: %s\n", errorText.c_str());
            // The failure text goes out before OnTestComplete, and the stage becomes "08" only
            // afterwards.
            PostFailure(TranslateError(static_cast<KelmTestError>(GetTestLastError())));
            OnTestComplete();
            SetStage("08");
            done = true;
            break;
        case TEST_STATUS_TERMINATED:
            // As with an invalid test, no message is sent to the page here.
            SetStage("09");
            Log("Test Terminated. Error: %s\n", errorText.c_str());
            done = true;
            break;
        // Unknown status values are ignored, and polling goes on.
        default:
            break;
        }
        // Every 2 ms, or at once when the agent stops: the test ends here and
        // the adapter's destruction stops its engines.
        if (!done && WaitForStop(std::chrono::milliseconds(2))) {
            Log("Test ended: the agent is stopping\n");
            done = true;
        }
    }
}

/*
 * Runs the DHCP test through its engine. TestInit range-checks the spec's numeric keys, splits the
 * "+"-separated option list into codes, writes the audit header and sets up the engine; start and
 * polling pass straight to the engine. OnTestComplete reads the received and requested option
 * texts and the offered value, posts them as one result line, then posts the audit text and the
 * report ids.
 */
#include "agent/DhcpTest.h"

#include <climits>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/DHCPTest.h"
#include "agent/Log.h"
#include "agent/Version.h"

namespace {

// An option code that is not a number is -1.
int OptionCode(const std::string& text)
{
    int code = -1;
    // A failed parse returns -1 whatever ParseWholeNumber left in code: "12" gives 12, "" or "abc"
    // gives -1.
    return ParseWholeNumber(text, code) ? code : -1;
}

// An unreadable text is -1, an empty one an empty value.
std::string TextField(const char* key, const std::optional<std::string>& text)
{
    return std::string("&") + key + "=" + (text ? *text : "-1");
}

// -7 only means the engine has no such text.
std::optional<std::string> ReadText(int rc, const std::string& text)
{
    // Return code 0 keeps the engine's text, KELM_NO_DATA gives an empty but readable value, any
    // other code gives nullopt, which TextField prints as -1.
    if (rc == 0) return text;
    if (rc == KELM_NO_DATA) return std::string();
    return std::nullopt;
}

}  // namespace

CDhcpTest::CDhcpTest(CTestParams& params) : CKVRTest(params) {}

CDhcpTest::~CDhcpTest()
{
    if (testHandle) DHCPTestDelete(Engine());
    testHandle = nullptr;
}

int CDhcpTest::TestInit(const char* uniqueId)
{
    Log("DHCP Test Init being called\n");
    options = GetKeyVal(spec, "options", "");
    const NumericKeys keys(spec, NumericKeyRanges("dhcp"));
    // A key outside its range ends init here, before any engine exists, with what RefuseKeys
    // returns.
    if (!keys.Ok()) return RefuseKeys(keys);
    testSpecId = keys["testid"];
    groupId = keys["groupid"];
    retries = keys["retry"];
    waitSeconds = keys["timeo"];
    splitDhcpOptions(options, "+");
    Log("TestSpecId: %i\n", testSpecId);
    Log("groupid: %i\n", groupId);
    Log("dhcpoptions: %s\n", options.c_str());

    std::string header = "\nDHCP Test Audit\n----------------\nTarn Version: " + std::to_string(curVer.load()) +
                         "\nTarn Build: " + std::to_string(buildNum.load()) + "\nOptions Requested: " + options +
                         "\n----------------\n\n";
    SetAuditLogSectionHeader(header.c_str());

    DhcpSession* engine = nullptr;
    // The report goes where the base sends reports (none when reports stay on this machine).
    int rc = DHCPTestInit(&engine, options.c_str(), uniqueId, testSpecId, 0, reportServer, -1);
    // Stored even when rc is non-zero, so the destructor deletes any engine that the failed init
    // left behind.
    testHandle = engine;
    if (rc == 0) {
        DHCPTestSetSessionId(engine, uniqueId);
        DHCPTestSetRetries(engine, retries, waitSeconds);
        if (groupId != -1) {
            DHCPTestSetTestGroupId(engine, groupId);
            Log("Group ID Set %i\n", groupId);
        }
    }
    DHCPTestSetTestSpecId(engine, testSpecId);
    DHCPTestSetProxyDetected(engine, ticketValid ? 1 : 0);
    return rc;
}

int CDhcpTest::TestStart()
{
    return DHCPTestStart(Engine(), int(startParam));
}

int CDhcpTest::GetProgress()
{
    int percent = 0;
    DHCPTestGetProgress(Engine(), &percent);
    return percent;
}

int CDhcpTest::GetStatus()
{
    int state = TEST_STATUS_NONE;
    DHCPTestGetStatus(Engine(), &state);
    return state;
}

void CDhcpTest::splitDhcpOptions(std::string text, std::string separator)
{
    // With "1+3+6" and "+", the loop pushes 1 and 3 and the rest gives 6; "1+" gives 1 then -1 for
    // the empty last piece; an empty separator skips the loop and the whole text becomes one code.
    requestedOptions.clear();
    size_t start = 0;
    if (!separator.empty())
        for (size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, start)) {
            requestedOptions.push_back(OptionCode(text.substr(start, at - start)));
            start = at + separator.size();
        }
    std::string rest = text.substr(start);
    requestedOptions.push_back(OptionCode(rest));
    for (int code : requestedOptions)
        Log("Options Requested Vector %i\n", code);
}

std::string CDhcpTest::getDhcpResultString(const std::optional<std::string>& requested,
                                           const std::optional<std::string>& received, int offered)
{
    Log("IP Offered: %i\n", offered);
    Log("Options Received: %s\n", received ? received->c_str() : "-1");
    // For example offered 0, requested "1,3" and received nullopt give
    // "&ip=0&optreq=1,3&optrec=-1".
    return "&ip=" + std::to_string(offered) + TextField("optreq", requested) + TextField("optrec", received);
}

void CDhcpTest::OnTestComplete()
{
    PostMessage("%%010100010401020023100");

    std::string text;
    int rc = DHCPTestGetOptionsReceived(Engine(), &text);
    Log("Opt Rec Enum: %i\n", rc);
    std::optional<std::string> received = ReadText(rc, text);
    text.clear();
    rc = DHCPTestGetOptionsRequested(Engine(), &text);
    Log("Opt Req Enum: %i\n", rc);
    std::optional<std::string> requested = ReadText(rc, text);
    int offered = 0;
    rc = DHCPTestGetAddressOffered(Engine(), &offered);
    Log("IP Enum: %i\n", rc);
    // Only a failure other than no-data turns the offered value into -1; no-data keeps 0.
    if (rc != 0 && rc != KELM_NO_DATA) offered = -1;
    PostMessage("%%010100010701020000100" + getDhcpResultString(requested, received, offered));

    if (DHCPTestGetServerReportId(Engine(), &serverReportId) != 0) serverReportId = -1;
    // Re-read only when the spec gave a group; a failed read sets -1, which also makes the flag
    // passed to PostReportIds false.
    if (groupId != -1) {
        if (DHCPTestGetTestGroupId(Engine(), &groupId) != 0) groupId = -1;
        Log("Group ID Fetched %i\n", groupId);
    }

    if (PostAuditText("audit error")) Log("Audit Posted\n");

    std::string connection = ConnectionTypeText(GetConnectionType().c_str());
    Log("Connection type:\n----------------------\n\n%s\n", connection.c_str());

    Log(groupId < 0 ? "GroupId < 0\n" : "GroupId > -1\n");
    PostReportIds(serverReportId, groupId, groupId >= 0, "%%020100012001020000");
}

std::string CDhcpTest::TestFailed(std::string text)
{
    return text;
}

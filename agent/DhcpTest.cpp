#include "agent/DhcpTest.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/DHCPTest.h"
#include "agent/CorvaneHTML5Agent.h"
#include "agent/KVRTestInstance.h"

namespace {

// Decimal value of a whole key value; anything else is not a number.
std::optional<int> ParseInt(const std::string& text)
{
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || end == text.c_str() || *end != 0 || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return std::nullopt;
    return int(v);
}

// A key whose value is not a number falls back to the default.
int KeyInt(const std::string& spec, const char* key, int defaultValue)
{
    return ParseInt(CKVRTest::GetKeyVal(spec, key, std::to_string(defaultValue))).value_or(defaultValue);
}

// An unreadable text is -1, an empty one an empty value.
std::string TextField(const char* key, const std::optional<std::string>& text)
{
    return std::string("&") + key + "=" + (text ? *text : "-1");
}

// -7 only means the engine has no such text.
std::optional<std::string> ReadText(int rc, const std::string& text)
{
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
    testSpecId = KeyInt(spec, "testid", 0);
    groupId = KeyInt(spec, "groupid", -1);
    retries = KeyInt(spec, "retry", 2);
    waitSeconds = KeyInt(spec, "timeo", 4);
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
    requestedOptions.clear();
    size_t start = 0;
    if (!separator.empty())
        for (size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, start)) {
            requestedOptions.push_back(ParseInt(text.substr(start, at - start)).value_or(-1));
            start = at + separator.size();
        }
    std::string rest = text.substr(start);
    requestedOptions.push_back(rest.empty() ? -1 : ParseInt(rest).value_or(-1));
    for (int code : requestedOptions) Log("Options Requested Vector %i\n", code);
}

std::string CDhcpTest::getDhcpResultString(const std::optional<std::string>& requested,
                                           const std::optional<std::string>& received, int offered)
{
    Log("IP Offered: %i\n", offered);
    Log("Options Received: %s\n", received ? received->c_str() : "-1");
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
    if (rc != 0 && rc != KELM_NO_DATA) offered = -1;
    PostMessage("%%010100010701020000100" + getDhcpResultString(requested, received, offered));

    if (DHCPTestGetServerReportId(Engine(), &serverReportId) != 0) serverReportId = -1;
    if (groupId != -1) {
        if (DHCPTestGetTestGroupId(Engine(), &groupId) != 0) groupId = -1;
        Log("Group ID Fetched %i\n", groupId);
    }

    std::string audit;
    if (GetAuditLogCopy(audit) != 0 || audit.empty()) {
        PostMessage("%%010100015001020000&ad=audit error");
    } else {
        PostMessage("%%010100015001020000&ad=" + audit);
        Log("Audit Posted\n");
    }

    std::string connection = KVRTestInstance::getConTypeToString(GetConnectionType().c_str());
    Log("Connection type:\n----------------------\n\n%s\n", connection.c_str());

    if (groupId < 0) {
        Log("GroupId < 0\n");
        PostMessage("%%020100012001020000&repid=" + std::to_string(serverReportId));
    } else {
        Log("GroupId > -1\n");
        PostMessage("%%030100012001020000repid=" + std::to_string(serverReportId) + "&gid=" + std::to_string(groupId) +
                    "&ct=" + connection + "&pxy=" + (ticketValid ? "1" : "0"));
    }
}

std::string CDhcpTest::TestFailed(std::string text)
{
    return text;
}

/*
 * Runs the firewall test. TestInit parses "testports" into port blocks before any engine exists,
 * hands each block to the engine and builds per-port lists of labels, connection counts and
 * targets, indexed by how many ports have been answered. GetProgress and GetFirewallPortStatus
 * turn the engine's open and blocked counts into a percentage and a status line naming the port at
 * that index, plus report ids at each reportStep mark or at completion. OnTestComplete posts the
 * last status, a scan of every port's state, the audit text and the report ids.
 */
#include "agent/FirewallTest.h"
#include "agent/Version.h"

#include <algorithm>
#include <climits>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/FirewallTest.h"

namespace {

// Every TCP and every UDP port once: far above any real test, and it keeps the
// per-port lists of a hostile "testports" value from eating the memory.
constexpr int MAX_PORTS_PER_TEST = 2 * 65535;

// Longest wait for one probe's answer, ms.
constexpr int MAX_PORT_TIMEOUT_MS = 120000;

// Splits at every separator and keeps empty pieces: a field's place gives its meaning.
std::vector<std::string> Fields(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    // "a//b" split at '/' gives "a", "", "b"; an empty text gives one empty piece, which
    // ParsePortBlocks skips.
    for (;;) {
        size_t at = text.find(separator, start);
        pieces.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return pieces;
        start = at + 1;
    }
}

}  // namespace

bool CFirewallTest::ParsePortBlocks(const std::string& testPorts, std::vector<FirewallPortBlock>& blocks,
                                    std::string* badBlock)
{
    blocks.clear();
    int timeout = 0;  // carried over from the last block that gave one
    bool timeoutCheck = false;
    for (const std::string& text : Fields(testPorts, '+')) {
        if (text.empty()) continue;
        std::vector<std::string> f = Fields(text, '/');
        FirewallPortBlock b;
        // A block reads first/last/protocol/connections, then optional timeout at field 5, check
        // at 6 and target at 7; fields 0, 1 and 3 must be whole numbers and field 4 is not read.
        bool ok = f.size() >= 4 && ParseWholeNumber(f[0], b.first) && ParseWholeNumber(f[1], b.last) &&
                  ParseWholeNumber(f[3], b.connections);
        // A non-empty field 5 must lie in 0..MAX_PORT_TIMEOUT_MS and becomes the timeout of this
        // block and the following ones; an empty or missing field keeps the last value.
        if (ok && f.size() > 5 && !f[5].empty())
            ok = ParseWholeNumber(f[5], timeout) && timeout >= 0 && timeout <= MAX_PORT_TIMEOUT_MS;
        if (!ok) {
            if (badBlock) *badBlock = text;
            return false;
        }
        // Carries over like the timeout: "yes" turns the check on, any other non-empty text turns
        // it off.
        if (f.size() > 6 && !f[6].empty()) timeoutCheck = f[6] == "yes";
        // Only "tcp" or "TCP" mean TCP; any other text, "Tcp" or an empty field included, means
        // UDP.
        b.udp = f[2] != "tcp" && f[2] != "TCP";
        // As the engine stores the range: the labels and counts must name the ports it tests.
        if (b.last == 0) b.last = b.first;
        // "80/0" tests port 80 alone, and "90/80" becomes 80..90.
        if (b.last < b.first) std::swap(b.first, b.last);
        b.timeout = timeout;
        b.timeoutCheck = timeoutCheck;
        if (f.size() > 7) b.target = f[7];
        blocks.push_back(b);
    }
    return true;
}

CFirewallTest::CFirewallTest(CTestParams& params) : CKVRTest(params)
{
    PostMessage("Firewall test created");
}

CFirewallTest::~CFirewallTest()
{
    if (testHandle) FirewallTestDelete(Engine());
    testHandle = nullptr;
}

int CFirewallTest::TestInit(const char* uniqueId)
{
    PostMessage("Test Params: " + spec);
    testPorts = GetKeyVal(spec, "testports", "");
    tcpPorts = GetKeyVal(spec, "tcpports", "");
    udpPorts = GetKeyVal(spec, "udpports", "");
    const NumericKeys keys(spec, NumericKeyRanges("firewall"));
    if (!keys.Ok()) return RefuseKeys(keys);
    testSpecId = keys["testid"];
    groupId = keys["groupid"];
    // One more than the number of '+' characters, so empty pieces the parser skips are counted
    // too; here it only goes to the audit log.
    blockCount = 1;
    for (char c : testPorts)
        if (c == '+') ++blockCount;

    std::string header = "\nFirewall Test Audit\n----------------\nTarn Version: " + std::to_string(curVer.load()) +
                         "\nTarn Build: " + std::to_string(buildNum.load()) + "\n----------------\n\n";
    SetAuditLogSectionHeader(header.c_str());

    // Read before the engine is made: a refused block leaves nothing behind.
    std::vector<FirewallPortBlock> blocks;
    std::string bad;
    if (!ParsePortBlocks(testPorts, blocks, &bad)) {
        PostMessage("Firewall port block not understood: " + bad);
        PostMessage("%%010100040001020000The Firewall test failed to initialize");
        return SetTestLastError(KELM_INVALID_PARAM);
    }
    FirewallSession* engine = nullptr;
    int rc = FirewallTestInit(&engine, serverHost, reportServer, -1);
    if (rc != 0) {
        PostMessage("%%010100040001020000The Firewall test failed to initialize");
        return rc;
    }
    testHandle = engine;

    AuditLog("numports %i\n", blockCount);
    for (const FirewallPortBlock& b : blocks) {
        int ports = b.last - b.first + 1;
        // Checked before the engine call: "1/65535/tcp/1+1/65535/udp/1" reaches 131070 exactly and
        // fits, while one more port is refused.
        if (totalPorts + ports > MAX_PORTS_PER_TEST) {
            rc = KELM_INVALID_PARAM;
        } else if (!b.target.empty()) {
            rc = FirewallTestAddPortsWithTarget(engine, b.udp, b.first, b.last, b.connections, b.timeout,
                                                b.target.c_str());
        } else if (b.timeout < 1) {
            rc = FirewallTestAddPorts(engine, b.udp, b.first, b.last, b.connections);
        } else {
            rc = FirewallTestAddPortsWithTimeout(engine, b.udp, b.first, b.last, b.connections, b.timeout,
                                                 b.timeoutCheck);
        }
        // The engine is already in testHandle, so the destructor deletes it after this early
        // return.
        if (rc != 0) {
            PostMessage("Firewall port block refused: " + std::to_string(b.first) + "-" + std::to_string(b.last) + "/" +
                        std::to_string(b.connections));
            PostMessage("%%010100040001020000The Firewall test failed to initialize");
            return rc;
        }
        blockLastPorts.push_back(std::to_string(b.last));
        totalPorts += ports;
        // portsPerBlock holds running totals, so blocks of 3 and 2 ports give 3 then 5; the
        // per-port lists get one entry per port in the order the blocks were added.
        portsPerBlock.push_back(totalPorts);
        for (int port = b.first; port <= b.last; ++port) {
            portConnections.push_back(std::to_string(b.connections));
            portTargets.push_back(b.target);
            portLabels.push_back(std::to_string(port) + (b.udp ? " UDP" : " TCP"));
        }
        ++reportIndex;
    }
    portsToBeTested = int(portLabels.size());
    AuditLog("Vector Size is %i\n", blockCount);
    for (int n : portsPerBlock)
        AuditLog("portsPerBlock: %i\n", n);
    AuditLog("Ports to be tested: %i\n", portsToBeTested);

    FirewallTestSetSessionId(engine, uniqueId);
    FirewallTestSetTestSpecId(engine, testSpecId);
    FirewallTestSetProxyDetected(engine, ticketValid ? 1 : 0);
    if (groupId != -1) {
        FirewallTestSetTestGroupId(engine, groupId);
        AuditLog("Group ID Set %i\n", groupId);
    }
    return 0;
}

int CFirewallTest::TestStart()
{
    return FirewallTestStart(Engine(), 0);
}

int CFirewallTest::GetStatus()
{
    int state = 0;
    if (FirewallTestGetStatus(Engine(), &state) == 0) engineState = state;
    return engineState;
}

int CFirewallTest::GetProgress()
{
    int open = 0, blocked = 0;
    FirewallTestGetPortsOpen(Engine(), &open);
    FirewallTestGetPortsBlocked(Engine(), &blocked);
    progress = PercentDone(open + blocked, totalPorts);
    return progress;
}

int CFirewallTest::PercentDone(int done, int total)
{
    // Nothing done or no ports gives 0; below the total the result is capped at 99, so 399 of 400,
    // which is 99.75 and rounds to 100, shows 99.
    if (done <= 0 || total <= 0) return 0;
    int percent = std::atoi(RoundNumber(double(done) / total * 100.0, 0).c_str());
    return done < total ? std::min(percent, 99) : percent;
}

std::string CFirewallTest::tryGetTargetFromVector(int index) const
{
    if (index < 0 || size_t(index) >= portTargets.size()) return "";
    return portTargets[size_t(index)];
}

std::string CFirewallTest::GetFirewallPortStatus()
{
    int open = 0, blocked = 0;
    std::string text = "po=";
    text += FirewallTestGetPortsOpen(Engine(), &open) == 0 ? std::to_string(open) : "error";
    text += "&pb=";
    text += FirewallTestGetPortsBlocked(Engine(), &blocked) == 0 ? std::to_string(blocked) : "error";
    int done = open + blocked;
    // With 3 of 5 ports answered, index 3 gives the fourth port's label, target and connections;
    // once all are answered nothing is added.
    if (done >= 0 && done < portsToBeTested) {
        text += "&info=" + portLabels[size_t(done)] + "&tgt=" + tryGetTargetFromVector(done) +
                "&tpp=" + portConnections[size_t(done)];
    }
    int state = 0;
    FirewallTestGetStatus(Engine(), &state);
    bool complete = state == TEST_STATUS_COMPLETE;
    // Before completion, each time the count of positive report ids passes reportMark the mark
    // moves by reportStep and this status line carries the ids.
    if (!complete && getReportsSent(totalPorts) > reportMark) {
        reportMark += reportStep;
        complete = true;
    }
    if (complete) text += "&blk=comp&mssids=" + getMssIds(done);
    return text;
}

int CFirewallTest::getReportsSent(int count)
{
    int sent = 0;
    for (int i = 0; i < count; ++i) {
        int id = 0;
        if (FirewallTestGetServerReportId(Engine(), i, &id) != 0) break;
        if (id > 0) ++sent;
    }
    return sent;
}

std::string CFirewallTest::getMssIds(int count)
{
    std::string ids;
    for (int i = 0; i < count; ++i) {
        int id = 0;
        if (FirewallTestGetServerReportId(Engine(), i, &id) != 0) break;
        if (id <= 0) continue;
        AuditLog("test %i\n", id);
        if (i != 0) ids += "|";
        ids += std::to_string(id);
    }
    return ids;
}

std::string CFirewallTest::ShowFirewallResults(FirewallSession* handle)
{
    std::string openList, blockedList;
    int openCount = 0, blockedCount = 0;
    // Port 65535 is a real port too: the scan runs to it.
    for (int udp = 0; udp <= 1; ++udp) {
        const char* protocol = udp ? "UDP" : "TCP";
        bool failed = false;
        for (int port = 0; port <= 65535; ++port) {
            int state = -1;
            // A failed read ends the whole scan, UDP included, keeping what was listed so far;
            // states other than 0 and 1 go into neither list.
            if (FirewallTestGetPortState(handle, port, udp, &state) != 0) {
                failed = true;
                break;
            }
            if (state == 1) {
                openList += std::to_string(port) + ":" + protocol + ";";
                ++openCount;
            } else if (state == 0) {
                blockedList += std::to_string(port) + ":" + protocol + ";";
                ++blockedCount;
            }
        }
        if (failed) break;
    }
    // Drops the trailing ';', leaving lists such as "80:TCP;443:TCP".
    if (!openList.empty()) openList.pop_back();
    if (!blockedList.empty()) blockedList.pop_back();
    return "op=" + openList + "&bp=" + blockedList + "&popen=" + std::to_string(openCount) +
           "&pblock=" + std::to_string(blockedCount);
}

void CFirewallTest::OnTestComplete()
{
    std::string status = GetFirewallPortStatus();
    if (!status.empty()) PostMessage("%%010100010401020023100" + status);
    PostMessage("%%010100010701020000" + ShowFirewallResults(Engine()));
    PostAuditText();

    AuditLog("portsTestedForReport: %i\n", reportIndex);
    int reportId = -1;
    // reportIndex, the number of blocks added, is the engine index asked for the final report id.
    if (FirewallTestGetServerReportId(Engine(), reportIndex, &reportId) != 0) reportId = -1;
    if (groupId != -1 && FirewallTestGetTestGroupId(Engine(), &groupId) != 0) groupId = -1;
    std::string connection = ConnectionTypeText(GetConnectionType().c_str());
    AuditLog("Connection type:\n----------------------\n\n%s\n", connection.c_str());
    if (groupId != -1) AuditLog("Group ID Fetched %i\n", groupId);
    PostReportIds(reportId, groupId, groupId != -1);
}

#pragma once
// Adapter of the "firewall" test: the "testports" blocks become port ranges of
// the firewall engine; progress names the port under test, and the end sends
// the open and blocked ports, the audit log and the report ids to the page.
#include <string>
#include <vector>

#include "agent/KVRTest.h"

struct FirewallSession;

// One "+"-separated block of "testports", with the carried-over fields filled in.
struct FirewallPortBlock {
    int first = 0;
    int last = 0;
    bool udp = false;
    int connections = 0;
    int timeout = 0;  // ms; below 1: the engine's default
    bool timeoutCheck = false;
    std::string target;  // "": the test server, asked to open each port

    bool operator==(const FirewallPortBlock&) const = default;
};

class CFirewallTest : public CKVRTest {
public:
    explicit CFirewallTest(CTestParams& params);
    ~CFirewallTest() override;

    int TestInit(const char* uniqueId) override;
    int TestStart() override;
    int GetProgress() override;
    int GetStatus() override;
    void OnTestComplete() override;
    std::string GetFirewallPortStatus() override;
    std::string ProgressDetail() override { return GetFirewallPortStatus(); }
    std::string InitDetail() override { return "ptbt=" + std::to_string(portsToBeTested); }

    // Percent of the ports done, rounded, and never 100 before the last port.
    static int PercentDone(int done, int total);

    int getPortsToBeTested() const { return portsToBeTested; }
    std::string tryGetTargetFromVector(int index) const;
    int getReportsSent(int count);
    std::string getMssIds(int count);
    std::string ShowFirewallResults(FirewallSession* handle);

    // Parses the blocks of a "testports" value. False, with the offending block
    // in badBlock, when a block lacks one of its first four fields or holds a
    // number that is not a whole decimal number.
    static bool ParsePortBlocks(const std::string& testPorts, std::vector<FirewallPortBlock>& blocks,
                                std::string* badBlock = nullptr);

    std::string testPorts;
    std::string tcpPorts;
    std::string udpPorts;
    int portTimeout = 2000;
    int reportIndex = -1;
    int testSpecId = 0;
    int totalPorts = 0;
    int blockCount = 1;
    int progress = 0;
    std::vector<std::string> portLabels;
    std::vector<std::string> portTargets;
    std::vector<std::string> blockLastPorts;
    std::vector<std::string> portConnections;
    std::vector<int> portsPerBlock;
    int portsToBeTested = 0;
    int reportStep = 100;
    int reportMark = 100;
    int groupId = 0;
    int engineState = 0;

private:
    FirewallSession* Engine() const { return static_cast<FirewallSession*>(testHandle); }
};

#pragma once
// Adapter of the "route" test: a trace run by the test server towards this
// machine, a local ICMP trace, or both in turn, with the hop table streamed
// to the page and one report per run.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agent/KVRTest.h"

struct RouteSession;

class CRouteTest : public CKVRTest {
public:
    explicit CRouteTest(CTestParams& params);
    ~CRouteTest() override;

    int TestInit(const char* uniqueId) override;
    int TestStart() override;
    int GetProgress() override;
    int GetStatus() override;
    void OnTestComplete() override;
    std::string ProgressDetail() override;
    std::string TestFailed(std::string text) override;

    void getRouteTestSpec();
    void parseTestString(const std::string& text);
    std::string getNextTraceAddress();
    void GetRouteHopDetails(RouteSession* handle, bool final);
    void ShowRouteHopDetails(RouteSession* handle, bool final);
    std::string getRouteResults(bool final);
    void RouteTestThread();

    // Settings and state, public for tests.
    std::string hopData;
    std::string targetName;
    bool hasTargetName = true;  // false: the engine chooses (the server traces towards the agent)
    std::string serverName;
    std::string traceAddress;
    int pingsPerHop = 7;
    int pingTimeout = 8000;  // ms
    int nodeTimeout = 600;   // ms
    int nullHops = 4;
    int traceCount = 1;
    int traceIndex = 0;
    std::string reverseRun = "false";
    std::string bidirectional;
    std::string allowTraceAny;
    std::string defaultAddress;
    std::string traceFrom;
    std::string recIds;
    bool specParsed = false;
    bool keysRefused = false;  // a numeric key out of range: the test does not run
    int testSpecId = 0;
    int groupId = 0;
    std::vector<std::vector<std::string>> hopRows;
    std::vector<std::string> traceList;
    std::string seenHops;
    std::string traceListText;
    int serverReportId = 0;

private:
    RouteSession* Engine() const;
    void JoinWorker();

    std::atomic<int> status{0};
    std::atomic<bool> stopping{false};
    std::thread worker;
    std::string lastLoggedHopData;
};

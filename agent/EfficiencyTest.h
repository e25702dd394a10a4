#pragma once
// Download-only TCP speed test with the short result text; its report goes out
// with the "act." keys when the server sent ACM statistics, else "speed.".
#include "agent/SpeedTest.h"


class CEfficiencyTest : public CKVRTest {
public:
    explicit CEfficiencyTest(CTestParams& params);
    ~CEfficiencyTest() override;
    int TestInit(const char* uniqueId) override;
    int TestStart() override;
    int GetProgress() override;
    int GetStatus() override;
    void OnTestComplete() override;
    int GetCurrentBandwidth() override;
    std::string ProgressDetail() override;

private:
    void EfficiencyTestThread();

    SpeedAdapterCore core;  // its download engine is the test's one engine
    int testtime = 8000, recbuff = 65535, sendbuff = 65535;
    std::string uptype = "socket", downtype = "socket", displayspeed = "app", finalreport = "no";
    int rtt1 = 3, rtt2 = 2, rtt3 = 3, numsockets = 2, numusockets = 1, testid = -2, groupid = -1;
    std::string resultText;
    bool acmPresent = false;
    std::atomic<int> status{0};
};

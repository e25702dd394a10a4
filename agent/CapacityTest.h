#pragma once
// Adapter of the "capacity" test: one UDP capacity engine per direction, run
// one after the other (downstream first), with result messages to the page
// and one report to the test server.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "agent/KVRTest.h"

struct CapacityTest;
struct CapacityTestReport;

class CCapacityTest : public CKVRTest {
public:
    explicit CCapacityTest(CTestParams& params);
    ~CCapacityTest() override;

    int TestInit(const char* uniqueId) override;
    int TestStart() override;
    int GetProgress() override;
    int GetStatus() override;
    void OnTestComplete() override;
    int GetCurrentBandwidth() override;
    std::string GetSummaryResults() override;
    std::string getDirection() override;
    std::string ProgressDetail() override;
    std::string TestFailed(std::string text) override;

    // Packets per second of a rate in bit/s, rounded up; 0 when either is unusable.
    static int GetFinalPps(int achievedBps, int packetSize);

    // The passes, on the adapter's own thread.
    void CapTestThread();

    // Settings read by TestInit, public for the report and for tests.
    int packetSize = 1200;
    int initialDownKbps = 1500;
    int initialUpKbps = 1500;
    int spare1 = 0;
    int spare2 = 0;
    int maxDownDataRate = 5000;  // kbytes/s
    int maxUpDataRate = 5000;    // kbytes/s
    int confirmations = 2;
    int significantLoss = 500;  // 0.01 %
    int noLoss = 10;            // 0.01 %
    int lossWait = 2000;        // ms
    int doUpload = 1;
    int doDownload = 1;
    int specId = 0;
    int groupId = 0;
    int reportId = 0;
    int moreDirections = 0;

private:
    std::string ResultText(CapacityTest* engine, bool upstream);
    void FillReport(CapacityTest* engine, bool upstream);

    CapacityTest* upstreamHandle = nullptr;
    std::atomic<CapacityTest*> currentHandle{nullptr};
    CapacityTestReport* report = nullptr;
    std::atomic<int> lastSummaryCount{-1};
    std::atomic<int> status{0};
    std::atomic<bool> stopping{false};
    mutable std::mutex directionMutex;  // the letter is read by the polling thread
    std::string directionLetter;
    std::string resultText;
    std::thread worker;
};

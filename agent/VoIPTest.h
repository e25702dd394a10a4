#pragma once
// Adapter of the "voip" test: one VoIP engine for both directions, with one
// result message for the page holding every figure, the SIP and round-trip
// times and per-packet jitter and loss lists.
#include <string>

#include "agent/KVRTest.h"

struct VoIPTest;

class CVoIPTest : public CKVRTest {
public:
    explicit CVoIPTest(CTestParams& params);
    ~CVoIPTest() override;

    int TestInit(const char* uniqueId) override;
    int TestStart() override;
    int GetProgress() override;
    int GetStatus() override;
    void OnTestComplete() override;
    std::string TestFailed(std::string text) override;

    // The result message's fields, from "&rttmin=" on; counts the groups that
    // could not be read. Public for tests.
    struct Results {
        std::string fields;
        int sipMissing = 0;
        int upstreamMissing = 0;
        int downstreamMissing = 0;
        bool rttMissing = false;
        bool mosMissing = false;
    };
    Results ShowVoIPResults();
    // Per-packet list of totalPackets entries ("-" lost, "?" no data), or "error".
    std::string PacketList(bool upstream, bool jitter);

    // Settings read by TestInit.
    int packetSize = 160;  // bytes
    int duration = 10;     // s
    int packetRate = 50;   // packets/s per line
    int discardMs = 50;
    int lines = 1;
    int dscp = 0;
    int doRegister = 1;
    int doInvite = 1;
    int doBye = 1;
    int totalPackets = 0;
    int rttTests = 5;
    int sipOverUdp = 0;
    int sipAlgTest = 0;
    int specId = -1;
    int groupId = 0;
    int jitterType = 0;

private:
    VoIPTest* Engine() const { return static_cast<VoIPTest*>(testHandle); }
};

// The runnable test types. An adapter joins by including its header and
// filling `make` of its row with MakeAdapter<itsClass>.

#include <atomic>

#include "CorvaneAPI/TestContext.h"

#include "agent/CapacityTest.h"
#include "agent/DhcpTest.h"
#include "agent/KVRTest.h"
#include "agent/RouteTest.h"
#include "agent/EfficiencyTest.h"
#include "agent/FirewallTest.h"
#include "agent/SpeedTest.h"
#include "agent/VoIPTest.h"
#include "agent/Log.h"

namespace {

template <class Adapter>
std::unique_ptr<CKVRTest> MakeAdapter(CTestParams& params)
{
    return std::make_unique<Adapter>(params);
}

// A row without `make` is treated as an unknown type until its adapter exists.
const TestType TestTypes[] = {
    {"voip", "01", MakeAdapter<CVoIPTest>},
    {"capacity", "07", MakeAdapter<CCapacityTest>},
    {"speed", "02", MakeAdapter<CSpeedTest>},
    {"firewall", "12", MakeAdapter<CFirewallTest>},
    {"dhcp", "17", MakeAdapter<CDhcpTest>},
    {"route", "03", MakeAdapter<CRouteTest>},
    {"efficiency", "16", MakeAdapter<CEfficiencyTest>},
};

constexpr int MAX_RUNNING_TESTS = 8;
std::atomic<int> RunningTests{0};

}  // namespace

const TestType* FindTestType(const std::string& name)
{
    for (const TestType& type : TestTypes)
        if (name == type.name) return &type;
    return nullptr;
}

void* KVRTestThread(void* arg)
{
    // The link goes last, after the adapter: it may hold what the dispatcher
    // keeps alive for the test's whole run.
    std::unique_ptr<CTestParams> params(static_cast<CTestParams*>(arg));
    PageLink& link = *params->link;
    const std::string type = CKVRTest::GetKeyVal(params->spec, "testtype", "");
    const TestType* known = FindTestType(type);
    if (known && known->make) {
        // Every test holds threads, sockets and its engines' memory: a page
        // may run several, not any number. One more than the types, each once.
        struct Running {
            bool admitted = RunningTests.fetch_add(1) < MAX_RUNNING_TESTS;
            ~Running() { RunningTests.fetch_sub(1); }
        } running;
        if (!running.admitted) {
            Log("Test refused: %d tests are running\n", MAX_RUNNING_TESTS);
            link.SendFailure(CKVRTest::TranslateError(KELM_TEST_BUSY));
            return nullptr;
        }
        link.SetKeepaliveCode(known->keepaliveCode);
        // From construction to destruction the adapter works for this test alone.
        TestContextScope context(NewTestContext());
        std::unique_ptr<CKVRTest> adapter = known->make(*params);
        adapter->TestThread();
    } else {
        link.SendFailure("%%010100010201020000");
        link.SendFailure("%%010100010701020000");
        link.SendFailure("%%010100012001020000");
    }
    return nullptr;
}

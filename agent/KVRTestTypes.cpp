// The runnable test types. An adapter joins by including its header and
// filling `make` of its row with MakeAdapter<itsClass>.

#include "agent/CapacityTest.h"
#include "agent/DhcpTest.h"
#include "agent/KVRTest.h"
#include "agent/RouteTest.h"
#include "agent/EfficiencyTest.h"
#include "agent/FirewallTest.h"
#include "agent/SpeedTest.h"
#include "agent/VoIPTest.h"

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

}  // namespace

const TestType* FindTestType(const std::string& name)
{
    for (const TestType& type : TestTypes)
        if (name == type.name) return &type;
    return nullptr;
}

// Test specifications as a page sends them, through the initialisation of
// every test type. The first byte picks the type, the rest is the key text.
// Initialisation makes the engines without touching the network; nothing is
// started. It must either accept or refuse with the invalid-parameter error,
// and a refused key must leave no engine behind (the firewall engine itself
// refuses port ranges it cannot test, after it was made).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/TestError.h"
#include "agent/CorvaneHTML5Agent.h"
#include "agent/Log.h"
#include "agent/KVRTest.h"

namespace {

const char* const Types[] = {"speed", "efficiency", "capacity", "voip", "route", "firewall", "dhcp"};

void Prepare()
{
    static const bool ready = [] {
        EnableLogFile(0);
        OpenAuditLog(32000);
        return true;
    }();
    (void)ready;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    Prepare();
    const char* type = Types[data[0] % (sizeof Types / sizeof Types[0])];
    const std::string keys(reinterpret_cast<const char*>(data + 1), size - 1);
    CTestParams params(nullptr, std::string("!!010100000012020000testtype=") + type + "&" + keys, 1, false);
    const TestType* known = FindTestType(type);
    if (!known) std::abort();
    std::unique_ptr<CKVRTest> test = known->make(params);
    test->testServer = "127.0.0.1:9";
    test->serverHost = test->reportServer = test->testServer.c_str();
    StartAuditLog(0, "Tarn Test Audit\n");
    const int rc = test->TestInit("fuzz");
    // An engine that cannot be made answers with its own error; the keys only ever with -15.
    if (rc != 0 && rc != KELM_INVALID_PARAM && rc != KELM_NO_RESOURCE) std::abort();
    const bool engineRefuses = std::string(type) == "firewall";
    if (rc == KELM_INVALID_PARAM && test->testHandle != nullptr && !engineRefuses) std::abort();
    return 0;
}

// The numeric keys of every test type: a value its engine cannot honour, or
// text where a number belongs, ends the test with the invalid-parameter
// failure on the page; the bounds themselves and the defaults are accepted.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/TestError.h"
#include "agent/KVRTest.h"
#include "agent/KVRTestInstance.h"

namespace {

// Compared whole against the last page message, so any change to its wording or leading code fails
// every refusal case.
const std::string InvalidParameters =
    "%%010100040001020000The parameters used for the test are invalid. Please contact the test provider and report "
    "the issue.";

// A test type and the keys added after its testtype= key in the request.
struct Case {
    const char* type;
    const char* keys;
};

class TestKeyBounds : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Keeps only messages that begin with "Skt=4>", with that prefix cut off, under the lock
        // that Sent also takes.
        instance.messageSink = [this](std::string& msg) {
            std::lock_guard<std::mutex> guard(lock);
            const std::string prefix = "Skt=4>";
            if (msg.rfind(prefix, 0) == 0) sent.push_back(msg.substr(prefix.size()));
        };
        // A fresh audit log for each test, closed again in TearDown.
        OpenAuditLog(32000);
        StartAuditLog(0, "Tarn Test Audit\n");
    }
    void TearDown() override { CloseAuditLog(); }

    std::unique_ptr<CKVRTest> Make(const Case& c)
    {
        // The request is the fixed leading code, testtype=, the type, '&' and the keys, so an
        // empty keys string leaves a trailing '&'. The parameters stay in the fixture, alive until
        // the next Make replaces them.
        params = std::make_unique<CTestParams>(
            &instance, std::string("!!010100000012020000testtype=") + c.type + "&" + c.keys, 4, false);
        const TestType* type = FindTestType(c.type);
        // An unknown type gives nullptr, which the tests turn into a failed ASSERT.
        if (!type) return nullptr;
        auto test = type->make(*params);
        // Nothing here touches the network: the engines are made, not started.
        test->testServer = "127.0.0.1:9";
        // Both pointers point into testServer's buffer, so testServer must stay unchanged while
        // the engine uses them.
        test->serverHost = test->reportServer = test->testServer.c_str();
        return test;
    }
    std::vector<std::string> Sent()
    {
        std::lock_guard<std::mutex> guard(lock);
        // Returns a copy under the lock, so the caller reads it without holding the lock.
        return sent;
    }

    KVRTestInstance instance;
    std::unique_ptr<CTestParams> params;
    std::mutex lock;
    std::vector<std::string> sent;
};

TEST_F(TestKeyBounds, OutOfRangeOrNotANumberEndsTheTestOnThePage)
{
    // Refused values include those past a bound, text, a fraction, an exponent, a leading space
    // and a bare sign. Voip also checks the product: 1000 packets × 3600 s × 1000 lines = 3.6e9,
    // and 1000 × 1001 = 1,001,000, which is past the million each list may hold.
    const Case cases[] = {
        {"speed", "testtime=-1"},
        {"speed", "testtime=600001"},
        {"speed", "numsockets=65"},
        {"speed", "numusockets=-1"},
        {"speed", "recbuff=abc"},
        {"speed", "sendbuff=67108865"},
        {"speed", "rttnumtests1=101"},
        {"speed", "rttnumtests=100000000"},
        {"speed", "dpctile=101"},
        {"speed", "upctmbps=1000001"},
        {"speed", "testid=4z"},
        {"speed", "groupid=99999999999"},
        {"speed", "rbr=1.5"},
        {"efficiency", "numsockets=100000"},
        {"efficiency", "testtime=2147483647"},
        {"efficiency", "rttnumtests2=1e3"},
        {"capacity", "udppacketsize=0"},
        {"capacity", "udppacketsize=1000000"},
        {"capacity", "udppacketsize=abc"},
        {"capacity", "udpinitialbandwidth=2147483647"},  // x 8 would overflow
        {"capacity", "udpmaxubandwidth=10000001"},
        {"capacity", "significantloss=101"},
        {"capacity", "noloss=-1"},
        {"capacity", "confirmations=21"},
        {"capacity", "losswait=60001"},
        {"capacity", "losswait=-5"},
        {"voip", "simulationseconds=0"},
        {"voip", "simulationseconds=3601"},
        {"voip", "lines=0"},
        {"voip", "packetspersecond=100000"},
        {"voip", "packetspersecond=1000&simulationseconds=3600&lines=1000"},  // each in range, the product not
        {"voip", "packetspersecond=1000&simulationseconds=1001"},
        {"voip", "bytesperpacket=-160"},
        {"voip", "dscp=64"},
        {"voip", "discardms= 50"},
        {"voip", "rttnumtests=+"},
        {"route", "pingsperhop=100000000"},
        {"route", "pingsperhop=-1"},
        {"route", "pingsperhop=257"},
        {"route", "nullhop=256"},
        {"route", "pingtimeout=x"},
        {"route", "nodetimeout=120001"},
        {"firewall", "testid=abc"},
        {"firewall", "testports=80/80/tcp/1/x/120001"},
        {"firewall", "testports=80/80/tcp/1/x/-1"},
        {"dhcp", "retry=100000000"},
        {"dhcp", "retry=-1"},
        {"dhcp", "timeo=121"},
        {"dhcp", "retry=21"},
        {"dhcp", "retry=x"},
        {"dhcp", "groupid=1.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.keys);
        {
            std::lock_guard<std::mutex> guard(lock);
            // Cleared for each case so a message left by an earlier case cannot satisfy this one.
            sent.clear();
        }
        // Reset so KELM_INVALID_PARAM below can only come from this case's refusal.
        SetTestLastError(0);
        auto test = Make(c);
        ASSERT_NE(test, nullptr);
        test->RunTest("sid");  // returns at once: nothing was started
        EXPECT_EQ(GetTestLastError(), KELM_INVALID_PARAM);
        const auto all = Sent();
        // Asserted first, so back() is never called on an empty list.
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back(), InvalidParameters);
        EXPECT_EQ(GetKeepaliveInfo(), "08");
        // No engine handle was made, so the refusal came before any engine work.
        EXPECT_EQ(test->testHandle, nullptr);
    }
}

TEST_F(TestKeyBounds, TheBoundsAndTheDefaultsAreAccepted)
{
    // Each bound is tried at its edge. For example, voip 1000 × 1000 × 1 lines gives exactly
    // 1,000,000 and passes. speed rbr=-5 passes where rbr=1.5 is refused, and testid takes the
    // smallest int.
    const Case cases[] = {
        {"speed", ""},
        {"speed", "testtime=600000&numsockets=64&numusockets=0&recbuff=67108864&sendbuff=0&rttnumtests1=100"
                  "&rttnumtests2=0&dpctile=100&upctmbps=1000000&testid=-2147483648&groupid=2147483647&rbr=-5"},
        {"speed", "testtime=0&recbuff=+65535&dodownload=no"},
        {"efficiency", ""},
        {"efficiency", "numsockets=64&testtime=1&rttnumtests=100&numusockets=64"},
        {"capacity", ""},
        {"capacity", "udppacketsize=1&noloss=0"},
        {"capacity", "udppacketsize=65507&udpinitialbandwidth=10000000&udpmaxbandwidth=0&significantloss=100"
                     "&confirmations=20&losswait=60000"},
        {"voip", ""},
        {"voip", "packetspersecond=1000&simulationseconds=1000&lines=1"},  // a million per list, the most
        {"voip", "packetspersecond=50&simulationseconds=100&lines=100"},   // the engine measures 300000
        {"voip", "bytesperpacket=2000&dscp=63&discardms=0&rttnumtests=0"},
        {"route", ""},
        {"route", "pingsperhop=256&nullhop=255&pingtimeout=120000&nodetimeout=120000"},
        {"route", "pingsperhop=0&nullhop=0&nodetimeout=0"},
        {"firewall", "testports=80/80/tcp/3"},
        {"firewall", "testports=53/53/udp/2/x/120000/yes"},
        {"dhcp", ""},
        {"dhcp", "retry=20&timeo=120"},
        {"dhcp", "retry=0&timeo=0&options=1+3+6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.keys);
        auto test = Make(c);
        ASSERT_NE(test, nullptr);
        // TestInit returning 0 means every key was accepted; nothing is started here.
        EXPECT_EQ(test->TestInit("sid"), 0);
    }
}

TEST(NumericKeys, ReadsATableOfRanges)
{
    // Each row is a key name, its default, its lowest and its highest value: "a" defaults to 5 in
    // 0..10, "b" to -1 in -3..3.
    constexpr KeyRange table[] = {{"a", 5, 0, 10}, {"b", -1, -3, 3}};
    const struct {
        const char* spec;
        bool ok;
        int a, b;
        const char* refused;
    } cases[] = {
        {"", true, 5, -1, ""},
        {"a=0&b=-3", true, 0, -3, ""},
        {"a=10,b=+3", true, 10, 3, ""},
        {"a=&b=", true, 5, -1, ""},  // empty: the default
        {"a=007", true, 7, -1, ""},
        {"a=11", false, 5, -1, "a=11"},
        {"a=2&b=-4", false, 2, -1, "b=-4"},
        {"a=x&b=9", false, 5, -1, "a=x"},  // the first refusal is named
        {"a=1 ", false, 5, -1, "a=1 "},
        {"a=-", false, 5, -1, "a=-"},
        {"a=0x5", false, 5, -1, "a=0x5"},
        {"a=4294967301", false, 5, -1, "a=4294967301"},  // not cut to 5 by a 32-bit wrap
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        // Keys may be split by '&' or ','. A leading sign and leading zeros are accepted. Empty
        // values keep the default. A refused key keeps its default while earlier accepted keys
        // keep their values, as "a=2&b=-4" reads a=2, b=-1.
        const NumericKeys keys(c.spec, table);
        EXPECT_EQ(keys.Ok(), c.ok);
        EXPECT_EQ(keys["a"], c.a);
        EXPECT_EQ(keys["b"], c.b);
        // Refused() names the first refused key and value as written, or is empty when all were
        // accepted.
        EXPECT_EQ(keys.Refused(), c.refused);
    }
}

}  // namespace

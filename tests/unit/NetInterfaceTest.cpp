// Interface information: the default-route interface, the Wi-Fi signal line
// and how the per-interface answers combine.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "CorvaneAPI/NetInterface.h"
#include "CorvaneAPI/Utils.h"

namespace {

const char* kRouteTitles = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// Each case pairs a table with the interface expected, an empty name meaning none. In "lower
// metric wins" wlan0 comes first but its metric 600 loses to eth1's 100, so row order does not
// decide; "down route skipped" has flags 0002, without the 0001 bit the other default rows carry;
// "short line" stops after the destination field and gives no answer.
TEST(DefaultRoute, LowestMetricDefaultRouteThatIsUp)
{
    const struct {
        const char* name;
        std::string table;
        const char* interfaceName;
    } cases[] = {
        {"one default",
         std::string(kRouteTitles) + "eth0\t00000000\t010012C6\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                                     "eth0\t000012C6\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
         "eth0"},
        {"lower metric wins",
         std::string(kRouteTitles) + "wlan0\t00000000\t010012C6\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                                     "eth1\t00000000\t010112C6\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "eth1"},
        {"down route skipped",
         std::string(kRouteTitles) + "eth0\t00000000\t010012C6\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", ""},
        {"no default", std::string(kRouteTitles) + "eth0\t000012C6\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", ""},
        {"empty", "", ""},
        {"short line", std::string(kRouteTitles) + "eth0\t00000000\n", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DefaultRouteInterface(c.table), c.interfaceName) << c.name;
}

TEST(WifiSignal, LineMarksDbmAndUpdatedFromTheFlags)
{
    // Flags 0x0A add "(in dBm)" after the level and "(updated)" after the quality, and the flags
    // print as two lowercase hex digits; with 0x00 neither mark appears.
    EXPECT_EQ(WlanSignalText("wlan0", -60, -95, 50, 0x0A),
              "wlan0 WiFi Signal level (in dBm) is -60, noise is -95, quality=50 (updated). Flags=0a\n");
    EXPECT_EQ(WlanSignalText("wlan0", 40, 0, 70, 0x00),
              "wlan0 WiFi Signal level is 40, noise is 0, quality=70. Flags=00\n");
}

TEST(WifiSignal, AnyAnsweringInterfaceCountsAndGivesItsValues)
{
    // level, quality per answering interface; others are wired.
    std::map<std::string, std::pair<int, int>> wireless = {{"wlan0", {-60, 50}}, {"wlan1", {-70, 30}}};
    // Names missing from the map answer 0 and leave both outputs as they were; mapped names write
    // their pair and answer 1.
    WlanAsker ask = [&](int* level, int* quality, const char* name) {
        auto it = wireless.find(name);
        if (it == wireless.end()) return 0;
        *level = it->second.first;
        *quality = it->second.second;
        return 1;
    };
    // result is 1 once any name answers, and the outputs hold the last answer: wlan0 then wlan1
    // gives -70 and 30, while a wired name after wlan0 leaves wlan0's values.
    const struct {
        std::vector<std::string> names;
        int result, level, quality;
    } cases[] = {
        {{"lo", "eth0"}, 0, 0, 0},
        {{"lo", "wlan0", "eth0"}, 1, -60, 50},  // a wired interface after the wireless one
        {{"wlan0", "wlan1"}, 1, -70, 30},       // the last that answered
        {{}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        int level = 0, quality = 0;
        EXPECT_EQ(WlanGetRssiFrom(c.names, ask, &level, &quality), c.result);
        EXPECT_EQ(level, c.level);
        EXPECT_EQ(quality, c.quality);
    }
}

TEST(WifiSignal, LoopbackAndBadNamesAreNotWireless)
{
    // Both start at 7 so the checks below show that refused names write nothing.
    int level = 7, quality = 7;
    EXPECT_EQ(WlanGetRssiForIf(&level, &quality, "lo"), 0);
    EXPECT_EQ(WlanGetRssiForIf(&level, &quality, "a-name-longer-than-ifnamsiz"), 0);
    EXPECT_EQ(WlanGetRssiForIf(&level, &quality, nullptr), 0);
    EXPECT_EQ(level, 7);
    EXPECT_EQ(quality, 7);
}

}  // namespace

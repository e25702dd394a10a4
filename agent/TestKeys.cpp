/*
 * Keeps one table of every test's specification keys, one row per key, with the form's default
 * text, the offered choices and, for numeric keys, the agent's default and the range the engine
 * can honour. Text and Number build rows of one shape, and BuildTable lists them grouped by test.
 * TestKeyTable builds the table once. The lookup functions scan it in order: the keys of one test,
 * one key, the numeric ranges handed to adapters, and the list of test types.
 */
#include "agent/TestKeys.h"

#include <climits>

#include "CorvaneAPI/RouteTest.h"
#include "CorvaneAPI/TcpSpeedTest.h"

namespace {

// What the speed engines can honour: socket buffers and RTT probes.
constexpr int SOCKET_BUFFER_MAX = 64 * 1024 * 1024;
// Bound for rttnumtests, rttnumtests1 and rttnumtests2 in every test that has them.
constexpr int RTT_TESTS_MAX = 100;
// 65535 less the 8-byte UDP header and the 20-byte IPv4 header; it bounds both the capacity packet
// size and the VoIP bytes per packet.
constexpr int UDP_PAYLOAD_MAX = 65507;
constexpr int RATE_KBYTES_MAX = 10000000;  // 80 Gbit/s
// Latency probes during the transfer: ms between probes, 0 off (1..9 run at 10).
constexpr int LOAD_PROBE_MS_MAX = 1000;

// Choices are a "|"-separated list, so rows given this accept only "yes" or "no".
constexpr const char* YES_NO = "yes|no";

// Text keys and numeric keys in one row shape.
TestKey Text(const char* test, const char* key, const char* form, const char* choices = nullptr)
{
    // Text rows carry numeric false and zeros for default and range, so NumericKeyRanges skips
    // them and their range fields mean nothing.
    return {test, key, form, choices, false, 0, 0, 0};
}

TestKey Number(const char* test, const char* key, const char* form, int agentDefault, int lowest, int highest)
{
    // Numeric rows never offer choices. formDefault is the form's text and agentDefault the value
    // when the key is absent, and they may differ: efficiency testtime has form "4000" and agent
    // 8000.
    return {test, key, form, nullptr, true, agentDefault, lowest, highest};
}

// Rows must stay grouped by test, because TestKeyTypes adds a test only when it differs from the
// previous row, so a test split in two would be listed twice. Within a test the order is the
// form's order. A range of INT_MIN..INT_MAX takes any int, and a Text row without choices takes
// any text.
std::vector<TestKey> BuildTable()
{
    return {
        // Where the form and the agent differ, the form suits a loopback server.
        Number("speed", "testtime", "8000", 8000, 0, TCP_SPEED_MAX_DURATION_MS),
        Text("speed", "dodownload", "yes", YES_NO),
        Text("speed", "doupload", "yes", YES_NO),
        Text("speed", "downtype", "socket", "socket|http"),
        Text("speed", "uptype", "socket", "socket|http"),
        // The page fills a long path: the pre-test picks the session count, and
        // buffers of 4 MiB (the kernel caps them at rmem_max / wmem_max) give each
        // session the window the machine allows (README, long paths).
        Text("speed", "displayspeed", "end", "app|end"),
        Number("speed", "numsockets", "0", 2, 0, TCP_SPEED_MAX_SESSIONS),
        Number("speed", "numusockets", "0", 2, 0, TCP_SPEED_MAX_SESSIONS),
        Number("speed", "recbuff", "4194304", 65535, 0, SOCKET_BUFFER_MAX),
        Number("speed", "sendbuff", "4194304", 65535, 0, SOCKET_BUFFER_MAX),
        Number("speed", "rttnumtests1", "3", 3, 0, RTT_TESTS_MAX),
        Number("speed", "rttnumtests2", "2", 2, 0, RTT_TESTS_MAX),
        Number("speed", "rttnumtests", "3", 3, 0, RTT_TESTS_MAX),
        Number("speed", "lulprobe", "100", 0, 0, LOAD_PROBE_MS_MAX),
        Number("speed", "rbr", "2", 2, INT_MIN, INT_MAX),
        Number("speed", "dpctmbps", "0", 0, 0, 1000000),  // 1 Tbit/s
        Number("speed", "upctmbps", "0", 0, 0, 1000000),
        Number("speed", "dpctile", "0", 0, 0, 100),
        Number("speed", "upctile", "0", 0, 0, 100),
        Number("speed", "testid", "-2", -2, INT_MIN, INT_MAX),
        Number("speed", "groupid", "-1", -1, INT_MIN, INT_MAX),

        Number("efficiency", "testtime", "4000", 8000, 0, TCP_SPEED_MAX_DURATION_MS),
        Number("efficiency", "numsockets", "2", 2, 0, TCP_SPEED_MAX_SESSIONS),
        Text("efficiency", "downtype", "socket", "socket|http"),
        Number("efficiency", "recbuff", "65535", 65535, 0, SOCKET_BUFFER_MAX),
        Number("efficiency", "sendbuff", "65535", 65535, 0, SOCKET_BUFFER_MAX),
        Number("efficiency", "rttnumtests1", "3", 3, 0, RTT_TESTS_MAX),
        Number("efficiency", "rttnumtests2", "2", 2, 0, RTT_TESTS_MAX),
        Text("efficiency", "finalreport", "no"),
        Text("efficiency", "uptype", "socket"),
        Number("efficiency", "rttnumtests", "3", 3, 0, RTT_TESTS_MAX),
        Text("efficiency", "displayspeed", "app", "app|end"),
        Number("efficiency", "numusockets", "1", 1, 0, TCP_SPEED_MAX_SESSIONS),
        Number("efficiency", "testid", "-2", -2, INT_MIN, INT_MAX),
        Number("efficiency", "groupid", "-1", -1, INT_MIN, INT_MAX),

        // Rates in kbyte/s, losses in percent.
        Text("capacity", "dodownload", "yes", YES_NO),
        Text("capacity", "doupload", "yes", YES_NO),
        Number("capacity", "udppacketsize", "1000", 1000, 1, UDP_PAYLOAD_MAX),
        Number("capacity", "udpinitialbandwidth", "500", 1500, 0, RATE_KBYTES_MAX),
        Number("capacity", "udpinitialubandwidth", "500", 1500, 0, RATE_KBYTES_MAX),
        Number("capacity", "udpmaxbandwidth", "2000", 6000, 0, RATE_KBYTES_MAX),
        Number("capacity", "udpmaxubandwidth", "2000", 6000, 0, RATE_KBYTES_MAX),
        Number("capacity", "confirmations", "2", 2, 0, 20),
        Number("capacity", "losswait", "1000", 1000, 0, 60000),
        Number("capacity", "significantloss", "5", 5, 0, 100),
        Number("capacity", "noloss", "1", 1, 0, 100),
        Number("capacity", "testid", "-7", -7, INT_MIN, INT_MAX),
        Number("capacity", "groupid", "-1", -1, INT_MIN, INT_MAX),

        Number("voip", "simulationseconds", "5", 10, 1, 3600),
        Number("voip", "lines", "1", 1, 1, 1000),
        Number("voip", "packetspersecond", "50", 50, 1, 1000),
        Number("voip", "bytesperpacket", "160", 160, 1, UDP_PAYLOAD_MAX),
        Number("voip", "discardms", "50", 50, 0, 10000),
        Number("voip", "rttnumtests", "5", 5, 0, RTT_TESTS_MAX),
        Text("voip", "siptype", "tcp", "tcp|udp"),
        Text("voip", "siptests", "RIB"),
        Text("voip", "r3", "no", YES_NO),
        Number("voip", "dscp", "0", 0, 0, 63),
        Number("voip", "testid", "-1", -1, INT_MIN, INT_MAX),
        Number("voip", "groupid", "-1", -1, INT_MIN, INT_MAX),

        Text("route", "bidirectional", "no", YES_NO),
        Text("route", "tracefrom", "CLIENT"),
        Text("route", "defaultaddress", "CLIENT"),
        Text("route", "allowtraceany", "yes", YES_NO),
        Text("route", "tracelist", "CLIENT"),
        Number("route", "pingsperhop", "3", 7, 0, ROUTE_MAX_PINGS_PER_HOP),
        Number("route", "pingtimeout", "2000", 8000, 0, 120000),
        Number("route", "nodetimeout", "2000", 6000, 0, 120000),
        Number("route", "nullhop", "4", 4, 0, 255),
        Number("route", "testid", "-3", -3, INT_MIN, INT_MAX),
        Number("route", "groupid", "-1", -1, INT_MIN, INT_MAX),

        Text("firewall", "testports", "40080/40081/tcp/1+40053/40053/udp/1/x/2000/no"),
        Text("firewall", "tcpports", ""),
        Text("firewall", "udpports", ""),
        Number("firewall", "testid", "-12", -12, INT_MIN, INT_MAX),
        Number("firewall", "groupid", "-1", -1, INT_MIN, INT_MAX),

        Text("dhcp", "options", "1+3+6+15+51+54"),
        // Retries after the first discover, and seconds to wait after each (0: the engine's default).
        Number("dhcp", "retry", "2", 2, 0, 20),
        Number("dhcp", "timeo", "4", 4, 0, 120),
        Number("dhcp", "testid", "0", 0, INT_MIN, INT_MAX),
        Number("dhcp", "groupid", "-1", -1, INT_MIN, INT_MAX),
    };
}

}  // namespace

// Built on the first call and kept for the rest of the program, so pointers from TestKeysOf and
// FindTestKey stay valid; initialising a function-local static is thread-safe in C++11.
const std::vector<TestKey>& TestKeyTable()
{
    static const std::vector<TestKey> table = BuildTable();
    return table;
}

// Linear scan whose result points into the static table, in table order.
std::vector<const TestKey*> TestKeysOf(const std::string& test)
{
    std::vector<const TestKey*> keys;
    for (const TestKey& row : TestKeyTable())
        if (test == row.test) keys.push_back(&row);
    return keys;
}

// First row matching both names exactly (case-sensitive), or null when none does.
const TestKey* FindTestKey(const std::string& test, const std::string& key)
{
    for (const TestKey& row : TestKeyTable())
        if (test == row.test && key == row.key) return &row;
    return nullptr;
}

// agentDefault becomes KeyRange::defaultValue, and key points at the table's string literal, so it
// never dangles. Example: "voip" gives 9 ranges, the first being simulationseconds with default
// 10, not the form's "5".
std::vector<KeyRange> NumericKeyRanges(const std::string& test)
{
    std::vector<KeyRange> ranges;
    for (const TestKey& row : TestKeyTable())
        if (row.numeric && test == row.test) ranges.push_back({row.key, row.agentDefault, row.lowest, row.highest});
    return ranges;
}

// Built once by keeping a row's test only when it differs from the previous row's; for this table
// that gives speed, efficiency, capacity, voip, route, firewall, dhcp.
const std::vector<std::string>& TestKeyTypes()
{
    static const std::vector<std::string> types = [] {
        std::vector<std::string> names;
        for (const TestKey& row : TestKeyTable())
            if (names.empty() || names.back() != row.test) names.push_back(row.test);
        return names;
    }();
    return types;
}

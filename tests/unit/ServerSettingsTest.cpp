// Settings-document, ticket and server-record decoding.
#include "CorvaneAPI/Server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

// One table row: the stale values set by prepare show which fields a decode resets and which it
// keeps.
struct MssCase {
    const char* name;
    std::string body;
    std::function<void(Server&)> prepare;
    std::function<void(const Server&)> check;
};

void DecodeInto(Server& s, const std::string& body)
{
    // The decoder must not read past length: give it a body with no NUL behind.
    std::string copy = body + "#";
    DecodeServerConfig(copy.data(), static_cast<long>(body.size()), &s);
}

TEST(MssDecode, Table)
{
    const MssCase cases[] = {
        {"ports limits and plugins", "capacity.port=5001\nvoip.maxpps=500\nmss.plugins=speed,voip,bogus\n", nullptr,
         [](const Server& s) {
             EXPECT_EQ(s.settings.capacityPort, 5001);
             EXPECT_EQ(s.settings.voipMaxPps, 500);
             // speed and voip set bits 9 and 11, and bogus is dropped.
             EXPECT_EQ(s.settings.plugins, 0x0A00u);
         }},
        {"maxpps resets to 10000 when absent", "mss.download.port=81\n", [](Server& s) { s.settings.voipMaxPps = 123; },
         [](const Server& s) {
             // The 123 set by prepare becomes the default 10000 because the body has no maxpps
             // line.
             EXPECT_EQ(s.settings.voipMaxPps, 10000);
             EXPECT_EQ(s.settings.mssDownloadPort, 81);
         }},
        {"plugins cleared when absent, other fields kept", "voip.port=5060\n",
         [](Server& s) {
             s.settings.plugins = 0xFFFF;
             s.settings.capacityPort = 9;
             s.settings.mssMaxXfer = 7;
         },
         [](const Server& s) {
             // Only plugins is cleared; the other prepared settings keep their values.
             EXPECT_EQ(s.settings.plugins, 0u);
             EXPECT_EQ(s.settings.capacityPort, 9);
             EXPECT_EQ(s.settings.mssMaxXfer, 7);
             EXPECT_EQ(s.settings.voipPort, 5060);
         }},
        {"every key, CR LF and LF CR line ends",
         "mss.download.port=8001\r\nmss.upload.port=8002\n\rvoip.uploadport=8003\rvoip.port=8004\r\n"
         "voip.sipport=5060\ncapacity.port=8005\ncapacity.maxbw=100000\ncapacity.maxpps=20000\n"
         "capacity.maxxfer=300\nvideo.port=554\nmss.xfer=5000000000\nmss.plugins=dnsns,web,snmp,act",
         nullptr,
         [](const Server& s) {
             const MssSettings& m = s.settings;
             EXPECT_EQ(m.mssDownloadPort, 8001);
             EXPECT_EQ(m.mssUploadPort, 8002);
             EXPECT_EQ(m.voipUploadPort, 8003);
             EXPECT_EQ(m.voipPort, 8004);
             EXPECT_EQ(m.sipPort, 5060);
             EXPECT_EQ(m.capacityPort, 8005);
             EXPECT_EQ(m.capacityMaxBw, 100000);
             EXPECT_EQ(m.capacityMaxPps, 20000);
             EXPECT_EQ(m.capacityMaxXfer, 300);
             EXPECT_EQ(m.videoPort, 554);
             // 5000000000 is larger than 32 bits can hold, so the field keeps a 64-bit value.
             EXPECT_EQ(m.mssMaxXfer, 5000000000LL);
             // dnsns, web, snmp and act are bits 0, 18, 17 and 14 in the PluginBits table.
             EXPECT_EQ(m.plugins, (1u << 0) | (1u << 18) | (1u << 17) | (1u << 14));
         }},
        {"version with letter", "mss.version=8.1b\n", nullptr,
         [](const Server& s) {
             EXPECT_EQ(s.versionMajor, 8);
             EXPECT_EQ(s.versionMinor, 1);
             EXPECT_EQ(s.versionLetter, 'b');
         }},
        {"version major only", "mss.version=8\n",
         [](Server& s) {
             s.versionMinor = 4;
             s.versionLetter = 'z';
         },
         [](const Server& s) {
             EXPECT_EQ(s.versionMajor, 8);
             // A version with only a major number resets the minor to 0 and the letter to a space.
             EXPECT_EQ(s.versionMinor, 0);
             EXPECT_EQ(s.versionLetter, ' ');
         }},
        {"version without leading digit", "mss.version=x.12\n", nullptr,
         [](const Server& s) {
             // A non-digit start leaves the major at 0, but the minor is still read after the dot.
             EXPECT_EQ(s.versionMajor, 0);
             EXPECT_EQ(s.versionMinor, 12);
             EXPECT_EQ(s.versionLetter, ' ');
         }},
        {"client address in host order", "mss.clientip=10.1.2.3\n", nullptr,
         [](const Server& s) {
             EXPECT_EQ(s.clientAddress, 0x0A010203u);
             // The decode also stores the address in the global ClientIPAddress.
             EXPECT_EQ(ClientIPAddress.load(), 0x0A010203u);
         }},
        {"keys and plugin names are case-sensitive", "MSS.download.port=1\nmss.plugins=Speed,speed\n", nullptr,
         [](const Server& s) {
             EXPECT_EQ(s.settings.mssDownloadPort, 0);
             // The upper-case key sets nothing, and Speed is not a known plugin; only the
             // lower-case speed, bit 9, counts.
             EXPECT_EQ(s.settings.plugins, 1u << 9);
         }},
        {"unknown keys and junk lines are ignored", "mss.bogus=1\nvoip.=2\n\n\nnonsense\ncapacity.port\n", nullptr,
         [](const Server& s) {
             EXPECT_EQ(s.settings.capacityPort, 0);
             // maxpps still resets to 10000 when every line is unknown or junk.
             EXPECT_EQ(s.settings.voipMaxPps, 10000);
         }},
        {"ports are kept in 16 bits", "capacity.port=70000\n", nullptr,
         [](const Server& s) { EXPECT_EQ(s.settings.capacityPort, 70000 & 0xFFFF); }},
        {"last line without an end", "voip.sipport=5070", nullptr,
         [](const Server& s) { EXPECT_EQ(s.settings.sipPort, 5070); }},
    };
    for (const MssCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record for each case, so one row's values cannot reach the next.
        Server s;
        if (c.prepare) c.prepare(s);
        DecodeInto(s, c.body);
        c.check(s);
    }
}

TEST(MssDecode, EmptyAndNullBodies)
{
    Server s;
    s.settings.plugins = 5;
    // A null body still resets plugins and maxpps, the same as an empty document.
    DecodeServerConfig(nullptr, 0, &s);
    EXPECT_EQ(s.settings.plugins, 0u);
    EXPECT_EQ(s.settings.voipMaxPps, 10000);
    DecodeServerConfig("voip.port=1", 11, nullptr);  // no record: nothing to do, no crash
}

TEST(MssDecode, CompanionDocuments)
{
    Server s;
    std::string pass(60, 'p');
    pass[0] = 'A';
    DecodeServerRtaPass(pass.data(), static_cast<long>(pass.size()), &s);
    // Longer passwords are cut to 40 characters, here A plus 39 p.
    EXPECT_EQ(std::string(s.rtapass), "A" + std::string(39, 'p'));
    DecodeServerRtaPass("ab", 2, &s);
    EXPECT_STREQ(s.rtapass, "ab");
    DecodeServerRtaPass(nullptr, 0, &s);  // an empty reply body: no copy from a null pointer
    EXPECT_STREQ(s.rtapass, "");

    const std::string caps = "name=x\nacmver=1f\r\nacmver=2A3\nx acmver=99\n";
    DecodeAcmCaps(caps.data(), static_cast<long>(caps.size()), &s);
    // The last acmver line wins and is read as hex; the key counts only at the start of a line, so
    // x acmver=99 is ignored.
    EXPECT_EQ(s.acmVersion, 0x2A3u);
}

TEST(TicketDecode, Table)
{
    // Any reply containing max in any letter case gives -1. Otherwise the result is the first
    // number after the first comma, with leading spaces and a sign allowed, or 0 when there is
    // none.
    struct {
        const char* body;
        int expected;
    } const cases[] = {
        {"ok,2500", 2500}, {"max", -1},   {"OK", 0},        {"OK,0", 0},   {"maximum,10", -1}, {"ok, 300", 300},
        {"", 0},           {"ok,abc", 0}, {"ok,12,34", 12}, {"go,-5", -5}, {"y,1500,y", 1500}, {"xMaX", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // 12345 shows that the decoder writes a result for every body.
        int result = 12345;
        DecodeServerTicket(c.body, static_cast<long>(std::strlen(c.body)), &result);
        EXPECT_EQ(result, c.expected);
    }
}

TEST(ServerRecord, NameAndPortFromText)
{
    struct {
        const char* text;
        const char* name;
        int port;
    } const cases[] = {
        {"host:8080", "host", 8080}, {"host:0", "host", 80},          {"host:x", "host", 80}, {"host", "host", 80},
        {"host:", "host", 80},       {"10.0.0.5:81", "10.0.0.5", 81}, {"h:99999", "h", 80},   {"h:-3", "h", 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Server s;
        // 1234 is preset so each fallback to 80 is visible; a port that is 0, out of range,
        // negative, empty or not a number falls back to 80.
        s.httpPort = 1234;
        SetServerDNSNameFromURL(&s, c.text);
        EXPECT_EQ(s.dnsName, c.name);
        EXPECT_EQ(s.httpPort, c.port);
        // Every text name here sets the DNS name kind.
        EXPECT_EQ(s.nameKind, SERVER_NAME_DNS);
    }
}

TEST(ServerRecord, CopyIsIndependentAndNamesFollowTheRules)
{
    Server* s = NewServerWithDNSName("127.0.0.1:8081");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->address, 0x7F000001u);
    EXPECT_EQ(GetServerIp(s), 0x7F000001u);
    SetServerPassword(s, "secret");
    s->next = s;  // a copy never shares the cache link
    Server* c = CopyServer(s);
    ASSERT_NE(c, nullptr);
    s->next = nullptr;
    EXPECT_EQ(c->next, nullptr);
    // Changes to the original afterwards must not reach the copy's name or password.
    SetServerDNSName(s, "other");
    SetServerPassword(s, nullptr);
    EXPECT_EQ(c->dnsName, "127.0.0.1");
    EXPECT_EQ(c->password, "secret");
    EXPECT_EQ(c->httpPort, 8081);
    // A null password leaves the original's password empty.
    EXPECT_TRUE(s->password.empty());

    // An empty name clears the held one but leaves the name kind alone.
    Server plain;
    SetServerDNSName(&plain, "");
    EXPECT_EQ(plain.nameKind, SERVER_NAME_ADDRESS_ONLY);
    SetServerDNSName(&plain, "x");
    EXPECT_EQ(plain.nameKind, SERVER_NAME_DNS);
    plain.address = 0x01020304;
    SetServerDNSName(&plain, nullptr);
    EXPECT_EQ(GetServerIp(&plain), 0x01020304u);  // no name: the stored address
    DeleteServer(c);
    DeleteServer(s);
    // Deleting a null record does nothing.
    DeleteServer(nullptr);
}

TEST(ServerRecord, PluginBits)
{
    // Names are listed in bit order, so each array index equals its bit.
    const char* names[] = {"dnsns", "error",  "ftp",   "capacity", "firewall", "hispeed", "iptv",
                           "plc",   "route",  "speed", "video",    "voip",     "ping",    "port",
                           "act",   "router", "sip",   "snmp",     "web"};
    for (int bit = 0; bit < 19; ++bit)
        EXPECT_EQ(GetPluginBit(names[bit], std::strlen(names[bit])), bit) << names[bit];
    EXPECT_EQ(GetPluginBit("speedx", 6), -1);
    EXPECT_EQ(GetPluginBit("speed", 4), -1);  // "spee"
    // An empty name matches no plugin.
    EXPECT_EQ(GetPluginBit("", 0), -1);
}

}  // namespace

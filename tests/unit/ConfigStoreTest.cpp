// The configuration store "corvane.cfg": layout, checksum, damaged files,
// file mode, names and the proxy header.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "CorvaneAPI/Config.h"

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty vector.
std::vector<unsigned char> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream closes at the end of its statement, so the bytes are on disk before chmod
// sets the mode regardless of the process umask.
void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes, mode_t mode = 0600)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    chmod(path.c_str(), mode);
}

// Reads four bytes at `at` as a little-endian word. The top byte is widened to uint32_t first so
// that shifting it by 24 cannot overflow an int.
uint32_t LittleEndian32(const std::vector<unsigned char>& b, size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// The checksum as the file format defines it, computed independently.
uint32_t FormatChecksum(const std::vector<unsigned char>& b)
{
    // Adds the 1024 words of the first 4096 bytes onto the seed, wrapping modulo 2^32. Bytes 4096
    // to 4099 hold the stored checksum and are left out.
    uint32_t sum = 0xA1B2C3D4;
    for (size_t at = 0; at < 4096; at += 4)
        sum += LittleEndian32(b, at);
    return sum;
}

// Writes the checksum into bytes 4096 to 4099, low byte first, so an edited image passes the
// store's check.
void SealChecksum(std::vector<unsigned char>& b)
{
    uint32_t sum = FormatChecksum(b);
    for (int i = 0; i < 4; ++i)
        b[4096 + i] = static_cast<unsigned char>(sum >> (8 * i));
}

// Each test gets a fresh directory from mkdtemp and points the store at it, so no test sees
// another test's file.
class ConfigStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/tarn-cfg-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        path_ = dir_ + "/corvane.cfg";
        SetDataDirectory(dir_.c_str());
    }
    // The ".tmp" sibling is removed too, so that rmdir, which needs an empty directory, succeeds.
    void TearDown() override
    {
        unlink(path_.c_str());
        unlink((path_ + ".tmp").c_str());
        rmdir(dir_.c_str());
    }
    // Keeps only the permission bits; a missing file leaves st zeroed and reads as 0.
    mode_t Mode()
    {
        struct stat st {};
        stat(path_.c_str(), &st);
        return st.st_mode & 0777;
    }
    // Checks the default image: 4100 bytes, fixed leading bytes, port 80 at offset 56, MTU 1458 at
    // 452, a 40-character password at 58, the board id at 356, a matching checksum and owner-only
    // mode.
    void ExpectDefaultFile()
    {
        auto b = ReadFile(path_);
        ASSERT_EQ(b.size(), 4100u);
        EXPECT_EQ(std::vector<unsigned char>(b.begin(), b.begin() + 4),
                  (std::vector<unsigned char>{0xC0, 0xA8, 0x00, 0x62}));
        EXPECT_EQ(std::vector<unsigned char>(b.begin() + 4, b.begin() + 8),
                  (std::vector<unsigned char>{255, 255, 255, 0}));
        EXPECT_EQ(b[56] | (b[57] << 8), 80);
        EXPECT_EQ(b[452] | (b[453] << 8), 1458);
        EXPECT_EQ(b[398], 1);
        EXPECT_EQ(b[406] | (b[407] << 8), 0xFFFF);
        EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(&b[58])), 40u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[356])), ZEZEGetBoardUniqueID());
        EXPECT_EQ(LittleEndian32(b, 4096), FormatChecksum(b));
        EXPECT_EQ(Mode(), 0600u);
        EXPECT_TRUE(ZEZEValidateCfg());
    }
    std::string dir_, path_;
};

TEST_F(ConfigStore, FirstUseWritesTheDefaultsOwnerOnly)
{
    // The file must not exist yet, so the first ZEZEGetConfig is what creates it.
    ASSERT_NE(access(path_.c_str(), F_OK), 0);
    HBRAConfig* cfg = ZEZEGetConfig();
    ASSERT_NE(cfg, nullptr);
    ExpectDefaultFile();
    EXPECT_EQ(ZEZEGetTargetHTTPPort(), 80);
    EXPECT_EQ(ZEZEGetHttpProxyServer(), "");
    EXPECT_EQ(ZEZEGetHttpProxyPort(), 80);
    EXPECT_EQ(ZEZEGetTargetPassword().size(), 40u);
}

TEST_F(ConfigStore, DamagedFilesAreReplacedByTheDefaults)
{
    // The first load writes the defaults, which become the valid image each damaged case starts
    // from.
    ZEZELoadConfig(nullptr);
    const auto good = ReadFile(path_);
    ASSERT_EQ(good.size(), 4100u);
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        mode_t mode;
    };
    // Flipping one data bit breaks the checksum match, and changing byte 4099 alters the stored
    // checksum itself.
    auto flipped = good;
    flipped[700] ^= 0x40;
    auto badSum = good;
    badSum[4099] ^= 1;
    // Each case is written, loaded, and must be replaced by the default file. The last case also
    // shows the replacement comes back owner-only.
    std::vector<Case> cases = {
        {"one data byte changed", flipped, 0600},
        {"checksum changed", badSum, 0600},
        {"4099 bytes", std::vector<unsigned char>(good.begin(), good.end() - 1), 0600},
        {"empty", {}, 0600},
        {"all zero", std::vector<unsigned char>(4100, 0), 0600},
        {"readable by all", flipped, 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(path_, c.bytes, c.mode);
        ZEZELoadConfig(nullptr);
        ExpectDefaultFile();
    }
}

TEST_F(ConfigStore, AValidFileIsKeptAndRead)
{
    ZEZELoadConfig(nullptr);
    auto b = ReadFile(path_);
    ASSERT_EQ(b.size(), 4100u);
    // These are the offsets the getters read: group name at 20, user at 588, proxy host at 652,
    // and its port, little-endian, at 908.
    std::memcpy(&b[20], "Lab", 4);
    std::memcpy(&b[588], "alice", 6);
    std::memcpy(&b[652], "proxy.local", 12);
    b[908] = 0x90;  // 8080
    b[909] = 0x1F;
    b[52] = 10;  // target 10.1.2.3, DNS name left empty
    b[53] = 1;
    b[54] = 2;
    b[55] = 3;
    b[452] = 0;  // MTU 0 falls back to 1458
    b[453] = 0;
    // Resealing keeps the edited image valid; without it the load would treat the file as damaged
    // and write the defaults.
    SealChecksum(b);
    WriteFile(path_, b);
    ZEZELoadConfig(nullptr);
    // A valid file is read, not rewritten, so its bytes are unchanged after the load.
    EXPECT_EQ(ReadFile(path_), b);
    EXPECT_EQ(ZEZEGetGroupName(), "Lab");
    EXPECT_EQ(ZEZEGetAuthUserName(), "alice");
    EXPECT_EQ(ZEZEGetHttpProxyServer(), "proxy.local");
    EXPECT_EQ(ZEZEGetHttpProxyPort(), 8080);
    // With the DNS name empty, the target reads back as the dotted address from bytes 52 to 55.
    EXPECT_EQ(ZEZEGetTargetDNSName(), "10.1.2.3");
    EXPECT_EQ(ZEZEGetConfig()->tcpMtu, 1458);
}

TEST_F(ConfigStore, NoFileAccessOnceSwitchedOff)
{
    // With no data directory the store has no path and neither creates nor reads a file, while the
    // defaults stay in memory.
    SetDataDirectory(nullptr);
    EXPECT_EQ(GetCorvaneCfgPath(), nullptr);
    ZEZELoadConfig(nullptr);
    EXPECT_NE(access(path_.c_str(), F_OK), 0);
    EXPECT_EQ(ZEZEGetTargetHTTPPort(), 80);  // defaults still in use
    EXPECT_TRUE(ZEZEValidateCfg());
}

TEST_F(ConfigStore, FailedWriteLeavesDefaultsInMemory)
{
    const std::string missing = dir_ + "/no-such-dir";
    // A directory that does not exist makes the write fail. The in-memory values are still the
    // defaults, but ZEZECheckBoardConfig reports false.
    SetDataDirectory(missing.c_str());
    ZEZELoadConfig(nullptr);
    EXPECT_NE(access((missing + "/corvane.cfg").c_str(), F_OK), 0);
    EXPECT_EQ(ZEZEGetTargetHTTPPort(), 80);
    EXPECT_EQ(ZEZEGetConfig()->tcpMtu, 1458);
    EXPECT_FALSE(ZEZECheckBoardConfig());
}

TEST(ConfigNames, ShortFormIsAuthoritativeLongFormExtendsIt)
{
    // Each case gives the input, the short and long stored forms and the name read back. Leading
    // spaces go, the short form keeps 15 characters and the long form keeps the full name.
    struct Case {
        const char* in;
        const char* shortForm;
        const char* longForm;
        const char* readBack;
    } cases[] = {
        {"  Lab", "Lab", "Lab", "Lab"},
        {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPQRST"},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        HBRAConfig record{};
        ZEZESetGroupNameInConfig(&record, c.in);
        EXPECT_STREQ(record.groupNameShort, c.shortForm) << c.in;
        EXPECT_STREQ(record.groupNameLong, c.longForm) << c.in;
        EXPECT_EQ(ZEZEGetGroupNameFromConfig(&record), c.readBack) << c.in;
    }
    // A short form that does not start the long form wins over it.
    HBRAConfig record{};
    ZEZESetGroupNameInConfig(&record, "ABCDEFGHIJKLMNOPQRST");
    // Changing the short form's first letter makes it no longer a prefix of the long form, so the
    // short form alone is read; an unrelated short name behaves the same.
    record.groupNameShort[0] = 'Z';
    EXPECT_EQ(ZEZEGetGroupNameFromConfig(&record), "ZBCDEFGHIJKLMNO");
    std::memset(record.groupNameShort, 0, sizeof record.groupNameShort);
    std::memcpy(record.groupNameShort, "short", 5);
    EXPECT_EQ(ZEZEGetGroupNameFromConfig(&record), "short");
}

TEST(ConfigNames, UniqueNameLosesSpacesAndComputernameBecomesTheHostName)
{
    HBRAConfig record{};
    // Outer spaces are trimmed and inner spaces become underscores.
    ZEZESetUniqueNameInConfig(&record, "  my test box  ");
    EXPECT_EQ(ZEZEGetUniqueNameFromConfig(&record), "my_test_box");
    // A 300-character name leaves 63 characters in the short form and reads back as its first 255.
    const std::string longName(300, 'n');
    ZEZESetUniqueNameInConfig(&record, longName.c_str());
    EXPECT_EQ(std::strlen(record.uniqueNameShort), 63u);
    EXPECT_EQ(ZEZEGetUniqueNameFromConfig(&record), longName.substr(0, 255));

    char host[256] = "";
    // The buffer keeps one spare byte so the host name stays terminated, and only the first 63
    // characters are compared.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    // The literal name computername is replaced by the host name.
    ZEZESetUniqueNameInConfig(&record, "computername");
    EXPECT_EQ(ZEZEGetUniqueNameFromConfig(&record).substr(0, 63), std::string(host).substr(0, 63));
}

TEST_F(ConfigStore, ProxyHeaderCarriesOnlyTheProxyLine)
{
    struct Case {
        const char* user;
        const char* password;
        const char* header;
    } cases[] = {
        {"user", "pass", "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"},
        {"a", "", "Proxy-Authorization: Basic YTo=\r\n"},
        {"", "secret", ""},
    };
    ZEZELoadConfig(nullptr);
    for (const auto& c : cases) {
        // ZEZEWriteCfg takes a full file-sized image, so the live config is copied into a zeroed
        // buffer of CFG_FILE_SIZE bytes before the proxy fields are set.
        std::vector<uint32_t> image(CFG_FILE_SIZE / 4, 0);
        std::memcpy(image.data(), ZEZEGetConfig(), CFG_LIVE_SIZE);
        auto* cfg = reinterpret_cast<HBRAConfig*>(image.data());
        std::snprintf(cfg->proxyUser, sizeof cfg->proxyUser, "%s", c.user);
        std::snprintf(cfg->proxyPassword, sizeof cfg->proxyPassword, "%s", c.password);
        ASSERT_TRUE(ZEZEWriteCfg(image.data()));
        // The header is built from the stored proxy user and password. An empty user gives no
        // header even with a password, and every rewrite keeps owner-only mode.
        EXPECT_EQ(GetBasicAuthenticationHeader(), c.header) << c.user;
        EXPECT_EQ(Mode(), 0600u);
    }
}

TEST(ConfigChecksum, SeedPlusWordSum)
{
    // 1025 zero words: the 1024 that are summed plus the stored checksum word.
    std::vector<uint32_t> words(1025, 0);
    EXPECT_EQ(ZEZECfgCrc(words.data()), 0xA1B2C3D4u);
    words[0] = 1;
    // 1 + 0xFFFFFFFF wraps to 0, so the sum stays at the seed.
    words[1023] = 0xFFFFFFFF;
    words[1024] = 12345;  // the stored checksum is not part of the sum
    EXPECT_EQ(ZEZECfgCrc(words.data()), 0xA1B2C3D4u);
    // 0xA1B2C3D4 + 0x5E4D3C2C is exactly 2^32, which wraps to 0.
    words[5] = 0x5E4D3C2C;
    EXPECT_EQ(ZEZECfgCrc(words.data()), 0u);  // wraps modulo 2^32
}

TEST(ConfigIdentity, VersionTexts)
{
    EXPECT_STREQ(SoftwareVersion(), "V3.0.0.39");
    char text[64];
    FormatSWVersion(text, sizeof text);
    EXPECT_EQ(std::string(text).rfind("V3.0.0.39  Built: ", 0), 0u);
    char tiny[4];
    // A 4-byte buffer keeps the first three characters and the terminator.
    FormatSWVersion(tiny, sizeof tiny);
    EXPECT_STREQ(tiny, "V3.");
}

TEST(ConfigIdentity, UniqueIdIsAShaOrTakenAsItIs)
{
    // The id is 40 hex digits derived from the input. Leading spaces are dropped first, since "
    // abc" gives the same id.
    SetUniqueId("abc");
    EXPECT_EQ(GetUniqueID(), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    SetUniqueId("  abc");
    EXPECT_EQ(GetUniqueID(), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    // A 40-character value is taken as it is, and an empty one leaves the id empty.
    const std::string forty(40, 'q');
    SetUniqueId(forty.c_str());
    EXPECT_EQ(GetUniqueID(), forty);
    SetUniqueId("");
    EXPECT_EQ(GetUniqueID(), "");
}

// The board id is fixed once per process, so each form is checked in a child.
TEST(ConfigIdentity, BoardIdFromUniqueIdOrStartTime)
{
    // Each EXPECT_EXIT runs in a child process, so each child makes its own first call to
    // ZEZEGetBoardUniqueID. The threadsafe style re-executes the test binary for each child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With a unique id set, the board id is "KVR" followed by the id's last 20 characters.
    EXPECT_EXIT(
        {
            SetUniqueId("abc");
            std::exit(std::string(ZEZEGetBoardUniqueID()) == "KVR25717850C26C9CD0D89D" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // With no unique id, the board id is "KVR" followed by 12 digits, 15 characters in all.
    EXPECT_EXIT(
        {
            SetUniqueId("");
            const std::string id = ZEZEGetBoardUniqueID();
            const bool stamp = id.size() == 15 && id.rfind("KVR", 0) == 0 &&
                               std::all_of(id.begin() + 3, id.end(), [](char c) { return std::isdigit(c) != 0; });
            std::exit(stamp ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

/*
 * Holds the board configuration as a fixed-size word image read from a file, checked by an
 * additive checksum and copied into one live record that getters read under a recursive mutex. A
 * bad or missing image is replaced by built-in defaults, which are written back and reloaded
 * through the same path, so loading and writing call each other. A running test gets its own copy
 * of where the file lives. The board id is derived once, from a SHA-1 of the first MAC address or
 * from a time stamp.
 */
#include "CorvaneAPI/Config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/Net.h"
#include "CorvaneAPI/TestContext.h"
#include "CorvaneAPI/Utils.h"

namespace {

// The default target password; a setting so that no password is built in.
constexpr const char* DEFAULT_TARGET_PASSWORD = "3CABDB347A44225C674619839919317E2A825DC6";

// Guards the file image, the live configuration and the paths. Recursive:
// writing the defaults reloads the configuration from inside a load.
std::recursive_mutex CfgMutex;
// The file image as read or written: CFG_FILE_SIZE bytes, with the checksum word at index
// CFG_DATA_SIZE / 4.
uint32_t ZEZEConfigDataStart[CFG_FILE_SIZE / 4];
// The record the getters read; gpHBRAcfg stays null until the first load points it here.
HBRAConfig LiveConfig;
HBRAConfig* gpHBRAcfg = nullptr;
// Set by the first load; ZEZEGetConfig loads lazily while it is false.
bool ConfigLoaded = false;

// Where the configuration file lives. A running test has its own copy, taken
// from the process-wide one when the test first uses it: a test that switches
// to memory only leaves the others, and the agent outside tests, as they are.
struct CfgPlace {
    bool copied = false;  // a test's copy: taken from the process-wide place yet
    std::string CorvaneCfgDir;
    bool HaveCfgDir = false;
    std::string CorvaneCfgPath;
    // True after SetDataDirectory(nullptr): no file is read or written, and GetCorvaneCfgPath
    // returns null.
    bool NoFileSystem = false;
};
CfgPlace GlobalPlace;

// Call with CfgMutex held.
CfgPlace& Place()
{
    CfgPlace* test = TestContextSlot<CfgPlace>(&TestContext::config);
    if (!test) return GlobalPlace;
    if (!test->copied) {
        *test = GlobalPlace;
        test->copied = true;
    }
    return *test;
}

std::mutex UniqueIdMutex;
std::string UniqueId;
// Tells an id not yet derived apart from one derived as empty because no MAC address was found.
bool HaveUniqueId = false;

std::once_flag BoardIdOnce;
std::string BoardUniqueId;

// 40 upper-case hex digits of the SHA-1 of text after leading white space;
// a 40-character or empty text is already an id.
std::string ComputeShaId(const char* text)
{
    if (!text) return {};
    const size_t n = std::strlen(text);
    // The length check comes before blanks are skipped, so a 40-character text is kept as it is
    // even with leading blanks; other texts lose their leading blanks and are hashed.
    if (n == 0 || n == 40) return text;
    while (*text && std::strchr(" \t\r\n\f\v", *text))
        ++text;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text), std::strlen(text), digest);
    char hex[2 * SHA_DIGEST_LENGTH + 1];
    HexCharsToString(hex, digest, SHA_DIGEST_LENGTH);
    return hex;
}

void CopyField(char* field, size_t size, const std::string& text)
{
    std::memset(field, 0, size);
    // Zero-fills first and copies at most size - 1 bytes, so the field always ends in a NUL and no
    // old bytes remain.
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

std::string FieldText(const char* field, size_t size)
{
    // strnlen stops at the field size, so a field filled to its full size without a NUL is not
    // read past its end.
    return std::string(field, strnlen(field, size));
}

// The short form is authoritative; the long form only extends a truncated short form.
std::string NameFromForms(const char* shortForm, size_t shortSize, const char* longForm, size_t longSize)
{
    const std::string shortText = FieldText(shortForm, shortSize);
    const std::string longText = FieldText(longForm, longSize);
    // Example: with a 16-byte short field, a 15-character short name that begins the long name
    // yields the long name; a 10-character short name is returned as it is.
    const bool shortFull = shortText.size() == shortSize - 1;
    if (shortFull && longText.rfind(shortText, 0) == 0) return longText;
    return shortText;
}

uint32_t Dotted(const char* text)
{
    in_addr a{};
    // A text inet_aton cannot parse leaves the address zero; the result is in network byte order.
    inet_aton(text, &a);
    return a.s_addr;
}

const char* DefaultTargetPassword()
{
    const char* value = std::getenv("TARN_TARGET_PASSWORD");
    // The environment value is used only if it is non-empty and fits the field with its NUL.
    if (value && *value && std::strlen(value) < sizeof(HBRAConfig::targetPassword)) return value;
    return DEFAULT_TARGET_PASSWORD;
}

// Replaces the file as a whole; it holds the proxy password in clear text,
// so only its owner may read it.
bool WriteCfgFile(const char* path, const void* data, int size)
{
    // Writes a sibling temporary file and renames it over the target, so a failed write leaves the
    // old file as it was.
    const std::string temp = std::string(path) + ".tmp";
    // O_NOFOLLOW refuses a symbolic link at the temporary path; fchmod narrows the mode of a
    // temporary file that already existed, which O_CREAT leaves unchanged.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        AuditLogStr("Failed to open configuration file");
        return false;
    }
    fchmod(fd, 0600);
    int written = 0;
    while (written < size) {
        ssize_t n = write(fd, static_cast<const char*>(data) + written, static_cast<size_t>(size - written));
        // Interrupted writes are retried; any other error or a zero-byte write ends the loop with
        // a short count.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<int>(n);
    }
    const bool closed = close(fd) == 0;
    if (written != size || !closed || rename(temp.c_str(), path) != 0) {
        unlink(temp.c_str());
        // When close failed, the count logged is 0.
        AuditLog("ZEZEWriteCfg error: wrote %d of %d bytes\n", closed ? written : 0, size);
        return false;
    }
    AuditLogStr("ZEZEWriteCfg: OK\n");
    return true;
}

void ReadCfgFile(const char* path)
{
    // Reads straight into the shared file image; the caller holds CfgMutex.
    auto* image = reinterpret_cast<unsigned char*>(ZEZEConfigDataStart);
    int size = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        AuditLogStr("Failed to open configuration file");
        std::memset(image, 0, CFG_FILE_SIZE);
    } else {
        while (size < CFG_FILE_SIZE) {
            ssize_t n = read(fd, image + size, static_cast<size_t>(CFG_FILE_SIZE - size));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            size += static_cast<int>(n);
        }
        close(fd);
        // A short file or a failed read zeroes the whole image, so no part of an incomplete file
        // stays in it.
        if (size != CFG_FILE_SIZE) {
            AuditLogStr("Failed to read configuration file");
            std::memset(image, 0, CFG_FILE_SIZE);
        }
    }
    AuditLog("Load config. Size = %d bytes\n", size);
}

// The audit log sits below this module: hand it the identity its section
// header shows once, as the library loads.
[[maybe_unused]] const bool IdentityHandedDown = [] {
    // Runs during this file's dynamic initialisation, before main; it only stores two function
    // pointers for the audit log.
    SetAuditLogIdentity(ZEZEGetBoardUniqueID, SoftwareVersion);
    return true;
}();

}  // namespace

void SetDataDirectory(const char* dir)
{
    std::lock_guard<std::recursive_mutex> lock(CfgMutex);
    if (!dir) {
        // Null switches to memory only but keeps the directory; a later non-null call turns files
        // back on.
        Place().NoFileSystem = true;
        return;
    }
    Place().CorvaneCfgDir = dir;
    Place().HaveCfgDir = true;
    Place().NoFileSystem = false;
    // The path is rebuilt from the new directory at once.
    SetCorvaneCfgPath();
}

const char* GetDataDirectory()
{
    std::lock_guard<std::recursive_mutex> lock(CfgMutex);
    return Place().HaveCfgDir ? Place().CorvaneCfgDir.c_str() : nullptr;
}

void SetCorvaneCfgPath()
{
    std::lock_guard<std::recursive_mutex> lock(CfgMutex);
    Place().CorvaneCfgPath = Place().CorvaneCfgDir + "/" + CORVANE_CFG_NAME;
    AuditLog("KVR config path is %s\n", Place().CorvaneCfgPath.c_str());
}

const char* GetCorvaneCfgPath()
{
    std::lock_guard<std::recursive_mutex> lock(CfgMutex);
    if (Place().NoFileSystem) return nullptr;
    // Without a directory the bare file name is used, which open resolves against the working
    // directory.
    return Place().CorvaneCfgPath.empty() ? CORVANE_CFG_NAME : Place().CorvaneCfgPath.c_str();
}

uint32_t ZEZECfgCrc(const uint32_t* data)
{
    uint32_t sum = CFG_CRC_SEED;
    for (int i = 0; i < CFG_DATA_SIZE / 4; ++i)
        sum += data[i];
    return sum;
}

bool ZEZEValidateCfg()
{
    std::lock_guard<std::recursive_mutex> lock(CfgMutex);
    const uint32_t stored = ZEZEConfigDataStart[CFG_DATA_SIZE / 4];
    const uint32_t actual = ZEZECfgCrc(ZEZEConfigDataStart);
    if (stored == actual) return true;
    AuditLog("ZEZEValidateCfg: Crc fail stored=%08x, actual=%08x\n", stored, actual);
    return false;
}

void ZEZELoadConfig(const uint32_t* image)
{
    std::lock_guard<std::recursive_mutex> lock(CfgMutex);
    // The file is read again on every load, replacing the file image before it is used.
    if (const char* path = GetCorvaneCfgPath()) ReadCfgFile(path);
    gpHBRAcfg = &LiveConfig;
    // An explicit image wins. Otherwise the file image is used only once it validates, possibly
    // after defaults were written; if even that fails, the live record keeps its earlier contents.
    if (image) {
        // Only the first CFG_LIVE_SIZE bytes of the image become the live record.
        std::memcpy(&LiveConfig, image, CFG_LIVE_SIZE);
    } else if (ZEZECheckBoardConfig()) {
        std::memcpy(&LiveConfig, ZEZEConfigDataStart, CFG_LIVE_SIZE);
    }
    if (LiveConfig.tcpMtu == 0) LiveConfig.tcpMtu = CFG_DEFAULT_MTU;
    // A target given only by address gets that address in dotted form as its DNS name.
    if (LiveConfig.targetDnsName[0] == 0 && LiveConfig.targetServerIp != 0) {
        in_addr a{LiveConfig.targetServerIp};
        char dotted[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &a, dotted, sizeof dotted);
        CopyField(LiveConfig.targetDnsName, sizeof LiveConfig.targetDnsName, dotted);
    }
    ConfigLoaded = true;
    AuditLog("Serial # = %s\n", ZEZEGetBoardUniqueID());
}

bool ZEZEWriteCfg(uint32_t* image)
{
    std::lock_guard<std::recursive_mutex> lock(CfgMutex);
    // The checksum is stamped into the caller's image before the copy, so the memory image and the
    // file agree.
    image[CFG_DATA_SIZE / 4] = ZEZECfgCrc(image);
    std::memcpy(ZEZEConfigDataStart, image, CFG_FILE_SIZE);
    // With a path, the reload below reads this file back, so the validation result reflects what
    // was read from disk.
    if (const char* path = GetCorvaneCfgPath()) WriteCfgFile(path, image, CFG_FILE_SIZE);
    // Reloading takes CfgMutex again; the recursive mutex allows this.
    ZEZELoadConfig(image);
    return ZEZEValidateCfg();
}

bool ZEZESetDefaultConfig()
{
    // Everything past the record stays zero; ZEZEWriteCfg adds the checksum.
    std::vector<uint32_t> image(CFG_FILE_SIZE / 4, 0);
    HBRAConfig c{};
    c.boardIp = Dotted("192.168.0.98");
    c.subnetMask = Dotted("255.255.255.0");
    c.gateway = Dotted("192.168.0.1");
    c.dnsServer = Dotted("192.168.0.1");
    c.dhcpServer = Dotted("192.168.0.1");
    c.targetHttpPort = 80;
    CopyField(c.targetPassword, sizeof c.targetPassword, DefaultTargetPassword());
    // Fixes the board id now if it has not been derived yet.
    CopyField(c.boardUniqueId, sizeof c.boardUniqueId, ZEZEGetBoardUniqueID());
    c.flags = CFG_FLAG_DHCP;
    c.tcpRxWindow = 0xFFFF;
    c.tcpTxWindow = 0xFFFF;
    c.tcpMtu = CFG_DEFAULT_MTU;
    std::memcpy(image.data(), &c, sizeof c);
    return ZEZEWriteCfg(image.data());
}

bool ZEZECheckBoardConfig()
{
    std::lock_guard<std::recursive_mutex> lock(CfgMutex);
    if (ZEZEValidateCfg()) return true;
    // Defaults are tried once; writing them also reloads the live record.
    ZEZESetDefaultConfig();
    if (ZEZEValidateCfg()) return true;
    AuditLogStr("Failed to set default configuration\n");
    return false;
}

HBRAConfig* ZEZEGetConfig()
{
    std::lock_guard<std::recursive_mutex> lock(CfgMutex);
    // The first use loads from the file. The returned pointer refers to the shared live record,
    // which later loads overwrite.
    if (!ConfigLoaded) ZEZELoadConfig(nullptr);
    return gpHBRAcfg;
}

namespace {
template <typename F>
auto WithConfig(F read)
{
    // The lock is held while the reader copies from the record, so a concurrent load cannot change
    // it in the middle of the copy.
    std::lock_guard<std::recursive_mutex> lock(CfgMutex);
    return read(*ZEZEGetConfig());
}
}  // namespace

std::string ZEZEGetGroupName()
{
    return WithConfig([](const HBRAConfig& c) { return ZEZEGetGroupNameFromConfig(&c); });
}

std::string ZEZEGetUniqueName()
{
    return WithConfig([](const HBRAConfig& c) { return ZEZEGetUniqueNameFromConfig(&c); });
}

std::string ZEZEGetHttpProxyServer()
{
    return WithConfig([](const HBRAConfig& c) { return FieldText(c.proxyServer, sizeof c.proxyServer); });
}

int ZEZEGetHttpProxyPort()
{
    // A port of 0 counts as unset and gives 80.
    return WithConfig([](const HBRAConfig& c) { return c.proxyPort == 0 ? 80 : static_cast<int>(c.proxyPort); });
}

std::string ZEZEGetAuthUserName()
{
    return WithConfig([](const HBRAConfig& c) { return FieldText(c.proxyUser, sizeof c.proxyUser); });
}

std::string ZEZEGetAuthPassword()
{
    return WithConfig([](const HBRAConfig& c) { return FieldText(c.proxyPassword, sizeof c.proxyPassword); });
}

uint32_t ZEZEGetTargetServerIP()
{
    return WithConfig([](const HBRAConfig& c) { return c.targetServerIp; });
}

std::string ZEZEGetTargetPassword()
{
    return WithConfig([](const HBRAConfig& c) { return FieldText(c.targetPassword, sizeof c.targetPassword); });
}

std::string ZEZEGetTargetDNSName()
{
    return WithConfig([](const HBRAConfig& c) { return FieldText(c.targetDnsName, sizeof c.targetDnsName); });
}

int ZEZEGetTargetHTTPPort()
{
    return WithConfig([](const HBRAConfig& c) { return static_cast<int>(c.targetHttpPort); });
}

void ZEZESetGroupNameInConfig(HBRAConfig* record, const char* name)
{
    if (!record) return;
    // Both forms get the same text, each cut to its own field size; a null name clears them.
    const char* text = name ? SkipSpace(name) : "";
    CopyField(record->groupNameShort, sizeof record->groupNameShort, text);
    CopyField(record->groupNameLong, sizeof record->groupNameLong, text);
}

void ZEZESetUniqueNameInConfig(HBRAConfig* record, const char* name)
{
    if (!record) return;
    std::string source = name ? name : "";
    // Any name that starts with computername, in any case, is replaced by the host name; if
    // gethostname fails, the name stays as it is.
    if (strncasecmp(source.c_str(), "computername", 12) == 0) {
        char host[256] = "";
        // One byte short of the buffer, so the host name keeps a NUL even when it is cut.
        if (gethostname(host, sizeof host - 1) == 0) source = host;
    }
    char stripped[512] = "";
    // The name passes through CopyStringStripSpaces into 512 bytes before both forms are filled.
    CopyStringStripSpaces(stripped, sizeof stripped, source.c_str());
    CopyField(record->uniqueNameShort, sizeof record->uniqueNameShort, stripped);
    CopyField(record->uniqueNameLong, sizeof record->uniqueNameLong, stripped);
}

std::string ZEZEGetGroupNameFromConfig(const HBRAConfig* record)
{
    if (!record) return {};
    return NameFromForms(record->groupNameShort, sizeof record->groupNameShort, record->groupNameLong,
                         sizeof record->groupNameLong);
}

std::string ZEZEGetUniqueNameFromConfig(const HBRAConfig* record)
{
    if (!record) return {};
    return NameFromForms(record->uniqueNameShort, sizeof record->uniqueNameShort, record->uniqueNameLong,
                         sizeof record->uniqueNameLong);
}

const char* ZEZEGetBoardUniqueID()
{
    // Derived once per process; SetUniqueId calls made after that do not change it.
    std::call_once(BoardIdOnce, [] {
        const std::string id = GetUniqueID();
        if (id.size() > 10) {
            // Example: a 40-digit SHA id gives the fixed prefix plus its last 20 digits; an id of
            // 11 to 20 characters is used whole.
            BoardUniqueId = "KVR" + (id.size() > 20 ? id.substr(id.size() - 20) : id);
        } else {
            // With no usable id, the prefix is followed by the local time as yymmddHHMMSS, so the
            // id differs between runs.
            char stamp[32] = "";
            std::time_t now = std::time(nullptr);
            std::tm local{};
            localtime_r(&now, &local);
            std::strftime(stamp, sizeof stamp, "%y%m%d%H%M%S", &local);
            BoardUniqueId = std::string("KVR") + stamp;
        }
    });
    return BoardUniqueId.c_str();
}

std::string GetBasicAuthenticationHeader()
{
    const std::string user = ZEZEGetAuthUserName();
    // No user name means no header at all.
    if (user.empty()) return {};
    const std::string credentials = user + ":" + ZEZEGetAuthPassword();
    const int n = static_cast<int>(credentials.size());
    // Sized from Base64EncodeLenMax plus one byte for the terminating NUL.
    std::vector<char> encoded(static_cast<size_t>(Base64EncodeLenMax(n)) + 1);
    if (!Base64Encode(encoded.data(), static_cast<int>(encoded.size()),
                      reinterpret_cast<const unsigned char*>(credentials.data()), n))
        return {};
    // The line ends in CRLF so it can be placed among other request headers.
    return std::string("Proxy-Authorization: Basic ") + encoded.data() + "\r\n";
}

const char* SoftwareVersion()
{
    return "V3.0.0.39";
}

void FormatSWVersion(char* out, size_t size)
{
    // A null or zero-sized buffer is left untouched; snprintf cuts longer text.
    if (out && size) std::snprintf(out, size, "%s  Built: %s %s", SoftwareVersion(), __DATE__, __TIME__);
}

void SetUniqueId(const char* text)
{
    std::lock_guard<std::mutex> lock(UniqueIdMutex);
    // Replaces any id derived from the MAC address; a 40-character text is taken as an id already.
    UniqueId = ComputeShaId(text);
    HaveUniqueId = true;
}

std::string GetUniqueID()
{
    std::lock_guard<std::mutex> lock(UniqueIdMutex);
    if (!HaveUniqueId) {
        char mac[MAC_ADDR_TEXT_SIZE] = "";
        // Derived on first use from the first MAC address. Without one the id stays empty and is
        // not derived again.
        UniqueId = GetFirstMacAddr(mac) ? ComputeShaId(mac) : std::string();
        HaveUniqueId = true;
    }
    return UniqueId;
}

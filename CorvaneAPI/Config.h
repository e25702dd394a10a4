// The agent's configuration store "corvane.cfg" (4096 data bytes and a
// 4-byte checksum, little-endian) and the identity values that go with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr const char* CORVANE_CFG_NAME = "corvane.cfg";
constexpr int CFG_DATA_SIZE = 4096;
constexpr int CFG_FILE_SIZE = 4100;
constexpr int CFG_LIVE_SIZE = 1168;
constexpr uint32_t CFG_CRC_SEED = 0xA1B2C3D4;
constexpr uint16_t CFG_DEFAULT_MTU = 1458;

// Flag bits at offset 398.
constexpr uint8_t CFG_FLAG_DHCP = 1;
constexpr uint8_t CFG_FLAG_AUTO_FIRMWARE = 2;
constexpr uint8_t CFG_FLAG_MANUAL_MSS = 4;
constexpr uint8_t CFG_FLAG_NO_MONITOR = 8;
constexpr uint8_t CFG_FLAG_SIMULATED = 16;
constexpr uint8_t CFG_FLAG_NO_WEBCONFIG = 32;

// The leading bytes of the data area, as laid out in the file (x86-64 is
// little-endian, so numbers need no conversion; addresses are network order).
#pragma pack(push, 1)
struct HBRAConfig {
    uint32_t boardIp;
    uint32_t subnetMask;
    uint32_t gateway;
    uint32_t dnsServer;
    uint32_t dhcpServer;
    char groupNameShort[16];
    uint8_t reserved36[16];
    uint32_t targetServerIp;
    uint16_t targetHttpPort;
    char targetPassword[42];
    char targetDnsName[256];
    char boardUniqueId[42];
    uint8_t flags;
    uint8_t reserved399[7];
    uint16_t tcpRxWindow;
    uint16_t tcpTxWindow;
    char unusedText[42];
    uint16_t tcpMtu;
    char uniqueNameShort[64];
    char groupNameLong[64];
    uint8_t reserved582[2];
    uint32_t webServerPort;
    char proxyUser[32];
    char proxyPassword[32];
    char proxyServer[256];
    uint16_t proxyPort;
    char uniqueNameLong[256];
    uint8_t reserved1166[2];
};
#pragma pack(pop)
static_assert(sizeof(HBRAConfig) == CFG_LIVE_SIZE);

// Data directory; null switches file access off for the rest of the process.
void SetDataDirectory(const char* dir);
const char* GetDataDirectory();
void SetCorvaneCfgPath();
// Null when file access is off; else the built path or "corvane.cfg".
const char* GetCorvaneCfgPath();

uint32_t ZEZECfgCrc(const uint32_t* data);
bool ZEZEValidateCfg();
// Reads the file and fills the live configuration from image, or from the
// file (replaced by the defaults when damaged) when image is null.
void ZEZELoadConfig(const uint32_t* image);
// Stores the checksum into image[1024], writes the file, loads image.
bool ZEZEWriteCfg(uint32_t* image);
bool ZEZESetDefaultConfig();
bool ZEZECheckBoardConfig();
// The live configuration, loaded on first use.
HBRAConfig* ZEZEGetConfig();

std::string ZEZEGetGroupName();
std::string ZEZEGetUniqueName();
std::string ZEZEGetHttpProxyServer();  // empty when no proxy
int ZEZEGetHttpProxyPort();            // 80 when unset
std::string ZEZEGetAuthUserName();
std::string ZEZEGetAuthPassword();
uint32_t ZEZEGetTargetServerIP();  // network order, as stored
std::string ZEZEGetTargetPassword();
std::string ZEZEGetTargetDNSName();
int ZEZEGetTargetHTTPPort();

void ZEZESetGroupNameInConfig(HBRAConfig* record, const char* name);
void ZEZESetUniqueNameInConfig(HBRAConfig* record, const char* name);
std::string ZEZEGetGroupNameFromConfig(const HBRAConfig* record);
std::string ZEZEGetUniqueNameFromConfig(const HBRAConfig* record);

const char* ZEZEGetBoardUniqueID();

// "Proxy-Authorization: Basic ...\r\n" for the configured proxy, or empty
// when no proxy user name is configured.
std::string GetBasicAuthenticationHeader();

const char* SoftwareVersion();
// SoftwareVersion() + "  Built: " + build date and time.
void FormatSWVersion(char* out, size_t size);

void SetUniqueId(const char* text);
std::string GetUniqueID();

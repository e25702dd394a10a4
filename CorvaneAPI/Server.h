#pragma once
// Test-server record, its settings document (with a 60 s process-wide cache),
// and the start ticket that gates a test.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

// Responder ports and limits published by the server's settings document.
struct MssSettings {
    uint32_t plugins = 0;  // bit mask, see the plugin names in Server.cpp
    uint16_t mssDownloadPort = 0;
    uint16_t mssUploadPort = 0;
    uint16_t voipUploadPort = 0;
    uint16_t voipPort = 0;
    int32_t voipMaxPps = 0;  // packets/s
    uint16_t sipPort = 0;
    uint16_t capacityPort = 0;
    uint16_t videoPort = 0;
    int32_t capacityMaxBw = 0;
    int32_t capacityMaxPps = 0;
    int32_t capacityMaxXfer = 0;
    int64_t mssMaxXfer = 0;
};

// Bit of Server::flags: the settings are loaded and valid.
constexpr uint8_t SERVER_SETTINGS_LOADED = 2;

constexpr int SERVER_NAME_ADDRESS_ONLY = 0;
constexpr int SERVER_NAME_DNS = 1;

struct Server {
    uint32_t address = 0;  // IPv4, host byte order; 0 when unknown
    uint16_t httpPort = 80;
    int32_t nameKind = SERVER_NAME_ADDRESS_ONLY;
    std::string dnsName;   // host name or dotted address, no scheme or port
    std::string password;  // empty when none
    int16_t versionMajor = 0;
    int16_t versionMinor = 0;
    char versionLetter = ' ';
    uint32_t acmVersion = 0;
    uint32_t clientAddress = 0;  // the agent as the server sees it, host byte order
    MssSettings settings;
    uint8_t flags = 0;
    char rtapass[41] = {};
    uint32_t cacheTime = 0;  // ms ticks when this copy entered the cache
    Server* next = nullptr;  // settings-cache link
};

// Request paths on the test server.
extern const char* const MSSStr;          // "vantor/VantorServer/mss"
extern const char* const RtaPassRequest;  // "/vantor/VantorServer/rtapass"
extern const char* const AcmCapsRequest;  // "vantor/VantorServer/acmcaps"
extern const char* const TicketRequest;   // "vantor/VantorServer/ticket/ra"

// The agent's address as a server reported it; used by report headers.
extern std::atomic<uint32_t> ClientIPAddress;

// Records.
Server* NewServerWithDNSName(const char* text);
void SetServerDNSNameFromURL(Server* server, const char* text);
Server* CopyServer(const Server* server);
void DeleteServer(Server* server);
// An engine's own copy of a server record.
struct ServerDeleter {
    void operator()(Server* server) const { DeleteServer(server); }
};
using ServerPtr = std::unique_ptr<Server, ServerDeleter>;
void SetServerDNSName(Server* server, const char* name);
void SetServerPassword(Server* server, const char* password);
uint32_t GetServerIp(const Server* server);

// Target server from the configuration store.
Server* GetTargetServer();
void SetStoredTargetServer();
void SetTargetServer(uint32_t address, int port, const char* password, const char* dnsName);

// Settings.
bool GetServerConfig(Server* server);
void DecodeServerConfig(const char* body, long length, Server* server);
void DecodeServerRtaPass(const char* body, long length, Server* server);
void DecodeAcmCaps(const char* body, long length, Server* server);
// Plugin bit for one name of the "mss.plugins=" list; -1 when unknown.
int GetPluginBit(const char* name, size_t length);
void LockMssCache();
void ReleaseMssCache();
// Number of entries in the settings cache (diagnostics and tests).
int GetMssCacheCount();
// Entry lifetime of the settings cache in ms; tests shorten it.
void SetMssCacheLifetime(uint32_t ms);
uint32_t GetMssCacheLifetime();

// Request hygiene for text that came from outside (the page, a server reply):
// bytes outside the URL-safe set (letters, digits and -._~:/?#[]@!$&'()*+,;=%)
// are percent-encoded, so such text can never end the request line or add a
// header line.
std::string SafeRequestPath(std::string_view path);

// Start gating.
int GetServerTicketDelay(Server* server);
// As above; httpStatus gets the ticket request's HTTP status (0 = no answer).
int GetServerTicketDelayOpt(Server* server, int* httpStatus);
void DecodeServerTicket(const char* body, long length, int* result);
// delay and waitStart stay readable by the engine's progress getters during the
// wait and are 0 again afterwards. The atomic form is for engines whose progress
// is read from another thread.
bool WaitTestStart(Server* server, uint32_t* delay, uint32_t* waitStart, const volatile char* cancel);
bool WaitTestStart(Server* server, std::atomic<uint32_t>* delay, std::atomic<uint32_t>* waitStart,
                   const std::atomic<bool>* cancel);
// As above; on a refusal error gets KELM_SERVER_BUSY when the server answered
// and KELM_SERVER_UNREACHABLE when it did not (0 when the test may start).
bool WaitTestStartOpt(Server* server, uint32_t* delay, uint32_t* waitStart, const volatile char* cancel, int* error);
bool WaitTestStartOpt(Server* server, std::atomic<uint32_t>* delay, std::atomic<uint32_t>* waitStart,
                      const std::atomic<bool>* cancel, int* error);

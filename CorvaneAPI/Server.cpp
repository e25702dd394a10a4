/*
 * Fetches and decodes a test server's settings document (ports, limits, version, plugin list,
 * client address), its rtapass text and its ACM caps over HTTP. Each successful fetch is cached in
 * a process-wide list keyed by DNS name and HTTP port, with entries expiring after a lifetime
 * (60000 ms by default). GetServerConfig looks in the cache under the mutex and, on a miss, issues
 * the mss, rtapass and acmcaps GETs in that order; a callback decodes each body into the caller's
 * record, and a copy is pushed onto the list head. A single static target-server record is filled
 * lazily from the configuration store. Start gating asks the server for a ticket: a body
 * containing "MAX" refuses the test, otherwise the number after the comma is a delay in ms that
 * WaitTestStart sleeps out in 100 ms steps.
 */
#include "CorvaneAPI/Server.h"

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/Config.h"
#include "CorvaneAPI/Http.h"
#include "CorvaneAPI/Net.h"
#include "CorvaneAPI/SessionState.h"
#include "CorvaneAPI/TestError.h"
#include "CorvaneAPI/Utils.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <thread>

const char* const MSSStr = "vantor/VantorServer/mss";
const char* const RtaPassRequest = "/vantor/VantorServer/rtapass";
const char* const AcmCapsRequest = "vantor/VantorServer/acmcaps";
const char* const TicketRequest = "vantor/VantorServer/ticket/ra";

// Overwritten by every decoded settings document that carries a clientip= line, so it holds the
// last reported address across all servers.
std::atomic<uint32_t> ClientIPAddress{0};

namespace {

std::mutex MssCacheMutex;
// Head of a singly linked list chained through Server::next; the list owns its entries and frees
// them with DeleteServer once they expire.
Server* MssCache = nullptr;
// Atomic so SetMssCacheLifetime can change it without taking the cache mutex.
std::atomic<uint32_t> MssCacheLifetime{60000};

// GetTargetServer hands out a pointer to this one record, so every caller shares and sees the same
// state.
Server ZEZETargetServer;

// Next line of a body; CR, LF or CR LF (also LF CR) end a line.
bool NextLine(std::string_view& rest, std::string_view& line)
{
    if (rest.empty()) return false;
    size_t end = rest.find_first_of("\r\n");
    if (end == std::string_view::npos) {
        line = rest;
        rest = {};
        return true;
    }
    line = rest.substr(0, end);
    size_t skip = end + 1;
    // A second end character is swallowed only when it differs from the first. "a\r\nb" gives "a"
    // then "b", while "a\n\nb" gives "a", an empty line, then "b".
    if (skip < rest.size() && (rest[skip] == '\r' || rest[skip] == '\n') && rest[skip] != rest[end]) ++skip;
    rest.remove_prefix(skip);
    return true;
}

bool ConsumePrefix(std::string_view& text, std::string_view prefix)
{
    // substr clamps when text is shorter than the prefix, so the comparison simply fails instead
    // of throwing.
    if (text.substr(0, prefix.size()) != prefix) return false;
    text.remove_prefix(prefix.size());
    return true;
}

// atoi over a view that is not NUL-terminated.
long long ParseDecimal(std::string_view value)
{
    // The copy is NUL-terminated for strtoll and capped at 64 characters; parsing stops at the
    // first non-digit, and text with no leading number gives 0.
    std::string copy(value.substr(0, 64));
    return std::strtoll(copy.c_str(), nullptr, 10);
}

int ParseInt(std::string_view value)
{
    return static_cast<int>(ParseDecimal(value));
}

uint16_t ParsePort(std::string_view value)
{
    return static_cast<uint16_t>(ParseInt(value));
}

// Decoding "4.2b" gives major 4 (strtoll stops at '.'), minor 2 and letter 'b'. Decoding "4" gives
// 4, 0 and ' ', because all three fields are reset first.
void DecodeVersion(std::string_view value, Server* server)
{
    server->versionMajor = 0;
    server->versionMinor = 0;
    server->versionLetter = ' ';
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    if (!value.empty() && isDigit(value[0])) server->versionMajor = static_cast<int16_t>(ParseInt(value));
    size_t dot = value.find('.');
    if (dot == std::string_view::npos) return;
    value.remove_prefix(dot + 1);
    if (value.empty() || !isDigit(value[0])) return;
    server->versionMinor = static_cast<int16_t>(ParseInt(value));
    size_t i = 0;
    while (i < value.size() && isDigit(value[i]))
        ++i;
    if (i < value.size()) server->versionLetter = value[i];
}

uint32_t DecodeDottedHostOrder(std::string_view value)
{
    std::string copy(value.substr(0, 64));
    in_addr addr{};
    // inet_aton returns 0 on text it cannot parse, so bad input decodes to 0, the same value as an
    // unknown address.
    if (inet_aton(copy.c_str(), &addr) == 0) return 0;
    return ntohl(addr.s_addr);
}

// Decoding "voip,sip,bogus" sets bit 11 and bit 16, giving 0x10800. Unknown names, and the empty
// name of an empty list, are skipped.
uint32_t DecodePlugins(std::string_view value)
{
    uint32_t mask = 0;
    while (true) {
        size_t comma = value.find(',');
        std::string_view name = value.substr(0, comma);
        int bit = GetPluginBit(name.data(), name.size());
        if (bit >= 0) mask |= 1u << bit;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return mask;
}

void DecodeMSS(std::string_view body, Server* server)
{
    MssSettings& s = server->settings;
    // This is reset before parsing, so a document without voip.maxpps= gets 10000. The other
    // fields keep their earlier values when their key is absent.
    s.voipMaxPps = 10000;
    uint32_t plugins = 0;
    std::string_view line;
    // Keys are matched case-sensitively by prefix and unknown lines are ignored; when a key
    // repeats, the last line wins.
    while (NextLine(body, line)) {
        std::string_view v = line;
        if (ConsumePrefix(v, "mss.")) {
            if (ConsumePrefix(v, "download.port="))
                s.mssDownloadPort = ParsePort(v);
            else if (ConsumePrefix(v, "upload.port="))
                s.mssUploadPort = ParsePort(v);
            else if (ConsumePrefix(v, "version="))
                DecodeVersion(v, server);
            else if (ConsumePrefix(v, "xfer="))
                s.mssMaxXfer = ParseDecimal(v);
            else if (ConsumePrefix(v, "clientip=")) {
                server->clientAddress = DecodeDottedHostOrder(v);
                ClientIPAddress = server->clientAddress;
            } else if (ConsumePrefix(v, "plugins="))
                plugins = DecodePlugins(v);
        } else if (ConsumePrefix(v, "voip.")) {
            if (ConsumePrefix(v, "port="))
                s.voipPort = ParsePort(v);
            else if (ConsumePrefix(v, "uploadport="))
                s.voipUploadPort = ParsePort(v);
            else if (ConsumePrefix(v, "sipport="))
                s.sipPort = ParsePort(v);
            else if (ConsumePrefix(v, "maxpps="))
                s.voipMaxPps = ParseInt(v);
        } else if (ConsumePrefix(v, "capacity.")) {
            if (ConsumePrefix(v, "port="))
                s.capacityPort = ParsePort(v);
            else if (ConsumePrefix(v, "maxbw="))
                s.capacityMaxBw = ParseInt(v);
            else if (ConsumePrefix(v, "maxpps="))
                s.capacityMaxPps = ParseInt(v);
            else if (ConsumePrefix(v, "maxxfer="))
                s.capacityMaxXfer = ParseInt(v);
        } else if (ConsumePrefix(v, "video.port=")) {
            s.videoPort = ParsePort(v);
        }
    }
    // Assigned only after the loop, so a document with no plugins= line clears the mask to 0.
    s.plugins = plugins;
}

std::string_view BodyView(const char* body, long length)
{
    // A null body or a non-positive length decodes as an empty document.
    if (body == nullptr || length <= 0) return {};
    return std::string_view(body, static_cast<size_t>(length));
}

// HTTP buffer-mode callbacks: the body arrives once, complete.
long MssCallback(const char* data, int length, void* userData, HTTP_SESSION*)
{
    DecodeServerConfig(data, length, static_cast<Server*>(userData));
    return length;
}

long RtaPassCallback(const char* data, int length, void* userData, HTTP_SESSION*)
{
    DecodeServerRtaPass(data, length, static_cast<Server*>(userData));
    return length;
}

long AcmCapsCallback(const char* data, int length, void* userData, HTTP_SESSION*)
{
    DecodeAcmCaps(data, length, static_cast<Server*>(userData));
    return length;
}

long TicketCallback(const char* data, int length, void* userData, HTTP_SESSION*)
{
    DecodeServerTicket(data, length, static_cast<int*>(userData));
    return length;
}

int ServerGet(Server* server, const char* path, HttpCallback callback, void* userData)
{
    // Returns the HTTP status. The request goes to dnsName and httpPort; the record's numeric
    // address is not used.
    return HttpGetWithPortOptBuffer(server->dnsName.c_str(), server->httpPort, path, callback, userData, true, nullptr,
                                    0);
}

// Walks the cache: frees expired entries and copies the settings of every
// matching one over the record (the last match wins). Caller holds the lock.
bool LookupMssCache(Server* server)
{
    uint32_t now = GetMsTicks();
    uint32_t lifetime = MssCacheLifetime.load();
    bool hit = false;
    Server** link = &MssCache;
    while (*link != nullptr) {
        Server* entry = *link;
        // The unsigned subtraction survives tick wraparound: a cacheTime of 0xFFFFFF00 and a now
        // of 0x100 give an age of 0x200, which is 512 ms.
        if (now - entry->cacheTime >= lifetime) {
            *link = entry->next;
            DeleteServer(entry);
            // Does not advance link, because *link already points at the entry that followed the
            // removed one. Head and middle removals take this same path.
            continue;
        }
        if (entry->dnsName == server->dnsName && entry->httpPort == server->httpPort) {
            // The whole record is saved first so that the caller's name, password, address, name
            // kind and list link survive the assignment from the entry; cacheTime and flags do
            // come from the entry.
            Server keep = *server;
            *server = *entry;
            server->dnsName = std::move(keep.dnsName);
            server->password = std::move(keep.password);
            server->address = keep.address;
            server->nameKind = keep.nameKind;
            server->next = keep.next;
            hit = true;
        }
        link = &entry->next;
    }
    return hit;
}

template <typename Cell, typename Flag>
bool WaitTestStartImpl(Server* server, Cell* delay, Cell* waitStart, Flag cancelled, int* error)
{
    *waitStart = GetMsTicks();
    int httpStatus = 0;
    int ticket = GetServerTicketDelayOpt(server, &httpStatus);
    if (ticket < 0) {
        *delay = 0;
        *waitStart = 0;
        // A server that answered and said no is busy; one that never answered
        // is gone, and calling it busy would send the user to wait for nothing.
        if (error != nullptr) *error = httpStatus == 0 ? KELM_SERVER_UNREACHABLE : KELM_SERVER_BUSY;
        return false;
    }
    if (error != nullptr) *error = 0;
    *delay = static_cast<uint32_t>(ticket);
    if (ticket > 0) {
        SetRACurrentTask(1);
        uint32_t start = GetMsTicks();
        *waitStart = start;
        // For example, a ticket of 2500 gives about 25 sleeps of 100 ms. A cancel only ends the
        // wait early, and the function still returns true.
        while (GetMsTicks() - start < static_cast<uint32_t>(ticket) && !cancelled())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    *delay = 0;
    *waitStart = 0;
    return true;
}

}  // namespace

// ---- records ----

Server* NewServerWithDNSName(const char* text)
{
    // The nothrow new yields null instead of throwing when memory runs out.
    Server* server = new (std::nothrow) Server();
    if (server == nullptr) return nullptr;
    SetServerDNSNameFromURL(server, text);
    server->address = StringToIp(server->dnsName.c_str());
    return server;
}

// "host:8080" gives "host" and port 8080. No colon, "host:0" or "host:99999" leaves port 80, and
// only 16 characters after the colon are parsed.
void SetServerDNSNameFromURL(Server* server, const char* text)
{
    if (server == nullptr) return;
    std::string_view t = text != nullptr ? text : "";
    size_t colon = t.find(':');
    server->dnsName = std::string(t.substr(0, colon));
    server->httpPort = 80;
    if (colon != std::string_view::npos) {
        long port = std::strtol(std::string(t.substr(colon + 1, 16)).c_str(), nullptr, 10);
        if (port > 0 && port <= 65535) server->httpPort = static_cast<uint16_t>(port);
    }
    server->nameKind = SERVER_NAME_DNS;
}

Server* CopyServer(const Server* server)
{
    if (server == nullptr) return nullptr;
    Server* copy = new (std::nothrow) Server(*server);
    // Next is cleared so the copy is not chained into the list that the source belongs to.
    if (copy != nullptr) copy->next = nullptr;
    return copy;
}

void DeleteServer(Server* server)
{
    delete server;
}

void SetServerDNSName(Server* server, const char* name)
{
    if (server == nullptr) return;
    server->dnsName = name != nullptr ? name : "";
    if (!server->dnsName.empty()) server->nameKind = SERVER_NAME_DNS;
}

void SetServerPassword(Server* server, const char* password)
{
    if (server == nullptr) return;
    server->password = password != nullptr ? password : "";
}

uint32_t GetServerIp(const Server* server)
{
    if (server == nullptr) return 0;
    // The name is resolved on every call; the stored address is used only when the name is empty
    // or resolves to 0.
    uint32_t resolved = server->dnsName.empty() ? 0 : StringToIp(server->dnsName.c_str());
    return resolved != 0 ? resolved : server->address;
}

// ---- target server ----

Server* GetTargetServer()
{
    // The default state (no name and address-only kind) triggers a load from the store. If the
    // store also yields nothing, the load is retried on the next call.
    if (ZEZETargetServer.dnsName.empty() && ZEZETargetServer.nameKind == SERVER_NAME_ADDRESS_ONLY)
        SetStoredTargetServer();
    return &ZEZETargetServer;
}

void SetStoredTargetServer()
{
    // The store keeps the address in network order; the record wants host order.
    SetTargetServer(ntohl(ZEZEGetTargetServerIP()), ZEZEGetTargetHTTPPort(), ZEZEGetTargetPassword().c_str(),
                    ZEZEGetTargetDNSName().c_str());
}

void SetTargetServer(uint32_t address, int port, const char* password, const char* dnsName)
{
    ZEZETargetServer.address = address;
    ZEZETargetServer.httpPort = static_cast<uint16_t>(port);
    // SetServerDNSName below upgrades the kind to DNS whenever the name is non-empty, so the
    // record stays address-only only when both the address and the name are empty.
    ZEZETargetServer.nameKind = address != 0 ? SERVER_NAME_DNS : SERVER_NAME_ADDRESS_ONLY;
    SetServerDNSName(&ZEZETargetServer, dnsName);
    SetServerPassword(&ZEZETargetServer, password);
    ZEZETargetServer.cacheTime = 0;
    // Together with the zeroed cacheTime, this marks the record's settings as not loaded.
    ZEZETargetServer.flags &= static_cast<uint8_t>(~SERVER_SETTINGS_LOADED);
}

// ---- settings ----

int GetPluginBit(const char* name, size_t length)
{
    // An entry's index is its bit number in the plugins mask, so reordering or inserting names
    // changes what stored masks mean.
    static const char* const names[] = {
        "dnsns", "error", "ftp",  "capacity", "firewall", "hispeed", "iptv", "plc",  "route", "speed",
        "video", "voip",  "ping", "port",     "act",      "router",  "sip",  "snmp", "web",
    };
    // A null name becomes an empty view, which matches no entry and gives -1.
    std::string_view wanted(name != nullptr ? name : "", name != nullptr ? length : 0);
    for (size_t bit = 0; bit < sizeof(names) / sizeof(names[0]); ++bit)
        if (wanted == names[bit]) return static_cast<int>(bit);
    return -1;
}

void DecodeServerConfig(const char* body, long length, Server* server)
{
    if (server != nullptr) DecodeMSS(BodyView(body, length), server);
}

void DecodeServerRtaPass(const char* body, long length, Server* server)
{
    if (server == nullptr) return;
    std::string_view b = BodyView(body, length);
    // rtapass holds 41 bytes, so at most 40 body bytes are kept and the text is always terminated.
    size_t n = std::min<size_t>(b.size(), sizeof(server->rtapass) - 1);
    if (n > 0)  // an empty body has no data pointer to copy from
        std::memcpy(server->rtapass, b.data(), n);
    server->rtapass[n] = '\0';
}

void DecodeAcmCaps(const char* body, long length, Server* server)
{
    if (server == nullptr) return;
    std::string_view rest = BodyView(body, length), line;
    // The value is hexadecimal ("acmver=1a" gives 26) and the last such line wins. With no such
    // line acmVersion is left as it was, and GetServerConfig zeroes it before the request.
    while (NextLine(rest, line))
        if (ConsumePrefix(line, "acmver="))
            server->acmVersion =
                static_cast<uint32_t>(std::strtoul(std::string(line.substr(0, 32)).c_str(), nullptr, 16));
}

void LockMssCache()
{
    // std::mutex is not recursive, so calling GetServerConfig or GetMssCacheCount while holding
    // this lock deadlocks.
    MssCacheMutex.lock();
}

void ReleaseMssCache()
{
    MssCacheMutex.unlock();
}

int GetMssCacheCount()
{
    std::lock_guard<std::mutex> lock(MssCacheMutex);
    int n = 0;
    for (Server* e = MssCache; e != nullptr; e = e->next)
        ++n;
    return n;
}

void SetMssCacheLifetime(uint32_t ms)
{
    MssCacheLifetime = ms;
}

uint32_t GetMssCacheLifetime()
{
    return MssCacheLifetime.load();
}

bool GetServerConfig(Server* server)
{
    if (server == nullptr) return false;
    bool hit;
    {
        std::lock_guard<std::mutex> lock(MssCacheMutex);
        hit = LookupMssCache(server);
    }
    if (hit) {
        server->flags |= SERVER_SETTINGS_LOADED;
        return true;
    }

    // The lock is not held across the requests; two threads that miss together
    // both fetch and both insert, which is harmless.
    int status = ServerGet(server, MSSStr, MssCallback, server);
    if (status == 200) {
        // The rtapass status decides the result. A failure here means no caching and a false
        // return, even though the settings were already decoded into the record; the acmcaps
        // status is ignored.
        status = ServerGet(server, RtaPassRequest, RtaPassCallback, server);
        server->acmVersion = 0;
        ServerGet(server, AcmCapsRequest, AcmCapsCallback, server);
        if (status == 200) {
            // The address is refreshed from the name before the copy is cached, so cache hits
            // carry it in the cached entry.
            server->address = StringToIp(server->dnsName.c_str());
            Server* copy;
            {
                std::lock_guard<std::mutex> lock(MssCacheMutex);
                server->cacheTime = GetMsTicks();
                copy = CopyServer(server);
                if (copy != nullptr) {
                    copy->next = MssCache;
                    MssCache = copy;
                }
            }
            server->flags |= SERVER_SETTINGS_LOADED;
            return true;
        }
    }
    // Reports whichever status failed: the mss one or the rtapass one.
    ShowHttpResultCode("Failed to get server config.", status);
    server->flags &= static_cast<uint8_t>(~SERVER_SETTINGS_LOADED);
    return false;
}

// ---- request hygiene ----

std::string SafeRequestPath(std::string_view path)
{
    return PercentEncode(path, KeepInRelayPath);
}

// ---- start gating ----

void DecodeServerTicket(const char* body, long length, int* result)
{
    if (result == nullptr) return;
    std::string text(BodyView(body, length));
    // Upper-casing makes "max" refuse as well. "OK,1500" gives 1500, "OK" gives 0, and text after
    // the comma that is not a number gives 0 through atoi.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (text.find("MAX") != std::string::npos) {
        *result = -1;
        return;
    }
    size_t comma = text.find(',');
    *result = comma == std::string::npos ? 0 : std::atoi(text.c_str() + comma + 1);
}

int GetServerTicketDelay(Server* server)
{
    return GetServerTicketDelayOpt(server, nullptr);
}

int GetServerTicketDelayOpt(Server* server, int* httpStatus)
{
    // -1 covers a null server, a failed request and a refusal; httpStatus is what tells these
    // cases apart.
    int result = -1;
    if (httpStatus != nullptr) *httpStatus = 0;
    if (server == nullptr) return result;
    // An empty 200 body decodes like one without a ',': start now.
    int ticket = 0;
    int status = ServerGet(server, TicketRequest, TicketCallback, &ticket);
    if (httpStatus != nullptr) *httpStatus = status;
    if (status == 200) {
        result = ticket;
        if (result > 0) AuditLog("Tests delayed by %dms\n", result);
    } else {
        ShowHttpResultCode("Failed to get server ticket.", status);
    }
    return result;
}

bool WaitTestStart(Server* server, uint32_t* delay, uint32_t* waitStart, const volatile char* cancel)
{
    return WaitTestStartOpt(server, delay, waitStart, cancel, nullptr);
}

bool WaitTestStart(Server* server, std::atomic<uint32_t>* delay, std::atomic<uint32_t>* waitStart,
                   const std::atomic<bool>* cancel)
{
    return WaitTestStartOpt(server, delay, waitStart, cancel, nullptr);
}

bool WaitTestStartOpt(Server* server, uint32_t* delay, uint32_t* waitStart, const volatile char* cancel, int* error)
{
    // These locals let callers pass null for delay or waitStart, and a null cancel never cancels.
    uint32_t localDelay = 0, localStart = 0;
    return WaitTestStartImpl(
        server, delay != nullptr ? delay : &localDelay, waitStart != nullptr ? waitStart : &localStart,
        [cancel] { return cancel != nullptr && *cancel != 0; }, error);
}

bool WaitTestStartOpt(Server* server, std::atomic<uint32_t>* delay, std::atomic<uint32_t>* waitStart,
                      const std::atomic<bool>* cancel, int* error)
{
    std::atomic<uint32_t> localDelay{0}, localStart{0};
    return WaitTestStartImpl(
        server, delay != nullptr ? delay : &localDelay, waitStart != nullptr ? waitStart : &localStart,
        [cancel] { return cancel != nullptr && cancel->load(); }, error);
}

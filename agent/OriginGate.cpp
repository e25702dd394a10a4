#include "agent/OriginGate.h"

#include "agent/Log.h"
#include "agent/Endpoints.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace {

const char* const SettingName = "TARN_ALLOWED_ORIGINS";

bool IsAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string Trim(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

bool ValidHost(const std::string& host)
{
    if (host.empty()) return false;
    // A bracketed host needs at least one character between the brackets, and only hex digits,
    // colons and dots. Only the characters are checked, not the address form.
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        return std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
            return IsDigit(c) || (Lower(c) >= 'a' && Lower(c) <= 'f') || c == ':' || c == '.';
        });
    }
    return std::all_of(host.begin(), host.end(),
                       [](char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_'; });
}

// Origin text as it may go into log.txt: printable, bounded.
std::string Printable(const std::string& text)
{
    // Bytes below 0x20 and from 0x7F up become '?'. Text past 200 characters is cut, and "..." is
    // appended.
    std::string shown = text.substr(0, 200);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
    return text.size() > 200 ? shown + "..." : shown;
}

}  // namespace

namespace OriginGate {

std::string Canonical(const std::string& origin)
{
    const size_t separator = origin.find("://");
    // An empty string means "not an origin" everywhere in this file; Parse and Admits both treat
    // it so.
    if (separator == std::string::npos || separator == 0) return "";
    std::string scheme = origin.substr(0, separator);
    if (!IsAlpha(scheme[0])) return "";
    for (char& c : scheme) {
        if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return "";
        c = Lower(c);
    }
    const std::string rest = origin.substr(separator + 3);
    // The port separator is the last colon outside an IPv6 literal.
    const size_t bracket = rest.rfind(']');
    // In "[::1]:8080" the last colon follows the bracket and splits off 8080. In "[::1]" it lies
    // inside the brackets, so there is no port.
    size_t colon = rest.rfind(':');
    if (colon != std::string::npos && bracket != std::string::npos && colon < bracket) colon = std::string::npos;
    std::string host = rest.substr(0, colon);
    if (!ValidHost(host)) return "";
    std::transform(host.begin(), host.end(), host.begin(), Lower);
    std::string port;
    if (colon != std::string::npos) {
        port = rest.substr(colon + 1);
        // The five-digit cap keeps strtol in range. The value is printed again, so "0080" becomes
        // "80".
        if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), IsDigit)) return "";
        const long value = std::strtol(port.c_str(), nullptr, 10);
        if (value < 1 || value > 65535) return "";
        port = std::to_string(value);
        const bool plainDefault = (scheme == "http" || scheme == "ws") && value == 80;
        const bool secureDefault = (scheme == "https" || scheme == "wss") && value == 443;
        if (plainDefault || secureDefault) port.clear();
    }
    return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

Policy Parse(const std::string& setting)
{
    Policy policy;
    size_t start = 0;
    // The <= lets the last piece after the final comma be read. Empty pieces, as from ",," or an
    // empty setting, are skipped.
    while (start <= setting.size()) {
        size_t comma = setting.find(',', start);
        if (comma == std::string::npos) comma = setting.size();
        const std::string entry = Trim(setting.substr(start, comma - start));
        start = comma + 1;
        if (entry.empty()) continue;
        // "*" admits every origin, but the remaining entries are still parsed and reported.
        if (entry == "*") {
            policy.any = true;
            continue;
        }
        const std::string canonical = Canonical(entry);
        if (canonical.empty())
            policy.ignored.push_back(entry);
        else if (std::find(policy.allowed.begin(), policy.allowed.end(), canonical) == policy.allowed.end())
            policy.allowed.push_back(canonical);
    }
    return policy;
}

std::string DefaultSetting(const std::string& defaultServer)
{
    std::string setting = "http://" + defaultServer + ",https://" + defaultServer;
    const std::string loopback = "127.0.0.1";
    if (defaultServer.compare(0, loopback.size(), loopback) == 0 &&
        (defaultServer.size() == loopback.size() || defaultServer[loopback.size()] == ':')) {
        const std::string local = "localhost" + defaultServer.substr(loopback.size());
        setting += ",http://" + local + ",https://" + local;
    }
    return setting;
}

Policy Configured()
{
    const char* value = std::getenv(SettingName);
    return Parse(value != nullptr ? std::string(value) : DefaultSetting(Endpoints::DefaultTestServer()));
}

bool Admits(const Policy& policy, bool present, const std::string& origin)
{
    // A request with no Origin header is admitted, as is every request once "*" is set.
    if (!present || policy.any) return true;
    const std::string canonical = Canonical(origin);
    return !canonical.empty() &&
           std::find(policy.allowed.begin(), policy.allowed.end(), canonical) != policy.allowed.end();
}

bool FindOrigin(const std::vector<std::string>& headerLines, std::string& origin)
{
    static const std::string name = "origin:";
    int found = 0;
    // The first line is skipped, so only later lines are read as headers. The name match ignores
    // case.
    for (size_t i = 1; i < headerLines.size(); ++i) {
        const std::string& line = headerLines[i];
        if (line.size() < name.size() || strncasecmp(line.c_str(), name.c_str(), name.size()) != 0) continue;
        if (++found == 1) origin = Trim(line.substr(name.size()));
    }
    if (found > 1) origin = "";  // no single origin: refused like a malformed one
    return found > 0;
}

void LogSetting()
{
    const Policy policy = Configured();
    if (policy.any) {
        const char* warning = "Warning: TARN_ALLOWED_ORIGINS=* lets any web page open a WebSocket to this agent\n";
        Log("%s", warning);
        std::printf("%s", warning);
        std::fflush(stdout);
    }
    for (const auto& entry : policy.ignored)
        Log("TARN_ALLOWED_ORIGINS: %s is not an origin (scheme://host[:port]), ignored\n", Printable(entry).c_str());
}

unsigned long long RefusalCounter::Count(const std::string& key, long long nowSeconds, bool& write)
{
    static const std::string others = "(other origins)";
    Entry* entry = nullptr;
    // Once Tracked distinct keys exist, new keys share one "(other origins)" entry, so the list
    // stays bounded.
    for (auto& e : entries)
        if (e.key == key) entry = &e;
    if (entry == nullptr) {
        const std::string& name = entries.size() < Tracked ? key : others;
        for (auto& e : entries)
            if (e.key == name) entry = &e;
        if (entry == nullptr) {
            // A new entry starts its quiet time now. Its first count is 1, a power of ten, so it
            // is still written.
            entries.push_back(Entry{name, 0, nowSeconds});
            entry = &entries.back();
        }
    }
    const unsigned long long n = ++entry->count;
    bool powerOfTen = false;
    // Writes on counts 1, 10, 100 and so on, or once QuietSeconds have passed since the last
    // write. For example, a 37th refusal inside the quiet time is only counted.
    for (unsigned long long p = 1; p <= n && !powerOfTen; p *= 10) {
        powerOfTen = p == n;
        // Stops before p*10 could wrap past the largest unsigned long long.
        if (p > ULLONG_MAX / 10) break;
    }
    write = powerOfTen || nowSeconds - entry->lastWritten >= QuietSeconds;
    if (write) entry->lastWritten = nowSeconds;
    return n;
}

void LogRefused(const std::string& origin)
{
    const std::string canonical = Canonical(origin);
    const std::string shown = canonical.empty() ? Printable(origin) : canonical;
    // One counter and lock serve every call. Only the counting is locked; the log write happens
    // after release.
    static std::mutex lock;
    static RefusalCounter counter;
    bool write = false;
    unsigned long long n;
    {
        std::lock_guard<std::mutex> hold(lock);
        const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
        // The key is the canonical origin when there is one, so different spellings of one origin
        // share a count.
        n = counter.Count(shown, now, write);
    }
    if (!write) return;
    const char* remedy = canonical.empty() ? "not a web origin, only TARN_ALLOWED_ORIGINS=* admits it"
                                           : "add it to TARN_ALLOWED_ORIGINS to admit it";
    if (n == 1)
        Log("WebSocket upgrade refused for origin %s: %s\n", shown.c_str(), remedy);
    else
        Log("WebSocket upgrade refused for origin %s: %llu times so far; %s\n", shown.c_str(), n, remedy);
}

}  // namespace OriginGate

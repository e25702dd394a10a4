#pragma once
#include <string>
#include <vector>

// Which web pages may open a WebSocket to the agent. Any page a browser shows
// can try; the browser names the page's origin in the upgrade, and only the
// origins of TARN_ALLOWED_ORIGINS (by default the default test server's) get in.
namespace OriginGate {

// "scheme://host[:port]" with scheme and host lower-cased, without leading
// zeros in the port, and without the port when it is the scheme's default
// (80 for http and ws, 443 for https and wss): "http://h:80" and "http://h"
// are one origin. Empty when the text is not such an origin (a path, a user,
// "null", blanks inside).
std::string Canonical(const std::string& origin);

struct Policy {
    bool any = false;                  // "*": the gate is open
    std::vector<std::string> allowed;  // canonical origins
    std::vector<std::string> ignored;  // entries of the setting that are no origins
};

// A comma-separated list of origins, or "*".
Policy Parse(const std::string& setting);
// The default: the default test server over http and https, and the same with
// localhost when its host is 127.0.0.1.
std::string DefaultSetting(const std::string& defaultServer);
// TARN_ALLOWED_ORIGINS, or the default for TARN_DEFAULT_SERVER.
Policy Configured();

// Whether an upgrade may proceed. present is false when the request carries
// no Origin header (tools other than browsers send none), which is admitted.
bool Admits(const Policy& policy, bool present, const std::string& origin);

// The Origin header of a request head (lines after the request line are
// "Name: value"). The name is matched without regard to case; two Origin
// headers count as a malformed one. Returns false when there is none.
bool FindOrigin(const std::vector<std::string>& headerLines, std::string& origin);

// A log.txt line naming a refused origin and the setting that would admit
// it; repeated refusals of one origin are counted (RefusalCounter).
void LogRefused(const std::string& origin);
// Counts refusals per origin so that a page that keeps knocking costs a few
// log lines, not one per attempt: the first refusal, each power of ten, and
// the first after an hour of silence in the log are written.
class RefusalCounter {
public:
    // Distinct origins counted; others share one count.
    static constexpr size_t Tracked = 64;
    static constexpr long long QuietSeconds = 3600;

    // The refusals of key so far, this one included; write tells whether to log it.
    unsigned long long Count(const std::string& key, long long nowSeconds, bool& write);

private:
    struct Entry {
        std::string key;
        unsigned long long count = 0;
        long long lastWritten = 0;
    };
    std::vector<Entry> entries;
};


// Logs the start-up notes: a warning for "*" (also on standard output) and
// the entries that are ignored.
void LogSetting();

}  // namespace OriginGate

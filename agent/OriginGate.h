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

// One log.txt line naming a refused origin and the setting that would admit it.
void LogRefused(const std::string& origin);

// Logs the start-up notes: a warning for "*" (also on standard output) and
// the entries that are ignored.
void LogSetting();

}  // namespace OriginGate

#pragma once
#include <string>

// Parties outside the agent. Each comes from a TARN_* environment variable,
// read on every call, with a default that keeps traffic on this machine.
namespace Endpoints {

// Test server used when a test specification has no "testto" key.
std::string DefaultTestServer();  // TARN_DEFAULT_SERVER, "127.0.0.1:8080"
// Host (":port" allowed) of the update server.
std::string UpdateServer();  // TARN_UPDATE_SERVER, "127.0.0.1:8080"
// Host of the log server; empty means there is none, so no client is bound to it.
std::string LogServer();  // TARN_LOG_SERVER, ""
// Host of the help and update-information pages.
std::string WebHost();  // TARN_WEB_HOST, "127.0.0.1:8080"
// Full address of a page on the web host, e.g. WebPage("/tarn/support/soupdate.html").
std::string WebPage(const std::string& path);

// True when code equals the access code (TARN_ACCESS_CODE). The comparison
// takes the same time whatever the code, so it cannot be guessed piecewise.
bool AccessCodeMatches(const std::string& code);

}  // namespace Endpoints

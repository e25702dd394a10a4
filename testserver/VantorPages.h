// Texts of the test server's own HTTP pages, apart from their routes so
// that they can be checked without sockets.
#pragma once

#include <string>

#include "testserver/ServerOptions.h"

namespace tarnserver {

class ServerContext;

// Start page: dh + mark for an accepted host, else a text that does not
// begin with it.
std::string MaysiteAnswer(const ServerOptions& options, const std::string& dh);
// Settings document for a client seen at peerAddress.
std::string SettingsDocument(const ServerContext& context, const std::string& peerAddress);
std::string AcmCapsDocument(const ServerContext& context);
std::string TicketAnswer(const ServerContext& context);

// Maps a path under /vantor/ to a file below root. Empty with status 403 for
// anything that would leave root, 404 when there is no such file.
std::string ResolveStaticFile(const std::string& root, const std::string& relativeUrlPath, int& status);
std::string ContentTypeFor(const std::string& file);

}  // namespace tarnserver

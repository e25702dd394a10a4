// The update server's side: "/appupdates/<app>/<platform>/version.txt" and
// ".../application" from the folder given with --updates.
#pragma once

#include <string>

namespace tarnserver {

// Maps a request path below "/appupdates/" (not decoded) to a file below
// root: root/<app>/<platform>/<version.txt|application>. Empty with status
// 404 for any other shape or a missing file, 403 for a name that would
// leave root.
std::string ResolveAppUpdateFile(const std::string& root, const std::string& relativeUrlPath, int& status);

}  // namespace tarnserver

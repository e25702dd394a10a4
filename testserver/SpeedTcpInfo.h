// The kernel's TCP statistics of one connection as the key/value text that
// follows a speed transfer.
#pragma once

#include <string>

namespace tarnserver {

// "tcpmtu=...&...&eof=x&" from TCP_INFO of the socket; counters the kernel
// keeps no counterpart for are sent as 0. Empty when TCP_INFO cannot be read.
std::string TcpInfoStatsText(int fd);

}  // namespace tarnserver

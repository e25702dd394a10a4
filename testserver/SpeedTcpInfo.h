// The kernel's TCP statistics of one connection as the key/value text that
// follows a speed transfer.
#pragma once

#include <cstdint>
#include <string>

namespace tarnserver {

// "tcpmtu=...&...&eof=x&" from TCP_INFO of the socket; counters the kernel
// keeps no counterpart for are sent as 0. Empty when TCP_INFO cannot be read.
std::string TcpInfoStatsText(int fd);

// Payload bytes the connection received and had acknowledged so far; false
// when TCP_INFO cannot be read.
bool TcpByteCounts(int fd, uint64_t& received, uint64_t& acked);

}  // namespace tarnserver

#pragma once
// Tests point the DHCP exchange at loopback instead of a broadcast from port
// 68: the client port to bind and where the DISCOVER goes (host order).
#include <cstdint>

struct DhcpSession;

int DHCPTestSetEndpoints(DhcpSession* h, int clientPort, uint32_t serverAddress, int serverPort);

#pragma once
// Facts about this machine's own network interfaces: the Wi-Fi signal read
// through the wireless extensions, and the client hardware address that the
// DHCP engine puts into its DISCOVER.
#include <array>
#include <functional>
#include <string>
#include <vector>

using MacAddress = std::array<unsigned char, 6>;

// The process-wide client hardware address; all zero until filled.
MacAddress GetMacAddress();
void SetMacAddress(const MacAddress& mac);

// Fills the address from the interface that carries the default route, so a
// DISCOVER names the hardware it actually leaves through. Only Ethernet-type
// interfaces count; otherwise the address is left as it is and false returned.
bool FillMacFromDefaultRoute(std::string* interfaceName = nullptr);
// The interface of the lowest-metric default route in a /proc/net/route text; "" when none.
std::string DefaultRouteInterface(const std::string& routeTable);

// 1 with level (signed) and quality set when the interface answers the
// wireless statistics request, else 0.
int WlanGetRssiForIf(int* level, int* quality, const char* interfaceName);
// Asks every interface with an IPv4 address: 1 when any answered, the outputs
// from the last that did.
int WlanGetRssi(int* level, int* quality);
using WlanAsker = std::function<int(int* level, int* quality, const char* interfaceName)>;
int WlanGetRssiFrom(const std::vector<std::string>& interfaceNames, const WlanAsker& ask, int* level, int* quality);
// 0 with the signal (dBm) and quality, or -7 without a wireless interface.
int GetWiFiRssi(int* signal, int* quality);
// The line printed for an interface that answered.
std::string WlanSignalText(const char* interfaceName, int level, int noise, int quality, int flags);

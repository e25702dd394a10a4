/*
 * Maps a connection type to the text that result messages carry.
 */
#include "agent/PageLink.h"

#include <cstring>

std::string ConnectionTypeText(const char* type)
{
    if (type && (std::strcmp(type, "WiFi") == 0 || std::strcmp(type, "Ethernet") == 0)) return type;
    return "--";
}

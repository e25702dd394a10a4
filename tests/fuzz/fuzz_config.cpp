// The configuration file is read back from disk at start; a damaged or
// hand-made file must not take the agent down. The checksum is made to match
// so that the fields themselves reach the readers.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CorvaneAPI/Config.h"

namespace {
std::string Directory()
{
    static std::string dir = [] {
        char pattern[] = "/tmp/fuzz_config.XXXXXX";
        const char* made = mkdtemp(pattern);
        return std::string(made != nullptr ? made : "/tmp");
    }();
    return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint32_t> image(CFG_FILE_SIZE / 4, 0);
    std::memcpy(image.data(), data, std::min<size_t>(size, CFG_FILE_SIZE));
    const bool keepChecksum = size > 0 && (data[0] & 1) != 0;
    if (!keepChecksum) image[CFG_DATA_SIZE / 4] = ZEZECfgCrc(image.data());

    SetDataDirectory(Directory().c_str());
    const std::string path = Directory() + "/" + CORVANE_CFG_NAME;
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        // A short input leaves a short file, which must count as damaged.
        std::fwrite(image.data(), 1,
                    std::min<size_t>(size, CFG_FILE_SIZE) == CFG_FILE_SIZE || !keepChecksum ? CFG_FILE_SIZE : size, f);
        std::fclose(f);
    }
    ZEZELoadConfig(nullptr);
    (void)ZEZEGetGroupName();
    (void)ZEZEGetUniqueName();
    (void)ZEZEGetHttpProxyServer();
    (void)ZEZEGetHttpProxyPort();
    (void)ZEZEGetAuthUserName();
    (void)ZEZEGetAuthPassword();
    (void)ZEZEGetTargetPassword();
    (void)ZEZEGetTargetDNSName();
    (void)ZEZEGetTargetHTTPPort();
    (void)GetBasicAuthenticationHeader();
    (void)std::strlen(ZEZEGetBoardUniqueID());
    // The same bytes handed over as an image, as the settings page would.
    ZEZELoadConfig(image.data());
    (void)ZEZEGetTargetDNSName();
    (void)ZEZEGetUniqueNameFromConfig(ZEZEGetConfig());
    (void)ZEZEGetGroupNameFromConfig(ZEZEGetConfig());
    return 0;
}

// The update server's version file reaches the parser unfiltered; the
// program name comes from the command line. Both are fuzzed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/AppUpdater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The first line doubles as a program path and, cut down, as the name.
    const std::string firstLine = text.substr(0, text.find('\n'));
    const std::string name = AppNameFromPath(firstLine);
    if (name.size() > firstLine.size()) std::abort();
    const AppVersion named = ParseVersionFile(text, name);
    const AppVersion plain = ParseVersionFile(text, "tarn");
    for (const AppVersion& v : {named, plain}) {
        // A revision is a letter or nothing; a file for another program gives 0.0.
        if (v.revision != 0 && !((v.revision >= 'a' && v.revision <= 'z') || (v.revision >= 'A' && v.revision <= 'Z')))
            std::abort();
    }
    return 0;
}

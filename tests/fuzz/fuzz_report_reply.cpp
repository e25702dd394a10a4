// The test server's reply to a posted report: the report and group ids are
// read from text the server chose.
#include <cstddef>
#include <cstdint>

#include "CorvaneAPI/Reports.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536) return 0;
    const char* body = reinterpret_cast<const char*>(data);
    int report = 0;
    int group = 0;
    DecodeTestIds(body, static_cast<long>(size), &report, &group, nullptr);
    if (report < -1 || group < -1) __builtin_trap();  // ids are positive or -1 when absent
    DecodeTestId(body, static_cast<int>(size), nullptr, nullptr);
    ResetTestId();
    return 0;
}

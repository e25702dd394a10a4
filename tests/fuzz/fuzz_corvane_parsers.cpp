// Server replies reach the library's parsers unfiltered: the key/value
// stream parser, the datagram reader and the line cutter.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "CorvaneAPI/DataStream.h"
#include "CorvaneAPI/Utils.h"

namespace {
// Key handler that adds the length of each value to the size_t behind the context pointer. Its int
// argument is unused.
void Sink(const char* value, void* context, int)
{
    *static_cast<size_t*>(context) += strlen(value);
}

// Three keys all share the one handler. The entry with two null pointers ends the table.
const KeyValHandler kTable[] = {{"a", Sink}, {"eof", Sink}, {"k", Sink}, {nullptr, nullptr}};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Empty input would make data[0] % n divide by zero. The 65536 cap keeps the size within the
    // int n.
    if (size == 0 || size > 65536) return 0;
    const char* text = reinterpret_cast<const char*>(data);
    int n = static_cast<int>(size);

    // Fed in two pieces, split where the first byte says.
    KeyValState state;
    ResetKeyVal(&state);
    size_t total = 0;
    // The split always falls in 0..n-1. For example, n = 10 and data[0] = 23 give split 3: three
    // bytes first, then the other seven. The second piece is fed only when the first call returns
    // false.
    int split = data[0] % n;
    if (!ProcessKeyVals(kTable, &state, &total, text, split))
        ProcessKeyVals(kTable, &state, &total, text + split, n - split);

    DataInputStream is;
    InitDataInputStream(&is, data, n);
    char small[8];
    uint8_t object[16];
    uint32_t pair[2];
    int v;
    // The next unread byte picks the reader. The cap of 64 rounds ends the loop even if a reader
    // leaves the position where it was.
    for (int i = 0; i < 64 && is.position < is.size; i++) {
        switch (data[is.position] % 4) {
        case 0:
            DSreadString(&is, small, sizeof small);
            break;
        case 1:
            DSreadObject(&is, object, sizeof object);
            break;
        case 2:
            DSreadJAVALong(&is, pair);
            break;
        default:
            DSreadInt(&is, &v);
            break;
        }
    }

    // The copy gets a terminating NUL. At most n + 1 rounds are run, so the loop ends even if the
    // cursor stops advancing.
    std::vector<char> lines(data, data + size);
    lines.push_back('\0');
    char* cursor = lines.data();
    int remaining = n;
    for (int i = 0; i <= n && GetStringFromData(&cursor, &remaining); i++) {}

    std::string encoded = URLEncodeString(std::string(text, size).c_str());
    std::vector<char> b64(static_cast<size_t>(Base64EncodeLenMax(n)) + 1);
    Base64Encode(b64.data(), static_cast<int>(b64.size()), data, n);
    // Anything & 0 is 0, so this always returns 0 while still using the encoded text.
    return static_cast<int>(encoded.size() & 0);
}

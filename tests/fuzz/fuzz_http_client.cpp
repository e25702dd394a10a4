// The HTTP client's outside inputs: response bytes from the server (fed in
// pieces) and the server name and path that go into a request head.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CorvaneAPI/Config.h"
#include "CorvaneAPI/Http.h"

namespace {

long Sink(const char* data, int length, void*, HTTP_SESSION*)
{
    volatile char first = length > 0 ? data[0] : 0;
    (void)first;
    return length;
}

void FuzzResponse(const uint8_t* data, size_t size, uint8_t mode)
{
    HTTP_SESSION* s = NewHTTPSession("fuzz.host", Sink, nullptr, nullptr);
    if (mode & 1) s->flags |= HTTP_BUFFER_MODE;
    const size_t chunk = 1 + (mode >> 1);
    for (size_t at = 0; at < size; at += chunk)
        HttpProcessData(s, reinterpret_cast<const char*>(data) + at, static_cast<int>(std::min(chunk, size - at)));
    if (s->contentLengthGiven && s->bodyReceived > s->contentLength) std::abort();
    if (s->lineStream.size() >= HTTP_LINE_CAPACITY) std::abort();
    DeleteHTTPSession(s);
}

// However the name and path look, the head keeps its fixed number of lines.
void FuzzRequest(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\0');
    const std::string host = input.substr(0, split);
    const std::string path = split == std::string::npos ? "" : input.substr(split + 1);
    char* head = FormatGetRequest(host.c_str(), 80, path.c_str());
    if (!head) return;
    const std::string text = head;
    std::free(head);
    size_t lines = 0;
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2))
        ++lines;
    const size_t bare = std::count(text.begin(), text.end(), '\n');
    const bool cookie = text.find("\r\nCookie: uid=") != std::string::npos;
    if (lines != bare || lines != (cookie ? 7u : 6u)) std::abort();
    if (text.compare(text.size() - 4, 4, "\r\n\r\n") != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        SetDataDirectory(nullptr);  // never touch the working directory
        return true;
    }();
    (void)once;
    if (size < 1) return 0;
    if (data[0] & 0x80)
        FuzzRequest(data + 1, size - 1);
    else
        FuzzResponse(data + 1, size - 1, data[0]);
    return 0;
}

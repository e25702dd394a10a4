// The test server's request parser on arbitrary bytes, fed in two pieces.
#include <cstddef>
#include <cstdint>
#include <string>

#include "testserver/HttpServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tarnserver::HttpLimits limits;
    limits.maxHeadBytes = 4096;
    limits.maxBodyBytes = 65536;
    tarnserver::RequestParser parser(limits);
    size_t split = size ? data[0] % (size + 1) : 0;
    const char* text = reinterpret_cast<const char*>(data);
    using State = tarnserver::RequestParser::State;
    // Several requests may follow each other; each one must make progress.
    for (int round = 0; round < 8; ++round) {
        if (round == 0) parser.Feed(text, split);
        if (round == 1) parser.Feed(text + split, size - split);
        State state = parser.ParseHead();
        if (state == State::Done) state = parser.ParseBody();
        if (state == State::Error) break;
        if (state == State::Done) {
            (void)parser.Request().Param("dh");
            (void)parser.Request().WantsClose();
            parser.Next();
        }
    }
    return 0;
}

// Lookup reply lines from the test server, one per input line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CorvaneAPI/Utils.h"
#include "CorvaneAPI/internal/RouteEngine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    RouteSession session;
    session.pingsPerHop = 2;
    {
        std::lock_guard<std::mutex> lock(session.hopMutex);
        // Hops 0 and 2 get addresses below, and hop 1 keeps whatever it was created with.
        RouteFindOrCreateHop(&session, 3, true);
        session.hopList[0]->address = IpAddr("198.18.1.1");
        session.hopList[2]->address = IpAddr("10.0.0.1");
    }
    // One lookup is marked as pending. A result below zero means replies counted down more lookups
    // than were outstanding, and it is returned as 1.
    session.lookupsOutstanding = 1;
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t from = 0;
    // The <= test also passes on the empty text after a final newline. For example, "a\nb\n" gives
    // "a", "b" and "". Empty input gives one empty line.
    while (from <= text.size()) {
        size_t at = text.find('\n', from);
        ProcessWhoIsResponse(&session, text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) break;
        from = at + 1;
    }
    return session.lookupsOutstanding < 0 ? 1 : 0;
}

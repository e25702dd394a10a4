// Server-side trace replies, plain and scrambled, cut into chunks by the
// input itself: any stream must leave the hop records consistent.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CorvaneAPI/Http.h"
#include "CorvaneAPI/Reports.h"
#include "CorvaneAPI/internal/RouteEngine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    RouteSession session;
    session.pingsPerHop = 1 + data[0] % 8;
    RouteResetDescrambler(&session);
    HTTP_SESSION http;
    http.octetStream = (data[1] & 1) != 0;
    const size_t chunk = 1 + data[1] / 2;
    for (size_t at = 2; at < size; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        ProcessServerTrace(reinterpret_cast<const char*>(data + at), int(n), &session, &http);
    }
    RouteTestConsolidateResults(&session);
    char buffer[REPORT_SECTION_BUFFER];
    for (int section = 0; section < 8; ++section)
        for (int i = 0; i < 1000 && FormatRouteDetail(section, i, buffer, &session) >= 0; ++i) {}
    return 0;
}

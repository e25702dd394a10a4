// Feeds the WebSocket connection's request-head and frame parser with
// arbitrary bytes, cut into reads of a size chosen by the first input byte.
#include "agent/CorvaneHTML5Agent.h"
#include "agent/Log.h"
#include "agent/HttpServerSession.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

class FuzzSession : public HttpServerSession {
public:
    FuzzSession() : HttpServerSession(-1, nullptr) {}

protected:
    int WriteSome(const char*, int n) override { return n; }
};

const std::string UpgradeHead =
    "GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: x3JJHMbDL1EzLkh9GBhXDw==\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        EnableLogFile(0);
        SetTestInstanceSink([](std::string& msg) {
            // Every delivered message carries this session's prefix.
            if (msg.compare(0, 7, "Skt=-1>") != 0) std::abort();
        });
        return true;
    }();
    (void)ready;
    if (size == 0) return 0;
    const uint8_t control = data[0];
    ++data;
    --size;

    FuzzSession session;
    // High bit: start with the upgrade done, so that the input is all frames.
    if (control & 0x80) session.Feed(UpgradeHead.data(), static_cast<int>(UpgradeHead.size()));
    const size_t step = (control & 0x7F) + 1u;
    while (size > 0 && session.GetState() != HttpServerSession::Closed) {
        const size_t n = size < step ? size : step;
        session.Feed(reinterpret_cast<const char*>(data), static_cast<int>(n));
        data += n;
        size -= n;
    }
    // The writer runs on what the reader left open.
    session.SendMsg("caf\xe9");
    return 0;
}

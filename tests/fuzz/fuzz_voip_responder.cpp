// Agent datagrams as the test server's VoIP responder takes them in on its
// upstream port: session starts, voice packets and report page requests.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "testserver/VoipResponder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static tarnserver::VoipResponder* responder = [] {
        tarnserver::VoipImpairment impairment;
        impairment.dropEvery = 7;
        impairment.delayPattern = {0, 30, 0};
        return new tarnserver::VoipResponder(impairment);  // not started: replies go nowhere
    }();
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(40000);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    responder->Handle(data, size, peer, true);
    return 0;
}

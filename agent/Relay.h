#pragma once
#include <string>

#include "agent/WebSocketSession.h"

class KVRTestInstance;

// One relay request, handed to its file thread, which owns and frees it.
class CGetParams {
public:
    CGetParams(KVRTestInstance* instance, std::string server, std::string path, ConnectionId socketId)
        : instance(instance), server(std::move(server)), path(std::move(path)), socketId(socketId)
    {}
    virtual ~CGetParams() = default;

    KVRTestInstance* instance;
    std::string server;  // the client's test server when the request was made
    std::string path;
    ConnectionId socketId;
    // The requesting client's entry as it was when asked.
    CWebSocketSession::Ref session;
};

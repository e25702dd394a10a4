#pragma once
// Content relay: the page has the agent GET files under "/vantor/" from its
// test server and receives them back in chunks; the same path runs the
// start-page ("maysite") and ticket checks. It reaches the page only through
// SendToClient, which the dispatcher provides.
#include <bitset>
#include <string>
#include <vector>

#include "agent/WebSocketSession.h"

class CRelay;

// One relay request, handed to its file thread, which owns and frees it.
class CGetParams {
public:
    CGetParams(CRelay* instance, std::string server, std::string path, ConnectionId socketId)
        : instance(instance), server(std::move(server)), path(std::move(path)), socketId(socketId)
    {}
    virtual ~CGetParams() = default;

    CRelay* instance;
    std::string server;  // the client's test server when the request was made
    std::string path;
    ConnectionId socketId;
    // The requesting client's entry as it was when asked.
    CWebSocketSession::Ref session;
};

class CRelay {
public:
    CRelay();
    virtual ~CRelay() = default;

    // A message for one client, as the dispatcher sends it.
    virtual void SendToClient(CWebSocketSession* session, std::string msg) = 0;

    void PostFileToWebSocket(CWebSocketSession* session, std::string path);
    static void* GetFileThread(void* params);
    void SetHttpGetServer(CWebSocketSession* session, std::string server, std::string request);
    static std::string validateGetServer(std::string server);
    void processMaysite(std::string answer, std::string host, CWebSocketSession* session);
    void processTicketResponse(std::string answer, CWebSocketSession* session);
    static std::vector<std::string> split(std::string text, char separator);
    static std::string getFilenameFromUrl(std::string url);
    static bool getWasAction(std::string path);
    std::string encodeString(std::string text);
    std::string DecodeString(std::string text);
    void doBs();
    void getFileTarnLog(std::string msg);
    static std::string getConTypeToString(const char* type);

    SharedText logServer;        // log server of the latest copy
    std::bitset<256> safeChars;  // characters encodeString keeps as they are
};

#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "agent/Keepalive.h"
#include "agent/Relay.h"
#include "agent/Version.h"
#include "agent/WebSocketSession.h"


// The one interpreter of control messages.
// Layout: "!!" (inbound) or "%%" (outbound), 7 digits, code (9-11), type (12-13),
// start of field 1 (14-16), start of field 2 (17-19), payload from 20.
// The content relay (agent/Relay.cpp) is a part of it.
class KVRTestInstance : public CRelay {
public:
    KVRTestInstance();
    virtual ~KVRTestInstance();

    // Called on the receiving connection's thread with "Skt=<id>>" + message.
    void HandleMessage(std::string& msg);

    static int GetMajorRev() { return AgentMajorVersion; }
    static int GetMinorRev() { return AgentMinorVersion; }
    static int GetVerBuild() { return AgentBuildNumber; }
    static std::string GetVersionString();  // "5.60 (56001)"
    static std::string GetVersionText();    // "5.60", as sent to the page

    // Message layout and addressing.
    static std::string MakeSocketId(ConnectionId id);
    static bool isMsgValid(std::string msg, size_t separatorPos);
    static bool isNumber(const std::string& text);
    static std::string getSrvFrmMsg(std::string msg, int start, int length);
    static std::string getFileNameFrmMsg(std::string msg, int start);

    // Sending to the page.
    // Queued for the page; the sender never waits for it. Progress may be
    // merged or dropped when the page falls behind, anything else never.
    void PostMessageToWebsocket(CWebSocketSession* session, std::string msg, SendKind kind = SendKind::Keep);
    void PostMessageToWebsocket(ConnectionId socketId, std::string msg, SendKind kind = SendKind::Keep);
    void MessageToJS(std::string& msg, SendKind kind = SendKind::Keep);
    void PostMessageToWebServer(std::string& msg, SendKind kind = SendKind::Keep);

    // Type 10: a request naming "dh=host:port&cci=..." becomes the start page
    // "/vantor/maysite?dh=host&cci=..."; other requests stay as they are.
    static std::string StartPageRequest(std::string request);

    void passwordCheck(ConnectionId socketId, std::string code);
    void VersionUpdateCheck(std::string minText, std::string maxText, CWebSocketSession* session);

    // The content relay's way to the page.
    void SendToClient(CWebSocketSession* session, std::string msg) override;

    // Where outgoing messages go instead of the listeners; tests set it.
    std::function<void(std::string&)> messageSink;

private:
    void HandleVersionCommand(int code, const std::string& field1, const std::string& field2,
                              const CWebSocketSession::Ref& session);
};

#pragma once
// The dispatcher's page link: a test's messages go to the connection that
// asked for the test, addressed by its id.
#include <memory>
#include <string>

#include "agent/Keepalive.h"
#include "agent/PageLink.h"
#include "agent/WebSocketSession.h"

class KVRTestInstance;

class ClientPageLink : public PageLink {
public:
    // session: the requesting client's entry, held for the test's run.
    ClientPageLink(KVRTestInstance* instance, ConnectionId socketId, CWebSocketSession::Ref session = {});
    // The link of a run-test command: holds the instance (taken by the caller
    // with HoldTestInstance, released here) and the keep-alive state until
    // the last user of the link is gone.
    static std::shared_ptr<ClientPageLink> ForTest(KVRTestInstance* instance, ConnectionId socketId,
                                                   CWebSocketSession::Ref session);
    ~ClientPageLink() override;

    void Send(PageMessageKind kind, std::string message) override;
    void SetKeepaliveCode(const std::string& code) override;
    void SetKeepaliveStage(const std::string& info) override;

private:
    KVRTestInstance* instance;
    ConnectionId socketId;
    CWebSocketSession::Ref session;
    std::unique_ptr<KeepaliveTestHold> keepalive;
    bool holdsInstance = false;
};

/*
 * Routes a test's page messages to one connection through the KVRTestInstance, marking progress
 * messages as ones that may be replaced or dropped and everything else as kept. ForTest builds the
 * shared link of a running test, which owns a keep-alive hold and releases the caller's instance
 * hold when its last owner is gone. Keep-alive calls go straight to the process-wide functions.
 */
#include "agent/ClientPageLink.h"

#include "agent/KVRTest.h"
#include "agent/KVRTestInstance.h"
#include "agent/MessageRouting.h"

ClientPageLink::ClientPageLink(KVRTestInstance* inst, ConnectionId id, CWebSocketSession::Ref client)
    : instance(inst), socketId(id), session(std::move(client))
{}

std::shared_ptr<ClientPageLink> ClientPageLink::ForTest(KVRTestInstance* instance, ConnectionId socketId,
                                                        CWebSocketSession::Ref session)
{
    auto link = std::make_shared<ClientPageLink>(instance, socketId, std::move(session));
    link->keepalive = std::make_unique<KeepaliveTestHold>();
    link->holdsInstance = true;
    return link;
}

ClientPageLink::~ClientPageLink()
{
    // Drops the keep-alive hold before the instance hold; links made by the plain constructor have
    // neither.
    keepalive.reset();
    if (holdsInstance) ReleaseTestInstance();
}

void ClientPageLink::Send(PageMessageKind kind, std::string message)
{
    // A page that falls behind may miss a progress step, never anything else.
    if (instance)
        instance->PostMessageToWebsocket(socketId, std::move(message),
                                         kind == PageMessageKind::Progress ? SendKind::Progress : SendKind::Keep);
}

void ClientPageLink::SetKeepaliveCode(const std::string& code)
{
    ::SetKeepaliveCode(code);
}

void ClientPageLink::SetKeepaliveStage(const std::string& info)
{
    ::SetKeepaliveInfo(info);
}

CTestParams::CTestParams(KVRTestInstance* inst, std::string text, std::int64_t id, bool ticket)
    : instance(inst), spec(std::move(text)), ticketValid(ticket), socketId(id),
      link(std::make_shared<ClientPageLink>(inst, id))
{}

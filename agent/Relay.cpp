// Content relay of KVRTestInstance: placeholders that log and do nothing yet.
#include "agent/Relay.h"

#include "agent/CorvaneHTML5Agent.h"
#include "agent/KVRTestInstance.h"

void KVRTestInstance::PostFileToWebSocket(CWebSocketSession*, std::string path)
{
    Log("Relay not available: %s\n", path.c_str());
}

void* KVRTestInstance::GetFileThread(void* params)
{
    delete static_cast<CGetParams*>(params);
    return nullptr;
}

void KVRTestInstance::SetHttpGetServer(CWebSocketSession* session, std::string server, std::string)
{
    session->httpGetServer.set(validateGetServer(server));
}

std::string KVRTestInstance::validateGetServer(std::string server)
{
    return server.substr(0, server.find('/'));
}

void KVRTestInstance::processMaysite(std::string, std::string host, CWebSocketSession*)
{
    Log("Relay not available: maysite %s\n", host.c_str());
}

void KVRTestInstance::processTicketResponse(std::string, CWebSocketSession*) {}

std::vector<std::string> KVRTestInstance::split(std::string, char)
{
    return {};
}

std::string KVRTestInstance::getFilenameFromUrl(std::string url)
{
    return url.substr(url.rfind('/') + 1);
}

bool KVRTestInstance::getWasAction(std::string path)
{
    return path.find("actiontext") != std::string::npos;
}

std::string KVRTestInstance::encodeString(std::string text)
{
    return text;
}

std::string KVRTestInstance::DecodeString(std::string text)
{
    return text;
}

void KVRTestInstance::doBs() {}

void KVRTestInstance::getFileTarnLog(std::string msg)
{
    Log("Relay not available: log copy %s\n", msg.c_str());
}

std::string KVRTestInstance::getConTypeToString(const char* type)
{
    const std::string text = type ? type : "";
    return text == "WiFi" || text == "Ethernet" ? text : "--";
}

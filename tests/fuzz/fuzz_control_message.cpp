// Control messages as they arrive from a connection ("Skt=<id>>" + message),
// through the dispatcher. Answers are dropped. Commands that would fetch from a
// test server or start a test are not dispatched; their request rewriting is
// exercised on its own instead.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "agent/CorvaneHTML5Agent.h"
#include "agent/Log.h"
#include "agent/KVRTestInstance.h"

namespace {

KVRTestInstance& Instance()
{
    static KVRTestInstance* instance = [] {
        EnableLogFile(0);
        auto* created = new KVRTestInstance;
        created->messageSink = [](std::string&) {};
        return created;
    }();
    return *instance;
}

bool ReachesTheNetworkOrStartsATest(const std::string& msg)
{
    const size_t separator = msg.find(">!!");
    if (separator == std::string::npos || msg.size() < separator + 1 + 20) return false;
    const std::string type = msg.substr(separator + 1 + 12, 2);
    return type == "10" || type == "11" || type == "12" || type == "15" || type == "16";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KVRTestInstance& instance = Instance();
    std::string msg(reinterpret_cast<const char*>(data), size);
    if (ReachesTheNetworkOrStartsATest(msg)) {
        KVRTestInstance::StartPageRequest(msg);
        return 0;
    }
    // Type 14's delay runs only for confirmed clients, and no client gets
    // confirmed here (that takes a start-page answer).
    instance.HandleMessage(msg);
    // Every new socket id adds a registry entry; start each input afresh.
    std::lock_guard<std::mutex> guard(WebSocketsMutex);
    WebSockets.clear();
    return 0;
}

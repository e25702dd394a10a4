#include "agent/MessageRouting.h"

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "agent/KVRTestInstance.h"
#include "agent/Log.h"
#include "agent/WebSocketServer.h"

KVRTestInstance* TestInstance = nullptr;
WebSocketServer* WSServer = nullptr;
WebSocketServer* WSSServer = nullptr;

namespace {

// Connection threads deliver into the instance and test threads send through
// the listeners while the main thread may be tearing them down. A call takes
// the pointer and counts itself in flight under the gate; teardown unpublishes
// the pointer and frees the object only once no call is in flight.
struct CallGate {
    std::mutex lock;
    std::condition_variable idle;
    int inFlight = 0;
};

// Never destroyed: detached threads may still pass through after main returns.
CallGate& InstanceGate()
{
    static auto* gate = new CallGate;
    return *gate;
}

CallGate& ServerGate()
{
    static auto* gate = new CallGate;
    return *gate;
}

std::function<void(std::string&)>& InstanceSink()
{
    static auto* sink = new std::function<void(std::string&)>;
    return *sink;
}

// How long teardown waits for calls in flight (a dispatcher command may sleep
// for as long as the page asks).
constexpr auto RetireLimit = std::chrono::seconds(5);

void LeaveCall(CallGate& gate)
{
    {
        std::lock_guard<std::mutex> hold(gate.lock);
        --gate.inFlight;
    }
    gate.idle.notify_all();
}

// Set when a stop leaves an object to a thread that still uses it.
std::atomic<bool> leftBusy{false};

// Unpublishes pointer and returns the object once no call uses it. An object
// still in use after the limit is not freed; it stays reachable for the rest
// of the process.
template <typename T>
T* Retire(CallGate& gate, T*& pointer, const char* what)
{
    std::unique_lock<std::mutex> hold(gate.lock);
    T* taken = pointer;
    pointer = nullptr;
    if (taken == nullptr || gate.idle.wait_for(hold, RetireLimit, [&] { return gate.inFlight == 0; })) return taken;
    static auto* abandoned = new std::vector<void*>;
    abandoned->push_back(taken);
    leftBusy = true;
    hold.unlock();
    Log("StopSoftwareAgent: %s still busy, left to the process exit\n", what);
    return nullptr;
}

}  // namespace

void SetTestInstanceSink(std::function<void(std::string&)> sink)
{
    std::lock_guard<std::mutex> hold(InstanceGate().lock);
    InstanceSink() = std::move(sink);
}

void PostMessageToTestInstance(std::string& msg)
{
    CallGate& gate = InstanceGate();
    std::function<void(std::string&)> sink;
    KVRTestInstance* instance;
    {
        std::lock_guard<std::mutex> hold(gate.lock);
        sink = InstanceSink();
        instance = TestInstance;
        if (!sink && instance == nullptr) return;
        ++gate.inFlight;
    }
    if (sink)
        sink(msg);
    else
        instance->HandleMessage(msg);
    LeaveCall(gate);
}

void HoldTestInstance()
{
    CallGate& gate = InstanceGate();
    std::lock_guard<std::mutex> hold(gate.lock);
    ++gate.inFlight;
}

void ReleaseTestInstance()
{
    LeaveCall(InstanceGate());
}

namespace {

// Runs deliver on the plain listener, then on the TLS one, until one takes it.
template <typename Deliver>
bool ThroughListeners(Deliver deliver)
{
    CallGate& gate = ServerGate();
    WebSocketServer* plain;
    WebSocketServer* secure;
    {
        std::lock_guard<std::mutex> hold(gate.lock);
        plain = WSServer;
        secure = WSSServer;
        if (plain == nullptr && secure == nullptr) return false;
        ++gate.inFlight;
    }
    bool result = plain != nullptr && deliver(*plain);
    if (!result) result = secure != nullptr && deliver(*secure);
    LeaveCall(gate);
    return result;
}

}  // namespace

int PostMessageToWebServer(std::string& msg, SendKind kind)
{
    if (msg.compare(0, 4, "Skt=") != 0) return 0;
    const ConnectionId id = std::strtoll(msg.c_str() + 4, nullptr, 10);
    const size_t separator = msg.find('>');
    if (separator == std::string::npos)
        return ThroughListeners([id](WebSocketServer& server) { return server.HasConnection(id); }) ? 1 : 0;
    return SendToConnection(id, msg.substr(separator + 1), kind) ? 1 : 0;
}

bool SendToConnection(ConnectionId id, std::string text, SendKind kind)
{
    return ThroughListeners([&](WebSocketServer& server) { return server.Deliver(id, text, kind); });
}

template <typename T>
void Publish(CallGate& gate, T*& pointer, T* value)
{
    std::lock_guard<std::mutex> hold(gate.lock);
    pointer = value;
}

void PublishTestInstance(KVRTestInstance* instance)
{
    Publish(InstanceGate(), TestInstance, instance);
}

void PublishWebServer(bool secure, WebSocketServer* server)
{
    Publish(ServerGate(), secure ? WSSServer : WSServer, server);
}

KVRTestInstance* RetireTestInstance()
{
    return Retire(InstanceGate(), TestInstance, "test instance");
}

WebSocketServer* RetireWebServer(bool secure)
{
    return secure ? Retire(ServerGate(), WSSServer, "TLS listener") : Retire(ServerGate(), WSServer, "plain listener");
}

bool LeftToBusyThread()
{
    return leftBusy.load();
}

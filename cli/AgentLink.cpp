#include "cli/AgentLink.h"

#include <thread>

#include "agent/KVRTest.h"
#include "agent/KVRTestInstance.h"
#include "agent/MessageRouting.h"
#include "agent/PageLink.h"
#include "agent/WebSocketSession.h"

namespace {

// The client number of this process's one page; no listener runs here, so no
// connection can carry it.
constexpr int CLI_SOCKET_ID = 1;

std::string Pad3(size_t n)
{
    std::string text = std::to_string(n);
    return std::string(text.size() < 3 ? 3 - text.size() : 0, '0') + text;
}

bool Digits(const std::string& text)
{
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return !text.empty();
}

}  // namespace

std::string PageCommand(const std::string& type, const std::string& field1, const std::string& field2,
                        const std::string& code)
{
    const size_t start1 = field1.empty() ? 0 : 20;
    const size_t start2 = field2.empty() ? 0 : 20 + field1.size();
    return "!!0101000" + code + type + Pad3(start1) + Pad3(start2) + field1 + field2;
}

AgentMessage AgentMessage::Parse(std::string text)
{
    AgentMessage m;
    m.text = std::move(text);
    const std::string& t = m.text;
    if (t.size() < 20 || t.compare(0, 2, "%%") != 0 || !Digits(t.substr(2, 18))) return m;
    m.code = t.substr(9, 3);
    m.type = t.substr(12, 2);
    const size_t start1 = std::stoul(t.substr(14, 3));
    const size_t start2 = std::stoul(t.substr(17, 3));
    if (start1 > 0 && start1 <= t.size())
        m.field1 = start2 > start1 ? t.substr(start1, start2 - start1) : t.substr(start1);
    if (start2 > 0 && start2 <= t.size()) m.field2 = t.substr(start2);
    return m;
}

struct AgentLink::Shared {
    std::mutex lock;
    std::condition_variable arrived;
    std::deque<std::string> queue;
    std::thread test;
    bool testDone = false;

    void Push(std::string message)
    {
        std::lock_guard<std::mutex> hold(lock);
        queue.push_back(std::move(message));
        arrived.notify_all();
    }
};

AgentLink::AgentLink() : shared(std::make_shared<Shared>()), instance(std::make_unique<KVRTestInstance>()),
                         socketId(CLI_SOCKET_ID)
{
    // The sink keeps the queue alive for relay threads that outlive a run.
    std::weak_ptr<Shared> weak = shared;
    const std::string prefix = KVRTestInstance::MakeSocketId(socketId);
    instance->messageSink = [weak, prefix](std::string& msg) {
        std::shared_ptr<Shared> s = weak.lock();
        if (!s) return;
        s->Push(msg.compare(0, prefix.size(), prefix) == 0 ? msg.substr(prefix.size()) : msg);
    };
}

AgentLink::~AgentLink()
{
    if (shared->test.joinable()) shared->test.join();
    // Relay threads hold the instance while they run: it goes once they let go,
    // or stays for the rest of the process when one does not.
    PublishTestInstance(instance.get());
    if (RetireTestInstance() == nullptr) (void)instance.release();
}

void AgentLink::Send(const std::string& type, const std::string& field1, const std::string& field2,
                     const std::string& code)
{
    std::string message = KVRTestInstance::MakeSocketId(socketId) + PageCommand(type, field1, field2, code);
    instance->HandleMessage(message);
}

namespace {

// The page link of tarn-cli's tests: every message joins the queue that Next
// reads, none is shed. The keep-alive state belongs to page connections alone.
class QueuePageLink : public PageLink {
public:
    explicit QueuePageLink(std::function<void(std::string)> push) : push(std::move(push)) {}
    void Send(PageMessageKind, std::string message) override { push(std::move(message)); }

private:
    std::function<void(std::string)> push;
};

}  // namespace

void AgentLink::StartTest(const std::string& spec)
{
    if (shared->test.joinable()) shared->test.join();
    {
        std::lock_guard<std::mutex> hold(shared->lock);
        shared->testDone = false;
    }
    CWebSocketSession::Ref session = CWebSocketSession::GetWebSocketSession(socketId);
    std::weak_ptr<Shared> weak = shared;
    auto link = std::make_shared<QueuePageLink>([weak](std::string message) {
        if (std::shared_ptr<Shared> s = weak.lock()) s->Push(std::move(message));
    });
    // The message as the dispatcher hands it on: from "!!" on.
    auto* params = new CTestParams(link, PageCommand("12", "", spec), session->ticketValid);
    std::shared_ptr<Shared> s = shared;
    shared->test = std::thread([s, params] {
        KVRTestThread(params);
        std::lock_guard<std::mutex> hold(s->lock);
        s->testDone = true;
        s->arrived.notify_all();
    });
}

bool AgentLink::TestEnded()
{
    {
        std::lock_guard<std::mutex> hold(shared->lock);
        if (!shared->testDone || !shared->queue.empty()) return false;
    }
    if (shared->test.joinable()) shared->test.join();
    return true;
}

bool AgentLink::Next(AgentMessage& message, std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> hold(shared->lock);
    shared->arrived.wait_until(hold, deadline, [this] { return !shared->queue.empty() || shared->testDone; });
    if (shared->queue.empty()) return false;
    message = AgentMessage::Parse(std::move(shared->queue.front()));
    shared->queue.pop_front();
    return true;
}

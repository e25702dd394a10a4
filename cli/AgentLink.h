#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class KVRTestInstance;

// One control message from the agent's side, split as the page splits it.
struct AgentMessage {
    std::string text;  // the whole message, head included
    std::string code;  // 3 digits, or "" for a text without a head
    std::string type;  // 2 digits
    std::string field1;
    std::string field2;
    bool HasHead() const { return !code.empty(); }
    std::string Key() const { return code + "/" + type; }
    static AgentMessage Parse(std::string text);
};

// The agent's dispatcher and adapters in this process, as one page client
// sees them: the start page is asked through the dispatcher as a page asks,
// tests run through a page link of this program's own, and every message
// for the page comes out of Next.
class AgentLink {
public:
    AgentLink();
    ~AgentLink();
    AgentLink(const AgentLink&) = delete;
    AgentLink& operator=(const AgentLink&) = delete;

    // A page's command: "!!" head, code, type and the two fields.
    void Send(const std::string& type, const std::string& field1, const std::string& field2,
              const std::string& code = "000");
    // Runs a test specification to its end on a thread of its own, as the
    // dispatcher does for a page's type 12; Next gives its messages meanwhile.
    void StartTest(const std::string& spec);
    // True once the test thread started by StartTest has ended and been joined.
    bool TestEnded();
    // The next message, or false when none came before the deadline.
    bool Next(AgentMessage& message, std::chrono::steady_clock::time_point deadline);

private:
    struct Shared;
    std::shared_ptr<Shared> shared;
    std::unique_ptr<KVRTestInstance> instance;
    int socketId;
};

// A page's command text: "!!0101000" + code + type + field starts + fields.
std::string PageCommand(const std::string& type, const std::string& field1, const std::string& field2,
                        const std::string& code = "000");

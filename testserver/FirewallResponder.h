#pragma once
// Firewall responder of the reference test server: on an open request it
// listens on one TCP port, or echoes datagrams on one UDP port, for the time
// asked, and sends the late datagram of the UDP timeout check. Only ports of
// the configured range are opened, for a bounded time and a bounded number
// at once.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnserver {

struct FirewallLimits {
    int firstPort = 0;  // the range that may be opened; 0-0: none
    int lastPort = 0;
    int maxOpen = 16;        // ports open at once
    int maxOpenMs = 120000;  // longest open time granted
};

struct FirewallOpenRequest {
    int port = 0;
    bool udp = false;
    int openMs = 0;  // "threadtimeout"
    bool hasToken = false;
    uint32_t token = 0;  // "tok": the probes of the timeout check carry it
};

// Reads the query of an open request; false with the reason ("bad port", ...).
bool ParseFirewallOpenRequest(const std::string& query, FirewallOpenRequest& request, std::string& reason);

// The datagram fields of a timeout-check probe "test,INDEX,TOKEN,TIMEOUT"; false for any other text.
struct FirewallCheckProbe {
    int index = 0;
    uint32_t token = 0;
    int timeoutMs = 0;
};
bool ParseFirewallCheckProbe(const char* data, size_t length, FirewallCheckProbe& probe);

class FirewallResponder {
public:
    FirewallResponder(FirewallLimits limits, std::string bindAddress);
    ~FirewallResponder();
    FirewallResponder(const FirewallResponder&) = delete;
    FirewallResponder& operator=(const FirewallResponder&) = delete;

    bool Start();
    void Stop();

    // Opens (or keeps open for longer) the port for a requester; the reply
    // body: "status=ok" or "error=" and the reason.
    std::string Open(const FirewallOpenRequest& request, const std::string& requesterAddress);
    // Ports open now (their time not yet over).
    int OpenCount();

private:
    using Clock = std::chrono::steady_clock;
    struct Late {
        sockaddr_in peer{};
        Clock::time_point due;
    };
    struct OpenPort {
        int fd = -1;
        int port = 0;
        bool udp = false;
        Clock::time_point until;
        bool hasToken = false;
        uint32_t token = 0;
        in_addr requester{};  // datagrams from elsewhere get no answer: no reflection
        std::vector<Late> late;
    };

    void Run();
    void Serve(OpenPort& open, Clock::time_point now);
    void SendDueLate(OpenPort& open, Clock::time_point now);
    void Wake();

    const FirewallLimits limits_;
    const std::string bindAddress_;
    int wakeFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread worker_;
    std::mutex mutex_;  // the list: open requests add, the worker closes
    std::list<OpenPort> ports_;
};

}  // namespace tarnserver

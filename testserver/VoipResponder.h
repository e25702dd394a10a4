#pragma once
// VoIP responder of the reference test server: counts an upstream voice
// stream and hands back its receive times as report pages (one port), and
// sends a downstream voice stream on request (the other port). An optional
// impairment drops and delays packets by their number, so tests know the
// exact loss and order the agent must find.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnserver {

enum VoipDatagramType : uint16_t {
    VoipStartSend = 1,
    VoipSendStarted = 2,
    VoipVoice = 3,
    VoipReportRequest = 4,
    VoipReportPage = 5,
    VoipStartReceive = 0x1001,
    VoipReceiveStarted = 0x1002,
};

constexpr uint32_t kVoipMaxPackets = 300000;
constexpr uint32_t kVoipMaxRate = 10000;     // packets per second
constexpr uint32_t kVoipMinPacketSize = 22;  // the downstream head
constexpr uint32_t kVoipMaxPacketSize = 1472;
constexpr uint32_t kVoipEntriesPerPage = 400;
constexpr int kVoipMaxSessions = 16;  // per direction

// Deterministic impairment by packet number n (both directions).
struct VoipImpairment {
    uint32_t dropEvery = 0;              // k > 0: packets k-1, 2k-1, ... are lost
    std::vector<uint32_t> delayPattern;  // ms added to packet n: pattern[n % size]

    bool Drops(uint32_t n) const { return dropEvery != 0 && (n + 1) % dropEvery == 0; }
    uint32_t Delay(uint32_t n) const { return delayPattern.empty() ? 0 : delayPattern[n % delayPattern.size()]; }
};

class VoipResponder {
public:
    explicit VoipResponder(VoipImpairment impairment = {});
    ~VoipResponder();
    VoipResponder(const VoipResponder&) = delete;
    VoipResponder& operator=(const VoipResponder&) = delete;

    // Binds both UDP ports (0 picks a free one) and starts the receive thread.
    bool Start(const std::string& address, uint16_t upstreamPort, uint16_t downstreamPort);
    void Stop();
    uint16_t UpstreamPort() const { return upPort_; }
    uint16_t DownstreamPort() const { return downPort_; }

    // Takes in one datagram from peer on the upstream (or downstream) port.
    void Handle(const uint8_t* data, size_t len, const sockaddr_in& peer, bool upstream);

    // The send order of a downstream stream: {ms after the start, packet number}.
    static std::vector<std::pair<uint32_t, uint32_t>> SendPlan(uint32_t rate, uint32_t total,
                                                               const VoipImpairment& impairment);

private:
    using Clock = std::chrono::steady_clock;
    struct Upstream {
        sockaddr_in peer{};
        Clock::time_point start;
        Clock::time_point lastActivity;
        std::vector<int32_t> received;  // ms from the start, -1 lost
    };
    struct Downstream {
        sockaddr_in peer{};
        uint64_t testId = 0;
        uint32_t packetSize = 0;
        uint32_t rate = 0;
        uint32_t total = 0;
        std::atomic<bool> done{false};
        std::thread sender;
    };

    void ReceiveLoop();
    void HandleUpstream(uint16_t type, uint64_t testId, const uint8_t* body, size_t len, const sockaddr_in& peer);
    void HandleDownstream(uint16_t type, uint64_t testId, const uint8_t* body, size_t len, const sockaddr_in& peer);
    void RunDownstream(Downstream* stream);
    void ReapStreams(bool all);
    void SendTo(int fd, const std::vector<uint8_t>& datagram, const sockaddr_in& peer);

    const VoipImpairment impairment_;
    int upFd_ = -1;
    int downFd_ = -1;
    uint16_t upPort_ = 0;
    uint16_t downPort_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread receiver_;

    // Upstream sessions by test id; touched only by the receive thread (and Handle in tests).
    std::map<uint64_t, Upstream> upstreams_;
    std::mutex streamsMutex_;  // downstream list: receive thread adds, senders mark done
    std::list<std::unique_ptr<Downstream>> downstreams_;
};

// "--voip-delay-pattern" text: milliseconds separated by commas; false when malformed.
bool ParseVoipDelayPattern(const std::string& text, std::vector<uint32_t>& out);

}  // namespace tarnserver

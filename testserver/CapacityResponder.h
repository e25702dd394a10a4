#pragma once
// UDP capacity responder of the reference test server: answers server-info
// requests with its limits, streams downstream data at the requested rate and
// counts upstream streams, handing back the counts as result pages.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tarnserver {

struct CapacityLimits {
    uint64_t maxTransfer = 100000000;  // bytes per stream
    uint64_t maxBandwidth = 12500000;  // bytes per second
    uint32_t maxPacketRate = 20000;    // packets per second

    // TARN_CAPACITY_MAXXFER, TARN_CAPACITY_MAXBW, TARN_CAPACITY_MAXPPS override the defaults.
    static CapacityLimits FromEnvironment();
};

// Datagram types and error codes spoken on the capacity port.
enum CapacityDatagram : uint16_t {
    CapDownstreamRequest = 513,
    CapDownstreamData = 514,
    CapError = 515,
    CapInfoRequest = 516,
    CapInfo = 517,
    CapBeginUpstream = 518,
    CapUpstreamAccepted = 519,
    CapUpstreamData = 520,
    CapResultRequest = 521,
    CapResultPage = 522,
};

enum CapacityErrorCode : uint32_t {
    CapErrBadKey = 1,
    CapErrLimit = 2,
    CapErrBusy = 3,
    CapErrBadRequest = 4,
    CapErrUnknownStream = 5,
};

constexpr uint32_t kCapUpstreamMarker = 0x504B4958;  // "PKIX"
constexpr uint32_t kCapMinPacketSize = 40;
constexpr uint32_t kCapMaxPacketSize = 1472;  // one Ethernet frame
constexpr int kCapMaxDownstreams = 4;
constexpr int kCapMaxUpstreams = 16;
constexpr int kCapEntriesPerPage = 240;

class CapacityResponder {
public:
    explicit CapacityResponder(CapacityLimits limits = CapacityLimits::FromEnvironment());
    ~CapacityResponder();
    CapacityResponder(const CapacityResponder&) = delete;
    CapacityResponder& operator=(const CapacityResponder&) = delete;

    // Binds the UDP port (0 picks a free one) and starts the receive thread.
    bool Start(const std::string& address, uint16_t port);
    void Stop();
    uint16_t Port() const { return port_; }
    const CapacityLimits& Limits() const { return limits_; }

    // The key a client at this address must echo; bound to the address so that
    // a spoofed source cannot be made the target of a downstream stream.
    std::vector<uint8_t> KeyFor(const sockaddr_in& peer) const;

private:
    struct Downstream;
    struct Upstream;

    void ReceiveLoop();
    void Handle(const uint8_t* data, size_t len, const sockaddr_in& peer);
    void HandleDownstreamRequest(const uint8_t* body, size_t len, uint64_t testId, const sockaddr_in& peer);
    void HandleBeginUpstream(const uint8_t* body, size_t len, uint64_t testId, const sockaddr_in& peer);
    void HandleUpstreamData(const uint8_t* body, size_t len, const sockaddr_in& peer);
    void HandleResultRequest(const uint8_t* body, size_t len, uint64_t testId, const sockaddr_in& peer);
    void SendError(uint64_t testId, uint32_t code, const sockaddr_in& peer);
    void SendTo(const std::vector<uint8_t>& datagram, const sockaddr_in& peer);
    struct StreamRequest {
        uint32_t packetSize = 0;
        uint32_t total = 0;
        uint32_t rate = 0;
        uint8_t detail = 0;
    };
    // Parses and checks a stream request; answers the error itself when it fails.
    bool ReadStreamRequest(const uint8_t* body, size_t len, bool withDetail, StreamRequest& req, uint64_t testId,
                           const sockaddr_in& peer);
    void RunDownstream(Downstream* stream);
    void ReapStreams(bool all);
    void ExpireUpstreams();

    CapacityLimits limits_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread receiver_;
    uint8_t secret_[32] = {};

    std::mutex streamsMutex_;  // downstream list: receive thread adds, senders mark done
    std::list<std::unique_ptr<Downstream>> downstreams_;

    // Upstream sessions are touched only by the receive thread.
    std::unordered_map<uint64_t, std::unique_ptr<Upstream>> upstreams_;
};

}  // namespace tarnserver

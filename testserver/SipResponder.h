// SIP responder of the test server: answers REGISTER, INVITE and BYE on one
// port over both TCP and UDP, echoing the request's Via line and SDP body so
// that the agent can tell whether something on the path rewrote them. With a
// challenge it first answers 407 and then verifies the digest the agent sends.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testserver/ConnectionLimits.h"

namespace tarnserver {

struct SipResponderConfig {
    bool challenge = false;
    std::string realm = "tarn";
    // TARN_SIP_USER / TARN_SIP_PASSWORD, defaults "test" / "mirafolk".
    std::string user;
    std::string password;
    // The TCP side's deadlines, send floor and per-address share.
    ConnectionLimits limits;

    static SipResponderConfig FromEnvironment(bool challenge);
};

// The digest response the agent computes: MD5 over the raw 16-byte digests
// of user:realm:password and method:uri around ":" nonce ":", in upper-case hex.
std::string SipDigestResponse(const std::string& user, const std::string& realm, const std::string& password,
                              const std::string& nonce, const std::string& method, const std::string& uri);

class SipResponder {
public:
    explicit SipResponder(SipResponderConfig config);
    ~SipResponder();
    SipResponder(const SipResponder&) = delete;
    SipResponder& operator=(const SipResponder&) = delete;

    // Binds TCP and UDP on the same port (0 = a free one) and starts the thread.
    bool Start(const std::string& address, uint16_t port);
    void Stop();
    uint16_t Port() const { return port_; }

    // Counters for tests.
    int Answered(int code) const;

    // The responses to one complete request from peer, in sending order.
    std::vector<std::string> Answer(const std::string& message, const sockaddr_in& peer);

private:
    using Clock = std::chrono::steady_clock;

    struct Connection {
        int fd = -1;
        sockaddr_in peer{};
        ConnectionShare::Place place;
        std::string buffer;
        std::string out;  // answers not yet taken by the peer
        // Idle: wait for a message's first byte; then the whole message must
        // come within the head time-out. Unused while answers are pending.
        Clock::time_point deadline;
        bool started = false;
        std::optional<RateFloor> floor;  // set while answers are pending
    };

    void Loop();
    void Accept();
    void ReadUdp();
    bool ReadTcp(Connection& connection);
    bool Process(Connection& connection);
    bool Send(Connection& connection);
    bool Flush(Connection& connection);
    std::string NewNonce();
    bool NonceIssued(const std::string& nonce);

    SipResponderConfig config_;
    int tcpFd_ = -1;
    int udpFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::map<int, Connection> connections_;  // only the responder thread touches it
    ConnectionShare share_;

    mutable std::mutex mutex_;
    std::deque<std::string> nonces_;
    std::map<int, int> answered_;
};

}  // namespace tarnserver

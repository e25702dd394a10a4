/*
 * Answers SIP requests over TCP and UDP on one port, from a single thread. Start binds both
 * sockets and runs Loop, which polls the listeners and every TCP connection, accepts peers within
 * their per-address share and reads datagrams or framed stream messages. Answer turns each request
 * into 501, 400, 407 or 200 responses (100 then 200 for INVITE), echoing Via, From, To, Call-ID,
 * CSeq and the SDP verbatim. With the challenge on, a request must carry a digest over a nonce
 * from the recent issued set. The reply counts and nonces are shared under mutex_; the connection
 * map is touched only by the loop thread, and by Stop once that thread has joined.
 */
#include "testserver/SipResponder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "testserver/Responder.h"

namespace tarnserver {

namespace {

// Also the UDP receive buffer, so one datagram is read as at most this many bytes.
constexpr size_t kMaxMessage = 64 * 1024;  // a TCP peer sending more is dropped
// Only the most recent nonces verify; the oldest drops out when a new one is issued past this
// count.
constexpr size_t kNoncesKept = 64;
constexpr uint16_t kDefaultSipPort = 5060;

// A set but empty variable counts as unset.
std::string Env(const char* name, const char* fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// True only when the digest ran and gave exactly 16 bytes.
bool Md5(const std::string& data, unsigned char out[16])
{
    unsigned int n = 0;
    return EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr) == 1 && n == 16;
}

// Uppercase hex, two characters per byte; the digest check compares case-insensitively, so a
// lowercase response still matches.
std::string Hex(const unsigned char* p, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Case-insensitive equality; differing lengths never match.
bool IEquals(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Strips spaces and tabs only; an all-blank string gives an empty one.
std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// The verbatim line is what responses echo, so header spelling and spacing survive.
struct Header {
    std::string name;   // as received
    std::string value;  // trimmed
    std::string line;   // the whole line, verbatim
};

struct Request {
    std::string method;
    std::vector<Header> headers;
    std::string body;

    // First header of that name (long or compact form), null when none.
    const Header* Find(const char* name, const char* compact = nullptr) const
    {
        for (const Header& h : headers)
            if (IEquals(h.name, name) || (compact && IEquals(h.name, compact))) return &h;
        return nullptr;
    }
};

// Start line, header lines and body; false when it is no request.
bool ParseRequest(const std::string& message, Request& request)
{
    // The head ends at the first CRLF CRLF, else at LF LF; with neither, the whole message is head
    // and the body is empty.
    size_t split = message.find("\r\n\r\n");
    size_t bodyAt = split == std::string::npos ? std::string::npos : split + 4;
    if (split == std::string::npos) {
        split = message.find("\n\n");
        bodyAt = split == std::string::npos ? message.size() : split + 2;
    }
    std::string head = message.substr(0, split);
    request.body = bodyAt < message.size() ? message.substr(bodyAt) : "";
    size_t at = 0;
    bool first = true;
    // "<=" lets a last line without a newline be read; a trailing newline yields an empty line,
    // which is skipped below.
    while (at <= head.size()) {
        size_t end = head.find('\n', at);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        at = end + 1;
        if (first) {
            first = false;
            size_t space = line.find(' ');
            // A start line without a space, or one beginning "SIP/" (a response), makes the
            // message no request.
            if (space == std::string::npos || line.rfind("SIP/", 0) == 0) return false;
            request.method = line.substr(0, space);
            continue;
        }
        size_t colon = line.find(':');
        // Lines without a colon, folded continuations included, are dropped.
        if (line.empty() || colon == std::string::npos) continue;
        request.headers.push_back({Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)), line});
    }
    // A start line beginning with a space leaves the method empty, so it fails here.
    return !request.method.empty();
}

// name=value or name="value" pairs of a Digest header value.
std::map<std::string, std::string> DigestParams(const std::string& value)
{
    std::map<std::string, std::string> params;
    std::string rest = Trim(value);
    // Without a case-insensitive "Digest" prefix the map is empty, and every lookup in Answer
    // yields "".
    if (rest.size() < 6 || strncasecmp(rest.c_str(), "Digest", 6) != 0) return params;
    size_t at = 6;
    while (at < rest.size()) {
        // Skips separators between pairs; a name with no "=" ends parsing.
        while (at < rest.size() && (rest[at] == ' ' || rest[at] == ',' || rest[at] == '\t'))
            ++at;
        size_t eq = rest.find('=', at);
        if (eq == std::string::npos) break;
        std::string name = Trim(rest.substr(at, eq - at));
        at = eq + 1;
        while (at < rest.size() && rest[at] == ' ')
            ++at;
        std::string v;
        // A quoted value runs to the next quote character; an unclosed quote stops parsing,
        // keeping the pairs already read.
        if (at < rest.size() && rest[at] == '"') {
            size_t close = rest.find('"', at + 1);
            if (close == std::string::npos) break;
            v = rest.substr(at + 1, close - at - 1);
            at = close + 1;
        } else {
            size_t comma = rest.find(',', at);
            if (comma == std::string::npos) comma = rest.size();
            v = Trim(rest.substr(at, comma - at));
            at = comma;
        }
        // Names are lowercased, values keep their case; emplace keeps the first of repeated names.
        for (char& c : name)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        params.emplace(name, v);
    }
    return params;
}

// Only the codes this responder sends have reasons.
const char* Reason(int code)
{
    switch (code) {
    case 100:
        return "Trying";
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 407:
        return "Proxy Authentication Required";
    case 501:
        return "Not Implemented";
    default:
        return "Unknown";
    }
}

// "a.b.c.d:port", which Answer uses to build the digest URI.
std::string PeerText(const sockaddr_in& peer)
{
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port));
}

// Full message length once the head and Content-Length bytes are in the
// buffer; 0 while incomplete.
size_t CompleteLength(const std::string& buffer)
{
    // Stream framing needs CRLF CRLF; LF-only heads never complete and are dropped once past
    // kMaxMessage.
    size_t split = buffer.find("\r\n\r\n");
    if (split == std::string::npos) return 0;
    size_t length = 0;
    size_t at = 0;
    while (at < split) {
        size_t end = buffer.find("\r\n", at);
        std::string line = buffer.substr(at, end - at);
        at = end + 2;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = Trim(line.substr(0, colon));
        // The last Content-Length line (long or compact form) wins; none means no body.
        if (IEquals(name, "Content-Length") || IEquals(name, "l")) {
            std::string v = Trim(line.substr(colon + 1));
            // Empty, non-digit or over-six-digit values become kMaxMessage + 1, so Process drops
            // the peer; 999999 is over the cap too. Example: CRLF CRLF found at 196 with length 50
            // gives 196 + 4 + 50 = 250.
            length = v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos
                         ? kMaxMessage + 1
                         : std::strtoul(v.c_str(), nullptr, 10);
        }
    }
    return split + 4 + length;
}

}  // namespace

// User and password come from the environment; the realm keeps the config's own default.
SipResponderConfig SipResponderConfig::FromEnvironment(bool challenge)
{
    SipResponderConfig config;
    config.challenge = challenge;
    config.user = Env("TARN_SIP_USER", "test");
    config.password = Env("TARN_SIP_PASSWORD", "mirafolk");
    return config;
}

// HA1 = MD5(user:realm:password), HA2 = MD5(method:uri), and the response is MD5 of the raw
// 16-byte HA1, ":nonce:", and the raw 16-byte HA2, in hex; empty when any digest fails.
std::string SipDigestResponse(const std::string& user, const std::string& realm, const std::string& password,
                              const std::string& nonce, const std::string& method, const std::string& uri)
{
    unsigned char ha1[16], ha2[16], response[16];
    std::string a1 = user + ":" + realm + ":" + password;
    bool ok = Md5(a1, ha1) && Md5(method + ":" + uri, ha2);
    // a1 holds the password, so it is wiped once hashed.
    OPENSSL_cleanse(a1.data(), a1.size());
    std::string inner(reinterpret_cast<const char*>(ha1), 16);
    inner += ":" + nonce + ":";
    inner.append(reinterpret_cast<const char*>(ha2), 16);
    if (!ok || !Md5(inner, response)) return {};
    return Hex(response, 16);
}

SipResponder::SipResponder(SipResponderConfig config) : config_(std::move(config)), share_(config_.limits) {}

// Stop joins the loop thread before the members go away.
SipResponder::~SipResponder()
{
    Stop();
}

// Refuses a second start while running; the address must be an IPv4 literal.
bool SipResponder::Start(const std::string& address, uint16_t port)
{
    if (tcpFd_ >= 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return false;
    // A free TCP port may be taken for UDP: try a few.
    for (int attempt = 0; attempt < (port == 0 ? 20 : 1); ++attempt) {
        int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
        int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        if (tcp >= 0) ::setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        addr.sin_port = htons(port);
        bool ok = tcp >= 0 && udp >= 0 && ::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (ok) {
            socklen_t len = sizeof addr;
            ::getsockname(tcp, reinterpret_cast<sockaddr*>(&addr), &len);
            ok = ::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(tcp, 16) == 0;
        }
        // Both sockets go non-blocking before the thread starts, so Accept and ReadUdp loops end
        // at EAGAIN.
        if (ok) {
            ::fcntl(tcp, F_SETFL, ::fcntl(tcp, F_GETFL) | O_NONBLOCK);
            ::fcntl(udp, F_SETFL, ::fcntl(udp, F_GETFL) | O_NONBLOCK);
            tcpFd_ = tcp;
            udpFd_ = udp;
            port_ = ntohs(addr.sin_port);
            stopping_ = false;
            thread_ = std::thread([this] { Loop(); });
            return true;
        }
        // A failed attempt closes both sockets before the next try.
        if (tcp >= 0) ::close(tcp);
        if (udp >= 0) ::close(udp);
    }
    return false;
}

void SipResponder::Stop()
{
    // A no-op when never started or already stopped.
    if (tcpFd_ < 0) return;
    stopping_ = true;
    // Joining first means Loop never polls a descriptor closed here.
    if (thread_.joinable()) thread_.join();
    for (auto& [fd, connection] : connections_)
        ::close(fd);
    connections_.clear();
    ::close(tcpFd_);
    ::close(udpFd_);
    tcpFd_ = udpFd_ = -1;
}

// Replies sent with that status code so far, 0 when none; the lock guards against the loop thread
// counting.
int SipResponder::Answered(int code) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = answered_.find(code);
    return it == answered_.end() ? 0 : it->second;
}

void SipResponder::Loop()
{
    // The 200 ms poll timeout bounds both how long Stop waits and how late deadlines are checked.
    while (!stopping_) {
        // fds[0] and fds[1] are the listeners, the rest connections; peers accepted in this round
        // are not in fds and are first checked next round.
        std::vector<pollfd> fds = {{tcpFd_, POLLIN, 0}, {udpFd_, POLLIN, 0}};
        // A peer with answers pending is not read until it takes them.
        for (const auto& [fd, connection] : connections_)
            fds.push_back({fd, short(connection.out.empty() ? POLLIN : POLLOUT), 0});
        if (::poll(fds.data(), fds.size(), 200) > 0) {
            if (fds[0].revents & POLLIN) Accept();
            if (fds[1].revents & POLLIN) ReadUdp();
        }
        const Clock::time_point now = Clock::now();
        for (size_t i = 2; i < fds.size(); ++i) {
            auto it = connections_.find(fds[i].fd);
            if (it == connections_.end()) continue;
            Connection& connection = it->second;
            bool keep = true;
            // revents also covers hang-ups and errors, which the read or send then reports as
            // failure.
            if (fds[i].revents) keep = connection.out.empty() ? ReadTcp(connection) : Flush(connection);
            // Bytes that trickle in or out do not stretch either deadline.
            if (keep && connection.floor)
                keep = now < connection.floor->WindowEnd() || connection.floor->Moved(0);
            else if (keep)
                keep = now < connection.deadline;
            if (!keep) {
                ::close(it->first);
                connections_.erase(it);
            }
        }
    }
}

void SipResponder::Accept()
{
    // At most 64 accepts per wake keeps one busy listener from starving the connections.
    for (int i = 0; i < 64; ++i) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(tcpFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        // Past its share an address is closed at once; others keep being served.
        ConnectionShare::Place place = share_.Take(ntohl(peer.sin_addr.s_addr));
        if (!place) {
            ::close(fd);
            continue;
        }
        Connection& connection = connections_[fd];
        connection.fd = fd;
        connection.peer = peer;
        connection.place = std::move(place);
        // A new peer has the idle time-out to start a message.
        connection.deadline = Clock::now() + std::chrono::milliseconds(config_.limits.idleTimeoutMs);
    }
}

void SipResponder::ReadUdp()
{
    std::vector<char> buf(kMaxMessage);
    // At most 64 datagrams per wake; each datagram is one whole message, and send failures are
    // ignored.
    for (int i = 0; i < 64; ++i) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        ssize_t n = ::recvfrom(udpFd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
        if (n <= 0) return;
        for (const std::string& out : Answer(std::string(buf.data(), size_t(n)), peer))
            ::sendto(udpFd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    }
}

bool SipResponder::ReadTcp(Connection& connection)
{
    char buf[4096];
    ssize_t n = ::recv(connection.fd, buf, sizeof buf, 0);
    // No data yet keeps the connection; a closed peer (0) or a real error drops it.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (n <= 0) return false;
    connection.buffer.append(buf, size_t(n));
    return Process(connection);
}

// Answers the complete messages in the buffer, until answers are pending.
bool SipResponder::Process(Connection& connection)
{
    // Stops while answers are pending, so pipelined requests wait in the buffer.
    while (connection.out.empty()) {
        // Blank lines between messages are keep-alives; they do not move the idle deadline.
        size_t start = connection.buffer.find_first_not_of("\r\n");
        connection.buffer.erase(0, start == std::string::npos ? connection.buffer.size() : start);
        if (connection.buffer.empty()) {
            // With nothing buffered, the next byte starts a new head deadline.
            connection.started = false;
            return true;
        }
        if (!connection.started) {
            // The whole message must come within the head time-out of its first byte.
            connection.started = true;
            connection.deadline = Clock::now() + std::chrono::milliseconds(config_.limits.headTimeoutMs);
        }
        size_t length = CompleteLength(connection.buffer);
        // Drops the peer for an oversize declared length, or an unframed buffer past the cap.
        if (length > kMaxMessage || (length == 0 && connection.buffer.size() > kMaxMessage)) return false;
        // Incomplete: keep the bytes and wait.
        if (length == 0 || connection.buffer.size() < length) return true;
        std::string message = connection.buffer.substr(0, length);
        connection.buffer.erase(0, length);
        connection.started = false;
        // An ACK or unparsable message yields no answers, so the loop moves to the next message.
        for (const std::string& out : Answer(message, connection.peer))
            connection.out += out;
        connection.deadline = Clock::now() + std::chrono::milliseconds(config_.limits.idleTimeoutMs);
        if (!connection.out.empty()) {
            // Each batch of answers gets a fresh rate floor; Send relies on it being engaged.
            connection.floor.emplace(config_.limits);
            // Sends at once; what the socket will not take waits for POLLOUT and Flush.
            if (!Send(connection)) return false;
        }
    }
    return true;
}

// Sends what the socket takes now; the peer must take the answers at no less
// than the minimum rate.
bool SipResponder::Send(Connection& connection)
{
    // Callers reach this only with answers pending and floor engaged (Process, or Flush on
    // POLLOUT).
    while (!connection.out.empty()) {
        ssize_t k = ::send(connection.fd, connection.out.data(), connection.out.size(), MSG_NOSIGNAL);
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return connection.floor->Moved(0);
        if (k <= 0) return false;
        connection.out.erase(0, size_t(k));
        if (!connection.floor->Moved(size_t(k))) return false;
    }
    // All answers out: the floor ends and the idle deadline restarts.
    connection.floor.reset();
    connection.deadline = Clock::now() + std::chrono::milliseconds(config_.limits.idleTimeoutMs);
    return true;
}

// Once the pending answers are out, the next message is read.
bool SipResponder::Flush(Connection& connection)
{
    // Still pending keeps the connection; once empty, messages already buffered are answered.
    return Send(connection) && (!connection.out.empty() || Process(connection));
}

std::string SipResponder::NewNonce()
{
    unsigned char bytes[16];
    // On a random failure an empty nonce is returned unstored; the 407 then carries it, and an
    // empty nonce never verifies.
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    std::string nonce = Hex(bytes, sizeof bytes);
    std::lock_guard<std::mutex> lock(mutex_);
    // Oldest nonces are discarded past kNoncesKept.
    nonces_.push_back(nonce);
    if (nonces_.size() > kNoncesKept) nonces_.pop_front();
    return nonce;
}

bool SipResponder::NonceIssued(const std::string& nonce)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& n : nonces_)
        if (n == nonce) return true;
    return false;
}

std::vector<std::string> SipResponder::Answer(const std::string& message, const sockaddr_in& peer)
{
    Request request;
    // ACKs and non-requests get no response at all.
    if (!ParseRequest(message, request) || request.method == "ACK") return {};
    const Header* callId = request.Find("Call-ID", "i");
    const Header* cseq = request.Find("CSeq");
    bool known = request.method == "REGISTER" || request.method == "INVITE" || request.method == "BYE";

    // Echoes every Via, the first From and To (long form only), Call-ID and CSeq, then counts the
    // code.
    auto respond = [&](int code, const std::string& extra, const std::string& body) {
        std::string out = "SIP/2.0 " + std::to_string(code) + " " + Reason(code) + "\r\n";
        // Via lines go back verbatim: a change on the way shows a SIP ALG.
        for (const Header& h : request.headers)
            if (IEquals(h.name, "Via") || IEquals(h.name, "v")) out += h.line + "\r\n";
        for (const char* name : {"From", "To"})
            if (const Header* h = request.Find(name)) out += h->line + "\r\n";
        if (callId) out += callId->line + "\r\n";
        if (cseq) out += cseq->line + "\r\n";
        out += extra;
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        std::lock_guard<std::mutex> lock(mutex_);
        ++answered_[code];
        return out;
    };

    // Unknown methods get 501 before headers are checked; missing Call-ID or CSeq then gives 400.
    if (!known) return {respond(501, "", "")};
    if (!callId || !cseq) return {respond(400, "", "")};

    if (config_.challenge) {
        bool verified = false;
        if (const Header* auth = request.Find("Proxy-Authorization")) {
            auto p = DigestParams(auth->value);
            // The agent returns the server's nonce as cnonce; a plain nonce is taken too.
            std::string nonce = p.count("cnonce") ? p["cnonce"] : p["nonce"];
            std::string expected = SipDigestResponse(config_.user, config_.realm, config_.password, nonce,
                                                     request.method, "sip:" + PeerText(peer));
            // Username, realm and an issued nonce must match exactly; the response hex compares
            // case-insensitively.
            verified = p["username"] == config_.user && p["realm"] == config_.realm && !nonce.empty() &&
                       NonceIssued(nonce) && !expected.empty() && IEquals(p["response"], expected);
        }
        if (!verified) {
            // Each unverified request gets a fresh nonce.
            std::string nonce = NewNonce();
            return {respond(407,
                            "Proxy-Authenticate: Digest realm=\"" + config_.realm + "\", nonce=\"" + nonce +
                                "\", algorithm=MD5\r\n",
                            "")};
        }
    }

    // Verified or unchallenged REGISTER and BYE get a plain 200.
    if (request.method != "INVITE") return {respond(200, "", "")};
    // The SDP goes back as it came, for the same reason as the Via lines.
    std::vector<std::string> out = {respond(100, "", "")};
    // Content-Type is added only when an SDP body came in.
    out.push_back(respond(200, request.body.empty() ? "" : "Content-Type: application/sdp\r\n", request.body));
    return out;
}

namespace {

class SipService : public Responder {
public:
    const char* Name() const override { return "sip"; }

    // The challenge flag and connection limits come from the options; the port from
    // "voip.sipport", default 5060.
    bool Start(ServerContext& context, std::string& error) override
    {
        SipResponderConfig config = SipResponderConfig::FromEnvironment(context.Options().sipChallenge);
        config.limits = context.Options().connectionLimits;
        responder_ = std::make_unique<SipResponder>(std::move(config));
        uint16_t port = context.PortFor("voip.sipport", kDefaultSipPort);
        if (!responder_->Start(context.Options().listenAddress, port)) {
            error = "cannot bind TCP and UDP port " + std::to_string(port) + " for the SIP responder";
            return false;
        }
        // Publishes the bound port, which differs from the requested one when that was 0.
        context.PublishPort("voip.sipport", responder_->Port());
        return true;
    }

    void Stop() override
    {
        // Safe when Start never created the responder.
        if (responder_) responder_->Stop();
    }

private:
    std::unique_ptr<SipResponder> responder_;
};

}  // namespace

std::unique_ptr<Responder> MakeSipResponder()
{
    return std::make_unique<SipService>();
}

}  // namespace tarnserver

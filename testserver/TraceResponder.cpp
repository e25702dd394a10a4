// "/vantor/plugin/route/applet/trace": the server traces the path back to the
// agent that asked (ICMP echo with rising TTL on a raw socket) and streams
// "dnstime=", "percent=", "route=" and "eof=" lines, as plain text or, with
// the setting route.scramble=1, scrambled as an octet stream.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testserver/HttpServer.h"
#include "testserver/NameLookup.h"
#include "testserver/Responder.h"
#include "testserver/TraceResponder.h"

namespace tarnserver {

namespace {

using Clock = std::chrono::steady_clock;

// Most hops tried, and also the divisor of the progress percentage.
constexpr int MAX_TTL = 30;
// Echo request size: an 8-byte ICMP header plus 21 bytes of text, with the remaining bytes zero.
constexpr size_t PACKET_SIZE = 32;

// Parses an integer parameter and clamps it into [low, high]. Absent or non-numeric text gives
// fallback, and trailing junk is ignored; for example, pph=25 gives 10 and "3x" gives 3.
int ClampParam(const HttpRequest& request, const char* name, int fallback, int low, int high)
{
    const std::string text = request.Param(name);
    if (text.empty()) return fallback;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str()) return fallback;
    return int(std::clamp<long>(v, low, high));
}

// Computes the one's-complement sum of big-endian 16-bit words, padding an odd last byte with
// zero. Carries are folded back in until the sum fits 16 bits, then the result is inverted.
uint16_t InternetChecksum(const uint8_t* data, size_t length)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += uint32_t(data[i] << 8 | data[i + 1]);
    if (length & 1) sum += uint32_t(data[length - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

// Identifier and sequence of the echo request an ICMP datagram answers; false for anything else.
bool AnsweredProbe(const uint8_t* data, size_t length, int& type, uint16_t& id, uint16_t& seq, int& tos)
{
    // data is a whole IPv4 datagram as the raw socket delivers it; the header length is the low
    // nibble of the first byte times 4.
    if (length < 20) return false;
    const size_t ipLen = size_t(data[0] & 0x0F) * 4;
    if (ipLen < 20 || length < ipLen + 8) return false;
    const uint8_t* icmp = data + ipLen;
    type = icmp[0];
    // An echo reply (type 0) carries identifier and sequence in its own header. It quotes no
    // packet, so tos is -1.
    if (type == 0) {
        id = uint16_t(icmp[4] << 8 | icmp[5]);
        seq = uint16_t(icmp[6] << 8 | icmp[7]);
        tos = -1;
        return true;
    }
    // Time exceeded (11) and destination unreachable (3) quote the original IP header plus 8 bytes
    // of the probe. Each length check keeps the reads inside data.
    if (type != 11 && type != 3) return false;
    const uint8_t* inner = icmp + 8;
    if (length < ipLen + 8 + 20) return false;
    const size_t innerLen = size_t(inner[0] & 0x0F) * 4;
    if (innerLen < 20 || length < ipLen + 8 + innerLen + 8) return false;
    const uint8_t* probe = inner + innerLen;
    // Only quoted echo requests (type 8) count, so errors about other traffic are ignored.
    if (probe[0] != 8) return false;
    id = uint16_t(probe[4] << 8 | probe[5]);
    seq = uint16_t(probe[6] << 8 | probe[7]);
    // This is the quoted header's TOS byte as the probe arrived at the hop that answered.
    tos = inner[1];
    return true;
}

// Holds the outcome of probing one TTL; times has one round trip in milliseconds per answered
// probe.
struct HopResult {
    uint32_t address = 0;  // network order; 0 = nobody answered
    std::vector<double> times;
    int sent = 0;
    int tos = -1;
    bool reachedTarget = false;
    bool unreachable = false;
};

class Tracer {
public:
    Tracer(in_addr target, int probes, int probeTimeoutMs, int hopTimeoutMs)
        : target_(target), probes_(probes), probeTimeoutMs_(probeTimeoutMs), hopTimeoutMs_(hopTimeoutMs)
    {
        std::random_device seed;
        // A random identifier lets replies to this trace be told apart from other ICMP traffic the
        // raw socket sees.
        id_ = uint16_t(seed());
        // A raw ICMP socket normally needs privilege to open; Ok() reports whether it opened.
        fd_ = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    }
    ~Tracer()
    {
        if (fd_ >= 0) close(fd_);
    }
    bool Ok() const { return fd_ >= 0; }

    HopResult Probe(int ttl)
    {
        HopResult hop;
        std::vector<Clock::time_point> sentAt(static_cast<size_t>(probes_));
        std::vector<bool> answered(size_t(probes_), false);
        setsockopt(fd_, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
        for (int k = 0; k < probes_; ++k) {
            uint8_t packet[PACKET_SIZE] = {8, 0};
            // The sequence encodes TTL and probe index. k stays below 64 because Serve clamps
            // probes to at most 10; for example, ttl 3 and k 2 give 194.
            const uint16_t seq = uint16_t(ttl * 64 + k);
            packet[4] = uint8_t(id_ >> 8);
            packet[5] = uint8_t(id_);
            packet[6] = uint8_t(seq >> 8);
            packet[7] = uint8_t(seq);
            std::memcpy(packet + 8, "tarn-testserver trace", 21);
            // The checksum is computed while bytes 2 and 3 are still zero, then written into them.
            const uint16_t sum = InternetChecksum(packet, sizeof packet);
            packet[2] = uint8_t(sum >> 8);
            packet[3] = uint8_t(sum);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr = target_;
            sentAt[size_t(k)] = Clock::now();
            if (sendto(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                ssize_t(sizeof packet))
                ++hop.sent;
        }
        // One deadline covers all probes of the hop. It is counted from after the last send and
        // uses the shorter of the two timeouts.
        const auto deadline = Clock::now() + std::chrono::milliseconds(std::min(probeTimeoutMs_, hopTimeoutMs_));
        int got = 0;
        while (got < hop.sent) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            // A timeout or poll error returns to the loop, which ends once the deadline has
            // passed.
            if (poll(&p, 1, int(left)) <= 0) continue;
            uint8_t buffer[1500];
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            int type = 0, tos = -1;
            uint16_t id = 0, seq = 0;
            if (n <= 0 || !AnsweredProbe(buffer, size_t(n), type, id, seq, tos) || id != id_) continue;
            // Reverses the sequence encoding: seq 194 at ttl 3 gives k 2. A reply for another TTL,
            // or a duplicate, is skipped.
            const int k = int(seq) - ttl * 64;
            if (k < 0 || k >= probes_ || answered[size_t(k)]) continue;
            answered[size_t(k)] = true;
            ++got;
            hop.times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sentAt[size_t(k)]).count());
            // When several probes are answered, the last responder's address and TOS are kept.
            hop.address = from.sin_addr.s_addr;
            hop.tos = tos;
            if (type == 0) hop.reachedTarget = true;
            if (type == 3) hop.unreachable = true;
        }
        return hop;
    }

private:
    in_addr target_;
    int probes_;
    int probeTimeoutMs_;
    int hopTimeoutMs_;
    uint16_t id_ = 0;
    int fd_ = -1;
};

// Returns the dotted quad of an address given in network order, or empty if the conversion fails.
std::string Dotted(uint32_t networkOrder)
{
    char text[INET_ADDRSTRLEN] = "";
    in_addr a{};
    a.s_addr = networkOrder;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// A route line field must not carry the line's own separators.
std::string FieldSafe(std::string text)
{
    for (char& c : text)
        if (c == ',' || c == ';' || c == '\r' || c == '\n') c = '_';
    return text;
}

// The resolver may be slow; a hop without a name in time goes without.
std::string HopName(const std::string& dotted)
{
    return NameLookup::Shared().Names({dotted}, "trace", std::chrono::milliseconds(500)).front();
}

// Builds one route entry, "number;address;avg;min;max;0;loss%;name;;;tos", with times rounded to
// whole milliseconds. For example, 10.4 and 12.6 ms out of 4 sent give avg 12 (11.5 rounds up),
// min 10, max 13 and loss 25.
std::string HopEntry(int number, const HopResult& hop)
{
    // max(1, …) keeps the division defined when no probe could be sent.
    const int sent = std::max(1, hop.sent);
    const int lossPercent = (sent - int(hop.times.size())) * 100 / sent;
    if (hop.times.empty()) return std::to_string(number) + ";0.0.0.0;-1;-1;-1;0;100;;;;-1";
    double sum = 0, lo = hop.times.front(), hi = hop.times.front();
    for (double t : hop.times) {
        sum += t;
        lo = std::min(lo, t);
        hi = std::max(hi, t);
    }
    const auto ms = [](double v) { return std::to_string(int(v + 0.5)); };
    return std::to_string(number) + ";" + Dotted(hop.address) + ";" + ms(sum / double(hop.times.size())) + ";" +
           ms(lo) + ";" + ms(hi) + ";0;" + std::to_string(lossPercent) + ";" +
           FieldSafe(HopName(Dotted(hop.address))) + ";;;" + std::to_string(hop.tos);
}

class TraceResponder : public Responder {
public:
    const char* Name() const override { return "route trace"; }

    bool Start(ServerContext& context, std::string&) override
    {
        bool scramble = false;
        // The last route.scramble entry wins, and any value other than "1" turns scrambling off.
        for (const auto& [key, value] : context.Options().settings)
            if (key == "route.scramble") scramble = value == "1";
        context.AddPlugin("route");
        context.Http().AddRawRoute("GET", "/vantor/plugin/route/applet/trace", false,
                                   [scramble](const HttpRequest& request, HttpConnection& connection) {
                                       Serve(request, connection, scramble);
                                   });
        return true;
    }

    void Stop() override {}

private:
    static void Serve(const HttpRequest& request, HttpConnection& connection, bool scramble)
    {
        // Traces go back to the asking agent only, never to an address a client names.
        in_addr target{};
        const std::string url = request.Param("url");
        // Peers that are not IPv4 fail inet_pton and are refused. So is a url parameter that names
        // any other address.
        if (inet_pton(AF_INET, request.peerAddress.c_str(), &target) != 1 ||
            (!url.empty() && url != request.peerAddress)) {
            connection.SendResponse(HttpResponse::Text(403, "trace only towards the requesting address\n"));
            return;
        }
        const int probes = ClampParam(request, "pph", 4, 1, 10);
        const int probeTimeout = ClampParam(request, "pt", 2000, 50, 10000);
        const int nullHops = ClampParam(request, "nhr", 4, 1, 10);
        const int hopTimeout = ClampParam(request, "nt", 2000, 50, 10000);
        Tracer tracer(target, probes, probeTimeout, hopTimeout);
        if (!tracer.Ok()) {
            connection.SendResponse(HttpResponse::Text(500, "raw ICMP socket not available\n"));
            return;
        }
        // The status line and headers are written by hand with Connection: close and no length, so
        // the body ends when the connection closes.
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: ";
        head += scramble ? "application/octet-stream" : "text/plain";
        head += "\r\nConnection: close\r\n\r\n";
        if (!connection.SendAll(head)) return;
        // Each response gets one scrambler, since its state carries over from line to line.
        TraceScrambler scrambler;
        auto send = [&](const std::string& line) {
            return connection.SendAll(scramble ? scrambler.Scramble(line) : line);
        };
        if (!send("dnstime=0\r\n")) return;

        std::vector<std::string> entries;
        int silent = 0;
        for (int ttl = 1; ttl <= MAX_TTL && !connection.Stopping(); ++ttl) {
            const HopResult hop = tracer.Probe(ttl);
            entries.push_back(HopEntry(ttl, hop));
            // Counts consecutive hops with no answer; any answer resets it to 0.
            silent = hop.times.empty() ? silent + 1 : 0;
            // Progress is ttl*100/30+5, capped at 95; for example, ttl 1 gives 8 and ttl 27 gives
            // 95. 100 is sent only at the end.
            if (!send("percent=" + std::to_string(std::min(95, ttl * 100 / MAX_TTL + 5)) + "\r\n")) return;
            // Stops after the target replies, after a hop reports unreachable, or after nullHops
            // silent hops in a row.
            if (hop.reachedTarget || hop.unreachable || silent >= nullHops) break;
        }
        // The route line lists peer, peer, the server's local address and the entry count,
        // followed by every entry, all comma-separated.
        std::string route = "route=" + request.peerAddress + "," + request.peerAddress + "," +
                            FieldSafe(LocalAddressOf(connection.Fd())) + "," + std::to_string(entries.size());
        for (const std::string& entry : entries)
            route += "," + entry;
        // && stops at the first failed send, so a closed connection receives nothing further.
        send("percent=100\r\n") && send(route + "\r\n") && send("eof=OK\r\n");
    }

    static std::string LocalAddressOf(int fd)
    {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        // Returns "-" when the socket's local address cannot be read.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return "-";
        return Dotted(local.sin_addr.s_addr);
    }
};

}  // namespace

// ---- scrambling --------------------------------------------------------------------------

TraceScrambler::TraceScrambler() : state_(0x2545F4914F6CDD1DULL), random_(std::random_device{}()) {}

std::string TraceScrambler::Scramble(const std::string& plain)
{
    constexpr uint64_t multiplier = 0x5851F42D4C957F2DULL;
    constexpr uint64_t addend = 0x14057B7EF767814FULL;
    std::string out;
    out.reserve(plain.size() * 2);
    for (unsigned char c : plain) {
        // Each byte travels as a 16-bit word; its high byte is noise.
        const uint32_t word = uint32_t(c) | (uint32_t(random_() & 0xFF) << 8);
        const uint32_t key = uint32_t(state_ >> 11);
        // The key is the low 16 bits of the shifted state. The word goes out low byte first, so
        // the output is exactly twice the input length.
        const uint32_t sent = (word ^ key) & 0xFFFF;
        out += char(sent & 0xFF);
        out += char(sent >> 8);
        // The next state mixes in the whole word, noise included, so every later key depends on
        // all earlier bytes of the stream.
        state_ = ((state_ * multiplier + addend) + (uint64_t(word) << 8)) ^ (state_ >> 19);
    }
    return out;
}

// Looks up the host name for a dotted IPv4 address. It is empty for an unparsable address or,
// because of NI_NAMEREQD, when no name exists.
std::string ReverseName(const std::string& dotted)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (inet_pton(AF_INET, dotted.c_str(), &address.sin_addr) != 1) return "";
    char host[NI_MAXHOST] = "";
    if (getnameinfo(reinterpret_cast<sockaddr*>(&address), sizeof address, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return "";
    return host;
}

// Each call creates a new, independent trace responder.
std::unique_ptr<Responder> MakeTraceResponder()
{
    return std::make_unique<TraceResponder>();
}

}  // namespace tarnserver

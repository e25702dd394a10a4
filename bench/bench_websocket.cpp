// WebSocket host figures: frame parsing and writing rates in-process, and
// round trips through a real listener on loopback.
#include "agent/CorvaneHTML5Agent.h"
#include "agent/HttpServerSession.h"
#include "agent/Log.h"
#include "agent/WebSocketServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A session with no socket: WriteSome reports every byte as written, so replies from a parse run
// are discarded and timings cover only parsing.
class NullSession : public HttpServerSession {
public:
    NullSession() : HttpServerSession(-1, nullptr) {}

protected:
    int WriteSome(const char*, int n) override { return n; }
};

// Builds one masked WebSocket text frame: first byte 0x81 (final text frame), the mask bit set on
// the length byte, a fixed 4-byte mask, then the payload XORed with the mask byte by byte.
std::string MaskedText(const std::string& payload)
{
    std::string f = "\x81";
    // Lengths up to 125 fit in the length byte; longer payloads use the 126 marker and a 16-bit
    // big-endian length, e.g. 1000 gives bytes 0xFE, 0x03, 0xE8.
    if (payload.size() <= 125) {
        f += static_cast<char>(0x80 | payload.size());
    } else {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(payload.size() >> 8);
        f += static_cast<char>(payload.size() & 0xFF);
    }
    f += std::string("\x01\x02\x03\x04", 4);
    for (size_t i = 0; i < payload.size(); ++i)
        f += static_cast<char>(payload[i] ^ "\x01\x02\x03\x04"[i % 4]);
    return f;
}

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// The test sink counts each message the session delivers, and the rates are figured from that
// count rather than from frames.
void ParseRate(size_t payloadSize, int frames)
{
    long delivered = 0;
    SetTestInstanceSink([&delivered](std::string&) { ++delivered; });
    NullSession session;
    const std::string head = "GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: a\r\n\r\n";
    // The upgrade request goes in first so the later bytes are read as frames.
    session.Feed(head.data(), static_cast<int>(head.size()));
    // As many whole frames per read as fit the receive buffer.
    const std::string one = MaskedText(std::string(payloadSize, 'x'));
    std::string read;
    // Packs whole frames below 9999 bytes: a 20-byte payload makes 26-byte frames, so 384 frames
    // (9984 bytes) per read; a 9000-byte payload makes a 9008-byte frame, so one per read.
    while (read.size() + one.size() < 9999)
        read += one;
    const int perRead = static_cast<int>(read.size() / one.size());
    auto start = Clock::now();
    // Steps by whole reads, so it can run past frames by up to perRead - 1; the count kept by the
    // sink covers this.
    for (int done = 0; done < frames; done += perRead)
        session.Feed(read.data(), static_cast<int>(read.size()));
    double s = Seconds(start);
    std::printf("parse %5zu-byte frames: %10.0f frames/s, %7.1f MB/s\n", payloadSize, delivered / s,
                delivered * static_cast<double>(payloadSize) / s / 1e6);
    SetTestInstanceSink(nullptr);
}

// The rate counts encoded bytes, frame heads included; the Latin-1 or ASCII label depends only on
// fill.
void WriteRate(size_t payloadSize, int frames, char fill)
{
    const std::string text(payloadSize, fill);
    size_t total = 0;
    auto start = Clock::now();
    for (int i = 0; i < frames; ++i)
        total += HttpServerSession::EncodeFrame(1, reinterpret_cast<const unsigned char*>(text.data()),
                                                static_cast<int>(text.size()))
                     .size();
    double s = Seconds(start);
    std::printf("write %6zu-byte texts (%s): %9.0f frames/s, %7.1f MB/s\n", payloadSize,
                fill == 'x' ? "ASCII  " : "Latin-1", frames / s, total / s / 1e6);
}

void RoundTrips(int count)
{
    // Port 0 lets the listener pick its port; the loop waits up to 500 × 10 ms = 5 s for LocalPort
    // to report it.
    WebSocketServer server(0, false, "127.0.0.1");
    for (int i = 0; i < 500 && server.LocalPort() <= 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Messages the agent delivers go to the server's handler, which produces the replies this loop
    // waits for.
    SetTestInstanceSink([&server](std::string& msg) { server.HandleMessage(msg); });

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(server.LocalPort()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    // Without TCP_NODELAY, Nagle's algorithm could hold the small frames back and add delay to
    // each round trip.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        std::printf("round trips: cannot connect\n");
        return;
    }
    const std::string head = "GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: a\r\n\r\n";
    send(fd, head.data(), head.size(), 0);
    char buf[4096];
    std::string got;
    // The handshake answer counts as complete once its blank line has arrived.
    while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        got.append(buf, static_cast<size_t>(n));
    }
    const std::string frame = MaskedText("ping message of some forty bytes......");
    // A round trip counts as done once 40 bytes have come back: a 2-byte unmasked frame head plus
    // the 38-byte payload.
    const size_t reply = 2 + 38;
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        send(fd, frame.data(), frame.size(), 0);
        size_t have = 0;
        while (have < reply) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            have += static_cast<size_t>(n);
        }
    }
    double s = Seconds(start);
    std::printf("loopback round trips: %d in %.2f s, %.0f us each\n", count, s, s / count * 1e6);
    close(fd);
    SetTestInstanceSink(nullptr);
}

}  // namespace

int main()
{
    // With SIGPIPE ignored, a send to a closed peer returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    EnableLogFile(0);
    ParseRate(20, 2000000);
    ParseRate(1000, 500000);
    ParseRate(9000, 100000);
    WriteRate(200, 200000, 'x');
    WriteRate(70000, 2000, 'x');
    WriteRate(70000, 2000, '\xe9');
    RoundTrips(2000);
    return 0;
}

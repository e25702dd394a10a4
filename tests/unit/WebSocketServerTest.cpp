// The listener and its sessions in-process, against raw clients over real
// loopback sockets (plain and TLS) and a real client library as a peer.
#include "agent/CorvaneHTML5Agent.h"
#include "agent/TlsIdentity.h"
#include "agent/Utils.h"
#include "agent/WebSocketServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// SIGPIPE is ignored process-wide during static initialisation, before any test runs. A write to a
// peer that has gone away, including TLS writes that cannot pass MSG_NOSIGNAL, then fails with an
// error instead of ending the test process.
const bool sigpipeIgnored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

// Polls pred every 5 ms until it holds (true) or the limit has passed (false), so a slow server
// fails one assertion instead of hanging the suite.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 10s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A minimal client: plain socket or TLS over it.
class Client {
public:
    Client(int port, SSL_CTX* tlsContext = nullptr)
    {
        // connected ends up false if either the TCP connect or the TLS handshake fails; Upgrade
        // checks it before sending anything, so a failed connection shows up as a failed upgrade.
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        if (connected && tlsContext != nullptr) {
            ssl = SSL_new(tlsContext);
            SSL_set_fd(ssl, fd);
            connected = SSL_connect(ssl) == 1;
        }
    }
    // The SSL object is freed before the descriptor is closed, so the TLS session never refers to
    // a closed fd.
    ~Client()
    {
        if (ssl != nullptr) SSL_free(ssl);
        close(fd);
    }

    // Succeeds only if the whole buffer went out in one call; a short write counts as failure.
    bool Send(const std::string& bytes)
    {
        if (ssl != nullptr)
            return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
        return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // Reads until n bytes are pending or the time runs out.
    bool Fill(size_t n, std::chrono::milliseconds limit = 10s)
    {
        // The deadline covers the whole fill, not each read, so several partial reads cannot
        // stretch the wait past the limit.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (pending.size() < n) {
            // TLS can already hold decrypted bytes that the socket no longer shows as readable.
            // Polling then would wait for data that has already arrived, so poll is skipped while
            // SSL_pending reports buffered bytes.
            if (ssl == nullptr || SSL_pending(ssl) == 0) {
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return false;
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            }
            char chunk[65536];
            int got = ssl != nullptr ? SSL_read(ssl, chunk, sizeof chunk)
                                     : static_cast<int>(recv(fd, chunk, sizeof chunk, 0));
            // Zero or a negative count means the peer closed or an error occurred; pending keeps
            // whatever arrived before that.
            if (got <= 0) return false;
            pending.append(chunk, static_cast<size_t>(got));
        }
        return true;
    }

    // Removes the first n buffered bytes and returns them, so later reads continue right after a
    // consumed frame or handshake.
    std::string Take(size_t n)
    {
        std::string out = pending.substr(0, n);
        pending.erase(0, n);
        return out;
    }

    bool Upgrade()
    {
        // The key is fixed, so the server's accept value is fixed too. The reply below must match
        // the expected 101 response byte for byte, including header order and spelling.
        if (!connected || !Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"))
            return false;
        const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
        return Fill(answer.size()) && Take(answer.size()) == answer;
    }

    struct Frame {
        std::string header, payload;
    };
    // Parses a server frame, which carries no mask. A 7-bit length of 126 means a 2-byte extended
    // length and 127 means an 8-byte one, so the header is 2, 4 or 10 bytes. Nothing is taken from
    // pending until the whole frame is buffered, so a timeout leaves the stream aligned on the
    // frame start.
    bool ReadFrame(Frame& frame, std::chrono::milliseconds limit = 10s)
    {
        if (!Fill(2, limit)) return false;
        size_t headerSize = 2;
        uint64_t length = static_cast<unsigned char>(pending[1]) & 0x7F;
        if (length == 126)
            headerSize = 4;
        else if (length == 127)
            headerSize = 10;
        if (!Fill(headerSize, limit)) return false;
        if (headerSize > 2) {
            length = 0;
            for (size_t i = 2; i < headerSize; ++i)
                length = (length << 8) | static_cast<unsigned char>(pending[i]);
        }
        if (!Fill(headerSize + length, limit)) return false;
        frame.header = Take(headerSize);
        frame.payload = Take(length);
        return true;
    }

    // Builds a masked client text frame with FIN set. Only the 7-bit and 16-bit length forms are
    // written, which covers the short requests these tests send.
    static std::string TextFrame(const std::string& payload)
    {
        std::string f;
        f += '\x81';
        if (payload.size() <= 125) {
            f += static_cast<char>(0x80 | payload.size());
        } else {
            f += static_cast<char>(0x80 | 126);
            f += static_cast<char>(payload.size() >> 8);
            f += static_cast<char>(payload.size() & 0xFF);
        }
        f += std::string(4, '\0');  // a zero mask keeps the payload readable
        return f + payload;
    }

    int fd = -1;
    SSL* ssl = nullptr;
    bool connected = false;
    std::string pending;
};

// Received messages: "len:N" answers N bytes, "latin" answers "caf\xe9",
// "to:ID:text" sends text to connection ID, anything else is echoed.
void EchoSink(std::string& msg)
{
    // When there is no '>', find returns npos and gt + 1 wraps to 0. The prefix is then empty and
    // the body is the whole message.
    size_t gt = msg.find('>');
    std::string prefix = msg.substr(0, gt + 1);
    std::string body = msg.substr(gt + 1);
    std::string reply;
    if (body.rfind("len:", 0) == 0) {
        reply = prefix + std::string(static_cast<size_t>(std::atoi(body.c_str() + 4)), 'a');
    } else if (body == "latin") {
        reply = prefix + "caf\xe9";
    } else if (body.rfind("to:", 0) == 0) {
        size_t colon = body.find(':', 3);
        // "to:7:hi" yields "Skt=7>hi", which the server routes to connection 7 rather than back to
        // the sender.
        reply = "Skt=" + body.substr(3, colon - 3) + ">" + body.substr(colon + 1);
    } else {
        reply = msg;
    }
    PostMessageToWebServer(reply);
}

// The bool parameter selects TLS; each test runs once over a plain listener and once over a TLS
// listener.
class ListenerTest : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite()
    {
        // The TLS listener's identity comes from a file made here, before any thread reads the environment.
        identityDir = std::filesystem::temp_directory_path() / ("tarn-unit-" + std::to_string(getpid()));
        std::filesystem::create_directories(identityDir);
        std::string identity = (identityDir / "identity.pem").string();
        // One PEM file holds both certificate and key, so both variables point at the same path.
        ASSERT_TRUE(EnsureSelfSignedIdentity(identity));
        setenv("TARN_TLS_CERT", identity.c_str(), 1);
        setenv("TARN_TLS_KEY", identity.c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        unsetenv("TARN_TLS_CERT");
        unsetenv("TARN_TLS_KEY");
        std::filesystem::remove_all(identityDir);
    }

    void SetUp() override
    {
        secure = GetParam();
        SetTestInstanceSink(EchoSink);
        // Port 0 lets the system pick a free port. The real port is read back through LocalPort
        // once the listener has bound.
        server = new WebSocketServer(0, secure, "127.0.0.1");
        WSServer = secure ? nullptr : server;
        WSSServer = secure ? server : nullptr;
        // Taking the listener's lock orders the assignments above before every
        // session thread, which the listener starts under the same lock.
        server->SessionCount();
        ASSERT_TRUE(WaitUntil([&] { return server->LocalPort() > 0; }));
        port = server->LocalPort();
        if (secure) {
            clientContext = SSL_CTX_new(TLS_client_method());
            // The identity is self-signed, so the test client skips certificate verification.
            SSL_CTX_set_verify(clientContext, SSL_VERIFY_NONE, nullptr);
        }
    }

    void TearDown() override
    {
        // StopSoftwareAgent must clear both global listener pointers; the checks below verify that
        // teardown did so.
        StopSoftwareAgent();
        EXPECT_EQ(WSServer, nullptr);
        EXPECT_EQ(WSSServer, nullptr);
        SetTestInstanceSink(nullptr);
        if (clientContext != nullptr) SSL_CTX_free(clientContext);
    }

    std::unique_ptr<Client> Connect()
    {
        auto c = std::make_unique<Client>(port, clientContext);
        EXPECT_TRUE(c->Upgrade());
        return c;
    }

    static inline std::filesystem::path identityDir;
    // Guards the id list filled by sinks that run on session threads while the test thread reads
    // it.
    static inline std::mutex idLock;
    bool secure = false;
    WebSocketServer* server = nullptr;
    SSL_CTX* clientContext = nullptr;
    int port = 0;
};

TEST_P(ListenerTest, OutgoingFramesUseAllLengthFormsAndUtf8)
{
    auto c = Connect();
    struct Case {
        std::string request;
        std::string header;
        size_t payloadSize;
    };
    // 125 still fits the 7-bit length field. 200 needs the 16-bit extended form. 70000 exceeds
    // 65535 and needs the 64-bit form. "latin" makes the sink reply with 4 Latin-1 bytes, which
    // the server sends as 5 bytes of UTF-8.
    const Case cases[] = {
        {"len:125", "\x81\x7d", 125},
        {"len:200", std::string("\x81\x7e\x00\xc8", 4), 200},
        {"len:70000", std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10), 70000},
        {"latin", "\x81\x05", 5},
    };
    for (const auto& k : cases) {
        ASSERT_TRUE(c->Send(Client::TextFrame(k.request)));
        Client::Frame f;
        ASSERT_TRUE(c->ReadFrame(f)) << k.request;
        EXPECT_EQ(f.header, k.header) << k.request;
        EXPECT_EQ(f.payload.size(), k.payloadSize) << k.request;
    }
    ASSERT_TRUE(c->Send(Client::TextFrame("latin")));
    Client::Frame f;
    ASSERT_TRUE(c->ReadFrame(f));
    // 0xE9 must arrive as its two-byte UTF-8 encoding.
    EXPECT_EQ(f.payload, "caf\xc3\xa9");
}

TEST_P(ListenerTest, MessagesReachOnlyTheAddressedConnection)
{
    std::vector<int> ids;
    SetTestInstanceSink([&ids](std::string& msg) {
        std::lock_guard<std::mutex> hold(idLock);
        // Skips the four-character "Skt=" prefix to read the sender's connection id.
        ids.push_back(std::atoi(msg.c_str() + 4));
        EchoSink(msg);
    });
    auto a = Connect();
    auto b = Connect();
    Client::Frame f;
    // Each reply is read before the next client sends, so ids[0] is certainly a's id and ids[1]
    // b's.
    a->Send(Client::TextFrame("hello a"));
    ASSERT_TRUE(a->ReadFrame(f));
    b->Send(Client::TextFrame("hello b"));
    ASSERT_TRUE(b->ReadFrame(f));
    int idA, idB;
    {
        std::lock_guard<std::mutex> hold(idLock);
        ASSERT_EQ(ids.size(), 2u);
        idA = ids[0];
        idB = ids[1];
    }
    ASSERT_NE(idA, idB);

    a->Send(Client::TextFrame("to:" + std::to_string(idB) + ":for b only"));
    ASSERT_TRUE(b->ReadFrame(f));
    EXPECT_EQ(f.payload, "for b only");
    // A short wait with no frame shows that the routed message was not echoed back to the sender.
    EXPECT_FALSE(a->ReadFrame(f, 300ms));

    struct Case {
        std::string msg;
        int result;
    };
    // PostMessageToWebServer returns 1 only for an exact "Skt=" prefix naming a live connection.
    // Case differences, leading spaces and unknown ids return 0.
    const Case cases[] = {
        {"Skt=" + std::to_string(idA) + ">direct", 1},
        {"Skt=" + std::to_string(idA), 1},  // known connection, nothing to send
        {"skt=" + std::to_string(idA) + ">lower case", 0},
        {" Skt=" + std::to_string(idA) + ">leading space", 0},
        {"Skt=99999>nobody", 0},
    };
    for (const auto& k : cases) {
        std::string msg = k.msg;
        EXPECT_EQ(PostMessageToWebServer(msg), k.result) << k.msg;
    }
    ASSERT_TRUE(a->ReadFrame(f));
    EXPECT_EQ(f.payload, "direct");
    // Of the cases above, only "direct" carries text, so a second frame would mean a rejected
    // message leaked through.
    EXPECT_FALSE(a->ReadFrame(f, 300ms)) << "only the one addressed message arrives";
    SetTestInstanceSink(EchoSink);
}

TEST_P(ListenerTest, FramesFromManyThreadsDoNotInterleave)
{
    std::atomic<int> id{-1};
    // This sink never replies, so the only frames the client receives are the ones posted below;
    // the "noise" messages merely store the same id again.
    SetTestInstanceSink([&id](std::string& msg) { id = std::atoi(msg.c_str() + 4); });
    auto c = Connect();
    c->Send(Client::TextFrame("hello"));
    ASSERT_TRUE(WaitUntil([&] { return id.load() >= 0; }));

    const int threads = 4, perThread = 40;
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            std::string msg =
                "Skt=" + std::to_string(id.load()) + ">" + std::string(3000 + t * 20000, static_cast<char>('A' + t));
            for (int i = 0; i < perThread; ++i)
                PostMessageToWebServer(msg);
        });
    }
    // Meanwhile the session keeps reading: on TLS its reads share the TLS object with the writers.
    std::thread chatter([&] {
        for (int i = 0; i < 20; ++i) {
            c->Send(Client::TextFrame("noise"));
            std::this_thread::sleep_for(5ms);
        }
    });
    int counts[threads] = {};
    // 4 threads × 40 messages = 160 frames, each one checked before the next is read.
    for (int n = 0; n < threads * perThread; ++n) {
        Client::Frame f;
        ASSERT_TRUE(c->ReadFrame(f)) << n;
        ASSERT_FALSE(f.payload.empty());
        int t = f.payload[0] - 'A';
        ASSERT_TRUE(t >= 0 && t < threads);
        ASSERT_EQ(f.payload.size(), static_cast<size_t>(3000 + t * 20000));
        ASSERT_EQ(f.payload.find_first_not_of(f.payload[0]), std::string::npos) << "interleaved frame";
        ++counts[t];
    }
    for (auto& s : senders)
        s.join();
    chatter.join();
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(counts[t], perThread);
    SetTestInstanceSink(EchoSink);
}

TEST_P(ListenerTest, ClosedConnectionsAreSwept)
{
    {
        auto a = Connect();
        auto b = Connect();
        ASSERT_TRUE(WaitUntil([&] { return server->SessionCount() == 2; }));
        // A masked close frame with an empty payload and a zero mask. The server must answer with
        // an unmasked empty close and drop the session.
        a->Send(std::string("\x88\x80\0\0\0\0", 6));
        Client::Frame f;
        ASSERT_TRUE(a->ReadFrame(f));
        EXPECT_EQ(f.header, std::string("\x88\x00", 2));
        ASSERT_TRUE(WaitUntil([&] { return server->SessionCount() == 1; }));
    }
    // Dropped without a close frame: end of stream ends the session too.
    EXPECT_TRUE(WaitUntil([&] { return server->SessionCount() == 0; }));
}

TEST_P(ListenerTest, ShutdownWhileClientsAndSendersAreBusy)
{
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(Connect());
    ASSERT_TRUE(WaitUntil([&] { return server->SessionCount() == 3; }));
    std::atomic<bool> stop{false};
    std::atomic<int> afterwards{0};
    std::thread sender([&] {
        // Sockets ids of the clients are small numbers; aim at a range of them.
        for (int round = 0; !stop.load() && round < 100000; ++round) {
            for (int id = 3; id < 64; ++id) {
                std::string msg = "Skt=" + std::to_string(id) + ">" + std::string(2000, 'x');
                PostMessageToWebServer(msg);
            }
        }
        std::string msg = "Skt=3>late";
        // Adding 1 keeps 0 meaning "not yet set". The expected value of 1 means the post after
        // shutdown returned 0.
        afterwards = PostMessageToWebServer(msg) + 1;
    });
    for (auto& c : clients)
        c->Send(Client::TextFrame("busy"));
    std::this_thread::sleep_for(100ms);
    // Shutdown happens while sessions are reading and the sender thread is still posting; the test
    // passes only if nothing crashes or hangs.
    StopSoftwareAgent();
    stop = true;
    sender.join();
    EXPECT_EQ(afterwards.load(), 1) << "nothing is delivered once the listeners are gone";
    for (auto& c : clients) {
        Client::Frame f;
        // Drains anything still in flight until a read fails or 2 s pass with no frame.
        while (c->ReadFrame(f, 2s)) {}
    }
}

TEST_P(ListenerTest, RealClientLibraryReadsLongAndLatin1Messages)
{
    // Drives the websockets Python package against the listener. It covers a 64-bit-length reply,
    // Latin-1 conversion, and the server reading a real masked 9000-byte client frame that the
    // sink echoes. max_size=None lifts the library's message size limit.
    const char* script = R"PY(
import asyncio, ssl, sys, websockets
async def main(url):
    ctx = None
    if url.startswith("wss"):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
    async with websockets.connect(url, ssl=ctx, max_size=None, open_timeout=20) as ws:
        await ws.send("len:70000"); a = await ws.recv()
        await ws.send("latin"); b = await ws.recv()
        await ws.send("x" * 9000); c = await ws.recv()
    assert a == "a" * 70000, len(a)
    assert b == "caf\u00e9", repr(b)
    assert c == "x" * 9000
    print("ok")
asyncio.run(main(sys.argv[1]))
)PY";
    // The script is written into the suite's temporary directory, which TearDownTestSuite removes.
    std::string path = (identityDir / "peer.py").string();
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(script, f);
    std::fclose(f);
    std::string url = std::string(secure ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port);
    // stderr is merged into the captured output, so a Python traceback appears in the failure
    // message.
    std::string command = "/usr/bin/python3 " + path + " " + url + " 2>&1";
    FILE* peer = popen(command.c_str(), "r");
    ASSERT_NE(peer, nullptr);
    std::string output;
    char line[512];
    while (std::fgets(line, sizeof line, peer) != nullptr)
        output += line;
    int status = pclose(peer);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "ok\n");
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ListenerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

TEST(ListenerBind, BusyPortIsRetriedAndStopEndsTheRetry)
{
    // A bound but non-listening socket on an ephemeral loopback port keeps that port busy for the
    // server under test.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t size = sizeof local;
    // Port 0 was requested, so the assigned port is read back here.
    getsockname(holder, reinterpret_cast<sockaddr*>(&local), &size);
    const int port = ntohs(local.sin_port);
    {
        WebSocketServer server(port, false, "127.0.0.1");
        std::this_thread::sleep_for(300ms);
        // The server cannot bind yet reports itself running, because it keeps retrying.
        EXPECT_FALSE(server.IsBound());
        EXPECT_TRUE(server.IsRunning());
    }  // destroyed while retrying: must not hang
    // The port is released only after the server is gone, so the retry can never succeed during
    // the test.
    close(holder);
}

}  // namespace

// The HTTP client: its response parser fed in odd pieces, and the exact bytes
// it sends to real loopback peers (heads, cookies, redirects, refusals).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CorvaneAPI/Config.h"
#include "CorvaneAPI/Http.h"
#include "CorvaneAPI/Reports.h"
#include "CorvaneAPI/Utils.h"
#include "CorvaneAPI/Server.h"
#include "CorvaneAPI/NetInterface.h"
#include "CorvaneAPI/SessionState.h"
#include "LoopbackPeer.h"

namespace {

// Record kept by the body handler: how many times it was called and everything it was given, in
// order.
struct Collected {
    int calls = 0;
    std::string body;
};

// Body handler with the signature the session expects. It appends each piece to the Collected
// passed as user data and returns the length it was given.
long Collect(const char* data, int length, void* userData, HTTP_SESSION*)
{
    auto* c = static_cast<Collected*>(userData);
    c->calls++;
    c->body.append(data, static_cast<size_t>(length));
    return length;
}

std::string Response(int code, const std::string& headers, const std::string& body)
{
    return "HTTP/1.1 " + std::to_string(code) + " X\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Config store in a private directory, so no test touches the working directory.
class HttpClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces XXXXXX with a unique suffix and creates the directory, and the test
        // fails if it cannot.
        char templ[] = "/tmp/tarn-http-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        // The data directory is set before the config is loaded, so the config store lives in the
        // temporary directory.
        SetDataDirectory(dir_.c_str());
        ZEZELoadConfig(nullptr);
    }
    void TearDown() override
    {
        // The proxy test writes the config, so corvane.cfg is removed first; rmdir only succeeds
        // on an empty directory.
        std::string cfg = dir_ + "/corvane.cfg";
        unlink(cfg.c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
};

// The three header lines every request carries, in this order, between the request line and Host.
// The exact-byte comparisons below depend on this text.
const std::string kHeadTail = "Accept: */*\r\nAccept-Language: en-us\r\nUser-Agent: Mozilla/4.0 (Corvane)\r\n";

TEST(HttpParser, OddChunkSizesGiveTheSameResult)
{
    // The head is 110 bytes, so the whole response is 3110 bytes.
    const std::string body(3000, 'b');
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                 "Set-Cookie: uid=zz9; path=/\r\nContent-Length: 3000\r\n\r\n" +
                                 body;
    for (bool buffer : {false, true}) {
        // The pieces break the head at every kind of point, including inside CRLF pairs and header
        // names. With 513-byte pieces, for example, the 3110 bytes arrive as six full pieces and a
        // last piece of 32.
        for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, size_t{513}, response.size()}) {
            Collected got;
            HTTP_SESSION* s = NewHTTPSession("parser.test", Collect, &got, nullptr);
            if (buffer) s->flags |= HTTP_BUFFER_MODE;
            for (size_t at = 0; at < response.size(); at += chunk)
                HttpProcessData(s, response.data() + at, static_cast<int>(std::min(chunk, response.size() - at)));
            SCOPED_TRACE(testing::Message() << "chunk " << chunk << (buffer ? " buffer" : " stream"));
            EXPECT_EQ(s->resultCode, 200);
            // octetStream comes from the application/octet-stream Content-Type.
            EXPECT_TRUE(s->octetStream);
            EXPECT_TRUE(s->flags & HTTP_COMPLETE);
            // totalReceived counts the head as well as the body, so it equals the whole 3110
            // bytes.
            EXPECT_EQ(s->totalReceived, static_cast<int>(response.size()));
            EXPECT_EQ(got.body, body);
            if (buffer) {
                // In buffer mode the whole body is handed over in a single call, however it
                // arrived.
                EXPECT_EQ(got.calls, 1);
            }
            DeleteHTTPSession(s);
        }
    }
    // The uid from Set-Cookie is stored under the server name and outlives every session that was
    // deleted.
    EXPECT_EQ(GetUidFromServer("parser.test"), "zz9");
}

TEST(HttpParser, BodyDeliveryRules)
{
    // The rows show the delivery rules. A zero Content-Length completes at the end of the head.
    // Error statuses deliver no body in buffer mode but stream it in chunk mode. Without a length
    // the response never completes: buffer mode holds the body back, while chunk mode passes it
    // on. Bytes past the length are dropped, and HTTP/1.0 with bare LF line ends is accepted.
    struct Case {
        const char* name;
        std::string response;
        bool buffer;
        int calls;
        std::string body;
        bool complete;
    } cases[] = {
        {"zero length completes at the header", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, 0, "", true},
        {"error status delivers nothing in buffer mode", Response(404, "", "missing"), true, 0, "", true},
        {"error status streams in chunk mode", Response(500, "", "oops"), false, 1, "oops", true},
        {"no length: never complete in buffer mode", "HTTP/1.1 200 OK\r\n\r\nabc", true, 0, "", false},
        {"no length: chunk mode streams", "HTTP/1.1 200 OK\r\n\r\nabc", false, 1, "abc", false},
        {"bytes past the length are not body", Response(200, "", "12345") + "EXTRA", false, 1, "12345", true},
        {"bare LF line ends", "HTTP/1.0 201 Made\nContent-Length: 2\n\nok", true, 1, "ok", true},
    };
    for (const auto& c : cases) {
        Collected got;
        HTTP_SESSION* s = NewHTTPSession("rules.test", Collect, &got, nullptr);
        if (c.buffer) s->flags |= HTTP_BUFFER_MODE;
        HttpProcessData(s, c.response.data(), static_cast<int>(c.response.size()));
        EXPECT_EQ(got.calls, c.calls) << c.name;
        EXPECT_EQ(got.body, c.body) << c.name;
        // flags is a bit set, so the complete bit is turned into a bool before comparing.
        EXPECT_EQ((s->flags & HTTP_COMPLETE) != 0, c.complete) << c.name;
        DeleteHTTPSession(s);
    }
}

TEST(HttpParser, OverlongHeaderLinesAreCutAndLocationOnlyCountsForRedirects)
{
    // No handler and no user data: the parse must still work, because the body is empty.
    HTTP_SESSION* s = NewHTTPSession("long.test", nullptr, nullptr, nullptr);
    // A 5000-character header line must not stop the parse; the Content-Length after it is still
    // read, since the response completes.
    std::string response = "HTTP/1.1 200 OK\r\nLocation: http://elsewhere/x\r\nX-Long: " + std::string(5000, 'L') +
                           "\r\nContent-Length: 0\r\n\r\n";
    HttpProcessData(s, response.data(), static_cast<int>(response.size()));
    EXPECT_TRUE(s->flags & HTTP_COMPLETE);
    // On a 200 the Location header is ignored.
    EXPECT_TRUE(s->location.empty());
    DeleteHTTPSession(s);

    s = NewHTTPSession("long.test", nullptr, nullptr, nullptr);
    response = "HTTP/1.1 302 Found\r\nLocation:   http://other.host/p?q=1\r\nContent-Length: 0\r\n\r\n";
    HttpProcessData(s, response.data(), static_cast<int>(response.size()));
    // The spaces after the colon are skipped and the scheme is dropped, leaving one slash before
    // the host. locationAbsolute marks that the target names a server.
    EXPECT_EQ(s->location, "/other.host/p?q=1");
    EXPECT_TRUE(s->locationAbsolute);
    DeleteHTTPSession(s);
}

TEST(HttpParser, UnsafeUidValuesAreNotStored)
{
    // The rows are a value with control bytes, an empty value and one containing a double quote.
    for (const char* line :
         {"Set-Cookie: uid=\x01\x02; path=/\r\n", "Set-Cookie: uid=; path=/\r\n", "Set-Cookie: uid=a\"b\r\n"}) {
        HTTP_SESSION* s = NewHTTPSession("cookie.test", nullptr, nullptr, nullptr);
        std::string response = std::string("HTTP/1.1 200 OK\r\n") + line + "Content-Length: 0\r\n\r\n";
        HttpProcessData(s, response.data(), static_cast<int>(response.size()));
        DeleteHTTPSession(s);
        // A name used by no other test keeps earlier uids out of this check.
        EXPECT_EQ(GetUidFromServer("cookie.test"), "") << line;
    }
}

TEST(HttpUrl, IncludesServerAndPortSplit)
{
    // A leading "//" or a bare dotted name counts as naming a server. A leading single slash is a
    // path, and empty text names no server.
    EXPECT_TRUE(URLIncludesServer("//other.host/p"));
    EXPECT_TRUE(URLIncludesServer("www.x.com"));
    EXPECT_FALSE(URLIncludesServer("/path/file.txt"));
    EXPECT_FALSE(URLIncludesServer(""));
    struct Case {
        const char* in;
        const char* host;
        int port;
    } cases[] = {{"srv:8080", "srv", 8080}, {"srv:abc", "srv", 80}, {"srv", "srv", 80}, {"srv:", "srv", 80}};
    for (const auto& c : cases) {
        std::string host;
        int port = -1;
        SplitServerAndPort(c.in, host, port);
        EXPECT_EQ(host, c.host) << c.in;
        EXPECT_EQ(port, c.port) << c.in;
    }
}

TEST_F(HttpClient, GetSendsTheExactHeadAndReturnsTheBody)
{
    loopback::HttpPeer peer({Response(200, "", "hello")});
    Collected got;
    const std::string server = "127.0.0.1:" + std::to_string(peer.port());
    // The path "x/y" has no leading slash; the request line shows that one is added.
    EXPECT_EQ(HttpGetOptBuffer(server.c_str(), "x/y", Collect, &got, true, nullptr), 200);
    EXPECT_EQ(got.body, "hello");
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The Host header carries the host without the port.
    EXPECT_EQ(requests[0], "GET /x/y HTTP/1.1\r\n" + kHeadTail + "Host: 127.0.0.1\r\n\r\n");
}

TEST_F(HttpClient, NoConnectionGivesZeroAndNoCallback)
{
    Collected got;
    // A connection that fails gives 0, and the body handler is never called.
    EXPECT_EQ(HttpGetWithPort("127.0.0.1", loopback::ClosedPort(), "/", Collect, &got), 0);
    EXPECT_EQ(got.calls, 0);
}

TEST_F(HttpClient, UidCookieFromOneResponseGoesOutWithTheNext)
{
    loopback::HttpPeer peer({Response(200, "Set-Cookie: uid=abc; path=/\r\n", "1"), Response(200, "", "2")});
    Collected got;
    // "localhost" keeps this cookie away from the other tests' server name.
    HttpGetWithPort("localhost", peer.port(), "", Collect, &got);
    HttpGetWithPort("localhost", peer.port(), "/again", Collect, &got);
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The first request goes out before any uid is known, so it has no Cookie line.
    EXPECT_EQ(requests[0].find("Cookie:"), std::string::npos);
    // An empty path is sent as "/".
    EXPECT_EQ(requests[0].rfind("GET / HTTP/1.1\r\n", 0), 0u);
    // The cookie goes out on its own line, after Host.
    EXPECT_EQ(requests[1], "GET /again HTTP/1.1\r\n" + kHeadTail + "Host: localhost\r\nCookie: uid=abc\r\n\r\n");
}

TEST_F(HttpClient, RedirectToAnotherServerIsFollowed)
{
    loopback::HttpPeer target({Response(200, "", "landed")});
    loopback::HttpPeer origin(
        {Response(302, "Location: http://127.0.0.1:" + std::to_string(target.port()) + "/p?q=1\r\n", "")});
    Collected got;
    HttpStats stats{};
    // stats receives the count of redirects that were followed.
    EXPECT_EQ(HttpGetWithPortOptBuffer("127.0.0.1", origin.port(), "start", Collect, &got, true, &stats, 0), 200);
    EXPECT_EQ(got.body, "landed");
    EXPECT_EQ(stats.redirects, 1);
    ASSERT_EQ(target.requests().size(), 1u);
    // The new request keeps the path and query from the Location header.
    EXPECT_EQ(target.requests()[0].rfind("GET /p?q=1 HTTP/1.1\r\n", 0), 0u);
}

TEST_F(HttpClient, RelativeRedirectStaysOnTheSameServer)
{
    // A path such as "/index.html" names a file, not a host.
    loopback::HttpPeer peer({Response(301, "Location: /index.html\r\n", ""), Response(200, "", "page")});
    Collected got;
    EXPECT_EQ(HttpGetWithPort("127.0.0.1", peer.port(), "/", Collect, &got), 200);
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].rfind("GET /index.html HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(got.body, "page");
}

TEST_F(HttpClient, RedirectsThatAreNotFollowed)
{
    struct Case {
        const char* location;
    } cases[] = {{"https://127.0.0.1/secure"}, {"ftp://127.0.0.1/file"}};
    for (const auto& c : cases) {
        loopback::HttpPeer peer({Response(302, std::string("Location: ") + c.location + "\r\n", "")});
        Collected got;
        // The 302 itself is returned, the peer sees one request, and the handler never runs.
        EXPECT_EQ(HttpGetWithPort("127.0.0.1", peer.port(), "/", Collect, &got), 302) << c.location;
        EXPECT_EQ(peer.requests().size(), 1u) << c.location;
        EXPECT_EQ(got.calls, 0);
    }
}

TEST_F(HttpClient, RedirectLoopStopsAfterFiveFollows)
{
    loopback::HttpPeer peer({Response(302, "Location: /again\r\n", "")});
    Collected got;
    EXPECT_EQ(HttpGetWithPort("127.0.0.1", peer.port(), "/", Collect, &got), 302);
    // Every answer is the same 302, so the client makes one request and follows five more, six in
    // all, and then returns the last 302.
    EXPECT_EQ(peer.requests().size(), 6u);
}

TEST_F(HttpClient, OutsideTextCannotAddHeaderLines)
{
    loopback::HttpPeer peer({Response(200, "", "")});
    // The paths hold a CRLF with a header line, a space followed by a second request line, and
    // non-ASCII bytes with characters not allowed in a path.
    const char* paths[] = {"a\r\nX-Injected: 1", "a b HTTP/1.0\r\n\r\nGET /", "caf\xc3\xa9<>\"{}|\\^`"};
    for (const char* path : paths)
        HttpGetWithPort("127.0.0.1", peer.port(), path, nullptr, nullptr);
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 3u);
    // CR, LF and space become %0D, %0A and %20; each byte above 0x7F and each reserved character
    // is written as %XX in upper-case hex.
    EXPECT_EQ(requests[0].rfind("GET /a%0D%0AX-Injected:%201 HTTP/1.1\r\n", 0), 0u) << requests[0];
    EXPECT_EQ(requests[1].rfind("GET /a%20b%20HTTP/1.0%0D%0A%0D%0AGET%20/ HTTP/1.1\r\n", 0), 0u) << requests[1];
    EXPECT_EQ(requests[2].rfind("GET /caf%C3%A9%3C%3E%22%7B%7D%7C%5C%5E%60 HTTP/1.1\r\n", 0), 0u) << requests[2];
    for (const auto& r : requests) {
        EXPECT_EQ(r.find("\r\nX-Injected"), std::string::npos);
        // Each request has exactly one blank line, at its very end.
        EXPECT_EQ(r.find("\r\n\r\n"), r.size() - 4);  // one head, ending once
    }

    // Host names never get that far.
    for (const char* host : {"127.0.0.1\r\nX-Injected: 1", "127.0.0.1 x", "user@127.0.0.1", "127.0.0.1/x"}) {
        EXPECT_EQ(FormatGetRequest(host, 80, "/"), nullptr) << host;
        EXPECT_EQ(FormatPostRequest(host, 80, "/", 1), nullptr) << host;
        EXPECT_EQ(HttpGetWithPort(host, peer.port(), "/", nullptr, nullptr), 0) << host;
    }
    EXPECT_EQ(peer.requests().size(), 3u);
}

TEST_F(HttpClient, RedirectTargetIsEncodedToo)
{
    loopback::HttpPeer peer({Response(302, "Location: /a b\r\n", ""), Response(200, "", "")});
    HttpGetWithPort("127.0.0.1", peer.port(), "/", nullptr, nullptr);
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The Location from the redirect is encoded the same way as a path the caller gives.
    EXPECT_EQ(requests[1].rfind("GET /a%20b HTTP/1.1\r\n", 0), 0u);
}

// text holds the body going out and, after CollectPostReply, the reply coming back. The two
// counters record how many times each mode of WriteBody is used.
struct PostBody {
    std::string text;
    int lengthCalls = 0;
    int writeCalls = 0;
};

// Called with a null socket, it reports the body length for Content-Length; called with a socket,
// it writes the body. It returns whatever SendToSock returns.
int WriteBody(SOCK* socket, void* userData)
{
    auto* body = static_cast<PostBody*>(userData);
    if (!socket) {
        body->lengthCalls++;
        return static_cast<int>(body->text.size());
    }
    body->writeCalls++;
    return SendToSock(socket, body->text.data(), static_cast<int>(body->text.size()));
}

// Replaces text with the reply, so after a post text no longer holds the body that was sent.
long CollectPostReply(const char* data, int length, void* userData, HTTP_SESSION*)
{
    static_cast<PostBody*>(userData)->text.assign(data, static_cast<size_t>(length));
    return length;
}

// The report bodies of the speed and capacity tests are posted through
// HttpPost directly; their header must show the signal level read at posting,
// not whatever an earlier report latched.
int WriteWifiPiece(SOCK* socket, void* userData)
{
    auto* body = static_cast<PostBody*>(userData);
    if (!socket) {
        // In the length call the piece is formatted once, and the write call sends that same text,
        // so the length and the body always agree.
        char piece[128];
        AddWiFiInfoToString(piece, sizeof piece);
        body->text = piece;
        return static_cast<int>(body->text.size());
    }
    return SendToSock(socket, body->text.data(), static_cast<int>(body->text.size()));
}

TEST_F(HttpClient, PostLatchesTheWifiSignalBeforeTheBodyIsFormatted)
{
    // A value no real reading gives, latched beforehand so that a body formatted from the old
    // latch would show it.
    const int stale = -12345;
    SetLatchedWifiSignal({true, stale, stale});
    loopback::HttpPeer peer({Response(200, "", "")});
    PostBody body;
    const std::string server = "127.0.0.1:" + std::to_string(peer.port());
    EXPECT_EQ(HttpPost(server.c_str(), "vantor/VantorServer/report", WriteWifiPiece, nullptr, &body, nullptr), 200);
    // The body must not contain the stale value, so the post latches a new reading before it asks
    // for the length.
    EXPECT_EQ(body.text.find(std::to_string(stale)), std::string::npos) << body.text;
    int signal = 0, quality = 0;
    // GetWiFiRssi returns 0 when a wireless reading exists, and the latch's read flag must match
    // that.
    const bool wireless = GetWiFiRssi(&signal, &quality) == 0;
    EXPECT_EQ(GetLatchedWifiSignal().read, wireless);
    if (!wireless) {
        // With no wireless reading the piece is empty.
        EXPECT_EQ(body.text, "");
    }
}

TEST_F(HttpClient, PostWritesTheBodyAfterTheExactHead)
{
    loopback::HttpPeer peer({Response(200, "", "id=42")});
    PostBody body{"k=v&x=1"};
    const std::string server = "127.0.0.1:" + std::to_string(peer.port());
    EXPECT_EQ(HttpPost(server.c_str(), "vantor/VantorServer/report", WriteBody, CollectPostReply, &body, nullptr), 200);
    // The length is asked for once and the body is written once.
    EXPECT_EQ(body.lengthCalls, 1);
    EXPECT_EQ(body.writeCalls, 1);
    EXPECT_EQ(body.text, "id=42");
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Content-Length 7 is the size of "k=v&x=1", and the body follows the head in the same
    // captured request.
    EXPECT_EQ(requests[0], "POST /vantor/VantorServer/report HTTP/1.1\r\n" + kHeadTail +
                               "Host: 127.0.0.1\r\nContent-type: text/plain\r\nContent-Length: 7\r\n\r\nk=v&x=1");
}

TEST_F(HttpClient, WholeRequestTimeLimitEndsAStalledResponse)
{
    std::atomic<bool> release{false};
    // The handler reads the head and sends a head promising 100 bytes but only 9 body bytes. It
    // then keeps the connection open for up to 5 s (500 sleeps of 10 ms) or until release is set.
    loopback::Server staller([&](int fd, int) {
        loopback::ReadUntil(fd, "\r\n\r\n");
        loopback::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly-some");
        for (int i = 0; i < 500 && !release; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    Collected got;
    auto start = std::chrono::steady_clock::now();
    // The last argument is the whole-request limit in ms.
    int code = HttpGetWithPortOptBuffer("127.0.0.1", staller.port(), "/", Collect, &got, true, nullptr, 400);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Setting release lets the handler stop now instead of waiting out its full 5 s.
    release = true;
    // The status from the head is still returned after the limit ends the request.
    EXPECT_EQ(code, 200);
    EXPECT_EQ(got.calls, 0);  // incomplete body is never handed over
    // 350 ms leaves slack for timer granularity, and 4000 ms stays well short of the handler's 5 s
    // hold.
    EXPECT_GE(ms, 350);
    EXPECT_LT(ms, 4000);
}

TEST_F(HttpClient, HttpSessionKeepsTheBody)
{
    loopback::HttpPeer peer({Response(200, "", "version=5"), Response(404, "", "no")});
    const std::string server = "127.0.0.1:" + std::to_string(peer.port());
    HttpSession session;
    // Get takes the server both as std::string and as a C string.
    EXPECT_EQ(session.Get(server, "/v.txt"), 200);
    ASSERT_NE(session.GetContent(), nullptr);
    // The content is NUL-terminated, and its length (9) excludes the terminator.
    EXPECT_STREQ(session.GetContent(), "version=5");
    EXPECT_EQ(session.GetContentLength(), 9);
    EXPECT_EQ(session.Get(server.c_str(), "/gone"), 404);
    // After a 404 the earlier content is gone and the "no" body is not kept; result holds the last
    // status.
    EXPECT_EQ(session.GetContent(), nullptr);
    EXPECT_EQ(session.result, 404);
}

TEST_F(HttpClient, FetchingATicketMarksTheProcessAsTicketClient)
{
    loopback::HttpPeer peer({Response(200, "", "t=1")});
    const std::string server = "127.0.0.1:" + std::to_string(peer.port());
    HttpSession session;
    EXPECT_EQ(session.Get(server, "/vantor/ticket?x=1"), 200);
    // A Get on this path leaves IsAppletOrRA true afterwards.
    EXPECT_TRUE(IsAppletOrRA());
}

// The proxy gets the absolute form and its credentials; nothing else does.
TEST_F(HttpClient, ProxyGetsAbsoluteFormAndOnlyProxyCredentials)
{
    loopback::HttpPeer proxy({Response(200, "", "via proxy"), Response(200, "", "posted")});
    // A full-size image held as uint32_t for alignment. Only the live part is copied from the
    // current config and the rest stays zero. The image is then read as HBRAConfig and gets the
    // proxy fields before it is written back.
    std::vector<uint32_t> image(CFG_FILE_SIZE / 4, 0);
    std::memcpy(image.data(), ZEZEGetConfig(), CFG_LIVE_SIZE);
    auto* cfg = reinterpret_cast<HBRAConfig*>(image.data());
    std::snprintf(cfg->proxyServer, sizeof cfg->proxyServer, "127.0.0.1");
    cfg->proxyPort = static_cast<uint16_t>(proxy.port());
    std::snprintf(cfg->proxyUser, sizeof cfg->proxyUser, "user");
    std::snprintf(cfg->proxyPassword, sizeof cfg->proxyPassword, "pass");
    ASSERT_TRUE(ZEZEWriteCfg(image.data()));

    Collected got;
    // "srv" is never resolved; the request goes to the proxy set in the config.
    EXPECT_EQ(HttpGetOptBuffer("srv", "path", Collect, &got, true, nullptr), 200);
    EXPECT_EQ(got.body, "via proxy");
    PostBody body{"b"};
    EXPECT_EQ(HttpPostWithPort("srv", 0, "r", WriteBody, CollectPostReply, &body, nullptr), 200);
    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The GET request line carries an explicit ":80". The Proxy-Authorization value is the Basic
    // credential built from the user and password written above.
    EXPECT_EQ(requests[0], "GET http://srv:80/path HTTP/1.1\r\n" + kHeadTail +
                               "Host: srv\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
    // The POST was given port 0, and its absolute form has no port.
    EXPECT_EQ(requests[1].rfind("POST http://srv/r HTTP/1.1\r\n", 0), 0u);
    for (const auto& r : requests) {
        // The credentials go only into Proxy-Authorization, never into a plain Authorization
        // header.
        EXPECT_EQ(r.find("\r\nAuthorization:"), std::string::npos);
        EXPECT_NE(r.find("\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos);
    }
}

}  // namespace

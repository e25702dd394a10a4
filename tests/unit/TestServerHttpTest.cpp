// Request parser and routing of the test server's HTTP side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testserver/HttpServer.h"
#include "testserver/ServerOptions.h"
#include "testserver/VantorPages.h"

using tarnserver::HttpLimits;
using tarnserver::HttpRequest;
using tarnserver::HttpResponse;
using tarnserver::HttpServer;
using tarnserver::RequestParser;

namespace {

using State = RequestParser::State;

// Feeds the text in pieces of the given size and parses after each piece,
// the way a connection sees it arrive.
State ParseInPieces(RequestParser& parser, const std::string& text, size_t piece)
{
    // The state starts at NeedMore, so empty text reports that more input is wanted rather than
    // success.
    State state = State::NeedMore;
    // Set once ParseHead reports Done. After that only ParseBody is called, so the head is never
    // parsed twice.
    bool head = false;
    // Each round feeds at most `piece` bytes and the last round takes what is left. For example,
    // 10 bytes in pieces of 4 go in as 4, 4, 2.
    for (size_t at = 0; at < text.size(); at += piece) {
        parser.Feed(text.data() + at, std::min(piece, text.size() - at));
        if (!head) {
            state = parser.ParseHead();
            if (state == State::Error) return state;
            // Body parsing starts in the same round the head completes, because the piece that
            // ends the head may already carry body bytes.
            head = state == State::Done;
        }
        if (head) {
            state = parser.ParseBody();
            // Done or Error returns at once, so any bytes after a complete request stay buffered
            // in the parser.
            if (state != State::NeedMore) return state;
        }
    }
    // Reached only when the text runs out first, so the result is the last NeedMore (or NeedMore
    // from the start for empty text).
    return state;
}

TEST(TestServerRequestParser, SameResultWhateverTheSplit)
{
    // The body is exactly 11 bytes to match Content-Length, so every split must stop at its end
    // and leave nothing buffered.
    const std::string request =
        "POST /vantor/VantorServer/report?x=1 HTTP/1.1\r\nHost: srv\r\nContent-type: text/plain\r\n"
        "Content-Length: 11\r\n\r\nplugin=a&b=";
    // Sizes range from one byte at a time, which splits every CRLF pair and header name, up to a
    // single piece larger than the whole request.
    for (size_t piece : {1u, 2u, 7u, 64u, 4096u}) {
        RequestParser parser;
        ASSERT_EQ(ParseInPieces(parser, request, piece), State::Done) << piece;
        HttpRequest& r = parser.Request();
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/vantor/VantorServer/report");
        EXPECT_EQ(r.query, "x=1");
        EXPECT_EQ(r.Header("content-type"), "text/plain");  // names without case
        EXPECT_EQ(r.body, "plugin=a&b=");
        // Zero buffered bytes show that the parser took exactly the announced body and nothing
        // more.
        EXPECT_EQ(parser.Buffered(), 0u);
    }
}

TEST(TestServerRequestParser, BareLineFeedsAndLeadingBlankLines)
{
    RequestParser parser;
    // Two leading line ends come before the request line, the lines end in a bare LF, and the
    // header value has extra spaces around it that the parser trims.
    std::string text = "\r\n\nGET /a HTTP/1.0\nX:  spaced value \n\n";
    parser.Feed(text.data(), text.size());
    ASSERT_EQ(parser.ParseHead(), State::Done);
    EXPECT_EQ(parser.Request().Header("X"), "spaced value");
    EXPECT_TRUE(parser.Request().WantsClose());  // HTTP/1.0 without keep-alive
    // With neither Content-Length nor Transfer-Encoding the body is empty, so ParseBody is done at
    // once.
    EXPECT_EQ(parser.ParseBody(), State::Done);
}

TEST(TestServerRequestParser, PipelinedRequestsKeepTheirBytes)
{
    RequestParser parser;
    // Three requests arrive in one feed. The first one's 3-byte body must not swallow the next
    // request line, and the third request is cut off.
    std::string text = "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /b HTTP/1.1\r\n\r\nGET /c";
    parser.Feed(text.data(), text.size());
    ASSERT_EQ(parser.ParseHead(), State::Done);
    ASSERT_EQ(parser.ParseBody(), State::Done);
    EXPECT_EQ(parser.Request().body, "abc");
    // Next drops the finished request but keeps the unread bytes for the following ParseHead.
    parser.Next();
    ASSERT_EQ(parser.ParseHead(), State::Done);
    EXPECT_EQ(parser.Request().path, "/b");
    ASSERT_EQ(parser.ParseBody(), State::Done);
    parser.Next();
    EXPECT_EQ(parser.ParseHead(), State::NeedMore);  // "/c" is still incomplete
    // The incomplete request's bytes come back unchanged, so they can be handed on rather than
    // lost.
    EXPECT_EQ(parser.TakeBuffered(), "GET /c");
}

TEST(TestServerRequestParser, ChunkedBodies)
{
    struct Case {
        const char* body;
        State state;
        const char* decoded;
    };
    // Chunk extensions after ';' and trailer headers after the zero-size chunk are skipped.
    // Without the final chunk the parser keeps waiting. A bad size line or data not followed by
    // CRLF is an error. A null decoded value means the body is not checked.
    const Case cases[] = {
        {"5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n", State::Done, "hello world"},
        {"A\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", State::Done, "0123456789"},
        {"3\r\nabc\r\n", State::NeedMore, nullptr},
        {"3\r\nabcX\r\n0\r\n\r\n", State::Error, nullptr},  // data longer than announced
        {"zz\r\nabc\r\n0\r\n\r\n", State::Error, nullptr},  // size not hex
        {"\r\n", State::Error, nullptr},
    };
    for (const Case& c : cases) {
        RequestParser parser;
        std::string text = std::string("POST /r HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n") + c.body;
        // Pieces of 3 bytes split chunk sizes, data and CRLFs across feeds.
        EXPECT_EQ(ParseInPieces(parser, text, 3), c.state) << c.body;
        if (c.decoded) {
            EXPECT_EQ(parser.Request().body, c.decoded);
        }
    }
}

TEST(TestServerRequestParser, RejectsWithTheRightStatus)
{
    // The limits are small so that each bound is hit by short inputs: 200 head bytes, 3 headers,
    // 10 body bytes.
    HttpLimits limits;
    limits.maxHeadBytes = 200;
    limits.maxHeaderCount = 3;
    limits.maxBodyBytes = 10;
    struct Case {
        std::string text;
        int status;
    };
    // The expected statuses are 400 for a malformed line, header or length, 505 for an unsupported
    // HTTP version, 431 for too many or too long headers, 414 for a request line over the head
    // limit (even before its line end arrives), 413 for a body over 10 bytes, and 501 for an
    // unsupported transfer coding.
    const std::vector<Case> cases = {
        {"GET\r\n\r\n", 400},
        {"GET /a HTTP/1.1 extra\r\n\r\n", 400},
        {"G\x01T /a HTTP/1.1\r\n\r\n", 400},
        {"GET /a\x7f HTTP/1.1\r\n\r\n", 400},
        {"GET /a HTTP/3\r\n\r\n", 505},
        {"GET /a FTP/1.0\r\n\r\n", 400},
        {"GET /a HTTP/1.1\r\nBad Name: x\r\n\r\n", 400},
        {"GET /a HTTP/1.1\r\n: x\r\n\r\n", 400},
        {"GET /a HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", 431},
        {"GET /a HTTP/1.1\r\nA: " + std::string(300, 'x') + "\r\n\r\n", 431},
        {"GET /" + std::string(300, 'x') + " HTTP/1.1\r\n\r\n", 414},
        {"GET /" + std::string(300, 'x'), 414},  // no line end yet, already too long
        {"POST /a HTTP/1.1\r\nContent-Length: 11\r\n\r\n", 413},
        {"POST /a HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
        {"POST /a HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
        {"POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n5\r\n", 413},  // 11 in all
        {"POST /a HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 501},
    };
    for (const Case& c : cases) {
        RequestParser parser(limits);
        // A piece of 5000 bytes feeds each case whole in one round.
        EXPECT_EQ(ParseInPieces(parser, c.text, 5000), State::Error) << c.text.substr(0, 60);
        // ErrorStatus gives the status the server should answer the refused request with.
        EXPECT_EQ(parser.ErrorStatus(), c.status) << c.text.substr(0, 60);
    }
}

TEST(TestServerRequestParser, AbsoluteFormKeepsOnlyThePath)
{
    RequestParser parser;
    // An absolute-form target loses its scheme, host and port. The path and query are split as for
    // an origin-form target.
    std::string text = "GET http://srv:80/vantor/a.html?q=1 HTTP/1.1\r\n\r\n";
    parser.Feed(text.data(), text.size());
    ASSERT_EQ(parser.ParseHead(), State::Done);
    EXPECT_EQ(parser.Request().path, "/vantor/a.html");
    EXPECT_EQ(parser.Request().query, "q=1");
}

TEST(TestServerRequest, QueryParameters)
{
    HttpRequest request;
    // Here '+' decodes to a space, a pair without '=' still counts as present with an empty value,
    // and the escaped key "%64h2" decodes to "dh2" before it is compared.
    request.query = "dh=127.0.0.1&cci=yes&e=a%20b+c&flag&dh=second&%64h2=x";
    EXPECT_EQ(request.Param("dh"), "127.0.0.1");  // first one wins
    EXPECT_EQ(request.Param("e"), "a b c");
    EXPECT_TRUE(request.HasParam("flag"));
    EXPECT_EQ(request.Param("flag"), "");
    EXPECT_FALSE(request.HasParam("missing"));
    EXPECT_EQ(request.Param("dh2"), "x");
    // Escapes with non-hex digits or cut short after '%' are copied through unchanged.
    EXPECT_EQ(tarnserver::UrlDecode("%zz%4", false), "%zz%4");  // broken escapes stay
}

TEST(TestServerRouting, ExactBeforeLongestPrefixAndHeadAsGet)
{
    HttpServer server;
    // One short prefix route and one longer one that overlaps it, plus exact routes, check that an
    // exact match wins and that the longest matching prefix is chosen.
    server.AddPrefixRoute("GET", "/vantor/", [](const HttpRequest&) { return HttpResponse::Text(200, "files"); });
    server.AddPrefixRoute("GET", "/vantor/VantorServer/ticket",
                          [](const HttpRequest&) { return HttpResponse::Text(200, "ticket"); });
    server.AddRoute("GET", "/vantor/maysite", [](const HttpRequest&) { return HttpResponse::Text(200, "maysite"); });
    server.AddRoute("POST", "/vantor/report", [](const HttpRequest&) { return HttpResponse::Text(200, "report"); });
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* body;
    };
    // The ticket path matches both prefixes and gets the longer one. POST to a path served only by
    // a GET prefix gets 404, and HEAD is answered by the GET handler.
    const Case cases[] = {
        {"GET", "/vantor/maysite", 200, "maysite"},
        {"HEAD", "/vantor/maysite", 200, "maysite"},
        {"GET", "/vantor/VantorServer/ticket/ra", 200, "ticket"},
        {"GET", "/vantor/a.html", 200, "files"},
        {"POST", "/vantor/report", 200, "report"},
        {"POST", "/vantor/a.html", 404, nullptr},
        {"GET", "/other", 404, nullptr},
    };
    for (const Case& c : cases) {
        HttpRequest request;
        request.method = c.method;
        request.path = c.path;
        // Dispatch runs on a hand-built request, so routing is tested without a connection.
        HttpResponse response = server.Dispatch(request);
        EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
        if (c.body) {
            EXPECT_EQ(response.body, c.body);
        }
    }
}

TEST(TestServerResponse, HeadUsesTheCaseTheAgentMatches)
{
    HttpResponse response = HttpResponse::Text(200, "abc");
    response.headers.emplace_back("Set-Cookie", "uid=1; path=/");
    // The second argument is the body length, 3 for "abc". With the last argument false the head
    // ends in "Connection: keep-alive". Extra headers follow Content-Type and Content-Length in
    // the order they were added.
    EXPECT_EQ(tarnserver::FormatResponseHead(response, 3, false),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
              "Set-Cookie: uid=1; path=/\r\nConnection: keep-alive\r\n\r\n");
}

TEST(TestServerOptions, CommandLine)
{
    tarnserver::ServerOptions options;
    // Options are given both as "--name value" and as "--name=value".
    const char* argv[] = {
        "tarn-testserver", "--listen",        "0.0.0.0:9000",           "--allow-host", "a,b",
        "--allow-host=c",  "--port",          "mss.download.port=5000", "--port-base",  "0",
        "--setting",       "voip.maxpps=500", "--ticket-delay",         "2500",         "--ticket-busy",
        "--force-status",  "/x=404",          "--speed-buffer",         "65535"};
    std::string error;
    // std::size(argv) serves as argc.
    ASSERT_TRUE(tarnserver::ParseCommandLine(std::size(argv), argv, options, error)) << error;
    EXPECT_EQ(options.listenAddress, "0.0.0.0");
    EXPECT_EQ(options.httpPort, 9000);
    // The comma list "a,b" and the separate "c" append to one list in the order given.
    EXPECT_EQ(options.allowedHosts, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(options.ports.at("mss.download.port"), 5000);
    EXPECT_EQ(options.portBase, 0);
    EXPECT_EQ(options.settings.at(0), (std::pair<std::string, std::string>{"voip.maxpps", "500"}));
    EXPECT_EQ(options.ticketDelayMs, 2500);
    EXPECT_TRUE(options.ticketBusy);
    EXPECT_EQ(options.forcedStatus.at("/x"), 404);
    EXPECT_EQ(options.speedBufferBytes, 65535);

    // Each argument vector must make ParseCommandLine fail. They include an address without a
    // port, a port above 65535, negative or non-numeric numbers, a setting without '=' or with a
    // line break, an unknown option, and a speed buffer out of range.
    const std::vector<std::vector<const char*>> bad = {
        {"x", "--listen", "nohostport"},
        {"x", "--listen", "h:70000"},
        {"x", "--port", "k=-1"},
        {"x", "--ticket-delay", "soon"},
        {"x", "--setting", "novalue"},
        {"x", "--setting", "a=1\nb=2"},
        {"x", "--acmver", "xyz"},
        {"x", "--maysite-mark", "+"},
        {"x", "--bogus"},
        {"x", "--db"},
        {"x", "--speed-buffer", "-1"},
        {"x", "--speed-buffer", "100000000"},
    };
    for (const auto& args : bad) {
        tarnserver::ServerOptions o;
        // args[1], the option under test, is printed to identify a failing case.
        EXPECT_FALSE(tarnserver::ParseCommandLine(static_cast<int>(args.size()), args.data(), o, error)) << args[1];
    }
}

TEST(TestServerStartPage, AnswerBeginsWithHostOnlyWhenAccepted)
{
    tarnserver::ServerOptions options;
    // With default options the accepted host comes back with "*" appended. A host in capitals is
    // still accepted, so the match ignores case.
    EXPECT_EQ(tarnserver::MaysiteAnswer(options, "127.0.0.1"), "127.0.0.1*");
    EXPECT_EQ(tarnserver::MaysiteAnswer(options, "LOCALHOST"), "LOCALHOST*");
    // This host begins with an accepted address yet is refused, so hosts are not matched by
    // prefix.
    EXPECT_EQ(tarnserver::MaysiteAnswer(options, "127.0.0.10"), "!denied");
    // A refused host must not be a prefix of the refusal, or the page reads a verdict.
    for (const char* host : {"d", "de", "!", "!d"})
        EXPECT_NE(tarnserver::MaysiteAnswer(options, host).rfind(std::string(host) + "*", 0), 0u) << host;
    // With the mark "-" and the "*" wildcard every non-empty host is accepted and answered with
    // "-" appended. An empty host is still refused.
    options.maysiteMark = "-";
    options.allowedHosts = {"*"};
    EXPECT_EQ(tarnserver::MaysiteAnswer(options, "any.example"), "any.example-");
    EXPECT_EQ(tarnserver::MaysiteAnswer(options, ""), "!denied");
}

TEST(TestServerStaticFiles, ContentTypes)
{
    EXPECT_EQ(tarnserver::ContentTypeFor("/w/a.html"), "text/html");
    EXPECT_EQ(tarnserver::ContentTypeFor("/w/a.js"), "application/javascript");
    // A path without an extension falls back to application/octet-stream.
    EXPECT_EQ(tarnserver::ContentTypeFor("/w/noext"), "application/octet-stream");
}

}  // namespace

// The relay's text helpers, start-page and ticket answers, and request hygiene.
#include "CorvaneAPI/Http.h"
#include "CorvaneAPI/Server.h"
#include "agent/KVRTestInstance.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

class Relay : public ::testing::Test {
protected:
    // Each test starts with no registered WebSockets, captures outgoing messages into sent, and
    // sets TARN_WEB_HOST, whose value the refusal message names; messages for session 9 carry the
    // prefix "Skt=9>".
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> guard(WebSocketsMutex);
            WebSockets.clear();
        }
        setenv("TARN_WEB_HOST", "help.invalid", 1);
        instance.messageSink = [this](std::string& msg) { sent.push_back(msg); };
        session = CWebSocketSession::GetWebSocketSession(9);
    }
    void TearDown() override { unsetenv("TARN_WEB_HOST"); }

    KVRTestInstance instance;
    std::vector<std::string> sent;
    CWebSocketSession::Ref session;
};

TEST_F(Relay, EncodeAndDecode)
{
    struct {
        std::string plain;
        std::string encoded;
    } const cases[] = {
        {"a b&c", "a+b%26c"},
        {"\n", "%a"},
        {"", "Z"},
        {"AZaz09/", "AZaz09/"},
        {"x=1?y", "x%3d1%3fy"},
        {"\xE9", "%e9"},
        {std::string("a\0b", 3), "a%0b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(instance.encodeString(c.plain), c.encoded) << c.plain;
    }
    struct {
        std::string encoded;
        std::string plain;
    } const decodes[] = {
        {"a+b%26c", "a b&c"},
        {"", "Z"},
        {"%41%42", "AB"},
        {"%zz", "%zz"},   // nothing readable: the '%' stays
        {"%a", "\n"},     // one digit at the end
        {"%4g", "\x04"},  // reading stops at the first non-hex character
        {"100%", "100%"},
        {"%+1x", "\x01x"},  // a sign is accepted, as the standard conversion does
        {"%fff", "\xFF"
                 "f"},
    };
    for (const auto& d : decodes) {
        EXPECT_EQ(instance.DecodeString(d.encoded), d.plain) << d.encoded;
    }
    // Codes from 0x10 up are written with two digits, so they decode back,
    // bytes of 0x80 and above included.
    std::string all;
    for (int c = 0x10; c < 256; ++c)
        all += static_cast<char>(c);
    EXPECT_EQ(instance.DecodeString(instance.encodeString(all)), all);
}

TEST_F(Relay, SplitKeepsInnerEmptyFieldsOnly)
{
    using V = std::vector<std::string>;
    // Empty fields at the start or between separators are kept, but a trailing separator adds none
    // and an empty input gives no fields.
    EXPECT_EQ(KVRTestInstance::split("a,,b", ','), (V{"a", "", "b"}));
    EXPECT_EQ(KVRTestInstance::split("a,b,", ','), (V{"a", "b"}));
    EXPECT_EQ(KVRTestInstance::split(",a", ','), (V{"", "a"}));
    EXPECT_EQ(KVRTestInstance::split("", ','), V{});
    EXPECT_EQ(KVRTestInstance::split("abc", ','), V{"abc"});
}

TEST_F(Relay, TicketAnswers)
{
    struct {
        const char* answer;
        bool valid;
    } const cases[] = {
        {"OK,0,y", true}, {"OK,2500,n", false}, {"OK,0", false},    {"", false},
        {"a,b,N", true},  {"a,b,,", true},      {"a,b,n,x", false},
    };
    for (const auto& c : cases) {
        session->ticketValid = !c.valid;
        instance.processTicketResponse(c.answer, session.get());
        EXPECT_EQ(session->ticketValid.load(), c.valid) << c.answer;
    }
}

TEST_F(Relay, StartPageAnswers)
{
    const std::string refused = "%%010100050501020155Web tests for public users have not been permitted. To learn why "
                                "please contact the test provider. To learn more about this click here."
                                "http://help.invalid/tarn/support/ec_515.html";
    struct {
        const char* answer;
        const char* host;
        bool allowed;
        std::string message;
    } const cases[] = {
        {"host*rest", "host", true, "%%010100020001020000v=516"},
        {"host-", "host", true, "%%010100020101020000v=516"},
        {"host%2A", "host", true, "%%010100020001020000v=516"},
        {"host", "host", false, "%%010100050401020000Unknown Mayhost Response"},
        {"host+x", "host", false, "%%010100050401020000Unknown Mayhost Response"},
        {"other*", "host", false, refused},
        {"hos", "host", false, refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        sent.clear();
        session->relayAllowed = false;
        instance.processMaysite(c.answer, c.host, session.get());
        EXPECT_EQ(session->relayAllowed.load(), c.allowed);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], "Skt=9>" + c.message);
    }
}

TEST_F(Relay, TestServerChoice)
{
    struct {
        const char* server;
        const char* request;
        const char* chosen;
    } const cases[] = {
        {"srv:81/page", "/p?x=1&cci=yes", "srv:81"},
        {"*.example", "/p?dh=10.0.0.5:8080&cci=yes", "10.0.0.5:8080"},
        {"srv", "/p?mh=mirror:90&cci=yes", "mirror:90"},
        {"*", "/p?x=1&cci=yes", ""},
    };
    for (const auto& c : cases) {
        instance.SetHttpGetServer(session.get(), c.server, c.request);
        EXPECT_EQ(session->httpGetServer.get(), c.chosen) << c.server << " " << c.request;
    }
    EXPECT_EQ(KVRTestInstance::validateGetServer("a/b/c"), "a");
    EXPECT_EQ(KVRTestInstance::getFilenameFromUrl("/vantor/p/file.js"), "file.js");
    EXPECT_EQ(KVRTestInstance::getFilenameFromUrl("file.js"), "file.js");
}

TEST(RequestHygiene, PathsAndHosts)
{
    struct {
        std::string path;
        // Spaces, control bytes, NUL and bytes from 0x7F up become upper-case %XX, so a CR LF
        // cannot start a new header line; the reserved characters in the last case pass unchanged.
        std::string safe;
    } const paths[] = {
        {"/vantor/a.html?x=1&y=%20", "/vantor/a.html?x=1&y=%20"},
        {"/a b", "/a%20b"},
        {"/a\r\nHost: evil", "/a%0D%0AHost:%20evil"},
        {std::string("/a\0b", 4), "/a%00b"},
        {"/\xE9\x7F\t", "/%E9%7F%09"},
        {"/~-._:@!$'()*+,;=[]#", "/~-._:@!$'()*+,;=[]#"},
    };
    for (const auto& p : paths)
        EXPECT_EQ(SafeRequestPath(p.path), p.safe);

    // Letters, digits, dots, hyphens, underscores and a port colon pass; an empty name, spaces,
    // line breaks, '/', '@', '?' and non-ASCII bytes are refused.
    for (const char* good : {"127.0.0.1", "127.0.0.1:8080", "test-server.example_x"})
        EXPECT_TRUE(IsSafeServerName(good)) << good;
    for (const char* bad : {"", "a b", "a\r\nX: y", "a/b", "a@b", "a?b", "h\xE9"})
        EXPECT_FALSE(IsSafeServerName(bad)) << bad;
}

}  // namespace

// Which page origins may open a WebSocket to the agent.
#include "agent/OriginGate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(OriginGate, CanonicalForm)
{
    struct Case {
        const char* text;
        const char* canonical;  // "" = not an origin
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"HTTP://LocalHost:8080", "http://localhost:8080"},
        {"http://h:08080", "http://h:8080"},
        // Default ports written or left out are the same origin.
        {"http://h:80", "http://h"},
        {"https://h:443", "https://h"},
        {"https://h:80", "https://h:80"},
        {"http://h:443", "http://h:443"},
        {"http://[::1]:8080", "http://[::1]:8080"},
        {"http://[::1]", "http://[::1]"},
        {"chrome-extension://abcdef", "chrome-extension://abcdef"},
        {"null", ""},
        {"", ""},
        {"127.0.0.1:8080", ""},
        {"http://", ""},
        {"http://h:", ""},
        {"http://h:0", ""},
        {"http://h:65536", ""},
        {"http://h:123456", ""},
        {"http://h:80a", ""},
        {"http://h/", ""},
        {"http://h:8080/path", ""},
        {"http://user@h", ""},
        {"http://h h", ""},
        {"http://h?x", ""},
        {"1http://h", ""},
        {"http://[::1", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OriginGate::Canonical(c.text), c.canonical) << c.text;
}

TEST(OriginGate, AdmitsExactOriginsOnly)
{
    const OriginGate::Policy policy = OriginGate::Parse(" http://127.0.0.1:8080 ,HTTPS://Example.test,http://h:80");
    EXPECT_FALSE(policy.any);
    EXPECT_TRUE(policy.ignored.empty());
    struct Case {
        const char* origin;
        bool admitted;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080", true},
        {"HTTP://127.0.0.1:8080", true},
        {"https://example.test", true},
        {"https://example.test:443", true},
        {"http://h", true},
        {"http://h:80", true},
        // No prefix, suffix or neighbour matching.
        {"http://127.0.0.1:8080.evil.example", false},
        {"http://127.0.0.1:80801", false},
        {"http://127.0.0.1:808", false},
        {"http://evil127.0.0.1:8080", false},
        {"https://127.0.0.1:8080", false},
        {"http://example.test", false},
        {"https://example.test:8443", false},
        {"https://sub.example.test", false},
        {"http://127.0.0.1:8080/", false},
        {"null", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OriginGate::Admits(policy, true, c.origin), c.admitted) << c.origin;
    // A request without the header comes from a local tool, not a page.
    EXPECT_TRUE(OriginGate::Admits(policy, false, ""));
    // An empty policy still passes requests without the header but refuses every page origin.
    EXPECT_TRUE(OriginGate::Admits(OriginGate::Parse(""), false, ""));
    EXPECT_FALSE(OriginGate::Admits(OriginGate::Parse(""), true, "http://127.0.0.1:8080"));
}

TEST(OriginGate, StarOpensTheGateAndBadEntriesAreReported)
{
    // "*" sets any, which admits every value sent, even ones that are not origins.
    const OriginGate::Policy any = OriginGate::Parse("*");
    EXPECT_TRUE(any.any);
    for (const char* origin : {"http://anything.example", "null", "not an origin"})
        EXPECT_TRUE(OriginGate::Admits(any, true, origin)) << origin;

    // Empty entries are dropped silently; entries that fail to canonicalize are kept verbatim in
    // ignored, in input order, for reporting.
    const OriginGate::Policy mixed = OriginGate::Parse("127.0.0.1:8080,,http://ok.test,http://x/y");
    EXPECT_EQ(mixed.allowed, std::vector<std::string>{"http://ok.test"});
    EXPECT_EQ(mixed.ignored, (std::vector<std::string>{"127.0.0.1:8080", "http://x/y"}));
}

TEST(OriginGate, DefaultFollowsTheDefaultTestServer)
{
    struct Case {
        const char* server;
        std::vector<std::string> admitted;
        std::vector<std::string> refused;
    };
    const Case cases[] = {
        {"127.0.0.1:8080",
         {"http://127.0.0.1:8080", "https://127.0.0.1:8080", "http://localhost:8080", "https://localhost:8080"},
         {"http://localhost:8081", "http://127.0.0.1", "http://localhost.evil:8080"}},
        {"127.0.0.1",
         {"http://127.0.0.1", "http://localhost", "http://localhost:80", "https://127.0.0.1"},
         {"http://localhost:8080"}},
        {"10.1.2.3:9000", {"http://10.1.2.3:9000", "https://10.1.2.3:9000"}, {"http://localhost:9000"}},
        {"127.0.0.10:8080", {"http://127.0.0.10:8080"}, {"http://localhost:8080"}},
    };
    for (const auto& c : cases) {
        const OriginGate::Policy policy = OriginGate::Parse(OriginGate::DefaultSetting(c.server));
        for (const auto& origin : c.admitted)
            EXPECT_TRUE(OriginGate::Admits(policy, true, origin)) << c.server << " " << origin;
        for (const auto& origin : c.refused)
            EXPECT_FALSE(OriginGate::Admits(policy, true, origin)) << c.server << " " << origin;
    }
}

TEST(OriginGate, FindsTheHeaderWithoutRegardToCase)
{
    struct Case {
        std::vector<std::string> lines;
        bool present;
        std::string origin;
    };
    // Names match without case but only as the whole name before the colon, so Origin-Policy and
    // X-Origin do not count; the value is trimmed of spaces. With two Origin headers the call
    // reports true yet leaves origin empty.
    const Case cases[] = {
        {{"GET / HTTP/1.1", "Origin: http://a.test"}, true, "http://a.test"},
        {{"GET / HTTP/1.1", "origin:http://a.test  "}, true, "http://a.test"},
        {{"GET / HTTP/1.1", "ORIGIN: null"}, true, "null"},
        {{"GET / HTTP/1.1", "Origin-Policy: x", "X-Origin: y"}, false, ""},
        {{"GET / HTTP/1.1"}, false, ""},
        // Two headers name no single origin.
        {{"GET / HTTP/1.1", "Origin: http://a.test", "Origin: http://b.test"}, true, ""},
    };
    for (const auto& c : cases) {
        std::string origin;
        EXPECT_EQ(OriginGate::FindOrigin(c.lines, origin), c.present) << c.lines.back();
        if (c.present) {
            EXPECT_EQ(origin, c.origin) << c.lines.back();
        }
    }
}

}  // namespace

// A page that keeps knocking is counted: the first refusal, each power of
// ten and the first after a quiet hour are written, nothing else.
TEST(OriginRefusals, RepeatsAreCountedNotWrittenEachTime)
{
    // Count returns the running total for the origin and sets write when a line is due; the second
    // argument is the time in seconds. With all 1000 calls at time 100, write is set at 1, 10, 100
    // and 1000.
    OriginGate::RefusalCounter counter;
    std::vector<unsigned long long> written;
    for (int i = 0; i < 1000; ++i) {
        bool write = false;
        const unsigned long long n = counter.Count("https://evil.example", 100, write);
        EXPECT_EQ(n, static_cast<unsigned long long>(i + 1));
        if (write) written.push_back(n);
    }
    EXPECT_EQ(written, (std::vector<unsigned long long>{1, 10, 100, 1000}));

    // After the line at time 100, a call at 1900 stays quiet, 3700 is an hour later and writes,
    // 3701 is quiet, and 7400 is more than an hour after 3700 so it writes.
    const struct {
        long long now;
        bool write;
    } later[] = {
        {100 + 1800, false},  // 1001: within the hour
        {100 + 3600, true},   // 1002: an hour after the last line
        {100 + 3601, false},
        {100 + 7300, true},
    };
    for (const auto& c : later) {
        bool write = false;
        counter.Count("https://evil.example", c.now, write);
        EXPECT_EQ(write, c.write) << c.now;
    }
}

TEST(OriginRefusals, ManyOriginsShareOneCountPastTheTrackedNumber)
{
    OriginGate::RefusalCounter counter;
    int lines = 0;
    // Past Tracked distinct origins new ones share one count, which writes at 1, 10 and 100 like
    // any other, giving Tracked + 3 lines. An origin tracked before the overflow keeps its own
    // count, so h0's second refusal returns 2.
    for (size_t i = 0; i < OriginGate::RefusalCounter::Tracked + 500; ++i) {
        bool write = false;
        counter.Count("https://h" + std::to_string(i) + ".example", 0, write);
        lines += write ? 1 : 0;
    }
    // One line per tracked origin, then the shared count's 1, 10 and 100.
    EXPECT_EQ(lines, static_cast<int>(OriginGate::RefusalCounter::Tracked) + 3);
    bool write = false;
    EXPECT_EQ(counter.Count("https://h0.example", 0, write), 2u);  // still its own count
}

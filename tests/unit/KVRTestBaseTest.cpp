// The test base class: key lookup, number texts, failure texts, and the
// polling loop driven by a scripted adapter on a clock the test controls.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <string>
#include <vector>

#include "CorvaneAPI/Utils.h"
#include "agent/KVRTest.h"
#include "agent/CorvaneHTML5Agent.h"
#include "agent/KVRTestInstance.h"
#include "agent/WebSocketServer.h"

namespace {

TEST(KVRTestText, GetKeyValTakesTheFirstOccurrenceAnywhere)
{
    // The lookup finds "key=" anywhere in the text, even inside a longer key, so "ab=5" answers
    // for b and "xtesttype=voip" beats the later "testtype=speed". The value runs to '&', ',' or
    // the end; '=', '>' and '!' stay inside it. An empty value or a missing key gives the
    // fallback, and keys match only with the same case.
    struct Case {
        const char* text;
        const char* key;
        const char* fallback;
        const char* value;
    } cases[] = {
        {"a=1&b=2", "b", "x", "2"},
        {"a=&b=2", "a", "x", "x"},  // empty value: the default
        {"ab=5", "b", "x", "5"},    // inside a longer key
        {"k=v,w", "k", "", "v"},    // a comma ends the value
        {"a=1&a=2", "a", "", "1"},
        {"a=1", "c", "dflt", "dflt"},
        {"", "a", "d", "d"},
        {"q=x=y&z", "q", "", "x=y"},
        {"xtesttype=voip&testtype=speed", "testtype", "", "voip"},
        {"Skt=12>!!0101000", "Skt", "-1", "12>!!0101000"},
        {"Testtype=speed", "testtype", "none", "none"},  // keys are case-sensitive
        {"a=1&", "a", "", "1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CKVRTest::GetKeyVal(c.text, c.key, c.fallback), c.value) << c.text << " / " << c.key;
}

TEST(KVRTestText, FormatIntPadsWithoutCutting)
{
    // Zero padding counts the whole text, sign included, so -5 at width 3 becomes "0-5". A width
    // no wider than the number, or a negative one, leaves the text as it is. The smallest int is
    // written -2147483647 - 1 because the literal 2147483648 does not fit in an int.
    struct Case {
        int value, width;
        const char* text;
    } cases[] = {
        {7, 3, "007"},
        {1234, 3, "1234"},
        {-5, 3, "0-5"},
        {0, 0, "0"},
        {42, -4, "42"},
        {100, 3, "100"},
        {-2147483647 - 1, 12, "0-2147483648"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CKVRTest::FormatInt(c.value, c.width), c.text) << c.value << "," << c.width;
}

TEST(KVRTestText, RoundNumberRoundsLikePrintf)
{
    struct Case {
        // The rows follow printf on binary doubles. 2.345 is stored slightly below itself and
        // gives 2.3. Exact ties go to the even digit: 2.5 gives 2, 3.5 gives 4, -1.25 gives -1.2
        // and 0.125 gives 0.12. 9.999 carries over to 10.00, and 1e20 is written out without an
        // exponent.
        double value;
        int decimals;
        const char* text;
    } cases[] = {
        {2.345, 1, "2.3"},
        {2, 2, "2.00"},
        {2.5, 0, "2"},
        {3.5, 0, "4"},
        {-1.25, 1, "-1.2"},
        {0.125, 2, "0.12"},
        {1e20, 1, "100000000000000000000.0"},
        {9.999, 2, "10.00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CKVRTest::RoundNumber(c.value, c.decimals), c.text) << c.value << "," << c.decimals;
}

// The smallest concrete subclass, so that TranslateError can be called; its hooks return fixed
// values and it is never run.
class NullTest : public CKVRTest {
public:
    using CKVRTest::CKVRTest;
    int TestInit(const char*) override { return 0; }
    int TestStart() override { return 0; }
    int GetProgress() override { return 0; }
    int GetStatus() override { return 9; }
    void OnTestComplete() override {}
};

TEST(KVRTestText, TranslateErrorGivesTheClassHeadAndThePageText)
{
    // The two heads that begin failure texts; each code maps to one of them.
    const std::string A = "%%010100040001020000", B = "%%010100050001020000";
    struct Case {
        int code;
        const std::string& head;
        const char* text;
    } cases[] = {
        {0, A, "The test didn't complete as expected: No Error"},
        {-1, B, "The test is busy. Please wait then refresh the page and try again."},
        {-3, A, "The test handle is invalid. Please contact the test provider and report the issue."},
        {-4, B,
         "There are not enough resources available to run the test. Please contact the test provider and report the issue."},
        {-5, A,
         "The test server cannot be reached. This could be down to a loss of Internet/Network connectivity. Please contact the test provider and report the issue."},
        {-6, A,
         "The test could not open a socket. This is likely due to lack of admin privileges. Please restart the Tarn with admin privileges."},
        {-7, B, "There is no data available for the test. Please contact the test provider and report the issue."},
        {-8, B,
         "There is not enough bandwidth available from the server to complete the test. Please contact the test provider and report the issue."},
        {-9, B,
         "The server reached its maximum bandwidth stream limit. Please contact the test provider and report the issue."},
        {-10, B, "The test was terminated.  Please contact the test provider and report the issue."},
        {-11, B,
         "The server is busy. This could be a throttle setting imposed by the provider. Please contact the test provider and report the issue."},
        {-12, A,
         "The domain entered could not be resolved. Please double check the domain and try again. If the problem persists please contact the test provider and report the issue."},
        {-13, B,
         "The password used for the test doesn't match. Please contact the test provider and report the issue."},
        {-15, A,
         "The parameters used for the test are invalid. Please contact the test provider and report the issue."},
        {-16, B,
         "A file needed for the test couldn't be retrieved. Please contact the test provider and report the issue."},
        {-17, A, "The operating system does not support time to live. Please restart Tarn with admin privileges."},
        {-18, B, "The test failed to start (thread failure). Please contact the test provider and report the issue."},
        {-19, B, "Testing to this server is forbidden. Please contact the test provider and report the issue."},
        // Codes without a row of their own take the short text.
        {-2, A, "The test didn't complete as expected: Unknown Error"},
        {-14, A, "The test didn't complete as expected: Unknown Error"},
        {-20, A, "The test didn't complete as expected: Unknown Error"},
        {5, A, "The test didn't complete as expected: Unknown Error"},
    };
    // No instance and an empty spec; the params exist only so the test object can be built.
    CTestParams params(nullptr, "", 1, false);
    NullTest test(params);
    for (const Case& c : cases)
        EXPECT_EQ(test.TranslateError(static_cast<KelmTestError>(c.code)), c.head + c.text) << c.code;
}

// ---- The polling loop -----------------------------------------------------------

struct Step {
    int status;
    int progress;
};

// Plays a script, one step per pass of the loop; each pass moves the clock on.
class ScriptedTest : public CKVRTest {
public:
    // By default each pass moves the clock 2 ms.
    ScriptedTest(CTestParams& params, std::vector<Step> steps, uint32_t msPerPass = 2)
        : CKVRTest(params), script(std::move(steps)), step(msPerPass)
    {
        // The base class's clock now reads this object's now, so all timing in the loop follows
        // the script instead of the wall clock.
        msClock = [this] { return now; };
    }
    int TestInit(const char* id) override
    {
        // Null pointers are recorded as "(null)" so the tests can compare plain strings.
        initId = id ? id : "(null)";
        initServer = serverHost ? serverHost : "(null)";
        return initResult;
    }
    int TestStart() override { return startResult; }
    // Only this hook moves the clock and loads the next step, and GetStatus reports the step it
    // loaded last.
    int GetProgress() override
    {
        now += step;
        // Past the end of the script, status 9, the final status of the "terminated" row, stops
        // the loop.
        current = pass < script.size() ? script[pass] : Step{9, 0};  // never runs away
        ++pass;
        return current.progress;
    }
    int GetStatus() override { return current.status; }
    void OnTestComplete() override
    {
        // The "complete" message becomes the last one the sink sees.
        ++completions;
        PostMessage("complete");
    }
    std::string InitDetail() override { return initDetail; }
    std::string ProgressDetail() override { return progressDetail; }

    std::vector<Step> script;
    uint32_t step;
    // 4294960000 is 7296 ms before the 32-bit clock wraps.
    uint32_t now = 4294960000u;  // close to the wrap of the 32-bit clock
    size_t pass = 0;
    Step current{0, 0};
    int initResult = 0, startResult = 0, completions = 0;
    std::string initDetail, progressDetail, initId, initServer;
};

class PollingLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every message must begin "Skt=3>", where 3 is the socket id given in params; the rest is
        // stored under the mutex. A failing ASSERT here returns only from the lambda.
        instance.messageSink = [this](std::string& msg) {
            std::lock_guard<std::mutex> guard(lock);
            const std::string prefix = "Skt=3>";
            ASSERT_EQ(msg.rfind(prefix, 0), 0u) << msg;
            sent.push_back(msg.substr(prefix.size()));
        };
        // The keepalive values and the last error are shared state that the loop reads and
        // changes, so each test starts from the same values.
        SetKeepalive("00", "13");
        SetTestLastError(0);
    }
    KVRTestInstance instance;
    // The spec is a head followed by "testtype=x", sent for socket 3.
    CTestParams params{&instance, "!!010100000012020000testtype=x", 3, false};
    std::mutex lock;
    std::vector<std::string> sent;
};

const std::string Init = "%%010100010100020000";
// The progress head; the progress follows it as three digits.
const std::string Progress = "%%010100010401020023";

TEST_F(PollingLoop, EachStatusSendsItsMessages)
{
    struct Case {
        const char* name;
        std::vector<Step> script;
        std::vector<std::string> messages;
        const char* keepaliveInfo;
        int completions;
    } cases[] = {
        {"invalid", {{0, 0}}, {Init}, "00", 0},
        {"initialising", {{1, 0}, {1, 0}, {9, 0}}, {Init, "%%010100010100000000", "%%010100010100000000"}, "09", 0},
        {"connecting", {{2, 0}, {2, 0}, {9, 0}}, {Init, "%%010100010200000000", "%%010100010200000000"}, "09", 0},
        {"waiting", {{3, 5}, {3, 5}, {9, 0}}, {Init, "%%010100010300000000", "%%010100010300000000"}, "09", 0},
        {"testing",
         {{4, 42}, {4, 42}, {4, 43}, {4, 100}, {9, 0}},
         {Init, Progress + "042", Progress + "043", Progress + "100"},
         "09",
         0},
        {"processing", {{5, 50}, {5, 60}, {9, 0}}, {Init}, "09", 0},
        {"sending report",
         {{6, 10}, {6, 100}, {7, 100}},
         {Init, Progress + "095", Progress + "095", "complete"},
         "07",
         1},
        {"complete", {{4, 100}, {7, 100}}, {Init, Progress + "100", "complete"}, "07", 1},
        {"failed",
         {{4, 3}, {8, 3}},
         {Init, Progress + "003",
          "%%010100040001020000The test server cannot be reached. This could be down to a loss of "
          "Internet/Network connectivity. Please contact the test provider and report the issue.",
          "complete"},
         "08",
         1},
        {"terminated", {{4, 3}, {9, 3}}, {Init, Progress + "003"}, "09", 0},
        {"unknown status", {{12, 0}, {-1, 0}, {9, 0}}, {Init}, "09", 0},
    };
    for (const Case& c : cases) {
        sent.clear();
        SetKeepalive("00", "13");
        // Only the "failed" row sets the last error to -5, so its failure text is the one for -5.
        SetTestLastError(c.completions && std::string(c.keepaliveInfo) == "08" ? -5 : 0);
        ScriptedTest test(params, c.script);
        test.RunTest("id");
        EXPECT_EQ(sent, c.messages) << c.name;
        EXPECT_EQ(GetKeepaliveInfo(), c.keepaliveInfo) << c.name;
        EXPECT_EQ(test.completions, c.completions) << c.name;
        EXPECT_EQ(test.pass, c.script.size()) << c.name;  // stops right at the final status
    }
}

TEST_F(PollingLoop, DetailsFollowTheirHeads)
{
    ScriptedTest test(params, {{4, 7}, {6, 7}, {9, 0}});
    test.initDetail = "&dir=down";
    test.progressDetail = "&kbps=900";
    test.RunTest("id");
    // Each detail follows its head, but the 095 sent for status 6 has no detail.
    EXPECT_EQ(sent, (std::vector<std::string>{Init + "&dir=down", Progress + "007&kbps=900", Progress + "095"}));
}

TEST_F(PollingLoop, UnchangedProgressIsRepeatedAboutOnceASecond)
{
    // 100 ms per pass: the first send, then one repetition every 1.1 s of clock.
    std::vector<Step> script(40, Step{4, 42});
    script.push_back({9, 0});
    ScriptedTest test(params, script, 100);
    test.RunTest("id");
    EXPECT_EQ(sent,
              (std::vector<std::string>{Init, Progress + "042", Progress + "042", Progress + "042", Progress + "042"}));

    // A change is sent at once, whatever the repetition timer says.
    sent.clear();
    // The second {4, 2} arrives only 100 ms later and unchanged, so it is not sent; 3 is sent as
    // soon as it appears.
    ScriptedTest changing(params, {{4, 1}, {4, 2}, {4, 2}, {4, 3}, {9, 0}}, 100);
    changing.RunTest("id");
    EXPECT_EQ(sent, (std::vector<std::string>{Init, Progress + "001", Progress + "002", Progress + "003"}));
}

TEST_F(PollingLoop, AFailedInitOrStartSendsItsFailureMessage)
{
    const struct {
        bool start;
        int code;
        const char* message;
    } cases[] = {
        {false, -15,
         "%%010100040001020000The parameters used for the test are invalid. Please contact the test "
         "provider and report the issue."},
        {true, -18,
         "%%010100050001020000The test failed to start (thread failure). Please contact the test "
         "provider and report the issue."},
        {false, -20, "%%010100040001020000The test didn't complete as expected: Unknown Error"},
    };
    for (const auto& c : cases) {
        sent.clear();
        // Keepalive info starts at "04" so the change to "08" can be seen.
        SetKeepaliveInfo("04");
        ScriptedTest test(params, {{7, 100}});
        (c.start ? test.startResult : test.initResult) = c.code;
        test.RunTest("id");
        EXPECT_EQ(sent, std::vector<std::string>{c.message}) << c.code;
        EXPECT_EQ(GetKeepaliveInfo(), "08") << c.code;
        // The loop never polls and OnTestComplete is never called; the failure text is the only
        // message.
        EXPECT_EQ(test.pass, 0u);
        EXPECT_EQ(test.completions, 0);
    }
}

TEST_F(PollingLoop, TestThreadTakesSessionAndServerFromTheSpecification)
{
    struct Case {
        const char* spec;
        const char* id;
        const char* server;
    } cases[] = {
        {"testtype=x&sid=*123&testto=127.0.0.1:9", "123", "127.0.0.1:9"},
        {"testtype=x&sid=abc", "abc", "127.0.0.1:8080"},
        {"testtype=x", "Tarn", "127.0.0.1:8080"},
    };
    for (const Case& c : cases) {
        params.spec = std::string("!!010100000012020000") + c.spec;
        ScriptedTest test(params, {{7, 100}});
        // TestThread runs on this thread, so its results can be read straight after.
        test.TestThread();
        EXPECT_EQ(test.initId, c.id) << c.spec;
        EXPECT_EQ(test.initServer, c.server) << c.spec;
        EXPECT_STREQ(test.uniqueId, c.id);
        // The report server is the same pointer as the test server.
        EXPECT_EQ(test.reportServer, test.serverHost);
    }
    // The variable is read when the test object is built, so it is set only around the
    // constructor.
    setenv("TARN_DEFAULT_SERVER", "127.0.0.1:7", 1);
    ScriptedTest test(params, {{7, 100}});
    unsetenv("TARN_DEFAULT_SERVER");
    EXPECT_EQ(test.testServer, "127.0.0.1:7");

    SendReportToServer = 0;
    test.RunTest("id");
    SendReportToServer = 1;
    // With SendReportToServer 0, RunTest leaves no report server. The global is set back to 1
    // before the check, so later tests see the usual value.
    EXPECT_EQ(test.reportServer, nullptr);
}

// The same loop with the real listener and a real client library as the page.
TEST(PollingLoopToPage, ATestsMessagesReachTheRequestingClient)
{
    {
        std::lock_guard<std::mutex> guard(WebSocketsMutex);
        // Sessions left by earlier tests are cleared, so the front of the list at the runner's
        // lookup is this page.
        WebSockets.clear();
    }
    KVRTestInstance instance;  // sends through the listeners
    // Messages go to the instance, which sends them through the listeners; the sink is reset once
    // the test ends.
    SetTestInstanceSink([&instance](std::string& msg) { instance.HandleMessage(msg); });
    // Port 0 lets the system pick a port; LocalPort is then polled for up to 10 s (2000 sleeps of
    // 5 ms).
    WebSocketServer* server = new WebSocketServer(0, false, "127.0.0.1");
    WSServer = server;
    server->SessionCount();  // orders the assignment before the session threads
    for (int i = 0; i < 2000 && server->LocalPort() <= 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(server->LocalPort(), 0);

    // The page connects, sends a version request, prints the first reply and then every message up
    // to "complete". Each receive is limited to 20 s, and print gives one line per message.
    const char* script = R"PY(
import asyncio, sys, websockets
async def main(url):
    async with websockets.connect(url, open_timeout=20) as ws:
        await ws.send("!!010100099999020000")
        print(await asyncio.wait_for(ws.recv(), 20))
        while True:
            msg = await asyncio.wait_for(ws.recv(), 20)
            print(msg)
            if msg == "complete":
                break
asyncio.run(main(sys.argv[1]))
)PY";
    // The script lives in a per-process temporary directory, which is removed once the page has
    // exited.
    const auto dir = std::filesystem::temp_directory_path() / ("tarn-unit-page-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "page.py").string();
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(script, f);
    std::fclose(f);
    const std::string command =
        "/usr/bin/python3 " + path + " ws://127.0.0.1:" + std::to_string(server->LocalPort()) + " 2>&1";
    FILE* page = popen(command.c_str(), "r");
    ASSERT_NE(page, nullptr);

    std::thread runner([&instance] {
        // The page's version request registers it; its id addresses the test.
        for (int i = 0; i < 4000 && CWebSocketSession::Count() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        int id = -1;
        {
            std::lock_guard<std::mutex> guard(WebSocketsMutex);
            if (!WebSockets.empty()) id = WebSockets.front()->socketId;
        }
        CTestParams params(&instance, "!!010100000012020000testtype=x", id, false);
        // The script moves through initialising, two testing steps, sending report and complete.
        ScriptedTest test(params, {{1, 0}, {4, 30}, {4, 60}, {6, 60}, {7, 100}});
        test.progressDetail = "&kbps=12";
        test.RunTest("id");
    });
    std::string output;
    char line[512];
    // Reading stops when the page exits after "complete"; pclose then gives its exit status.
    while (std::fgets(line, sizeof line, page) != nullptr)
        output += line;
    const int status = pclose(page);
    runner.join();
    StopSoftwareAgent();
    SetTestInstanceSink(nullptr);
    std::filesystem::remove_all(dir);

    EXPECT_EQ(status, 0) << output;
    // The version answer and the test's first message come from different
    // threads once the page is registered, so only the test's own order counts.
    const std::string version = "%%010100099901020000"
                                "5.60\n";
    const auto at = output.find(version);
    ASSERT_NE(at, std::string::npos) << output;
    // The version answer is removed wherever it landed among the test's messages.
    output.erase(at, version.size());
    // A progress step still waiting when the next one comes is replaced by it,
    // so a busy machine may skip one; the order and the last step stay.
    const std::vector<std::string> steps = {Progress + "030&kbps=12\n", Progress + "060&kbps=12\n",
                                            Progress + "095\n"};
    // The output must begin with the Init head and one initialising message.
    const std::string head = Init + "\n%%010100010100000000\n";
    ASSERT_EQ(output.compare(0, head.size(), head), 0) << output;
    std::string rest = output.substr(head.size());
    size_t next = 0;
    while (!rest.empty() && rest != "complete\n") {
        while (next < steps.size() && rest.compare(0, steps[next].size(), steps[next]) != 0) ++next;
        ASSERT_LT(next, steps.size()) << output;
        rest.erase(0, steps[next].size());
        ++next;
    }
    EXPECT_EQ(next, steps.size()) << "the last progress step is never replaced: " << output;
    EXPECT_EQ(rest, "complete\n") << output;
}

}  // namespace

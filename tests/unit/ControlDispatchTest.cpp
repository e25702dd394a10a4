// The control channel: message head, fields, and every dispatcher command,
// with outgoing messages captured instead of going to a listener.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentStop.h"
#include "agent/KVRTestInstance.h"

namespace {

// Each case starts with an empty client registry, keepalive code and stage "00", tarn_valid false
// and no updater hooks; every outgoing message lands in `sent` instead of a listener.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            // WebSockets is process-wide and guarded by WebSocketsMutex, so session counts start
            // from zero in each case only because of this clear.
            std::lock_guard<std::mutex> guard(WebSocketsMutex);
            WebSockets.clear();
        }
        SetKeepalive("00", "00");
        tarn_valid = false;
        SetAppUpdaterHooks({});
        // Threads that a command starts can also call the sink, as the late replies in
        // RunTestWithAnUnknownTypeAnswersThreeTimes show, so appends take the same lock Sent()
        // copies under.
        instance.messageSink = [this](std::string& msg) {
            std::lock_guard<std::mutex> guard(lock);
            sent.push_back(msg);
        };
    }
    void TearDown() override
    {
        // Test and relay threads a case started end before the next case.
        JoinOwnedThreads();
        SetAppUpdaterHooks({});
    }

    // Sends msg from client `id` and returns what the agent answered.
    std::vector<std::string> Send(const std::string& msg, int id = 5)
    {
        {
            // Clearing first makes the returned copy hold only what was sent from this call on, so
            // cases can compare whole reply lists.
            std::lock_guard<std::mutex> guard(lock);
            sent.clear();
        }
        // The "Skt=<id>>" prefix names the client; a prefixed message registers its client even
        // when its head is then rejected.
        std::string full = "Skt=" + std::to_string(id) + ">" + msg;
        instance.HandleMessage(full);
        return Sent();
    }
    std::vector<std::string> Sent()
    {
        std::lock_guard<std::mutex> guard(lock);
        return sent;
    }
    // Marks the client's session as confirmed, which the gated commands need before answering;
    // GetWebSocketSession creates the session if the client has none.
    void AllowRelay(int id = 5) { CWebSocketSession::GetWebSocketSession(id)->relayAllowed = true; }

    KVRTestInstance instance;
    std::mutex lock;
    std::vector<std::string> sent;
};

// Refusal texts end with this page plus "?cv=<current>&min=<lowest>&max=<highest>", taken from the
// agent's version and the last range it was sent.
const std::string UpdatePage = "http://127.0.0.1:8080/tarn/support/soupdate.html";

// isMsgValid gets the index of ">!!"; the 18 characters after "!!" must all be digits and anything
// after them is payload, while a 17th-digit end, a letter or a minus sign fails.
TEST(ControlMessage, HeadMustHoldEighteenDigitsAfterTheSeparator)
{
    struct Case {
        const char* msg;
        bool valid;
    } cases[] = {
        {"Skt=5>!!010100024909020000", true},  {"Skt=5>!!010100024909020000payload", true},
        {"Skt=5>!!01010002490902000", false},   // 17 digits
        {"Skt=5>!!0101000249090200x0", false},  // a letter among them
        {"Skt=5>!!-10100024909020000", false}, {"Skt=5>!!", false},
    };
    for (const Case& c : cases) {
        const std::string msg = c.msg;
        EXPECT_EQ(KVRTestInstance::isMsgValid(msg, msg.find(">!!")), c.valid) << msg;
    }
    // Index 100 lies past the end of the 12-character message, and the check answers false rather
    // than reading beyond it.
    EXPECT_FALSE(KVRTestInstance::isMsgValid("Skt=5>!!0101", 100));
    EXPECT_TRUE(KVRTestInstance::isNumber(""));
    EXPECT_FALSE(KVRTestInstance::isNumber("12 3"));
}

TEST(ControlMessage, FieldsAreCutAtTheirStartsAndOutOfRangeStartsGiveEmptyFields)
{
    // "!!" and 18 digits fill indexes 0 to 19, so payload starts at 20; the head ends in 0030,
    // where the second field starts, so the first field is indexes 20 to 29 and getFileNameFrmMsg
    // takes the rest from 30.
    const std::string msg = "!!010100000010020030abcdefghijKLMNO";
    struct Case {
        int start, length;
        const char* field;
    } field1[] = {
        {20, 10, "abcdefghij"},
        {20, -5, "abcdefghijKLMNO"},  // field 2 before field 1: the rest
        {35, 4, ""},                  // at the very end
        {36, 4, ""},                  // past the end
        {999, 1, ""},
        {-1, 2, ""},
    };
    // A negative length, as when the second start lies before the first, returns everything from
    // start to the end; a start at or past the end, or below zero, returns an empty field.
    for (const Case& c : field1)
        EXPECT_EQ(KVRTestInstance::getSrvFrmMsg(msg, c.start, c.length), c.field) << c.start;
    // The file name is the whole tail from the given index, or "" when that index is at or past
    // the end.
    EXPECT_EQ(KVRTestInstance::getFileNameFrmMsg(msg, 30), "KLMNO");
    EXPECT_EQ(KVRTestInstance::getFileNameFrmMsg(msg, 35), "");
    EXPECT_EQ(KVRTestInstance::getFileNameFrmMsg(msg, 500), "");
    EXPECT_EQ(KVRTestInstance::MakeSocketId(12), "Skt=12>");
    EXPECT_EQ(KVRTestInstance::GetVersionString(), "5.60 (56001)");
}

// Only a request with a "dh=" host carrying a port and a "cci=" parameter is rewritten: the path
// becomes "/vantor/maysite", parameters before dh go and the port is dropped; others come back
// unchanged.
TEST(ControlMessage, StartPageRequestDropsThePortOfTheHost)
{
    struct Case {
        const char* request;
        const char* expected;
    } cases[] = {
        {"/p?x=1&dh=10.0.0.5:8080&cci=yes", "/vantor/maysite?dh=10.0.0.5&cci=yes"},
        {"/vantor/maysite?dh=host&cci=yes", "/vantor/maysite?dh=host&cci=yes"},
        {"/p?x=1&cci=yes", "/p?x=1&cci=yes"},
        {"/p?dh=a:1", "/p?dh=a:1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KVRTestInstance::StartPageRequest(c.request), c.expected) << c.request;
}

// Client 41 sends each message and every reply must carry "Skt=41>" in the listed order, so none
// is routed elsewhere; an empty list means no answer at all.
TEST_F(Dispatch, AnswersGoOnlyToTheSender)
{
    // The access code is compared exactly: other letter case, a trailing space or none each get
    // the refusal. A range check answers twice, version then verdict: 500 to 600 holds the current
    // 560 and passes, while 561 to 600 or the unreadable "abcxyz" (min and max 0) gets the update
    // notice.
    struct Case {
        const char* msg;
        std::vector<std::string> replies;
    } cases[] = {
        {"!!010100011008020000",
         {"%%010100110008020000"
          "0000"}},
        {"!!010100099999020000",
         {"%%010100099901020000"
          "5.60"}},
        {"!!010100024809020000Kq7#vWl2xR", {"%%010100025101000000"}},
        {"!!010100024809020000kq7#vwl2xr", {"%%010100055201000000"}},
        {"!!010100024809020000Kq7#vWl2xR ", {"%%010100055201000000"}},
        {"!!010100024809020000", {"%%010100055201000000"}},
        {"!!010100025009020000", {"%%010100025201000000"}},
        {"!!010100024909020023500600",
         {"%%030100024901020000"
          "5.60",
          "%%010100025101000000"}},
        {"!!010100024909020023561600",
         {"%%030100024901020000"
          "5.60",
          "%%010100055101020093An update to the test environment is required. Click here for information" + UpdatePage +
              "?cv=560&min=561&max=600"}},
        {"!!010100024909020023abcxyz",
         {"%%030100024901020000"
          "5.60",
          "%%010100055101020093An update to the test environment is required. Click here for information" + UpdatePage +
              "?cv=560&min=0&max=0"}},
        {"!!010100077709020000", {}},  // unknown code
        {"!!010100000077020000", {}},  // unknown type
    };
    for (const Case& c : cases) {
        const std::vector<std::string> got = Send(c.msg, 41);
        ASSERT_EQ(got.size(), c.replies.size()) << c.msg;
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i], "Skt=41>" + c.replies[i]) << c.msg;
    }
}

// Each of these fails the head check and gets no reply, though Send's prefix still registers
// client 5.
TEST_F(Dispatch, MalformedMessagesAreDropped)
{
    const char* cases[] = {
        "!!01010002490902000",   // 17 digits
        "!!0101000249090200x0",  // letter in the head
        "##010100099999020000",  // no ">!!"
        "",
    };
    for (const char* msg : cases)
        EXPECT_TRUE(Send(msg).empty()) << msg;
    std::string unprefixed = "!!010100099999020000";
    // Without the "Skt=<id>>" prefix nothing is registered, so Count() stays at the session the
    // prefixed cases made.
    instance.HandleMessage(unprefixed);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(CWebSocketSession::Count(), 1u);  // only client 5, from the prefixed ones
}

// A keepalive answers code "00" and then the stage the last command left: 00 at first, 01 after a
// range check, 03 after the verdict request, 02 after the update request.
TEST_F(Dispatch, KeepAliveReportsTheLastStage)
{
    EXPECT_EQ(Send("!!010100011008020000"), std::vector<std::string>{"Skt=5>%%010100110008020000"
                                                                     "0000"});
    Send("!!010100024909020023500600");
    EXPECT_EQ(Send("!!010100011008020000"), std::vector<std::string>{"Skt=5>%%010100110008020000"
                                                                     "0001"});
    Send("!!010100055009020023500600");
    EXPECT_EQ(Send("!!010100011008020000"), std::vector<std::string>{"Skt=5>%%010100110008020000"
                                                                     "0003"});
    Send("!!010100025009020000");
    EXPECT_EQ(Send("!!010100011008020000"), std::vector<std::string>{"Skt=5>%%010100110008020000"
                                                                     "0002"});
}

// Without updater hooks a range that includes 560 leaves tarn_valid false, so the verdict request
// is refused, its link carrying the earlier 500 and 600.
TEST_F(Dispatch, VersionVerdictNeedsAnUpdaterOrAnEarlierValidCheck)
{
    Send("!!010100024909020023500600");
    // Without an updater the range check does not make the agent valid.
    EXPECT_EQ(Send("!!010100055009020000"),
              std::vector<std::string>{"Skt=5>%%010100055101020095The test cannot proceed without an update. "
                                       "For more information click here." +
                                       UpdatePage + "?cv=560&min=500&max=600"});
    tarn_valid = true;
    EXPECT_EQ(Send("!!010100055009020000"), std::vector<std::string>{"Skt=5>%%010100025101000000"});
    EXPECT_EQ(GetKeepaliveCode() + GetKeepaliveInfo(), "0004");
}

// Fake updater: FakeAvailable reports FakeMajor.FakeMinor with revision 0 and returns 0, and
// FakeDownload counts its calls; cases set these globals before sending.
int FakeMajor = 5, FakeMinor = 61;
int Downloads = 0;
int FakeAvailable(int* major, int* minor, char* revision)
{
    *major = FakeMajor;
    *minor = FakeMinor;
    *revision = 0;
    return 0;
}
int FakeDownload()
{
    ++Downloads;
    return 0;
}

// With hooks the second reply weighs the offered version against 5.60 and the range: 5.61 inside
// 500 to 600 is offered as optional, an equal or out-of-range newer version gets the plain reply,
// 5.61 under minimum 561 is offered as necessary and clears tarn_valid, and 5.50 reports
// incompatibility.
TEST_F(Dispatch, VersionCheckWithAnUpdaterOffersTheNewerVersion)
{
    SetAppUpdaterHooks({&FakeAvailable, &FakeDownload});
    struct Case {
        int major, minor;
        const char* range;
        const char* reply;
        bool valid;
    } cases[] = {
        {5, 61, "500600",
         "%%010100025001020000There is an update for the test environment available. "
         "Would you like to update?",
         true},
        {5, 60, "500600", "%%010100025101020000", true},
        {6, 10, "500600", "%%010100025101020000", true},  // newer than the range allows
        {5, 61, "561600",
         "%%010100025001020000A necessary test environment update is available, "
         "would you like to update?",
         false},
        {5, 50, "561600",
         "%%010100055101020112An update to the test environment is necessary. The version on "
         "the server is not compatible.http://127.0.0.1:8080/tarn/support/tarnupdatenotcompatible.html",
         true},
    };
    for (const Case& c : cases) {
        FakeMajor = c.major;
        FakeMinor = c.minor;
        // The flag starts opposite to the expected value, so each case proves the check itself
        // writes it.
        tarn_valid = !c.valid;
        const auto got = Send(std::string("!!010100024909020023") + c.range);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1], std::string("Skt=5>") + c.reply) << c.major << "." << c.minor << " " << c.range;
        EXPECT_EQ(tarn_valid.load(), c.valid);
    }
    // With hooks installed the update request calls the download hook exactly once, answering as
    // it does without an updater.
    Downloads = 0;
    EXPECT_EQ(Send("!!010100025009020000"), std::vector<std::string>{"Skt=5>%%010100025201000000"});
    EXPECT_EQ(Downloads, 1);
}

// Both settings are read from the environment when a message is handled, so each setenv or
// unsetenv changes the very next reply.
TEST_F(Dispatch, AccessCodeAndWebHostComeFromSettings)
{
    setenv("TARN_WEB_HOST", "127.0.0.1:9999", 1);
    EXPECT_EQ(Send("!!010100055009020000"),
              std::vector<std::string>{"Skt=5>%%010100055101020095The test cannot proceed without an update. "
                                       "For more information click here.http://127.0.0.1:9999/tarn/support/"
                                       "soupdate.html?cv=" +
                                       std::to_string(curVer.load()) + "&min=" + std::to_string(kelmmin.load()) +
                                       "&max=" + std::to_string(kelmmax.load())});
    unsetenv("TARN_WEB_HOST");

    setenv("TARN_ACCESS_CODE", "other-code", 1);
    // Once TARN_ACCESS_CODE is set only its value is accepted, and the built-in code gets the
    // refusal.
    EXPECT_EQ(Send("!!010100024809020000other-code"), std::vector<std::string>{"Skt=5>%%010100025101000000"});
    EXPECT_EQ(Send("!!010100024809020000Kq7#vWl2xR"), std::vector<std::string>{"Skt=5>%%010100055201000000"});
    unsetenv("TARN_ACCESS_CODE");
}

// Each command below stays unanswered while the session is unconfirmed; the unchanged keepalive
// stage shows the run-test message stopped early.
TEST_F(Dispatch, RelayCommandsWaitForAConfirmedTestServer)
{
    const char* gated[] = {
        "!!010100000011020020/vantor/x.js",
        "!!010100000012020000testtype=Speed",
        "!!010100000013020000",
        "!!010100000014020021"
        "0"
        "7",
        "!!010100000016020020/vantor/a?b=c",
    };
    for (const char* msg : gated)
        EXPECT_TRUE(Send(msg).empty()) << msg;
    EXPECT_EQ(GetKeepaliveInfo(), "00");  // type 12 did not get as far as starting a test

    AllowRelay();
    // Once confirmed the echo answers: head 0021 makes the first field the single "0", a wait of 0
    // ms, and the remaining "7" is echoed.
    EXPECT_EQ(Send("!!010100000014020021"
                   "0"
                   "7"),
              std::vector<std::string>{"Skt=5>%%010100110014020000"
                                       "7"});
}

TEST_F(Dispatch, DelayedEchoWaitsTheRequestedTime)
{
    AllowRelay();
    // Head 0023 makes "250" the wait field, so the reply must not arrive before 250 ms have passed
    // on the steady clock.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Send("!!010100000014020023"
                   "250"
                   "7"),
              std::vector<std::string>{"Skt=5>%%010100110014020000"
                                       "7"});
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    // Not numbers: no wait, value 0.
    EXPECT_EQ(Send("!!010100000014020023"
                   "abc"
                   "x"),
              std::vector<std::string>{"Skt=5>%%010100110014020000"
                                       "0"});
    // An echo value too large for int comes back as 2147483647, the largest int.
    EXPECT_EQ(Send("!!010100000014020023"
                   "-50"
                   "99999999999999"),
              std::vector<std::string>{"Skt=5>%%010100110014020000"
                                       "2147483647"});
}

TEST_F(Dispatch, SettingTheTestServerRevokesTheConfirmation)
{
    AllowRelay();
    // An empty field changes nothing.
    EXPECT_TRUE(Send("!!010100000010020000127.0.0.1:9").empty());
    EXPECT_TRUE(CWebSocketSession::GetWebSocketSession(5)->relayAllowed);

    // Head 0031 makes the first field the eleven characters of host and port, leaving "/p?x=1";
    // storing a new server withdraws the confirmation and sets keepalive code 00 and stage 10.
    EXPECT_TRUE(Send("!!010100000010020031127.0.0.1:9/p?x=1").empty());
    auto session = CWebSocketSession::GetWebSocketSession(5);
    EXPECT_FALSE(session->relayAllowed);
    EXPECT_EQ(session->httpGetServer.get(), "127.0.0.1:9");
    EXPECT_EQ(GetKeepaliveCode() + GetKeepaliveInfo(), "0010");

    session->relayAllowed = true;
    Send("!!010100000015020000x");
    EXPECT_FALSE(session->relayAllowed);
}

// A run-test request whose testtype is missing or empty gets three replies from another thread, so
// the loop polls Sent() every 10 ms for up to 5 s while the code stays "00".
TEST_F(Dispatch, RunTestWithAnUnknownTypeAnswersThreeTimes)
{
    AllowRelay(7);
    const char* specs[] = {"testtype=Speed&sid=1", "sid=1", "testtype=&x=1"};
    for (const char* spec : specs) {
        Send(std::string("!!010100000012020000") + spec, 7);
        EXPECT_EQ(GetKeepaliveCode(), "00");
        std::vector<std::string> got;
        for (int i = 0; i < 500 && got.size() < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            got = Sent();
        }
        EXPECT_EQ(got, (std::vector<std::string>{"Skt=7>%%010100010201020000", "Skt=7>%%010100010701020000",
                                                 "Skt=7>%%010100012001020000"}))
            << spec;
    }
}

// Four threads each send 50 version requests and 50 keepalives, writing stage 04 (odd ids) or 06
// (even ids) in between, so keepalive reads race with those writes.
TEST_F(Dispatch, ClientsAreServedConcurrently)
{
    std::vector<std::thread> clients;
    for (int id = 1; id <= 4; ++id) {
        clients.emplace_back([this, id] {
            for (int i = 0; i < 50; ++i) {
                std::string msg = "Skt=" + std::to_string(id) + ">!!010100099999020000";
                instance.HandleMessage(msg);
                SetKeepaliveInfo(id % 2 ? "04" : "06");
                std::string keep = "Skt=" + std::to_string(id) + ">!!010100011008020000";
                instance.HandleMessage(keep);
            }
        });
    }
    for (auto& t : clients)
        t.join();
    std::map<std::string, int> counts;
    for (const std::string& m : Sent())
        ++counts[m];
    std::map<std::string, int> expected;
    for (int id = 1; id <= 4; ++id)
        expected["Skt=" + std::to_string(id) +
                 ">%%010100099901020000"
                 "5.60"] = 50;
    int keepalives = 0;
    for (const auto& [msg, n] : counts) {
        if (msg.find("%%010100110008020000") == std::string::npos) continue;
        keepalives += n;
        // Code and stage travel together: "00" and one of the stages written.
        EXPECT_TRUE(msg.ends_with("0004") || msg.ends_with("0006") || msg.ends_with("0000")) << msg;
    }
    EXPECT_EQ(keepalives, 200);
    for (const auto& [msg, n] : expected)
        EXPECT_EQ(counts[msg], n) << msg;
    EXPECT_EQ(CWebSocketSession::Count(), 4u);
}

}  // namespace

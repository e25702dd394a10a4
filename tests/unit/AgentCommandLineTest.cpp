/*
 * Drives DecodeArgs and ShowUsage through the agent's global option variables and checks what each
 * command line leaves in them. Each parameterised case builds an owned argv, decodes it, then
 * compares every global against its expected row, with "<null>" marking an unset proxy string. The
 * fixture resets the globals before and after each case, so a case never sees an earlier case's
 * port or flags. The usage and question-mark tests sit outside the fixture because one captures
 * stdout and the other expects the process to exit.
 */
#include "agent/CorvaneHTML5Agent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Restores the state the first Grammar row expects when no option is given: port 32658 and every
// flag and proxy field cleared.
void ResetArgumentGlobals()
{
    WebServerPort = 32658;
    RunningInBackGround = 0;
    ManagedApp = 0;
    Quiet = 0;
    SetProxy = 0;
    PxURL = nullptr;
    PxPort = 0;
    PxUn = nullptr;
    PxPw = nullptr;
}

// argv owns its strings for the life of the test: the proxy globals point into them.
struct Argv {
    // The strings are moved into text first and never resized afterwards, so the pointers stay
    // valid; the trailing null entry makes argv()[argc()] null, as in a real main.
    explicit Argv(std::vector<std::string> words) : text(std::move(words))
    {
        for (auto& w : text)
            pointers.push_back(w.data());
        pointers.push_back(nullptr);
    }
    // Counts only the words, not the trailing null pointer.
    int argc() const { return static_cast<int>(text.size()); }
    char** argv() { return pointers.data(); }
    std::vector<std::string> text;
    std::vector<char*> pointers;
};

// Maps a null global to the same "<null>" marker as N, so unset and set proxy strings compare as
// plain strings.
std::string OrEmpty(const char* p)
{
    return p ? p : "<null>";
}

// One expected decoding: the words, whose first entry is the program-name slot, and the value each
// global must hold afterwards.
struct ArgCase {
    std::vector<std::string> args;
    int port;
    int background;
    int managed;
    int quiet;
    int setProxy;
    std::string proxyUrl;
    int proxyPort;
    std::string proxyUser;
    std::string proxyPassword;
};

class CommandLine : public ::testing::TestWithParam<ArgCase> {
protected:
    void SetUp() override { ResetArgumentGlobals(); }
    void TearDown() override { ResetArgumentGlobals(); }
};

TEST_P(CommandLine, DecodesLikeTheAgent)
{
    const ArgCase& c = GetParam();
    Argv argv(c.args);
    DecodeArgs(argv.argc(), argv.argv());
    EXPECT_EQ(WebServerPort, c.port);
    EXPECT_EQ(RunningInBackGround, c.background);
    EXPECT_EQ(ManagedApp, c.managed);
    EXPECT_EQ(Quiet, c.quiet);
    EXPECT_EQ(SetProxy, c.setProxy);
    EXPECT_EQ(OrEmpty(PxURL), c.proxyUrl);
    EXPECT_EQ(PxPort, c.proxyPort);
    EXPECT_EQ(OrEmpty(PxUn), c.proxyUser);
    EXPECT_EQ(OrEmpty(PxPw), c.proxyPassword);
}

const std::string N = "<null>";

// Rows read args, port, background, managed, quiet, setProxy, URL, proxy port, user, password.
// "-p12ab" leaves port 12 and "-pabc" leaves 0, so digits are read until the first non-digit; "-p"
// followed by a separate "40000" also leaves 0.
INSTANTIATE_TEST_SUITE_P(
    Grammar, CommandLine,
    ::testing::Values(ArgCase{{"tarn"}, 32658, 0, 0, 0, 0, N, 0, N, N},
                      ArgCase{{"tarn", "-p40000"}, 40000, 0, 0, 0, 0, N, 0, N, N},
                      // The value must follow the option without a space.
                      ArgCase{{"tarn", "-p", "40000"}, 0, 0, 0, 0, 0, N, 0, N, N},
                      // Characters before the first p are skipped.
                      ArgCase{{"tarn", "-xp40000"}, 40000, 0, 0, 0, 0, N, 0, N, N},
                      ArgCase{{"tarn", "-P40001"}, 40001, 0, 0, 0, 0, N, 0, N, N},
                      ArgCase{{"tarn", "-p12ab"}, 12, 0, 0, 0, 0, N, 0, N, N},
                      ArgCase{{"tarn", "-pabc"}, 0, 0, 0, 0, 0, N, 0, N, N},
                      // Only the first p acts.
                      ArgCase{{"tarn", "-p40000p5"}, 40000, 0, 0, 0, 0, N, 0, N, N},
                      ArgCase{{"tarn", "-x40000"}, 32658, 0, 0, 0, 0, N, 0, N, N},
                      ArgCase{{"tarn", "-PS10.0.0.1"}, 32658, 0, 0, 0, 1, "10.0.0.1", 0, N, N},
                      ArgCase{{"tarn", "-ps10.0.0.1", "-po8080", "-puuser", "-PPsecret"},
                              32658,
                              0,
                              0,
                              0,
                              1,
                              "10.0.0.1",
                              8080,
                              "user",
                              "secret"},
                      ArgCase{{"tarn", "NoGui"}, 32658, 1, 0, 0, 0, N, 0, N, N},
                      ArgCase{{"tarn", "QUIET"}, 32658, 0, 0, 1, 0, N, 0, N, N},
                      ArgCase{{"tarn", "Managed"}, 32658, 0, 1, 0, 0, N, 0, N, N},
                      // Even the program-name slot turns on managed mode.
                      ArgCase{{"managed", "-p40000"}, 40000, 0, 1, 0, 0, N, 0, N, N},
                      ArgCase{{"tarn", "install", "uninstall", "Install", "whatever"}, 32658, 0, 0, 0, 0, N, 0, N, N},
                      // A later -p wins.
                      ArgCase{{"tarn", "-p1", "nogui", "-p2"}, 2, 1, 0, 0, 0, N, 0, N, N}));

// The usage line prints the current WebServerPort as its default, so the 40000 set before the call
// appears in the text; the globals are reset again because this test has no fixture.
TEST(CommandLineUsage, UsageTextCarriesVersionAndCurrentPort)
{
    ResetArgumentGlobals();
    WebServerPort = 40000;
    ::testing::internal::CaptureStdout();
    char name[] = "tarn";
    ShowUsage(name);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Tarn V5.60\nOptions:\n       -p = Sets Websocket server port (default=40000)\n");
    ResetArgumentGlobals();
}

// Each word puts the question mark in a different position; DecodeArgs must exit with code 0 by
// itself, since reaching std::exit(3) would fail the expectation. The threadsafe style runs the
// child by re-executing the test binary.
TEST(CommandLineUsage, QuestionMarkAnywherePrintsUsageAndExitsZero)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* word : {"a?b", "?", "-p?"}) {
        Argv argv({"tarn", "-p41000", word, "nogui"});
        EXPECT_EXIT(
            {
                DecodeArgs(argv.argc(), argv.argv());
                std::exit(3);
            },
            ::testing::ExitedWithCode(0), "")
            << word;
    }
}

}  // namespace

// The SIP measurement against SIPp acting as the server (UAS scenarios in
// tests/sipp/), on loopback, over UDP and TCP. SIPp's exit status says whether
// every request it expected came in the expected form.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SipTestSupport.h"

namespace {

constexpr const char* kSipp = "/usr/bin/sipp";

// Uses TARN_SOURCE_DIR/tests when that variable is set, else two directories above this file
// (tests/unit to tests). With TARN_SOURCE_DIR=/src, "uas.xml" becomes /src/tests/sipp/uas.xml.
std::string ScenarioPath(const char* name)
{
    // __FILE__ is relative to the build tree when that lies inside the sources.
    const char* root = std::getenv("TARN_SOURCE_DIR");
    const std::filesystem::path tests = root != nullptr ? std::filesystem::path(root) / "tests"
                                                        : std::filesystem::path(__FILE__).parent_path().parent_path();
    return (tests / "sipp" / name).string();
}

// A port free for both TCP and UDP at the moment of asking.
uint16_t FreePort()
{
    // Up to 50 attempts. It returns 0 only when every attempt failed, and the test asserts against
    // that.
    for (int attempt = 0; attempt < 50; ++attempt) {
        int tcp = socket(AF_INET, SOCK_STREAM, 0);
        int udp = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        uint16_t port = 0;
        // The TCP socket bound to port 0 gets a kernel-chosen port, getsockname writes that port
        // into a, and the UDP bind then asks for the same port. The chain short-circuits, so port
        // stays 0 unless all three calls succeed.
        if (bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
            bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            port = ntohs(a.sin_port);
        close(tcp);
        close(udp);
        if (port) return port;
    }
    return 0;
}

// True once a socket is bound to 127.0.0.1:port in /proc/net/<table>
// (for TCP only a listening one).
bool Bound(const char* table, uint16_t port, bool listening)
{
    std::ifstream in(std::string("/proc/net/") + table);
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // 0A is the listening state in the TCP table. UDP callers pass listening=false, so the
        // state column is ignored for them. The header line never matches the wanted address, so
        // it needs no special case.
        if (local == wanted && (!listening || state == "0A")) return true;
    }
    return false;
}

// Owns one SIPp child process and its temporary directory. The destructor kills and reaps a child
// that Wait() has not reaped yet, then removes the directory.
class SippProcess {
public:
    SippProcess(const char* scenario, bool udp, uint16_t port)
    {
        char pattern[] = "/tmp/tarn-sipp-XXXXXX";
        if (!mkdtemp(pattern)) return;
        workdir_ = pattern;
        // -m 1 ends SIPp after one call, and -timeout_error turns the 30 s timeout into a failing
        // exit. -trace_err logs unexpected messages into the working directory, where Output()
        // reads them.
        std::vector<std::string> args = {kSipp,
                                         "-sf",
                                         ScenarioPath(scenario),
                                         "-i",
                                         "127.0.0.1",
                                         "-p",
                                         std::to_string(port),
                                         "-t",
                                         udp ? "u1" : "t1",
                                         "-m",
                                         "1",
                                         "-timeout",
                                         "30s",
                                         "-timeout_error",
                                         "-nostdin",
                                         "-trace_err"};
        // The child moves into workdir_ and sends stdout and stderr to sipp.out before exec. If
        // exec fails, _exit(127) ends the child at once, and Wait() sees a nonzero status.
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(workdir_.c_str()) != 0) _exit(127);
            int out = open("sipp.out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(kSipp, argv.data());
            _exit(127);
        }
        // Ready once its socket is bound; bounded wait.
        for (int i = 0; i < 100 && pid_ > 0; ++i) {
            // At most 100 polls of 100 ms each. UDP only needs a bound socket, while TCP needs a
            // listening one. After a failed fork pid_ is negative and the loop does not run.
            if (udp ? Bound("udp", port, false) : Bound("tcp", port, true)) {
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    ~SippProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        if (!workdir_.empty()) std::filesystem::remove_all(workdir_, ec);
    }

    bool Ready() const { return ready_; }

    // Exit status once SIPp ends (within 40 s), -1 if it had to be killed.
    int Wait()
    {
        // 400 polls of 100 ms give the 40 s limit, which is above SIPp's own 30 s timeout. A child
        // ended by a signal gives -1. If time runs out, pid_ stays set, so the destructor kills
        // the child.
        for (int i = 0; i < 400 && pid_ > 0; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return -1;
    }

    // What SIPp printed and logged as unexpected, for failure messages.
    std::string Output() const
    {
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(workdir_)) {
            std::ifstream in(entry.path());
            text += "--- " + entry.path().filename().string() + "\n" +
                    std::string(std::istreambuf_iterator<char>(in), {}).substr(0, 4000);
        }
        return text;
    }

private:
    std::string workdir_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace

TEST(SipInterop, MeasuresAgainstSippUas)
{
    if (access(kSipp, X_OK) != 0) GTEST_SKIP() << "sipp not installed";
    // cseq is the number of requests the client sends: three, or six when the auth scenario
    // challenges each of the three. alg is expected to be 1 only against uas_alg.xml.
    const struct {
        const char* scenario;
        bool udp;
        int cseq;  // requests sent
        int alg;
    } cases[] = {
        {"uas.xml", true, 3, 0},       {"uas.xml", false, 3, 0},    {"uas_auth.xml", true, 6, 0},
        {"uas_auth.xml", false, 6, 0}, {"uas_alg.xml", true, 3, 1}, {"uas_alg.xml", false, 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + (c.udp ? " over UDP" : " over TCP"));
        // Each case gets a new port and its own SippProcess. Its destructor at the end of the
        // iteration removes the previous SIPp before the next one starts.
        uint16_t port = FreePort();
        ASSERT_NE(port, 0);
        SippProcess sipp(c.scenario, c.udp, port);
        ASSERT_TRUE(sipp.Ready()) << sipp.Output();

        SipTimings t = MeasureSipPhase(SipLoopbackServer(port), kSipAllMethods | (c.udp ? SIP_FLAG_UDP : 0));

        // Waited for only after measuring, because SIPp exits once its single call has run.
        EXPECT_EQ(sipp.Wait(), 0) << sipp.Output();
        EXPECT_GE(t.reg, 0);
        EXPECT_GE(t.inv, 0);
        EXPECT_GE(t.bye, 0);
        EXPECT_EQ(t.cseq, c.cseq);
        EXPECT_EQ(t.alg, c.alg);
    }
}

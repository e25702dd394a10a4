// Loopback throughput of the speed engine next to iperf3 in the same run.
//
//   bench_tcp_speed [seconds] [sessions] [receiveBufferBytes]
//
// Starts tarn-testserver (TARN_TESTSERVER_BIN, else next to this binary) and
// an iperf3 server on free loopback ports, measures a download with the
// engine and with iperf3 for the same time and session count, and prints both
// figures and their ratio. The engine's default receive buffer is 65535 bytes;
// a larger one shows what the transfer loop itself can carry.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CorvaneAPI/TcpSpeedTest.h"
#include "tests/unit/LoopbackPeer.h"

namespace {

struct Child {
    pid_t pid = -1;
    int out = -1;  // its standard output
    ~Child()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }
};

bool Spawn(Child& child, const std::vector<std::string>& args, const char* dir)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return false;
    child.pid = fork();
    if (child.pid == 0) {
        if (dir && chdir(dir) != 0) _exit(127);
        dup2(pipeFds[1], 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(pipeFds[0]);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    child.out = pipeFds[0];
    return child.pid > 0;
}

// Reads the child's output until `marker` appears or the time runs out.
std::string ReadUntil(int fd, const char* marker, int seconds)
{
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < end && text.find(marker) == std::string::npos) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval tv{0, 200000};
        if (select(fd + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

std::string ServerBinary(const char* self)
{
    if (const char* env = getenv("TARN_TESTSERVER_BIN")) return env;
    // Absolute: the server runs in a temporary working directory.
    char resolved[PATH_MAX];
    std::string path = realpath(self, resolved) ? resolved : self;
    const size_t slash = path.rfind('/');
    path = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    // bench binaries sit in build/bench, the server in build/
    for (const char* candidate : {"/tarn-testserver", "/../tarn-testserver"})
        if (access((path + candidate).c_str(), X_OK) == 0) return path + candidate;
    return "tarn-testserver";
}

long long EngineKbps(const std::string& server, int seconds, int sessions, int receiveBuffer)
{
    void* h = nullptr;
    if (TcpSpeedTestInit(0, &h, server.c_str(), seconds * 1000, 0) != 0) return -1;
    if (receiveBuffer > 0) TcpSpeedTestSetBufferSizes(h, receiveBuffer, 0);
    TcpSpeedTestSetNumRttTests(h, 0, 0);
    TcpSpeedTestSetTestType(h, sessions > 1 ? 1 : 0, sessions);
    TcpSpeedTestStart(h, 1);
    int kbps = -1, qos = 0;
    const int status = TcpSpeedTestGetLastResult(h, &kbps, &qos);
    TcpSpeedTestDelete(h);
    return status == 0 ? kbps : -1;
}

long long Iperf3Kbps(int seconds, int sessions)
{
    const std::string port = std::to_string(loopback::ClosedPort());
    Child server;
    if (!Spawn(server, {"iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", port}, nullptr)) return -1;
    ReadUntil(server.out, "listening", 5);
    Child client;
    // -R: the server sends, as in the engine's download.
    if (!Spawn(client, {"iperf3", "-c", "127.0.0.1", "-p", port, "-R", "-t", std::to_string(seconds), "-P",
                        std::to_string(sessions), "-f", "k"},
               nullptr))
        return -1;
    const std::string text = ReadUntil(client.out, "iperf Done", seconds + 20);
    // The receiver's summary line: "... <n> Kbits/sec ... receiver".
    const size_t receiver = text.rfind("receiver");
    if (receiver == std::string::npos) return -1;
    const size_t lineStart = text.rfind('\n', receiver);
    const std::string line = text.substr(lineStart == std::string::npos ? 0 : lineStart, receiver - lineStart);
    const size_t unit = line.find("Kbits/sec");
    if (unit == std::string::npos) return -1;
    size_t numberStart = line.rfind(' ', unit - 2);
    return std::atoll(line.c_str() + (numberStart == std::string::npos ? 0 : numberStart + 1));
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    const int sessions = argc > 2 ? std::max(1, atoi(argv[2])) : 1;
    const int receiveBuffer = argc > 3 ? atoi(argv[3]) : 0;

    char dir[] = "/tmp/tarn-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    long long engine = -1;
    {
        Child server;
        if (!Spawn(server, {ServerBinary(argv[0]), "--listen", "127.0.0.1:0", "--port-base", "0", "--db",
                            std::string(dir) + "/reports.db", "--setting", "mss.xfer=100000000000"},
                   dir)) {
            fprintf(stderr, "cannot start tarn-testserver\n");
            return 1;
        }
        const std::string ready = ReadUntil(server.out, "\n", 20);
        const size_t http = ready.find("\"http\":");
        if (http == std::string::npos) {
            fprintf(stderr, "tarn-testserver did not get ready: %s\n", ready.c_str());
            return 1;
        }
        const int port = atoi(ready.c_str() + http + 7);
        engine = EngineKbps("127.0.0.1:" + std::to_string(port), seconds, sessions, receiveBuffer);
    }
    std::system((std::string("rm -rf ") + dir).c_str());
    const long long iperf = Iperf3Kbps(seconds, sessions);

    printf("sessions=%d seconds=%d receive buffer=%d\n", sessions, seconds, receiveBuffer);
    printf("engine  download: %lld kbit/s\n", engine);
    printf("iperf3  download: %lld kbit/s\n", iperf);
    if (engine > 0 && iperf > 0)
        printf("ratio engine/iperf3: %.3f\n", static_cast<double>(engine) / static_cast<double>(iperf));
    else
        printf("ratio engine/iperf3: n/a\n");
    return engine > 0 && iperf > 0 ? 0 : 1;
}

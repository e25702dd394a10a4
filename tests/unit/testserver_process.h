/*
 * Starts the test server binary as a child process inside a fresh temporary directory, which also
 * holds its database and its stderr file, and removes both when the object is destroyed. The
 * constructor forks and execs the binary with its stdout piped back. ReadReady then waits up to 30
 * seconds for the ready line and takes the HTTP port from it; Ready() tells whether that worked.
 * Get, Post and Send each open a new loopback connection, send one request with Connection: close,
 * and split the reply into status and body. Stop sends SIGTERM, waits up to 15 seconds, then sends
 * SIGKILL; the destructor calls it before deleting workdir.
 */
#pragma once
// Runs the real tarn-testserver for a test: its own temporary working
// directory and database, 127.0.0.1 with free ports, stopped (and killed if
// need be) when the object goes.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

class TestServerProcess {
public:
    // The TARN_TESTSERVER_BIN variable wins; otherwise the binary is looked for next to the
    // running test executable, found through /proc/self/exe. If that link cannot be read, the
    // result is the bare relative name.
    static std::string Binary()
    {
        if (const char* env = std::getenv("TARN_TESTSERVER_BIN")) return env;
        std::error_code ec;
        auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        return (self.parent_path() / "tarn-testserver").string();
    }

    // Uses the same path the constructor will exec, so a test can skip itself when the binary is
    // missing or not executable.
    static bool Available() { return access(Binary().c_str(), X_OK) == 0; }

    // extra arguments are appended after the fixed ones. A failure of mkdtemp or pipe returns
    // early with pid -1 and httpPort 0, so Ready() is false; after a mkdtemp failure workdir stays
    // empty and the destructor deletes nothing.
    explicit TestServerProcess(std::vector<std::string> extra = {})
    {
        char pattern[] = "/tmp/tarn-settings-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        workdir = pattern;
        // Port 0 leaves the choice of ports to the server, so the HTTP port is only known from the
        // ready line that ReadReady parses.
        std::vector<std::string> args = {Binary(), "--listen", "127.0.0.1:0",           "--port-base",
                                         "0",      "--db",     workdir + "/reports.db", "--exit-with-parent",
                                         "--test-controls"};
        args.insert(args.end(), extra.begin(), extra.end());
        int out[2];
        if (pipe(out) != 0) return;
        // If fork fails, pid is -1 and Stop does nothing; ReadReady then returns at once, because
        // every write end is closed and read gives 0.
        pid = fork();
        if (pid == 0) {
            // Child side: the server runs in workdir so its relative files land there; if it
            // cannot enter workdir it exits with 127, and the parent only sees a missing ready
            // line.
            if (chdir(workdir.c_str()) != 0) _exit(127);
            // The server's stdout becomes the pipe the parent reads; stderr goes to testserver.err
            // in workdir, or stays inherited if that file cannot be opened.
            dup2(out[1], 1);
            int err = open((workdir + "/testserver.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err >= 0) dup2(err, 2);
            close(out[0]);
            std::vector<char*> argv;
            // argv points into the strings of args, which stay alive until execv replaces the
            // process image.
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv fails; _exit skips the atexit handlers and stream flushing
            // that the forked copy of the test would otherwise repeat.
            _exit(127);
        }
        // The parent drops its write end so that, if the child dies, read returns 0 and ReadReady
        // stops instead of waiting out its 30 seconds.
        close(out[1]);
        ReadReady(out[0]);
        close(out[0]);
    }

    ~TestServerProcess()
    {
        Stop();
        if (!workdir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(workdir, ec);
        }
    }

    // Does nothing when no child was started or it was already reaped, because pid is set back to
    // -1 after every wait that succeeds.
    void Stop()
    {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        // 150 checks 100 ms apart give the server about 15 seconds to exit on SIGTERM before it is
        // killed.
        for (int i = 0; i < 150; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(pid, SIGKILL);
        // The blocking wait reaps the killed child so that no zombie is left behind.
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

    bool Ready() const { return httpPort > 0; }
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(httpPort); }

    // One GET on a fresh connection with a plain socket: (status, body).
    std::pair<int, std::string> Get(const std::string& path) const { return Send("GET", path); }
    // The run-time switches take POST.
    std::pair<int, std::string> Post(const std::string& path) const { return Send("POST", path); }

    // Returns {0, ""} when the socket, connect or send fails, or when the reply lacks a space or
    // the blank line that ends the headers. Reading stops when the server closes the connection or
    // after 30 seconds; each poll waits at most one second so the deadline gets checked. For
    // "HTTP/1.1 204 No Content" the status is 204, and the body is everything after the first
    // blank line.
    std::pair<int, std::string> Send(const std::string& method, const std::string& path) const
    {
        std::string response;
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return {0, ""};
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(httpPort));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                  (method == "POST" ? "Content-Length: 0\r\n" : "") + "Connection: close\r\n\r\n";
            // MSG_NOSIGNAL turns a closed peer into a short send instead of a SIGPIPE that would
            // end the test process.
            if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
                char buffer[65536];
                auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (std::chrono::steady_clock::now() < deadline) {
                    pollfd p{fd, POLLIN, 0};
                    if (poll(&p, 1, 1000) <= 0) continue;
                    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
                    if (n <= 0) break;
                    response.append(buffer, static_cast<size_t>(n));
                }
            }
        }
        close(fd);
        size_t space = response.find(' ');
        size_t bodyAt = response.find("\r\n\r\n");
        if (space == std::string::npos || bodyAt == std::string::npos) return {0, ""};
        return {std::atoi(response.c_str() + space + 1), response.substr(bodyAt + 4)};
    }

    std::string workdir;
    // Stays 0 until ReadReady finds the port; Ready(), HostPort() and Send all depend on it.
    int httpPort = 0;

private:
    // Collects stdout until a complete line holding the ready prefix has arrived, then reads the
    // number after the first colon that follows "http". For example, a ready line holding "http":
    // 41234 sets httpPort to 41234. If stdout closes, 30 seconds pass or the line has no "http",
    // httpPort stays 0.
    void ReadReady(int fd)
    {
        const std::string prefix = "tarn-testserver ready ";
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char buffer[4096];
            ssize_t n = read(fd, buffer, sizeof(buffer));
            if (n <= 0) return;
            text.append(buffer, static_cast<size_t>(n));
            size_t at = text.find(prefix);
            // The port is parsed only once the newline after the prefix is in, so a line split
            // across two reads is not cut short.
            if (at == std::string::npos || text.find('\n', at) == std::string::npos) continue;
            size_t http = text.find("\"http\"", at);
            if (http == std::string::npos) return;
            size_t colon = text.find(':', http);
            httpPort = std::atoi(text.c_str() + colon + 1);
            return;
        }
    }

    // -1 means there is no child to stop; fork sets it and Stop resets it.
    pid_t pid = -1;
};

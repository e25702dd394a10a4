// Small real peers on 127.0.0.1 for socket and HTTP client tests: a listener
// on a free port whose accepted connections go to a handler on its own thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace loopback {

// Binds port 0 on loopback and reads the chosen port back in host order. Only stream sockets
// listen, so SOCK_DGRAM callers get a bound UDP socket. On failure the socket is closed, -1 is
// returned, and *port is left unchanged.
inline int ListenOnFreePort(int* port, int type = SOCK_STREAM)
{
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && listen(fd, 16) != 0)) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// A port on which nothing listens (bound once, then released).
inline int ClosedPort()
{
    // If binding fails, port stays 0.
    int port = 0;
    int fd = ListenOnFreePort(&port);
    close(fd);
    return port;
}

// Reads until `marker` has arrived, the peer closes, or `ms` pass.
inline std::string ReadUntil(int fd, const std::string& marker, int ms = 3000)
{
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    // The marker is searched in the whole buffer, so a marker split across two recv calls is still
    // found. The result may be partial when time runs out.
    while (got.find(marker) == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // 50 ms polls make the deadline be rechecked; a poll time-out or error just loops.
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

inline void SendAll(int fd, const std::string& data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. On
        // any error the function returns quietly, so data may be only partly sent.
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

// A single thread accepts connections and runs the handler inline, so connections are served one
// at a time in accept order.
class Server {
public:
    using Handler = std::function<void(int fd, int index)>;

    explicit Server(Handler handler) : handler_(std::move(handler))
    {
        listener_ = ListenOnFreePort(&port_);
        thread_ = std::thread([this] { Run(); });
    }
    ~Server()
    {
        // The loop reads stop_ between 20 ms polls, so join waits for at most one poll plus any
        // handler still running.
        stop_ = true;
        thread_.join();
        if (listener_ >= 0) close(listener_);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    void Run()
    {
        // Bounded: the loop ends when the test drops the server.
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            // Post-increment numbers the first connection 0.
            int index = accepted_++;
            handler_(fd, index);
            // The server closes each fd after the handler returns, so handlers must not close it.
            close(fd);
        }
    }

    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// Serves one canned HTTP response per connection and records each request
// (head and the body its Content-Length announces).
class HttpPeer {
public:
    // server_ is declared last, so it and its thread are built only after responses_, mutex_ and
    // requests_ exist, and destroyed first.
    explicit HttpPeer(std::vector<std::string> responses)
        : responses_(std::move(responses)), server_([this](int fd, int i) { Serve(fd, i); })
    {}

    int port() const { return server_.port(); }
    std::vector<std::string> requests()
    {
        // Serve appends on the server thread, so the copy is taken under the mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    void Serve(int fd, int index)
    {
        std::string request = ReadUntil(fd, "\r\n\r\n");
        auto at = request.find("Content-Length: ");
        auto headEnd = request.find("\r\n\r\n");
        if (at != std::string::npos && headEnd != std::string::npos) {
            // 16 is the length of "Content-Length: "; stoul reads the digits that follow. The
            // match is case-sensitive.
            size_t want = std::stoul(request.substr(at + 16));
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            char buf[4096];
            // The whole request is the head, the 4-byte blank line and the body. For example, a
            // head ending at 100 with Content-Length 10 needs 114 bytes.
            while (request.size() < headEnd + 4 + want && std::chrono::steady_clock::now() < end) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
        }
        // Connections beyond the list reuse its last response: with two responses, the third
        // connection gets the second.
        const std::string& response = responses_[std::min<size_t>(static_cast<size_t>(index), responses_.size() - 1)];
        SendAll(fd, response);
        // Half-closing sends the end of the response to clients that read until EOF, while the
        // read side stays open.
        shutdown(fd, SHUT_WR);
        ReadUntil(fd, "\x01never", 200);  // let the client see the end first
    }

    std::vector<std::string> responses_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    Server server_;
};

}  // namespace loopback

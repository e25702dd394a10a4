/*
 * Runs a WebSocket listener on a thread of its own. The constructor builds a TLS context from the
 * loaded identity when asked, then launches WebSocketServerThread, which calls Start to bind,
 * listen and accept connections into HttpServerSession objects. The sessions list, guarded by
 * sessionsLock, is shared between two sides: the accept loop adds new sessions and sweeps closed
 * ones, while HandleMessage, Deliver and HasConnection look sessions up by connection id. The
 * destructor sets stopping, joins the listener thread, then stops and joins every remaining
 * session before freeing the TLS context.
 */
#include "agent/WebSocketServer.h"

#include "agent/Log.h"
#include "agent/HttpServerSession.h"
#include "agent/Net.h"
#include "agent/TlsIdentity.h"
#include "agent/Utils.h"
#include "agent/WebSocketSession.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace {

// One counter for the whole process, shared by every listener, so ids stay distinct across
// servers. Because it starts at 0 and is pre-incremented, the first id handed out is 1.
std::atomic<ConnectionId> LastConnectionId{0};

}  // namespace

ConnectionId NextConnectionId()
{
    return ++LastConnectionId;
}

void* WebSocketServerThread(void* arg)
{
    auto* server = static_cast<WebSocketServer*>(arg);
    server->Start(0);
    // Set only after Start returns, so IsRunning turns false once the accept loop has exited or
    // binding has given up.
    server->threadDone = true;
    return nullptr;
}

WebSocketServer::WebSocketServer(int port, bool secure, const char* address)
    : port(port), secure(secure), address(address != nullptr ? address : ""),
      limits(ConnectionLimits::FromEnvironment())
{
    if (secure) {
        Log("IP Address to listen on is %s\n", this->address.c_str());
        Log("Initialize SSL\n");
        sslContext = InitServerCTX();
        bool loaded = sslContext != nullptr && LoadCertificates(sslContext, "cal.ver", "cal.ver");
        // On a null context or a failed identity load the constructor returns before any thread
        // starts, leaving threadDone true; IsRunning then reports false and the destructor finds
        // nothing to join.
        if (!loaded) {
            Log("SSL Failed to init\n");
            std::printf("No TLS listener on %s:%d: the TLS identity did not load (see log.txt)\n",
                        this->address.c_str(), port);
            std::fflush(stdout);
            return;
        }
        Log("SSL Success\n");
    }
    // Cleared before the thread starts so that IsRunning is true from the moment construction
    // succeeds; the catch sets it back when the thread cannot be created.
    threadDone = false;
    try {
        listener = std::thread(WebSocketServerThread, this);
    } catch (const std::system_error& error) {
        std::printf("Error %d starting thread\n", error.code().value());
        threadDone = true;
    }
}

WebSocketServer::~WebSocketServer()
{
    stopping = 1;
    // The listener thread closes its own socket; closing it from here would
    // race the thread's wait on it. It notices within one serve cycle or bind retry step.
    if (listener.joinable()) listener.join();

    // Sessions are moved out under the lock and stopped outside it, so joining a session thread
    // never happens while sessionsLock is held, a lock that senders such as Deliver also take.
    std::vector<std::shared_ptr<HttpServerSession>> taken;
    {
        std::lock_guard<std::mutex> hold(sessionsLock);
        taken.swap(sessions);
    }
    // Every connection thread is asked first, so that they all wind down together.
    for (auto& session : taken)
        session->RequestStop();
    for (auto& session : taken)
        session->Join();
    taken.clear();

    if (sslContext != nullptr) {
        SSL_CTX_free(sslContext);
        sslContext = nullptr;
    }
}

SSL_CTX* WebSocketServer::InitServerCTX()
{
    // Loading the error strings lets ERR_print_errors_fp in SSL_abort print readable reasons.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    // SSL_abort only logs, so a null context is still returned; the constructor treats null as a
    // load failure.
    if (context == nullptr) SSL_abort("InitServerCTX");
    return context;
}

bool WebSocketServer::LoadCertificates(SSL_CTX* context, const char*, const char*)
{
    return LoadCertificateStrings(context);
}

bool WebSocketServer::LoadCertificateStrings(SSL_CTX* context)
{
    // The certificate and key arrive as DER byte buffers, which the ASN1 calls below read directly
    // from memory.
    TlsIdentity identity = LoadTlsIdentity();
    bool result = true;
    if (SSL_CTX_use_certificate_ASN1(context, static_cast<int>(identity.certificate.size()),
                                     identity.certificate.data()) != 1) {
        SSL_abort("SSL_CTX_use_certificate");
        result = false;
    } else if (SSL_CTX_use_PrivateKey_ASN1(identity.keyType, context, identity.privateKey.data(),
                                           static_cast<long>(identity.privateKey.size())) != 1) {
        SSL_abort("SSL_CTX_use_PrivateKey_ASN1");
        result = false;
    }
    // The key check runs even after an earlier failure, so its errors are logged too; any failing
    // step makes the result false.
    if (SSL_CTX_check_private_key(context) != 1) {
        SSL_abort("SSL_CTX_check_private_key");
        result = false;
    }
    return result;
}

void WebSocketServer::SSL_abort(const char* name)
{
    Log("%s failed\n", name);
    ERR_print_errors_fp(stderr);
}

void WebSocketServer::Stop()
{
    // exchange makes the close happen at most once even when two callers race, and the stored -1
    // ends Start's accept loop at its next check.
    int fd = listenSocket.exchange(-1);
    if (fd >= 0) close(fd);
}

int WebSocketServer::HttpLoop()
{
    return 0;
}

int WebSocketServer::LocalPort() const
{
    // -1 until Start has bound and read the port back with getsockname.
    return boundPort.load();
}

size_t WebSocketServer::SessionCount()
{
    std::lock_guard<std::mutex> hold(sessionsLock);
    return sessions.size();
}

long WebSocketServer::Start(int newPort)
{
    // Closes any socket left from an earlier Start. A positive newPort replaces the configured
    // port, while 0 keeps it, so the thread's Start(0) uses the constructor's port.
    Stop();
    if (newPort > 0) port = newPort;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Log("Failed to create socket");
        return 0;
    }
    // Stored at once so that Stop can close it on every early return below.
    listenSocket = fd;

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    Net::inet_pton(2, address.c_str(), &local.sin_addr);

    // No address reuse: a port held by another program is retried until it frees.
    bool told = false;
    // Each failed bind logs, then sleeps in ten 100 ms steps that each check stopping. A retry
    // therefore comes about once a second, and a shutdown ends the wait within about 100 ms.
    while (!bound.load() && !stopping.load()) {
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
            Log("WebServer active on port %d\n", port);
            bound = true;
            break;
        }
        char text[128];
        const char* reason = strerror_r(errno, text, sizeof text);
        Log("Webserver: bind failed on port %d [%s]\n", port, reason);
        // The console hears of it once; the log keeps every retry.
        if (!told) {
            std::printf("Cannot listen on %s:%d [%s]; retrying every second\n", address.c_str(), port, reason);
            std::fflush(stdout);
            told = true;
        }
        for (int i = 0; i < 10 && !stopping.load(); ++i)
            usleep(100000);
    }
    // Reaching this point unbound means stopping was set; errorCode -3 also keeps the accept loop
    // below from running.
    if (!bound.load()) {
        statusText = "Bind failed";
        errorCode = -3;
        Stop();
        return 0;
    }
    // errorCode -4 lets GetErrorCode tell a listen failure apart from a bind failure (-3).
    if (listen(fd, 64) != 0) {
        statusText = "Listen failed";
        errorCode = -4;
        Log("WebServer: listen failed\n");
        std::printf("Cannot listen on %s:%d [listen failed]\n", address.c_str(), port);
        std::fflush(stdout);
        Stop();
        return 0;
    }
    Log("HTTP server running OK\n");
    // Without this, a write to a peer that has closed would end the whole process with SIGPIPE;
    // ignoring the signal process-wide makes such writes fail with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
    statusText = "Active";
    sockaddr_in actual{};
    socklen_t actualSize = sizeof actual;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&actual), &actualSize) == 0) boundPort = ntohs(actual.sin_port);
    // Port 0 (from "-p" without a number) binds any free port: name the real one.
    std::printf("Listening on %s://%s:%d\n", secure ? "wss" : "ws", address.c_str(),
                boundPort.load() > 0 ? boundPort.load() : port);
    std::fflush(stdout);
    // Accept drains the backlog without blocking.
    Net::SetSocketNonBlocking(fd, true);

    // Out of descriptors, a pending connection keeps the socket readable while
    // every accept fails: wait between tries instead of spinning, and say so
    // once per episode.
    bool starved = false;
    bool full = false;
    // A reserved descriptor, released only while a starvation episode is logged and reopened right
    // after; it is closed when the loop ends.
    int spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Runs until Stop clears listenSocket, an error code is set, or the destructor sets stopping.
    while (listenSocket.load() >= 0 && errorCode.load() == 0 && !stopping.load()) {
        bool backOff = false;
        // Waits briefly for a pending connection, then accepts until accept fails. On the
        // non-blocking socket an empty backlog ends the inner loop with an error that is not one
        // of the four below, so it does not count as starvation.
        if (Net::connectionReady(fd, 0, 10000) > 0) {
            for (;;) {
                int accepted = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (accepted < 0) {
                    const int error = errno;
                    // Only these resource shortages set backOff, which makes the outer loop pause
                    // about 100 ms before polling again.
                    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                        backOff = true;
                        if (!starved) {
                            // The log needs a descriptor of its own.
                            if (spare >= 0) close(spare);
                            char text[128];
                            Log("WebServer: accept failed on port %d [%s], retrying every 100 ms\n", port,
                                strerror_r(error, text, sizeof text));
                            spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
                            starved = true;
                        }
                    }
                    break;
                }
                // The first successful accept after starvation logs the recovery and re-arms the
                // message for the next episode.
                if (starved) {
                    Log("WebServer: accepting again on port %d\n", port);
                    starved = false;
                }
                sockaddr_in peerLocal{};
                socklen_t peerLocalSize = sizeof peerLocal;
                getsockname(accepted, reinterpret_cast<sockaddr*>(&peerLocal), &peerLocalSize);
                std::lock_guard<std::mutex> hold(sessionsLock);
                // The check and the push_back below share one lock, so the list never grows past
                // maxConnections. For example, with a cap of 2 and two live sessions, a third
                // connection is closed at once, and the refusal is logged only once until a
                // connection is admitted again.
                if (sessions.size() >= static_cast<size_t>(limits.maxConnections)) {
                    // Each connection holds a thread and a descriptor: past the cap a
                    // newcomer is turned away at once rather than queued.
                    if (!full) {
                        Log("WebServer: %d connections on port %d, refusing more (TARN_MAX_CONNECTIONS)\n",
                            limits.maxConnections, port);
                        full = true;
                    }
                    close(accepted);
                    continue;
                }
                full = false;
                // Each session gets a fresh process-wide id; a session whose thread fails to start
                // is not listed.
                auto session = std::make_shared<HttpServerSession>(accepted, sslContext, NextConnectionId(), limits);
                // Listed before its thread runs, so that replies to its first message find it.
                if (session->StartThread()) sessions.push_back(session);
            }
        }
        {
            // Closed sessions are taken out under the lock and joined after it is released, so a
            // join never blocks senders waiting on sessionsLock.
            std::vector<std::shared_ptr<HttpServerSession>> ended;
            {
                std::lock_guard<std::mutex> hold(sessionsLock);
                for (auto it = sessions.begin(); it != sessions.end();) {
                    if ((*it)->HasClosed()) {
                        ended.push_back(std::move(*it));
                        it = sessions.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            // Closed: each thread is past its last use of the session.
            for (auto& session : ended)
                session->Join();
        }
        HttpLoop();
        // Pauses only after a descriptor shortage: ten 10 ms steps, each checking stopping.
        for (int i = 0; backOff && i < 10 && !stopping.load(); ++i)
            usleep(10000);
    }
    if (spare >= 0) close(spare);
    Stop();
    return 0;
}

int WebSocketServer::HandleMessage(std::string& msg)
{
    // Anything not starting with "Skt=" is not for this listener and yields 0. For example,
    // "Skt=7>hello" queues "hello" to connection 7 when it is listed, while "Skt=7" with no '>'
    // only reports whether connection 7 is here.
    if (msg.compare(0, 4, "Skt=") != 0) return 0;
    // strtoll stops at the first non-digit, so the '>' after the id ends the number.
    const ConnectionId id = std::strtoll(msg.c_str() + 4, nullptr, 10);
    size_t separator = msg.find('>');
    if (separator == std::string::npos) return HasConnection(id) ? 1 : 0;
    return Deliver(id, msg.substr(separator + 1), SendKind::Keep) ? 1 : 0;
}

bool WebSocketServer::HasConnection(ConnectionId id)
{
    std::lock_guard<std::mutex> hold(sessionsLock);
    // A linear scan under the lock; the first session whose IsThis matches answers.
    for (const auto& session : sessions)
        if (session->IsThis(id)) return true;
    return false;
}

bool WebSocketServer::Deliver(ConnectionId id, std::string text, SendKind kind)
{
    // Queuing never waits on the page, so it may happen under the list lock.
    std::lock_guard<std::mutex> hold(sessionsLock);
    for (const auto& session : sessions) {
        if (session->IsThis(id)) {
            // The text is moved into the session's queue. A false return means only that no listed
            // session had this id, not that sending failed.
            session->SendMsg(std::move(text), kind);
            return true;
        }
    }
    return false;
}

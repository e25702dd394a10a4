#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/Connection.h"

class SSLSession;
typedef struct ssl_ctx_st SSL_CTX;

// The bounds of one page connection. Every wait has a deadline and the
// outgoing queue a budget, whatever the page does or fails to do.
struct ConnectionLimits {
    // From accept to the upgrade answer, TLS handshake included
    // (TARN_UPGRADE_TIMEOUT, 1 to 60 s).
    int upgradeSeconds = 30;
    // A page that takes none of the bytes waiting for it this long is closed
    // (TARN_PAGE_STALL_TIMEOUT, at least 30 s).
    int stallSeconds = 60;
    // Bytes waiting for the page; past it progress is dropped.
    size_t progressBudget = 256 * 1024;
    // Bytes waiting for the page; past it the connection is closed, since
    // what must not be lost no longer fits.
    size_t queueBudget = 32 * 1024 * 1024;
    // Connections one listener serves at once (TARN_MAX_CONNECTIONS, 1 to 1024).
    int maxConnections = 64;

    static ConnectionLimits FromEnvironment();
};

// One accepted browser connection: the HTTP upgrade, then WebSocket frames.
// Its own thread does the TLS handshake, the reads and the writes; other
// threads only hand text to its outgoing queue. Received text messages go to
// PostMessageToTestInstance as "Skt=<connection id>>" + text.
class HttpServerSession {
public:
    enum State {
        Reading = 0,
        GetRequest = 1,
        PostRequest = 2,
        WebSocketOpen = 3,
        Closing = 4,
        ReadFailed = 5,
        Closed = 6
    };

    static constexpr int BufferSize = 10000;
    // The largest payload one client frame can carry (two-byte length and
    // mask key in the buffer); a message joined from fragments gets no more.
    static constexpr int MaxMessage = BufferSize - 1 - 8;

    // Takes over an accepted socket. No thread yet: tests and fuzzers feed
    // such a session bytes.
    HttpServerSession(int socket, SSL_CTX* context, ConnectionId id = -1,
                      const ConnectionLimits& limits = ConnectionLimits());
    virtual ~HttpServerSession();
    HttpServerSession(const HttpServerSession&) = delete;
    HttpServerSession& operator=(const HttpServerSession&) = delete;

    // Starts the connection's thread; false (and Closed) when it cannot.
    bool StartThread();
    // Waits for the thread to end; call RequestStop first unless it has closed.
    void Join();

    bool HasClosed() const { return state.load() == Closed; }
    bool IsThis(ConnectionId other) const { return id == other; }
    ConnectionId Id() const { return id; }
    int GetState() const { return state.load(); }
    int GetSocket() const { return sock; }

    // Queues one text frame, only once the upgrade has been answered.
    void SendMsg(std::string text, SendKind kind = SendKind::Keep);
    // Queues one frame; mask is always null (server frames are unmasked).
    // Returns the frame's size, or 0 when it was not queued.
    int SendData(int opcode, const unsigned char* data, int length, const unsigned char* mask,
                 SendKind kind = SendKind::Keep);
    // Writes what is queued as far as the peer takes it now.
    void Flush();
    // Bytes queued or part-written.
    size_t Pending();
    // Progress messages merged into a later one or dropped so far.
    size_t ProgressSkipped() const { return progressSkipped.load(); }

    // The connection thread's loop: reads and writes until the state is Closed.
    int Run();
    // Asks the thread to finish; it closes within one wait.
    void RequestStop();

    // Appends received bytes as one read would and advances the protocol,
    // then writes what that queued. Returns the state afterwards.
    int Feed(const char* data, int n);

    void ProcessUpgradeRequest(std::vector<std::string>& headerLines);
    void ProcessReceivedData(int opcode, unsigned char* data, int length);
    static std::string GetHeaderVal(std::vector<std::string>& headerLines, std::string name, bool lowerCase);
    static void ApplyDataMask(unsigned char* data, int length, const unsigned char* key);

    // Sec-WebSocket-Accept for a Sec-WebSocket-Key.
    static std::string AcceptKey(const std::string& key);
    // Header and payload of one unmasked frame; text (opcode 1) is taken as
    // Latin-1 and written as UTF-8.
    static std::string EncodeFrame(int opcode, const unsigned char* data, int length);

protected:
    // One write that never waits: bytes written, 0 when the peer takes no
    // more now, -1 on error. Only the connection's thread calls it.
    virtual int WriteSome(const char* data, int n);

private:
    using Clock = std::chrono::steady_clock;
    struct Outgoing {
        std::string bytes;
        SendKind kind;
    };

    void Advance(int bytesRead);
    void ParseFrames();
    void CloseSocket();
    // Appends a fragment; past MaxMessage the connection closes with 1009.
    bool AppendFragment(const unsigned char* payload, int length);
    void CloseTooBig(int length);
    bool Enqueue(std::string bytes, SendKind kind);
    void Wake();
    // One wait for the socket or the wake signal, at most 100 ms.
    void Wait(bool wantWrite);
    int ReadSome(char* into, int n);
    void Serve();

    std::atomic<int> state{Reading};
    int sock;
    const ConnectionId id;
    const ConnectionLimits limits;
    std::unique_ptr<SSLSession> tls;
    int bufferSize = BufferSize;
    std::unique_ptr<char[]> buffer;
    int held = 0;
    const Clock::time_point accepted = Clock::now();

    // Reassembly of a fragmented message; only the connection thread touches it.
    std::string fragments;
    int fragmentOpcode = 0;
    bool assembling = false;

    std::atomic<bool> stopRequested{false};
    // Written at once by the thread: a wake from another thread's send or a stop.
    int wakeFd = -1;
    std::thread worker;

    // The outgoing queue: senders append under queueLock, the connection
    // thread takes from the front.
    std::mutex queueLock;
    std::deque<Outgoing> queue;
    size_t queuedBytes = 0;
    bool queueClosed = false;
    std::atomic<size_t> progressSkipped{0};
    // The frame being written and how much of it is out; the thread's alone.
    std::string writing;
    size_t writtenPart = 0;
    Clock::time_point lastWriteProgress = Clock::now();
    // A frame cut short leaves the peer's stream unreadable: no more frames.
    bool writeBroken = false;
};

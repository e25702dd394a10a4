#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class SSLSession;
typedef struct ssl_ctx_st SSL_CTX;

// One accepted browser connection: the HTTP upgrade, then WebSocket frames.
// Received text messages go to PostMessageToTestInstance as "Skt=<sock>>" + text.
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

    // Takes over an accepted socket; with a context the TLS handshake runs
    // here. No thread yet: tests and fuzzers feed such a session bytes.
    HttpServerSession(int socket, SSL_CTX* context);
    // Starts the session's detached thread, which holds a reference until it ends.
    static void StartThread(const std::shared_ptr<HttpServerSession>& session);
    virtual ~HttpServerSession();
    HttpServerSession(const HttpServerSession&) = delete;
    HttpServerSession& operator=(const HttpServerSession&) = delete;

    bool HasClosed() const { return state.load() == Closed; }
    bool IsThis(int id) const { return sock == id; }
    int GetState() const { return state.load(); }
    int GetSocket() const { return sock; }

    // One text frame, only once the upgrade has been answered.
    void SendMsg(std::string text);
    // Builds and writes one frame; mask is always null (server frames are unmasked).
    int SendData(int opcode, const unsigned char* data, int length, const unsigned char* mask);

    // The session thread's loop: reads until the state is Closed.
    int Run();
    // Asks the thread to finish; it closes within one read wait.
    void RequestStop();

    // Appends received bytes as one read would and advances the protocol.
    // Returns the state afterwards.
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
    // Writes bytes to the peer within seconds; returns the count written.
    // Callers hold writeLock.
    virtual int WriteBytes(const char* data, int n, int seconds);

private:
    void Advance(int bytesRead);
    void ParseFrames();
    void CloseSocket();
    // Appends a fragment; past MaxMessage the connection closes with 1009.
    bool AppendFragment(const unsigned char* payload, int length);

    std::atomic<int> state{Reading};
    int sock;
    std::unique_ptr<SSLSession> tls;
    int bufferSize = BufferSize;
    std::unique_ptr<char[]> buffer;
    int held = 0;

    // Reassembly of a fragmented message; only the session thread touches it.
    std::string fragments;
    int fragmentOpcode = 0;
    bool assembling = false;

    std::atomic<bool> stopRequested{false};
    // A frame cut short leaves the peer's stream unreadable: no more frames.
    std::atomic<bool> writeBroken{false};
    // Frames to one connection must not interleave.
    std::mutex writeLock;
};

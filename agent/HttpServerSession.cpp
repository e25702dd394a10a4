/*
 * Serves one accepted browser connection. The optional TLS handshake, the HTTP request, the
 * WebSocket upgrade after an origin check, and the client frames all run on the session's own
 * thread or, without a thread, through Feed. The state moves Reading, then GetRequest or
 * PostRequest, then WebSocketOpen, and from Closing or ReadFailed to Closed. Received text is
 * posted onward with the connection id prefixed. Any thread may queue outgoing frames under
 * queueLock and wake the thread through the eventfd, and only that thread writes them to the
 * socket.
 */
#include "agent/HttpServerSession.h"

#include "agent/Log.h"
#include "agent/MessageRouting.h"
#include "agent/Net.h"
#include "agent/OriginGate.h"
#include "agent/SSLSession.h"
#include "agent/Utils.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

namespace {

// The constant appended to the client's Sec-WebSocket-Key before hashing in AcceptKey, as the
// WebSocket handshake requires.
const char* const WebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

}  // namespace

// Each setting is read with the struct's default as fallback and a clamped range; the two queue
// budgets are never taken from the environment.
ConnectionLimits ConnectionLimits::FromEnvironment()
{
    ConnectionLimits limits;
    limits.upgradeSeconds =
        static_cast<int>(Utils::SettingValue("TARN_UPGRADE_TIMEOUT", limits.upgradeSeconds, 1, 60));
    limits.stallSeconds =
        static_cast<int>(Utils::SettingValue("TARN_PAGE_STALL_TIMEOUT", limits.stallSeconds, 30, 3600));
    limits.maxConnections =
        static_cast<int>(Utils::SettingValue("TARN_MAX_CONNECTIONS", limits.maxConnections, 1, 1024));
    return limits;
}

// The socket is made non-blocking so reads and writes return at once and all waiting happens in
// Wait's poll; a null buffer is tolerated here and caught later by Run and Feed.
HttpServerSession::HttpServerSession(int socket, SSL_CTX* context, ConnectionId connection,
                                     const ConnectionLimits& bounds)
    : sock(socket), id(connection), limits(bounds), buffer(new (std::nothrow) char[BufferSize])
{
    if (buffer) buffer[0] = '\0';
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (socket >= 0) Net::SetSocketNonBlocking(socket, true);
    // The handshake itself runs on the connection's thread.
    if (context != nullptr) tls = std::make_unique<SSLSession>(socket, context);
    Log("New connection on socket %d\n", sock);
}

// The thread captures this, so the session must outlive it; the destructor joins before freeing
// anything. On failure the state is Closed so the owner can reap the session.
bool HttpServerSession::StartThread()
{
    try {
        worker = std::thread([this] {
            Run();
            Log("HttpServerSession end thread\n");
        });
        return true;
    } catch (const std::system_error& error) {
        std::printf("Error %d starting thread\n", error.code().value());
        state = Closed;
        return false;
    }
}

void HttpServerSession::Join()
{
    if (worker.joinable()) worker.join();
}

// Stop and join come first because the thread still uses the buffer, the TLS session and the
// socket freed below.
HttpServerSession::~HttpServerSession()
{
    RequestStop();
    Join();
    Log("Destroying HttpServerSession on socket %d\n", sock);
    buffer.reset();
    tls.reset();
    CloseSocket();
    if (wakeFd >= 0) close(wakeFd);
}

void HttpServerSession::CloseSocket()
{
    if (sock < 0) return;
    shutdown(sock, SHUT_RDWR);
    close(sock);
}

void HttpServerSession::RequestStop()
{
    stopRequested = true;
    Wake();
}

// The eventfd is a counter: several wakes before a read add up and are cleared by the single read
// in Wait, so one poll return serves them all.
void HttpServerSession::Wake()
{
    if (wakeFd < 0) return;
    const uint64_t one = 1;
    ssize_t ignored = write(wakeFd, &one, sizeof one);
    (void)ignored;
}

// Decrypted bytes already held by TLS are invisible to poll on the socket, so the wait is skipped.
// The 100 ms timeout lets Serve check its deadlines even when nothing happens.
void HttpServerSession::Wait(bool wantWrite)
{
    if (tls && tls->HasPending()) return;
    pollfd waits[2] = {{sock, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0}, {wakeFd, POLLIN, 0}};
    poll(waits, wakeFd >= 0 ? 2 : 1, 100);
    // revents starts at 0 in the initializer, so without an eventfd (only one entry polled) this
    // stays false.
    if (waits[1].revents & POLLIN) {
        uint64_t count;
        ssize_t ignored = read(wakeFd, &count, sizeof count);
        (void)ignored;
    }
}

// Returns bytes read, 0 when nothing is available now, and -1 for end of stream or an error, which
// Serve turns into ReadFailed.
int HttpServerSession::ReadSome(char* into, int n)
{
    if (tls) return tls->ReadSome(into, n);
    const ssize_t got = recv(sock, into, static_cast<size_t>(n), MSG_DONTWAIT);
    if (got > 0) return static_cast<int>(got);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return -1;  // end of stream or error
}

// The deadline counts from accept, so a slow handshake uses up the same budget as a slow upgrade.
// A failed handshake sets Closed, so Serve's loop never runs.
int HttpServerSession::Run()
{
    Log("Starting %s HTTP session thread for socket %u\n", tls ? "secure" : "unsecured", static_cast<unsigned>(sock));
    if (!buffer) {
        Log("HttpSessionRun no memory for socket %u\n", static_cast<unsigned>(sock));
        state = Closed;
        return -1;
    }
    const auto upgradeDeadline = accepted + std::chrono::seconds(limits.upgradeSeconds);
    // On the connection's own thread: a silent peer holds only itself.
    if (tls && !tls->Handshake(upgradeDeadline, stopRequested)) state = Closed;
    Serve();
    state = Closed;
    return 0;
}

// Each pass checks stop, the upgrade deadline and the stall limit, waits, reads once, advances the
// protocol and writes what is queued.
void HttpServerSession::Serve()
{
    const auto upgradeDeadline = accepted + std::chrono::seconds(limits.upgradeSeconds);
    while (state.load() != Closed) {
        int current = state.load();
        // Drains the last queued bytes for at most 2 s, then Advance(0) moves Closing or
        // ReadFailed to Closed, ending the loop.
        if (current == Closing || current == ReadFailed) {
            // What the connection said last (a refusal, a close frame) goes
            // out before the socket closes, within a short limit.
            const auto limit = Clock::now() + std::chrono::seconds(2);
            while (!writeBroken && !stopRequested.load() && Pending() > 0 && Clock::now() < limit) {
                Flush();
                if (Pending() > 0) Wait(true);
            }
            Advance(0);
            continue;
        }
        const auto now = Clock::now();
        if (stopRequested.load()) {
            state = Closing;
            continue;
        }
        if (current < WebSocketOpen && now > upgradeDeadline) {
            Log("No WebSocket upgrade on socket %d within %d s, closing\n", sock, limits.upgradeSeconds);
            state = Closing;
            continue;
        }
        // Resetting while nothing is pending makes the stall timer count only time with bytes
        // waiting: with stallSeconds 60, bytes queued for 61 s without one successful write close
        // the connection.
        if (Pending() == 0) lastWriteProgress = now;
        if (now - lastWriteProgress > std::chrono::seconds(limits.stallSeconds)) {
            Log("The page on socket %d took nothing for %d s, closing\n", sock, limits.stallSeconds);
            // Marking the write broken makes the drain loop skip, since the page is not taking
            // bytes anyway.
            writeBroken = true;
            state = Closing;
            continue;
        }
        Wait(Pending() > 0);
        int got = 0;
        // One byte stays free for the terminating NUL; a full buffer (9999 bytes held) can take no
        // more and fails the read.
        const int space = bufferSize - held - 1;
        if (space <= 0) {
            state = ReadFailed;
        } else {
            got = ReadSome(buffer.get() + held, space);
            if (got < 0) {
                state = ReadFailed;
                got = 0;
            } else if (got > 0) {
                held += got;
                buffer[held] = '\0';
            }
        }
        Advance(got);
        Flush();
    }
}

// Does what Serve's passes do without waiting, in chunks of the free space. With 15000 bytes and
// an empty buffer, 9999 are copied first; if Advance consumes none, the next pass finds no space
// and goes to ReadFailed, then Closed, and the loop breaks.
int HttpServerSession::Feed(const char* data, int n)
{
    if (!buffer) return state = Closed;
    do {
        if (state.load() == Closed) break;
        const int space = bufferSize - held - 1;
        int got = 0;
        if (space <= 0) {
            state = ReadFailed;
        } else {
            got = n < space ? n : space;
            if (got > 0) std::memcpy(buffer.get() + held, data, static_cast<size_t>(got));
            held += got;
            buffer[held] = '\0';
            data += got;
            n -= got;
        }
        Advance(got);
        Flush();
    } while (n > 0);
    return state.load();
}

// Moves the state machine on after a read; every state except WebSocketOpen either waits for more
// header bytes or heads toward Closed.
void HttpServerSession::Advance(int bytesRead)
{
    switch (state.load()) {
    case Reading: {
        if (bytesRead <= 0) return;
        std::string_view text(buffer.get(), static_cast<size_t>(held));
        // Until the blank line that ends the header arrives, nothing changes and later reads
        // append to the buffer.
        size_t end = text.find("\r\n\r\n");
        if (end == std::string_view::npos) return;
        std::vector<std::string> lines = Utils::split(std::string(text.substr(0, end + 4)), "\r\n");
        if (lines.empty()) return;
        // Closing is the default; only a three-part request line starting with GET or POST changes
        // it.
        state = Closing;
        std::vector<std::string> parts = Utils::split(lines[0], " ");
        if (parts.size() == 3) {
            if (parts[0] == "GET")
                state = GetRequest;
            else if (parts[0] == "POST")
                state = PostRequest;
        }
        if (state.load() != GetRequest) return;
        // Answered at once: the browser sends nothing more until it has the upgrade answer.
        if (GetHeaderVal(lines, "Upgrade", true) == "websocket") {
            // A page from any site can ask; only the pages the setting names get in.
            std::string origin;
            const bool present = OriginGate::FindOrigin(lines, origin);
            if (!OriginGate::Admits(OriginGate::Configured(), present, origin)) {
                OriginGate::LogRefused(origin);
                static const std::string refusal = "HTTP/1.1 403 Forbidden\r\n"
                                                   "Content-Length: 0\r\n"
                                                   "Connection: close\r\n\r\n";
                Enqueue(refusal, SendKind::Keep);
                state = Closing;
                return;
            }
            // The buffer is emptied so frame parsing starts at offset 0 of the buffer.
            ProcessUpgradeRequest(lines);
            state = WebSocketOpen;
            held = 0;
            buffer[0] = '\0';
        } else {
            state = Closing;
        }
        return;
    }
    // A POST stays in PostRequest after its header; the next pass moves it to Closing without any
    // answer.
    case GetRequest:
    case PostRequest:
        state = Closing;
        return;
    case WebSocketOpen:
        if (bytesRead > 0) ParseFrames();
        return;
    case Closing:
    case ReadFailed:
        state = Closed;
        return;
    default:
        return;
    }
}

// Needs at least 6 bytes: 2 header bytes and the 4-byte mask. A 300-byte masked payload has
// bytes[1] 0xFE, length from bytes 2 and 3, payload at offset 8, and 308 bytes consumed.
void HttpServerSession::ParseFrames()
{
    auto* bytes = reinterpret_cast<unsigned char*>(buffer.get());
    // Loops so that several frames arriving in one read are all handled.
    while (held >= 6 && state.load() == WebSocketOpen) {
        const bool fin = (bytes[0] & 0x80) != 0;
        const int opcode = bytes[0] & 0x0F;
        const bool masked = (bytes[1] & 0x80) != 0;
        uint64_t length = bytes[1] & 0x7F;
        int headerLength = 2;
        if (length == 126) {
            if (held < 8) return;
            length = (static_cast<uint64_t>(bytes[2]) << 8) | bytes[3];
            headerLength = 4;
        } else if (length == 127) {
            if (held < 14) return;
            length = 0;
            for (int i = 2; i < 10; ++i)
                length = (length << 8) | bytes[i];
            headerLength = 10;
        }
        // Every client frame carries a masking key after the header.
        const int payloadStart = headerLength + 4;
        // A frame that can never fit the buffer would otherwise hold the
        // connection until the peer gives up (a 64-bit length never fills it).
        if (length > static_cast<uint64_t>(bufferSize - 1 - payloadStart)) {
            CloseTooBig(length > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(length));
            return;
        }
        // The frame is still incomplete; parsing resumes after the next read.
        if (held < payloadStart || static_cast<uint64_t>(held - payloadStart) < length) return;
        const int payloadLength = static_cast<int>(length);
        unsigned char* payload = bytes + payloadStart;
        // XORs the payload in place, so later steps see plain data.
        if (masked) ApplyDataMask(payload, payloadLength, bytes + headerLength);

        // A first non-final text or binary frame replaces any unfinished message; a continuation
        // with none started, or a non-final control frame, is dropped.
        if (!fin) {
            if (opcode == 1 || opcode == 2) {
                fragments.assign(reinterpret_cast<char*>(payload), static_cast<size_t>(payloadLength));
                fragmentOpcode = opcode;
                assembling = true;
            } else if (opcode == 0 && assembling) {
                if (!AppendFragment(payload, payloadLength)) return;
            }
        } else if (opcode != 0) {
            ProcessReceivedData(opcode, payload, payloadLength);
        } else if (assembling) {
            if (!AppendFragment(payload, payloadLength)) return;
            // Swapping empties fragments before the message is handled, ready for the next one.
            std::string whole;
            whole.swap(fragments);
            assembling = false;
            ProcessReceivedData(fragmentOpcode, reinterpret_cast<unsigned char*>(whole.data()),
                                static_cast<int>(whole.size()));
        }

        // Moves the remaining bytes to the front: with 20 held and a 14-byte frame consumed, the
        // next frame starts at offset 0 with 6 held.
        const int consumed = payloadStart + payloadLength;
        std::memmove(bytes, bytes + consumed, static_cast<size_t>(held - consumed));
        held -= consumed;
        bytes[held] = '\0';
    }
}

// Caps a joined message at MaxMessage, the same as one unfragmented frame can carry.
bool HttpServerSession::AppendFragment(const unsigned char* payload, int length)
{
    if (fragments.size() + static_cast<size_t>(length) <= static_cast<size_t>(MaxMessage)) {
        fragments.append(reinterpret_cast<const char*>(payload), static_cast<size_t>(length));
        return true;
    }
    // Endless continuation frames would otherwise grow memory without bound.
    std::string().swap(fragments);
    assembling = false;
    CloseTooBig(static_cast<int>(fragments.size()) + length);
    return false;
}

// The close frame is queued and the state set to Closing, so Serve's drain sends it before the
// socket closes.
void HttpServerSession::CloseTooBig(int)
{
    Log("Message too big on socket %d\n", sock);
    static const unsigned char tooBig[] = {0x03, 0xF1};  // status 1009
    SendData(8, tooBig, sizeof tooBig, nullptr);
    // Nothing after the close frame is read: the rest of the oversized frame
    // would only be misread as frames.
    held = 0;
    state = Closing;
}

// Only text (opcode 1) reaches the test; binary (opcode 2) falls to the default and is only
// logged. A close frame is answered with an empty close frame.
void HttpServerSession::ProcessReceivedData(int opcode, unsigned char* data, int length)
{
    switch (opcode) {
    case 1: {
        std::string message = "Skt=" + std::to_string(id) + ">";
        message.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        PostMessageToTestInstance(message);
        return;
    }
    case 8:
        Log("Connection closed by remote\n");
        SendData(8, nullptr, 0, nullptr);
        state = Closing;
        return;
    case 0:
    case 9:
    case 10:
        // No pong is sent.
        return;
    default:
        Log("Unexpected opcode type %d", opcode);
        return;
    }
}

std::string HttpServerSession::GetHeaderVal(std::vector<std::string>& headerLines, std::string name, bool lowerCase)
{
    std::string value = Utils::GetKeyVal(headerLines, name, ": ");
    if (lowerCase) Utils::toLower(value);
    return value;
}

// The 4-byte key repeats over the payload; byte i uses key[i % 4], and applying it twice gives
// back the input.
void HttpServerSession::ApplyDataMask(unsigned char* data, int length, const unsigned char* key)
{
    for (int i = 0; i < length; ++i)
        data[i] ^= key[i % 4];
}

// Base64 of the SHA-1 of the key joined with the fixed GUID, the value the browser checks in the
// 101 answer.
std::string HttpServerSession::AcceptKey(const std::string& key)
{
    return Utils::Base64_Encode(Utils::sha1::tosha1(key + WebSocketGuid));
}

void HttpServerSession::ProcessUpgradeRequest(std::vector<std::string>& headerLines)
{
    std::string key = GetHeaderVal(headerLines, "Sec-WebSocket-Key", false);
    Log("Upgrade to websocket\n");
    std::string response = "HTTP/1.1 101 Switching Protocols\r\n"
                           "Upgrade: websocket\r\n"
                           "Connection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: " +
                           AcceptKey(key) + "\r\n\r\n";
    if (tls) Log("%s\n ", response.c_str());
    // Queued as Keep, so it is neither merged nor dropped like progress.
    Enqueue(std::move(response), SendKind::Keep);
}

// Each byte at or above 0x80 becomes two UTF-8 bytes, e.g. 0xE9 becomes 0xC3 0xA9, so the length
// field uses the encoded size: 100 such bytes give 200 and the 126 form. Sizes up to 125 fit the
// first byte, up to 65535 take two more, and larger sizes take eight.
std::string HttpServerSession::EncodeFrame(int opcode, const unsigned char* data, int length)
{
    std::string payload;
    if (opcode == 1) {
        payload.reserve(static_cast<size_t>(length) * 2);
        for (int i = 0; i < length; ++i) {
            unsigned char c = data[i];
            if (c < 0x80) {
                payload += static_cast<char>(c);
            } else {
                payload += static_cast<char>(0xC0 | (c >> 6));
                payload += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
    } else if (length > 0) {
        payload.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    }

    std::string frame;
    frame += static_cast<char>(0x80 | (opcode & 0x0F));
    const uint64_t size = payload.size();
    if (size <= 125) {
        frame += static_cast<char>(size);
    } else if (size <= 65535) {
        frame += static_cast<char>(126);
        frame += static_cast<char>(size >> 8);
        frame += static_cast<char>(size & 0xFF);
    } else {
        frame += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += static_cast<char>((size >> shift) & 0xFF);
    }
    return frame + payload;
}

int HttpServerSession::WriteSome(const char* data, int n)
{
    if (tls) return tls->WriteSome(data, n);
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the error comes back as -1 instead.
    const ssize_t sent = send(sock, data, static_cast<size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int>(sent);
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
}

// Progress frames coalesce: if the last queued item is progress (e.g. 500 bytes), a new 600-byte
// one replaces it and queuedBytes grows by 100. A Keep frame past queueBudget closes the queue and
// stops the session.
bool HttpServerSession::Enqueue(std::string bytes, SendKind kind)
{
    {
        std::lock_guard<std::mutex> hold(queueLock);
        if (queueClosed) return false;
        const size_t size = bytes.size();
        if (kind == SendKind::Progress) {
            if (!queue.empty() && queue.back().kind == SendKind::Progress) {
                // The page has not taken the last one yet: it gets the newest instead.
                queuedBytes -= queue.back().bytes.size();
                queue.back().bytes = std::move(bytes);
                queuedBytes += size;
                ++progressSkipped;
                return true;
            }
            // Progress past its budget is dropped, yet true is returned because the caller has
            // nothing to undo.
            if (queuedBytes + size > limits.progressBudget) {
                ++progressSkipped;
                return true;
            }
        } else if (queuedBytes + size > limits.queueBudget) {
            queueClosed = true;
            Log("The page on socket %d is %zu bytes behind, closing\n", sock, queuedBytes);
            stopRequested = true;
        }
        if (!queueClosed) {
            queue.push_back(Outgoing{std::move(bytes), kind});
            queuedBytes += size;
        }
    }
    // Woken outside the lock so the connection thread can take the queue at once; the result is
    // read again under the lock since Flush may have closed the queue meanwhile.
    Wake();
    std::lock_guard<std::mutex> hold(queueLock);
    return !queueClosed;
}

size_t HttpServerSession::Pending()
{
    std::lock_guard<std::mutex> hold(queueLock);
    // Counts the queue plus the unsent tail of the frame being written.
    return queuedBytes + (writing.size() - writtenPart);
}

// Takes one frame at a time under the lock and writes it without the lock, so senders never wait
// on the socket.
void HttpServerSession::Flush()
{
    while (!writeBroken) {
        if (writtenPart >= writing.size()) {
            std::lock_guard<std::mutex> hold(queueLock);
            writing.clear();
            writtenPart = 0;
            if (queue.empty()) return;
            // Moved out whole, so that Pending never counts it twice.
            writing = std::move(queue.front().bytes);
            queuedBytes -= writing.size();
            queue.pop_front();
        }
        const int n = WriteSome(writing.data() + writtenPart, static_cast<int>(writing.size() - writtenPart));
        // The peer takes no more now; Serve's next wait asks for POLLOUT while bytes remain.
        if (n == 0) return;
        if (n < 0) {
            if (!tls) Log("Send failed\n");
            // The peer now holds part of a frame; anything sent after it would be misread.
            writeBroken = true;
            std::lock_guard<std::mutex> hold(queueLock);
            queueClosed = true;
            if (state.load() == WebSocketOpen) state = ReadFailed;
            return;
        }
        writtenPart += static_cast<size_t>(n);
        lastWriteProgress = Clock::now();
    }
}

// The mask argument is ignored: server frames go out unmasked.
int HttpServerSession::SendData(int opcode, const unsigned char* data, int length, const unsigned char*, SendKind kind)
{
    std::string frame = EncodeFrame(opcode, data, length);
    const int size = static_cast<int>(frame.size());
    return Enqueue(std::move(frame), kind) ? size : 0;
}

// Text given before the upgrade or after the connection has left WebSocketOpen is silently
// dropped.
void HttpServerSession::SendMsg(std::string text, SendKind kind)
{
    if (state.load() != WebSocketOpen) return;
    SendData(1, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()), nullptr, kind);
}

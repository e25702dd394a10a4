#include "agent/HttpServerSession.h"

#include "agent/Log.h"
#include "agent/MessageRouting.h"
#include "agent/Net.h"
#include "agent/OriginGate.h"
#include "agent/SSLSession.h"
#include "agent/Utils.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

namespace {

const char* const WebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

void* HttpSessionThread(void* arg)
{
    // The thread's own reference keeps the session alive until it has finished with it.
    std::unique_ptr<std::shared_ptr<HttpServerSession>> self(static_cast<std::shared_ptr<HttpServerSession>*>(arg));
    (*self)->Run();
    Log("HttpServerSession end thread\n");
    return nullptr;
}

}  // namespace

HttpServerSession::HttpServerSession(int socket, SSL_CTX* context)
    : sock(socket), buffer(new (std::nothrow) char[BufferSize])
{
    if (buffer) buffer[0] = '\0';
    if (context != nullptr) {
        tls = std::make_unique<SSLSession>(socket, context);
        if (!tls->ok) state = Closed;
    }
    Log("New connection on socket %d\n", sock);
}

void HttpServerSession::StartThread(const std::shared_ptr<HttpServerSession>& session)
{
    auto* ref = new std::shared_ptr<HttpServerSession>(session);
    if (!Utils::StartThread(HttpSessionThread, ref)) {
        delete ref;
        session->state = Closed;
    }
}

HttpServerSession::~HttpServerSession()
{
    Log("Destroying HttpServerSession on socket %d\n", sock);
    buffer.reset();
    tls.reset();
    CloseSocket();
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
    // Wakes a read or write in progress; the descriptor itself stays ours until destruction.
    if (sock >= 0) shutdown(sock, SHUT_RDWR);
}

int HttpServerSession::Run()
{
    Log("Starting %s HTTP session thread for socket %u\n", tls ? "secure" : "unsecured", static_cast<unsigned>(sock));
    if (!buffer) {
        Log("HttpSessionRun no memory for socket %u\n", static_cast<unsigned>(sock));
        return -1;
    }
    while (state.load() != Closed) {
        int current = state.load();
        if (stopRequested.load() && current != Closing && current != ReadFailed) state = Closing;
        int got = 0;
        const int space = bufferSize - held - 1;
        if (space <= 0) {
            state = ReadFailed;
        } else {
            got = tls ? tls->Read(buffer.get() + held, space)
                      : Net::ReceiveWithTimeout(sock, 0, 100000, buffer.get() + held, space);
            if (got < 0) {
                state = ReadFailed;
                got = 0;
            } else if (got > 0) {
                held += got;
                buffer[held] = '\0';
            }
        }
        Advance(got);
    }
    return 0;
}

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
    } while (n > 0);
    return state.load();
}

void HttpServerSession::Advance(int bytesRead)
{
    switch (state.load()) {
    case Reading: {
        if (bytesRead <= 0) return;
        std::string_view text(buffer.get(), static_cast<size_t>(held));
        size_t end = text.find("\r\n\r\n");
        if (end == std::string_view::npos) return;
        std::vector<std::string> lines = Utils::split(std::string(text.substr(0, end + 4)), "\r\n");
        if (lines.empty()) return;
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
                std::lock_guard<std::mutex> hold(writeLock);
                WriteBytes(refusal.data(), static_cast<int>(refusal.size()), 2);
                state = Closing;
                return;
            }
            ProcessUpgradeRequest(lines);
            state = WebSocketOpen;
            held = 0;
            buffer[0] = '\0';
        } else {
            state = Closing;
        }
        return;
    }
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

void HttpServerSession::ParseFrames()
{
    auto* bytes = reinterpret_cast<unsigned char*>(buffer.get());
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
            state = ReadFailed;
            return;
        }
        if (held < payloadStart || static_cast<uint64_t>(held - payloadStart) < length) return;
        const int payloadLength = static_cast<int>(length);
        unsigned char* payload = bytes + payloadStart;
        if (masked) ApplyDataMask(payload, payloadLength, bytes + headerLength);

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
            std::string whole;
            whole.swap(fragments);
            assembling = false;
            ProcessReceivedData(fragmentOpcode, reinterpret_cast<unsigned char*>(whole.data()),
                                static_cast<int>(whole.size()));
        }

        const int consumed = payloadStart + payloadLength;
        std::memmove(bytes, bytes + consumed, static_cast<size_t>(held - consumed));
        held -= consumed;
        bytes[held] = '\0';
    }
}

bool HttpServerSession::AppendFragment(const unsigned char* payload, int length)
{
    if (fragments.size() + static_cast<size_t>(length) <= static_cast<size_t>(MaxMessage)) {
        fragments.append(reinterpret_cast<const char*>(payload), static_cast<size_t>(length));
        return true;
    }
    // Endless continuation frames would otherwise grow memory without bound.
    std::string().swap(fragments);
    assembling = false;
    Log("Message too big on socket %d\n", sock);
    static const unsigned char tooBig[] = {0x03, 0xF1};  // status 1009
    SendData(8, tooBig, sizeof tooBig, nullptr);
    state = Closing;
    return false;
}

void HttpServerSession::ProcessReceivedData(int opcode, unsigned char* data, int length)
{
    switch (opcode) {
    case 1: {
        std::string message = "Skt=" + std::to_string(sock) + ">";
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

void HttpServerSession::ApplyDataMask(unsigned char* data, int length, const unsigned char* key)
{
    for (int i = 0; i < length; ++i)
        data[i] ^= key[i % 4];
}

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
    std::lock_guard<std::mutex> hold(writeLock);
    if (tls) {
        int ready = Net::connectionReadyForWrite(sock, 2, 0);
        Log("R %i\n ", ready);
        if (ready > 0) {
            Log("%s\n ", response.c_str());
            WriteBytes(response.data(), static_cast<int>(response.size()), 2);
        }
    } else {
        WriteBytes(response.data(), static_cast<int>(response.size()), 2);
    }
}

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

int HttpServerSession::WriteBytes(const char* data, int n, int seconds)
{
    if (tls) return tls->Write(data, n, seconds);
    return Net::SendWithTimeout(sock, seconds, 0, data, n);
}

int HttpServerSession::SendData(int opcode, const unsigned char* data, int length, const unsigned char*)
{
    std::string frame = EncodeFrame(opcode, data, length);
    std::lock_guard<std::mutex> hold(writeLock);
    if (writeBroken.load()) return 0;
    int written = WriteBytes(frame.data(), static_cast<int>(frame.size()), 10);
    if (written != static_cast<int>(frame.size())) {
        if (!tls) Log("Send failed\n");
        // The peer now holds part of a frame; anything sent after it would be misread.
        writeBroken = true;
        stopRequested = true;
    }
    return written;
}

void HttpServerSession::SendMsg(std::string text)
{
    if (state.load() != WebSocketOpen) return;
    SendData(1, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()), nullptr);
}

/*
 * Fetches the files the page names from its test server and relays them back over the page's
 * WebSocket. PostFileToWebSocket pins the agent instance and the requesting session, then
 * GetFileThread puts the path under "/vantor/", issues one HTTP GET, and either splits the body
 * into chunked filedata messages or turns the status into an error message. Ticket and maysite
 * answers take the same path and are also handed to processTicketResponse and processMaysite,
 * which record their verdict on the session. SetHttpGetServer sets the session's server that later
 * fetches use. encodeString and DecodeString rely on the safeChars set that doBs fills in the
 * constructor.
 */
#include "agent/Relay.h"

#include "CorvaneAPI/Http.h"
#include "CorvaneAPI/Server.h"
#include "CorvaneAPI/SessionState.h"
#include "agent/AgentStop.h"
#include "agent/Log.h"
#include "agent/MessageHead.h"
#include "agent/MessageRouting.h"
#include "agent/Endpoints.h"
#include "agent/Keepalive.h"
#include "agent/PageLink.h"
#include "agent/Utils.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace {

// Largest body slice per message: a 12,000,000-byte file goes out as slices at offsets 0,
// 5,000,000 and 10,000,000, and only the last one, 2,000,000 bytes long, has eof=yes.
constexpr size_t RELAY_CHUNK = 5000000;
// Wait between two slices of one file; no wait follows the last slice.
constexpr auto RELAY_PAUSE = std::chrono::milliseconds(100);

// Sent with the ec_515 support page both for a 403 on initiate.js and for a maysite answer that
// does not start with the host.
const char* const PUBLIC_TESTS_REFUSED =
    "Web tests for public users have not been permitted. To learn why please contact the test provider. To learn "
    "more about this click here.";

// Zero-padded to three digits; wider numbers keep all their digits.
bool Contains(const std::string& text, const char* part)
{
    // True when part occurs anywhere in text, so "bin" also matches inside a longer word or a
    // query.
    return text.find(part) != std::string::npos;
}

bool IsBinary(const char* data, size_t length)
{
    // One NUL byte or one byte of 0x80 and above makes the whole file binary; an empty range
    // counts as text.
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == 0 || c >= 0x80) return true;
    }
    return false;
}

// Text after key up to the next '&' (or end).
std::string ValueAfter(const std::string& text, const char* key, const char* end)
{
    size_t at = text.find(key);
    if (at == std::string::npos) return "";
    // Skips the key itself: for "x?dh=host&cci=1" with key "dh=" and end "&", the result is
    // "host". With no end found, the rest of the text is returned.
    at += std::char_traits<char>::length(key);
    // Stops at whatever end text the caller passes, "&" or "&cci".
    size_t stop = text.find(end, at);
    return text.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
}

}  // namespace

CRelay::CRelay()
{
    doBs();
}

void CRelay::PostFileToWebSocket(CWebSocketSession* session, std::string path)
{
    // A null session is ignored: nothing is held or started.
    if (session == nullptr) return;
    // The server captured here is the session's server at posting time; the thread falls back to
    // it if the session's server is empty when the thread reads it.
    auto* params = new CGetParams(this, session->httpGetServer.get(), std::move(path), session->socketId);
    // A strong reference taken now, so the thread keeps the entry if the connection goes away
    // meanwhile; if it is empty, the thread looks the socket id up again.
    params->session = session->weak_from_this().lock();
    // The thread releases this hold on every return; when the thread cannot start, both the hold
    // and params are undone here instead.
    HoldTestInstance();
    if (!StartOwnedThread(GetFileThread, params)) {
        delete params;
        ReleaseTestInstance();
    }
}

void* CRelay::GetFileThread(void* raw)
{
    // Its destructor runs on every return path, the early one included, matching the
    // HoldTestInstance in PostFileToWebSocket.
    struct Release {
        ~Release() { ReleaseTestInstance(); }
    } release;  // last out, after every use of the instance
    std::unique_ptr<CGetParams> params(static_cast<CGetParams*>(raw));
    CRelay* self = params->instance;
    CWebSocketSession::Ref session = params->session;
    // Without a captured reference, the session is looked up by socket id.
    if (!session) session = CWebSocketSession::GetWebSocketSession(params->socketId);
    if (self == nullptr) return nullptr;
    // Only the part before the first '/' is kept: "h:8080/x" becomes "h:8080".
    const std::string host = validateGetServer(params->server);
    Log("Server: %s\n", host.c_str());

    std::string path = params->path;
    // Everything up to and including the first "vantor/" (7 characters) is dropped, and the rest
    // goes under "/vantor/": "a/vantor/f.bin" becomes "/vantor/f.bin", and "f.txt" becomes
    // "/vantor/f.txt".
    size_t vantor = path.find("vantor/");
    path = "/vantor/" + (vantor != std::string::npos ? path.substr(vantor + 7) : path);
    // These are substring tests on the whole path; a path holding both "bin" and "mss" gets both
    // calls, the "mss" one last.
    if (Contains(path, "bin")) SetKeepalive("00", "11");
    if (Contains(path, "mss")) SetKeepalive("00", "12");

    // The session's current server wins; when it is empty, the host captured when the request was
    // posted is used.
    std::string server = session->httpGetServer.get();
    if (server.empty()) server = host;
    HttpSession http;
    // Stays 0 when the server name is refused, so the failure branches below report status 0.
    int status = 0;
    // Text from the page must not reach the request line or headers raw: the
    // path is percent-encoded, and a host that is not a plain host name is refused.
    if (IsSafeServerName(server)) {
        if (Contains(path, "ticket")) SetAppletOrRA();
        status = http.Get(server, SafeRequestPath(path));
    }
    Log("Server URL for GET was %s\n", host.c_str());
    Log("RV for %s is %i\n", path.c_str(), status);

    // A zero or negative content length counts as empty, so a 200 without a body sends nothing to
    // the page.
    const size_t length = http.GetContentLength() > 0 ? static_cast<size_t>(http.GetContentLength()) : 0;
    if (status == 200 && length > 0 && http.GetContent() != nullptr) {
        const char* body = http.GetContent();
        const bool binary = IsBinary(body, length);
        // The head part common to every slice: file name, format and total length.
        const std::string fixed = "msgtype=filedata&filename=" + path + "&format=" + (binary ? "binary" : "string") +
                                  "&length=" + std::to_string(length);
        for (size_t offset = 0; offset < length;) {
            const size_t chunkLength = std::min(RELAY_CHUNK, length - offset);
            const bool last = offset + chunkLength >= length;
            const std::string field1 = fixed + "&chunkstart=" + std::to_string(offset) +
                                       "&chunksize=" + std::to_string(chunkLength) + "&eof=" + (last ? "yes" : "no") +
                                       "&data=";
            // Binary slices are converted through BinToAsc, while text slices go as they are; the
            // int cast is bounded by RELAY_CHUNK.
            std::string chunk = binary ? Utils::BinToAsc(reinterpret_cast<const unsigned char*>(body + offset),
                                                         static_cast<int>(chunkLength))
                                       : std::string(body + offset, chunkLength);
            // field1 carries the path, so this really tests the path; a ticket answer is recorded
            // on the session and is still forwarded below.
            if (Contains(field1, "ticket")) self->processTicketResponse(chunk, session.get());
            // A maysite answer is not forwarded: processMaysite checks it against the path's dh=
            // value and sends its own verdict.
            if (Contains(field1, "maysite")) {
                self->processMaysite(chunk, ValueAfter(path, "dh=", "&"), session.get());
            } else {
                self->SendToClient(session.get(),
                                             MessageHead(200, 21, 20, 20 + field1.size()) + field1 + chunk);
            }
            offset += chunkLength;
            if (offset < length) std::this_thread::sleep_for(RELAY_PAUSE);
        }
    } else if (status == 403) {
        // A 403 is reported only for initiate.js; any other file refused this way sends nothing.
        if (getFilenameFromUrl(path) == "initiate.js")
            self->SendToClient(session.get(),
                                         MessageHead(504, 1, 20, 20 + std::strlen(PUBLIC_TESTS_REFUSED)) +
                                             PUBLIC_TESTS_REFUSED + Endpoints::WebPage("/tarn/support/ec_515.html"));
    } else if (status != 200) {
        // A path containing "actiontext" gets a fixed error text instead of the file name and
        // status.
        if (getWasAction(path)) {
            self->SendToClient(
                session.get(),
                "%%010100040001020000An error occurred when trying to initiate the requested end of test action.");
        } else {
            // For "/vantor/x/a.js" with status 404, the text reads "a.js failed to resolve (404).
            // Click for further help.", and the support link ends with "?file=404;a.js".
            const std::string name = getFilenameFromUrl(path);
            const std::string text =
                name + " failed to resolve (" + std::to_string(status) + "). Click for further help.";
            self->SendToClient(session.get(), MessageHead(510, 1, 20, 20 + text.size()) + text +
                                                            Endpoints::WebPage("/tarn/support/ec_503.html") +
                                                            "?file=" + std::to_string(status) + ";" + name);
        }
    }
    return nullptr;
}

void CRelay::SetHttpGetServer(CWebSocketSession* session, std::string server, std::string request)
{
    if (session == nullptr) return;
    server = validateGetServer(server);
    std::string chosen;
    // An mh= value in the request wins. Otherwise the server is used as given, unless it contains
    // '*', in which case the dh= value is used: for "mh=a&cci=1" the choice is "a".
    if (Contains(request, "mh="))
        chosen = ValueAfter(request, "mh=", "&cci");
    else if (!Contains(server, "*"))
        chosen = server;
    else
        chosen = ValueAfter(request, "dh=", "&cci");
    // Stored on the session, where GetFileThread reads it for each later fetch.
    session->httpGetServer.set(chosen);
    Log("gu %s\n", chosen.c_str());
}

std::string CRelay::validateGetServer(std::string server)
{
    // With no '/' the whole text is kept.
    return server.substr(0, server.find('/'));
}

void CRelay::processMaysite(std::string answer, std::string host, CWebSocketSession* session)
{
    if (session == nullptr) return;
    // An empty answer decodes to "Z".
    const std::string decoded = DecodeString(answer);
    // The decoded answer must begin with host, and the next character decides. For host "h", "h*"
    // and "h-" both allow relaying, each with its own reply, while "h" alone or "hx" get the
    // unknown-response reply.
    if (decoded.compare(0, host.size(), host) == 0) {
        const char mark = decoded.size() > host.size() ? decoded[host.size()] : '\0';
        if (mark == '*' || mark == '-') {
            session->relayAllowed = true;
            SendToClient(session, mark == '*' ? "%%010100020001020000v=516" : "%%010100020101020000v=516");
        } else {
            SendToClient(session, "%%010100050401020000Unknown Mayhost Response");
        }
    } else {
        SendToClient(session, MessageHead(505, 1, 20, 20 + std::strlen(PUBLIC_TESTS_REFUSED)) +
                                            PUBLIC_TESTS_REFUSED + Endpoints::WebPage("/tarn/support/ec_515.html"));
    }
}

void CRelay::processTicketResponse(std::string answer, CWebSocketSession* session)
{
    if (session == nullptr) return;
    const std::vector<std::string> fields = split(answer, ',');
    // The third comma field decides: "a,b,y" is valid, while "a,b,n" and any answer with fewer
    // than three fields are not.
    session->ticketValid = !(fields.size() < 3 || fields[2] == "n");
}

std::vector<std::string> CRelay::split(std::string text, char separator)
{
    std::vector<std::string> fields;
    size_t start = 0;
    // Empty fields between separators are kept, but a trailing separator adds none and an empty
    // text gives no fields: "a,,b," gives "a", "", "b".
    while (start < text.size()) {
        size_t stop = text.find(separator, start);
        if (stop == std::string::npos) {
            fields.push_back(text.substr(start));
            break;
        }
        fields.push_back(text.substr(start, stop - start));
        start = stop + 1;
    }
    return fields;
}

std::string CRelay::getFilenameFromUrl(std::string url)
{
    // rfind's npos plus one wraps to 0, so a text with no '/' comes back whole;
    // "/vantor/d/initiate.js" gives "initiate.js".
    return url.substr(url.rfind('/') + 1);
}

bool CRelay::getWasAction(std::string path)
{
    return Contains(path, "actiontext");
}

std::string CRelay::encodeString(std::string text)
{
    // An empty text encodes to "Z", which DecodeString also returns for an empty input.
    if (text.empty()) return "Z";
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 3);
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // Only letters, digits, '/' and space are kept, space as '+': "a b.c" becomes "a+b%2ec".
        if (safeChars.test(c)) {
            out += c == ' ' ? '+' : ch;
        } else {
            // Lower-case hex without zero padding; bytes of 0x80 and above the same way.
            out += '%';
            if (c >= 0x10) out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string CRelay::DecodeString(std::string text)
{
    if (text.empty()) return "Z";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // '+' becomes a space, and '%' reads up to the next two characters as hex: "a%2eb+c" gives
        // "a.b c". A '%' with no hex digit after it stays a '%'.
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            const std::string digits = text.substr(i + 1, 2);
            char* end = nullptr;
            const long value = std::strtol(digits.c_str(), &end, 16);
            if (end != digits.c_str()) {
                out += static_cast<char>(value & 0xFF);
                i += digits.size();
            } else {
                out += '%';
            }
        } else {
            out += c;
        }
    }
    return out;
}

void CRelay::doBs()
{
    // Cleared first so that a repeat call leaves the same set.
    safeChars.reset();
    for (int c = 'a'; c <= 'z'; ++c)
        safeChars.set(static_cast<size_t>(c));
    for (int c = 'A'; c <= 'Z'; ++c)
        safeChars.set(static_cast<size_t>(c));
    for (int c = '0'; c <= '9'; ++c)
        safeChars.set(static_cast<size_t>(c));
    safeChars.set('/');
    safeChars.set(' ');
}

void CRelay::getFileTarnLog(std::string msg)
{
    const std::string server = Endpoints::LogServer();
    // Recorded even when empty, before the checks below.
    logServer.set(server);
    if (server.empty() || !IsSafeServerName(server)) return;
    // The message is outside text: it is percent-encoded so it stays in the query.
    const std::string path = Contains(msg, ".bin") ? "/vantor/tarnlog?Bin File Sent" : "/vantor/tarnlog?" + msg;
    HttpSession http;
    http.Get(server, SafeRequestPath(path));
}

std::string CRelay::getConTypeToString(const char* type)
{
    // Same mapping as ConnectionTypeText.
    return ConnectionTypeText(type);
}

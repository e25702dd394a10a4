/*
 * Runs a SIP response-time test against the test server and detects whether something on the path
 * rewrites SIP messages. SIPTestInit opens a UDP or TCP socket to the server's SIP port, and
 * SIPMeasureResponse then sends one request, feeds the replies through a SipResponseScanner and
 * times the interval until a 200 response's headers are complete. A Proxy-Authenticate challenge
 * is answered once with an MD5 digest built by ComputeMD5Response on OpenSSL's EVP interface. A
 * Via header or body that comes back different from what was sent sets params->algResult to 1.
 */
#include "CorvaneAPI/SIPTest.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/Server.h"
#include "CorvaneAPI/Utils.h"
#include "CorvaneAPI/internal/SipResponseScanner.h"

namespace {

// The address of record is user "test" at a domain that never resolves.
constexpr const char* kAddressOfRecord = "test@tarn.invalid";
constexpr const char* kBranch = "w7aX1pS0392136231";
constexpr const char* kTag = "950460069";
constexpr const char* kCallId = "RAXAYXCTGCGXZKCLXVWDQWVCOTSBWUVO";
constexpr const char* kDefaultUser = "test";
constexpr const char* kDefaultPassword = "mirafolk";

constexpr int kReceiveBufferSize = 1500;
constexpr uint32_t kResponseWaitMs = 5000;
// A responder that keeps sending provisional answers could hold the test for
// ever; 32 s is SIP's own transaction limit (64 x T1).
constexpr uint32_t kMeasureLimitMs = 32000;

// Formats printf-style into a std::string of exactly the needed length; errors or empty output
// give an empty string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    // The first vsnprintf pass consumes its va_list, so the measuring pass uses a copy and args
    // stays fresh for the second pass.
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (n > 0) {
        text.resize(static_cast<size_t>(n));
        // size() + 1 lets vsnprintf put its terminating NUL into the string's own terminator slot.
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    }
    va_end(args);
    return text;
}

std::string EnvOr(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    // An empty variable counts as unset, so the fallback applies.
    return value && *value ? value : fallback;
}

bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    size_t n = std::strlen(prefix);
    // Case-insensitive prefix test, as SIP header names are case-insensitive.
    return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

// Leading decimal digits after optional spaces, clamped; 0 when there are none.
int64_t LeadingNumber(const char* p, int64_t limit)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        // Stops at the limit, so a long run of digits can't overflow: with limit 99999, "123456"
        // gives 99999.
        if (value > limit) return limit;
    }
    return value;
}

// The quoted value that follows `name` in the line; empty when missing.
std::string QuotedAfter(const std::string& line, const char* name)
{
    size_t at = line.find(name);
    if (at == std::string::npos) return {};
    // The opening quote is searched only after the name, so realm="abc" gives abc; a missing
    // closing quote gives an empty text.
    size_t open = line.find('"', at + std::strlen(name));
    if (open == std::string::npos) return {};
    size_t close = line.find('"', open + 1);
    if (close == std::string::npos) return {};
    return line.substr(open + 1, close - open - 1);
}

}  // namespace

// ---- Response scanner ------------------------------------------------------

SipResponseScanner::SipResponseScanner(std::string sentVia, std::string sentBody)
    : sentVia_(std::move(sentVia)), sentBody_(std::move(sentBody))
{}

// Consumes bytes until one event fires and returns how many were used, so the caller continues
// from there; when nothing fires it returns n. CR is dropped, so CRLF and bare LF both end a line.
// Lines are stored only up to kMaxLine, but lineChars_ counts every character, so an over-long
// line is never taken for a blank one.
size_t SipResponseScanner::Feed(const char* data, size_t n, SipScanEvent& event)
{
    event = SipScanEvent{};
    for (size_t i = 0; i < n; ++i) {
        char c = data[i];
        if (inBody_) {
            if (BodyByte(c, event)) return i + 1;
            continue;
        }
        if (c == '\r') continue;
        if (c != '\n') {
            if (line_.size() < kMaxLine) line_.push_back(c);
            ++lineChars_;
            continue;
        }
        bool fired = HeaderLine(event);
        line_.clear();
        lineChars_ = 0;
        if (fired) return i + 1;
    }
    return n;
}

bool SipResponseScanner::HeaderLine(SipScanEvent& event)
{
    // A blank line after a status line ends the headers; code_ is kept while a body follows so
    // that BodyEnd can report it.
    if (lineChars_ == 0) {
        // Blank lines before a status line (keep-alives) mean nothing.
        if (code_ == 0) return false;
        event.kind = SipScanEvent::HeaderEnd;
        event.code = code_;
        event.hasBody = contentLength_ > 0;
        if (event.hasBody) {
            inBody_ = true;
            bodyLeft_ = contentLength_;
            body_.clear();
        } else {
            code_ = 0;
        }
        contentLength_ = 0;
        return true;
    }
    // "SIP/2.0 407 Proxy Authentication Required" gives code 407; a status line without a space
    // gives 0, so its later blank line is ignored like a keep-alive.
    if (line_.rfind("SIP", 0) == 0 || line_.rfind("RTSP", 0) == 0) {
        size_t space = line_.find(' ');
        code_ = space == std::string::npos ? 0 : static_cast<int>(LeadingNumber(line_.c_str() + space + 1, 99999));
        contentLength_ = 0;
        event.kind = SipScanEvent::Status;
        event.code = code_;
        return true;
    }
    if (StartsWithNoCase(line_, "Via:")) {
        // The whole received Via line is compared with the sent one, ignoring case; any other
        // difference, an added parameter included, fires ViaChanged.
        if (!CheckHeaderChanged(sentVia_.c_str(), line_.c_str())) return false;
        event.kind = SipScanEvent::ViaChanged;
        return true;
    }
    if (StartsWithNoCase(line_, "Content-Length:")) {
        // Content-Length is clamped to kMaxContentLength and is not checked against the sent body.
        contentLength_ = LeadingNumber(line_.c_str() + std::strlen("Content-Length:"), kMaxContentLength);
        return false;
    }
    // The prefix has no colon, and the event fires even without realm and nonce; the measurement
    // then ends the round because the strings are empty.
    if (StartsWithNoCase(line_, "Proxy-Authenticate")) {
        event.kind = SipScanEvent::Challenge;
        if (line_.find("realm") != std::string::npos && line_.find("nonce") != std::string::npos) {
            event.realm = QuotedAfter(line_, "realm");
            event.nonce = QuotedAfter(line_, "nonce");
        }
        return true;
    }
    return false;
}

bool SipResponseScanner::BodyByte(char c, SipScanEvent& event)
{
    // Only as many body bytes as were sent are kept, enough for the comparison.
    if (body_.size() < sentBody_.size()) body_.push_back(c);
    --bodyLeft_;
    bool blankLine = false;
    if (c == '\n') {
        blankLine = lineChars_ == 0;
        lineChars_ = 0;
    } else if (c != '\r') {
        ++lineChars_;
    }
    // The body ends at a blank line, or once Content-Length bytes are in (a
    // body without a final blank line must not swallow the next response).
    if (!blankLine && bodyLeft_ > 0) return false;
    event.kind = SipScanEvent::BodyEnd;
    event.code = code_;
    size_t n = std::min(body_.size(), sentBody_.size());
    // Only the common prefix is compared, so a shorter body matching the start of the sent one
    // counts as unchanged; with nothing sent the body never counts as changed.
    event.bodyChanged = !sentBody_.empty() && body_.compare(0, n, sentBody_, 0, n) != 0;
    // Clearing every field returns the scanner to header mode for a following response.
    inBody_ = false;
    bodyLeft_ = 0;
    body_.clear();
    line_.clear();
    lineChars_ = 0;
    code_ = 0;
    return true;
}

// ---- Settings --------------------------------------------------------------

std::string GetSipUser()
{
    return EnvOr("TARN_SIP_USER", kDefaultUser);
}

std::string GetSipPassword()
{
    return EnvOr("TARN_SIP_PASSWORD", kDefaultPassword);
}

// ---- Socket ----------------------------------------------------------------

void SIPTestInit(SipParams* params, const Server* server, uint8_t sipFlags)
{
    if (!params) return;
    // Without any of the three test flags, params, its old socket included, are left as they are.
    if ((sipFlags & (SIP_FLAG_REGISTER | SIP_FLAG_INVITE | SIP_FLAG_BYE)) == 0) {
        AuditLog("Not doing SIP tests\n");
        return;
    }
    // Any socket from an earlier run is closed before a new one is opened.
    SIPTestClose(params);
    params->serverAddress = GetServerIp(server);
    // A null server gives port 0, and over TCP a port of 0 opens no socket.
    params->sipPort = server ? server->settings.sipPort : 0;
    params->mediaPort = server ? server->settings.voipPort : 0;
    params->overUdp = (sipFlags & SIP_FLAG_UDP) ? 1 : 0;
    params->algResult = 0;
    params->sentVia.clear();
    std::string address = IpAddrToString(params->serverAddress);
    if (params->overUdp) {
        SOCK* s = UdpClientSocket(address.c_str(), params->sipPort, 0);
        // Connected, so that only the server's datagrams are read.
        if (s && connect(s->sock, reinterpret_cast<const sockaddr*>(&s->peer), sizeof s->peer) != 0) {
            CloseSocket(s);
            s = nullptr;
        }
        if (!s) AuditLog("Failed to create UDP socket for SIP test\n");
        params->socket = s;
    } else {
        AuditLog("Opening SIP socket\n");
        params->socket = params->sipPort ? TcpConnect(address.c_str(), params->sipPort) : nullptr;
        if (!params->socket) AuditLog("Failed to connect to SIP socket\n");
    }
}

void SIPTestClose(SipParams* params)
{
    if (!params || !params->socket) return;
    CloseSocket(params->socket);
    params->socket = nullptr;
}

int SIPSendPacket(SipParams* params, PACKET* packet)
{
    if (!packet) return -1;
    // The packet is freed on every path, here on failure, after a UDP send below, or by
    // TcpSendPacket, so the caller must not use it afterwards.
    if (!params || !params->socket || params->socket->sock < 0) {
        tcp_pktfree(packet);
        return -1;
    }
    if (!params->overUdp) return TcpSendPacket(params->socket, packet);
    ssize_t n = send(params->socket->sock, packet->data, static_cast<size_t>(packet->len), MSG_NOSIGNAL);
    // A short UDP send returns 1, a failed one -1 and a complete one 0.
    int result = n < 0 ? -1 : (n < packet->len ? 1 : 0);
    tcp_pktfree(packet);
    return result;
}

int SIPReceiveData(SipParams* params, char* buffer, int size)
{
    if (!params || !params->socket) return -1;
    // The 5000 ms wait becomes a 5 s timeout; SIPMeasureResponse reads a negative result as a
    // closed connection and 0 as no data.
    return ReceiveWithTimeout(params->socket, kResponseWaitMs / 1000, 0, buffer, size);
}

uint16_t GetLocalSIPPort(const SipParams* params)
{
    if (!params || !params->socket || params->socket->sock < 0) return 0;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(params->socket->sock, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
    // sin_port is in network order; the result is in host order.
    return ntohs(local.sin_port);
}

bool CheckHeaderChanged(const char* sent, const char* received)
{
    // Two nulls count as the same and exactly one null as changed.
    if (!sent || !received) return sent != received;
    return strcasecmp(sent, received) != 0;
}

// ---- Measurement -----------------------------------------------------------

std::string SIPFormatSDP(const char* local, int mediaPort)
{
    // Offers payload type 0 as PCMU at 8000 Hz plus type 101 for telephone events; local fills
    // both the origin and connection lines.
    return Format("v=0\r\no=3zeREZ 8000 8000 IN IP4 %s\r\ns=SIP Call\r\nc=IN IP4 %s\r\nt=0 0\r\n"
                  "m=audio %d RTP/AVP %d 101\r\na=sendrecv\r\na=rtpmap:%d %s/8000\r\na=ptime:20\r\n"
                  "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n\r\n",
                  local, local, mediaPort, 0, 0, "PCMU");
}

namespace {

// One request, laid out line by line; also records the Via line as sent.
PACKET* BuildRequest(SipParams* params, const char* method, int cseq, const std::string& ownAddress,
                     const std::string& authorization, const std::string& body)
{
    // Request-URI, Via and Contact all carry the server's SIP port; own address only names the
    // host part.
    const char* transport = params->overUdp ? "UDP" : "TCP";
    std::vector<std::string> lines;
    lines.push_back(Format("%s sip:%s:%d SIP/2.0", method, kAddressOfRecord, params->sipPort));
    // The Via text is kept in params so the scanner can compare the echoed header with it.
    params->sentVia = Format("Via: SIP/2.0/%s %s:%u;branch=%s;rport", transport, ownAddress.c_str(),
                             static_cast<unsigned>(params->sipPort), kBranch);
    lines.push_back(params->sentVia);
    lines.push_back(Format("From:\"Test\"<sip:%s>; tag = %s", kAddressOfRecord, kTag));
    lines.push_back(Format("To:<sip:%s>; tag = %s", kAddressOfRecord, kTag));
    lines.push_back(Format("Call-ID: %s", kCallId));
    lines.push_back(Format("CSeq: %d %s", cseq, method));
    lines.push_back("Max-Forwards: 20");
    lines.push_back(Format("Contact:<sip:test@%s:%u;transport=%s>", ownAddress.c_str(),
                           static_cast<unsigned>(params->sipPort), params->overUdp ? "udp" : "tcp"));
    if (!authorization.empty()) lines.push_back(authorization);
    if (std::strcmp(method, "INVITE") == 0) lines.push_back("Content-Type: application/sdp");
    lines.push_back(Format("Content-Length: %d", static_cast<int>(body.size())));
    // The empty line ends the header block before the body.
    lines.push_back("");

    size_t size = body.size();
    for (const std::string& line : lines)
        size += line.size() + 2;
    // Sized to fit: the challenge's realm and nonce come from the server.
    PACKET* packet = tcp_pktalloc(static_cast<int>(size));
    if (!packet) return nullptr;
    for (const std::string& line : lines)
        WriteLineToPacket(packet, line.c_str());
    WriteBufferToPacket(packet, body.data(), static_cast<int>(body.size()));
    return packet;
}

std::string AuthorizationLine(const std::string& user, const SipParams* params, const std::string& nonce,
                              const std::string& realm, const char* response)
{
    // The server's nonce goes out under the name cnonce, without a nonce
    // parameter: the responders verify exactly this form.
    return "Proxy-Authorization: Digest username=\"" + user +
           "\",uri=\"sip:" + Format("%s:%d", IpAddrToString(params->serverAddress), params->sipPort) + "\",cnonce=\"" +
           nonce + "\",algorithm=MD5,realm=\"" + realm + "\",response=\"" + response + "\"";
}

// Resend means the round ended on a 407 and the request is sent again with credentials.
enum class RoundEnd { Done, Resend };

// The socket's own address, host byte order; 0 when unknown.
uint32_t LocalSIPAddress(const SipParams* params)
{
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // For a connected socket this is the local address the system chose for the route to the
    // server.
    if (getsockname(params->socket->sock, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
    return ntohl(local.sin_addr.s_addr);
}

}  // namespace

// Returns the milliseconds from sending the request answered by 200 to the end of that response's
// headers, or -1. *cseq grows by one per request sent: from 3 the first request has CSeq 4 and an
// authenticated retry has CSeq 5.
int SIPMeasureResponse(const char* method, int* cseq, SipParams* params, uint32_t localAddress, bool enabled)
{
    if (!enabled || !params || !params->socket || !method || !cseq) return -1;
    *cseq += 1;

    uint16_t localPort = GetLocalSIPPort(params);
    if (localAddress == 0) localAddress = LocalSIPAddress(params);
    std::string ownAddress = IpAddrToString(localAddress);
    // With local port 5060 this gives "a.b.c.d:5060", used in the digest URI and the SDP.
    std::string local = localPort ? Format("%s:%d", ownAddress.c_str(), localPort) : ownAddress;
    std::string digestUri = "sip:" + local;
    std::string body = std::strcmp(method, "INVITE") == 0 ? SIPFormatSDP(local.c_str(), params->mediaPort) : "";

    std::vector<char> buffer(kReceiveBufferSize);
    std::string authorization;
    bool digestComputed = false;
    bool credentialsSent = false;
    int result = -1;
    // begin is taken once, so the 32 s limit covers the retry round as well.
    uint32_t begin = GetMsTicks();

    for (;;) {
        PACKET* packet = BuildRequest(params, method, *cseq, ownAddress, authorization, body);
        if (!packet) break;
        AuditLog("SIP sending: %s\r\n", method);
        uint32_t t0 = GetMsTicks();
        if (SIPSendPacket(params, packet) != 0) break;

        // A fresh scanner per round drops any half-read state from the round before.
        SipResponseScanner scanner(params->sentVia, body);
        uint32_t lastHeader = t0;
        RoundEnd end = RoundEnd::Done;
        bool roundOver = false;
        while (!roundOver) {
            int n = SIPReceiveData(params, buffer.data(), static_cast<int>(buffer.size()));
            uint32_t now = GetMsTicks();
            if (n < 0) {
                AuditLog("SIP measure: connection closed\r\n");
                break;
            }
            if (n == 0) {
                // lastHeader moves on each completed header block, so provisional answers keep the
                // wait going; the limit below still ends it.
                if (now - lastHeader >= kResponseWaitMs) {
                    AuditLog("SIP measure: response timeout\r\n");
                    break;
                }
            }
            // Checked even while data arrives, so a responder that keeps sending cannot hold the
            // test longer than 32 s.
            if (now - begin >= kMeasureLimitMs) {
                AuditLog("SIP measure: response timeout\r\n");
                break;
            }
            size_t at = 0;
            while (!roundOver && at < static_cast<size_t>(n)) {
                SipScanEvent event;
                // Feed returns after each event, so one buffer can yield several events, handled
                // in order.
                at += scanner.Feed(buffer.data() + at, static_cast<size_t>(n) - at, event);
                now = GetMsTicks();
                switch (event.kind) {
                case SipScanEvent::None:
                case SipScanEvent::Status:
                    break;
                case SipScanEvent::ViaChanged:
                    params->algResult = 1;
                    break;
                case SipScanEvent::Challenge:
                    // A second challenge, or one lacking realm or nonce, ends the round without a
                    // resend.
                    if (digestComputed || event.realm.empty() || event.nonce.empty()) {
                        roundOver = true;
                        break;
                    }
                    {
                        std::string user = GetSipUser();
                        char* response = ComputeMD5Response(user.c_str(), event.realm.c_str(), GetSipPassword().c_str(),
                                                            event.nonce.c_str(), method, digestUri.c_str());
                        if (!response) {
                            roundOver = true;
                            break;
                        }
                        // The Authorization line is stored now and sent when the 407's headers or
                        // body complete.
                        authorization = AuthorizationLine(user, params, event.nonce, event.realm, response);
                        std::free(response);
                        digestComputed = true;
                    }
                    break;
                case SipScanEvent::HeaderEnd:
                    lastHeader = now;
                    AuditLog("SIP response: %d\r\n", event.code);
                    if (event.code == 200) {
                        // The time runs from this round's send; a 200 with a body waits for
                        // BodyEnd so the echoed body can be checked.
                        result = static_cast<int>(now - t0);
                        roundOver = !event.hasBody;
                    } else if (event.code == 481) {
                        roundOver = true;
                    } else if (event.code == 407 && !event.hasBody) {
                        roundOver = true;
                        end = RoundEnd::Resend;
                    }
                    break;
                case SipScanEvent::BodyEnd:
                    if (event.bodyChanged) params->algResult = 1;
                    if (event.code == 200) {
                        roundOver = true;
                    } else if (event.code == 407) {
                        roundOver = true;
                        end = RoundEnd::Resend;
                    }
                    break;
                }
            }
        }
        // One answer to one challenge: a challenge without usable realm and
        // nonce, or a second one, ends the measurement.
        if (!roundOver || end != RoundEnd::Resend || !digestComputed || credentialsSent) break;
        credentialsSent = true;
        *cseq += 1;
    }
    return result;
}

// ---- Digest and MD5 --------------------------------------------------------

char* ComputeMD5Response(const char* user, const char* realm, const char* password, const char* nonce,
                         const char* method, const char* uri)
{
    if (!user || !realm || !password || !nonce || !method || !uri) return nullptr;
    unsigned char ha1[16];
    unsigned char ha2[16];
    unsigned char response[16];
    // HA1 is MD5 of user:realm:password, HA2 is MD5 of method:uri, and the response is MD5 of HA1,
    // nonce and HA2 joined by colons, returned as hex.
    std::string a1 = std::string(user) + ":" + realm + ":" + password;
    std::string a2 = std::string(method) + ":" + uri;
    bool ok = MD5StringToDigest(a1.c_str(), ha1) && MD5StringToDigest(a2.c_str(), ha2);
    // The inner digests enter as raw bytes, not as hex text.
    MD5Context context;
    ok = ok && MD5Init(&context);
    ok = ok && MD5Update(&context, ha1, sizeof ha1) && MD5Update(&context, ":", 1) &&
         MD5Update(&context, nonce, std::strlen(nonce)) && MD5Update(&context, ":", 1) &&
         MD5Update(&context, ha2, sizeof ha2);
    // MD5Final runs even after an earlier failure so that the EVP context is always freed.
    ok = MD5Final(response, &context) && ok;
    // a1 holds the password and is wiped before it is freed.
    OPENSSL_cleanse(&a1[0], a1.size());
    return ok ? MD5DigestToString(response) : nullptr;
}

bool MD5Init(MD5Context* context)
{
    if (!context) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // EVP_MD_CTX_free accepts null, so a failed allocation and a failed init share this path.
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        context->evp = nullptr;
        return false;
    }
    context->evp = ctx;
    return true;
}

bool MD5Update(MD5Context* context, const void* data, size_t n)
{
    if (!context || !context->evp) return false;
    return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context->evp), data, n) == 1;
}

bool MD5Final(unsigned char digest[16], MD5Context* context)
{
    if (!context || !context->evp) return false;
    EVP_MD_CTX* ctx = static_cast<EVP_MD_CTX*>(context->evp);
    unsigned int length = 0;
    // Anything other than a 16-byte digest counts as failure.
    bool ok = EVP_DigestFinal_ex(ctx, digest, &length) == 1 && length == 16;
    EVP_MD_CTX_free(ctx);
    context->evp = nullptr;
    return ok;
}

bool MD5StringToDigest(const char* text, unsigned char digest[16])
{
    if (!text) return false;
    MD5Context context;
    if (!MD5Init(&context)) return false;
    bool ok = MD5Update(&context, text, std::strlen(text));
    // Final runs even if the update failed, so the context is released.
    return MD5Final(digest, &context) && ok;
}

char* MD5DigestToString(const unsigned char digest[16])
{
    // 33 bytes hold 32 hex digits and a NUL; the caller releases the text with free.
    char* text = static_cast<char*>(std::malloc(33));
    if (!text) return nullptr;
    HexCharsToString(text, digest, 16);
    return text;
}

/*
 * Receives page messages from web socket sessions, decodes their fixed-width head and acts on the
 * two-character type: keep-alive state, version and access checks, start-page and file relays,
 * test threads, a delayed echo and the version text. HandleMessage finds the session from the
 * "Skt=<id>>" prefix and checks the 18 digits after ">!!" before it reads code, type and two field
 * offsets at fixed positions. Replies go through PostMessageToWebsocket, which adds the same
 * prefix, then through MessageToJS and PostMessageToWebServer, where a set messageSink replaces
 * the web server. VersionUpdateCheck stores the version range and tarn_valid, which RangeQuery and
 * command 550 read later.
 */
#include "agent/KVRTestInstance.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/ClientPageLink.h"
#include "agent/AgentStop.h"
#include "agent/Log.h"
#include "agent/MessageHead.h"
#include "agent/MessageRouting.h"
#include "agent/Endpoints.h"
#include "agent/KVRTest.h"
#include "agent/Utils.h"

namespace {

// atoi's reading (leading blanks, sign, digits) without its overflow:
// values beyond int saturate.
int DecimalValue(const std::string& text)
{
    // Text with no leading number, such as "abc", reads 0; "99999999999" saturates to INT32_MAX.
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int>(value);
}

// Version as one number: "5" followed by "60" reads 560.
int VersionNumber(int major, int minor)
{
    // The digits are joined, not scaled: 5 and 6 read 56, but 5 and 60 read 560, so comparisons
    // depend on how many digits the minor revision has.
    return DecimalValue(std::to_string(major) + std::to_string(minor));
}

std::string RangeQuery()
{
    // Uses the values that VersionUpdateCheck last stored in the shared variables.
    return "?cv=" + std::to_string(curVer.load()) + "&min=" + std::to_string(kelmmin.load()) +
           "&max=" + std::to_string(kelmmax.load());
}

}  // namespace

KVRTestInstance::KVRTestInstance() = default;

KVRTestInstance::~KVRTestInstance() = default;

std::string KVRTestInstance::GetVersionString()
{
    // Example: revision 5.60 with build 12 gives "5.60 (12)".
    return GetVersionText() + " (" + std::to_string(GetVerBuild()) + ")";
}

std::string KVRTestInstance::GetVersionText()
{
    return std::to_string(GetMajorRev()) + "." + std::to_string(GetMinorRev());
}

// ---- Message layout ---------------------------------------------------------

std::string KVRTestInstance::MakeSocketId(ConnectionId id)
{
    // The ">" ends the id; HandleMessage reads the id back with strtoll, which stops there.
    return "Skt=" + std::to_string(id) + ">";
}

bool KVRTestInstance::isNumber(const std::string& text)
{
    // Any non-digit, including a sign, fails the test; an empty text passes.
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool KVRTestInstance::isMsgValid(std::string msg, size_t separatorPos)
{
    const size_t head = separatorPos + 3;  // past ">!!"
    // The size test comes first so that substr cannot throw. With ">!!" at 7, the message needs at
    // least 28 characters.
    if (separatorPos >= msg.size() || msg.size() - separatorPos < 3 + 18) return false;
    return isNumber(msg.substr(head, 18));
}

std::string KVRTestInstance::getSrvFrmMsg(std::string msg, int start, int length)
{
    // A start equal to the size is allowed and gives an empty field.
    if (start < 0 || static_cast<size_t>(start) > msg.size()) {
        Log("std::out_of_range thrown");
        return "";
    }
    // A field 2 that starts before field 1 leaves field 1 the rest of the message.
    return length < 0 ? msg.substr(start) : msg.substr(start, length);
}

std::string KVRTestInstance::getFileNameFrmMsg(std::string msg, int start)
{
    if (start < 0 || static_cast<size_t>(start) > msg.size()) {
        Log("Integer overflow: std::out_of_range thrown");
        return "";
    }
    return msg.substr(start);
}

// ---- Sending ----------------------------------------------------------------

void KVRTestInstance::PostMessageToWebsocket(CWebSocketSession* session, std::string msg, SendKind kind)
{
    // A message for a missing session is dropped without a log.
    if (!session) return;
    std::string full = MakeSocketId(session->socketId) + msg;
    const std::string logHost = Endpoints::LogServer();
    // Clients bound to the log server have their traffic copied there.
    if (!logHost.empty() && session->httpGetServer == logHost) {
        Log("\nMessage to Log %s\n", msg.c_str());
        getFileTarnLog(full);
    }
    MessageToJS(full, kind);
    session->Touch();
}

void KVRTestInstance::PostMessageToWebsocket(ConnectionId socketId, std::string msg, SendKind kind)
{
    CWebSocketSession::Ref session = CWebSocketSession::GetWebSocketSession(socketId);
    // A socket id with no session yields null, and the other overload drops the message.
    PostMessageToWebsocket(session.get(), std::move(msg), kind);
}

void KVRTestInstance::SendToClient(CWebSocketSession* session, std::string msg)
{
    PostMessageToWebsocket(session, std::move(msg));
}

void KVRTestInstance::MessageToJS(std::string& msg, SendKind kind)
{
    PostMessageToWebServer(msg, kind);
}

void KVRTestInstance::PostMessageToWebServer(std::string& msg, SendKind kind)
{
    // When a sink is set, it receives every message and the kind is not used.
    if (messageSink)
        messageSink(msg);
    else
        ::PostMessageToWebServer(msg, kind);
}

// ---- Version and access ------------------------------------------------------

void KVRTestInstance::passwordCheck(ConnectionId socketId, std::string code)
{
    // The reply is one of two fixed messages, chosen by whether the code matches.
    PostMessageToWebsocket(socketId,
                           Endpoints::AccessCodeMatches(code) ? "%%010100025101000000" : "%%010100055201000000");
}

void KVRTestInstance::VersionUpdateCheck(std::string minText, std::string maxText, CWebSocketSession* session)
{
    // Both limits and the current version go into the shared variables for RangeQuery and later
    // checks.
    kelmmin = DecimalValue(minText);
    kelmmax = DecimalValue(maxText);
    const int current = VersionNumber(GetMajorRev(), GetMinorRev());
    curVer = current;
    buildNum = GetVerBuild();
    const int low = kelmmin, high = kelmmax;
    // The range is inclusive at both ends: with limits 500 and 600, both 500 and 600 are in range.
    const bool inRange = low <= current && current <= high;

    int major = 0, minor = 0;
    char revision = 0;
    const AppUpdaterHooks updater = CurrentAppUpdaterHooks();
    // A nonzero return from the hook counts as no answer, and tarn_valid keeps its previous value
    // on this path.
    if (!updater.getAvailableAppVersion || updater.getAvailableAppVersion(&major, &minor, &revision) != 0) {
        // No updater, or it has no answer yet: the range alone decides.
        if (inRange) {
            PostMessageToWebsocket(session, "%%010100025101000000");
            return;
        }
        const std::string text = "An update to the test environment is required. Click here for information";
        // The reply carries the text, a support page and the version range query.
        PostMessageToWebsocket(session, MessageHead(551, 1, 20, 20 + text.size()) + text +
                                            Endpoints::WebPage("/tarn/support/soupdate.html") + RangeQuery());
        return;
    }

    const int available = VersionNumber(major, minor);
    Log("Contacting the update server was successful\n");
    if (inRange) {
        tarn_valid = true;
        Log("Version Available: %i\n", available);
        Log("Current Ver: %i\n", current);
        Log("KELM Max: %i\n", high);
        // Example: current version 560 with limits 500 to 600. An available 570 offers the update,
        // while 610 or 550 gives the plain reply.
        if (current < available && available <= high)
            PostMessageToWebsocket(session, "%%010100025001020000There is an update for the test environment "
                                            "available. Would you like to update?");
        else
            PostMessageToWebsocket(session, "%%010100025101020000");
        return;
    }
    Log("Current Version Not Compatible\n");
    // When the current version is out of range, the update is offered only if the available
    // version fits; then tarn_valid is false and command 550 refuses the test. Otherwise
    // tarn_valid is set true and the not-compatible notice goes out.
    if (low <= available && available <= high) {
        tarn_valid = false;
        PostMessageToWebsocket(session, "%%010100025001020000A necessary test environment update is "
                                        "available, would you like to update?");
    } else {
        tarn_valid = true;
        const std::string text = "An update to the test environment is necessary. "
                                 "The version on the server is not compatible.";
        PostMessageToWebsocket(session, MessageHead(551, 1, 20, 20 + text.size()) + text +
                                            Endpoints::WebPage("/tarn/support/tarnupdatenotcompatible.html"));
    }
}

void KVRTestInstance::HandleVersionCommand(int code, const std::string& field1, const std::string& field2,
                                           const CWebSocketSession::Ref& session)
{
    // session is never null here, because HandleMessage returns before dispatch when it has none.
    switch (code) {
    case 248:
        // field1 carries the access code.
        passwordCheck(session->socketId, field1);
        break;
    case 249:
        PostMessageToWebsocket(session.get(), "%%030100024901020000" + GetVersionText());
        SetKeepalive("00", "01");
        // field1 and field2 are read as the lowest and highest accepted version numbers.
        VersionUpdateCheck(field1, field2, session.get());
        break;
    case 250: {
        PostMessageToWebsocket(session.get(), "%%010100025201000000");
        SetKeepalive("00", "02");
        const AppUpdaterHooks updater = CurrentAppUpdaterHooks();
        // Without an update hook, the acknowledgement is still sent and nothing else happens.
        if (updater.updateAppToLatestVersion) updater.updateAppToLatestVersion();
        break;
    }
    case 550:
        // tarn_valid comes from the last VersionUpdateCheck that reached the updater.
        if (tarn_valid) {
            SetKeepalive("00", "04");
            PostMessageToWebsocket(session.get(), "%%010100025101000000");
        } else {
            SetKeepalive("00", "03");
            const std::string text = "The test cannot proceed without an update. For more information click here.";
            PostMessageToWebsocket(session.get(), MessageHead(551, 1, 20, 20 + text.size()) + text +
                                                      Endpoints::WebPage("/tarn/support/soupdate.html") + RangeQuery());
        }
        break;
    default:
        break;
    }
}

// ---- The dispatcher ----------------------------------------------------------

std::string KVRTestInstance::StartPageRequest(std::string request)
{
    // Example: "/p?dh=host:8080&cci=yes" becomes "/vantor/maysite?dh=host&cci=yes", keeping
    // everything from "&cci=" on.
    const size_t dh = request.find("dh=");
    if (dh == std::string::npos) return request;
    const size_t cci = request.find("&cci=", dh);
    // The request comes back unchanged when "dh=" is missing, when no "&cci=" follows it, or when
    // the host has no port.
    if (cci == std::string::npos) return request;
    const std::string host = request.substr(dh + 3, cci - dh - 3);
    const size_t colon = host.find(':');
    // The start page is asked about the bare host name.
    if (colon == std::string::npos) return request;
    return "/vantor/maysite?dh=" + host.substr(0, colon) + request.substr(cci);
}

void KVRTestInstance::HandleMessage(std::string& msg)
{
    CWebSocketSession::Ref session;
    ConnectionId socketId = -1;
    // The prefix must start the message; without it there is no session, and the message is logged
    // and dropped.
    if (msg.rfind("Skt=", 0) == 0) {
        // GetKeyVal returns everything after "Skt=" up to a "&" or ","; strtoll then keeps only
        // the leading digits, so "Skt=42>!!..." gives 42.
        socketId = std::strtoll(CKVRTest::GetKeyVal(msg, "Skt", "-1").c_str(), nullptr, 10);
        session = CWebSocketSession::GetWebSocketSession(socketId);
    }
    if (!session) {
        Log("\nHandle Message = %s without WebSocket\n", msg.c_str());
        return;
    }
    // Only the first ">!!" counts.
    const size_t separator = msg.find(">!!");
    if (separator == std::string::npos || !isMsgValid(msg, separator)) return;

    // isMsgValid guaranteed at least 20 characters from "!!" on, so the fixed-position reads below
    // stay inside the text.
    const std::string message = msg.substr(separator + 1);  // from "!!" on
    // Offsets are counted in message, which starts at "!!": the code sits at 9, the type at 12,
    // and the two field starts at 14 and 17.
    const int code = DecimalValue(message.substr(9, 3));
    const std::string type = message.substr(12, 2);
    const int start1 = DecimalValue(message.substr(14, 3));
    const int start2 = DecimalValue(message.substr(17, 3));
    // A start of 000 marks an absent field.
    const std::string field1 = start1 == 0 ? "" : getSrvFrmMsg(message, start1, start2 - start1);
    const std::string field2 = start2 == 0 ? "" : getFileNameFrmMsg(message, start2);

    // These types are ignored once the session's relayAllowed is false.
    static const char* const needsRelay[] = {"11", "12", "13", "14", "16"};
    for (const char* t : needsRelay)
        if (type == t && !session->relayAllowed) return;

    if (type == "08") {
        PostMessageToWebsocket(session.get(), "%%010100110008020000" + GetKeepaliveState());
    } else if (type == "09") {
        HandleVersionCommand(code, field1, field2, session);
    } else if (type == "10") {
        // Both the server and the request must be present.
        if (field1.empty() || field2.empty()) return;
        session->relayAllowed = false;
        // "&cci=yes" is appended before the rewrite, so StartPageRequest finds "&cci=" whenever
        // "dh=" comes earlier in the request.
        std::string request = field2 + "&cci=yes";
        SetHttpGetServer(session.get(), field1, request);
        request = StartPageRequest(request);
        SetKeepalive("00", "10");
        // Only a request that now contains the start page path is fetched; any other is logged
        // with a short marker.
        if (request.find("/vantor/maysite?dh=") != std::string::npos)
            PostFileToWebSocket(session.get(), request);
        else
            Log("msfniv");
    } else if (type == "11") {
        PostFileToWebSocket(session.get(), field2);
    } else if (type == "12") {
        HoldTestInstance();  // released with the test's link
        // The parameters carry the whole message from "!!" on as the test spec; the thread owns
        // and frees them.
        auto* params = new CTestParams(ClientPageLink::ForTest(this, socketId, session), message, session->ticketValid);
        params->instance = this;
        params->socketId = socketId;
        // When the thread cannot start, the parameters are freed here, and this reference to the
        // link goes with them.
        if (!StartOwnedThread(KVRTestThread, params)) delete params;
    } else if (type == "13") {
        // The file is read whole, in binary, from the working directory; when it is missing, no
        // reply goes out.
        std::ifstream file("test.txt", std::ios::binary);
        if (file) {
            std::ostringstream content;
            content << file.rdbuf();
            PostMessageToWebsocket(session.get(), content.str());
        }
    } else if (type == "14") {
        // A delay of 0, a negative delay or unreadable text skips the wait; the second field is
        // sent back as a number.
        const int delay = DecimalValue(field1);
        const int value = DecimalValue(field2);
        // A stop of the agent cuts the wait short.
        if (delay > 0) WaitForStop(std::chrono::milliseconds(delay));
        PostMessageToWebsocket(session.get(), "%%010100110014020000" + std::to_string(value));
    } else if (type == "15") {
        session->relayAllowed = false;
        processMaysite(field1, field2, session.get());
    } else if (type == "16") {
        // Without a "?" nothing is sent.
        const size_t question = field2.find('?');
        if (question == std::string::npos) return;
        // Only the query after "?" is encoded; the path and the "?" stay as they were.
        const std::string encoded = encodeString(field2.substr(question + 1));
        Log("Encoded: %s\n", encoded.c_str());
        Log("Decoded: %s\n", DecodeString(encoded).c_str());
        PostFileToWebSocket(session.get(), field2.substr(0, question + 1) + encoded);
    } else if (type == "99") {
        PostMessageToWebsocket(session.get(), "%%010100099901020000" + GetVersionText());
    }
}

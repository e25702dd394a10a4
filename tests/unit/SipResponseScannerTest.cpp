// The SIP response scanner: what it reports for real responses, and that
// any split of the bytes gives the same reports as feeding them whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CorvaneAPI/SIPTest.h"
#include "CorvaneAPI/internal/SipResponseScanner.h"

namespace {

// The Via the scanner is told was sent. Responses that echo it exactly produce no "via changed"
// event.
const std::string kVia = "Via: SIP/2.0/TCP 127.0.0.1:5060;branch=w7aX1pS0392136231;rport";
const std::string kSdp = SIPFormatSDP("127.0.0.1:40000", 8120);

// Builds the status line, the Via, fixed From, Call-ID and CSeq headers, any extra headers,
// Content-Length and the blank line. The caller appends the body. The length is passed separately,
// so a fixture can declare any length it needs.
std::string Head(const std::string& status, const std::string& via, const std::string& extra, size_t length)
{
    return status + "\r\n" + via + "\r\nFrom:\"Test\"<sip:test@tarn.invalid>; tag = 950460069\r\n" +
           "Call-ID: RAXAYXCTGCGXZKCLXVWDQWVCOTSBWUVO\r\nCSeq: 2 INVITE\r\n" + extra +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Turns each event into text so that whole event sequences compare as string vectors. Scan never
// passes it a None event.
std::string Describe(const SipScanEvent& e)
{
    switch (e.kind) {
    case SipScanEvent::Status:
        return "status " + std::to_string(e.code);
    case SipScanEvent::ViaChanged:
        return "via changed";
    case SipScanEvent::Challenge:
        return "challenge realm=" + e.realm + " nonce=" + e.nonce;
    case SipScanEvent::HeaderEnd:
        return "end " + std::to_string(e.code) + (e.hasBody ? " body" : "");
    case SipScanEvent::BodyEnd:
        return "body end " + std::to_string(e.code) + (e.bodyChanged ? " changed" : "");
    case SipScanEvent::None:
        break;
    }
    return "none";
}

// Feeds the pieces in order and lists every event.
std::vector<std::string> Scan(const std::vector<std::string>& pieces, const std::string& sentBody)
{
    // Each call gets one new scanner, so its state carries across pieces but never across calls.
    // Feed returns how many bytes it took and fills at most one event, so it is called again until
    // the piece is used up.
    SipResponseScanner scanner(kVia, sentBody);
    std::vector<std::string> events;
    for (const std::string& piece : pieces) {
        size_t at = 0;
        while (at < piece.size()) {
            SipScanEvent event;
            at += scanner.Feed(piece.data() + at, piece.size() - at, event);
            if (event.kind != SipScanEvent::None) events.push_back(Describe(event));
        }
    }
    return events;
}

struct Fixture {
    const char* name;
    std::string bytes;
    std::string sentBody;
    std::vector<std::string> expected;
};

std::vector<Fixture> Fixtures()
{
    std::string sdpChanged = kSdp;
    sdpChanged.replace(sdpChanged.find("127.0.0.1"), 9, "203.0.113");
    // Some expectations in the fixtures are worth noting. A Via that differs only in letter case
    // does not count as changed. A challenge without a nonce reports an empty realm as well as an
    // empty nonce. An RTSP status line still reports its code.
    return {
        {"trying then ok with the SDP echoed",
         Head("SIP/2.0 100 Trying", kVia, "", 0) +
             Head("SIP/2.0 200 OK", kVia, "Content-Type: application/sdp\r\n", kSdp.size()) + kSdp,
         kSdp,
         {"status 100", "end 100", "status 200", "end 200 body", "body end 200"}},
        {"challenge",
         Head("SIP/2.0 407 Proxy Authentication Required", kVia,
              "Proxy-Authenticate: Digest realm=\"tarn\", nonce=\"8f1c2a\", algorithm=MD5\r\n", 0),
         "",
         {"status 407", "challenge realm=tarn nonce=8f1c2a", "end 407"}},
        {"challenge without nonce",
         Head("SIP/2.0 407 Proxy Authentication Required", kVia, "Proxy-Authenticate: Digest realm=\"tarn\"\r\n", 0),
         "",
         {"status 407", "challenge realm= nonce=", "end 407"}},
        {"via differing only in case",
         Head("SIP/2.0 200 OK", "VIA: sip/2.0/tcp 127.0.0.1:5060;BRANCH=w7aX1pS0392136231;rport", "", 0),
         "",
         {"status 200", "end 200"}},
        {"via with an added received parameter",
         Head("SIP/2.0 200 OK", kVia + "=40000;received=198.51.100.7", "", 0),
         "",
         {"status 200", "via changed", "end 200"}},
        {"rewritten SDP",
         Head("SIP/2.0 200 OK", kVia, "Content-Type: application/sdp\r\n", sdpChanged.size()) + sdpChanged,
         kSdp,
         {"status 200", "end 200 body", "body end 200 changed"}},
        // A body without a final blank line ends at its length, so the next
        // response on the stream is still read as one.
        {"body without blank line, then another response",
         Head("SIP/2.0 183 Session Progress", kVia, "", 5) + "v=0\r\n" + Head("SIP/2.0 200 OK", kVia, "", 0),
         kSdp,
         {"status 183", "end 183 body", "body end 183", "status 200", "end 200"}},
        {"keep-alive blank lines before the status line",
         "\r\n\r\n" + Head("RTSP/1.0 200 OK", kVia, "", 0),
         "",
         {"status 200", "end 200"}},
    };
}

}  // namespace

TEST(SipResponseScanner, ReportsWhatEachResponseCarries)
{
    for (const Fixture& f : Fixtures())
        EXPECT_EQ(Scan({f.bytes}, f.sentBody), f.expected) << f.name;
}

TEST(SipResponseScanner, EverySplitPointGivesTheSameEvents)
{
    for (const Fixture& f : Fixtures()) {
        // Every cut from 0 to the full size inclusive, so an empty first piece and an empty second
        // piece are covered too. ASSERT stops the test at the first cut that gives different
        // events.
        for (size_t cut = 0; cut <= f.bytes.size(); ++cut) {
            ASSERT_EQ(Scan({f.bytes.substr(0, cut), f.bytes.substr(cut)}, f.sentBody), f.expected)
                << f.name << ", cut at " << cut;
        }
        std::vector<std::string> bytes;
        // One-character pieces, the finest possible split.
        for (char c : f.bytes)
            bytes.emplace_back(1, c);
        EXPECT_EQ(Scan(bytes, f.sentBody), f.expected) << f.name << ", byte by byte";
    }
}

TEST(SipResponseScanner, OverlongLinesAndLengthsStayBounded)
{
    // A Via line far longer than the kept part is cut, and so differs.
    std::string longVia = kVia + std::string(5000, 'x');
    // The 5000-character tail is expected to make the Via differ, even though its start matches
    // kVia.
    EXPECT_EQ(Scan({Head("SIP/2.0 200 OK", longVia, "", 0)}, ""),
              (std::vector<std::string>{"status 200", "via changed", "end 200"}));
    // An absurd Content-Length only makes the rest of the stream body.
    std::string huge = "SIP/2.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nabc";
    // Twenty digits overflow any 64-bit length. The expected events end at "end 200 body", because
    // the three bytes after the headers never complete a body.
    EXPECT_EQ(Scan({huge}, kSdp), (std::vector<std::string>{"status 200", "end 200 body"}));
}

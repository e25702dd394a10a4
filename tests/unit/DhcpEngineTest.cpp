// The DHCP engine: the DISCOVER bytes, the options text, the offer parser, and
// whole runs against a loopback peer that plays the server (the exchange is
// pointed at 127.0.0.1 so no test ever broadcasts).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/DHCPTest.h"
#include "CorvaneAPI/NetInterface.h"
#include "CorvaneAPI/internal/DhcpEndpoints.h"
#include "tests/unit/DhcpPeer.h"
#include "tests/unit/LoopbackPeer.h"

namespace {

using namespace dhcppeer;

// A session without a report server; freed with the guard.
struct Session {
    // Expects init to succeed with the given options text; the destructor deletes the handle only
    // if init produced one.
    explicit Session(const char* options) { EXPECT_EQ(DHCPTestInit(&h, options, "sid-1", 5, 0, nullptr, -1), 0); }
    ~Session()
    {
        if (h) DHCPTestDelete(h);
    }
    DhcpSession* h = nullptr;
};

struct DiscoverCase {
    const char* options;
    Bytes parameterList;  // empty: no option 55
};

TEST(DhcpDiscover, LayoutWithAndWithoutRequestedOptions)
{
    const MacAddress mac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    // The process-wide MAC is saved and restored at the end so other tests see the original.
    MacAddress saved = GetMacAddress();
    SetMacAddress(mac);
    const DiscoverCase cases[] = {
        {nullptr, {}},        {"", {}},
        {"no digits", {}},    {"1+3+6", {1, 3, 6}},
        {"1,3 6", {1, 3, 6}}, {"x15;255+0", {15, 255, 0}},
        {"3+999+6", {3, 6}},  // 999 is no option code
    };
    const uint32_t xid = 0x01020304;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options ? c.options : "(null)");
        Session s(c.options);
        Bytes m = DHCPTestBuildDiscover(s.h, xid);
        size_t n = c.parameterList.size();
        // The base message is 243 bytes of header, cookie and option 53 plus an end byte, giving
        // 244; a list adds its code, its length byte and n codes, giving 246 + n.
        ASSERT_EQ(m.size(), n ? 246 + n : 244);
        EXPECT_EQ(Bytes(m.begin(), m.begin() + 4), (Bytes{1, 1, 6, 0}));
        uint32_t written;
        std::memcpy(&written, &m[4], 4);
        EXPECT_EQ(written, xid);  // host byte order
        EXPECT_EQ(Xid.load(), xid);
        // secs is zero and flags has the top bit set, 0x8000.
        EXPECT_EQ(Bytes(m.begin() + 8, m.begin() + 12), (Bytes{0, 0, 0x80, 0}));
        EXPECT_EQ(Bytes(m.begin() + 12, m.begin() + 28), Bytes(16, 0));
        EXPECT_EQ(Bytes(m.begin() + 28, m.begin() + 34), Bytes(mac.begin(), mac.end()));
        // Everything from the hardware address up to the cookie at 236 is zero: the rest of
        // chaddr, then sname and file.
        EXPECT_EQ(Bytes(m.begin() + 34, m.begin() + 236), Bytes(202, 0));
        // Magic cookie 99,130,83,99, then option 53 with length 1 and value 1.
        EXPECT_EQ(Bytes(m.begin() + 236, m.begin() + 243), (Bytes{99, 130, 83, 99, 53, 1, 1}));
        if (n) {
            EXPECT_EQ(m[243], 55);
            EXPECT_EQ(m[244], n);
            EXPECT_EQ(Bytes(m.begin() + 245, m.begin() + 245 + long(n)), c.parameterList);
        }
        EXPECT_EQ(m.back(), 255);
    }
    SetMacAddress(saved);
}

TEST(DhcpDiscover, ALongOptionsTextStaysInsideTheMessage)
{
    std::string text;
    // 600 codes are more than one length byte can count, so the list is capped at 255 entries and
    // the message stays within DHCP_MESSAGE_BUFFER.
    for (int i = 0; i < 600; ++i)
        text += std::to_string(i % 200) + "+";
    Session s(text.c_str());
    Bytes m = DHCPTestBuildDiscover(s.h, 7);
    ASSERT_EQ(m.size(), 246u + 255u);  // the list length is one byte
    EXPECT_EQ(m[244], 255);
    EXPECT_LE(m.size(), size_t(DHCP_MESSAGE_BUFFER));
}

TEST(DhcpOptionsText, KeptFromTheFirstDigitWithItsSeparators)
{
    const struct {
        const char* options;
        int rc;
        const char* text;
    } cases[] = {
        {"1+3+6", 0, "1+3+6"}, {"1,3 6", 0, "1,3 6"}, {"opts: 12y", 0, "12y"}, {"", -7, ""}, {"none", -7, ""},
    };
    for (const auto& c : cases) {
        Session s(c.options);
        std::string text;
        EXPECT_EQ(DHCPTestGetOptionsRequested(s.h, &text), c.rc) << c.options;
        EXPECT_EQ(text, c.text);
    }
}

// ---- offers ----

struct OfferCase {
    const char* name;
    Bytes datagram;
    int accepted;
    const char* received;  // "" when none was taken
    int offered;
    uint32_t dns;
};

TEST(DhcpOffer, ParserTakesOnlyOffersAndReadsTheOptions)
{
    Bytes withPad = {0, 0, 53, 1, 2, 0, 6, 4, 198, 18, 0, 9, 255};
    Bytes dnsFirst = {6, 4, 198, 18, 0, 7, 53, 1, 2, 255};
    Bytes ack = {53, 1, 5, 54, 4, 198, 18, 0, 1, 255};
    Bytes noType = {1, 4, 255, 255, 255, 0, 54, 4, 198, 18, 0, 1, 255};
    // The last option claims more bytes than the datagram holds.
    Bytes overrun = {53, 1, 2, 1, 4, 255, 255, 255, 0, 3, 40, 198, 18};
    Bytes noEnd = {53, 1, 2, 51, 4, 0, 0, 14, 16};
    // Cut to 242 bytes the reply is rejected and nothing from it is recorded.
    Bytes tooShort = Reply(1, {53, 1, 2, 255});
    tooShort.resize(242);
    const OfferCase cases[] = {
        {"offer", Reply(1, kOfferOptions), 1, "53+1+3+6+51+54", 1, 0xC6120035},
        {"bad cookie", Reply(1, kOfferOptions, 0xC6120064, false), 0, "", 0, 0},
        {"ack", Reply(1, ack), 0, "", 0, 0},
        {"no message type", Reply(1, noType), 0, "", 0, 0},
        {"yiaddr 0", Reply(1, kOfferOptions, 0), 1, "53+1+3+6+51+54", 0, 0xC6120035},
        {"pads", Reply(1, withPad), 1, "53+6", 1, 0xC6120009},
        {"dns before type", Reply(1, dnsFirst), 1, "6+53", 1, 0xC6120007},
        {"value past the end", Reply(1, overrun), 1, "53+1", 1, 0},
        {"no end option", Reply(1, noEnd), 1, "53+51", 1, 0},
        {"242 bytes", tooShort, 0, "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s(nullptr);
        EXPECT_EQ(DHCPTestProcessResponse(s.h, c.datagram.data(), int(c.datagram.size())), c.accepted);
        std::string received;
        // The getter returns -7 when no options were recorded, which the empty received text
        // marks.
        EXPECT_EQ(DHCPTestGetOptionsReceived(s.h, &received), *c.received ? 0 : -7);
        EXPECT_EQ(received, c.received);
        int offered = -1;
        ASSERT_EQ(DHCPTestGetAddressOffered(s.h, &offered), 0);
        EXPECT_EQ(offered, c.offered);
        uint32_t address = 0, server = 0, relay = 0, dns = 0;
        ASSERT_EQ(DHCPTestGetOfferAddresses(s.h, &address, &server, &relay, &dns), 0);
        EXPECT_EQ(dns, c.dns);
        if (c.accepted && c.offered) {
            EXPECT_EQ(address, 0xC6120064u);
            EXPECT_EQ(server, 0xC6120001u);
            EXPECT_EQ(relay, 0xC6120201u);
        }
    }
}

TEST(DhcpOffer, BadHandlesAnswerInvalidHandle)
{
    // A handle that init never returned gets -3 and a zeroed state; ProcessResponse returns 0 for
    // it.
    auto* bogus = reinterpret_cast<DhcpSession*>(0x1000);
    int state = 5;
    EXPECT_EQ(DHCPTestGetStatus(bogus, &state), -3);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(DHCPTestStart(nullptr, 0), -3);
    EXPECT_EQ(DHCPTestDelete(bogus), -3);
    Bytes offer = Reply(1, kOfferOptions);
    EXPECT_EQ(DHCPTestProcessResponse(bogus, offer.data(), int(offer.size())), 0);
}

// ---- runs against a loopback peer ----

class DhcpRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        OpenAuditLog(32000);
        StartAuditLog(0, "DHCP engine test\n");
    }
    void TearDown() override { CloseAuditLog(); }

    // Runs the engine at the peer to its end and returns the final state.
    int Run(Session& s, const Peer& peer, int retries, int wait)
    {
        EXPECT_EQ(DHCPTestSetEndpoints(s.h, FreeUdpPort(), INADDR_LOOPBACK, peer.port), 0);
        EXPECT_EQ(DHCPTestSetRetries(s.h, retries, wait), 0);
        EXPECT_EQ(DHCPTestStart(s.h, 0), 0);
        int state = 0;
        // Polls for up to 30 s until the state reaches 7 or beyond.
        for (int i = 0; i < 1200; ++i) {
            DHCPTestGetStatus(s.h, &state);
            if (state >= 7) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return state;
    }
    static std::string Audit()
    {
        std::string text;
        GetAuditLogCopy(text);
        return text;
    }
};

TEST_F(DhcpRun, WithoutAnAnswerEveryTryIsSentAndTheRunCompletes)
{
    Peer silent([](const Bytes&, int) { return std::vector<Bytes>{}; });
    Session s("1+3");
    // Two retries mean three DISCOVERs in all before the run completes with no offer.
    EXPECT_EQ(Run(s, silent, 2, 1), 7);
    EXPECT_EQ(silent.Count(), 3);
    int offered = -1, progress = 0;
    DHCPTestGetAddressOffered(s.h, &offered);
    DHCPTestGetProgress(s.h, &progress);
    EXPECT_EQ(offered, 0);
    EXPECT_EQ(progress, 100);
    EXPECT_EQ(DHCPTestGetOptionsReceived(s.h, nullptr), -7);
    std::string audit = Audit();
    EXPECT_NE(audit.find("Requesting options 1+3\n"), std::string::npos);
    EXPECT_NE(audit.find("\nDHCP server not detected\n"), std::string::npos);
}

TEST_F(DhcpRun, RepliesOfOtherTransactionsAndAcksAreSkippedUntilTheOffer)
{
    Peer server([](const Bytes& discover, int) {
        uint32_t xid = XidOf(discover);
        // The offer with the wrong xid and the 100-byte datagram are both logged as not for us;
        // the ack with the right xid is skipped; the final offer is accepted.
        return std::vector<Bytes>{Reply(xid + 1, kOfferOptions), Bytes(100, 0), Reply(xid, {53, 1, 5, 255}),
                                  Reply(xid, kOfferOptions)};
    });
    Session s("1+3+6");
    EXPECT_EQ(Run(s, server, 3, 2), 7);
    EXPECT_EQ(server.Count(), 1);  // the offer ended the tries
    Bytes first = server.First();
    // 246 + 3 bytes for the three requested codes.
    ASSERT_EQ(first.size(), 249u);
    EXPECT_EQ(Bytes(first.begin() + 243, first.end()), (Bytes{55, 3, 1, 3, 6, 255}));
    std::string received;
    ASSERT_EQ(DHCPTestGetOptionsReceived(s.h, &received), 0);
    EXPECT_EQ(received, "53+1+3+6+51+54");
    std::string audit = Audit();
    size_t notForUs = audit.find("DHCP response not for us\n");
    ASSERT_NE(notForUs, std::string::npos);
    EXPECT_NE(audit.find("DHCP response not for us\n", notForUs + 1), std::string::npos);  // the short one too
    EXPECT_NE(audit.find("Offered IP Address received\n"), std::string::npos);
    EXPECT_NE(audit.find("Offer of 198.18.0.100 from 198.18.0.1\n"), std::string::npos);
    EXPECT_NE(audit.find("\nDHCP test complete\n"), std::string::npos);
}

TEST_F(DhcpRun, AClientPortTakenByAnotherProgramFailsWithTheSocketError)
{
    int port = 0;
    // The port is held without address reuse, so the engine's bind on it fails.
    int holder = loopback::ListenOnFreePort(&port, SOCK_DGRAM);  // bound without address reuse
    Session s(nullptr);
    ASSERT_EQ(DHCPTestSetEndpoints(s.h, port, INADDR_LOOPBACK, 9), 0);
    ASSERT_EQ(DHCPTestStart(s.h, 1), 0);
    close(holder);
    int state = 0;
    DHCPTestGetStatus(s.h, &state);
    // The state is read right after start with no waiting and is already 8, the failure state,
    // with last error -6.
    EXPECT_EQ(state, 8);
    EXPECT_EQ(GetTestLastError(), -6);
    std::string audit = Audit();
    EXPECT_NE(audit.find("\nFailed to bind to local port/interface: Error"), std::string::npos);
    EXPECT_NE(audit.find("Failed to create udp socket\n"), std::string::npos);
}

TEST_F(DhcpRun, AStopEndsTheWaitAndTerminates)
{
    // Fifty retries with 30-second waits mean the run would only end through the stop.
    Peer silent([](const Bytes&, int) { return std::vector<Bytes>{}; });
    Session s(nullptr);
    ASSERT_EQ(DHCPTestSetEndpoints(s.h, FreeUdpPort(), INADDR_LOOPBACK, silent.port), 0);
    ASSERT_EQ(DHCPTestSetRetries(s.h, 50, 30), 0);
    ASSERT_EQ(DHCPTestStart(s.h, 0), 0);
    // Waiting for the first DISCOVER makes the stop land during the wait for a reply.
    for (int i = 0; i < 400 && silent.Count() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(DHCPTestStop(s.h), 0);
    int state = 0;
    DHCPTestGetStatus(s.h, &state);
    // State 9 is the terminated state, and the count of 1 shows no further try was sent.
    EXPECT_EQ(state, 9);
    EXPECT_EQ(silent.Count(), 1);
}

}  // namespace

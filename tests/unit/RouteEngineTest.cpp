// Route engine: ICMP reply matching, the probe checksum, consolidation, the
// server-side trace reply (plain and scrambled), lookup lines and the report
// sections. The scrambled replies come from the test server's own scrambler.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvaneAPI/Http.h"
#include "CorvaneAPI/Reports.h"
#include "CorvaneAPI/RouteTest.h"
#include "CorvaneAPI/Utils.h"
#include "CorvaneAPI/internal/RouteEngine.h"
#include "testserver/TraceResponder.h"

namespace {

// This is passed as our own process identifier. Replies quoting any other identifier must be
// rejected.
constexpr int PID = 0x4321;

uint32_t Ip(const char* dotted)
{
    // inet_addr returns network order, and ntohl turns the result into the host-order form that
    // hop addresses are compared against.
    return ntohl(inet_addr(dotted));
}

// A session with hops 1..n, every probe sent just now.
struct Fixture {
    RouteSession session;
    explicit Fixture(int hops, int pings = 3, int pingTimeout = 8000)
    {
        // Every probe of every hop is marked sent with a send time of now, so a matching reply is
        // neither unsent nor late.
        session.pingsPerHop = pings;
        session.pingTimeoutMs = pingTimeout;
        // hopMutex is held while hops are created and stamped.
        std::lock_guard<std::mutex> lock(session.hopMutex);
        RouteFindOrCreateHop(&session, hops, true);
        for (auto& hop : session.hopList) {
            hop->sent = pings;
            for (auto& e : hop->entries)
                e.sendMs = GetMsTicks();
        }
    }
    // Hop numbers start at 1, while hopList is indexed from 0.
    RouteHop& Hop(int number) { return *session.hopList[size_t(number - 1)]; }
};

// IP header (20 bytes, given TOS) + ICMP header.
std::vector<uint8_t> IpIcmp(int type, int code, uint16_t id, uint16_t seq, int tos = 0)
{
    // The buffer holds a 20-byte IPv4 header (0x45) plus an 8-byte ICMP header. The identifier and
    // sequence are copied in host byte order.
    std::vector<uint8_t> d(28, 0);
    d[0] = 0x45;
    d[1] = uint8_t(tos);
    d[20] = uint8_t(type);
    d[21] = uint8_t(code);
    std::memcpy(&d[24], &id, 2);
    std::memcpy(&d[26], &seq, 2);
    return d;
}

// A router's error message quoting our probe's IP header and first 8 bytes.
std::vector<uint8_t> Quoting(int type, uint16_t id, uint16_t seq, int quotedTos)
{
    // The outer error message carries zero id and sequence. The quoted part is an echo request
    // (type 8) with our id, sequence and TOS, and the TOS is what the tests expect as dsf.
    std::vector<uint8_t> outer = IpIcmp(type, 0, 0, 0);
    std::vector<uint8_t> quoted = IpIcmp(8, 0, id, seq, quotedTos);
    outer.insert(outer.end(), quoted.begin(), quoted.end());
    return outer;
}

std::vector<uint8_t> Cut(std::vector<uint8_t> d, size_t n)
{
    // Truncating the packet simulates a short capture.
    d.resize(n);
    return d;
}

TEST(RouteIcmpReply, MatchesRepliesToTheirProbes)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> datagram;
        int accepted;
        int hop;  // hop that got the reply
        int dsf;
        uint8_t hopFlag;
    };
    // Sequences: hop n entry k carries n * 3 + k.
    const Case cases[] = {
        {"echo reply, any identifier", IpIcmp(0, 0, 0x7777, 9), 1, 3, -1, HOP_TARGET_REACHED},
        {"time exceeded quoting us", Quoting(11, PID, 4, 0x28), 1, 1, 0x28, 0},
        {"unreachable quoting us", Quoting(3, PID, 7, 0), 1, 2, 0, HOP_UNREACHABLE},
        {"time exceeded for another process", Quoting(11, PID + 1, 4, 0), 0, 0, 0, 0},
        {"our own request", IpIcmp(8, 0, PID, 4), 0, 0, 0, 0},
        {"unknown sequence", IpIcmp(0, 0, PID, 200), 0, 0, 0, 0},
        {"short packet", std::vector<uint8_t>{0x45, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0, 0},
        {"quoted header cut off", Cut(Quoting(11, PID, 4, 0), 40), 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(3);
        const uint32_t from = Ip("198.18.1.1");
        EXPECT_EQ(c.accepted, ProcessICMPResponse(&f.session, c.datagram.data(), int(c.datagram.size()), from, PID));
        int received = 0;
        for (auto& hop : f.session.hopList)
            received += hop->received;
        // An accepted reply counts exactly once among the hops.
        EXPECT_EQ(c.accepted, received);
        if (!c.accepted) continue;
        RouteHop& hop = f.Hop(c.hop);
        EXPECT_EQ(from, hop.address);
        EXPECT_EQ(c.dsf, hop.dsf);
        EXPECT_EQ(c.hopFlag, hop.flags & (HOP_TARGET_REACHED | HOP_UNREACHABLE));
        EXPECT_TRUE(f.session.flags & ROUTE_NEW_DATA);
        // Extending stops exactly when a reply shows the target reached or the hop unreachable.
        EXPECT_EQ(c.hopFlag != 0, (f.session.flags & ROUTE_STOP_EXTENDING) != 0);
    }
}

TEST(RouteIcmpReply, IgnoresLateRepliesAndFinishedHops)
{
    Fixture late(2, 3, 100);
    // Entry 1 of hop 1 carries sequence 4. It was sent 5000 ms ago against a 100 ms timeout, so
    // its reply is late.
    late.Hop(1).entries[1].sendMs = GetMsTicks() - 5000;
    auto reply = Quoting(11, PID, 4, 0);
    EXPECT_EQ(0, ProcessICMPResponse(&late.session, reply.data(), int(reply.size()), Ip("198.18.1.1"), PID));

    Fixture finished(2);
    finished.Hop(1).flags |= HOP_FINISHED;
    EXPECT_EQ(0, ProcessICMPResponse(&finished.session, reply.data(), int(reply.size()), Ip("198.18.1.1"), PID));

    // A probe not yet sent has no reply to match.
    Fixture unsent(2);
    // With sent at 1, only entry 0 counts as sent, so sequence 4 has no sent probe to match.
    unsent.Hop(1).sent = 1;
    EXPECT_EQ(0, ProcessICMPResponse(&unsent.session, reply.data(), int(reply.size()), Ip("198.18.1.1"), PID));
}

// The Internet checksum as a router computes it: big-endian words.
uint16_t NetworkChecksum(const uint8_t* d, size_t n)
{
    // The bytes are summed as big-endian 16-bit words, with an odd trailing byte as the high half.
    // Carries are folded back in and the result is complemented.
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += uint32_t(d[i] << 8 | d[i + 1]);
    if (n & 1) sum += uint32_t(d[n - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

TEST(RouteProbe, ChecksumVerifiesAsOnTheWire)
{
    uint8_t packet[ROUTE_PROBE_LEN];
    for (uint16_t seq : {0, 1, 7, 0xFFFF}) {
        BuildRouteProbe(packet, 0xBEEF, seq, 0x01020304);
        // Summing over the whole probe, checksum included, gives 0 when the stored checksum is
        // valid.
        EXPECT_EQ(0, RouteChecksum(packet, ROUTE_PROBE_LEN)) << seq;
        uint8_t copy[ROUTE_PROBE_LEN];
        std::memcpy(copy, packet, sizeof copy);
        // With the checksum field zeroed, the checksum is recomputed independently; bytes 2-3 read
        // big-endian must equal it, so the field is stored in network order.
        copy[2] = copy[3] = 0;
        EXPECT_EQ(NetworkChecksum(copy, sizeof copy), uint16_t(packet[2] << 8 | packet[3])) << seq;
        EXPECT_EQ(8, packet[0]);
        // The probe text starts at offset 12, after the 8-byte ICMP header and 4 further bytes.
        EXPECT_EQ(0, std::memcmp(packet + 12, "Corvane Ping Test", 17));
    }
    // Odd length: the last byte counts as it is.
    const uint8_t odd[] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6};
    uint16_t ours = RouteChecksum(odd, sizeof odd);
    uint8_t bytes[2];
    // The result's bytes are read in memory order, which must be the big-endian value of the
    // reference.
    std::memcpy(bytes, &ours, 2);
    EXPECT_EQ(NetworkChecksum(odd, sizeof odd), uint16_t(bytes[0] << 8 | bytes[1]));
}

TEST(RouteConsolidation, TimesLossAndTheTargetHop)
{
    Fixture f(4, 4);
    auto answer = [&](int hop, int k, int ms, int type, const char* from) {
        PingEntry& e = f.Hop(hop).entries[size_t(k)];
        e.receiveMs = e.sendMs + uint32_t(ms);
        e.icmpType = type;
        e.responder = Ip(from);
        ++f.Hop(hop).received;
    };
    answer(1, 0, 10, 11, "198.18.1.1");
    answer(1, 1, 20, 11, "198.18.1.1");
    answer(1, 3, 31, 11, "198.18.1.9");  // the last replied probe names the hop
    answer(3, 0, 50, 0, "198.18.3.1");
    f.Hop(3).flags |= HOP_TARGET_REACHED;
    f.Hop(4).received = 0;
    RouteTestConsolidateResults(&f.session);

    RouteHop& one = f.Hop(1);
    EXPECT_EQ(Ip("198.18.1.9"), one.address);
    // There are three replies of 10, 20 and 31 ms: the sum is 61, and with rounding (61 + 1) / 3 =
    // 20.
    EXPECT_EQ((3 / 2 + 61) / 3, one.averageMs);
    EXPECT_EQ(10, one.minimumMs);
    EXPECT_EQ(31, one.maximumMs);
    // One of 4 probes was lost: (2 + 1000) / 4 = 250, which is 25.0 % with rounding.
    EXPECT_EQ((4 / 2 + 1 * 1000) / 4, one.lossX10);  // 25.0 %
    EXPECT_EQ(-1, f.Hop(2).averageMs);
    EXPECT_EQ(1000, f.Hop(2).lossX10);
    EXPECT_EQ(750, f.Hop(3).lossX10);
    EXPECT_EQ(3, f.session.hops);
    EXPECT_EQ(50, f.session.endMs);
    EXPECT_EQ(50, f.session.maxMs);
    // The end figures come from the target hop 3. maxLossX10 takes hop 2's total loss of 1000.
    EXPECT_EQ(750, f.session.endLossX10);
    EXPECT_EQ(1000, f.session.maxLossX10);
    // Nothing after the target hop is consolidated.
    EXPECT_EQ(0, f.Hop(4).lossX10);

    Fixture clean(1, 2);
    clean.Hop(1).entries[0].icmpType = clean.Hop(1).entries[1].icmpType = 11;
    // Two type-11 replies out of two give no loss.
    clean.Hop(1).received = 2;
    RouteTestConsolidateResults(&clean.session);
    EXPECT_EQ(0, clean.Hop(1).lossX10);
}

// ---- server-side trace replies ----

struct TraceFixture {
    RouteSession session;
    HTTP_SESSION http;
    TraceFixture()
    {
        session.pingsPerHop = 2;
        // The descrambler is reset before any feed, so a scrambled reply decodes from its first
        // byte.
        RouteResetDescrambler(&session);
    }
    // Each call may carry part of a line; the chunking test relies on this.
    void Feed(const std::string& bytes) { ProcessServerTrace(bytes.data(), int(bytes.size()), &session, &http); }
    std::string Summary()
    {
        std::string text = std::to_string(session.hops) + "|" + session.targetText + "|" + session.enteredName + "|" +
                           std::to_string(session.dnsTimeMs) + "|" + std::to_string(session.percent) + "|";
        for (auto& hop : session.hopList)
            text += std::to_string(hop->number) + ":" + (hop->address ? IpAddrToString(hop->address) : "-") + ":" +
                    std::to_string(hop->averageMs) + ":" + std::to_string(hop->lossX10) + ":" + hop->name + ":" +
                    std::to_string(hop->dsf) + ":" + std::to_string(hop->flags & HOP_TARGET_REACHED) + ";";
        // The "eof" or "open" marker tells whether the eof line set HTTP_COMPLETE.
        return text + ((http.flags & HTTP_COMPLETE) ? "eof" : "open");
    }
};

// The route entries for hops 1, 7 and 999 are expected to fill hops 1 to 8. Hops 2 to 6 are blank,
// with average -1 and dsf -1. Entry 999 becomes hop 8, the target, and the locations line leaves
// no trace.
const char* const TraceReply = "dnstime=12\r\n"
                               "percent=40\r\n"
                               "locations=ignored\r\n"
                               "route=198.18.0.2,agent.lab,198.18.9.1,3,"
                               "1;198.18.3.1;2;1;3;0;0;r3.lab;Lab Net;LON;0,"
                               "7;198.18.2.1;4;3;5;0;12;;;;8,"
                               "999;198.18.0.2;0;0;1;0;0;agent.lab;;;-1\n"
                               "eof=OK\r\n";

TEST(RouteServerTrace, ReplyLinesFillTheHopRecords)
{
    TraceFixture f;
    f.Feed(TraceReply);
    EXPECT_EQ("8|198.18.0.2|agent.lab|12|40|"
              "1:198.18.3.1:2:0:r3.lab:0:0;2:-:-1:0::-1:0;3:-:-1:0::-1:0;4:-:-1:0::-1:0;5:-:-1:0::-1:0;"
              "6:-:-1:0::-1:0;7:198.18.2.1:4:120::8:0;8:198.18.0.2:0:0:agent.lab:-1:8;eof",
              f.Summary());
    // The third field of the route line sets the source address.
    EXPECT_EQ(Ip("198.18.9.1"), f.session.sourceAddress);

    TraceFixture dash;
    dash.session.sourceAddress = 77;
    // A "-" source leaves the address unchanged. Without an eof line, the reply stays open.
    dash.Feed("route=198.18.0.2,x,-,0\n");
    EXPECT_EQ(77u, dash.session.sourceAddress);
    EXPECT_FALSE(dash.http.flags & HTTP_COMPLETE);
}

TEST(RouteServerTrace, ScrambledReplyDecodesTheSameInAnyChunking)
{
    tarnserver::TraceScrambler scrambler;
    std::string wire;
    // Line by line, as the server sends it: the scrambler's state runs on.
    std::string text = TraceReply;
    // TraceReply ends with a newline, so find never fails in this loop.
    for (size_t from = 0; from < text.size();) {
        size_t at = text.find('\n', from) + 1;
        wire += scrambler.Scramble(text.substr(from, at - from));
        from = at;
    }
    // The scrambled form is twice as long as the plain text.
    ASSERT_EQ(2 * text.size(), wire.size());

    TraceFixture plain;
    plain.Feed(TraceReply);
    for (size_t chunk : {wire.size(), size_t(1), size_t(3), size_t(7), size_t(51)}) {
        SCOPED_TRACE(chunk);
        TraceFixture f;
        // Only the scrambled feeds set octetStream; the plain reference does not.
        f.http.octetStream = true;
        for (size_t at = 0; at < wire.size(); at += chunk)
            f.Feed(wire.substr(at, chunk));
        EXPECT_EQ(plain.Summary(), f.Summary());
    }
}

// ---- hop lookups ----

TEST(RouteLookup, ReplyLinesUpdateTheirHop)
{
    Fixture f(2);
    f.Hop(1).address = Ip("198.18.1.1");
    f.Hop(2).address = Ip("198.18.2.1");
    RouteSession& s = f.session;
    for (const char* line : {"HTTP/1.1 200 OK\r", "Content-Length: 80\r", "198.18.1.1,name=r1.lab\r",
                             "198.18.2.1,nwho=Lab Networks", "198.18.2.1,geo=LON;51.5;-0.1", "198.18.2.1,geo=-unknown",
                             "198.18.9.9,name=nobody", "198.18.1.10,name=wrong"})
        ProcessWhoIsResponse(&s, line);
    EXPECT_EQ("r1.lab", f.Hop(1).name);
    EXPECT_EQ("", f.Hop(2).name);
    EXPECT_EQ("Lab Networks", f.Hop(2).provider);
    // The place key is the first ";" field of the geo value, and the whole value goes into
    // locations.
    EXPECT_EQ("LON", f.Hop(2).placeKey);
    ASSERT_EQ(1u, s.locations.size());
    EXPECT_EQ("LON;51.5;-0.1", s.locations[0]);

    s.lookupsOutstanding = 1;
    ProcessWhoIsResponse(&s, "EOF");
    // An end marker counts in either letter case, and two markers still leave the count at 0
    // rather than -1.
    ProcessWhoIsResponse(&s, "eof");
    EXPECT_EQ(0, s.lookupsOutstanding);
}

TEST(RouteLookup, RequestListsEveryAddressEncoded)
{
    // Each address is followed by an encoded comma, the last one included.
    EXPECT_EQ("GET /vantor/plugin/route/applet/relookup?&detail.ips=198.18.1.1%2C10.0.0.1%2C HTTP/1.1\r\n"
              "Accept: */*\r\nAccept-Language: en-us\r\nUser-Agent: Mozilla/4.0 (Corvane)\r\n"
              "Connection: Keep-Alive\r\nHost: ts.lab\r\n\r\n",
              FormatWhoIsRequest({Ip("198.18.1.1"), Ip("10.0.0.1")}, "ts.lab"));
}

// ---- report sections ----

std::string Section(RouteSession& s, int section)
{
    std::string text;
    // The loop is capped at 100 pieces so that a formatter that never returns -1 cannot hang the
    // test.
    char buffer[REPORT_PIECE_MAX + 1];
    for (int i = 0; i < 100; ++i) {
        int n = FormatRouteDetail(section, i, buffer, &s);
        if (n < 0) break;
        text.append(buffer, size_t(n));
    }
    return text;
}

TEST(RouteReport, DetailSectionsWalkToTheClosingEntry)
{
    RouteSession empty;
    // A session with no hops still writes its key, with "-" as the value.
    EXPECT_EQ("&detail.ms=-", Section(empty, 0));
    EXPECT_EQ("&detail.nname=-", Section(empty, 7));

    Fixture f(4, 2);
    f.Hop(1).address = Ip("198.18.1.1");
    f.Hop(1).averageMs = 3;
    f.Hop(1).lossX10 = 125;
    f.Hop(1).name = "r1 lab&x";
    f.Hop(3).number = ROUTE_GAP_HOP;
    f.Hop(4).number = ROUTE_TARGET_HOP;
    f.Hop(4).address = Ip("198.18.0.9");
    // Hops without data show an average of -1 and a loss of 0. Hop 1's loss of 125 tenths is
    // written as 12.
    EXPECT_EQ("&detail.ms=3,-1,-1,-1,", Section(f.session, 0));
    EXPECT_EQ("&detail.loss=12,0,0,0,", Section(f.session, 3));
    // The gap hop shows "?" for its address and 999 for its number; the target hop shows 1000.
    EXPECT_EQ("&detail.ips=198.18.1.1,?,?,198.18.0.9,", Section(f.session, 4));
    EXPECT_EQ("&detail.hops=1,2,999,1000,", Section(f.session, 5));
    // Names are URL-encoded, and a missing name is written as "-".
    EXPECT_EQ("&detail.nname=r1%20lab%26x,-,-,-,", Section(f.session, 7));

    // With the target reached, the walk ends at the hop count.
    Fixture reached(3, 2);
    reached.session.flags |= ROUTE_TARGET_REACHED;
    reached.session.hops = 2;
    // With the target reached, only hops up to the hop count are written, even though a third hop
    // exists.
    EXPECT_EQ("&detail.hops=1,2,", Section(reached.session, 5));
}

TEST(RouteReport, TraceRequestCarriesTheSettings)
{
    RouteSession s;
    s.targetAddress = Ip("198.18.0.2");
    s.pingsPerHop = 7;
    s.pingTimeoutMs = 8000;
    s.endNullHops = 4;
    s.nodeTimeoutMs = 6000;
    Server server;
    server.dnsName = "ts.lab";
    EXPECT_EQ("/vantor/plugin/route/applet/trace?proto=2&url=198.18.0.2&dh=ts.lab&pph=7&pt=8000&nh=0&nhr=4&ppn=4"
              "&nt=6000&al=true&omni=false&tspec=-3",
              FormatServerTraceRequest(&s, &server));
    s.testSpecId = 12;
    // An unset testSpecId gives tspec=-3, while a set one appears as it is.
    EXPECT_NE(std::string::npos, FormatServerTraceRequest(&s, &server).find("&tspec=12"));
}

// ---- handle API ----

TEST(RouteHandle, DefaultsRangesAndBadHandles)
{
    RouteSession* h = nullptr;
    // The zero settings fall back to 4 pings per hop, a node timeout of 2000 ms and 4 end null
    // hops.
    ASSERT_EQ(0, RouteTestInit(&h, "sid-1", 0, "127.0.0.1", "", 0, 500, 0, 0, -1));
    int v = 0;
    EXPECT_EQ(0, RouteTestGetPingsPerHop(h, &v));
    EXPECT_EQ(4, v);
    EXPECT_EQ(2000, h->nodeTimeoutMs);
    EXPECT_EQ(4, h->endNullHops);
    EXPECT_EQ(0, RouteTestGetStatus(h, &v));
    EXPECT_EQ(TEST_STATUS_INITIALISING, v);
    // Before any start, the state is -1.
    EXPECT_EQ(-1, RouteTestGetState(h));
    // Hop 0 does not exist yet, so hop queries are refused.
    EXPECT_EQ(KELM_INVALID_PARAM, RouteTestGetHopLossX10(h, 0, &v));
    char text[8];
    int length = sizeof text;
    EXPECT_EQ(KELM_INVALID_PARAM, RouteTestGetRespondingIP(h, 0, 0, text, &length));
    EXPECT_EQ(0, RouteTestDelete(h));

    // After the delete, every call on the old handle is refused.
    EXPECT_EQ(KELM_INVALID_HANDLE, RouteTestGetStatus(h, &v));
    EXPECT_EQ(0, v);
    EXPECT_EQ(KELM_INVALID_HANDLE, RouteTestStart(h, 1));
    EXPECT_EQ(KELM_INVALID_HANDLE, RouteTestDelete(h));
    RouteSession stranger;
    // A session that did not come from RouteTestInit is rejected as a handle.
    EXPECT_EQ(KELM_INVALID_HANDLE, RouteTestGetProgress(&stranger, &v));
}

// A local trace to this machine over a real raw socket: one hop, the target.
TEST(RouteLocalTrace, LoopbackIsReachedAtTheFirstHop)
{
    // A raw ICMP socket needs root, so the test is skipped otherwise.
    if (geteuid() != 0) GTEST_SKIP() << "raw ICMP sockets need privilege";
    RouteSession* h = nullptr;
    ASSERT_EQ(0, RouteTestInit(&h, "sid-2", 0, "127.0.0.1", "", 2, 2000, 50, 2, -1));
    ASSERT_EQ(0, RouteTestStart(h, 1));
    int state = 0, hops = 0, percent = 0;
    EXPECT_EQ(0, RouteTestGetStatus(h, &state));
    // When RouteTestStart returns here, the trace has already completed.
    EXPECT_EQ(TEST_STATUS_COMPLETE, state);
    EXPECT_EQ(KELM_NO_DATA, RouteTestGetState(h));
    EXPECT_EQ(0, RouteTestGetProgress(h, &percent));
    EXPECT_LE(percent, 100);
    EXPECT_EQ(0, RouteTestGetRouteHops(h, &hops));
    EXPECT_EQ(1, hops);
    char text[20];
    int length = sizeof text;
    EXPECT_EQ(0, RouteTestGetRespondingIP(h, 0, 0, text, &length));
    EXPECT_STREQ("127.0.0.1", text);
    // The length counts the terminator: 9 characters plus 1.
    EXPECT_EQ(10, length);
    int loss = -1, ms = -1;
    EXPECT_EQ(0, RouteTestGetHopLossX10(h, 0, &loss));
    EXPECT_EQ(0, loss);
    EXPECT_EQ(0, RouteTestGetPingTime(h, 0, 1, &ms));
    EXPECT_GE(ms, 0);
    // With 2 pings per hop, ping index 2 is out of range.
    EXPECT_EQ(KELM_INVALID_PARAM, RouteTestGetPingTime(h, 0, 2, &ms));
    EXPECT_EQ(0, RouteTestDelete(h));
}

TEST(RouteLocalTrace, UnresolvableTargetFails)
{
    RouteSession* h = nullptr;
    // An empty target cannot be resolved, so the trace fails with a DNS error.
    ASSERT_EQ(0, RouteTestInit(&h, "sid-3", 0, "", "", 2, 100, 50, 2, -1));
    ASSERT_EQ(0, RouteTestStart(h, 1));
    int state = 0, percent = 0;
    RouteTestGetStatus(h, &state);
    EXPECT_EQ(TEST_STATUS_FAILED, state);
    EXPECT_EQ(KELM_DNS_FAILED, RouteTestGetState(h));
    // Progress reports the same DNS failure instead of a percentage.
    EXPECT_EQ(KELM_DNS_FAILED, RouteTestGetProgress(h, &percent));
    EXPECT_EQ(0, RouteTestDelete(h));
}

}  // namespace

// Probes go out with a 16-bit sequence number: however many pings per hop are
// asked for, no two probes of a trace may share one, or a reply lands on the wrong hop.
TEST(RouteHandle, ProbeSequenceNumbersStayDistinctOverEveryHop)
{
    // The counts 256 and 257 sit at a byte boundary, and 100000000 goes beyond
    // ROUTE_MAX_PINGS_PER_HOP, so the request must be capped.
    for (int asked : {7, 256, 257, 100000000}) {
        SCOPED_TRACE(asked);
        RouteSession* h = nullptr;
        ASSERT_EQ(0, RouteTestInit(&h, "sid-1", 0, "127.0.0.1", "", asked, 500, 0, 0, -1));
        int pings = 0;
        ASSERT_EQ(0, RouteTestGetPingsPerHop(h, &pings));
        EXPECT_EQ(std::min(asked, ROUTE_MAX_PINGS_PER_HOP), pings);
        // Hops are created up to 255, so every hop's entries take part in the check.
        ASSERT_NE(nullptr, RouteFindOrCreateHop(h, 255, true));
        std::vector<bool> seen(65536, false);
        int shared = 0;
        for (const auto& hop : h->hopList)
            for (const PingEntry& entry : hop->entries) {
                const uint16_t wire = uint16_t(entry.sequence);
                // A sequence counts as shared if its 16-bit wire value was already used, or if it
                // does not fit in 16 bits and would wrap onto another probe's value.
                shared += seen[wire] || entry.sequence != int(wire) ? 1 : 0;
                seen[wire] = true;
            }
        EXPECT_EQ(0, shared);
        EXPECT_EQ(0, RouteTestDelete(h));
    }
}

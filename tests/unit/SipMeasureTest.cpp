// The SIP measurement against the reference test server's SIP responder over
// real loopback sockets: UDP and TCP, with and without the 407 challenge.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "CorvaneAPI/Net.h"
#include "CorvaneAPI/SIPTest.h"
#include "CorvaneAPI/Server.h"
#include "CorvaneAPI/Utils.h"
#include "testserver/SipResponder.h"
#include "SipTestSupport.h"
#include "testserver_process.h"

namespace {

// Sets the variable, overwriting any existing value, and unsets it on destruction instead of
// restoring an earlier value. Only the name pointer is kept, so the name must outlive the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~ScopedEnv() { unsetenv(name_); }

private:
    const char* name_;
};

}  // namespace

TEST(SipMeasure, TimesAllThreeRequestsOverUdpAndTcpWithAndWithoutChallenge)
{
    const struct {
        bool udp;
        bool challenge;
    } cases[] = {{true, false}, {false, false}, {true, true}, {false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.udp ? "UDP" : "TCP") + (c.challenge ? " with 407" : ""));
        // Each case gets its own responder started on port 0, and Port() gives the port actually
        // used. The challenge flag decides whether every request is answered with 407 first.
        tarnserver::SipResponder responder(tarnserver::SipResponderConfig::FromEnvironment(c.challenge));
        ASSERT_TRUE(responder.Start("127.0.0.1", 0));
        SipTimings t =
            MeasureSipPhase(SipLoopbackServer(responder.Port()), kSipAllMethods | (c.udp ? SIP_FLAG_UDP : 0));
        EXPECT_GE(t.reg, 0);
        EXPECT_GE(t.inv, 0);
        EXPECT_GE(t.bye, 0);
        // Each challenge costs one request more, each with the next CSeq.
        EXPECT_EQ(t.cseq, c.challenge ? 6 : 3);
        // One 407 for each of REGISTER, INVITE and BYE.
        EXPECT_EQ(responder.Answered(407), c.challenge ? 3 : 0);
        EXPECT_EQ(responder.Answered(200), 3);
        EXPECT_EQ(responder.Answered(100), 1);  // the INVITE's "Trying" only logs
        // The responder echoes Via and SDP: nothing rewrote them.
        EXPECT_EQ(t.alg, 0);
    }
}

TEST(SipMeasure, WrongCredentialsAreRejected)
{
    const struct {
        const char* variable;
        const char* value;
    } cases[] = {{"TARN_SIP_PASSWORD", "not-the-password"}, {"TARN_SIP_USER", "mallory"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        tarnserver::SipResponder responder(tarnserver::SipResponderConfig::FromEnvironment(true));
        ASSERT_TRUE(responder.Start("127.0.0.1", 0));
        // Set only after the responder has read its settings, so the server keeps the expected
        // credentials while the client reads the wrong value. Constructing this before the
        // responder would make both sides agree.
        ScopedEnv wrong(c.variable, c.value);
        SipTimings t = MeasureSipPhase(SipLoopbackServer(responder.Port()), SIP_FLAG_REGISTER | SIP_FLAG_UDP);
        EXPECT_EQ(t.reg, -1);
        // One answer to the challenge; the second challenge ends it.
        EXPECT_EQ(t.cseq, 2);
        // The first 407 answers the bare REGISTER and the second answers the REGISTER carrying
        // wrong credentials. No 200 ever comes back.
        EXPECT_EQ(responder.Answered(407), 2);
        EXPECT_EQ(responder.Answered(200), 0);
    }
}

TEST(SipMeasure, CredentialsFromSettingsOnBothSides)
{
    // Both variables are set before the responder reads its config, so the server and the client
    // take the same credentials from the environment.
    ScopedEnv user("TARN_SIP_USER", "alice");
    ScopedEnv password("TARN_SIP_PASSWORD", "correct horse");
    tarnserver::SipResponder responder(tarnserver::SipResponderConfig::FromEnvironment(true));
    ASSERT_TRUE(responder.Start("127.0.0.1", 0));
    // Only INVITE is asked for, and without SIP_FLAG_UDP, so it goes over TCP. REGISTER and BYE
    // therefore stay at -1.
    SipTimings t = MeasureSipPhase(SipLoopbackServer(responder.Port()), SIP_FLAG_INVITE);
    EXPECT_GE(t.inv, 0);
    EXPECT_EQ(t.reg, -1);
    EXPECT_EQ(t.bye, -1);
    EXPECT_EQ(responder.Answered(200), 1);
}

TEST(SipMeasure, DisabledOrUnreachableSendsNothing)
{
    tarnserver::SipResponder responder(tarnserver::SipResponderConfig::FromEnvironment(false));
    ASSERT_TRUE(responder.Start("127.0.0.1", 0));
    // No method asked for: no socket, every time -1.
    SipTimings none = MeasureSipPhase(SipLoopbackServer(responder.Port()), SIP_FLAG_UDP);
    EXPECT_EQ(none.reg, -1);
    EXPECT_EQ(none.inv, -1);
    EXPECT_EQ(none.bye, -1);
    // A cseq of 0 shows that no request left the client.
    EXPECT_EQ(none.cseq, 0);
    EXPECT_EQ(responder.Answered(200), 0);

    // TCP to a port nobody listens on: the connect fails, the socket stays null.
    uint16_t port = responder.Port();
    // With the responder stopped, its port has no listener. SIPTestInit is called directly so the
    // null socket can be checked before any request is made.
    responder.Stop();
    SipParams params;
    Server server = SipLoopbackServer(port);
    SIPTestInit(&params, &server, kSipAllMethods);
    EXPECT_EQ(params.socket, nullptr);
    int cseq = 0;
    // REGISTER is asked for, yet the call returns -1 and leaves the CSeq counter untouched,
    // because there is no socket to send on.
    EXPECT_EQ(SIPMeasureResponse("REGISTER", &cseq, &params, kSipLoopback, true), -1);
    EXPECT_EQ(cseq, 0);
}

TEST(SipMeasure, ReferenceServerPublishesItsSipPortAndChallenges)
{
    // Skipped unless the test server binary is built. --sip-challenge makes its SIP responder
    // challenge every request, hence six requests per run.
    if (!TestServerProcess::Available()) GTEST_SKIP() << "tarn-testserver not built";
    TestServerProcess process({"--sip-challenge"});
    ASSERT_GT(process.httpPort, 0);
    Server* server = NewServerWithDNSName(("127.0.0.1:" + std::to_string(process.httpPort)).c_str());
    ASSERT_NE(server, nullptr);
    // The SIP port is not set by the test; it comes from GetServerConfig and must be nonzero.
    ASSERT_TRUE(GetServerConfig(server));
    ASSERT_NE(server->settings.sipPort, 0);
    for (uint8_t transport : {uint8_t(0), SIP_FLAG_UDP}) {
        SipTimings t = MeasureSipPhase(*server, kSipAllMethods | transport);
        EXPECT_GE(t.reg, 0) << int(transport);
        EXPECT_GE(t.inv, 0) << int(transport);
        EXPECT_GE(t.bye, 0) << int(transport);
        EXPECT_EQ(t.cseq, 6) << int(transport);
    }
    DeleteServer(server);
}

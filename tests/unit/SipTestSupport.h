#pragma once
// Shared by the SIP measurement tests: a server record on loopback and one
// SIP phase run as the VoIP engine runs it.
#include "CorvaneAPI/SIPTest.h"
#include "CorvaneAPI/Server.h"

constexpr uint32_t kSipLoopback = 0x7f000001;
constexpr uint8_t kSipAllMethods = SIP_FLAG_REGISTER | SIP_FLAG_INVITE | SIP_FLAG_BYE;

inline Server SipLoopbackServer(uint16_t sipPort)
{
    Server server;
    server.address = kSipLoopback;
    server.dnsName = "127.0.0.1";
    server.settings.sipPort = sipPort;
    server.settings.voipPort = 8120;
    return server;
}

struct SipTimings {
    int reg = -2, inv = -2, bye = -2;
    int cseq = 0;
    int alg = -1;
};

// Init, the three requests on one socket and CSeq counter, close.
inline SipTimings MeasureSipPhase(const Server& server, uint8_t flags)
{
    SipParams params;
    SipTimings t;
    SIPTestInit(&params, &server, flags);
    t.reg = SIPMeasureResponse("REGISTER", &t.cseq, &params, kSipLoopback, flags & SIP_FLAG_REGISTER);
    t.inv = SIPMeasureResponse("INVITE", &t.cseq, &params, kSipLoopback, flags & SIP_FLAG_INVITE);
    t.bye = SIPMeasureResponse("BYE", &t.cseq, &params, kSipLoopback, flags & SIP_FLAG_BYE);
    t.alg = params.algResult;
    SIPTestClose(&params);
    return t;
}

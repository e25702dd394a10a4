#pragma once
// SIP call-setup measurement of the VoIP test: the time the server's SIP
// responder takes to answer REGISTER, INVITE and BYE over TCP or UDP, one
// digest answer to a 407 challenge, and detection of a SIP ALG that rewrites
// the Via line or the SDP body on the way. Also the MD5 helpers (libcrypto)
// used for the digest.
#include <cstdint>
#include <string>

#include "CorvaneAPI/Net.h"

struct Server;

// Bits of the VoIP test's SIP flags byte.
constexpr uint8_t SIP_FLAG_REGISTER = 0x01;
constexpr uint8_t SIP_FLAG_INVITE = 0x02;
constexpr uint8_t SIP_FLAG_BYE = 0x04;
constexpr uint8_t SIP_FLAG_UDP = 0x08;  // else TCP
constexpr uint8_t SIP_FLAG_ALG = 0x10;

struct SipParams {
    SOCK* socket = nullptr;      // TCP connection or connected UDP socket; null when not open
    uint32_t serverAddress = 0;  // IPv4, host byte order
    uint16_t sipPort = 0;        // "voip.sipport="
    uint16_t mediaPort = 0;      // "voip.port=", announced in the SDP
    std::string sentVia;         // Via line of the last request sent
    uint8_t overUdp = 0;
    int32_t algResult = 0;  // 1 once a rewritten Via or SDP was seen
};

// Digest credentials: TARN_SIP_USER (default "test") and TARN_SIP_PASSWORD
// (default "mirafolk"), read from the environment on every call.
std::string GetSipUser();
std::string GetSipPassword();

// Fills the record from the server (address from GetServerIp, ports from its
// settings) and opens the socket; nothing is opened when none of the
// REGISTER, INVITE and BYE bits is set. A failure leaves the socket null.
void SIPTestInit(SipParams* params, const Server* server, uint8_t sipFlags);
// Closes the socket (when open).
void SIPTestClose(SipParams* params);

// Milliseconds from sending `method` to the end of the headers of the "200"
// final response; -1 when disabled, without socket, or without a "200".
// *cseq is the caller's CSeq counter, advanced by every request sent.
// localAddress is the agent's own IPv4 address, host byte order.
int SIPMeasureResponse(const char* method, int* cseq, SipParams* params, uint32_t localAddress, bool enabled);

// Sends and frees the packet: 0 on success; over UDP 1 when fewer bytes were
// accepted, the negative error otherwise.
int SIPSendPacket(SipParams* params, PACKET* packet);
// One receive waiting up to 5 s: bytes, 0 on time-out, -1 on error or close.
int SIPReceiveData(SipParams* params, char* buffer, int size);
// The socket's local port; 0 when unknown.
uint16_t GetLocalSIPPort(const SipParams* params);
// True when the lines differ, ignoring letter case.
bool CheckHeaderChanged(const char* sent, const char* received);

// The INVITE body announcing `local` (address, or address:port) and the
// media port.
std::string SIPFormatSDP(const char* local, int mediaPort);

// Digest response as this SIP exchange computes it: MD5 over the raw 16 bytes
// of MD5(user:realm:password), ":", the nonce, ":", and the raw 16 bytes of
// MD5(method:uri). Returns a malloc'ed text of 32 upper-case hex digits
// (release with free()), null when out of memory.
char* ComputeMD5Response(const char* user, const char* realm, const char* password, const char* nonce,
                         const char* method, const char* uri);

// MD5 of RFC 1321 through libcrypto. The context owns an EVP digest context.
struct MD5Context {
    void* evp = nullptr;
};
bool MD5Init(MD5Context* context);
bool MD5Update(MD5Context* context, const void* data, size_t n);
// Writes 16 bytes and releases the context.
bool MD5Final(unsigned char digest[16], MD5Context* context);
// Digests a NUL-terminated text into 16 bytes.
bool MD5StringToDigest(const char* text, unsigned char digest[16]);
// 32 upper-case hex digits in a new 33-byte malloc'ed text; null when out of memory.
char* MD5DigestToString(const unsigned char digest[16]);

// Socket utilities of the test library: a small socket record over IPv4 BSD
// sockets, name resolution, connects with a time limit and RTT, timed waits,
// receives and sends, UDP helpers and a fixed-capacity request buffer.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <mutex>

// Tag of a live SOCK; cleared when the record is closed.
constexpr unsigned int SOCK_MAGIC = 0x50CC50CC;

struct SOCK {
    sockaddr_in peer;  // remote address for connect or UDP send
    int sock;          // descriptor, -1 when none
    int closed;        // 1 once a receive or send found the connection broken
    unsigned int magic;
};

// Request-building buffer: one heap block, the data area follows the fields.
struct PACKET {
    int capacity;
    int len;
    char* data;
};

// Set to 1 by the SIGPIPE handler that TcpSendBuffer installs.
extern volatile int SigPipeEvent;

// Serialises name resolution.
void LockNet();
void ReleaseNet();

SOCK* CreateSOCK();
SOCK* NewSocketAndBind(int type, int protocol, int localPort, bool forceBind);
SOCK* NewSocket(int type, int protocol, int localPort);
void CloseSocketOptShutdown(SOCK* s, bool shutdownFirst);
void CloseSocket(SOCK* s);
int SocketHasClosed(const SOCK* s);

// Resolves name (the part before a ':' when there is one) with port into an
// IPv4 address; the caller's text is never changed.
bool fillAddr(const char* name, int port, sockaddr_in* address);
bool fillAddr(const char* name, int port, SOCK* s);

bool SetSocketNonBlocking(int fd, bool on);
bool SetNonBlocking(SOCK* s, bool on);
bool SetNoSigPipe(int fd);
int GetSocketBufferSize(int fd, bool send);
bool SetSocketBufferSize(int fd, bool send, int size);
bool SetSockBufferSize(SOCK* s, bool send, int size);
int GetSocketError(SOCK* s);

// Waits: 1 ready, 0 time-out, -1 error.
int connectionReady(int fd, long sec, long usec);
int connectionReadyForWrite(int fd, long sec, long usec);

// One receive after waiting for data: bytes, 0 on time-out, -1 on error or
// end of stream.
int recvfromTimeOut(int fd, long sec, long usec, void* buf, int size, sockaddr* from, socklen_t* fromLen);
int recvWithTimeOut(int fd, long sec, long usec, void* buf, int size);
// As recvWithTimeOut; a negative result marks the socket closed.
int ReceiveWithTimeout(SOCK* s, long sec, long usec, void* buf, int size);
// Receives until size bytes arrived or a receive gives 0 or less; a null
// buffer discards the data. Returns the total.
int ReceiveBlockWithTimeout(SOCK* s, long sec, long usec, void* buf, int size);
int FlushWithTimeout(SOCK* s, long sec, long usec, void* buf, int size);
// Sends until all is sent, the limit has passed or the socket is closed;
// returns the bytes sent.
int SendWithTimeout(SOCK* s, long sec, long usec, const void* data, int len);
int SendToSock(SOCK* s, const void* data, int len);

int ConnectNonBlocking(const char* name, int port, SOCK* s);
// >0 connected, 0 time-out, -1 error.
int connectTimeOut(SOCK* s, long sec, long usec);

// Connect helpers; rtt (ms, at least 1) is set when given: -1 on failure.
SOCK* TcpConnectToSockAddrGetRttSetBuffersAndTimeout(const sockaddr_in* address, int* rtt, int recvBuf, int sendBuf,
                                                     int ms);
SOCK* TcpConnectGetRttSetBuffersAndTimeout(const char* name, int port, int* rtt, int recvBuf, int sendBuf, int ms);
SOCK* TcpConnectGetRttSetBuffers(const char* name, int port, int* rtt, int recvBuf, int sendBuf);
SOCK* TcpConnectGetRtt(const char* name, int port, int* rtt);
SOCK* TcpConnect(const char* name, int port);

SOCK* UdpClientSocket(const char* name, int port, int localPort);
int UdpSendTo(int fd, const char* dottedAddress, int port, const void* data, int len);
int UdpSend(SOCK* s, const char* dottedAddress, int port, const void* data, int len);

int TcpSendBuffer(SOCK* s, const void* data, int len);
// Sends the packet and frees it: the send result when 0 or less, else 0.
int TcpSendPacket(SOCK* s, PACKET* p);
// Sends min(n, 65535) bytes of the shared random block within 100 ms.
int SendTcpSpeedData(SOCK* s, int n);

PACKET* tcp_pktalloc(int capacity);
void tcp_pktfree(PACKET* p);
// Appends, stopping at capacity; return the bytes appended.
int WriteStringToPacket(PACKET* p, const char* text);
int WriteLineToPacket(PACKET* p, const char* text);
int WriteBufferToPacket(PACKET* p, const void* bytes, int n);

// "XX:XX:XX:XX:XX:XX" of the first interface with a non-zero hardware
// address into buf (at least 18 bytes); null when there is none.
constexpr int MAC_ADDR_TEXT_SIZE = 18;
char* GetFirstMacAddr(char* buf);

// Address outgoing sockets bind to, host order; 0 = any. The audit section
// header names it.
void SetLocalEndpoint(uint32_t ip);
uint32_t GetLocalEndpoint();

// Resolves names too; 0 on failure.
uint32_t StringToIp(const char* name);
// False for 0, with a line in the audit log.
bool IpAddrIsValid(uint32_t ip);
// Local address of the last successful TCP connect, host order.
uint32_t GetLocalIPAddress();

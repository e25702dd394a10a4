#pragma once
// Routing of control messages between the connections and the control
// interpreter. Connection threads deliver into the interpreter and test
// threads send through the listeners while the main thread may be tearing
// them down: each call holds the object through a gate, and teardown frees it
// only once no call is in flight.
#include <functional>
#include <string>

#include "agent/Connection.h"

class KVRTestInstance;
class WebSocketServer;

// Published by StartSoftwareAgent; read them only through the calls below.
extern KVRTestInstance* TestInstance;
extern WebSocketServer* WSServer;
extern WebSocketServer* WSSServer;

// A received text message ("Skt=<id>>" + message) to the control interpreter.
void PostMessageToTestInstance(std::string& msg);
// An outgoing message ("Skt=<id>>" + message) queued for the connection with
// that id, on the plain listener first, then the TLS one. Non-zero when queued.
int PostMessageToWebServer(std::string& msg, SendKind kind = SendKind::Keep);

// A thread that the control interpreter starts (a test, a content relay) uses
// it for its whole run: take the hold before starting the thread and release it
// as the thread ends, so that teardown does not free the interpreter under it.
void HoldTestInstance();
void ReleaseTestInstance();

// Replaces the control interpreter as receiver of PostMessageToTestInstance
// (tests); an empty function restores it.
void SetTestInstanceSink(std::function<void(std::string&)> sink);

void PublishTestInstance(KVRTestInstance* instance);
void PublishWebServer(bool secure, WebSocketServer* server);
// Unpublish and return the object once no call uses it. An object still in
// use after a few seconds is not returned (null); it stays reachable for the
// rest of the process.
KVRTestInstance* RetireTestInstance();
WebSocketServer* RetireWebServer(bool secure);
// True once a retire left an object to a thread still using it.
bool LeftToBusyThread();

#pragma once
#include <functional>
#include <string>

class KVRTestInstance;
class WebSocketServer;

// Agent version: major 5, minor 60, build 56001.
constexpr int AgentMajorVersion = 5;
constexpr int AgentMinorVersion = 60;
constexpr int AgentBuildNumber = 56001;

// Process-wide state of the agent.
extern int WebServerPort;   // plain listener, set by -p
extern int WSSServerPort;   // TLS listener, WebServerPort + 2 at start
extern KVRTestInstance* TestInstance;
extern WebSocketServer* WSServer;
extern WebSocketServer* WSSServer;
extern int RunningInBackGround;
extern int ManagedApp;
extern int Quiet;
extern int SetProxy;
extern char* PxURL;
extern int PxPort;
extern char* PxUn;
extern char* PxPw;
extern char* AppName;
extern int LogFileEnabled;
extern std::string VerStr;
extern std::string CopyRightStr;

void DecodeArgs(int argc, char** argv);
void DecodeArg(char* arg, int index);
void ShowUsage(char* programName);
int UserMain(int argc, char** argv);
int StartSoftwareAgent();
int StopSoftwareAgent();
int IsManagedApp();
int EnableLogFile(int enable);
void StartAppUpdater();
void OpenWebsite(char* url);

// printf-style append to "log.txt" in the working directory; the file is
// truncated on the first call of the process.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A received text message ("Skt=<id>>" + message) to the control interpreter.
void PostMessageToTestInstance(std::string& msg);
// An outgoing message ("Skt=<id>>" + message) to the connection with that id,
// on the plain listener first, then the TLS one. Non-zero when delivered.
int PostMessageToWebServer(std::string& msg);

// A thread that the control interpreter starts (a test, a content relay) uses
// it for its whole run: take the hold before starting the thread and release it
// as the thread ends, so that teardown does not free the interpreter under it.
void HoldTestInstance();
void ReleaseTestInstance();

// Replaces the control interpreter as receiver of PostMessageToTestInstance
// (tests); an empty function restores it.
void SetTestInstanceSink(std::function<void(std::string&)> sink);

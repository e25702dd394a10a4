#pragma once
#include <string>

#include "agent/MessageRouting.h"

// Process-wide state of the agent.
extern int WebServerPort;  // plain listener, set by -p
extern int WSSServerPort;  // TLS listener, WebServerPort + 2 at start
extern int RunningInBackGround;
extern int ManagedApp;
extern int Quiet;
extern int SetProxy;
extern char* PxURL;
extern int PxPort;
extern char* PxUn;
extern char* PxPw;
extern char* AppName;
extern std::string VerStr;
extern std::string CopyRightStr;

void DecodeArgs(int argc, char** argv);
void DecodeArg(char* arg, int index);
void ShowUsage(char* programName);
int UserMain(int argc, char** argv);
int StartSoftwareAgent();
int StopSoftwareAgent();
int IsManagedApp();
void StartAppUpdater();
void OpenWebsite(char* url);

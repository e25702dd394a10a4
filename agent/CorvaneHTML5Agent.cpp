#include "agent/CorvaneHTML5Agent.h"

#include "CorvaneAPI/TestError.h"
#include "agent/AppUpdater.h"
#include "agent/Endpoints.h"
#include "agent/KVRTestInstance.h"
#include "agent/Log.h"
#include "agent/MessageRouting.h"
#include "agent/OriginGate.h"
#include "agent/Version.h"
#include "agent/WebSocketServer.h"

#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int WebServerPort = 32658;
int WSSServerPort = 32660;
int RunningInBackGround = 0;
int ManagedApp = 0;
int Quiet = 0;
int SetProxy = 0;
char* PxURL = nullptr;
int PxPort = 0;
char* PxUn = nullptr;
char* PxPw = nullptr;
char* AppName = nullptr;
std::string VerStr;
std::string CopyRightStr;

void DecodeArgs(int argc, char** argv)
{
    for (int i = 0; i < argc; ++i) {
        if (strcasecmp(argv[i], "managed") == 0) ManagedApp = 1;
        if (i == 0) continue;
        if (std::strchr(argv[i], '?') != nullptr) {
            ShowUsage(argv[0]);
            std::exit(0);
        }
        if (strcasecmp(argv[i], "nogui") == 0)
            RunningInBackGround = 1;
        else
            DecodeArg(argv[i], i);
    }
}

void DecodeArg(char* arg, int)
{
    if (arg[0] == '-') {
        char* p = arg + 1;
        while (*p != '\0' && *p != 'p' && *p != 'P')
            ++p;
        if (*p == '\0') return;
        char selector = static_cast<char>(std::tolower(static_cast<unsigned char>(p[1])));
        switch (selector) {
        case 's':
            SetProxy = 1;
            PxURL = p + 2;
            break;
        case 'o':
            PxPort = std::atoi(p + 2);
            break;
        case 'u':
            PxUn = p + 2;
            break;
        case 'p':
            PxPw = p + 2;
            break;
        default:
            WebServerPort = std::atoi(p + 1);
            break;
        }
        return;
    }
    if (strcasecmp(arg, "quiet") == 0)
        Quiet = 1;
    else if (strcasecmp(arg, "managed") == 0)
        ManagedApp = 1;
    // "install" and "uninstall" are accepted and ignored, like any other word.
}

void ShowUsage(char*)
{
    std::printf("Tarn V%d.%d\nOptions:\n       -p = Sets Websocket server port (default=%d)\n", AgentMajorVersion,
                AgentMinorVersion, WebServerPort);
    std::fflush(stdout);
}

int IsManagedApp()
{
    return ManagedApp;
}

void StartAppUpdater() {}

void OpenWebsite(char*) {}

int StartSoftwareAgent()
{
    PublishTestInstance(new KVRTestInstance());
    OriginGate::LogSetting();
    Log("Starting Websocket Server on port %d\n", WebServerPort);
    PublishWebServer(false, new WebSocketServer(WebServerPort, false, "127.0.0.1"));
    WSSServerPort = WebServerPort + 2;
    Log("Starting Websocket Server on port %d\n", WSSServerPort);
    PublishWebServer(true, new WebSocketServer(WSSServerPort, true, "127.0.0.1"));
    Log("StartSoftwareAgent\n");
    Log("Tarn Version %i.%i\n", AgentMajorVersion, AgentMinorVersion);
    VerStr = KVRTestInstance::GetVersionString();
    CopyRightStr = GetCopyrightString();
    return 0;
}

int StopSoftwareAgent()
{
    Log("StopSoftwareAgent\n");
    delete RetireTestInstance();
    delete RetireWebServer(false);
    delete RetireWebServer(true);
    return 0;
}

int UserMain(int, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    AppName = argv[0];
    // Managed mode's update check runs here, before any listener exists.
    if (ManagedApp)
        RunAppUpdater(nullptr, Endpoints::UpdateServer().c_str(), "appupdates", AppName, "linux", AgentMajorVersion,
                      AgentMinorVersion, 0, 0, 0);
    if (StartSoftwareAgent() != 0) {
        std::printf("\nFailed to start the Test agent\n");
        return 0;
    }
    sleep(1);
    if (RunningInBackGround) {
        for (;;)
            sleep(10);
    }
    std::printf("\nCommands:\n q = quit\n s = support\n b = bind error help\n");
    std::fflush(stdout);
    for (;;) {
        int c = std::getchar();
        if (c == EOF) {
            // End of input is no quit command: keep serving.
            std::clearerr(stdin);
            sleep(1);
            continue;
        }
        c = std::tolower(c);
        if (c == '?')
            ShowUsage(AppName);
        else if (c == 'q')
            break;
        // 's' and 'b' would open the maker's help pages; nothing to do here.
    }
    StopSoftwareAgent();
    StopAppUpdater();
    if (LeftToBusyThread()) {
        // A test still runs on objects that the normal exit would destroy
        // under it (the library's and the agent's statics): end here instead.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}

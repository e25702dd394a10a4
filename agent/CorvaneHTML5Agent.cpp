#include "agent/CorvaneHTML5Agent.h"

#include "CorvaneAPI/TestError.h"
#include "agent/AgentStop.h"
#include "agent/AppUpdater.h"
#include "agent/Endpoints.h"
#include "agent/KVRTestInstance.h"
#include "agent/Log.h"
#include "agent/MessageRouting.h"
#include "agent/OriginGate.h"
#include "agent/Version.h"
#include "agent/WebSocketServer.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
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
    // Running tests end their polling at once and their adapters stop the engines.
    RequestAgentStop();
    // The listeners first: their connection threads are what start tests and relays.
    delete RetireWebServer(false);
    delete RetireWebServer(true);
    const int joined = JoinOwnedThreads();
    if (joined > 0) Log("StopSoftwareAgent: %d test and relay threads ended\n", joined);
    delete RetireTestInstance();
    ClearAgentStop();
    return 0;
}

int UserMain(int, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    // SIGINT and SIGTERM are a stop request, read by this thread alone: blocked
    // before any other thread exists, so that every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);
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
    if (!RunningInBackGround) {
        std::printf("\nCommands:\n q = quit\n s = support\n b = bind error help\n");
        std::fflush(stdout);
    }
    // The console is read only in the foreground; end of input is no quit
    // command, the agent keeps serving until q or a signal.
    bool console = !RunningInBackGround;
    for (;;) {
        pollfd waits[2] = {{signals, POLLIN, 0}, {console ? 0 : -1, POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (waits[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                Log("Stop on signal %u\n", info.ssi_signo);
            break;
        }
        if (waits[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            char c = 0;
            if (read(0, &c, 1) != 1) {
                console = false;
                continue;
            }
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (c == '?')
                ShowUsage(AppName);
            else if (c == 'q')
                break;
            // 's' and 'b' would open the maker's help pages; nothing to do here.
        }
    }
    StopSoftwareAgent();
    StopAppUpdater();
    if (signals >= 0) close(signals);
    return 0;
}

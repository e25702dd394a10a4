#include "agent/CorvaneHTML5Agent.h"

#include "CorvaneAPI/TestError.h"
#include "agent/KVRTestInstance.h"
#include "agent/WebSocketServer.h"

#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

int WebServerPort = 32658;
int WSSServerPort = 32660;
KVRTestInstance* TestInstance = nullptr;
WebSocketServer* WSServer = nullptr;
WebSocketServer* WSSServer = nullptr;
int RunningInBackGround = 0;
int ManagedApp = 0;
int Quiet = 0;
int SetProxy = 0;
char* PxURL = nullptr;
int PxPort = 0;
char* PxUn = nullptr;
char* PxPw = nullptr;
char* AppName = nullptr;
int LogFileEnabled = 1;
std::string VerStr;
std::string CopyRightStr;

namespace {

// Connection threads deliver into the instance and test threads send through
// the listeners while the main thread may be tearing them down: readers hold
// the shared side for the length of a call, teardown takes the exclusive side
// only to unpublish the pointer.
std::shared_mutex instanceLock;
std::function<void(std::string&)> instanceSink;
std::shared_mutex serversLock;

std::mutex logLock;
bool logStarted = false;
const char* const logPath = "log.txt";

}  // namespace

void DecodeArgs(int argc, char** argv)
{
    for (int i = 0; i < argc; ++i) {
        if (strcasecmp(argv[i], "managed") == 0)
            ManagedApp = 1;
        if (i == 0)
            continue;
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
        if (*p == '\0')
            return;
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

int EnableLogFile(int enable)
{
    LogFileEnabled = enable;
    return LogFileEnabled;
}

void StartAppUpdater()
{
}

void OpenWebsite(char*)
{
}

void Log(const char* format, ...)
{
    if (LogFileEnabled == 0)
        return;
    std::lock_guard<std::mutex> hold(logLock);
    if (!logStarted) {
        logStarted = true;
        if (FILE* f = std::fopen(logPath, "w"))
            std::fclose(f);
    }
    FILE* f = std::fopen(logPath, "a");
    if (f == nullptr)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(f, format, args);
    va_end(args);
    std::fflush(f);
    std::fclose(f);
}

void SetTestInstanceSink(std::function<void(std::string&)> sink)
{
    std::unique_lock<std::shared_mutex> hold(instanceLock);
    instanceSink = std::move(sink);
}

void PostMessageToTestInstance(std::string& msg)
{
    std::shared_lock<std::shared_mutex> hold(instanceLock);
    if (instanceSink)
        instanceSink(msg);
    else if (TestInstance != nullptr)
        TestInstance->HandleMessage(msg);
}

int PostMessageToWebServer(std::string& msg)
{
    std::shared_lock<std::shared_mutex> hold(serversLock);
    int result = WSServer != nullptr ? WSServer->HandleMessage(msg) : 0;
    if (result == 0)
        result = WSSServer != nullptr ? WSSServer->HandleMessage(msg) : 0;
    return result;
}

int StartSoftwareAgent()
{
    {
        std::unique_lock<std::shared_mutex> hold(instanceLock);
        TestInstance = new KVRTestInstance();
    }
    Log("Starting Websocket Server on port %d\n", WebServerPort);
    auto* plain = new WebSocketServer(WebServerPort, false, "127.0.0.1");
    {
        std::unique_lock<std::shared_mutex> hold(serversLock);
        WSServer = plain;
    }
    WSSServerPort = WebServerPort + 2;
    Log("Starting Websocket Server on port %d\n", WSSServerPort);
    auto* secure = new WebSocketServer(WSSServerPort, true, "127.0.0.1");
    {
        std::unique_lock<std::shared_mutex> hold(serversLock);
        WSSServer = secure;
    }
    Log("StartSoftwareAgent\n");
    Log("Tarn Version %i.%i\n", AgentMajorVersion, AgentMinorVersion);
    VerStr = KVRTestInstance::GetVersionString();
    CopyRightStr = GetCopyrightString();
    return 0;
}

// Takes a pointer out of circulation: once the exclusive lock is held no call
// through it is in flight, and none can start.
template <typename T>
static T* Unpublish(std::shared_mutex& lock, T*& pointer)
{
    std::unique_lock<std::shared_mutex> hold(lock);
    T* taken = pointer;
    pointer = nullptr;
    return taken;
}

int StopSoftwareAgent()
{
    Log("StopSoftwareAgent\n");
    delete Unpublish(instanceLock, TestInstance);
    delete Unpublish(serversLock, WSServer);
    delete Unpublish(serversLock, WSSServer);
    return 0;
}

int UserMain(int, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    AppName = argv[0];
    // Managed mode's update check runs here, before any listener exists.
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
    return 0;
}

#include "agent/CorvaneHTML5Agent.h"

#include "CorvaneAPI/TestError.h"
#include "agent/AppUpdater.h"
#include "agent/Endpoints.h"
#include "agent/KVRTestInstance.h"
#include "agent/OriginGate.h"
#include "agent/WebSocketServer.h"

#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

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
// the listeners while the main thread may be tearing them down. A call takes
// the pointer and counts itself in flight under the gate; teardown unpublishes
// the pointer and frees the object only once no call is in flight.
struct CallGate {
    std::mutex lock;
    std::condition_variable idle;
    int inFlight = 0;
};

// Never destroyed: detached threads may still pass through after main returns.
CallGate& InstanceGate()
{
    static auto* gate = new CallGate;
    return *gate;
}

CallGate& ServerGate()
{
    static auto* gate = new CallGate;
    return *gate;
}

std::function<void(std::string&)>& InstanceSink()
{
    static auto* sink = new std::function<void(std::string&)>;
    return *sink;
}

std::mutex& LogLock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

bool logStarted = false;
const char* const logPath = "log.txt";

// How long teardown waits for calls in flight (a dispatcher command may sleep
// for as long as the page asks).
constexpr auto RetireLimit = std::chrono::seconds(5);

void LeaveCall(CallGate& gate)
{
    {
        std::lock_guard<std::mutex> hold(gate.lock);
        --gate.inFlight;
    }
    gate.idle.notify_all();
}

// Set when a stop leaves an object to a thread that still uses it.
std::atomic<bool> leftBusy{false};

// Unpublishes pointer and returns the object once no call uses it. An object
// still in use after the limit is not freed; it stays reachable for the rest
// of the process.
template <typename T>
T* Retire(CallGate& gate, T*& pointer, const char* what)
{
    std::unique_lock<std::mutex> hold(gate.lock);
    T* taken = pointer;
    pointer = nullptr;
    if (taken == nullptr || gate.idle.wait_for(hold, RetireLimit, [&] { return gate.inFlight == 0; }))
        return taken;
    static auto* abandoned = new std::vector<void*>;
    abandoned->push_back(taken);
    leftBusy = true;
    hold.unlock();
    Log("StopSoftwareAgent: %s still busy, left to the process exit\n", what);
    return nullptr;
}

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
    std::lock_guard<std::mutex> hold(LogLock());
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
    std::lock_guard<std::mutex> hold(InstanceGate().lock);
    InstanceSink() = std::move(sink);
}

void PostMessageToTestInstance(std::string& msg)
{
    CallGate& gate = InstanceGate();
    std::function<void(std::string&)> sink;
    KVRTestInstance* instance;
    {
        std::lock_guard<std::mutex> hold(gate.lock);
        sink = InstanceSink();
        instance = TestInstance;
        if (!sink && instance == nullptr)
            return;
        ++gate.inFlight;
    }
    if (sink)
        sink(msg);
    else
        instance->HandleMessage(msg);
    LeaveCall(gate);
}

void HoldTestInstance()
{
    CallGate& gate = InstanceGate();
    std::lock_guard<std::mutex> hold(gate.lock);
    ++gate.inFlight;
}

void ReleaseTestInstance()
{
    LeaveCall(InstanceGate());
}

int PostMessageToWebServer(std::string& msg)
{
    CallGate& gate = ServerGate();
    WebSocketServer* plain;
    WebSocketServer* secure;
    {
        std::lock_guard<std::mutex> hold(gate.lock);
        plain = WSServer;
        secure = WSSServer;
        if (plain == nullptr && secure == nullptr)
            return 0;
        ++gate.inFlight;
    }
    int result = plain != nullptr ? plain->HandleMessage(msg) : 0;
    if (result == 0)
        result = secure != nullptr ? secure->HandleMessage(msg) : 0;
    LeaveCall(gate);
    return result;
}

template <typename T>
static void Publish(CallGate& gate, T*& pointer, T* value)
{
    std::lock_guard<std::mutex> hold(gate.lock);
    pointer = value;
}

int StartSoftwareAgent()
{
    Publish(InstanceGate(), TestInstance, new KVRTestInstance());
    OriginGate::LogSetting();
    Log("Starting Websocket Server on port %d\n", WebServerPort);
    Publish(ServerGate(), WSServer, new WebSocketServer(WebServerPort, false, "127.0.0.1"));
    WSSServerPort = WebServerPort + 2;
    Log("Starting Websocket Server on port %d\n", WSSServerPort);
    Publish(ServerGate(), WSSServer, new WebSocketServer(WSSServerPort, true, "127.0.0.1"));
    Log("StartSoftwareAgent\n");
    Log("Tarn Version %i.%i\n", AgentMajorVersion, AgentMinorVersion);
    VerStr = KVRTestInstance::GetVersionString();
    CopyRightStr = GetCopyrightString();
    return 0;
}

int StopSoftwareAgent()
{
    Log("StopSoftwareAgent\n");
    delete Retire(InstanceGate(), TestInstance, "test instance");
    delete Retire(ServerGate(), WSServer, "plain listener");
    delete Retire(ServerGate(), WSSServer, "TLS listener");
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
    if (leftBusy.load()) {
        // A test still runs on objects that the normal exit would destroy
        // under it (the library's and the agent's statics): end here instead.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}

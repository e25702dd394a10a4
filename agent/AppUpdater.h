#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Managed mode's updater: asks the update server once a day for the newest
// version of this program and, when asked, downloads it as "appupdate" into
// its directory. Installing that file is left to whatever runs the agent.

// Program name as the update server knows it: "./agent" -> "agent",
// "/opt/tarn/tarn.bin" -> "tarn".
std::string AppNameFromPath(const std::string& programPath);

// Version named by a version file; major -1 when the file names none.
struct AppVersion {
    int major = -1;
    int minor = 0;
    char revision = 0;
};

// Reads "appname=", "majorversion=", "minorversion=" and "revision=" lines
// (separated by "\r" or "\n"). A file for another application gives 0.0.
AppVersion ParseVersionFile(const std::string& text, const std::string& appName);

// One updater. The global functions below drive the process-wide one; tests
// make their own with a fake fetch and sleep.
class AppUpdater : public std::enable_shared_from_this<AppUpdater> {
public:
    // GET of path on the update server: the status (0 when nothing answered);
    // body receives the complete body of a 2xx answer.
    using Fetch = std::function<int(const std::string& path, std::string& body)>;
    // Waits the given time; false once the updater is to stop.
    using Sleep = std::function<bool(std::chrono::seconds)>;

    struct Settings {
        std::string execDirectory = ".";
        std::string updateServer;
        std::string updatePath = "appupdates";
        std::string appName;
        std::string platform = "linux";
        int major = 0, minor = 0, revision = 0;
        int autoUpdate = 0;
        int checkMinutes = 1440;  // 0 or less means 1440
    };

    // Without fetch the HTTP client asks settings.updateServer; without sleep
    // the updater waits on its own clock and wakes at Stop.
    explicit AppUpdater(Settings settings, Fetch fetch = {}, Sleep sleep = {});
    ~AppUpdater();
    AppUpdater(const AppUpdater&) = delete;
    AppUpdater& operator=(const AppUpdater&) = delete;

    bool Start();
    // Asks the thread to end and waits for it up to limit. A thread still
    // inside a request then finishes on its own; it owns a reference to this.
    void Stop(std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

    int GetAvailableVersion(int* major, int* minor, char* revision) const;
    int RequestUpdate();

    std::string VersionFilePath() const;
    std::string ProgramFilePath() const;
    int InstalledMajor() const;
    int InstalledMinor() const;
    int Failures() const { return failures; }
    int Checks() const { return checks; }  // version checks completed

    // The thread body; public so that tests can run it on their own thread.
    void Run();
    // One version check: the status of the GET. Sets the server version from
    // the file and counts silent checks in failures.
    int CheckVersion();
    // Minutes to wait after a check with this status.
    int NextWaitMinutes(int status);
    // GET of the program file into execDirectory/appupdate; true when written.
    bool Download();

private:
    bool SleepStep(std::chrono::seconds step);
    bool ServerIsNewer() const;

    const Settings settings;
    const std::string appName;
    Fetch fetch;
    Sleep sleep;

    // Installed and server versions change together, so one lock keeps each
    // triple whole for readers on connection threads.
    mutable std::mutex versionLock;
    int curMajor, curMinor, curRevision;
    int srvMajor = -1, srvMinor = 0;  // srvMajor -1 until known
    char srvRevision = 0;

    std::atomic<int> updateNow{0};
    const int checkMinutes;
    std::atomic<int> failures{0};  // consecutive checks without any answer
    std::atomic<int> checks{0};

    std::mutex lock;  // guards stopping, finished and the thread object
    std::condition_variable wake;
    bool stopping = false;
    bool finished = false;
    std::thread thread;
};

// Starts the process-wide updater: 0 when its thread runs, -1 otherwise.
// A null execDirectory means "."; a null programPath means this program.
int RunAppUpdater(const char* execDirectory, const char* updateServer, const char* updatePath, const char* programPath,
                  const char* platform, int major, int minor, int revision, int autoUpdate, int checkMinutes);
// Makes updater the process-wide one and starts its thread; -1 when one
// already runs or the thread cannot start. RunAppUpdater ends here.
int InstallAppUpdater(const std::shared_ptr<AppUpdater>& updater);
// 0 and the server's version once known; -1 without updater or answer.
int GetAvailableAppVersion(int* major, int* minor, char* revision);
// 0 after asking for the download; -1 without updater or known version.
int UpdateAppToLatestVersion();
// Ends the process-wide updater (agent shutdown); nothing when none runs.
void StopAppUpdater();

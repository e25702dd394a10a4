/*
 * Runs one background thread per process that periodically fetches a version file from the update
 * server and, on request or when auto-update is on and the server is newer, downloads the program
 * file into the exec directory. The flow is RunAppUpdater to InstallAppUpdater, which starts
 * AppUpdater::Run. Run alternates CheckVersion, NextWaitMinutes and 5-second SleepSteps, and calls
 * Download between sleeps. Connection threads read the server version and request a download
 * through the hooks InstallAppUpdater registers. versionLock keeps each version triple consistent
 * across threads. lock and wake let Stop interrupt the sleeps and wait for Run to finish.
 */
#include "agent/AppUpdater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/Http.h"
#include "agent/Version.h"

namespace {

// atoi's reading without its overflow: values beyond int saturate.
int NumberValue(std::string_view text)
{
    // strtoll needs a NUL-terminated string, which a string_view does not guarantee, so the text
    // is copied first.
    const std::string copy(text);
    const long long value = std::strtoll(copy.c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

bool StartsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// Stores the bytes it is given into the std::string passed as userData.
long CopyBody(const char* data, int length, void* userData, HTTP_SESSION*)
{
    static_cast<std::string*>(userData)->assign(data, static_cast<size_t>(length));
    return length;
}

// The port is 80 unless SplitServerAndPort finds one in server.
int HttpFetch(const std::string& server, const std::string& path, std::string& body)
{
    std::string host;
    int port = 80;
    SplitServerAndPort(server.c_str(), host, port);
    return HttpGetWithPortOptBuffer(host.c_str(), port, path.c_str(), CopyBody, &body, true, nullptr, 0);
}

// The whole of content, or false; a partial write leaves no file behind.
bool WriteComplete(int fd, const std::string& content)
{
    // Loops over short writes and retries writes interrupted by a signal (EINTR).
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    // fsync makes the bytes reach the disk before the caller renames the file into place.
    return ::fsync(fd) == 0;
}

std::string OwnProgramPath()
{
    char path[PATH_MAX];
    // readlink does not NUL-terminate, so only n bytes are used. On failure the result is empty,
    // and so is the name derived from it.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

std::mutex GlobalLock;
std::shared_ptr<AppUpdater> gpAppData;

// Returns a copy of the pointer, so the updater stays alive for the caller even if StopAppUpdater
// clears gpAppData meanwhile.
std::shared_ptr<AppUpdater> CurrentUpdater()
{
    std::lock_guard<std::mutex> guard(GlobalLock);
    return gpAppData;
}

}  // namespace

std::string AppNameFromPath(const std::string& programPath)
{
    std::string name = programPath;
    // Leading dots are dropped first: "./agent" becomes "/agent", and the slash is stripped below,
    // giving "agent".
    name.erase(0, name.find_first_not_of('.'));
    // An extension is a dot in the last component only: "/opt/v1.2/agent" is "agent".
    const size_t dot = name.rfind('.');
    const size_t separator = name.find_last_of("/\\");
    if (dot != std::string::npos && (separator == std::string::npos || dot > separator)) name.erase(dot);
    if (const size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    if (const size_t backslash = name.rfind('\\'); backslash != std::string::npos) name.erase(0, backslash + 1);
    return name;
}

// Parsing starts with major -1. A file without a majorversion line therefore keeps -1, and
// CheckVersion ignores it.
AppVersion ParseVersionFile(const std::string& text, const std::string& appName)
{
    AppVersion version;
    const std::string_view all(text);
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = all.size();
        const std::string_view line = all.substr(pos, end - pos);
        // After "\r\n" the next line is empty and matches no key, so both separators work.
        pos = end + 1;
        if (StartsWith(line, "appname=")) {
            // This is a prefix test: for appName "agent", "appname=agent" is accepted, and so is
            // any name that begins with "agent".
            if (!StartsWith(line.substr(8), appName))
                return AppVersion{0, 0, 0};  // another program's file: nothing newer for us
        } else if (StartsWith(line, "majorversion=")) {
            version.major = NumberValue(line.substr(13));
        } else if (StartsWith(line, "minorversion=")) {
            version.minor = NumberValue(line.substr(13));
        } else if (StartsWith(line, "revision=")) {
            // Only a leading letter counts: "revision=b" gives 'b', while "revision=3" leaves 0.
            if (line.size() > 9 && std::isalpha(static_cast<unsigned char>(line[9]))) version.revision = line[9];
        }
    }
    return version;
}

// ---- One updater ---------------------------------------------------------------

AppUpdater::AppUpdater(Settings given, Fetch fetchFunction, Sleep sleepFunction)
    : settings(std::move(given)), appName(settings.appName), fetch(std::move(fetchFunction)),
      sleep(std::move(sleepFunction)), curMajor(settings.major), curMinor(settings.minor),
      curRevision(settings.revision), checkMinutes(settings.checkMinutes > 0 ? settings.checkMinutes : 1440)
{
    // Without an injected fetch, a copy of the server name is captured, so the lambda does not
    // depend on settings.
    if (!fetch) {
        const std::string server = settings.updateServer;
        fetch = [server](const std::string& path, std::string& body) { return HttpFetch(server, path, body); };
    }
}

AppUpdater::~AppUpdater()
{
    // The thread holds a reference, so it has ended by now; this may even run on it.
    if (thread.joinable()) thread.detach();
}

// shared_from_this requires the updater to be owned by a shared_ptr. The thread's copy keeps the
// object alive until Run returns. Once Stop has run, or a thread exists, the updater does not
// start again.
bool AppUpdater::Start()
{
    std::lock_guard<std::mutex> guard(lock);
    if (thread.joinable() || stopping) return false;
    try {
        thread = std::thread([self = shared_from_this()] { self->Run(); });
    } catch (const std::exception&) {
        std::printf("Error %d starting thread\n", errno);
        return false;
    }
    return true;
}

void AppUpdater::Stop(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> guard(lock);
    stopping = true;
    wake.notify_all();
    if (!thread.joinable()) return;
    // Run sets finished and notifies under this lock as its last step, so a true result means join
    // returns at once.
    const bool ended = wake.wait_for(guard, limit, [this] { return finished; });
    std::thread worker = std::move(thread);
    // The lock is released before joining, because Run needs it to finish.
    guard.unlock();
    if (ended)
        worker.join();
    else
        worker.detach();  // still inside a request; it sees the stop flag afterwards
}

std::string AppUpdater::VersionFilePath() const
{
    // With the default settings, for appName "agent" this gives
    // "appupdates/agent/linux/version.txt".
    return settings.updatePath + "/" + appName + "/" + settings.platform + "/" + "version.txt";
}

std::string AppUpdater::ProgramFilePath() const
{
    return settings.updatePath + "/" + appName + "/" + settings.platform + "/" + "application";
}

int AppUpdater::InstalledMajor() const
{
    std::lock_guard<std::mutex> guard(versionLock);
    return curMajor;
}

int AppUpdater::InstalledMinor() const
{
    std::lock_guard<std::mutex> guard(versionLock);
    return curMinor;
}

int AppUpdater::GetAvailableVersion(int* major, int* minor, char* revision) const
{
    std::lock_guard<std::mutex> guard(versionLock);
    // Stays -1 until a check has parsed a version file.
    if (srvMajor < 0) return -1;
    if (major) *major = srvMajor;
    if (minor) *minor = srvMinor;
    if (revision) *revision = srvRevision;
    return 0;
}

int AppUpdater::RequestUpdate()
{
    if (GetAvailableVersion(nullptr, nullptr, nullptr) != 0) return -1;
    // Run picks the flag up within one 5-second step, but only after a check that returned exactly
    // 200.
    updateNow = 1;
    return 0;
}

void AppUpdater::Run()
{
    std::printf("AppUpdaterThread running\nCurrent version of app is %d.%d\n", InstalledMajor(), InstalledMinor());
    std::fflush(stdout);
    bool running = true;
    while (running) {
        const int status = CheckVersion();
        // For example, 1440 minutes gives 17280 steps of 5 s (24 hours), and a 1-minute retry
        // gives 12 steps.
        const long steps = NextWaitMinutes(status) * 12L;  // steps of 5 seconds
        for (long step = 0; step < steps; ++step) {
            if (status == 200 && GetAvailableVersion(nullptr, nullptr, nullptr) == 0) {
                // exchange clears the request, so each RequestUpdate causes a single download.
                if (updateNow.exchange(0) != 0)
                    Download();
                else if (settings.autoUpdate != 0 && ServerIsNewer())
                    Download();
            }
            if (!SleepStep(std::chrono::seconds(5))) {
                running = false;
                break;
            }
        }
    }
    std::lock_guard<std::mutex> guard(lock);
    finished = true;
    wake.notify_all();
}

// A failed or unparsable fetch keeps the previously known server version.
int AppUpdater::CheckVersion()
{
    const std::string path = VersionFilePath();
    std::printf("Checking version on server. %s/%s\n", settings.updateServer.c_str(), path.c_str());
    std::fflush(stdout);
    std::string body;
    const int status = fetch(path, body);
    if (status >= 200 && status < 300) {
        const AppVersion found = ParseVersionFile(body, appName);
        if (found.major >= 0 && found.minor >= 0) {
            std::lock_guard<std::mutex> guard(versionLock);
            srvMajor = found.major;
            srvMinor = found.minor;
            srvRevision = found.revision;
        }
    }
    int major = -1, minor = 0;
    {
        std::lock_guard<std::mutex> guard(versionLock);
        major = srvMajor;
        minor = srvMinor;
    }
    std::printf("HttpGet returned %d. Version on server is %d.%d\n", status, major, minor);
    std::fflush(stdout);
    ++checks;
    return status;
}

int AppUpdater::NextWaitMinutes(int status)
{
    // Any answer, even 404, resets the silence count. Only status 0 counts as a failure.
    if (status != 0) {
        failures = 0;
        return checkMinutes;
    }
    // A silent server is asked again after 1, 2 and 3 minutes, then daily.
    if (failures <= 2) return ++failures;
    return checkMinutes;
}

bool AppUpdater::Download()
{
    std::string body;
    const int status = fetch(ProgramFilePath(), body);
    if (status < 200 || status >= 300 || body.empty()) return false;
    // Written beside the target and renamed into place once complete, so that
    // "appupdate" is never a partial file. It gets no execute permission: what
    // installs it has to check it first.
    const std::string target = settings.execDirectory + "/appupdate";
    std::string temporary = target + ".XXXXXX";
    // mkstemp replaces the XXXXXX in place, which is why temporary must be a writable non-const
    // string.
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        AuditLog("App update write error\n");
        return false;
    }
    const bool written = WriteComplete(fd, body);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        AuditLog("App update write error\n");
        return false;
    }
    // Recording the server version as installed makes ServerIsNewer false, so auto-update does not
    // download the same version again every 5 s.
    std::lock_guard<std::mutex> guard(versionLock);
    curMajor = srvMajor;
    curMinor = srvMinor;
    curRevision = srvRevision;
    return true;
}

bool AppUpdater::SleepStep(std::chrono::seconds step)
{
    // stopping is checked before each injected sleep, because an injected sleep cannot be woken by
    // wake.
    if (sleep) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (stopping) return false;
        }
        return sleep(step);
    }
    std::unique_lock<std::mutex> guard(lock);
    // wait_for returns true when stopping became true, so the step reports false exactly when the
    // updater is to end.
    return !wake.wait_for(guard, step, [this] { return stopping; });
}

bool AppUpdater::ServerIsNewer() const
{
    std::lock_guard<std::mutex> guard(versionLock);
    // Compares major first, then minor. The revision is not compared.
    return srvMajor > curMajor || (srvMajor == curMajor && srvMinor > curMinor);
}

// ---- The process-wide updater -------------------------------------------------

int RunAppUpdater(const char* execDirectory, const char* updateServer, const char* updatePath, const char* programPath,
                  const char* platform, int major, int minor, int revision, int autoUpdate, int checkMinutes)
{
    AppUpdater::Settings settings;
    // An empty execDirectory is also treated as ".". Other null strings become empty.
    settings.execDirectory = execDirectory && *execDirectory ? execDirectory : ".";
    settings.updateServer = updateServer ? updateServer : "";
    settings.updatePath = updatePath ? updatePath : "";
    settings.appName = AppNameFromPath(programPath ? programPath : OwnProgramPath());
    settings.platform = platform ? platform : "";
    settings.major = major;
    settings.minor = minor;
    settings.revision = revision;
    settings.autoUpdate = autoUpdate;
    settings.checkMinutes = checkMinutes;

    return InstallAppUpdater(std::make_shared<AppUpdater>(settings));
}

int InstallAppUpdater(const std::shared_ptr<AppUpdater>& updater)
{
    std::lock_guard<std::mutex> guard(GlobalLock);
    // GlobalLock is held across Start, so two concurrent installs cannot both succeed.
    if (gpAppData || !updater) return -1;  // one per process
    if (!updater->Start()) return -1;
    gpAppData = updater;
    SetAppUpdaterHooks({GetAvailableAppVersion, UpdateAppToLatestVersion});
    return 0;
}

int GetAvailableAppVersion(int* major, int* minor, char* revision)
{
    const std::shared_ptr<AppUpdater> updater = CurrentUpdater();
    return updater ? updater->GetAvailableVersion(major, minor, revision) : -1;
}

int UpdateAppToLatestVersion()
{
    const std::shared_ptr<AppUpdater> updater = CurrentUpdater();
    return updater ? updater->RequestUpdate() : -1;
}

// The updater is detached from the process and the hooks are cleared under the lock. Stop runs
// after the lock is released, so its wait of up to 3 s does not block CurrentUpdater callers.
void StopAppUpdater()
{
    std::shared_ptr<AppUpdater> updater;
    {
        std::lock_guard<std::mutex> guard(GlobalLock);
        updater.swap(gpAppData);
        SetAppUpdaterHooks({});
    }
    if (updater) updater->Stop();
}

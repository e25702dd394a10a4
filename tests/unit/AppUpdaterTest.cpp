// The managed-mode updater: program names, version files, the check
// schedule on a virtual clock, the download into "appupdate", and the
// version check of the page driven by a real updater.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/AppUpdater.h"
#include "agent/KVRTestInstance.h"

namespace {

namespace fs = std::filesystem;

TEST(AppUpdaterName, TakenFromTheProgramPath)
{
    // The name is the last path part after either kind of slash, with only the last extension
    // dropped: "tarn.v2.bin" keeps "tarn.v2" and ".hidden" loses its leading dot.
    const std::pair<const char*, const char*> cases[] = {
        {"./agent", "agent"},
        {"agent", "agent"},
        {"/usr/local/bin/tarn", "tarn"},
        {"../build/tarn", "tarn"},
        {"/opt/tarn/tarn.bin", "tarn"},
        {"tarn.v2.bin", "tarn.v2"},
        {"C:\\Program Files\\tarn.exe", "tarn"},
        {"/opt/tarn-1.2/agent", "agent"},  // a dot in a directory is no extension
        {".hidden", "hidden"},
        {"", ""},
    };
    for (const auto& [path, name] : cases)
        EXPECT_EQ(AppNameFromPath(path), name) << path;
}

TEST(AppUpdaterVersionFile, Parsing)
{
    // Major -1 means no major line was found, 0.0 with no revision means the file names another
    // program, and revision 0 means none. An over-long major becomes INT_MAX, and a later
    // duplicate key overwrites an earlier one, so 5 then 6 gives 6.
    struct Case {
        const char* text;
        int major, minor;
        char revision;
    } cases[] = {
        {"appname=tarn\nmajorversion=5\nminorversion=61\nrevision=b\n", 5, 61, 'b'},
        {"majorversion=6\r\nminorversion=2\r\n", 6, 2, 0},
        {"majorversion=6\rminorversion=2\rrevision=7", 6, 2, 0},     // a revision is a letter
        {"appname=tarnx\nmajorversion=7\nminorversion=1", 7, 1, 0},  // the value only has to begin with the name
        {"appname=other\nmajorversion=9\nminorversion=99\n", 0, 0, 0},
        {"majorversion=9\nappname=other\nminorversion=99\n", 0, 0, 0},  // another program's file, whatever came before
        {"appname=tar\nmajorversion=9\n", 0, 0, 0},
        {"minorversion=3\n", -1, 3, 0},  // no major: no version
        {"", -1, 0, 0},
        {"MajorVersion=5\n majorversion=5\n", -1, 0, 0},  // keys are exact and start the line
        {"majorversion=99999999999999\nminorversion=x\n", 2147483647, 0, 0},
        {"majorversion=5\nmajorversion=6\nrevision=\n", 6, 0, 0},
    };
    for (const Case& c : cases) {
        const AppVersion v = ParseVersionFile(c.text, "tarn");
        EXPECT_EQ(v.major, c.major) << c.text;
        EXPECT_EQ(v.minor, c.minor) << c.text;
        EXPECT_EQ(v.revision, c.revision) << c.text;
    }
}

// A virtual update server and clock for Run(): every fetch is recorded with
// the virtual time, and the run ends after a given number of version checks.
struct VirtualServer {
    // The status is picked by check count, clamped to the last entry: {0} leaves every check
    // unanswered, and {200, 0, 0, 200} answers from the fourth check on.
    std::vector<int> versionStatus;  // one per check; the last repeats
    std::string versionFile = "appname=tarn\nmajorversion=5\nminorversion=61\n";
    int programStatus = 200;
    // Built with an explicit length because the bytes include a zero; it is only the body a
    // download must write back unchanged.
    std::string program = std::string("\x7f"
                                      "ELF\0\1binary",
                                      12);
    // Sleep returns false once this many checks have been recorded, which is what ends Run.
    size_t maxChecks = 8;

    long long nowSeconds = 0;
    std::vector<long long> checkTimes;              // seconds
    std::vector<long long> downloadTimes;           // seconds
    // Keys are virtual seconds; an action fires during the Sleep step whose range (before, after]
    // contains its key and is then erased, so it runs once.
    std::map<long long, std::function<void()>> at;  // actions at virtual times

    // A path ending in /version.txt counts as a check and any other path as a program download;
    // the body is set only for 2xx statuses, so 0 or 404 leaves it empty.
    AppUpdater::Fetch Fetch()
    {
        return [this](const std::string& path, std::string& body) {
            if (path.ends_with("/version.txt")) {
                checkTimes.push_back(nowSeconds);
                // checkTimes already holds this check, so size()-1 is its zero-based index; the
                // third check with statuses {0, 200} reads index min(2, 1) = 1.
                const size_t i = std::min(checkTimes.size() - 1, versionStatus.size() - 1);
                if (versionStatus[i] >= 200 && versionStatus[i] < 300) body = versionFile;
                return versionStatus[i];
            }
            downloadTimes.push_back(nowSeconds);
            if (programStatus >= 200 && programStatus < 300) body = program;
            return programStatus;
        };
    }
    AppUpdater::Sleep Sleep()
    {
        // Advances the virtual clock by the requested step instead of waiting, so a day between
        // checks costs no real time.
        return [this](std::chrono::seconds step) {
            const long long before = nowSeconds;
            nowSeconds += step.count();
            for (auto it = at.begin(); it != at.end();) {
                if (it->first > before && it->first <= nowSeconds) {
                    it->second();
                    it = at.erase(it);
                } else {
                    ++it;
                }
            }
            return checkTimes.size() < maxChecks;
        };
    }
};

// Each test gets its own mkdtemp directory, removed with its contents afterwards, so one test's
// download never shows up in another test's Files().
class UpdaterFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/tarn-updater-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Defaults to checkMinutes 0 and autoUpdate 0; the installed 5.60 is what the server files are
    // compared against.
    AppUpdater::Settings Settings(int checkMinutes = 0, int autoUpdate = 0)
    {
        AppUpdater::Settings s;
        s.execDirectory = dir;
        s.updateServer = "127.0.0.1:1";
        s.appName = "tarn";
        s.major = 5;
        s.minor = 60;
        s.checkMinutes = checkMinutes;
        s.autoUpdate = autoUpdate;
        return s;
    }
    // Sorted so comparisons with an expected list do not depend on directory order.
    std::vector<std::string> Files() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string Read(const std::string& name) const
    {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string dir;
};

// Turns check times into whole minutes between neighbours: times {0, 60, 180} give {1, 2}.
std::vector<long long> Gaps(const std::vector<long long>& times)
{
    std::vector<long long> gaps;
    for (size_t i = 1; i < times.size(); ++i)
        gaps.push_back((times[i] - times[i - 1]) / 60);
    return gaps;
}

TEST_F(UpdaterFiles, SilentServerIsAskedAgainAfterOneTwoAndThreeMinutesThenDaily)
{
    // A silent server is retried after 1, 2 and 3 minutes, then at the normal interval, where 0
    // and negative intervals mean 1440. In the 30-minute row the fifth check answers and the sixth
    // is silent again, so the retries restart at 1 and 2.
    struct Case {
        const char* name;
        std::vector<int> statuses;
        int checkMinutes;
        std::vector<long long> gaps;  // minutes between checks
    } cases[] = {
        {"silent", {0}, 0, {1, 2, 3, 1440, 1440, 1440, 1440}},
        {"answers", {200}, 0, {1440, 1440, 1440, 1440, 1440, 1440, 1440}},
        // Any answer counts, even an error page, and resets the count.
        {"silent then 404", {0, 0, 404, 0, 0, 0, 0, 0}, 0, {1, 2, 1440, 1, 2, 3, 1440}},
        {"every 30 minutes", {0, 0, 0, 0, 200, 0}, 30, {1, 2, 3, 30, 30, 1, 2}},
        {"negative interval is daily", {200}, -5, {1440, 1440, 1440, 1440, 1440, 1440, 1440}},
    };
    for (const Case& c : cases) {
        VirtualServer server;
        server.versionStatus = c.statuses;
        // Run goes on until Sleep reports maxChecks (8) checks, which gives seven gaps.
        auto updater = std::make_shared<AppUpdater>(Settings(c.checkMinutes), server.Fetch(), server.Sleep());
        updater->Run();
        EXPECT_EQ(Gaps(server.checkTimes), c.gaps) << c.name;
        EXPECT_TRUE(server.downloadTimes.empty()) << c.name;  // nobody asked
        EXPECT_EQ(server.checkTimes.front(), 0) << c.name;    // the first check runs at once
    }
}

TEST_F(UpdaterFiles, RequestedDownloadRunsWithinAStepOnceTheServerAnswered)
{
    VirtualServer server;
    // The check at 0 gets no answer and the retry at 1 minute gets 5.61; the next check would come
    // a day later, so a download at 600 seconds shows the request was served on that step.
    server.versionStatus = {0, 200};
    server.maxChecks = 3;
    auto updater = std::make_shared<AppUpdater>(Settings(), server.Fetch(), server.Sleep());
    // Asked while the version is unknown: refused, nothing is downloaded.
    EXPECT_EQ(updater->RequestUpdate(), -1);
    // Asked at 10 minutes, once 5.61 is known from the check at 1 minute.
    server.at[600] = [&] { EXPECT_EQ(updater->RequestUpdate(), 0); };
    updater->Run();
    ASSERT_EQ(server.downloadTimes.size(), 1u);
    EXPECT_EQ(server.downloadTimes[0], 600);
    EXPECT_EQ(updater->InstalledMajor(), 5);
    EXPECT_EQ(updater->InstalledMinor(), 61);
    // The download is written to appupdate and the installed version becomes the downloaded 5.61.
    EXPECT_EQ(Read("appupdate"), server.program);
}

TEST_F(UpdaterFiles, RequestWaitsWhileTheLastCheckGotNoVersion)
{
    VirtualServer server;
    server.versionStatus = {200, 0, 0, 200};
    // Five checks let the run reach the answered check at 33 minutes before Sleep stops it.
    server.maxChecks = 5;
    auto updater = std::make_shared<AppUpdater>(Settings(30), server.Fetch(), server.Sleep());
    // At 31 minutes the last check (at 30) got no answer: the request waits for
    // the next answered check (30 + 1 + 2 = 33 minutes).
    server.at[31 * 60] = [&] { EXPECT_EQ(updater->RequestUpdate(), 0); };
    updater->Run();
    ASSERT_EQ(server.downloadTimes.size(), 1u);
    EXPECT_EQ(server.downloadTimes[0], 33 * 60);
}

TEST_F(UpdaterFiles, AutomaticUpdateOnlyForANewerVersion)
{
    struct Case {
        const char* file;
        size_t downloads;
    } cases[] = {
        {"majorversion=5\nminorversion=61\n", 1},  // newer minor; afterwards it is the installed one
        {"majorversion=6\nminorversion=0\n", 1},  {"majorversion=5\nminorversion=60\n", 0},
        {"majorversion=4\nminorversion=99\n", 0}, {"appname=other\nmajorversion=9\n", 0},
    };
    for (const Case& c : cases) {
        VirtualServer server;
        server.versionStatus = {200};
        server.versionFile = c.file;
        server.maxChecks = 2;
        auto updater = std::make_shared<AppUpdater>(Settings(60, 1), server.Fetch(), server.Sleep());
        updater->Run();
        EXPECT_EQ(server.downloadTimes.size(), c.downloads) << c.file;
        // Every case shares the fixture directory, so the previous case's download is removed
        // first.
        fs::remove(dir + "/appupdate");
    }
}

TEST_F(UpdaterFiles, DownloadIsRenamedIntoPlaceAndNeverExecutable)
{
    VirtualServer server;
    server.versionStatus = {200};
    auto updater = std::make_shared<AppUpdater>(Settings(), server.Fetch(), server.Sleep());
    ASSERT_EQ(updater->CheckVersion(), 200);
    // An executable file left from before is replaced, not reused.
    {
        std::ofstream(dir + "/appupdate") << "old";
    }
    // The old file gets owner read, write and execute, so the mode check below shows the download
    // replaced both the file and its mode.
    fs::permissions(dir + "/appupdate", fs::perms::owner_all);
    ASSERT_TRUE(updater->Download());
    EXPECT_EQ(Read("appupdate"), server.program);
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/appupdate").c_str(), &st), 0);
    // Mask 0111 covers the execute bits of owner, group and others; none may be set.
    EXPECT_EQ(st.st_mode & 0111, 0u);
    // Only appupdate remains, so the rename left no temporary file behind.
    EXPECT_EQ(Files(), std::vector<std::string>{"appupdate"});
    EXPECT_EQ(updater->InstalledMinor(), 61);
}

TEST_F(UpdaterFiles, FailedDownloadsKeepTheInstalledVersionAndLeaveNoFile)
{
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool missingDirectory;
    } cases[] = {
        {"not found", 404, "", false},
        {"no answer", 0, "", false},
        {"empty body", 200, "", false},
        {"directory gone", 200, "binary", true},
    };
    // Each row must make Download return false, keep 60 as the installed minor and leave the
    // directory empty.
    for (const Case& c : cases) {
        VirtualServer server;
        server.versionStatus = {200};
        server.programStatus = c.status;
        server.program = c.body;
        AppUpdater::Settings settings = Settings();
        if (c.missingDirectory) settings.execDirectory = dir + "/gone";
        auto updater = std::make_shared<AppUpdater>(settings, server.Fetch(), server.Sleep());
        ASSERT_EQ(updater->CheckVersion(), 200);
        EXPECT_FALSE(updater->Download()) << c.name;
        EXPECT_EQ(updater->InstalledMinor(), 60) << c.name;
        EXPECT_TRUE(Files().empty()) << c.name;
    }
}

TEST_F(UpdaterFiles, StopEndsTheWaitingThreadAndBoundsAHangingRequest)
{
    // Waiting between checks: Stop wakes it at once.
    auto waiting = std::make_shared<AppUpdater>(Settings(), [](const std::string&, std::string&) { return 0; });
    ASSERT_TRUE(waiting->Start());
    // Polls up to 10 seconds for the first check; Stop must then end the wait without a second
    // check.
    for (int i = 0; i < 1000 && waiting->Checks() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    waiting->Stop(std::chrono::seconds(60));
    EXPECT_EQ(waiting->Checks(), 1);

    // Inside a request that does not return: Stop gives up after its limit and
    // the thread finishes once the request does.
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        bool entered = false, open = false;
    };
    auto gate = std::make_shared<Gate>();
    // The fetch reports entry through the condition variable, then blocks until open is set or 30
    // seconds pass.
    auto hanging = std::make_shared<AppUpdater>(Settings(), [gate](const std::string&, std::string&) {
        std::unique_lock<std::mutex> hold(gate->lock);
        gate->entered = true;
        gate->changed.notify_all();
        gate->changed.wait_for(hold, std::chrono::seconds(30), [&] { return gate->open; });
        return 0;
    });
    ASSERT_TRUE(hanging->Start());
    {
        std::unique_lock<std::mutex> hold(gate->lock);
        ASSERT_TRUE(gate->changed.wait_for(hold, std::chrono::seconds(30), [&] { return gate->entered; }));
    }
    // 50 ms is far shorter than the fetch's wait, so Stop returns while the thread is still inside
    // the fetch.
    hanging->Stop(std::chrono::milliseconds(50));
    // Dropping the test's own reference shows, through the weak pointer, that the thread keeps the
    // updater alive until the fetch returns.
    std::weak_ptr<AppUpdater> left = hanging;
    hanging.reset();
    EXPECT_FALSE(left.expired());  // the thread still holds it
    {
        std::lock_guard<std::mutex> hold(gate->lock);
        gate->open = true;
        gate->changed.notify_all();
    }
    // Gives the thread up to 30 seconds to finish and release the last reference.
    for (int i = 0; i < 3000 && !left.expired(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(left.expired());
}

// The page's version check (09/249) and verdict (09/550) against a real
// updater whose fetches a test opens when it wants the answer to arrive.
class VersionCheckWithUpdater : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clears any process-wide updater left by an earlier test; tarn_valid starts false because
        // each case checks what the check leaves in it.
        StopAppUpdater();
        tarn_valid = false;
        instance.messageSink = [this](std::string& msg) {
            std::lock_guard<std::mutex> guard(lock);
            sent.push_back(msg);
        };
    }
    void TearDown() override { StopAppUpdater(); }

    // Clears earlier replies, sends the message with the socket prefix and returns whatever the
    // instance sent while handling it.
    std::vector<std::string> Send(const std::string& msg)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            sent.clear();
        }
        std::string full = "Skt=7>" + msg;
        instance.HandleMessage(full);
        std::lock_guard<std::mutex> guard(lock);
        return sent;
    }
    // The page's check with a range such as "500600" (min 500, max 600).
    std::string Check(const std::string& range)
    {
        // The first reply must carry the installed 5.60; the second, without its six-character
        // "Skt=7>" prefix, is the verdict handed back.
        const auto replies = Send("!!010100024909020023" + range);
        EXPECT_EQ(replies.size(), 2u);
        EXPECT_EQ(replies.at(0), "Skt=7>%%030100024901020000"
                                 "5.60");
        return replies.size() == 2 ? replies[1].substr(6) : std::string();
    }
    std::shared_ptr<AppUpdater> Install(int status, const std::string& file)
    {
        AppUpdater::Settings s;
        s.appName = "tarn";
        s.major = 5;
        s.minor = 60;
        s.execDirectory = "/nonexistent-tarn-dir";
        // Every fetch sets the given body and status; the directory does not exist, so a download
        // can write no file.
        auto updater = std::make_shared<AppUpdater>(s, [status, file](const std::string&, std::string& body) {
            body = file;
            return status;
        });
        EXPECT_EQ(InstallAppUpdater(updater), 0);
        // Waits up to 30 seconds for the first check, so the page's check sees a settled result.
        for (int i = 0; i < 3000 && updater->Checks() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(updater->Checks(), 1);
        return updater;
    }

    KVRTestInstance instance;
    std::mutex lock;
    std::vector<std::string> sent;
};

// Replies built from Required append the installed and range versions as query values, such as
// ?cv=560&min=561&max=600.
const std::string Required =
    "%%010100055101020093An update to the test environment is required. Click here for information"
    "http://127.0.0.1:8080/tarn/support/soupdate.html";
const std::string Optional =
    "%%010100025001020000There is an update for the test environment available. Would you like to update?";
const std::string Necessary =
    "%%010100025001020000A necessary test environment update is available, would you like to update?";
const std::string NotCompatible =
    "%%010100055101020112An update to the test environment is necessary. The version on the server is not "
    "compatible.http://127.0.0.1:8080/tarn/support/tarnupdatenotcompatible.html";

TEST_F(VersionCheckWithUpdater, EveryBranch)
{
    const std::string v561 = "appname=tarn\nmajorversion=5\nminorversion=61\nrevision=b\n";
    const std::string other = "appname=other\nmajorversion=9\nminorversion=99\n";
    struct Case {
        const char* name;
        int status;
        std::string file;
        const char* range;
        std::string reply;
        // In range means 560 lies between min and max, while "561600" puts it below min. Without a
        // usable version the reply follows the range alone; validAfter is false there and also
        // where an update is needed and the server offers one.
        bool validAfter;  // starts false
    } cases[] = {
        {"no answer, in range", 0, "", "500600", "%%010100025101000000", false},
        {"no answer, out of range", 0, "", "561600", Required + "?cv=560&min=561&max=600", false},
        {"error page, in range", 404, v561, "500600", "%%010100025101000000", false},
        {"no version in file", 200, "minorversion=3\n", "561600", Required + "?cv=560&min=561&max=600", false},
        {"newer within range", 200, v561, "500600", Optional, true},
        {"newer beyond range", 200, "majorversion=6\nminorversion=1\n", "500600", "%%010100025101020000", true},
        {"same version", 200, "majorversion=5\nminorversion=60\n", "500600", "%%010100025101020000", true},
        {"needed and available", 200, v561, "561600", Necessary, false},
        {"needed, server too old", 200, "majorversion=5\nminorversion=50\n", "561600", NotCompatible, true},
        {"other application, in range", 200, other, "500600", "%%010100025101020000", true},
        {"other application, out of range", 200, other, "561600", NotCompatible, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset per case so the previous case's verdict does not carry over.
        tarn_valid = false;
        Install(c.status, c.file);
        EXPECT_EQ(Check(c.range), c.reply);
        EXPECT_EQ(tarn_valid.load(), c.validAfter);
        // 09/550 follows the verdict; 09/250 asks for the download only once a version is known.
        const auto verdict = Send("!!010100055009020000");
        ASSERT_EQ(verdict.size(), 1u);
        // The verdict starts with that prefix exactly when the check left tarn_valid true.
        EXPECT_EQ(verdict[0].rfind("Skt=7>%%01010002510100000", 0) == 0, c.validAfter) << verdict[0];
        int major = 0, minor = 0;
        char revision = 0;
        const bool known = GetAvailableAppVersion(&major, &minor, &revision) == 0;
        // A version counts as known after any 200 answer except the file with no major line; the
        // other program's file still counts, read as 0.0.
        EXPECT_EQ(known, c.status == 200 && c.file != "minorversion=3\n");
        EXPECT_EQ(UpdateAppToLatestVersion(), known ? 0 : -1);
        // Stopped so the next Install is not refused as a second updater.
        StopAppUpdater();
    }
}

TEST_F(VersionCheckWithUpdater, OneUpdaterPerProcessAndNoneAfterStop)
{
    auto first = Install(200, "majorversion=5\nminorversion=61\n");
    // A second updater is refused with -1 while the first runs; the available version stays the
    // first one's 5.61, and revision is reset to 0 because that file has none.
    auto second =
        std::make_shared<AppUpdater>(AppUpdater::Settings{}, [](const std::string&, std::string&) { return 0; });
    EXPECT_EQ(InstallAppUpdater(second), -1);
    int major = 0, minor = 0;
    char revision = 'x';
    ASSERT_EQ(GetAvailableAppVersion(&major, &minor, &revision), 0);
    EXPECT_EQ(major * 100 + minor, 561);
    EXPECT_EQ(revision, 0);
    StopAppUpdater();
    // After the stop both the version query and an update request return -1.
    EXPECT_EQ(GetAvailableAppVersion(&major, &minor, &revision), -1);
    EXPECT_EQ(UpdateAppToLatestVersion(), -1);
    // Without an updater the range alone decides again.
    EXPECT_EQ(Check("500600"), "%%010100025101000000");
}

}  // namespace

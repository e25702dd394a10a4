#pragma once
// The agent's version, the one place it is written: major 5, minor 60, build 56001.
constexpr int AgentMajorVersion = 5;
constexpr int AgentMinorVersion = 60;
constexpr int AgentBuildNumber = 56001;

#include <atomic>

// Version range last sent by the page (09/249) and its verdict, read by 09/550;
// the tests' audit headers carry curVer and buildNum as that check left them.
extern std::atomic<int> kelmmin;
extern std::atomic<int> kelmmax;
extern std::atomic<int> curVer;
extern std::atomic<int> buildNum;
extern std::atomic<bool> tarn_valid;

// The updater, when there is one, registers itself here; while these are null
// the version check compares with the page's range alone and 09/250 only answers.
struct AppUpdaterHooks {
    // 0 and the newest version once known, -1 otherwise.
    int (*getAvailableAppVersion)(int* major, int* minor, char* revision) = nullptr;
    // 0 once a download was requested, -1 otherwise.
    int (*updateAppToLatestVersion)() = nullptr;
};
void SetAppUpdaterHooks(const AppUpdaterHooks& hooks);
AppUpdaterHooks CurrentAppUpdaterHooks();

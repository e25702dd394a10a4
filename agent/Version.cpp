/*
 * Holds the shared version-check values as atomics, readable from any thread, and the updater
 * hooks behind a mutex; CurrentAppUpdaterHooks returns a copy, so callers use the pointers without
 * holding the lock.
 */
#include "agent/Version.h"

#include <mutex>

std::atomic<int> kelmmin{0};
std::atomic<int> kelmmax{0};
std::atomic<int> curVer{0};
std::atomic<int> buildNum{0};
std::atomic<bool> tarn_valid{false};

namespace {
std::mutex UpdaterMutex;
AppUpdaterHooks Updater;
}  // namespace

void SetAppUpdaterHooks(const AppUpdaterHooks& hooks)
{
    std::lock_guard<std::mutex> guard(UpdaterMutex);
    Updater = hooks;
}

AppUpdaterHooks CurrentAppUpdaterHooks()
{
    std::lock_guard<std::mutex> guard(UpdaterMutex);
    return Updater;
}

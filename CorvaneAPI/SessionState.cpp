/*
 * Keeps process-wide session facts: a Wi-Fi reading under one mutex so its three fields are always
 * copied as a set, and atomics for the start-ticket flag and the current task.
 */
#include "CorvaneAPI/SessionState.h"

#include <atomic>
#include <mutex>

#include "CorvaneAPI/NetInterface.h"

namespace {

std::mutex WifiMutex;  // the three figures change together
WifiSignal LatchedWifi;
std::atomic<bool> AppletOrRA{false};
std::atomic<int> RATask{0};

}  // namespace

void LatchWifiSignal()
{
    WifiSignal now;
    now.read = GetWiFiRssi(&now.signal, &now.quality) == 0;
    // A failed read zeroes both figures, whatever GetWiFiRssi left in them.
    if (!now.read) now.signal = now.quality = 0;
    SetLatchedWifiSignal(now);
}

WifiSignal GetLatchedWifiSignal()
{
    std::lock_guard<std::mutex> lock(WifiMutex);
    return LatchedWifi;
}

void SetLatchedWifiSignal(const WifiSignal& value)
{
    std::lock_guard<std::mutex> lock(WifiMutex);
    LatchedWifi = value;
}

bool IsAppletOrRA()
{
    return AppletOrRA.load();
}

void SetAppletOrRA()
{
    AppletOrRA = true;
}

void SetRACurrentTask(int task)
{
    RATask = task;
}

int GetRACurrentTask()
{
    return RATask.load();
}

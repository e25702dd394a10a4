/*
 * Keeps the keep-alive code and stage in process-wide strings, each read or written under one
 * mutex. A KeepaliveTestHold counts running tests, and while that count is above zero SetKeepalive
 * drops set-up stages, whereas SetKeepaliveCode and SetKeepaliveInfo still record.
 */
#include "agent/Keepalive.h"

#include <mutex>

namespace {

// Never destroyed: test and relay threads may still set them while the process exits.
std::mutex& KeepaliveMutex = *new std::mutex;
std::string& keepaliveCode = *new std::string("00");
std::string& keepaliveInfo = *new std::string("00");
int RunningTests = 0;  // holds alive, under KeepaliveMutex

}  // namespace

void SetKeepalive(const std::string& code, const std::string& info)
{
    std::lock_guard<std::mutex> guard(KeepaliveMutex);
    // A page's set-up steps, such as a later version check, cannot overwrite the running test's
    // state while any hold lives.
    if (RunningTests > 0) return;
    keepaliveCode = code;
    keepaliveInfo = info;
}

void SetKeepaliveCode(const std::string& code)
{
    std::lock_guard<std::mutex> guard(KeepaliveMutex);
    keepaliveCode = code;
}

void SetKeepaliveInfo(const std::string& info)
{
    std::lock_guard<std::mutex> guard(KeepaliveMutex);
    keepaliveInfo = info;
}

std::string GetKeepaliveCode()
{
    std::lock_guard<std::mutex> guard(KeepaliveMutex);
    return keepaliveCode;
}

std::string GetKeepaliveInfo()
{
    std::lock_guard<std::mutex> guard(KeepaliveMutex);
    return keepaliveInfo;
}

std::string GetKeepaliveState()
{
    std::lock_guard<std::mutex> guard(KeepaliveMutex);
    return keepaliveCode + keepaliveInfo;
}

KeepaliveTestHold::KeepaliveTestHold()
{
    std::lock_guard<std::mutex> guard(KeepaliveMutex);
    ++RunningTests;
    // A new hold overwrites whatever was recorded, even another test's stage.
    keepaliveCode = "00";
    keepaliveInfo = "13";
}

KeepaliveTestHold::~KeepaliveTestHold()
{
    std::lock_guard<std::mutex> guard(KeepaliveMutex);
    --RunningTests;
}

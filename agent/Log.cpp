#include "agent/Log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

int LogFileEnabled = 1;

namespace {

// Never destroyed: detached threads may still log after main returns.
std::mutex& LogLock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

bool logStarted = false;
const char* const logPath = "log.txt";

}  // namespace

int EnableLogFile(int enable)
{
    LogFileEnabled = enable;
    return LogFileEnabled;
}

void Log(const char* format, ...)
{
    if (LogFileEnabled == 0) return;
    std::lock_guard<std::mutex> hold(LogLock());
    if (!logStarted) {
        logStarted = true;
        if (FILE* f = std::fopen(logPath, "w")) std::fclose(f);
    }
    FILE* f = std::fopen(logPath, "a");
    if (f == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(f, format, args);
    va_end(args);
    std::fflush(f);
    std::fclose(f);
}

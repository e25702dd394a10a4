#include "agent/Log.h"

#include "agent/Utils.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

int LogFileEnabled = 1;

namespace {

// Never destroyed: threads may still log while the process exits.
std::mutex& LogLock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

bool logStarted = false;
long logSize = 0;  // bytes in log.txt as this process wrote them
long logLimit = 0;
const char* const logPath = "log.txt";
const char* const previousPath = "log.txt.1";

long LimitFromEnvironment()
{
    return static_cast<long>(
        Utils::SettingValue("TARN_LOG_MAX_BYTES", DefaultLogLimit, SmallestLogLimit, LargestLogLimit));
}

}  // namespace

int EnableLogFile(int enable)
{
    LogFileEnabled = enable;
    return LogFileEnabled;
}

long LogLimit()
{
    std::lock_guard<std::mutex> hold(LogLock());
    if (logLimit == 0) logLimit = LimitFromEnvironment();
    return logLimit;
}

void Log(const char* format, ...)
{
    if (LogFileEnabled == 0) return;
    va_list args;
    va_start(args, format);
    char small[512];
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    std::string text;
    if (needed < 0) {
        va_end(args);
        return;
    }
    if (static_cast<size_t>(needed) < sizeof small) {
        text.assign(small, static_cast<size_t>(needed));
    } else {
        text.resize(static_cast<size_t>(needed) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(needed));
    }
    va_end(args);

    std::lock_guard<std::mutex> hold(LogLock());
    if (logLimit == 0) logLimit = LimitFromEnvironment();
    // One line never fills the log alone.
    if (static_cast<long>(text.size()) > logLimit / 2) text.resize(static_cast<size_t>(logLimit / 2));
    if (!logStarted) {
        logStarted = true;
        if (FILE* f = std::fopen(logPath, "w")) std::fclose(f);
        logSize = 0;
    }
    if (logSize + static_cast<long>(text.size()) > logLimit) {
        // The older half stays beside it: log.txt never outgrows its bound,
        // and the two together stay under twice that.
        std::rename(logPath, previousPath);
        logSize = 0;
    }
    FILE* f = std::fopen(logPath, "a");
    if (f == nullptr) return;
    if (std::fwrite(text.data(), 1, text.size(), f) == text.size()) logSize += static_cast<long>(text.size());
    std::fflush(f);
    std::fclose(f);
}

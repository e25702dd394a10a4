#pragma once
// The library's thread start. A new thread shares its parent's audit chain,
// which is why this sits above the audit log rather than among the utilities.
#include <atomic>
#include <functional>

// Starts `function(argument)` on a new thread, detached unless `join` (then
// waits for it). `started` is set true first and false on failure. Returns
// false when the thread could not be created ("Error %d starting thread\n"
// goes to the audit log).
bool StartThread(void (*function)(void*), void* argument, bool join = false, std::atomic<bool>* started = nullptr);
bool StartThread(void (*function)(void*), void* argument, bool join, std::atomic<int>* started);
bool StartThread(std::function<void()> body, bool join = false, std::atomic<bool>* started = nullptr);
// Writes `text` and errno to the audit log.
void ShowLastError(const char* text);

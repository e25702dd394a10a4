/*
 * Starts library threads that take the starter's test context and a share of its audit chain, then
 * joins or detaches them. The function-pointer forms wrap their call in a lambda and differ only
 * in the type of the started flag.
 */
#include "CorvaneAPI/Thread.h"

#include <cerrno>
#include <system_error>
#include <thread>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/TestContext.h"

bool StartThread(std::function<void()> body, bool join, std::atomic<bool>* started)
{
    if (started) *started = true;
    // The share is taken before the thread exists so the child can adopt it; if std::thread
    // throws, the catch gives it back.
    AuditBuffer* chain = ThreadAuditTakeShare();
    try {
        std::thread thread([body = std::move(body), chain, test = CurrentTestContext()]() {
            TestContextScope scope(test);  // a test's threads work for that test
            ThreadAuditAdopt(chain);
            body();
            if (chain) CloseThreadAudit();
        });
        if (join)
            thread.join();
        else
            thread.detach();
    } catch (const std::system_error& e) {
        if (chain) ThreadAuditDropShare(chain);
        AuditLog("Error %d starting thread\n", e.code().value());
        if (started) *started = false;
        return false;
    }
    return true;
}

bool StartThread(void (*function)(void*), void* argument, bool join, std::atomic<bool>* started)
{
    return StartThread([function, argument]() { function(argument); }, join, started);
}

bool StartThread(void (*function)(void*), void* argument, bool join, std::atomic<int>* started)
{
    // The inner call takes no int flag, so this form sets it itself and clears it on failure.
    if (started) *started = 1;
    bool ok = StartThread([function, argument]() { function(argument); }, join);
    if (!ok && started) *started = 0;
    return ok;
}

void ShowLastError(const char* text)
{
    int error = errno;
    AuditLog("%s: Error %d\n", text ? text : "", error);
}

#pragma once
// What one running test keeps apart from every other test: its audit log, its
// last error and its configuration store setting. The calls that read and write
// them keep their process-wide form; a thread that runs for a test selects the
// test's context, and threads started through StartThread take their
// starter's. Outside any test the process-wide state is used, as before.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

struct TestContext {
    std::atomic<int> lastError{0};
    // Each module keeps its own state here, made on its first use in the test.
    std::mutex slotMutex;
    std::shared_ptr<void> audit;
    std::shared_ptr<void> config;
};

std::shared_ptr<TestContext> NewTestContext();
// The calling thread's test, null outside a test.
const std::shared_ptr<TestContext>& CurrentTestContext();

// A module's state in the calling thread's test, made by `make` on first use;
// null outside a test.
template <class State>
State* TestContextSlot(std::shared_ptr<void> TestContext::* slot)
{
    TestContext* context = CurrentTestContext().get();
    if (!context) return nullptr;
    std::lock_guard<std::mutex> guard(context->slotMutex);
    if (!(context->*slot)) context->*slot = std::make_shared<State>();
    return static_cast<State*>((context->*slot).get());
}

// Selects a test's context on this thread while it lives (null: none).
class TestContextScope {
public:
    explicit TestContextScope(std::shared_ptr<TestContext> context);
    ~TestContextScope();
    TestContextScope(const TestContextScope&) = delete;
    TestContextScope& operator=(const TestContextScope&) = delete;

private:
    std::shared_ptr<TestContext> previous;
};

// body, run in the calling thread's test context wherever it is called from.
std::function<void()> InThisTest(std::function<void()> body);

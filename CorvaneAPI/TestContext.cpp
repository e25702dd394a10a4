/*
 * Holds the calling thread's test context in a thread-local pointer; a scope swaps a context in
 * and puts the previous one back when it ends.
 */
#include "CorvaneAPI/TestContext.h"

#include <utility>

namespace {
thread_local std::shared_ptr<TestContext> Current;
}  // namespace

std::shared_ptr<TestContext> NewTestContext()
{
    return std::make_shared<TestContext>();
}

const std::shared_ptr<TestContext>& CurrentTestContext()
{
    return Current;
}

TestContextScope::TestContextScope(std::shared_ptr<TestContext> context) : previous(std::move(Current))
{
    Current = std::move(context);
}

TestContextScope::~TestContextScope()
{
    Current = std::move(previous);
}

std::function<void()> InThisTest(std::function<void()> body)
{
    // The context is captured when the wrapper is made, so the body runs in it on any thread.
    return [context = Current, body = std::move(body)] {
        TestContextScope scope(context);
        body();
    };
}

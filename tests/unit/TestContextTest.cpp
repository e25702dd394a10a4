// Tests that run at once keep apart what the library's process-wide calls
// hold: each test thread selects its own audit log, last error and
// configuration setting, and the threads it starts work in the same test.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/Config.h"
#include "CorvaneAPI/TestContext.h"
#include "CorvaneAPI/TestError.h"
#include "CorvaneAPI/Thread.h"

namespace {

struct Seen {
    std::string audit;
    int lastError = 0;
    bool memoryOnly = false;
};

// One test's life: its own log and setting, a line from a library thread and
// from a thread of its own, then what it reads back.
Seen RunOneTest(const std::string& name, int error, bool memoryOnly)
{
    TestContextScope scope(NewTestContext());
    OpenAuditLog(32000);
    SetAuditLogSectionHeader(name.c_str());
    if (memoryOnly) SetDataDirectory(nullptr);
    StartThread([&] { AuditLog("%s engine line\n", name.c_str()); }, true);
    std::thread own(InThisTest([&] {
        AuditLog("%s adapter line\n", name.c_str());
        SetTestLastError(error);
    }));
    own.join();
    Seen seen;
    GetAuditLogCopy(seen.audit);
    seen.lastError = GetTestLastError();
    seen.memoryOnly = GetCorvaneCfgPath() == nullptr;
    return seen;
}

TEST(TestContext, TestsRunningAtOnceKeepTheirOwnState)
{
    OpenAuditLog(32000);
    SetAuditLogSectionHeader("outside");
    SetTestLastError(KELM_OK);
    ASSERT_NE(GetCorvaneCfgPath(), nullptr);

    Seen speed, route;
    std::thread a([&] { speed = RunOneTest("speed", KELM_SERVER_BUSY, true); });
    std::thread b([&] { route = RunOneTest("route", KELM_NO_DATA, false); });
    a.join();
    b.join();

    const struct {
        const char* name;
        const Seen& seen;
        const char* other;
        int error;
        bool memoryOnly;
    } cases[] = {
        {"speed", speed, "route", KELM_SERVER_BUSY, true},
        {"route", route, "speed", KELM_NO_DATA, false},
    };
    for (const auto& c : cases) {
        EXPECT_NE(c.seen.audit.find(std::string(c.name) + " engine line"), std::string::npos) << c.seen.audit;
        EXPECT_NE(c.seen.audit.find(std::string(c.name) + " adapter line"), std::string::npos) << c.seen.audit;
        EXPECT_EQ(c.seen.audit.find(c.other), std::string::npos) << c.seen.audit;
        EXPECT_EQ(c.seen.lastError, c.error) << c.name;
        EXPECT_EQ(c.seen.memoryOnly, c.memoryOnly) << c.name;
    }

    // Outside the tests the process-wide state is as it was.
    std::string outside;
    ASSERT_EQ(GetAuditLogCopy(outside), 0);
    EXPECT_EQ(outside.find("speed"), std::string::npos) << outside;
    EXPECT_EQ(outside.find("route"), std::string::npos) << outside;
    EXPECT_EQ(GetTestLastError(), KELM_OK);
    EXPECT_NE(GetCorvaneCfgPath(), nullptr);
}

}  // namespace

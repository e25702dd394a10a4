// A report body is produced twice (length, then send) while other tests share
// the audit log. Whatever another test does to the log between the two passes,
// the body sent must be the one whose length the request announced.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/Config.h"
#include "CorvaneAPI/Http.h"
#include "CorvaneAPI/Reports.h"
#include "LoopbackPeer.h"

namespace {

struct AuditBody {
    std::function<void()> between;  // what another test does after the length pass
    int passes = 0;
    std::string reply;
};

int WriteAuditBody(SOCK* socket, void* userData)
{
    auto* body = static_cast<AuditBody*>(userData);
    body->passes++;
    int length = SendAuditLog(socket, nullptr);
    if (socket == nullptr && body->between) body->between();
    return length;
}

long KeepReply(const char* data, int length, void* userData, HTTP_SESSION*)
{
    static_cast<AuditBody*>(userData)->reply.append(data, static_cast<size_t>(length));
    return length;
}

class ReportPostAudit : public ::testing::Test {
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/tarn-postaudit-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        SetDataDirectory(dir_.c_str());
        ZEZELoadConfig(nullptr);
        StartThisTest();
    }
    // This test's run: its section holds one line and is latched for posting.
    static void StartThisTest()
    {
        ASSERT_EQ(OpenAuditLog(32000), 0);
        StartAuditLog(0, "Tarn Test Audit\n");
        SetAuditLogSectionStart();
        AuditLogStr("firsttestline\n");
        LatchAuditContent();
    }
    void TearDown() override
    {
        CloseAuditLog();
        std::string cfg = dir_ + "/corvane.cfg";
        unlink(cfg.c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
};

TEST_F(ReportPostAudit, BodyMatchesItsAnnouncedLengthWhateverAnotherTestDoesMeanwhile)
{
    struct Case {
        const char* name;
        std::function<void()> between;
    };
    const Case cases[] = {
        // Nothing else happens; in a fresh process the connect still sets the
        // local address the audit header shows.
        {"nothing", nullptr},
        // Another test posting its own report latches the shared log further on.
        {"another test latches",
         [] {
             AuditLogStr("anothertestline\n");
             LatchAuditContent();
         }},
        // Another test starting reopens the log and moves the section.
        {"another test starts",
         [] {
             OpenAuditLog(32000);
             StartAuditLog(0, "Tarn Test Audit\n");
             SetAuditLogSectionStart();
             AuditLogStr("anothertestline\n");
             LatchAuditContent();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartThisTest();
        loopback::HttpPeer peer({"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nmssid=7"});
        AuditBody body;
        body.between = c.between;
        EXPECT_EQ(HttpPostWithPort("127.0.0.1", peer.port(), "vantor/VantorServer/report", WriteAuditBody, KeepReply,
                                   &body, nullptr),
                  200);
        EXPECT_EQ(body.passes, 2);
        EXPECT_EQ(body.reply, "mssid=7");
        auto requests = peer.requests();
        ASSERT_EQ(requests.size(), 1u);
        const std::string& request = requests[0];
        size_t headEnd = request.find("\r\n\r\n");
        size_t at = request.find("Content-Length: ");
        ASSERT_NE(headEnd, std::string::npos);
        ASSERT_NE(at, std::string::npos);
        std::string sent = request.substr(headEnd + 4);
        EXPECT_EQ(sent.size(), std::stoul(request.substr(at + 16)));
        EXPECT_NE(sent.find("firsttestline"), std::string::npos) << sent;
        EXPECT_EQ(sent.find("anothertestline"), std::string::npos) << sent;
    }
}

// Outside a post the section reads follow the log again.
TEST_F(ReportPostAudit, HoldEndsWithItsScope)
{
    char bytes[64] = {};
    {
        AuditSectionHold hold;
        AuditLogStr("later\n");
        LatchAuditContent();
        int count = CopyFromAuditLogSection(bytes, 0, sizeof bytes);
        EXPECT_EQ(std::string(bytes, static_cast<size_t>(count)), "firsttestline\n");
    }
    int count = CopyFromAuditLogSection(bytes, 0, sizeof bytes);
    EXPECT_EQ(std::string(bytes, static_cast<size_t>(count)), "firsttestline\nlater\n");
}

}  // namespace

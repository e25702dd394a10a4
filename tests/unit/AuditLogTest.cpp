/*
 * Exercises an in-memory audit log of fixed size: when an entry no longer fits, the log keeps its
 * head, writes AUDIT_LOG_BREAK at three quarters of the size and writes on behind the marker. Each
 * fixture test opens a fresh 32000-byte log, turns verbose off and detaches any file copy, then
 * detaches and closes again, so tests share the global log only through that order. Other tests
 * cover sections (start, header, latch and copy), the file mirror, a closed log, several threads
 * writing at once, and per-thread chains that gather a thread's entries and those of its children.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/Config.h"
#include "CorvaneAPI/TestError.h"
#include "CorvaneAPI/Thread.h"
#include "CorvaneAPI/Utils.h"

namespace {

class AuditLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Reopening also empties any content an earlier test left, which makes offsets such as
        // 24000 predictable.
        ASSERT_EQ(OpenAuditLog(32000), 0);
        AuditLogSetVerbose(0);
        InitAuditLogFile(nullptr);
    }
    void TearDown() override
    {
        InitAuditLogFile(nullptr);
        CloseAuditLog();
    }

    static std::string Content()
    {
        const char* buffer = GetAuditLogBuffer();
        // The length comes from GetAuditLogContentLen, not strlen, so the string holds exactly the
        // logged bytes. A closed log gives an empty string.
        return buffer ? std::string(buffer, static_cast<size_t>(GetAuditLogContentLen())) : std::string();
    }

    // Fills the log with 100-character lines until the next one breaks it.
    static void FillUntilBreak()
    {
        std::string line(99, 'x');
        line += '\n';
        for (int i = 0; i < 1000; i++) {
            int before = GetAuditLogContentLen();
            ASSERT_GT(AuditLogStr(line.c_str()), 0);
            // A break shows up as the content length shrinking: after the break it is 24000 + 23 +
            // 100 = 24123. The 1000 lines (100000 bytes) far exceed a 32000-byte log, so reaching
            // FAIL means no break ever happened.
            if (GetAuditLogContentLen() < before) return;
        }
        FAIL() << "the log never broke";
    }
};

constexpr int kBreakLen = 23;

TEST_F(AuditLogTest, BreakMarkerLandsAtThreeQuartersAndKeepsTheHead)
{
    EXPECT_EQ(static_cast<int>(strlen(AUDIT_LOG_BREAK)), kBreakLen);
    ASSERT_EQ(AuditLogStr("HEAD LINE\n"), 10);
    std::string head;
    std::string line(99, 'y');
    line += '\n';
    // Fill exactly to the point where the next line no longer fits.
    while (GetAuditLogSize() - GetAuditLogContentLen() - 3 > 100)
        ASSERT_EQ(AuditLogStr(line.c_str()), 100);
    // The first 24000 bytes are the part the break must leave unchanged.
    head = Content().substr(0, 24000);

    ASSERT_EQ(AuditLogStr(line.c_str()), 100);  // triggers the break, then fits behind it
    std::string after = Content();
    EXPECT_EQ(after.substr(0, 24000), head);
    EXPECT_EQ(after.substr(24000, kBreakLen), AUDIT_LOG_BREAK);
    EXPECT_EQ(GetAuditLogContentLen(), 24000 + kBreakLen + 100);
    EXPECT_EQ(after.substr(24000 + kBreakLen), line);
    // The buffer stays NUL-terminated right after the content, even after a break.
    EXPECT_EQ(GetAuditLogBuffer()[GetAuditLogContentLen()], '\0');
}

TEST_F(AuditLogTest, OversizedEntryIsRefusedBehindTheMarker)
{
    FillUntilBreak();
    // Use the rest of the room up.
    std::string filler(static_cast<size_t>(GetAuditLogSize() - GetAuditLogContentLen() - 4), 'f');
    ASSERT_GT(AuditLogStr(filler.c_str()), 0);

    struct Case {
        size_t length;
        int expected;
    };
    // Behind the marker at 24023, 7973 bytes fit (reaching 31996) and 7974 do not. A refused entry
    // still leaves the log cut back to the marker.
    const Case cases[] = {{7974, 0}, {8000, 0}, {7973, 7973}};
    for (const Case& c : cases) {
        std::string entry(c.length, 'e');
        int rc = AuditLogStr(entry.c_str());
        EXPECT_EQ(rc, c.expected) << c.length;
        std::string content = Content();
        EXPECT_EQ(content.substr(24000, kBreakLen), AUDIT_LOG_BREAK);
        if (c.expected == 0) {
            EXPECT_EQ(GetAuditLogContentLen(), 24000 + kBreakLen) << c.length;
        } else {
            EXPECT_EQ(GetAuditLogContentLen(), 24000 + kBreakLen + c.expected);
        }
    }
}

TEST_F(AuditLogTest, FormattedEntriesAfterALongEntryStillFitAfterABreak)
{
    std::string longEntry(6000, 'L');
    ASSERT_EQ(AuditLogStr(longEntry.c_str()), 6000);
    FillUntilBreak();
    // A short formatted entry must still be taken once the log has broken.
    for (int i = 0; i < 5; i++)
        EXPECT_GT(AuditLog("line %d\n", i), 0);
    EXPECT_NE(Content().find("line 4\n"), std::string::npos);
}

// Unlike AuditLogStr, which refuses an entry that can't fit, AuditLog shortens a 20000-byte
// formatted entry until it fits and keeps the 3-byte reserve.
TEST_F(AuditLogTest, FormattedEntryLongerThanTheReserveIsCutToFit)
{
    FillUntilBreak();
    std::string big(20000, 'B');
    int n = AuditLog("%s", big.c_str());
    EXPECT_GT(n, 0);
    EXPECT_LE(GetAuditLogContentLen(), GetAuditLogSize() - 3);
    EXPECT_EQ(GetAuditLogBuffer()[GetAuditLogContentLen()], '\0');
}

// No fixture here, so the log is closed explicitly. Writes report 0 bytes, GetAuditLog leaves its
// out-parameters unchanged, and calls that need a buffer return KELM_NO_RESOURCE.
TEST(AuditLogClosed, WritesAreDroppedAndReadsFail)
{
    CloseAuditLog();
    EXPECT_EQ(AuditLog("x %d\n", 1), 0);
    EXPECT_EQ(AuditLogStr("text"), 0);
    EXPECT_EQ(AuditLogNewline(), 0);
    EXPECT_EQ(GetAuditLogWritePointer(), nullptr);
    const char* text = "untouched";
    int length = 1234;
    EXPECT_EQ(GetAuditLog(&text, &length), KELM_NO_DATA);
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(length, 1234);
    EXPECT_EQ(StartAuditLog(0, "x"), KELM_NO_RESOURCE);
    EXPECT_EQ(SetAuditLogSectionHeader("T"), KELM_NO_RESOURCE);
    char dst[8];
    EXPECT_EQ(CopyFromAuditLogSection(dst, 0, 8), 0);
}

TEST_F(AuditLogTest, SectionHeaderDiscardsOlderTextAndReadsBackExactly)
{
    ASSERT_EQ(StartAuditLogToFile(0, "Tarn Test Audit\n", nullptr), 0);
    AuditLog("old line\n");
    // The new section header discards the older text and the banner from the section that
    // GetAuditLog returns.
    ASSERT_EQ(SetAuditLogSectionHeader("Speed Test"), 0);
    const char* text = nullptr;
    int length = 0;
    ASSERT_EQ(GetAuditLog(&text, &length), 0);
    std::string section(text, static_cast<size_t>(length));
    EXPECT_EQ(text[length], '\0');
    EXPECT_EQ(section.find("old line"), std::string::npos);
    EXPECT_EQ(section.find("Corvane API version"), std::string::npos);
    EXPECT_EQ(section.rfind("\nSpeed Test\n", 0), 0u) << section;
    size_t runTime = section.find(" run time is 0 days, 0 hours, 0 mins\n");
    ASSERT_NE(runTime, std::string::npos) << section;
    // "\nSpeed Test\n" is 12 characters, so the board id runs from offset 12 to the start of the
    // run-time text.
    std::string boardId = section.substr(12, runTime - 12);
    EXPECT_EQ(boardId, ZEZEGetBoardUniqueID());
    EXPECT_EQ(boardId.rfind("KVR", 0), 0u) << boardId;
    EXPECT_NE(section.find("API version is V3.0.0.39\n"), std::string::npos) << section;
    EXPECT_EQ(static_cast<int>(strlen(text)), length);

    std::string copy;
    // GetAuditLogCopy must return the same bytes as GetAuditLog.
    ASSERT_EQ(GetAuditLogCopy(copy), 0);
    EXPECT_EQ(copy, section);
}

TEST_F(AuditLogTest, BannerAndStartText)
{
    ASSERT_EQ(StartAuditLog(0, "Tarn Test Audit\n"), 0);
    std::string content = Content();
    EXPECT_EQ(content.rfind("Corvane API version=3.0.0.39 (", 0), 0u) << content;
    EXPECT_NE(content.find(GetCopyrightString()), std::string::npos);
    // "Tarn Test Audit\n" is 16 characters, so the start text has to be the last thing written,
    // after the banner.
    EXPECT_EQ(content.substr(content.size() - 16), "Tarn Test Audit\n");
}

TEST_F(AuditLogTest, EmptySectionIsNoData)
{
    SetAuditLogSectionStart();
    const char* text = nullptr;
    int length = -1;
    EXPECT_EQ(GetAuditLog(&text, &length), KELM_NO_DATA);
    // An empty section leaves the length untouched as well as returning KELM_NO_DATA.
    EXPECT_EQ(length, -1);
    AuditLogStr("abc");
    ASSERT_EQ(GetAuditLog(&text, &length), 0);
    EXPECT_EQ(std::string(text, static_cast<size_t>(length)), "abc");
}

TEST_F(AuditLogTest, CopyFromSectionStopsAtTheLatchedEnd)
{
    SetAuditLogSectionStart();
    AuditLogStr("0123456789");
    LatchAuditContent();
    AuditLogStr("after latch");
    char dst[32] = {};
    // The latch fixes the section end at 10 bytes. From offset 4 only bytes 4 to 9 come back, even
    // with 100 allowed. Offset 10 is the end, so it yields 0, and a limit of 3 caps the copy.
    EXPECT_EQ(CopyFromAuditLogSection(dst, 4, 100), 6);
    EXPECT_EQ(std::string(dst, 6), "456789");
    EXPECT_EQ(CopyFromAuditLogSection(dst, 10, 5), 0);
    EXPECT_EQ(CopyFromAuditLogSection(dst, 0, 3), 3);
}

TEST_F(AuditLogTest, SectionStartInTheDiscardedTailMovesToTheMarker)
{
    std::string line(99, 'z');
    line += '\n';
    while (GetAuditLogContentLen() < 28000)
        AuditLogStr(line.c_str());
    // At 28000 the section starts past the 24000-byte head, in the part a break throws away.
    SetAuditLogSectionStart();
    AuditLogStr("section text\n");
    FillUntilBreak();
    std::string section;
    ASSERT_EQ(GetAuditLogCopy(section), 0);
    // After the break, the section start moves to the marker, so the section copy begins with it.
    EXPECT_EQ(section.rfind(AUDIT_LOG_BREAK, 0), 0u);
}

TEST(AuditLogOpen, ReopeningKeepsOrReplacesTheBuffer)
{
    ASSERT_EQ(OpenAuditLog(32000), 0);
    const char* first = GetAuditLogBuffer();
    AuditLogStr("something");
    ASSERT_EQ(OpenAuditLog(32000), 0);
    EXPECT_EQ(GetAuditLogBuffer(), first);
    // Reopening at the same size keeps the same buffer but empties it.
    EXPECT_EQ(GetAuditLogContentLen(), 0);
    EXPECT_EQ(GetAuditLogSize(), 32000);
    ASSERT_EQ(OpenAuditLog(0), 0);
    // A size of 0 selects 32768 bytes, and InitAuditLog keeps that size.
    EXPECT_EQ(GetAuditLogSize(), 32768);
    ASSERT_EQ(InitAuditLog(), 0);
    EXPECT_EQ(GetAuditLogSize(), 32768);
    CloseAuditLog();
    EXPECT_EQ(GetAuditLogBuffer(), nullptr);
}

class AuditLogFileTest : public AuditLogTest {
protected:
    std::string dir;
    void SetUp() override
    {
        AuditLogTest::SetUp();
        char tmpl[] = "/tmp/auditlogXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        // The base TearDown runs first and detaches the file before audit.txt and the directory
        // are removed.
        AuditLogTest::TearDown();
        std::remove((dir + "/audit.txt").c_str());
        rmdir(dir.c_str());
    }
};

TEST_F(AuditLogFileTest, UnwritablePathStillWritesTheBanner)
{
    std::string bad = dir + "/missing/dir/audit.txt";
    // Opening the file fails, but the banner is still written to the buffer.
    EXPECT_EQ(StartAuditLogToFile(0, "Start\n", bad.c_str()), KELM_FILE_ERROR);
    EXPECT_EQ(Content().rfind("Corvane API version=", 0), 0u);
}

TEST_F(AuditLogFileTest, FileCopyGetsEveryEntryButNotTheMarker)
{
    std::string path = dir + "/audit.txt";
    ASSERT_EQ(InitAuditLogFile(path.c_str()), 0);
    AuditLog("first %d\n", 1);
    FillUntilBreak();
    AuditLogStr("last\n");
    InitAuditLogFile(nullptr);
    AuditLogStr("not copied\n");
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string file = ss.str();
    // The file keeps every entry, including those the break dropped from the buffer. It never gets
    // the marker, and nothing after it is detached.
    EXPECT_EQ(file.rfind("first 1\n", 0), 0u);
    EXPECT_EQ(file.find("LOG BREAK"), std::string::npos);
    EXPECT_EQ(file.substr(file.size() - 5), "last\n");
    EXPECT_EQ(file.find("not copied"), std::string::npos);
}

TEST(AuditLogVerbose, NegativeKeepsTheFlag)
{
    AuditLogSetVerbose(1);
    // -1 keeps the current flag, 0 clears it, and any positive value such as 5 sets it to 1.
    AuditLogApplyVerbose(-1);
    EXPECT_EQ(AuditLogGetVerbose(), 1);
    AuditLogApplyVerbose(0);
    EXPECT_EQ(AuditLogGetVerbose(), 0);
    AuditLogApplyVerbose(5);
    EXPECT_EQ(AuditLogGetVerbose(), 1);
    // This test has no fixture, so it turns verbose off itself and leaves no state for later
    // tests.
    AuditLogSetVerbose(0);
}

// Several writers and readers at once: entries must never interleave.
TEST_F(AuditLogTest, ConcurrentWritersKeepEntriesWhole)
{
    constexpr int kThreads = 4;
    // Each line is 45 bytes, so 1200 lines give 54000 bytes, more than the 32000-byte log holds.
    // Breaks therefore happen while the threads write.
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; i++)
                AuditLog("<thread %d line %04d %s>\n", t, i, "payload-payload-payload");
        });
    }
    std::thread reader([&stop] {
        std::string copy;
        char buf[256];
        // The reader stops after 2000 rounds or once the writers are done, whichever comes first.
        for (int i = 0; i < 2000 && !stop; i++) {
            GetAuditLogCopy(copy);
            CopyFromAuditLogSection(buf, 0, sizeof buf);
        }
    });
    for (auto& th : threads)
        th.join();
    stop = true;
    reader.join();

    // The marker may cut the line it overwrites; every other line is whole.
    std::string content = Content();
    size_t marker = content.find(AUDIT_LOG_BREAK);
    if (marker != std::string::npos) {
        std::string head = content.substr(0, marker);
        // Everything from the last newline before the marker is dropped, so the line the marker
        // cut is left out of the check.
        content = head.substr(0, head.rfind('\n') + 1) + content.substr(marker + kBreakLen);
    }
    std::istringstream lines(content);
    std::string line;
    int whole = 0;
    while (std::getline(lines, line)) {
        // A line split or mixed by another thread's write would not begin with < and end with >.
        EXPECT_EQ(line.front(), '<') << line;
        EXPECT_EQ(line.back(), '>') << line;
        whole++;
    }
    EXPECT_GT(whole, 0);
}

// ---- per-thread chains ----

TEST_F(AuditLogTest, ThreadChainCollectsTheThreadAndItsChildren)
{
    std::string own, fromChild, afterClose;
    int count = -1;
    char dst[256];
    std::thread worker([&] {
        // Before NewThreadAudit the thread has no chain: the copy fails and count stays -1.
        EXPECT_FALSE(CopyFromTestAudit(0, dst, &count, sizeof dst));
        EXPECT_EQ(count, -1);
        ASSERT_NE(NewThreadAudit(), nullptr);
        AuditLogStr("parent;");
        // The child's text is expected between the parent's two entries, so the child has written
        // before the parent writes again.
        ASSERT_TRUE(StartThread([] { AuditLogStr("child;"); }, true));
        AuditLogStr("parent again;");
        ASSERT_TRUE(CopyFromTestAudit(0, dst, &count, sizeof dst));
        own.assign(dst, static_cast<size_t>(count));
        // Offset 7 skips "parent;", and the limit of 5 leaves "child".
        ASSERT_TRUE(CopyFromTestAudit(7, dst, &count, 5));
        fromChild.assign(dst, static_cast<size_t>(count));
        // After ThreadAuditLock, entries still reach the main log (checked below) but not the
        // chain, so afterClose equals own.
        ThreadAuditLock();
        AuditLogStr("locked;");
        ASSERT_TRUE(CopyFromTestAudit(0, dst, &count, sizeof dst));
        afterClose.assign(dst, static_cast<size_t>(count));
        EXPECT_TRUE(CloseThreadAudit());
        // A second close fails because the chain is already gone.
        EXPECT_FALSE(CloseThreadAudit());
    });
    worker.join();
    EXPECT_EQ(own, "parent;child;parent again;");
    EXPECT_EQ(fromChild, "child");
    EXPECT_EQ(afterClose, own);
    EXPECT_NE(Content().find("parent;child;parent again;locked;"), std::string::npos);
}

TEST_F(AuditLogTest, ChainSpansSeveralBlocks)
{
    std::thread worker([] {
        ASSERT_NE(NewThreadAudit(), nullptr);
        std::string text;
        // The text repeats 0123456789, so the digit at any offset is that offset mod 10.
        for (int i = 0; i < 1000; i++)
            text += std::to_string(i % 10);
        for (int i = 0; i < 10; i++)
            AuditLogStr(text.c_str());  // 10000 bytes: three blocks of 4100
        std::vector<char> dst(20000);
        int count = 0;
        ASSERT_TRUE(CopyFromTestAudit(0, dst.data(), &count, static_cast<int>(dst.size())));
        EXPECT_EQ(count, 10000);
        // Offset 4099 lies past the first 4100-byte block boundary, so the read crosses into the
        // next block. 4099 mod 10 = 9, which gives "901".
        ASSERT_TRUE(CopyFromTestAudit(4099, dst.data(), &count, 3));
        EXPECT_EQ(std::string(dst.data(), 3), "901");
        EXPECT_TRUE(CloseThreadAudit());
    });
    worker.join();
}

TEST_F(AuditLogTest, RestartWithoutAChainCreatesNoneButMovesTheSection)
{
    std::thread worker([] {
        AuditLogStr("before");
        // With no chain there is none to renew. The section start still moves, so the section
        // holds only "after".
        RestartThreadAudit();
        AuditLogStr("after");
        int count = 0;
        char dst[16];
        EXPECT_FALSE(CopyFromTestAudit(0, dst, &count, sizeof dst));
        std::string section;
        ASSERT_EQ(GetAuditLogCopy(section), 0);
        EXPECT_EQ(section, "after");
    });
    worker.join();
}

TEST_F(AuditLogTest, RestartRenewsAnExistingChain)
{
    std::thread worker([] {
        ASSERT_NE(NewThreadAudit(), nullptr);
        AuditLogStr("old run");
        // Restarting drops the chain's earlier text, leaving only what follows.
        RestartThreadAudit();
        AuditLogStr("new run");
        int count = 0;
        char dst[32];
        ASSERT_TRUE(CopyFromTestAudit(0, dst, &count, sizeof dst));
        EXPECT_EQ(std::string(dst, static_cast<size_t>(count)), "new run");
        EXPECT_TRUE(CloseThreadAudit());
    });
    worker.join();
}

}  // namespace

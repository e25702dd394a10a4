// Report storage of the test server.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testserver/ReportStore.h"

using tarnserver::ReportStore;
using tarnserver::StoredReport;

namespace {

// Fixture that gives each test a fresh directory and a database path inside it. Nothing is opened
// here; each test opens its own ReportStore on file_.
class TestServerReportStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the trailing six X characters in place, so the path must be a writable
        // array. The ASSERT stops the test if no directory could be made.
        char dir[] = "/tmp/tarn-reports-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        // This is only a path. The file itself is created by whichever store opens it first.
        file_ = dir_ + "/reports.db";
    }
    void TearDown() override
    {
        // rmdir fails on a non-empty directory, so the SQLite WAL and shared-memory side files are
        // removed along with the main file. Errors for files that never existed are ignored.
        for (const char* suffix : {"", "-wal", "-shm"})
            ::unlink((file_ + suffix).c_str());
        ::rmdir(dir_.c_str());
    }

    // Stores one report with a fixed peer and path and returns the id the store wrote back into
    // report.id. It uses EXPECT rather than ASSERT so the helper can still return a value.
    int64_t Add(ReportStore& store, const std::string& body)
    {
        StoredReport report;
        report.peer = "127.0.0.1";
        report.path = "/vantor/VantorServer/report";
        // FormValue gives "" when the key is absent, so a body without plugin= is stored with an
        // empty plugin.
        report.plugin = tarnserver::FormValue(body, "plugin");
        report.body = body;
        std::string error;
        EXPECT_TRUE(store.Add(report, error)) << error;
        return report.id;
    }

    std::string dir_;
    std::string file_;
};

// Bodies cover form text, every byte value, an empty body, SQL syntax and a 1 MiB run.
TEST_F(TestServerReportStore, BodiesComeBackByteForByte)
{
    ReportStore store;
    std::string error;
    ASSERT_TRUE(store.Open(file_, error)) << error;
    // Holds all 256 byte values, including NUL, which any C-string handling would cut short.
    std::string binary;
    for (int i = 0; i < 256; ++i)
        binary.push_back(static_cast<char>(i));
    // Quotes and semicolons would break a statement built from text.
    const std::vector<std::string> bodies = {
        "plugin=speed&detail.console=a%20b", binary, "", "x'); DROP TABLE reports; --", std::string(1 << 20, 'z'),
    };
    std::vector<int64_t> ids;
    for (const std::string& body : bodies)
        ids.push_back(Add(store, body));
    // Ids were pushed in insert order, so ids[i] pairs with bodies[i]. Comparing std::string
    // values checks embedded NULs and the full megabyte.
    for (size_t i = 0; i < bodies.size(); ++i) {
        auto stored = store.Get(ids[i]);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->body, bodies[i]) << i;
    }
    EXPECT_EQ(store.List().size(), bodies.size());
    // An id never handed out gives an empty optional, not an error.
    EXPECT_FALSE(store.Get(9999).has_value());
}

TEST_F(TestServerReportStore, TestIdsAndReopen)
{
    {
        ReportStore store;
        std::string error;
        ASSERT_TRUE(store.Open(file_, error)) << error;
        int64_t first = Add(store, "plugin=speed");
        Add(store, "plugin=speed&testid=" + std::to_string(first));
        Add(store, "plugin=route&testid=-4");
        // List(first) returns only the rows whose testId equals first: the first report and the
        // one that named it, not the route row.
        auto group = store.List(first);
        ASSERT_EQ(group.size(), 2u);
        EXPECT_EQ(group[0].testId, first);
        EXPECT_EQ(group[1].testId, first);
        // The route row said testid=-4, yet its testId equals its own id, so a negative value is
        // not kept.
        EXPECT_EQ(store.List()[2].testId, store.List()[2].id);
    }
    // This store is opened after the first one's scope has ended, so the rows can only come from
    // the file.
    ReportStore reopened;
    std::string error;
    ASSERT_TRUE(reopened.Open(file_, error)) << error;
    EXPECT_EQ(reopened.List().size(), 3u);
    EXPECT_EQ(Add(reopened, "plugin=dhcp"), 4);  // ids continue, never reused
}

TEST_F(TestServerReportStore, OpenFailsOnUnusablePath)
{
    ReportStore store;
    std::string error;
    // The parent directories do not exist and Open does not create them, so it must fail and fill
    // in error.
    EXPECT_FALSE(store.Open(dir_ + "/missing/dir/reports.db", error));
    EXPECT_FALSE(error.empty());
    StoredReport report;
    // A store whose Open failed must refuse Add rather than crash.
    EXPECT_FALSE(store.Add(report, error));
}

TEST_F(TestServerReportStore, ConcurrentWritersGetDistinctIds)
{
    ReportStore store;
    std::string error;
    ASSERT_TRUE(store.Open(file_, error)) << error;
    std::vector<std::thread> threads;
    // Each thread writes only its own inner vector, so these need no lock. Only the store is
    // shared.
    std::vector<std::vector<int64_t>> ids(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i)
                ids[t].push_back(Add(store, "plugin=t&n=" + std::to_string(t * 100 + i)));
        });
    for (auto& thread : threads)
        thread.join();
    std::vector<int64_t> all;
    for (auto& v : ids)
        all.insert(all.end(), v.begin(), v.end());
    // After sorting, std::unique returns end() only when no two neighbours match, which means all
    // 40 ids are distinct.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
    EXPECT_EQ(store.List().size(), 40u);
}

TEST_F(TestServerReportStore, QueriesFilterPageAndCutBodies)
{
    ReportStore store;
    std::string error;
    ASSERT_TRUE(store.Open(file_, error)) << error;
    // Ids 1 to 5 are, in order: act, voip, act with testid=1, route, act.
    for (const char* body :
         {"plugin=act&a=1", "plugin=voip&b=22", "plugin=act&testid=1&c=333", "plugin=route", "plugin=act&d=4444"})
        Add(store, body);
    auto ids = [](const std::vector<StoredReport>& reports) {
        std::vector<int64_t> list;
        for (const StoredReport& r : reports)
            list.push_back(r.id);
        return list;
    };
    // As the cases use them, the query's positions are: plugin, test id, exclusive upper id, limit
    // (-1 for none), newest-first flag, a sixth field left 0, instance, and exclusive lower id.
    const struct {
        tarnserver::ReportQuery query;
        std::vector<int64_t> ids;
    } cases[] = {
        {{}, {1, 2, 3, 4, 5}},
        {{"act", 0, 0, -1, false, 0, "", 0}, {1, 3, 5}},
        {{"act", 0, 0, 2, true, 0, "", 0}, {5, 3}},
        {{"act", 0, 3, 2, true, 0, "", 0}, {1}},
        {{"", 1, 0, -1, true, 0, "", 0}, {3, 1}},
        {{"dhcp", 0, 0, -1, false, 0, "", 0}, {}},
        // A plugin text is matched whole, never as a pattern.
        {{"%", 0, 0, -1, false, 0, "", 0}, {}},
        {{"act' OR '1'='1", 0, 0, -1, false, 0, "", 0}, {}},
        // A window between two ids, read page by page.
        {{"", 0, 5, -1, false, 0, "", 1}, {2, 3, 4}},
        {{"", 0, 0, 2, false, 0, "", 3}, {4, 5}},
        {{"", 0, 0, -1, false, 0, "no-such-server", 0}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ids(store.Find(c.query)), c.ids) << c.query.plugin << " " << c.query.beforeId;

    tarnserver::ReportQuery cut;
    // bodyPrefix cuts each returned body to its first 10 bytes. bodyBytes still gives the full
    // stored length, and plugin is untouched.
    cut.bodyPrefix = 10;
    std::vector<StoredReport> reports = store.Find(cut);
    ASSERT_EQ(reports.size(), 5u);
    EXPECT_EQ(reports[2].body, "plugin=act");
    EXPECT_EQ(reports[2].bodyBytes, std::string("plugin=act&testid=1&c=333").size());
    EXPECT_EQ(reports[3].body, "plugin=rou");
    EXPECT_EQ(reports[3].plugin, "route");
    // List, which has no prefix, agrees on bodyBytes, so that length is measured on the stored
    // body and not on the returned cut.
    EXPECT_EQ(store.List()[2].bodyBytes, reports[2].bodyBytes);

    int visited = 0;
    // Returning false from the callback stops the walk. The first call returns true (1 < 2) and
    // the second returns false, so exactly two rows are visited.
    store.ForEach({}, [&](const StoredReport&) { return ++visited < 2; });
    EXPECT_EQ(visited, 2);
    // One entry per plugin with its row count, ordered by name here.
    EXPECT_EQ(store.PluginCounts(),
              (std::vector<std::pair<std::string, int64_t>>{{"act", 3}, {"route", 1}, {"voip", 1}}));
}

// A store file as the first releases wrote it: no version table, no instance.
void WriteFirstReleaseStore(const std::string& file, const std::vector<std::pair<std::string, std::string>>& rows)
{
    // Builds the file through the raw SQLite API, bypassing ReportStore, so the store later meets
    // a file it did not create.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const char* schema = "PRAGMA journal_mode=WAL;"
                         "CREATE TABLE reports (id INTEGER PRIMARY KEY AUTOINCREMENT, testid INTEGER NOT NULL,"
                         " received TEXT NOT NULL, peer TEXT NOT NULL, path TEXT NOT NULL, plugin TEXT NOT NULL,"
                         " sid TEXT NOT NULL, body BLOB NOT NULL);"
                         "CREATE INDEX reports_testid ON reports(testid);";
    ASSERT_EQ(sqlite3_exec(db, schema, nullptr, nullptr, nullptr), SQLITE_OK);
    // Each pair is (received time text, body). The body is bound as a blob with an explicit length
    // so embedded NULs survive.
    for (const auto& [received, body] : rows) {
        sqlite3_stmt* insert = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "INSERT INTO reports (testid, received, peer, path, plugin, sid, body)"
                                     " VALUES (0, ?, '10.1.1.1', '/vantor/VantorServer/report', 'act', '', ?)",
                                     -1, &insert, nullptr),
                  SQLITE_OK);
        // SQLITE_TRANSIENT makes SQLite copy the bytes during the bind, so the strings only need
        // to live until the call returns.
        sqlite3_bind_text(insert, 1, received.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(insert, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
        sqlite3_finalize(insert);
    }
    // Makes every old row its own test group, matching what the store does for reports without a
    // testid.
    sqlite3_exec(db, "UPDATE reports SET testid = id", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

TEST_F(TestServerReportStore, FirstReleaseStoreIsUpgradedInPlace)
{
    // The second body is 13 bytes: "plugin=act&" (11), a NUL, then x. The explicit length keeps
    // the NUL and the x.
    WriteFirstReleaseStore(file_, {{"2020-01-02T03:04:05Z", "plugin=act&old=1"},
                                   {"2020-01-03T03:04:05Z", std::string("plugin=act&\0x", 13)}});
    ReportStore store;
    std::string error;
    // Open accepts the "sqlite:" prefix. The later reopen uses the bare path and reaches the same
    // file.
    ASSERT_TRUE(store.Open("sqlite:" + file_, error)) << error;
    EXPECT_EQ(store.SchemaVersion(), 2);
    auto old = store.List();
    ASSERT_EQ(old.size(), 2u);
    EXPECT_EQ(old[1].body, std::string("plugin=act&\0x", 13));
    EXPECT_EQ(old[1].bodyBytes, 13u);
    EXPECT_EQ(old[0].instance, "");
    EXPECT_EQ(store.Totals().reports, 2);
    // Totals sums body lengths: "plugin=act&old=1" is 16 bytes and the second body is 13, so 29.
    EXPECT_EQ(store.Totals().bytes, 16 + 13);
    // New reports continue the old ids.
    EXPECT_EQ(Add(store, "plugin=voip"), 3);
    // Close followed by Open on the same object must work.
    store.Close();

    // Reopening finds the schema done and changes nothing.
    ASSERT_TRUE(store.Open(file_, error)) << error;
    EXPECT_EQ(store.List().size(), 3u);
    EXPECT_EQ(store.Totals().reports, 3);

    // The old rows' receive times were carried over: age retention takes them.
    tarnserver::RetentionSettings retention;
    // One year. The 2020 receive times are far older than that, so both old rows go and only the
    // new voip row stays.
    retention.maxAgeSeconds = 365LL * 24 * 3600;
    retention.maxTotalBytes = 0;
    // Retention takes effect at once, since the List right after already shows the cut.
    store.SetRetention(retention);
    auto kept = store.List();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].plugin, "voip");
    // Only "plugin=voip" remains, which is 11 bytes.
    EXPECT_EQ(store.Totals().bytes, 11);
}

TEST_F(TestServerReportStore, NewerSchemaIsRefused)
{
    {
        // The first Open creates a fresh file with the current schema, including the
        // schema_version table edited below.
        ReportStore store;
        std::string error;
        ASSERT_TRUE(store.Open(file_, error)) << error;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
    // Sets a version beyond what the store knows. Open must refuse the file and name that number
    // in its error.
    sqlite3_exec(db, "UPDATE schema_version SET version = 99", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ReportStore store;
    std::string error;
    EXPECT_FALSE(store.Open(file_, error));
    EXPECT_NE(error.find("schema version 99"), std::string::npos) << error;
}

TEST_F(TestServerReportStore, ServersStartingTogetherShareOneFile)
{
    // Several stores open one new file at once: one creates the schema, the
    // others wait for it; ids stay unique and every listing sees every server.
    constexpr int kServers = 4;
    constexpr int kReportsEach = 10;
    std::vector<std::unique_ptr<ReportStore>> stores;
    for (int i = 0; i < kServers; ++i)
        stores.push_back(std::make_unique<ReportStore>());
    // Counts successful opens. It is atomic because four threads increment it.
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kServers; ++i)
        threads.emplace_back([&, i] {
            std::string error;
            // A failed open just returns from the thread. The count check after join reports it.
            if (!stores[i]->Open(file_, error)) return;
            ++opened;
            // Tags every later Add from this store with this server's name.
            stores[i]->SetInstance("server-" + std::to_string(i));
            for (int k = 0; k < kReportsEach; ++k) {
                StoredReport report;
                report.body = "plugin=act&n=" + std::to_string(k);
                report.plugin = "act";
                // Add's result is not checked here. The totals below would fall short if any Add
                // failed.
                stores[i]->Add(report, error);
            }
        });
    for (auto& thread : threads)
        thread.join();
    ASSERT_EQ(opened.load(), kServers);
    // The stores share one file, so each must see all 40 rows from all four servers.
    for (auto& store : stores) {
        auto all = store->List();
        ASSERT_EQ(all.size(), static_cast<size_t>(kServers * kReportsEach));
        std::set<int64_t> ids;
        for (const StoredReport& r : all)
            ids.insert(r.id);
        EXPECT_EQ(ids.size(), all.size());
        // One entry per distinct instance name, so four.
        EXPECT_EQ(store->InstanceCounts().size(), static_cast<size_t>(kServers));
        EXPECT_EQ(store->Totals().reports, kServers * kReportsEach);
    }
    tarnserver::ReportQuery one;
    one.instance = "server-2";
    // Any store can filter by another server's instance.
    auto mine = stores[0]->Find(one);
    ASSERT_EQ(mine.size(), static_cast<size_t>(kReportsEach));
    for (const StoredReport& r : mine)
        EXPECT_EQ(r.instance, "server-2");
}

TEST_F(TestServerReportStore, SizeRetentionKeepsTheNewest)
{
    ReportStore store;
    std::string error;
    ASSERT_TRUE(store.Open(file_, error)) << error;
    tarnserver::RetentionSettings retention;
    retention.maxAgeSeconds = 0;
    // The bound is in body bytes. With 1000-byte bodies, 3500 leaves room for three.
    retention.maxTotalBytes = 3500;
    store.SetRetention(retention);
    std::string body = "plugin=act&x=" + std::string(987, 'x');  // 1000 bytes
    for (int i = 0; i < 10; ++i)
        Add(store, body);
    auto kept = store.List();
    ASSERT_EQ(kept.size(), 3u);
    // Oldest rows are dropped first. Of ids 1 to 10, ids 8, 9 and 10 stay at 3000 bytes; a fourth
    // would make 4000, over the bound.
    EXPECT_EQ(kept.front().id, 8);
    EXPECT_EQ(kept.back().id, 10);
    EXPECT_EQ(store.Totals().bytes, 3000);
    // A bound of 0 keeps everything.
    retention.maxTotalBytes = 0;
    store.SetRetention(retention);
    // With no bound, the three kept rows plus three new ones make six.
    for (int i = 0; i < 3; ++i)
        Add(store, body);
    EXPECT_EQ(store.List().size(), 6u);
}

TEST_F(TestServerReportStore, ListingsHoldNoLockWhileTheClientReads)
{
    ReportStore store;
    std::string error;
    ASSERT_TRUE(store.Open(file_, error)) << error;
    for (int i = 0; i < 200; ++i)
        Add(store, "plugin=act&i=" + std::to_string(i));
    // Half way through a listing, a post from another thread must get through;
    // the listing waits for it (bounded), as a slow client would.
    int visited = 0;
    bool postedMeanwhile = false;
    tarnserver::ReportQuery query;
    // The prefix keeps each row read small.
    query.bodyPrefix = 100;
    store.ForEach(query, [&](const StoredReport&) {
        if (++visited == 100) {
            // The post runs on another thread while this callback is still inside ForEach. If
            // ForEach held the store's lock for the whole walk, this Add would block and the wait
            // would time out.
            auto posted = std::async(std::launch::async, [&] { return Add(store, "plugin=voip"); });
            // The 20-second bound turns a deadlock into a failure instead of a hang. get() > 0
            // checks that a real id came back.
            postedMeanwhile =
                posted.wait_for(std::chrono::seconds(20)) == std::future_status::ready && posted.get() > 0;
        }
        return true;
    });
    EXPECT_TRUE(postedMeanwhile);
    // 200 rows plus the one added mid-walk: the walk goes on past row 100 and also picks up the
    // new row.
    EXPECT_EQ(visited, 201);  // later rows, the new one included, still come
}

TEST(TestServerForms, FormValueMatchesWholeKeysOnly)
{
    // The body mixes x.testid, an empty value, a percent-encoded slash and a testid=9 hidden
    // inside an encoded value. This checks that only a key equal to the whole name matches.
    const std::string body = "plugin=speed&x.testid=5&testid=77&sid=a%2Fb&empty=&detail.console=testid%3D9";
    // Neither x.testid nor the encoded testid%3D9 matches; only the real key, giving 77.
    EXPECT_EQ(tarnserver::FormValue(body, "testid"), "77");
    // Values are percent-decoded, so %2F becomes a slash.
    EXPECT_EQ(tarnserver::FormValue(body, "sid"), "a/b");
    EXPECT_EQ(tarnserver::FormValue(body, "empty"), "");
    // A prefix of a key does not match.
    EXPECT_EQ(tarnserver::FormValue(body, "plug"), "");
    EXPECT_EQ(tarnserver::FormValue("", "plugin"), "");
}

TEST(TestServerJson, EscapesKeepEveryByte)
{
    EXPECT_EQ(tarnserver::JsonString(std::string("a\"\\\n\x01\x7f\xe9", 7)), "\"a\\\"\\\\\\n\\u0001\\u007f\\u00e9\"");
    StoredReport report;
    report.id = 3;
    report.testId = 3;
    report.body = std::string("\0ab", 3);
    std::string json = tarnserver::ReportsToJson({report});
    EXPECT_NE(json.find("\"body\": \"\\u0000ab\""), std::string::npos) << json;
    // Besides the escaped text, each report also carries its body base64-encoded.
    EXPECT_NE(json.find("\"body_base64\": \"AGFi\""), std::string::npos) << json;
    // An empty list gives an empty JSON array followed by a newline.
    EXPECT_EQ(tarnserver::ReportsToJson({}), "[]\n");
}

}  // namespace

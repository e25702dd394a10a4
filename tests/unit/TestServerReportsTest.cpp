// Report storage of the test server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testserver/ReportStore.h"

using tarnserver::ReportStore;
using tarnserver::StoredReport;

namespace {

class TestServerReportStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/tarn-reports-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        file_ = dir_ + "/reports.db";
    }
    void TearDown() override
    {
        for (const char* suffix : {"", "-wal", "-shm"})
            ::unlink((file_ + suffix).c_str());
        ::rmdir(dir_.c_str());
    }

    int64_t Add(ReportStore& store, const std::string& body)
    {
        StoredReport report;
        report.peer = "127.0.0.1";
        report.path = "/vantor/VantorServer/report";
        report.plugin = tarnserver::FormValue(body, "plugin");
        report.body = body;
        std::string error;
        EXPECT_TRUE(store.Add(report, error)) << error;
        return report.id;
    }

    std::string dir_;
    std::string file_;
};

TEST_F(TestServerReportStore, BodiesComeBackByteForByte)
{
    ReportStore store;
    std::string error;
    ASSERT_TRUE(store.Open(file_, error)) << error;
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
    for (size_t i = 0; i < bodies.size(); ++i) {
        auto stored = store.Get(ids[i]);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->body, bodies[i]) << i;
    }
    EXPECT_EQ(store.List().size(), bodies.size());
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
        auto group = store.List(first);
        ASSERT_EQ(group.size(), 2u);
        EXPECT_EQ(group[0].testId, first);
        EXPECT_EQ(group[1].testId, first);
        EXPECT_EQ(store.List()[2].testId, store.List()[2].id);
    }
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
    EXPECT_FALSE(store.Open(dir_ + "/missing/dir/reports.db", error));
    EXPECT_FALSE(error.empty());
    StoredReport report;
    EXPECT_FALSE(store.Add(report, error));
}

TEST_F(TestServerReportStore, ConcurrentWritersGetDistinctIds)
{
    ReportStore store;
    std::string error;
    ASSERT_TRUE(store.Open(file_, error)) << error;
    std::vector<std::thread> threads;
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
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
    EXPECT_EQ(store.List().size(), 40u);
}

TEST_F(TestServerReportStore, QueriesFilterPageAndCutBodies)
{
    ReportStore store;
    std::string error;
    ASSERT_TRUE(store.Open(file_, error)) << error;
    for (const char* body :
         {"plugin=act&a=1", "plugin=voip&b=22", "plugin=act&testid=1&c=333", "plugin=route", "plugin=act&d=4444"})
        Add(store, body);
    auto ids = [](const std::vector<StoredReport>& reports) {
        std::vector<int64_t> list;
        for (const StoredReport& r : reports)
            list.push_back(r.id);
        return list;
    };
    const struct {
        tarnserver::ReportQuery query;
        std::vector<int64_t> ids;
    } cases[] = {
        {{}, {1, 2, 3, 4, 5}},
        {{"act", 0, 0, -1, false, 0}, {1, 3, 5}},
        {{"act", 0, 0, 2, true, 0}, {5, 3}},
        {{"act", 0, 3, 2, true, 0}, {1}},
        {{"", 1, 0, -1, true, 0}, {3, 1}},
        {{"dhcp", 0, 0, -1, false, 0}, {}},
        // A plugin text is matched whole, never as a pattern.
        {{"%", 0, 0, -1, false, 0}, {}},
        {{"act' OR '1'='1", 0, 0, -1, false, 0}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ids(store.Find(c.query)), c.ids) << c.query.plugin << " " << c.query.beforeId;

    tarnserver::ReportQuery cut;
    cut.bodyPrefix = 10;
    std::vector<StoredReport> reports = store.Find(cut);
    ASSERT_EQ(reports.size(), 5u);
    EXPECT_EQ(reports[2].body, "plugin=act");
    EXPECT_EQ(reports[2].bodyBytes, std::string("plugin=act&testid=1&c=333").size());
    EXPECT_EQ(reports[3].body, "plugin=rou");
    EXPECT_EQ(reports[3].plugin, "route");
    EXPECT_EQ(store.List()[2].bodyBytes, reports[2].bodyBytes);

    int visited = 0;
    store.ForEach({}, [&](const StoredReport&) { return ++visited < 2; });
    EXPECT_EQ(visited, 2);
    EXPECT_EQ(store.PluginCounts(),
              (std::vector<std::pair<std::string, int64_t>>{{"act", 3}, {"route", 1}, {"voip", 1}}));
}

TEST(TestServerForms, FormValueMatchesWholeKeysOnly)
{
    const std::string body = "plugin=speed&x.testid=5&testid=77&sid=a%2Fb&empty=&detail.console=testid%3D9";
    EXPECT_EQ(tarnserver::FormValue(body, "testid"), "77");
    EXPECT_EQ(tarnserver::FormValue(body, "sid"), "a/b");
    EXPECT_EQ(tarnserver::FormValue(body, "empty"), "");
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
    EXPECT_NE(json.find("\"body_base64\": \"AGFi\""), std::string::npos) << json;
    EXPECT_EQ(tarnserver::ReportsToJson({}), "[]\n");
}

}  // namespace

// The test server's metrics: client-named test types stay a bounded label set,
// and the histogram's buckets are cumulative.
#include <gtest/gtest.h>

#include <string>

#include "testserver/Metrics.h"

using namespace tarnserver;

namespace {

size_t Count(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    // The search resumes one byte after each hit, so overlapping occurrences are counted too.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(TestServerMetrics, ClientNamedTypesStayBounded)
{
    Metrics metrics;
    // Past the first kMaxTypes distinct types, the 50 extra ones are counted under the single type
    // "other".
    for (size_t i = 0; i < Metrics::kMaxTypes + 50; ++i) metrics.CountTest("t" + std::to_string(i), "stored");
    // An empty name, a quote, a line break, braces and an overlong name are all folded into
    // "other". That gives 5 rejected counts in one series.
    const std::string odd[] = {"", "a\"b", "a\nb", "x{}", std::string(Metrics::kMaxTypeLength + 1, 'a')};
    for (const std::string& type : odd) metrics.CountTest(type, "rejected");
    const std::string text = metrics.Render();
    // The kMaxTypes own series plus two "other" series, one for stored and one for rejected.
    EXPECT_EQ(Count(text, "tarn_testserver_tests_total{"), Metrics::kMaxTypes + 2);
    EXPECT_NE(text.find("tarn_testserver_tests_total{type=\"other\",outcome=\"stored\"} 50\n"), std::string::npos);
    EXPECT_NE(text.find("tarn_testserver_tests_total{type=\"other\",outcome=\"rejected\"} 5\n"), std::string::npos);
    // A type already seen keeps its own series once the set is full.
    metrics.CountTest("t0", "stored");
    EXPECT_NE(metrics.Render().find("{type=\"t0\",outcome=\"stored\"} 2\n"), std::string::npos);
}

TEST(TestServerMetrics, HistogramBucketsAreCumulative)
{
    Metrics metrics;
    // Buckets are cumulative. 0.0001 falls in le=0.0005, giving 1. The two 0.003 values raise
    // le=0.005 to 3. 0.2 makes le=2.5 reach 4. 9.0 shows only in +Inf, giving 5.
    for (double seconds : {0.0001, 0.003, 0.003, 0.2, 9.0}) metrics.ObserveStoreWrite(seconds);
    const std::string text = metrics.Render();
    EXPECT_NE(text.find("_bucket{le=\"0.0005\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("_bucket{le=\"0.005\"} 3\n"), std::string::npos);
    EXPECT_NE(text.find("_bucket{le=\"2.5\"} 4\n"), std::string::npos);
    EXPECT_NE(text.find("_bucket{le=\"+Inf\"} 5\n"), std::string::npos);
    EXPECT_NE(text.find("tarn_testserver_store_write_seconds_count 5\n"), std::string::npos);
}

}  // namespace

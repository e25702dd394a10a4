// The upload report readers and the statistics consolidation take numbers that
// the test server chose: counts, offsets and byte counts of any size.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneAPI/TcpQuality.h"
#include "CorvaneAPI/internal/UploadReport.h"

namespace {

using Samples = std::vector<std::pair<long long, long long>>;

// Matches the reader's sample callback and appends each (offset, bytes) pair to the Samples passed
// as context.
void Collect(void* context, long long offset, long long bytes)
{
    static_cast<Samples*>(context)->emplace_back(offset, bytes);
}

std::string Words(const std::vector<uint32_t>& words)
{
    // Writes each word as four bytes, most significant first.
    std::string out;
    for (uint32_t w : words)
        for (int shift = 24; shift >= 0; shift -= 8)
            out += static_cast<char>((w >> shift) & 0xff);
    return out;
}

// Feeds bytes as the engine does: never more than the reader asks for.
SocketUploadReport::Status FeedSocket(SocketUploadReport& r, const std::string& bytes, Samples& out)
{
    auto status = SocketUploadReport::MORE;
    size_t at = 0;
    // Stops feeding once the reader leaves MORE, so bytes after a complete or rejected report are
    // never passed to it.
    while (at < bytes.size() && status == SocketUploadReport::MORE) {
        const size_t n = std::min<size_t>(bytes.size() - at, static_cast<size_t>(r.Want()));
        status = r.Feed(reinterpret_cast<const unsigned char*>(bytes.data()) + at, static_cast<int>(n), Collect, &out);
        at += n;
    }
    return status;
}

TEST(SocketUploadReport, CountThenPairs)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> words;
        SocketUploadReport::Status status;
        Samples samples;
    };
    // Each report is a word count followed by that many offset/byte-count pairs. A count of
    // 0x100000 or more is rejected before any pair is read.
    const Case cases[] = {
        {"three samples", {3, 0, 10, 1, 20, 2, 30}, SocketUploadReport::COMPLETE, {{0, 10}, {1, 20}, {2, 30}}},
        {"empty report", {0}, SocketUploadReport::COMPLETE, {}},
        {"truncated pair", {2, 5, 100, 6}, SocketUploadReport::MORE, {{5, 100}}},
        {"bytes past the end are not read", {1, 7, 70, 8, 80}, SocketUploadReport::COMPLETE, {{7, 70}}},
        {"count at the limit", {0x100000, 1, 1}, SocketUploadReport::REJECTED, {}},
        {"count far beyond", {0xffffffff, 1, 1}, SocketUploadReport::REJECTED, {}},
        // Unsigned words stay unsigned: no negative offsets or byte counts.
        {"largest values", {1, 0xffffffff, 0xffffffff}, SocketUploadReport::COMPLETE, {{0xffffffffLL, 0xffffffffLL}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketUploadReport r;
        Samples got;
        EXPECT_EQ(FeedSocket(r, Words(c.words), got), c.status);
        EXPECT_EQ(got, c.samples);
        // Want must ask for between 1 and 100 bytes whatever state the reader ended in, so a feed
        // loop always progresses.
        EXPECT_GE(r.Want(), 1);
        EXPECT_LE(r.Want(), 100);
    }
}

TEST(SocketUploadReport, RejectedReportTakesNothingMore)
{
    SocketUploadReport r;
    Samples got;
    ASSERT_EQ(FeedSocket(r, Words({0x200000}), got), SocketUploadReport::REJECTED);
    const std::string more = Words({1, 2});
    // A rejected reader stays rejected and delivers no samples from further bytes.
    EXPECT_EQ(r.Feed(reinterpret_cast<const unsigned char*>(more.data()), 8, Collect, &got),
              SocketUploadReport::REJECTED);
    EXPECT_TRUE(got.empty());
}

struct HttpResult {
    Samples samples;
    QualityMetrics quality;
    bool complete = false;
};

HttpResult FeedHttp(const std::string& body, size_t piece)
{
    HttpResult out;
    HttpUploadReport r;
    r.Reset();
    // Feeds the body in pieces of a chosen size, so a line may be split at any byte.
    for (size_t at = 0; at < body.size(); at += piece)
        r.Feed(body.data() + at, static_cast<int>(std::min(piece, body.size() - at)), Collect, &out.samples,
               out.quality);
    out.complete = r.complete;
    return out;
}

TEST(HttpUploadReport, LinesSamplesAndStatistics)
{
    struct Case {
        const char* name;
        std::string body;
        Samples samples;
        bool complete;
        int mtu;
    };
    const std::string longLine(60, '9');
    // The count line matches both len= and LEN=. Once the stated number of samples has been read,
    // the rest goes to the statistics parser, which fills quality.mtu.
    const Case cases[] = {
        {"lf lines", "len=2\n5,100\n7,200\ntcpmtu=1460&eof=x&", {{5, 100}, {7, 200}}, true, 1460},
        // The LF after the last sample's CR belongs to the statistics' first key.
        {"crlf lines", "LEN=2\r\n5,100\r\n7,200\r\ntcpmtu=1460&eof=x&", {{5, 100}, {7, 200}}, true, 0},
        {"samples before the count are ignored", "1,1\nlen=1\n2,2\n", {{2, 2}}, true, 0},
        {"no count at all", "5,100\n7,200\n", {}, false, 0},
        {"zero count completes at once", "len=0\ntcpmtu=1500&eof=x&", {}, true, 1500},
        {"negative count completes at once", "len=-4\n1,1\n", {}, true, 0},
        {"short report", "len=3\n1,10\n", {{1, 10}}, false, 0},
        {"junk lines are skipped", "len=1\nhello\n\n\n9,90\n", {{9, 90}}, true, 0},
        // A line over 39 characters is dropped whole, not read from its tail.
        {"over-long line", "len=1\n" + longLine + ",5\n3,30\n", {{3, 30}}, true, 0},
    };
    for (const Case& c : cases) {
        // Each body is fed whole, one byte at a time, and in 4-byte pieces; all three must give
        // the same samples, completion and mtu.
        for (size_t piece : {c.body.size(), size_t(1), size_t(4)}) {
            SCOPED_TRACE(std::string(c.name) + " piece " + std::to_string(piece));
            const HttpResult r = FeedHttp(c.body, piece);
            EXPECT_EQ(r.samples, c.samples);
            EXPECT_EQ(r.complete, c.complete);
            EXPECT_EQ(r.quality.mtu, c.mtu);
        }
    }
}

QualityMetrics ParseQuality(const std::string& text)
{
    QualityMetrics q;
    KeyValState state;
    // The key/value state must be reset before its first use.
    ResetKeyVal(&state);
    ProcessQualityKeyVals(&state, q, text.data(), static_cast<int>(text.size()));
    return q;
}

TEST(TcpQualityHostileValues, EventListSizeIsBounded)
{
    // A size the server made up must not allocate gigabytes.
    const QualityMetrics q = ParseQuality("detail.xsz=2000000000&detail.uxsz=99999999&eof=x&");
    // The requested sizes are capped at 10000 entries, and the times array is sized to match the
    // capacity.
    EXPECT_GT(q.retxEvents.capacity, 0);
    EXPECT_LE(q.retxEvents.capacity, 10000);
    EXPECT_LE(q.lossEvents.capacity, 10000);
    EXPECT_EQ(q.retxEvents.times.size(), static_cast<size_t>(q.retxEvents.capacity));

    const QualityMetrics small = ParseQuality("detail.xsz=3&eof=x&");
    EXPECT_EQ(small.retxEvents.capacity, 3);
}

TEST(TcpQualityHostileValues, SumsSaturate)
{
    const QualityMetrics a = ParseQuality("tcptxbretx=2147483647&tcprxpooo=-2147483648&detail.xsz=1&detail.xms=5&"
                                          "detail.xby=2000000000&eof=x&");
    QualityMetrics total;
    // Summing three copies saturates: 3 x INT_MAX stays INT_MAX and 3 x INT_MIN stays INT_MIN. The
    // event lists add up to a capacity of 3.
    ConsolidateQualityMetrics(total, {&a, &a, &a});
    EXPECT_EQ(total.bytesRetransmitted, INT_MAX);
    EXPECT_EQ(total.pktsOutOfOrder, INT_MIN);
    ASSERT_EQ(total.retxEvents.capacity, 3);
    EXPECT_EQ(total.retxEvents.times[0], 5);
    // The three events at time 5 sum to 3 x 2000000000, which saturates at INT_MAX.
    EXPECT_EQ(total.retxEvents.bytes[0], INT_MAX);
}

}  // namespace

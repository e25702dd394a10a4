// The capacity report's record and its summary and detail sections.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CorvaneAPI/Reports.h"
#include "CorvaneAPI/UdpCapacityReport.h"

namespace {

// The whole text of a section, as the sender would put it together.
std::string Section(ReportFormatter f, void* report)
{
    std::string text;
    // Calls the formatter with piece index 0, 1, 2, … and stops at the first negative return. The
    // cap of 10000 pieces ends the loop if a formatter never returns a negative value.
    for (int i = 0; i < 10000; ++i) {
        // The buffer is zeroed before each piece, and only the n bytes the formatter reports are
        // appended, so no bytes from an earlier piece leak into the text.
        char buffer[REPORT_SECTION_BUFFER] = {};
        int n = f(i, buffer, report);
        if (n < 0) break;
        text.append(buffer, size_t(n));
    }
    return text;
}

class CapacityReportTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(NewCapacityTestReport(&r), 0); }
    void TearDown() override
    {
        // GroupIdAndHandles releases the report itself and sets r to null, so this check prevents
        // a second release.
        if (r) {
            EXPECT_EQ(ReleaseCapacityTestReport(r), 0);
        }
    }
    void Downstream(int kbps, int qos, const std::vector<int>& targets, const std::vector<int>& achieved,
                    const std::vector<int>& losses)
    {
        // The downstream result reports 1200 kbit/s, the given qos, 150 packets of 1000 bytes and
        // the two data-time records. Without those records the detail sections stay empty, as
        // DetailSkippedWithoutDataTimes shows.
        ASSERT_EQ(ReportDownstreamCapacityResults32(r, kbps, qos, -1, -1, 150, 1000, times, 2), 0);
        ASSERT_EQ(ReportCapacityDetail(r, 0, targets.data(), achieved.data(), losses.data(), int(targets.size())), 0);
        // A rate limit of 150 here shows up in the summary as dmaxbandwidth=1200000.
        ASSERT_EQ(ReportCapacityDataRateLimit(r, 0, 150), 0);
    }

    CapacityTestReport* r = nullptr;
    _PktInfo times[2] = {{5, 1000}, {12, 1000}};
};

TEST_F(CapacityReportTest, DownloadOnlySummaryHasNoUpstreamGroup)
{
    Downstream(1200, 984, {800000}, {800000}, {0});
    ReportCapacityTestTarget(r, "127.0.0.1:8080");
    ReportCapacityTestSpecId(r, 42);
    std::string s = Section(FormatCapacitySummaryReport, r);
    // rfind from position 0 checks only for a prefix, so the summary must begin with these fields.
    EXPECT_EQ(s.rfind("plugin=capacity&src=act&", 0), 0u) << s;
    EXPECT_NE(s.find("&testto=127.0.0.1:8080&testspecid=42&"), std::string::npos) << s;
    const std::string fields = "&capacity.dcapacity=1200000&capacity.dpackets=150&capacity.dmaxbandwidth=1200000"
                               "&capacity.packetsize=1000&capacity.qos=98";
    // Guards the substr below, which would throw if the summary were shorter than the expected
    // tail.
    ASSERT_GE(s.size(), fields.size());
    EXPECT_EQ(s.substr(s.size() - fields.size()), fields);
    // Only the downstream direction was reported, so no upstream field and no upstream detail
    // section may appear.
    EXPECT_EQ(s.find("ucapacity"), std::string::npos);
    EXPECT_EQ(Section(FormatUdpCapDetailUtg, r), "");
    EXPECT_EQ(Section(FormatUdpCapDetailUls, r), "");
}

TEST_F(CapacityReportTest, QosAndPacketSizeFallBackToUpstream)
{
    struct Case {
        int downQos, upQos;
        const char* expected;
    } cases[] = {
        {984, -1, "&capacity.qos=98"},
        {-1, 955, "&capacity.qos=96"},
        {-1, -1, "&capacity.qos=0"},
        {995, 100, "&capacity.qos=100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // Resets between cases so that one case's downstream values cannot supply the next case's
        // qos.
        ResetCapacityTestReport(r);
        // A downstream kbps of -1 drops the dcapacity fields, so only the qos varies. For example,
        // 984 gives 98 and, with no downstream qos, upstream 955 gives 96. With both at -1 the qos
        // is 0, and downstream 995 wins over upstream 100 as 100.
        ReportDownstreamCapacityResults32(r, -1, c.downQos, -1, -1, -1, -1, nullptr, 0);
        // No upstream rate limit is reported, so umaxbandwidth is expected to be 0.
        ReportUpstreamCapacityResults32(r, 900, c.upQos, -1, -1, 113, 1000, nullptr, 0);
        std::string s = Section(FormatCapacitySummaryReport, r);
        EXPECT_EQ(s.find("dcapacity"), std::string::npos);
        EXPECT_NE(s.find("&capacity.ucapacity=900000&capacity.upackets=113&capacity.umaxbandwidth=0"
                         "&capacity.packetsize=1000" +
                         std::string(c.expected)),
                  std::string::npos)
            << s;
    }
}

TEST_F(CapacityReportTest, DetailListsOneValuePerStream)
{
    Downstream(1200, 984, {800000, 960000, 1000000}, {800000, -1, 999992}, {0, 250, -150});
    // Rates are reported in bits/s and listed in bytes/s: 800000 / 8 = 100000, and 999992 / 8 =
    // 124999.
    EXPECT_EQ(Section(FormatUdpCapDetailDtg, r), "&detail.packetsize=1000&detail.dtg=100000,120000,125000");
    // A stream without a reading is reported as 0, not as a wrapped rate.
    EXPECT_EQ(Section(FormatUdpCapDetailDac, r), "&detail.dac=100000,0,124999");
    // Losses are in units of 0.01 %, so 250 prints as 2.50, and the negative -150 prints as 0.00.
    EXPECT_EQ(Section(FormatUdpCapDetailDls, r), "&detail.dlo=0.00,2.50,0.00");
}

TEST_F(CapacityReportTest, DetailSkippedWithoutDataTimes)
{
    const int t[] = {800000}, a[] = {800000}, l[] = {0};
    ReportDownstreamCapacityResults32(r, 1200, 984, -1, -1, 150, 1000, nullptr, 0);
    ReportCapacityDetail(r, 0, t, a, l, 1);
    EXPECT_EQ(Section(FormatUdpCapDetailDtg, r), "");
    EXPECT_EQ(Section(FormatUdpCapDetailDac, r), "");
}

TEST_F(CapacityReportTest, BodyCountsWithoutASocket)
{
    Downstream(1200, 984, {800000, 960000}, {800000, 960000}, {0, 0});
    int summary = int(Section(FormatCapacitySummaryReport, r).size());
    int details =
        int((Section(FormatUdpCapDetailDtg, r) + Section(FormatUdpCapDetailDac, r) + Section(FormatUdpCapDetailDls, r))
                .size());
    // A null socket sends nothing but still returns the body length, which must cover the summary
    // and all three detail sections.
    int total = SendCapacityResults(nullptr, r);
    EXPECT_GE(total, summary + details);
    EXPECT_EQ(total, SendCapacityResults(nullptr, r));  // both passes give the same length
}

TEST_F(CapacityReportTest, GroupIdAndHandles)
{
    int group = 0;
    ASSERT_EQ(CapacityTestReportSetTestGroupId(r, 77), 0);
    ASSERT_EQ(CapacityTestReportGetTestGroupId(r, &group), 0);
    EXPECT_EQ(group, 77);
    CapacityTestReport* same = nullptr;
    EXPECT_EQ(GetCapacityReportFromHandle(r, &same), 0);
    EXPECT_EQ(same, r);
    const char reply[] = "mssid=12345&testid=78";
    // sizeof reply - 1 leaves out the terminating NUL. The reply sets the report id from mssid and
    // replaces the group id 77 with testid 78.
    DecodeCapacityTestId(reply, int(sizeof reply - 1), r, nullptr);
    EXPECT_EQ(r->reportId, 12345);
    ASSERT_EQ(CapacityTestReportGetTestGroupId(r, &group), 0);
    EXPECT_EQ(group, 78);
    ASSERT_EQ(ReleaseCapacityTestReport(r), 0);
    // After release the handle is refused with -3 and the formatter returns -1. Clearing r keeps
    // TearDown from releasing it again.
    EXPECT_EQ(CapacityTestReportGetTestGroupId(r, &group), -3);
    EXPECT_EQ(ReleaseCapacityTestReport(r), -3);
    EXPECT_EQ(FormatCapacitySummaryReport(0, nullptr, r), -1);
    r = nullptr;
}

}  // namespace

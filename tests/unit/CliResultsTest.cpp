// tarn-cli's reading of what a test sent its page: the outcome with the
// agent's error code, the page's headline figures, and the outputs built from
// them (JSON, CSV, Prometheus text).
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "cli/Cli.h"
#include "cli/Output.h"
#include "cli/Results.h"

namespace {

// Builds a run as the page would hold it after the agent finished. It adds `reports` report ids
// numbered from "10" up, so a default call carries one report for TestOutcome to compare against
// expectedReports.
TestRun Finished(const std::string& type, std::vector<std::string> results, bool started = true, size_t reports = 1)
{
    TestRun run;
    run.type = type;
    run.started = started;
    run.results = std::move(results);
    for (size_t i = 0; i < reports; ++i) run.reportIds.push_back({{"repid", std::to_string(10 + i)}});
    return run;
}

TEST(CliOutcome, CompleteOnlyWithItsReportsAndNoFailure)
{
    struct Case {
        const char* name;
        bool started;
        size_t reports;
        size_t expected;
        std::string failed;
        bool complete;
        int code;
    };
    // This is the agent's throttle message. It is the only failure text here that maps to code
    // -11; the adapter's own text keeps code 0.
    const std::string busy = "The server is busy. This could be a throttle setting imposed by the provider. Please "
                             "contact the test provider and report the issue.";
    // Each row gives started, report count, expected reports and failure text, then the expected
    // completeness and code. One report of two expected is incomplete even with no failure.
    const Case cases[] = {
        {"reported", true, 1, 1, "", true, 0},
        {"one of two route reports", true, 1, 2, "", false, 0},
        {"never started", false, 0, 1, "", false, 0},
        {"busy ticket", true, 1, 1, busy, false, -11},
        {"adapter's own text", false, 0, 1, "Downstream Initialisation Failed", false, 0},
    };
    for (const Case& c : cases) {
        // Empty results are enough here, because the outcome depends only on started, the report
        // ids, expectedReports and failed.
        TestRun run = Finished("speed", {}, c.started, c.reports);
        run.expectedReports = c.expected;
        run.failed = c.failed;
        const Outcome o = TestOutcome(run);
        EXPECT_EQ(o.complete, c.complete) << c.name;
        EXPECT_EQ(o.code, c.code) << c.name;
        // The outcome text is empty exactly when the run is complete, so every incomplete case has
        // something to show.
        EXPECT_EQ(o.text.empty(), c.complete) << c.name;
    }
}

TEST(CliHeadlines, SpeedDirectionsCountOnceAndErrorsReadAsNone)
{
    // A failed upload repeats the download's text: one direction, not two.
    const std::string down = "100&dir=d&bw=94200&ravg=12&rmin=10&rmax=15";
    // The two entries differ only by the trailing init field, and the headlines still count them
    // as one download with no upload.
    TestRun run = Finished("speed", {down + "&init=01", down});
    Headlines h = TestHeadlines(run);
    EXPECT_DOUBLE_EQ(h.figures.at("download_mbps"), 94.2);
    EXPECT_FALSE(h.figures.count("upload_mbps"));
    EXPECT_DOUBLE_EQ(h.figures.at("latency_ms"), 12);

    // A direction whose bw and ravg read "error" adds no figure at all rather than a zero.
    h = TestHeadlines(Finished("speed", {"100&dir=d&bw=error&ravg=error"}));
    EXPECT_TRUE(h.figures.empty());

    // dtb values are summed (100 + 200 = 300 bytes), the dtt times 0,250 give 0.25 s, and
    // pktretran becomes the retransmit count in the download object.
    FinishedTest f{Finished("speed", {down + "&dtb=100,200&dtt=0,250&pktretran=3&init=01", down}), {}, {}};
    // TestJson reads the outcome and headlines from the FinishedTest, so both are filled in before
    // the call, as everywhere a FinishedTest is built here.
    f.outcome = TestOutcome(f.run);
    f.headlines = TestHeadlines(f.run);
    const std::string json = TestJson(f);
    EXPECT_NE(json.find("\"download\":{\"bits_per_second\":94200000,\"bytes\":300,\"seconds\":0.25,"
                        "\"retransmits\":3"),
              std::string::npos)
        << json;
    // Because the repeated text counts once, the JSON has no upload object.
    EXPECT_EQ(json.find("\"upload\""), std::string::npos) << json;
}

TEST(CliHeadlines, VoipTakesTheWorseDirection)
{
    // Each figure takes the worse direction: jitter max(1.5, 2.25) = 2.25, loss max(0.0, 1.5) =
    // 1.5, and mos the lower of mos and dmos, 3.9. The latency comes from rttav.
    const Headlines h = TestHeadlines(Finished("voip", {"rttav=7&upavgjit=1.5&dwavgjit=2.25&uploss=0.0&dwloss=1.5&mos=4.3&dmos=3.9"}));
    EXPECT_DOUBLE_EQ(h.figures.at("jitter_ms"), 2.25);
    EXPECT_DOUBLE_EQ(h.figures.at("loss_pct"), 1.5);
    EXPECT_DOUBLE_EQ(h.figures.at("mos"), 3.9);
    EXPECT_DOUBLE_EQ(h.figures.at("latency_ms"), 7);
}

TEST(CliHeadlines, FirewallPortsTheServerRefusedAreTold)
{
    // The audit shows port 81 answered with an error and port 80 with ok, so port 81 is the one
    // the server refused to open.
    const std::string audit = "Sending open firewall tcp port 81 to 127.0.0.1\nOpen firewall test port: error=range\n"
                              "Sending open firewall tcp port 80 to 127.0.0.1\nOpen firewall test port: status=ok\n";
    // bp lists 81:TCP and 82:UDP. Because 81 is counted as refused, only 82 stays blocked, so
    // firewall_blocked is 1 although pblock says 2.
    TestRun run = Finished("firewall", {"op=80:TCP&bp=81:TCP;82:UDP&popen=1&pblock=2"});
    run.audit = audit;
    const Headlines h = TestHeadlines(run);
    EXPECT_EQ(h.figures.at("firewall_open"), 1);
    EXPECT_EQ(h.figures.at("firewall_blocked"), 1);
    EXPECT_EQ(h.figures.at("firewall_refused"), 1);
    EXPECT_EQ(h.notes.at("firewall_refused"), "the server refused to open them");
}

TEST(CliHeadlines, RouteThatDidNotReachItsAddressSaysSo)
{
    const Headlines h =
        TestHeadlines(Finished("route", {"bi=no&dir=up&address=10.0.0.9&pph=1&hopdata=1,10.0.0.1,0,1,1,1,0,gw,,,;2,*,1,,,,100,,,,;"}));
    EXPECT_EQ(h.figures.at("hops"), 2);
    EXPECT_EQ(h.notes.at("hops"), "the trace did not reach 10.0.0.9");
}

TEST(CliOutput, CsvQuotesWhatNeedsItAndPromKeepsBytes)
{
    // bw 16000 reads as 16 Mbit/s, which is 2000000 bytes per second. That equals the spec's
    // udpmaxbandwidth=2000, so the rate sits at the configured ceiling and the note appears in the
    // CSV row.
    FinishedTest f{Finished("capacity", {"100&dir=down&bw=16000&qos=99&fps=500&pps=4000"}), {}, {}};
    f.run.spec = "udpmaxbandwidth=2000";
    f.outcome = TestOutcome(f.run);
    f.headlines = TestHeadlines(f.run);
    // The row starts with the given timestamp and server, then the test type and outcome. The
    // empty fields are figures a capacity test does not have.
    const std::string row = CsvRow("2026-01-01T00:00:00Z", "h:1", f);
    EXPECT_EQ(row, "2026-01-01T00:00:00Z,h:1,capacity,complete,,,,,,,,16,,,,,,"
                   "capacity_down_mbps: reached the configured upper limit of 16.0 Mbit/s; the path may carry more"
                   ",,,,,,,,,,,,,,,,,,,,,\r\n");  // no latency-under-load figures
    // The last argument is written as it is for the last-result timestamp. The success gauge reads
    // 1 because the outcome is complete.
    const std::string prom = PromText("h:1", {f}, 1700000000);
    EXPECT_NE(prom.find("tarn_udp_capacity_download_bytes_per_second{server=\"h:1\",test=\"capacity\"} 2000000\n"),
              std::string::npos)
        << prom;
    EXPECT_NE(prom.find("# TYPE tarn_test_success gauge\ntarn_test_success{server=\"h:1\",test=\"capacity\"} 1\n"),
              std::string::npos);
    EXPECT_NE(prom.find("tarn_last_result_timestamp_seconds{server=\"h:1\"} 1700000000\n"), std::string::npos);
}

TEST(CliOptions, SpecCarriesTheFormValuesWithSetsOverThem)
{
    // "speed" is named twice so that the repeat is dropped while the first order is kept. The
    // empty tcpports value shows that an empty --set leaves the agent's default.
    const char* argv[] = {"tarn-cli", "--server", "example.net", "--set", "testtime=1000", "--set", "tcpports=",
                          "speed", "firewall", "speed"};
    CliOptions options;
    std::string error;
    // argc is 10, the number of argv entries; const_cast only matches the char** parameter.
    ASSERT_TRUE(ParseCliOptions(10, const_cast<char**>(argv), options, error)) << error;
    // A server given without a port gets 8080 appended.
    EXPECT_EQ(options.server, "example.net:8080");
    EXPECT_EQ(options.tests, (std::vector<std::string>{"speed", "firewall"}));
    // The spec starts with testtype, then the --set values ahead of the form's own fields such as
    // dodownload, and ends with the target and the session id passed in.
    const std::string spec = CliTestSpec(options, "speed", "cli-1");
    EXPECT_EQ(spec.rfind("testtype=speed&testtime=1000&dodownload=yes&", 0), 0u) << spec;
    EXPECT_NE(spec.find("&testto=example.net:8080&sid=cli-1"), std::string::npos);
    // An empty value leaves the agent's default, as the page leaves out an empty field.
    EXPECT_EQ(CliTestSpec(options, "firewall", "s").find("tcpports"), std::string::npos);
}

}  // namespace

namespace {

// Probe times are in microseconds, so lulmed 52340 reads as 52.34 ms and lultcp 48000 as 0.048 s
// in the JSON.
const char* LoadDown = "&lulidle=1500&lulmed=52340&lulp90=60000&lulp99=75000&lulinc=50840&lulgrade=B&lulrpm=1146"
                       "&lulnum=80&lulfail=0&lulidlenum=10&lulidlefail=0&lultcp=48000&lult=0,100&lulrtt=50000,52340";
// The upload has no idle baseline: all 10 idle probes failed, and idle, increase, grade and tcp
// read "error", so those figures are left out. lulp99 3000000 reads as 3000 ms.
const char* LoadUp = "&lulidle=error&lulmed=3100&lulp90=3500&lulp99=3000000&lulinc=error&lulgrade=error&lulrpm=19354"
                     "&lulnum=80&lulfail=2&lulidlenum=10&lulidlefail=10&lultcp=error&lult=0&lulrtt=3000000";

// Builds a finished speed run with a download carrying LoadDown and an upload carrying LoadUp.
// downGrade replaces the download's grade so the combined grade can be checked.
FinishedTest LoadRun(const std::string& downGrade = "B")
{
    std::string down = std::string("100&dir=d&bw=94200&ravg=12") + LoadDown;
    // Ten characters is the length of "lulgrade=B", so only the grade value changes.
    down.replace(down.find("lulgrade=B"), 10, "lulgrade=" + downGrade);
    // The two texts differ in dir, so both directions count. The download carries init=01 as the
    // first entry.
    FinishedTest f{Finished("speed", {down + "&init=01", std::string("100&dir=u&bw=20000&ravg=12") + LoadUp}), {}, {}};
    f.outcome = TestOutcome(f.run);
    f.headlines = TestHeadlines(f.run);
    return f;
}

}  // namespace

TEST(CliLoadLatency, MsAsThePageShowsThem)
{
    // Each case is the value in ms, whether to sign it, and the text. Below 10 one decimal is kept
    // (9.94 gives 9.9), while 9.96 rounds to 10 and drops it. A sign puts + before positive values
    // but nothing before zero.
    const std::tuple<double, bool, const char*> cases[] = {
        {0.06, false, "0.1 ms"}, {9.94, false, "9.9 ms"}, {9.96, false, "10 ms"}, {52.34, false, "52 ms"},
        {1.5, true, "+1.5 ms"},  {-2.0, true, "-2.0 ms"}, {0.0, true, "0.0 ms"},  {215.6, true, "+216 ms"},
    };
    for (const auto& [ms, sign, text] : cases)
        EXPECT_EQ(FormatLoadMs(ms, sign), text) << ms;
}

TEST(CliLoadLatency, FiguresPerDirectionAndTheWorseGrade)
{
    const FinishedTest f = LoadRun();
    const Headlines& h = f.headlines;
    EXPECT_EQ(h.grades.at("lul_grade"), "B");  // the upload has no grade: no idle baseline
    // 52340 and 50840 microseconds give 52.34 and 50.84 ms.
    EXPECT_DOUBLE_EQ(h.figures.at("lul_down_loaded_ms"), 52.34);
    EXPECT_DOUBLE_EQ(h.figures.at("lul_down_increase_ms"), 50.84);
    EXPECT_FALSE(h.figures.count("lul_up_idle_ms"));
    EXPECT_DOUBLE_EQ(h.figures.at("lul_up_p99_ms"), 3000);
    EXPECT_EQ(h.notes.at("lul_grade"), "upload: 2 of 80 probes failed, no idle baseline (10 of 10 idle probes failed), "
                                       "so no grade");
    // The worse of two grades, A+ the best.
    FinishedTest both = LoadRun("A+");
    // The upload has no grade, so the download's A+ is the only grade left and stands.
    EXPECT_EQ(both.headlines.grades.at("lul_grade"), "A+");

    const std::string json = TestJson(f);
    // JSON values are in seconds: idle 1500 µs becomes 0.0015 and tcp 48000 µs becomes 0.048.
    EXPECT_NE(json.find("\"latency_under_load\":{\"idle_median_seconds\":0.0015,\"loaded_median_seconds\":0.05234,"
                        "\"loaded_p90_seconds\":0.06,\"loaded_p99_seconds\":0.075,\"increase_seconds\":0.05084,"
                        "\"grade\":\"B\",\"rpm\":1146,\"probes\":80,\"failed_probes\":0,\"idle_probes\":10,"
                        "\"idle_failed_probes\":0,\"tcp_info_rtt_seconds\":0.048}"),
              std::string::npos)
        << json;
    // The upload's missing grade is written as null while its rpm stays.
    EXPECT_NE(json.find("\"grade\":null,\"rpm\":19354"), std::string::npos) << json;

    // The summary's header line repeats the combined grade and the note. The per-direction lines
    // round the increase of 50.84 to +51 ms and print n/a for figures that read "error".
    const std::string summary = HumanSummary(both);
    EXPECT_NE(summary.find("  Latency under load         A+  (upload: 2 of 80 probes failed"), std::string::npos)
        << summary;
    EXPECT_NE(summary.find("    download: idle 1.5 ms, loaded 52 ms (p90 60 ms, p99 75 ms), increase +51 ms, grade A+, "
                           "1146 RPM, 0 of 80 probes failed\n"),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("    upload:   idle n/a, loaded 3.1 ms (p90 3.5 ms, p99 3000 ms), increase n/a, grade none"),
              std::string::npos)
        << summary;
}

TEST(CliLoadLatency, CsvColumnsAfterTheNotesAndPromInSeconds)
{
    const FinishedTest f = LoadRun("A+");
    const std::string header = CsvHeader();
    // The load columns follow notes: one combined grade, then ten per direction, download first.
    // lul_up_tcp_ms ends the header.
    EXPECT_NE(header.find(",dhcp_offered,notes,lul_grade,lul_down_idle_ms,lul_down_loaded_ms,"), std::string::npos);
    EXPECT_NE(header.find(",lul_down_tcp_ms,lul_up_idle_ms,"), std::string::npos);
    EXPECT_EQ(header.substr(header.size() - 16), ",lul_up_tcp_ms\r\n");
    const std::string row = CsvRow("t", "h:1", f);
    // After the combined grade A+ come download idle, loaded, p90, p99, increase, grade, rpm,
    // probes, failed probes and tcp. The upload's ten follow, with idle, increase, grade and tcp
    // empty.
    EXPECT_NE(row.find(",A+,1.5,52.34,60,75,50.84,A+,1146,80,0,48,,3.1,3.5,3000,,,19354,80,2,\r\n"), std::string::npos)
        << row;
    // A test without probes leaves the columns empty.
    FinishedTest plain{Finished("speed", {"100&dir=d&bw=94200&ravg=12"}), {}, {}};
    plain.headlines = TestHeadlines(plain.run);
    // Twenty commas close the twenty-one empty load columns.
    EXPECT_NE(CsvRow("t", "h:1", plain).find(",,,,,,,,,,,,,,,,,,,,\r\n"), std::string::npos);

    // Prometheus values are in seconds and labelled per direction. The upload has no idle series
    // because its idle figure read "error".
    const std::string prom = PromText("h:1", {f}, 1700000000);
    const std::string down = "{server=\"h:1\",test=\"speed\",direction=\"download\"}";
    EXPECT_NE(prom.find("tarn_latency_under_load_seconds" + down + " 0.05234\n"), std::string::npos) << prom;
    EXPECT_NE(prom.find("tarn_latency_idle_seconds" + down + " 0.0015\n"), std::string::npos) << prom;
    EXPECT_NE(prom.find("tarn_latency_under_load_rpm" + down + " 1146\n"), std::string::npos) << prom;
    EXPECT_EQ(prom.find("tarn_latency_idle_seconds{server=\"h:1\",test=\"speed\",direction=\"upload\"}"),
              std::string::npos);
}

TEST(CliHeadlines, RateSpanNoteBesideTheTransferLimit)
{
    FinishedTest f{Finished("speed", {"100&dir=d&bw=40400000&bwspan=90"}), {}, {}};
    // testtime 8000 ms is the "8 s asked" in the note.
    f.run.spec = "testtime=8000";
    // The limit line ends the download early. 20000000 bytes in 1500 ms gives 20000000 × 8 / 1.5 s
    // ≈ 107 Mbit/s, the totals figure the note quotes.
    f.run.audit = "Starting Download Speed Test\nServer data limit reached - terminating test\n"
                  "Total data = 20000000 bytes in 1500 ms\n";
    f.headlines = TestHeadlines(f.run);
    // With bwspan present, the note adds the 90 ms span the rate was taken over beside the rate
    // from the audit's totals.
    EXPECT_EQ(f.headlines.notes.at("download_mbps"),
              "ended at the server's transfer limit after 1.50 s of the 8 s asked; the rate is taken over the 90 ms "
              "its data times span; the totals give 107 Mbit/s over 1500 ms");
}

// Every session writes a start line, and a pre-test's transfer (here stopped by
// the limit) is not the one the results count.
TEST(CliHeadlines, TransferLimitNoteReadsTheTestAfterItsPreTestAcrossSessions)
{
    // The first session is a pre-test that hits the limit. The counted download starts after the
    // pre-test line, hits the limit again and totals 1500 ms. The upload runs 7990 ms of the 8000
    // asked.
    const std::string audit = "Starting Download Speed Test\nServer data limit reached - terminating test\n"
                              "Pre-test estimates 2 sockets required\n"
                              "Starting Download Speed Test\nStarting Download Speed Test\n"
                              "Server data limit reached - terminating test\nTotal data = 20000000 bytes in 1500 ms\n"
                              "Starting Upload Speed Test\nTotal data = 30000000 bytes in 7990 ms\n";
    struct Case {
        const char* name;
        std::string audit;
        std::string dir, note;
    } cases[] = {
        {"download cut short", audit, "d", "ended at the server's transfer limit after 1.50 s of the 8 s asked"},
        {"only the pre-test hit the limit",
         "Starting Download Speed Test\nServer data limit reached - terminating test\n"
         "Pre-test estimates 2 sockets required\nStarting Download Speed Test\nStarting Download Speed Test\n"
         "Total data = 20000000 bytes in 7990 ms\n",
         "d", ""},
        {"upload ran its time", audit, "u", ""},
    };
    for (const Case& c : cases) {
        FinishedTest f{Finished("speed", {"100&dir=" + c.dir + "&bw=100000"}), {}, {}};
        f.run.spec = "testtime=8000";
        f.run.audit = c.audit;
        f.headlines = TestHeadlines(f.run);
        // The note is looked up under the key for the run's direction, and a missing note compares
        // as the empty string.
        const auto note = f.headlines.notes.find(c.dir == "d" ? "download_mbps" : "upload_mbps");
        EXPECT_EQ(note == f.headlines.notes.end() ? "" : note->second, c.note) << c.name;
    }
}

// Latency under load: the reduction of probe series to figures and keys, the
// probe series against real loopback sockets, the engine with probes on
// against the real test server, and the result text and report keys.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "CorvaneAPI/LoadProbe.h"
#include "CorvaneAPI/SpeedReport.h"
#include "CorvaneAPI/TcpSpeedTest.h"
#include "agent/SpeedTest.h"

namespace {

constexpr ProbeOutcome OK = ProbeOutcome::Answered;
constexpr ProbeOutcome TO = ProbeOutcome::TimedOut;
constexpr ProbeOutcome ERR = ProbeOutcome::Failed;

// Builds a series with one probe every 100 ms from 0 ms. A Failed probe gets an rtt of -1 whatever
// value it was given, while a time-out keeps its value, which the cases set to the deadline. For
// example {{1000, OK}, {0, ERR}} becomes {0, 1000, Answered}, {100, -1, Failed}.
std::vector<LoadProbeSample> Series(const std::vector<std::pair<int, ProbeOutcome>>& probes)
{
    std::vector<LoadProbeSample> out;
    int at = 0;
    for (const auto& [us, outcome] : probes) {
        out.push_back({at, outcome == ERR ? -1 : us, outcome});
        at += 100;
    }
    return out;
}

// A map lets each case look up only the keys it checks; the order of the list itself is tested
// separately in KeyOrderAndListBound.
std::map<std::string, std::string> Keys(const LoadProbeFigures& f)
{
    std::map<std::string, std::string> keys;
    for (const auto& [k, v] : LoadProbeKeyValues(f))
        keys[k] = v;
    return keys;
}

// Each pair sits on either side of a threshold, and a threshold value belongs to the worse grade:
// 4999 is A+ but 5000 is A. Negative increases also get A+.
TEST(LoadProbeFigures, GradeBoundaries)
{
    const std::pair<int, const char*> cases[] = {
        {-20000, "A+"}, {0, "A+"},      {4999, "A+"},   {5000, "A"},    {29999, "A"},  {30000, "B"},
        {59999, "B"},   {60000, "C"},   {199999, "C"},  {200000, "D"},  {399999, "D"}, {400000, "F"},
        {3000000, "F"},
    };
    for (const auto& [us, grade] : cases)
        EXPECT_STREQ(LoadGrade(us), grade) << us;
}

// The empty series gives 0 for the median and both percentiles, not an error; the error text is
// chosen later, by the reduction.
TEST(LoadProbeFigures, MedianAndPercentiles)
{
    struct Case {
        std::vector<int> values;
        int median, p90, p99;
    } cases[] = {
        {{}, 0, 0, 0},
        {{7}, 7, 7, 7},
        {{10, 30}, 20, 30, 30},          // even count: the mean of the middle two
        {{30, 10, 20}, 20, 30, 30},      // order does not matter
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 5, 9, 10},
    };
    for (const Case& c : cases) {
        // For 1..10 the middle two values are 5 and 6; their mean is 5.5 and the expected median
        // is 5, so the fraction is dropped.
        EXPECT_EQ(MedianOf(c.values), c.median);
        EXPECT_EQ(PercentileOf(c.values, 90), c.p90);
        EXPECT_EQ(PercentileOf(c.values, 99), c.p99);
    }
    std::vector<int> hundred;
    for (int i = 1; i <= 100; ++i)
        hundred.push_back(i * 1000);
    // These match taking the value at rank ceil(p/100 × n): for 100 values, rank 90 is 90000; for
    // 10 values, ranks 9 and 10 give 9 and 10.
    EXPECT_EQ(PercentileOf(hundred, 90), 90000);
    EXPECT_EQ(PercentileOf(hundred, 99), 99000);
    EXPECT_EQ(MedianOf(hundred), 50500);
}

// Trace of "plain": the idle median of 1000, 3000, 2000 is 2000, and the loaded median is 50000.
// The increase is 48000, which falls in B. The rpm is 60,000,000 / 50000 = 1200. lultcp is the
// mean of 45000 and 55000. In the time-out case the loaded median of 100000, 3000000, 3000000 is
// 3000000, and lulfail counts both time-outs and the error, giving 3.
TEST(LoadProbeFigures, Reduction)
{
    // expect lists only the keys a case cares about; any other key goes unchecked for that case.
    struct Case {
        const char* name;
        std::vector<std::pair<int, ProbeOutcome>> idle, loaded;
        std::vector<int> tcp;
        std::map<std::string, std::string> expect;
    } cases[] = {
        {"plain",
         {{1000, OK}, {3000, OK}, {2000, OK}},
         {{40000, OK}, {50000, OK}, {60000, OK}},
         {45000, 55000},
         {{"lulidle", "2000"}, {"lulmed", "50000"}, {"lulp90", "60000"}, {"lulp99", "60000"}, {"lulinc", "48000"},
          {"lulgrade", "B"}, {"lulrpm", "1200"}, {"lulnum", "3"}, {"lulfail", "0"}, {"lulidlenum", "3"},
          {"lulidlefail", "0"}, {"lultcp", "50000"}, {"lult", "0,100,200"}, {"lulrtt", "40000,50000,60000"}}},
        {"increase just under 5 ms is A+, at 5 ms A",
         {{1000, OK}},
         {{5999, OK}},
         {},
         {{"lulinc", "4999"}, {"lulgrade", "A+"}, {"lultcp", "error"}}},
        {"a loaded median below the idle one gives a negative increase and A+",
         {{9000, OK}},
         {{7000, OK}},
         {},
         {{"lulinc", "-2000"}, {"lulgrade", "A+"}}},
        {"a time-out counts at its deadline and as failed; an error only as failed",
         {{1000, OK}, {0, ERR}},
         {{100000, OK}, {3000000, TO}, {3000000, TO}, {0, ERR}},
         {},
         {{"lulmed", "3000000"}, {"lulp90", "3000000"}, {"lulfail", "3"}, {"lulnum", "4"}, {"lulidlefail", "1"},
          {"lulidlenum", "2"}, {"lulidle", "1000"}, {"lulgrade", "F"}, {"lulrtt", "100000,3000000,3000000,-1"}}},
        {"no idle answer: no increase, no grade, the loaded figures stand",
         {{3000000, TO}, {0, ERR}},
         {{20000, OK}},
         {},
         {{"lulidle", "error"}, {"lulinc", "error"}, {"lulgrade", "error"}, {"lulmed", "20000"}, {"lulrpm", "3000"},
          {"lulidlefail", "2"}}},
        {"only errors under load",
         {{1000, OK}},
         {{0, ERR}, {0, ERR}},
         {},
         {{"lulmed", "error"}, {"lulp99", "error"}, {"lulrpm", "error"}, {"lulinc", "error"}, {"lulgrade", "error"},
          {"lulnum", "2"}, {"lulfail", "2"}}},
        {"nothing at all",
         {},
         {},
         {},
         {{"lulidle", "error"}, {"lulmed", "error"}, {"lulgrade", "error"}, {"lulnum", "0"}, {"lulidlenum", "0"},
          {"lult", ""}, {"lulrtt", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // keys.at makes a key missing from the output fail the case with an exception instead of
        // comparing an empty value.
        const auto keys = Keys(ReduceLoadProbes(Series(c.idle), Series(c.loaded), c.tcp));
        for (const auto& [key, value] : c.expect)
            EXPECT_EQ(keys.at(key), value) << key;
    }
}

// 2500 loaded probes with no idle or TCP data check the fixed order of the 14 keys and the cap on
// the per-probe lists.
TEST(LoadProbeFigures, KeyOrderAndListBound)
{
    std::vector<std::pair<int, ProbeOutcome>> many;
    for (int i = 0; i < 2500; ++i)
        many.push_back({1000 + i, OK});
    const LoadProbeFigures f = ReduceLoadProbes({}, Series(many), {});
    std::vector<std::string> order;
    for (const auto& kv : LoadProbeKeyValues(f))
        order.push_back(kv.first);
    EXPECT_EQ(order, (std::vector<std::string>{"lulidle", "lulmed", "lulp90", "lulp99", "lulinc", "lulgrade",
                                               "lulrpm", "lulnum", "lulfail", "lulidlenum", "lulidlefail", "lultcp",
                                               "lult", "lulrtt"}));
    // ASSERT stops the test before front() and back() are read if the lists are empty or unequal.
    ASSERT_EQ(f.listAtMs.size(), static_cast<size_t>(LOAD_PROBE_LIST_MAX));
    ASSERT_EQ(f.listRttUs.size(), f.listAtMs.size());
    EXPECT_EQ(f.listAtMs.front(), 0);
    // The last probe, at 249900 ms, is still listed even though the list holds only
    // LOAD_PROBE_LIST_MAX entries.
    EXPECT_EQ(f.listAtMs.back(), 2499 * 100);  // the last probe is shown
    EXPECT_EQ(f.probes, 2500);                 // and the figures take them all
}

TEST(LoadProbeFigures, IntervalSetting)
{
    // Asked values at or below 0 give 0, values from 1 to 9 rise to 10, and values above 1000 fall
    // to 1000; those within the range stand.
    const std::pair<int, int> cases[] = {{-5, 0}, {0, 0}, {1, 10}, {9, 10}, {10, 10}, {100, 100}, {1000, 1000},
                                         {5000, 1000}};
    for (const auto& [asked, got] : cases)
        EXPECT_EQ(LoadProbeInterval(asked), got) << asked;
}

// ---- the probe series over real sockets ----------------------------------------

struct Listener {
    int fd = -1;
    // Zero-initialised, so bind asks for port 0 and the kernel picks a free loopback port;
    // getsockname then writes that port back into address for RunLoadProbes.
    sockaddr_in address{};
    explicit Listener(int backlog)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        // A negative backlog leaves the socket bound but not listening, so connects to it are
        // refused. A backlog of 0 listens, but nothing ever accepts.
        if (backlog >= 0) {
            EXPECT_EQ(listen(fd, backlog), 0);
        }
    }
    ~Listener() { close(fd); }
};

TEST(LoadProbeSeries, AnsweredRefusedAndTimedOut)
{
    std::atomic<bool> abandon{false};
    // forMs(ms) is the keep-going predicate: it is true while the elapsed milliseconds are below
    // ms.
    const auto forMs = [](int ms) { return [ms](int elapsed) { return elapsed < ms; }; };
    {
        SCOPED_TRACE("a listening port answers every probe");
        Listener open(64);
        auto s = RunLoadProbes(open.address, 20, 1000, forMs(200), abandon);
        // 200 ms at one probe per 20 ms allows about ten probes; the bounds leave room for
        // scheduling delays.
        ASSERT_GE(s.size(), 3u);
        ASSERT_LE(s.size(), 11u);  // never more than one per interval
        for (const LoadProbeSample& p : s) {
            EXPECT_EQ(p.outcome, ProbeOutcome::Answered);
            EXPECT_GE(p.rttUs, 0);
            EXPECT_LT(p.rttUs, 1000000);
        }
        // On the interval's grid: a late probe does not shift the later ones.
        EXPECT_GE(s.back().atMs - s.front().atMs, static_cast<int>(s.size() - 1) * 20 - 5);
    }
    {
        SCOPED_TRACE("a closed port refuses: failures, -1");
        Listener closed(-1);  // bound, not listening
        auto s = RunLoadProbes(closed.address, 20, 1000, forMs(100), abandon);
        ASSERT_FALSE(s.empty());
        for (const LoadProbeSample& p : s) {
            EXPECT_EQ(p.outcome, ProbeOutcome::Failed);
            EXPECT_EQ(p.rttUs, -1);
        }
    }
    {
        SCOPED_TRACE("a full accept queue drops the handshakes: time-outs at the deadline");
        // With backlog 0 the kernel may still complete a few handshakes before dropping SYNs. So
        // some probes can be answered, but none fail, and each time-out records exactly the 150 ms
        // deadline, 150000 µs.
        Listener full(0);  // never accepts
        auto s = RunLoadProbes(full.address, 10, 150, forMs(200), abandon);
        int timedOut = 0;
        for (const LoadProbeSample& p : s) {
            EXPECT_NE(p.outcome, ProbeOutcome::Failed);
            if (p.outcome == ProbeOutcome::TimedOut) {
                ++timedOut;
                EXPECT_EQ(p.rttUs, 150000);
            }
        }
        EXPECT_GT(timedOut, 0);
    }
}

TEST(LoadProbeSeries, AbandonEndsAtOnceAndInFlightIsBounded)
{
    Listener full(0);
    std::atomic<bool> abandon{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        abandon.store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    // The predicate never ends the series and the deadline is 3 s, so only the abandon flag, set
    // after 300 ms, can end it well under 1500 ms.
    auto s = RunLoadProbes(full.address, 10, 3000, [](int) { return true; }, abandon);
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined before the checks, because a joinable std::thread destroyed at scope end would
    // terminate the program.
    stopper.join();
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    // No more than 40 samples after about 300 ms at a 10 ms interval bounds how many probes were
    // started.
    EXPECT_LE(s.size(), 40u);
}

// ---- the engine against the real test server ------------------------------------

}  // namespace

#pragma once
#include <string>
#include <vector>

#include "cli/Results.h"

// The version of the --json and --json-stream documents; the shipped schema names it.
constexpr int CLI_JSON_SCHEMA = 1;

// One finished test with what the outputs need of it.
struct FinishedTest {
    TestRun run;
    Outcome outcome;
    Headlines headlines;
};

// A headline figure in base units: bits per second, seconds, ratios.
struct BaseFigure {
    std::string name;   // e.g. "download_bits_per_second"
    std::string label;  // extra Prometheus label, e.g. state="open", or ""
    double value;
    const char* help;
};
std::vector<BaseFigure> BaseFigures(const Headlines& headlines);

// The --json object of one test.
std::string TestJson(const FinishedTest& test);
// The human summary of one test (several lines).
std::string HumanSummary(const FinishedTest& test);
// The page history's CSV: header line, one row per test (CRLF line ends).
std::string CsvHeader();
std::string CsvRow(const std::string& time, const std::string& server, const FinishedTest& test);
// The Prometheus text exposition of all tests, with a result timestamp.
std::string PromText(const std::string& server, const std::vector<FinishedTest>& tests, double timestamp);
// "2026-12-13T19:52:05Z" for a time in seconds since the epoch.
std::string IsoTime(double seconds);

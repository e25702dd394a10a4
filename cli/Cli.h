#pragma once
#include <cstdio>
#include <map>
#include <string>
#include <vector>

// Exit status of tarn-cli.
enum CliExit {
    CLI_PASSED = 0,
    CLI_TEST_FAILED = 1,
    CLI_USAGE = 2,
    CLI_UNREACHABLE = 3,
};

struct CliOptions {
    std::string server = "127.0.0.1:8080";
    std::vector<std::string> tests;             // in the order they run
    std::map<std::string, std::string> sets;    // --set KEY=VALUE
    std::vector<std::string> setOrder;
    bool json = false;
    bool jsonStream = false;
    bool csv = false;
    std::string promFile;
    bool help = false;
    bool version = false;
};

// Reads the command line; false with a message naming the fault.
bool ParseCliOptions(int argc, char** argv, CliOptions& options, std::string& error);
// The test specification sent for a test: the form's values with --set over them.
std::string CliTestSpec(const CliOptions& options, const std::string& test, const std::string& sid);
std::string CliUsage();

// The whole program; results go to out, progress and messages to err.
int RunCli(int argc, char** argv, FILE* out, FILE* err);

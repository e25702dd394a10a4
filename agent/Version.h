#pragma once
// The agent's version, the one place it is written: major 5, minor 60, build 56001.
constexpr int AgentMajorVersion = 5;
constexpr int AgentMinorVersion = 60;
constexpr int AgentBuildNumber = 56001;

#include <atomic>

// Version range last sent by the page (09/249) and its verdict, read by 09/550;
// the tests' audit headers carry curVer and buildNum as that check left them.
extern std::atomic<int> kelmmin;
extern std::atomic<int> kelmmax;
extern std::atomic<int> curVer;
extern std::atomic<int> buildNum;
extern std::atomic<bool> tarn_valid;

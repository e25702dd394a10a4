#pragma once
// The agent's version, the one place it is written: major 5, minor 60, build 56001.
constexpr int AgentMajorVersion = 5;
constexpr int AgentMinorVersion = 60;
constexpr int AgentBuildNumber = 56001;

#include "agent/Version.h"

std::atomic<int> kelmmin{0};
std::atomic<int> kelmmax{0};
std::atomic<int> curVer{0};
std::atomic<int> buildNum{0};
std::atomic<bool> tarn_valid{false};

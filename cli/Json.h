#pragma once
#include <string>
#include <utility>
#include <vector>

// Rendered JSON values, put together from the leaves up.
namespace Json {
std::string Str(const std::string& text);
std::string Num(double value);  // null when not finite
std::string Int(long long value);
std::string Bool(bool value);
inline std::string Null()
{
    return "null";
}
using Members = std::vector<std::pair<std::string, std::string>>;
std::string Object(const Members& members);
std::string Array(const std::vector<std::string>& items);
}  // namespace Json

/*
 * Builds JSON text from parts that are already rendered. Str, Num, Int and Bool make the leaves.
 * Object and Array join what they are given without checking it, so a caller renders the leaves
 * first and wraps them last. Object escapes only the keys.
 */
#include "cli/Json.h"

#include <cmath>
#include <cstdio>

namespace Json {

std::string Str(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                // Bytes from the server are not known to be UTF-8: each stands for itself.
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string Num(double value)
{
    // Infinity and NaN have no JSON form, so they become null.
    if (!std::isfinite(value)) return "null";
    // A negative zero passes the floor test and prints as 0 rather than -0; 2.5 falls through to
    // %.15g and prints as 2.5.
    if (value == std::floor(value) && std::fabs(value) < 1e15) return Int(static_cast<long long>(value));
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

std::string Int(long long value)
{
    return std::to_string(value);
}

std::string Bool(bool value)
{
    return value ? "true" : "false";
}

std::string Object(const Members& members)
{
    std::string out = "{";
    for (size_t i = 0; i < members.size(); ++i) {
        if (i) out += ",";
        out += Str(members[i].first) + ":" + members[i].second;
    }
    return out + "}";
}

std::string Array(const std::vector<std::string>& items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ",";
        out += items[i];
    }
    return out + "]";
}

}  // namespace Json

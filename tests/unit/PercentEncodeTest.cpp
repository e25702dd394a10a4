// The one percent-encoder and the three safe sets the wire needs: report
// values, the request line's path, and paths the page asks us to relay. Each
// row pins the bytes a call site sends.
#include <gtest/gtest.h>

#include <string>

#include "CorvaneAPI/Utils.h"

namespace {

struct EncodeCase {
    std::string in;
    std::string value;  // KeepInQueryValue
    std::string path;   // KeepInPath
    std::string relay;  // KeepInRelayPath
};

const EncodeCase Cases[] = {
    {"", "", "", ""},
    {"abcXYZ019", "abcXYZ019", "abcXYZ019", "abcXYZ019"},
    {"-._~", "-._~", "-._~", "-._~"},
    {"!*'();:@&=+$,/?%#[]", "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D", "!*'();:@&=+$,/?%%23%5B%5D",
     "!*'();:@&=+$,/?%#[]"},
    {" \t\r\n", "%20%09%0D%0A", "%20%09%0D%0A", "%20%09%0D%0A"},
    {"\"<>\\^`{|}", "\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
    {"\x7f\x80\xff\x01", "\x7f%80%FF%01", "%7F%80%FF%01", "%7F%80%FF%01"},
    {"/vantor/a b?x=1&y=\xc3\xa9#frag", "%2Fvantor%2Fa%20b%3Fx%3D1%26y%3D%C3%A9%23frag",
     "/vantor/a%20b?x=1&y=%C3%A9%23frag", "/vantor/a%20b?x=1&y=%C3%A9#frag"},
    // A line break from the page can never end the request line.
    {"GET / HTTP/1.1\r\nHost: x", "GET%20%2F%20HTTP%2F1.1%0D%0AHost%3A%20x", "GET%20/%20HTTP/1.1%0D%0AHost:%20x",
     "GET%20/%20HTTP/1.1%0D%0AHost:%20x"},
    {std::string("a\0b", 3), "a%00b", "a%00b", "a%00b"},
};

TEST(PercentEncode, EachSafeSetGivesTheBytesItsCallSiteSends)
{
    for (const EncodeCase& c : Cases) {
        EXPECT_EQ(PercentEncode(c.in, KeepInQueryValue), c.value) << c.in;
        EXPECT_EQ(PercentEncode(c.in, KeepInPath), c.path) << c.in;
        EXPECT_EQ(PercentEncode(c.in, KeepInRelayPath), c.relay) << c.in;
    }
}

// Every byte value: kept when it is in the set, else %XX in upper case.
TEST(PercentEncode, EveryByteIsKeptOrEncodedByItsSet)
{
    const struct {
        const char* name;
        bool (*keep)(unsigned char);
        std::string kept;
    } sets[] = {
        {"value", KeepInQueryValue,
         "\"-.0123456789<>ABCDEFGHIJKLMNOPQRSTUVWXYZ\\^_`abcdefghijklmnopqrstuvwxyz{|}~\x7f"},
        {"path", KeepInPath, "!$%&'()*+,-./0123456789:;=?@ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz~"},
        {"relay", KeepInRelayPath,
         "!#$%&'()*+,-./0123456789:;=?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]_abcdefghijklmnopqrstuvwxyz~"},
    };
    static const char hex[] = "0123456789ABCDEF";
    for (const auto& set : sets) {
        for (int b = 0; b < 256; ++b) {
            const std::string in(1, static_cast<char>(b));
            const bool kept = b != 0 && set.kept.find(static_cast<char>(b)) != std::string::npos;
            const std::string expected = kept ? in : std::string{'%', hex[b >> 4], hex[b & 15]};
            EXPECT_EQ(PercentEncode(in, set.keep), expected) << set.name << " byte " << b;
        }
    }
}

// The buffer forms of the report-value encoder agree with the string form.
TEST(PercentEncode, BufferFormsMatchTheStringForm)
{
    for (const EncodeCase& c : Cases) {
        const std::string text = c.in.c_str();  // the C forms stop at a NUL
        char buffer[256];
        ASSERT_LT(text.size() * 3 + 1, sizeof buffer);
        EXPECT_EQ(URLEncodeString(buffer, text.c_str()),
                  static_cast<int>(PercentEncode(text, KeepInQueryValue).size()));
        EXPECT_EQ(std::string(buffer), PercentEncode(text, KeepInQueryValue));
        EXPECT_EQ(URLEncodeString(text.c_str()), PercentEncode(text, KeepInQueryValue));
    }
}

}  // namespace

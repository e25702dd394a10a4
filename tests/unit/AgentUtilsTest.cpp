/*
 * Pins the agent's string, hex, Base64, SHA-1 and address helpers to fixed inputs and expected
 * outputs. Each test walks a case table and streams the input into the failure message, so a
 * failing row names itself. The SHA-1 and Base64 helpers are also checked together through
 * HttpServerSession::AcceptKey.
 */
#include "agent/HttpServerSession.h"
#include "agent/Net.h"
#include "agent/Utils.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using Pieces = std::vector<std::string>;

TEST(AgentUtils, SplitDropsEmptyPiecesAndHonoursLongDelimiters)
{
    struct Case {
        std::string text, delimiter;
        Pieces expected;
    };
    // A delimiter repeated back to back yields no empty piece; an empty delimiter, or one longer
    // than the text, returns the whole text as one piece; empty text gives no pieces at all.
    const Case cases[] = {
        {"a b  c", " ", {"a", "b", "c"}},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "\r\n", {"GET / HTTP/1.1", "Host: x"}},
        {"\r\n\r\n", "\r\n", {}},
        {"a::b:c", "::", {"a", "b:c"}},
        {"abc", "", {"abc"}},
        {"", ",", {}},
        {"abc", "abcd", {"abc"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utils::split(c.text, c.delimiter), c.expected) << c.text;
}

TEST(AgentUtils, GetKeyValTakesFirstLineWithKeyAndSeparator)
{
    // "Upgrade-Insecure: 1" is skipped because the separator must follow the key directly, and the
    // first of the two "Upgrade:" lines wins; matching is case-sensitive, so "upgrade" finds only
    // the last line, and "Key:value" fails because ": " needs the space.
    const Pieces lines = {"GET / HTTP/1.1", "Upgrade-Insecure: 1", "Upgrade: WebSocket", "Upgrade: second",
                          "upgrade: lower"};
    EXPECT_EQ(Utils::GetKeyVal(lines, "Upgrade", ": "), "WebSocket");
    EXPECT_EQ(Utils::GetKeyVal(lines, "upgrade", ": "), "lower");
    EXPECT_EQ(Utils::GetKeyVal(lines, "Origin", ": "), "");
    EXPECT_EQ(Utils::GetKeyVal({"Key:value"}, "Key", ": "), "");
}

TEST(AgentUtils, HexAndPaddingHelpers)
{
    const unsigned char bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
    EXPECT_EQ(Utils::BinToAsc(bytes, 4), "000FA5FF");
    EXPECT_EQ(Utils::BinToAsc(bytes, 0), "");
    // atox2 reads two hex digits of either case; the single digit "1" gives 0x10, so a missing
    // second digit counts as zero, and a non-hex pair gives 0.
    EXPECT_EQ(Utils::atox2("A5"), 0xA5);
    EXPECT_EQ(Utils::atox2("ff"), 0xFF);
    EXPECT_EQ(Utils::atox2("zz"), 0);
    EXPECT_EQ(Utils::atox2("1"), 0x10);
    EXPECT_EQ(Utils::atox2(""), 0);
    // IntToChars pads with zeros to the width but does not cut 1234 down to three digits.
    EXPECT_EQ(Utils::IntToChars(7, 3), "007");
    EXPECT_EQ(Utils::IntToChars(1234, 3), "1234");
    std::string mixed = "MiXeD 1";
    EXPECT_EQ(Utils::toLower(mixed), "mixed 1");
}

TEST(AgentBase64, EncodesTheStandardVectors)
{
    struct Case {
        std::string in, out;
    };
    // The last row holds a zero byte, so its string is built with an explicit length.
    const Case cases[] = {{"", ""},
                          {"f", "Zg=="},
                          {"fo", "Zm8="},
                          {"foo", "Zm9v"},
                          {"foob", "Zm9vYg=="},
                          {"fooba", "Zm9vYmE="},
                          {"foobar", "Zm9vYmFy"},
                          {std::string("\xff\xfe\x00", 3), "//4A"}};
    for (const auto& c : cases) {
        char out[32];
        ASSERT_EQ(Utils::Base64Encode(out, sizeof out, c.in.data(), static_cast<int>(c.in.size())), 1);
        EXPECT_EQ(std::string(out), c.out) << c.in;

        // The decode buffer is sized by Base64decode_len, so each round trip also checks that the
        // estimate leaves enough room.
        std::vector<char> back(static_cast<size_t>(Utils::Base64decode_len(c.out.c_str())));
        int n = Utils::Base64decode(back.data(), c.out.c_str());
        EXPECT_EQ(std::string(back.data(), static_cast<size_t>(n)), c.in) << c.out;
    }
}

// The output buffer must be strictly larger than Base64EncodeLenMax: for 4 input bytes the maximum
// is 9, so a 9-byte buffer is refused with 0 and left untouched, while 2 bytes into 10 succeed.
TEST(AgentBase64, RefusesAnOutputBufferThatIsNotLargerThanTheMaximum)
{
    char out[9] = "unused!";
    EXPECT_EQ(Utils::Base64EncodeLenMax(4), 9);
    EXPECT_EQ(Utils::Base64Encode(out, 9, "abcd", 4), 0);
    EXPECT_STREQ(out, "unused!");
    EXPECT_EQ(Utils::Base64Encode(out, 10, "ab", 2), 1);
    EXPECT_STREQ(out, "YWI=");
}

TEST(AgentBase64, DecoderStopsAtTheFirstCharacterOutsideTheAlphabet)
{
    struct Case {
        std::string in, out;
        int lengthEstimate;
    };
    // The estimate follows the text, not the decoded size: "Zm9vYg" and "Zm9vY" both give 7
    // although they decode to 4 and 3 bytes, and "*Zm9v" gives 1 for nothing decoded.
    const Case cases[] = {
        {"Zm9v\nYmFy", "foo", 4},  // a line end ends the text
        {"Zm9vYg==", "foob", 7},   // padding ends it too
        {"Zm9vYg", "foob", 7},     // unpadded tail
        {"Zm9vY", "foo", 7},       // a lone last character carries no byte
        {"*Zm9v", "", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utils::Base64decode_len(c.in.c_str()), c.lengthEstimate) << c.in;
        std::vector<char> out(static_cast<size_t>(c.lengthEstimate));
        int n = Utils::Base64decode(out.data(), c.in.c_str());
        EXPECT_EQ(std::string(out.data(), static_cast<size_t>(n)), c.out) << c.in;
        // A zero byte must follow the decoded bytes; for "*Zm9v" n is 0, so out[0], the only byte
        // of the 1-byte buffer, holds it.
        EXPECT_EQ(out[static_cast<size_t>(n)], '\0');
    }
    // Base64_Encode takes hex text, not raw bytes: ten hex digits are five bytes and give an
    // eight-character result with one padding mark.
    EXPECT_EQ(Utils::Base64_Encode("48656C6C6F"), "SGVsbG8=");
}

TEST(AgentSha1, DigestsAsLowerCaseHex)
{
    EXPECT_EQ(Utils::sha1::tosha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(Utils::sha1::tosha1(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    // Feeding "a" and then "bc" to one running digest must give the same value as hashing "abc" in
    // one call.
    Utils::sha1 running;
    running.update("a");
    running.update("bc");
    EXPECT_EQ(running.final(), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(AgentSha1, AcceptKeyOfTheProtocolExample)
{
    EXPECT_EQ(HttpServerSession::AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(AgentNet, InetPtonAcceptsOnlyIpv4AndIpv6)
{
    // Families are passed as plain ints: on Linux 2 is AF_INET and 10 is AF_INET6. Malformed text
    // returns 0, while family 7 returns -1 and sets errno to EAFNOSUPPORT.
    in_addr v4{};
    EXPECT_EQ(Net::inet_pton(2, "127.0.0.1", &v4), 1);
    EXPECT_EQ(v4.s_addr, htonl(0x7F000001));
    EXPECT_EQ(Net::inet_pton(2, "127.0.0", &v4), 0);
    EXPECT_EQ(Net::inet_pton(2, "256.0.0.1", &v4), 0);
    in6_addr v6{};
    EXPECT_EQ(Net::inet_pton(10, "::ffff:127.0.0.1", &v6), 1);
    EXPECT_EQ(Net::inet_pton(10, "1::2::3", &v6), 0);
    errno = 0;
    EXPECT_EQ(Net::inet_pton(7, "127.0.0.1", &v4), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
}

}  // namespace

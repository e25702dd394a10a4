// MD5 through libcrypto and the SIP digest response built on it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "CorvaneAPI/SIPTest.h"

namespace {

// Takes ownership of a malloc'd C string and frees it with std::free on return. A null string
// becomes <null>, so a failed call shows up in the comparison.
std::string Owned(char* text)
{
    std::unique_ptr<char, decltype(&std::free)> holder(text, &std::free);
    return text ? std::string(text) : std::string("<null>");
}

// Hashes a C string and returns the digest as uppercase hex, or <failed> if the digest call fails.
std::string Md5Hex(const char* text)
{
    unsigned char digest[16];
    if (!MD5StringToDigest(text, digest)) return "<failed>";
    return Owned(MD5DigestToString(digest));
}

}  // namespace

TEST(SipDigest, Md5MatchesTheRfc1321TestSuiteInUpperCase)
{
    const struct {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    // The expected values are the standard MD5 test vectors, written in uppercase hex.
    for (const auto& c : cases)
        EXPECT_EQ(Md5Hex(c.text), c.digest) << '"' << c.text << '"';
}

TEST(SipDigest, IncrementalUpdatesGiveTheWholeTextDigest)
{
    const std::string text = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
    // Splits at 0 and at the full length test empty updates; 55, 56 and 64 sit around the 56-byte
    // padding point and the 64-byte block size.
    for (size_t split : {size_t(0), size_t(1), size_t(55), size_t(56), size_t(64), text.size()}) {
        MD5Context context;
        ASSERT_TRUE(MD5Init(&context));
        ASSERT_TRUE(MD5Update(&context, text.data(), split));
        ASSERT_TRUE(MD5Update(&context, text.data() + split, text.size() - split));
        unsigned char digest[16];
        ASSERT_TRUE(MD5Final(digest, &context));
        // Every split must give the same digest as hashing all 80 characters at once.
        EXPECT_EQ(Owned(MD5DigestToString(digest)), "57EDF4A22BE3C955AC49DA2E2107B67A") << "split " << split;
    }
}

TEST(SipDigest, ResponseHashesTheRawInnerDigestsAroundTheNonce)
{
    // Expected values worked out apart from this code (Python hashlib):
    // md5(md5(a1).digest() + b":" + nonce + b":" + md5(a2).digest()).hexdigest().upper()
    const struct {
        const char *user, *realm, *password, *nonce, *method, *uri, *expected;
    } cases[] = {
        {"test", "tarn", "mirafolk", "0123abcd", "REGISTER", "sip:127.0.0.1:40000", "457F2C618766DCE5F95052549A055E45"},
        {"test", "sipp.example", "mirafolk", "n0nc3", "INVITE", "sip:198.18.0.2:5061",
         "F376C5A668F0FA08EB34972D2190B2E7"},
        {"alice", "r", "", "", "BYE", "sip:", "5D41C2BA20966F1B70168CC15B9CA3E5"},
    };
    // The third row checks that an empty password, an empty nonce and a bare sip: URI still
    // produce a digest.
    for (const auto& c : cases)
        EXPECT_EQ(Owned(ComputeMD5Response(c.user, c.realm, c.password, c.nonce, c.method, c.uri)), c.expected)
            << c.user << " " << c.realm << " " << c.method;
}

TEST(SipDigest, ResponseRefusesMissingParts)
{
    // A null user or nonce gives no response at all, instead of a digest of partial text.
    EXPECT_EQ(ComputeMD5Response(nullptr, "r", "p", "n", "BYE", "sip:x"), nullptr);
    EXPECT_EQ(ComputeMD5Response("u", "r", "p", nullptr, "BYE", "sip:x"), nullptr);
}

TEST(SipDigest, CredentialsComeFromTheEnvironmentWithDefaults)
{
    // Both variables are cleared first so values from the environment that runs the tests cannot
    // hide the defaults.
    unsetenv("TARN_SIP_USER");
    unsetenv("TARN_SIP_PASSWORD");
    EXPECT_EQ(GetSipUser(), "test");
    EXPECT_EQ(GetSipPassword(), "mirafolk");
    setenv("TARN_SIP_USER", "alice", 1);
    setenv("TARN_SIP_PASSWORD", "s3cret", 1);
    EXPECT_EQ(GetSipUser(), "alice");
    EXPECT_EQ(GetSipPassword(), "s3cret");
    setenv("TARN_SIP_USER", "", 1);  // empty means unset
    EXPECT_EQ(GetSipUser(), "test");
    // Cleared at the end so later tests see the defaults.
    unsetenv("TARN_SIP_USER");
    unsetenv("TARN_SIP_PASSWORD");
}

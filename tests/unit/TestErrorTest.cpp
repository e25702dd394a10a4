#include <gtest/gtest.h>

#include <string>

#include "CorvaneAPI/TestError.h"

namespace {

TEST(TestErrorTexts, EveryCodeHasItsShortText)
{
    struct Case {
        int code;
        const char* text;
    };
    // The rows run 0 to -19 in order, then probe -20, 1 and the most negative int, so every code
    // past either end of the table must give the fallback text.
    const Case cases[] = {
        {0, "No Error"},
        {-1, "Test Busy"},
        {-2, "Unknown Error"},  // no row of its own
        {-3, "Invalid Handle"},
        {-4, "Failed to allocate resource"},
        {-5, "Server Unreachable"},
        {-6, "Failed to open socket"},
        {-7, "No data"},
        {-8, "Insufficient bandwidth from server"},
        {-9, "The server's maximum bandwidth to stream limit was reached"},
        {-10, "Unknown Error"},
        {-11, "Server Busy"},
        {-12, "DNS lookup failed"},
        {-13, "Password mismatch"},
        {-14, "Unknown Error"},
        {-15, "Invalid test parameter(s)"},
        {-16, "Error accessing the specified file"},
        {-17, "The OS does not support this test"},
        {-18, "Failed to create test thread"},
        {-19, "Testing to this server is forbidden"},
        {-20, "Unknown Error"},
        {1, "Unknown Error"},
        {-2147483647 - 1, "Unknown Error"},
    };
    // EXPECT_STREQ compares contents rather than pointers, and the streamed code names the failing
    // row.
    for (const Case& c : cases)
        EXPECT_STREQ(GetTestErrorString(c.code), c.text) << "code " << c.code;
}

TEST(TestErrorTexts, EnumValuesMatchTheirTexts)
{
    EXPECT_STREQ(GetTestErrorString(KELM_INVALID_HANDLE), "Invalid Handle");
    // KELM_TERMINATED has no row, so it reads the fallback text like -2, -10 and -14.
    EXPECT_STREQ(GetTestErrorString(KELM_TERMINATED), "Unknown Error");
    EXPECT_STREQ(GetTestErrorString(KELM_FORBIDDEN), "Testing to this server is forbidden");
    EXPECT_EQ(KELM_THREAD_FAILED, -18);
    EXPECT_EQ(KELM_INVALID_PARAM, -15);
}

TEST(TestErrorTexts, StatusTexts)
{
    const char* expected[] = {"Unknown",     "Initialising",    "Connecting",     "Waiting for server",
                              "Testing",     "Processing",      "Sending report", "Test complete",
                              "Test failed", "Test terminated", "Unknown"};
    // expected is indexed by status, so its 11 entries cover 0 through 10; both 0 and 10 read
    // "Unknown", as does -1.
    for (int status = 0; status <= 10; status++)
        EXPECT_STREQ(GetStringFromTestStatus(status), expected[status]) << "status " << status;
    EXPECT_STREQ(GetStringFromTestStatus(-1), "Unknown");
}

TEST(TestErrorTexts, LastErrorIsSetThroughTheHelper)
{
    int saved = GetTestLastError();
    // The setter returns the code it stores, so a caller can set and return the error in one step.
    EXPECT_EQ(SetTestLastError(KELM_DNS_FAILED), KELM_DNS_FAILED);
    EXPECT_EQ(GetTestLastError(), -12);
    // Puts back the earlier value so later tests in this process start from the error they had.
    SetTestLastError(saved);
}

TEST(TestErrorTexts, IdentityTexts)
{
    EXPECT_STREQ(GetOSType(), "Linux");
    // EXPECT_EQ on two const char* compares addresses, so each call must return the very same
    // string.
    EXPECT_EQ(GetOSType(), GetOSType());
    // Asserted first so the std::string below is never built from a null pointer.
    ASSERT_NE(GetCopyrightString(), nullptr);
    EXPECT_NE(std::string(GetCopyrightString()).find("Copyright"), std::string::npos);
}

}  // namespace

#pragma once
#include <string>
#include <vector>

// Front-end helpers shared by the agent's classes.
namespace Utils {

// Starts a detached thread; prints "Error %d starting thread\n" on failure.
// Returns 1 on success, 0 on failure.
int StartThread(void* (*function)(void*), void* argument);

// Splits at every occurrence of delimiter; empty pieces are dropped.
// An empty delimiter gives the whole text as the only piece.
std::vector<std::string> split(const std::string& text, const std::string& delimiter);

// Lower-cases text in place (ASCII) and returns it.
std::string& toLower(std::string& text);

// Rest of the first line that begins with key + separator, or "".
std::string GetKeyVal(const std::vector<std::string>& lines, const std::string& key, const std::string& separator);

// Upper-case hex pairs of n bytes.
std::string BinToAsc(const unsigned char* bytes, int n);

// Value of the first two characters read as hex digits; other characters count as 0.
int atox2(const char* text);

// A whole number setting from the environment, kept within its range; the
// fallback when unset or not a number.
long long SettingValue(const char* name, long long fallback, long long lowest, long long highest);

// Decimal n, zero-padded on the left to width characters.
std::string IntToChars(int n, int width);

// Base64 (RFC 4648 alphabet, "=" padding on output), done by libcrypto.
int Base64EncodeLenMax(int length);
// Returns 1, or 0 without writing when outSize is not larger than Base64EncodeLenMax(length).
int Base64Encode(char* out, int outSize, const char* in, int length);
// Base64 of the bytes written as hex pairs in hexText.
std::string Base64_Encode(const std::string& hexText);
// ((n + 3) / 4) * 3 + 1, n = number of leading base64 alphabet characters.
int Base64decode_len(const char* text);
// Decodes up to the first character outside the alphabet; writes a terminating zero.
// out must hold Base64decode_len(text) bytes. Returns the number of bytes decoded.
int Base64decode(char* out, const char* text);

// SHA-1 digest as 40 lower-case hex digits.
class sha1 {
public:
    sha1();
    ~sha1();
    sha1(const sha1&) = delete;
    sha1& operator=(const sha1&) = delete;
    void update(const std::string& text);
    std::string final();
    static std::string tosha1(const std::string& text);

private:
    void* ctx;  // EVP_MD_CTX
};

}  // namespace Utils

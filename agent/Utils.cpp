/*
 * Gathers standalone helpers for the agent: detached threads, string splitting and key lookup, hex
 * and zero-padded text, Base64 through libcrypto's EVP block codec, a SHA-1 digest over an EVP
 * context, and bounded settings from the environment. Base64_Encode chains atox2 with
 * Base64Encode. Base64decode relies on Base64decode_len's sizing.
 */
#include "agent/Utils.h"

#include <openssl/evp.h>
#include <pthread.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Utils {

// Detaching frees the thread's resources when it ends, so no caller has to join it.
int StartThread(void* (*function)(void*), void* argument)
{
    pthread_t thread;
    int rc = pthread_create(&thread, nullptr, function, argument);
    if (rc != 0) {
        std::printf("Error %d starting thread\n", rc);
        return 0;
    }
    pthread_detach(thread);
    return 1;
}

// Example: split("a,,b,", ",") gives "a" and "b", and empty text gives no pieces. The loop ends
// once start passes the end, which also covers text ending in the delimiter.
std::vector<std::string> split(const std::string& text, const std::string& delimiter)
{
    std::vector<std::string> pieces;
    if (delimiter.empty()) {
        if (!text.empty()) pieces.push_back(text);
        return pieces;
    }
    size_t start = 0;
    while (start <= text.size()) {
        size_t at = text.find(delimiter, start);
        if (at == std::string::npos) at = text.size();
        if (at > start) pieces.push_back(text.substr(start, at - start));
        start = at + delimiter.size();
    }
    return pieces;
}

std::string& toLower(std::string& text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// First match wins. Lines {"port=80","port=81"} with key "port" and separator "=" give "80"; an
// empty key and separator return the first line whole.
std::string GetKeyVal(const std::vector<std::string>& lines, const std::string& key, const std::string& separator)
{
    const std::string prefix = key + separator;
    for (const std::string& line : lines) {
        if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
    }
    return "";
}

// Example: bytes {0x3F, 0xA0} give "3FA0"; null bytes or n <= 0 give "".
std::string BinToAsc(const unsigned char* bytes, int n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    if (bytes == nullptr || n <= 0) return out;
    out.reserve(static_cast<size_t>(n) * 2);
    for (int i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

static int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// A one-character string reads its terminator as the second digit: "A" gives 160, "AB" gives 171.
int atox2(const char* text)
{
    if (text == nullptr || text[0] == '\0') return 0;
    return HexDigit(text[0]) * 16 + HexDigit(text[1]);
}

// Longer numbers are not cut: IntToChars(7, 3) gives "007", IntToChars(1234, 2) gives "1234".
std::string IntToChars(int n, int width)
{
    std::string digits = std::to_string(n);
    if (static_cast<int>(digits.size()) < width) digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
    return digits;
}

// Four characters per started group of three bytes, plus one for the terminator EVP_EncodeBlock
// writes: length 4 gives 9.
int Base64EncodeLenMax(int length)
{
    return (length + 2) / 3 * 4 + 1;
}

int Base64Encode(char* out, int outSize, const char* in, int length)
{
    // outSize must exceed the maximum strictly, so a buffer of exactly Base64EncodeLenMax bytes is
    // refused.
    if (out == nullptr || length < 0 || outSize <= Base64EncodeLenMax(length)) return 0;
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), reinterpret_cast<const unsigned char*>(in), length);
    return 1;
}

std::string Base64_Encode(const std::string& hexText)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hexText.size(); i += 2)
        bytes += static_cast<char>(atox2(hexText.c_str() + i));
    // An odd last hex digit was ignored above. The buffer is one larger than the maximum because
    // Base64Encode refuses exactly that size; strlen then trims it to the encoded length.
    std::string out(static_cast<size_t>(Base64EncodeLenMax(static_cast<int>(bytes.size()))) + 1, '\0');
    Base64Encode(out.data(), static_cast<int>(out.size()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(std::strlen(out.c_str()));
    return out;
}

static bool IsBase64Char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
}

static int LeadingBase64Chars(const char* text)
{
    int n = 0;
    while (text[n] != '\0' && IsBase64Char(text[n]))
        ++n;
    return n;
}

// Example: 6 alphabet characters give ((6+3)/4)*3+1 = 7, room for the 4 decoded bytes and the
// terminator.
int Base64decode_len(const char* text)
{
    int n = LeadingBase64Chars(text);
    return ((n + 3) / 4) * 3 + 1;
}

int Base64decode(char* out, const char* text)
{
    const int n = LeadingBase64Chars(text);
    auto* dst = reinterpret_cast<unsigned char*>(out);
    const auto* src = reinterpret_cast<const unsigned char*>(text);
    // Whole groups of four decode to 3 bytes each. n stops at the first non-alphabet character, so
    // "=" padding is never counted.
    const int whole = n / 4 * 4;
    int written = 0;
    if (whole > 0) {
        EVP_DecodeBlock(dst, src, whole);
        written = whole / 4 * 3;
    }
    // A tail of 2 or 3 characters carries 1 or 2 bytes; a lone character carries none.
    const int tail = n - whole;
    if (tail >= 2) {
        unsigned char quad[4] = {'=', '=', '=', '='};
        std::memcpy(quad, src + whole, static_cast<size_t>(tail));
        unsigned char bytes[3];
        // The tail is padded to a full group with "=" and decoded into scratch, so only its tail -
        // 1 real bytes reach out.
        EVP_DecodeBlock(bytes, quad, 4);
        std::memcpy(dst + written, bytes, static_cast<size_t>(tail - 1));
        written += tail - 1;
    }
    out[written] = '\0';
    return written;
}

sha1::sha1() : ctx(EVP_MD_CTX_new())
{
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx), EVP_sha1(), nullptr);
}

sha1::~sha1()
{
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx));
}

void sha1::update(const std::string& text)
{
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx), text.data(), text.size());
}

std::string sha1::final()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx), digest, &size);
    // Re-initialising after the digest lets the same object hash a new text.
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx), EVP_sha1(), nullptr);
    std::string hex = BinToAsc(digest, static_cast<int>(size));
    return toLower(hex);
}

std::string sha1::tosha1(const std::string& text)
{
    sha1 digest;
    digest.update(text);
    return digest.final();
}

long long SettingValue(const char* name, long long fallback, long long lowest, long long highest)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    // Clearing errno first lets a strtoll overflow be detected. Trailing text such as "12abc"
    // gives the fallback, while an in-syntax number is clamped: "-5" with range 0..10 gives 0.
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') return fallback;
    return value < lowest ? lowest : value > highest ? highest : value;
}

}  // namespace Utils

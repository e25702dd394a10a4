/*
 * Reads each endpoint from its environment variable on every call, falling back to a built-in
 * default when the variable is unset. The access check hashes both the given code and the expected
 * one (TARN_ACCESS_CODE or its default) with SHA-256 and compares the digests with CRYPTO_memcmp.
 */
#include "agent/Endpoints.h"

#include <cstdlib>
#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace {

std::string Setting(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    // A variable that is set but empty returns the empty text, not the default.
    return value ? std::string(value) : std::string(fallback);
}

}  // namespace

namespace Endpoints {

std::string DefaultTestServer()
{
    return Setting("TARN_DEFAULT_SERVER", "127.0.0.1:8080");
}
std::string UpdateServer()
{
    return Setting("TARN_UPDATE_SERVER", "127.0.0.1:8080");
}
std::string LogServer()
{
    return Setting("TARN_LOG_SERVER", "");
}
std::string WebHost()
{
    return Setting("TARN_WEB_HOST", "127.0.0.1:8080");
}

std::string WebPage(const std::string& path)
{
    return "http://" + WebHost() + path;
}

bool AccessCodeMatches(const std::string& code)
{
    const std::string expected = Setting("TARN_ACCESS_CODE", "Kq7#vWl2xR");
    // Compare digests, not the texts: equal length inputs for CRYPTO_memcmp and
    // no early exit on the length either.
    unsigned char a[SHA256_DIGEST_LENGTH];
    unsigned char b[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(code.data()), code.size(), a);
    SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), b);
    return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

}  // namespace Endpoints

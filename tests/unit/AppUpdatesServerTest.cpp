// The test server's update folder: only <app>/<platform>/version.txt and
// application below it, never anything outside.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testserver/AppUpdates.h"

namespace {

namespace fs = std::filesystem;

TEST(AppUpdatesServer, ServesOnlyTheTwoFilesInsideTheFolder)
{
    char pattern[] = "/tmp/tarn-updates-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so pattern then holds the path of the new directory
    // and base is built from it.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string base = pattern;
    const std::string root = base + "/updates";
    fs::create_directories(root + "/tarn/linux");
    fs::create_directories(root + "/tarn/dir/version.txt");  // a directory under the file's name
    std::ofstream(root + "/tarn/linux/version.txt") << "majorversion=5\n";
    std::ofstream(root + "/tarn/linux/application") << "binary";
    std::ofstream(root + "/tarn/linux/other.txt") << "x";
    std::ofstream(base + "/secret.txt") << "secret";
    fs::create_directories(base + "/outside/linux");
    std::ofstream(base + "/outside/linux/version.txt") << "outside";
    // Through the escape link, escape/linux/version.txt has the usual three parts but its real
    // target lies outside root, so it must be refused with 403.
    fs::create_directory_symlink(base + "/outside", root + "/escape");

    struct Case {
        const char* path;
        int status;
        // Null when the case serves nothing; the expected path is then the empty string.
        const char* file;  // relative to root when served
    } cases[] = {
        {"tarn/linux/version.txt", 200, "tarn/linux/version.txt"},
        {"tarn/linux/application", 200, "tarn/linux/application"},
        {"tarn/%6cinux/application", 200, "tarn/linux/application"},
        {"tarn/linux/other.txt", 404, nullptr},
        {"tarn/linux/missing/version.txt", 404, nullptr},
        {"tarn/windows/version.txt", 404, nullptr},
        {"tarn/dir/version.txt", 404, nullptr},
        {"tarn/linux", 404, nullptr},
        {"", 404, nullptr},
        {"../x/version.txt", 403, nullptr},
        {"../secret.txt/x/version.txt", 404, nullptr},  // not three parts
        {"../../version.txt", 403, nullptr},
        {"%2e%2e/linux/version.txt", 403, nullptr},
        {"..%2foutside/linux/version.txt", 404, nullptr},  // four parts once decoded
        {"tarn/..%5c..%5c/version.txt", 403, nullptr},
        {"escape/linux/version.txt", 403, nullptr},  // a link out of the folder
        {"tarn/li nux/version.txt", 403, nullptr},
        {"tarn/linux%00/version.txt", 403, nullptr},
    };
    // Served paths are compared against the canonical root, so the resolver must return resolved
    // paths; where /tmp is itself a link, root and realRoot differ.
    const std::string realRoot = fs::canonical(root).string();
    // Escapes are decoded before the path is split and checked: %6c becomes l and is served,
    // %2e%2e becomes .. and gets 403, and ..%2f adds a slash, giving four parts and so 404.
    for (const Case& c : cases) {
        int status = 0;
        const std::string file = tarnserver::ResolveAppUpdateFile(root, c.path, status);
        EXPECT_EQ(status, c.status) << c.path;
        // A refused or missing path must also return an empty string, not only a status other than
        // 200.
        EXPECT_EQ(file, c.file ? realRoot + "/" + c.file : std::string()) << c.path;
    }
    int status = 0;
    // A folder that does not exist counts as not found (404), not as forbidden.
    EXPECT_TRUE(tarnserver::ResolveAppUpdateFile(base + "/none", "tarn/linux/version.txt", status).empty());
    EXPECT_EQ(status, 404);
    fs::remove_all(base);
}

}  // namespace

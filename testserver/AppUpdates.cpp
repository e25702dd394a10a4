/*
 * Serves update files from the --updates folder over HTTP. Start registers a GET prefix route only
 * when that folder is set. For each request, the path after "/appupdates/" goes through
 * ResolveAppUpdateFile, which checks the name shape and that the real path stays under the real
 * root. The handler then returns the file's bytes with a content type chosen from its name, or a
 * 403 or 404 text reply.
 */
#include "testserver/AppUpdates.h"

#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "testserver/HttpServer.h"
#include "testserver/Responder.h"
#include "testserver/VantorPages.h"

namespace tarnserver {

namespace {

// Files larger than this are answered as not found rather than read into memory.
constexpr off_t kMaxUpdateBytes = 256 * 1024 * 1024;

// Application and platform names: letters, digits, '.', '_' and '-', and
// never "." or "..", so a name cannot climb out of the folder.
bool IsPlainName(const std::string& name)
{
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

std::string RealPathOf(const std::string& path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

class AppUpdatesResponder : public Responder {
public:
    const char* Name() const override { return "app updates"; }

    bool Start(ServerContext& context, std::string&) override
    {
        root_ = context.Options().updatesDir;
        if (root_.empty()) return true;  // no update folder: the paths stay unknown
        context.Http().AddPrefixRoute("GET", "/appupdates/", [this](const HttpRequest& request) {
            int status = 404;
            const std::string file =
                ResolveAppUpdateFile(root_, request.path.substr(sizeof "/appupdates/" - 1), status);
            if (file.empty()) return HttpResponse::Text(status, status == 403 ? "Forbidden\n" : "Not found\n");
            std::ifstream in(file, std::ios::binary);
            // The file may have gone or become unreadable between resolving and opening it.
            if (!in) return HttpResponse::Text(404, "Not found\n");
            HttpResponse response;
            response.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            response.contentType = ContentTypeFor(file);  // version.txt is text, application binary
            return response;
        });
        return true;
    }

    void Stop() override {}

private:
    std::string root_;
};

}  // namespace

std::string ResolveAppUpdateFile(const std::string& root, const std::string& relativeUrlPath, int& status)
{
    status = 404;
    std::vector<std::string> parts;
    // All checks run on the decoded text, so names are judged as the file system will see them.
    const std::string decoded = UrlDecode(relativeUrlPath, false);
    size_t start = 0;
    // Splits on '/' and keeps empty pieces: "a/b/" gives three parts with an empty last one, which
    // then fails the file-name check with 404.
    while (start <= decoded.size()) {
        size_t end = decoded.find('/', start);
        if (end == std::string::npos) end = decoded.size();
        parts.push_back(decoded.substr(start, end - start));
        start = end + 1;
    }
    if (parts.size() != 3) return {};
    if (!IsPlainName(parts[0]) || !IsPlainName(parts[1])) {
        status = 403;
        return {};
    }
    if (parts[2] != "version.txt" && parts[2] != "application") return {};
    const std::string realRoot = RealPathOf(root);
    const std::string candidate = RealPathOf(root + "/" + parts[0] + "/" + parts[1] + "/" + parts[2]);
    if (realRoot.empty() || candidate.empty()) return {};
    // A symbolic link inside the folder may still point outside it.
    if (candidate.compare(0, realRoot.size() + 1, realRoot + "/") != 0) {
        status = 403;
        return {};
    }
    struct stat st {};
    // Directories, special files and files above the size cap all give 404.
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxUpdateBytes) return {};
    status = 200;
    return candidate;
}

std::unique_ptr<Responder> MakeAppUpdatesResponder()
{
    return std::make_unique<AppUpdatesResponder>();
}

}  // namespace tarnserver

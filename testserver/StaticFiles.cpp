// Files under "/vantor/" from the web folder; nothing outside it is served.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "testserver/HttpServer.h"
#include "testserver/Responder.h"
#include "testserver/VantorPages.h"

namespace tarnserver {

namespace {

// ReadFile refuses files larger than this (256 MiB), so one request never pulls more than that
// into memory.
constexpr off_t kMaxFileBytes = 256 * 1024 * 1024;

// Returns the absolute path with every symbolic link, "." and ".." resolved. It is empty when the
// path does not exist or cannot be resolved, and callers treat that as not found.
std::string RealPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// Reads the whole content of a regular file no larger than kMaxFileBytes. A read error or an early
// end keeps the bytes read so far and still returns true.
bool ReadFile(const std::string& path, std::string& content)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes) {
        ::close(fd);
        return false;
    }
    content.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < content.size()) {
        ssize_t got = ::read(fd, content.data() + done, content.size() - done);
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    ::close(fd);
    content.resize(done);
    return true;
}

class StaticFilesResponder : public Responder {
public:
    const char* Name() const override { return "static files"; }

    bool Start(ServerContext& context, std::string&) override
    {
        // An unset root falls back to DefaultRoot(). A missing folder only warns; each request
        // then gets 404, because ResolveStaticFile cannot resolve the root.
        root_ = context.Options().root.empty() ? DefaultRoot() : context.Options().root;
        struct stat st {};
        if (::stat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            std::fprintf(stderr, "tarn-testserver: no web folder at %s\n", root_.c_str());  // not fatal
        context.Http().AddPrefixRoute("GET", "/vantor/", [this](const HttpRequest& request) {
            int status = 0;
            // Strips the 8-character "/vantor/" prefix, so "/vantor/css/a.css" resolves
            // "css/a.css" against root_.
            std::string file = ResolveStaticFile(root_, request.path.substr(sizeof "/vantor/" - 1), status);
            if (file.empty()) return HttpResponse::Text(status, status == 403 ? "Forbidden\n" : "Not found\n");
            HttpResponse response;
            // A file that resolved but cannot be opened, or that exceeds the size cap, also
            // answers 404.
            if (!ReadFile(file, response.body)) return HttpResponse::Text(404, "Not found\n");
            response.contentType = ContentTypeFor(file);
            return response;
        });
        return true;
    }

    void Stop() override {}

private:
    std::string root_;
};

}  // namespace

std::string ResolveStaticFile(const std::string& root, const std::string& relativeUrlPath, int& status)
{
    // Starts at 403 so that every refusal before the filesystem lookups reports Forbidden; lookups
    // that find nothing switch it to 404.
    status = 403;
    // Decoding comes before the checks, so "%2e%2e" and "%5c" are caught as ".." and backslash.
    std::string relative = UrlDecode(relativeUrlPath, false);
    if (relative.find('\0') != std::string::npos || relative.find('\\') != std::string::npos) return {};
    // Refuse ".." outright rather than normalise it: no page needs it.
    size_t start = 0;
    // Walks every '/'-separated segment, including empty ones and the one after a trailing slash.
    // "a/../b" is refused, while "a..b" and "..x" pass.
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        if (relative.compare(start, end - start, "..") == 0 && end - start == 2) return {};
        start = end + 1;
    }
    std::string realRoot = RealPath(root);
    if (realRoot.empty()) {
        status = 404;
        return {};
    }
    std::string candidate = RealPath(root + "/" + relative);
    if (candidate.empty()) {
        status = 404;
        return {};
    }
    // A symbolic link inside root may still point outside it.
    if (candidate != realRoot && candidate.compare(0, realRoot.size() + 1, realRoot + "/") != 0) return {};
    struct stat st {};
    // A directory serves its index.html; this includes root itself for an empty path. The index is
    // resolved again because it may be a link out of root.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        candidate += "/index.html";
        if (::stat(candidate.c_str(), &st) != 0) {
            status = 404;
            return {};
        }
        std::string real = RealPath(candidate);
        if (real.empty() || real.compare(0, realRoot.size() + 1, realRoot + "/") != 0) return {};
        candidate = real;
    }
    // Anything left that is not a regular file, such as a device or socket, counts as not found.
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        status = 404;
        return {};
    }
    status = 200;
    return candidate;
}

// Matches the suffix exactly and case-sensitively, so "page.HTML" falls through to
// application/octet-stream like any unknown extension.
std::string ContentTypeFor(const std::string& file)
{
    static const std::pair<const char*, const char*> kTypes[] = {
        {".html", "text/html"},
        {".htm", "text/html"},
        {".js", "application/javascript"},
        {".mjs", "application/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".txt", "text/plain"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".bin", "application/octet-stream"},
    };
    for (const auto& [suffix, type] : kTypes) {
        std::string s = suffix;
        if (file.size() >= s.size() && file.compare(file.size() - s.size(), s.size(), s) == 0) return type;
    }
    return "application/octet-stream";
}

std::unique_ptr<Responder> MakeStaticFilesResponder()
{
    return std::make_unique<StaticFilesResponder>();
}

}  // namespace tarnserver

// tarn-testserver: the reference test server.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "testserver/ReportStore.h"
#include "testserver/TestServer.h"

using namespace tarnserver;

namespace {

// Writes path plus ".tmp" and then renames it over path; any failed write, close or rename returns
// false, and the temporary file may stay behind.
bool WriteFileAtomically(const std::string& path, const std::string& content)
{
    std::string temporary = path + ".tmp";
    FILE* file = std::fopen(temporary.c_str(), "w");
    if (!file) return false;
    bool ok = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    // The close result counts too, because buffered data is flushed there and a full disk may only
    // show up then.
    ok = std::fclose(file) == 0 && ok;
    // Readers never see a half-written file.
    return ok && std::rename(temporary.c_str(), path.c_str()) == 0;
}

int ListReports(const ServerOptions& options)
{
    ReportStore store;
    std::string error;
    if (!store.Open(options.dbFile, error)) {
        std::fprintf(stderr, "tarn-testserver: %s\n", error.c_str());
        return 1;
    }
    // A positive report id prints that one stored body unchanged; otherwise every report goes out
    // as JSON, piece by piece.
    if (options.reportBodyId > 0) {
        auto report = store.Get(options.reportBodyId);
        if (!report) {
            std::fprintf(stderr, "tarn-testserver: no report %lld\n", static_cast<long long>(options.reportBodyId));
            return 1;
        }
        std::fwrite(report->body.data(), 1, report->body.size(), stdout);
        return 0;
    }
    bool written = true;
    WriteReportsJson(store, 0, [&](const std::string& piece) {
        written = std::fwrite(piece.data(), 1, piece.size(), stdout) == piece.size();
        return written;
    });
    return written ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    ServerOptions options;
    ApplyEnvironment(options);
    std::string error;
    if (!ParseCommandLine(argc, argv, options, error)) {
        std::fprintf(stderr, "tarn-testserver: %s\n%s", error.c_str(), UsageText());
        return 2;
    }
    if (options.showHelp) {
        std::fputs(UsageText(), stdout);
        return 0;
    }
    if (options.listReports || options.reportBodyId > 0) return ListReports(options);

    // The parent-death signal is SIGTERM, which is handled below like any stop; a parent id of 1
    // means the parent had already exited before prctl took effect.
    if (options.exitWithParent) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() == 1) return 0;
    }
    // Blocked before any thread starts, so only sigwait below sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // With SIGPIPE ignored, writing to a closed socket returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    TestServer server(options);
    if (!server.Start(error)) {
        std::fprintf(stderr, "tarn-testserver: %s\n", error.c_str());
        return 1;
    }
    std::string ready = server.ReadyJson();
    // The ports file is written only after Start succeeds, so a reader that finds it can connect;
    // if it cannot be written, the server is stopped again.
    if (!options.portsFile.empty() && !WriteFileAtomically(options.portsFile, ready + "\n")) {
        std::fprintf(stderr, "tarn-testserver: cannot write %s\n", options.portsFile.c_str());
        server.Stop();
        return 1;
    }
    std::printf("tarn-testserver ready %s\n", ready.c_str());
    std::fflush(stdout);

    int received = 0;
    // Blocks until SIGINT, SIGTERM or SIGHUP arrives; all three lead to the same orderly stop.
    sigwait(&signals, &received);
    server.Stop();
    std::printf("tarn-testserver stopped\n");
    return 0;
}

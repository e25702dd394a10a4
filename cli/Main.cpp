#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "cli/Cli.h"

int main(int argc, char** argv)
{
    // Standard output carries the chosen format alone: the library's own
    // console lines go nowhere.
    const int results = dup(STDOUT_FILENO);
    FILE* out = results >= 0 ? fdopen(results, "w") : nullptr;
    const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (out == nullptr || nowhere < 0 || dup2(nowhere, STDOUT_FILENO) < 0) {
        std::fprintf(stderr, "tarn-cli: cannot set up standard output\n");
        return CLI_USAGE;
    }
    close(nowhere);
    const int status = RunCli(argc, argv, out, stderr);
    std::fclose(out);
    return status;
}

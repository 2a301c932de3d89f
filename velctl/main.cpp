// velctl: the host tool for the OTDR measuring unit on a serial line.
#include "cli.h"
#include "interrupt.h"
#include "run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

int Interrupted() {
    std::fflush(stdout);
    std::fprintf(stderr, "velctl: interrupted\n");
    return velctl::EXIT_INTERRUPTED;
}

// Output that did not reach standard output is a failure like any other: a
// script that redirects it to a full disk must not take the result as
// written. Buffered writes fail late, so the flush at the end decides.
int CheckStdout(int status) {
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int error = errno;
    if (flushed && !std::ferror(stdout)) {
        return status;
    }
    if (status != velctl::EXIT_OK) {
        return status; // that failure was reported; it came first
    }
    std::fprintf(stderr, "velctl: writing to standard output failed%s%s\n", error != 0 ? ": " : "",
                 error != 0 ? std::strerror(error) : "");
    return velctl::EXIT_OUTPUT;
}

} // namespace

int main(int argc, char **argv) {
    velctl::InstallInterruptHandlers();
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        const velctl::ParseResult parsed = velctl::ParseArgs(args);
        if (!parsed.ok) {
            std::fprintf(stderr, "velctl: %s\n", parsed.error.c_str());
            return velctl::EXIT_USAGE;
        }
        const int status = velctl::Run(parsed.invocation, argc > 0 ? argv[0] : "velctl");
        return velctl::WasInterrupted() ? Interrupted() : CheckStdout(status);
    } catch (const velctl::Interrupted &) {
        // Thrown after the library call that the interrupt cancelled, once
        // its progress line was ended; the port was closed on the way here.
        return Interrupted();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "velctl: %s\n", error.what());
        return velctl::EXIT_OTHER;
    }
}

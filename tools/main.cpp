// velctl: the host tool for the OTDR measuring unit on a serial line.
#include "cli.h"
#include "interrupt.h"
#include "velctl.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

int Interrupted() {
    std::fflush(stdout);
    std::fprintf(stderr, "velctl: interrupted\n");
    return velctl::EXIT_INTERRUPTED;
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
        return velctl::WasInterrupted() ? Interrupted() : status;
    } catch (const velctl::Interrupted &) {
        // Thrown after the library call that the interrupt cancelled, once
        // its progress line was ended; the port was closed on the way here.
        return Interrupted();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "velctl: %s\n", error.what());
        return velctl::EXIT_OTHER;
    }
}

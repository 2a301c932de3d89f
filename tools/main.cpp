// velctl: the host tool for the OTDR measuring unit on a serial line.
#include "cli.h"
#include "velctl.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char **argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        const velctl::ParseResult parsed = velctl::ParseArgs(args);
        if (!parsed.ok) {
            std::fprintf(stderr, "velctl: %s\n", parsed.error.c_str());
            return velctl::EXIT_USAGE;
        }
        return velctl::Run(parsed.invocation, argc > 0 ? argv[0] : "velctl");
    } catch (const std::exception &error) {
        std::fprintf(stderr, "velctl: %s\n", error.what());
        return velctl::EXIT_OTHER;
    }
}

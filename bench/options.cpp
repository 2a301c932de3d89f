/*
 * Walks the arguments once, left to right, storing each through its matching table row; errors end
 * in Die, which exits with status 1.
 */
#include "options.h"

#include <cstdio>
#include <cstdlib>

namespace bench {

void Die(const char *program, const std::string &message) {
    std::fprintf(stderr, "%s: %s\n", program, message.c_str());
    std::exit(1);
}

long NumberOf(const char *program, const std::string &name, const std::string &value) {
    char *end = nullptr;
    const long n = std::strtol(value.c_str(), &end, 10);
    // The end check catches "12x", stopping at x; empty text needs its own test, since there end
    // already points at the terminator.
    if (value.empty() || *end != '\0') {
        Die(program, name + " needs a whole number, not " + value);
    }
    return n;
}

void ReadOptions(const char *program, int argc, char **argv, int first,
                 std::initializer_list<Option> options) {
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        const Option *option = nullptr;
        for (const Option &o : options) {
            // No early exit: if two rows share a name, the later one wins.
            option = arg == o.name ? &o : option;
        }
        if (option == nullptr) {
            Die(program, "unknown option " + arg);
        }
        if (option->flag != nullptr) {
            *option->flag = true;
        } else if (i + 1 >= argc) {
            Die(program, arg + " needs a value");
        } else {
            // Advancing i here keeps the value from being read as the next option, even when it
            // starts with dashes.
            option->take(argv[++i]);
        }
    }
}

} // namespace bench

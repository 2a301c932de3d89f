// The command line of a benchmark, read against a table of its options: each
// row names an option and where its value goes (a flag only sets a bool), so
// that a benchmark lists its options once and reads them the same way as
// the others do.
#ifndef VELLINK_BENCH_OPTIONS_H
#define VELLINK_BENCH_OPTIONS_H

#include <functional>
#include <initializer_list>
#include <string>

namespace bench {

// Ends the program with "program: message" on stderr.
[[noreturn]] void Die(const char *program, const std::string &message);

struct Option {
    const char *name;
    std::function<void(const std::string &value)> take; // empty for a flag
    bool *flag = nullptr;
};

inline Option FlagOption(const char *name, bool &into) {
    return Option{name, nullptr, &into};
}

inline Option TextOption(const char *name, std::string &into) {
    return Option{name, [&into](const std::string &value) { into = value; }};
}

// A whole number; anything else ends the program.
long NumberOf(const char *program, const std::string &name, const std::string &value);

template <typename T> Option NumberOption(const char *program, const char *name, T &into) {
    return Option{name, [&into, program, name](const std::string &value) {
                      into = static_cast<T>(NumberOf(program, name, value));
                  }};
}

// Reads argv[first..argc) against the table; an unknown option or a missing
// value ends the program.
void ReadOptions(const char *program, int argc, char **argv, int first,
                 std::initializer_list<Option> options);

} // namespace bench

#endif

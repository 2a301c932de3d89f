// velctl's options, one row each: how it is spelled, whether it takes a
// value, which subcommands take it, and what it does to the invocation.
#ifndef VELCTL_OPTIONS_H
#define VELCTL_OPTIONS_H

#include "cli.h"
#include "subcommands.h"

#include <string>

namespace velctl {

// One option as given, for its row's apply.
struct OptionUse {
    const std::string &spelling;   // as typed ("--baud", "-o"), for messages
    const std::string &value;      // "" for an option without one
    const std::string &subcommand; // the subcommand's name as typed
    const Subcommand &row;
};

struct Option {
    const char *longName;
    char shortName; // 0: none
    bool takesValue;
    unsigned belongs; // the OptionSet bit of the subcommands that take it; 0: all
    // Help or Version: the option answers in place of any subcommand.
    Command answers;
    // Puts the option into inv; "" or the one-line error. Null: nothing to
    // put (help, version).
    std::string (*apply)(const OptionUse &use, Invocation &inv);
};

// The row of --NAME or -C; null when there is none.
const Option *FindLongOption(const std::string &name);
const Option *FindShortOption(char name);

} // namespace velctl

#endif

// velctl's subcommands, one row each: the name it is typed as, the options
// it takes, the parser of its arguments, its help, whether it opens a port,
// and its runner. The command line (cli.cpp), the help (help.cpp) and the
// run (run.cpp) all read the table, so a new subcommand is its name in
// Command, one row in subcommands.cpp, one runner, and its help in help.cpp
// (and a parser in arguments.cpp if its arguments have a new shape).
#ifndef VELCTL_SUBCOMMANDS_H
#define VELCTL_SUBCOMMANDS_H

#include "cli.h"
#include "help.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velctl {

class Session;
struct StepResult;

// A failed step: says so ("velctl: SUBCOMMAND: message") and returns its
// exit status.
int Fail(const Invocation &inv, const StepResult &step);

// What a runner is handed.
struct Context {
    const Invocation &inv;
    const std::string &self; // the program, as started
    Session *session;        // the open port, for subcommands that open one
};

// One unit of several (--port more than once), driven on a thread of its
// own: what it prints to stdout is gathered in out, each line after the
// port's name, and written when the unit is done, so that lines never mix.
struct UnitContext {
    const Invocation &inv;
    const std::string &port;
    Session &session;
    std::string out;

    // Adds text to out, each line after the port's name.
    void Print(const std::string &text);
    // "velctl: PORT: SUBCOMMAND: message" on stderr.
    void Complain(const std::string &message) const;
    // A failed step: says so, and returns its exit status.
    int Fail(const StepResult &step) const;
};

// The options a subcommand takes besides the connection's, which every
// subcommand takes.
enum OptionSet : unsigned {
    kOptOutput = 1u << 0,      // -o FILE
    kOptHex = 1u << 1,         // --hex
    kOptCapacity = 1u << 2,    // --capacity N
    kOptVelunit = 1u << 3,     // --velunit PATH
    kOptJson = 1u << 4,        // --json
    kOptPlot = 1u << 5,        // --plot FILE
    kOptKeepPartial = 1u << 6, // --keep-partial
    kOptThresholds = 1u << 7,  // sor diff's --tolerance and the three thresholds
};

struct Subcommand {
    Command command;
    const char *name; // as typed; "" for one that is not (--version)
    unsigned options; // OptionSet
    // Judges the words after the name and puts them into inv; "" or the
    // one-line error. name: as typed.
    std::string (*parse)(const std::string &name, const std::vector<std::string> &words,
                         Invocation &inv);
    const HelpPage *help; // null: not in the help
    bool opensPort;       // the runner gets an open port
    int (*run)(Context &);
    // With several --port: each unit's run (null: one port only); into a
    // directory: FILE is DIR/, one file per unit in it.
    int (*runUnit)(UnitContext &) = nullptr;
    bool intoDirectory = false;
    // --capacity: its default and its largest value.
    std::int64_t defaultCapacity = MAX_BLOCK_CAPACITY;
    std::int64_t maxCapacity = MAX_BLOCK_CAPACITY;
};

struct SubcommandTable {
    const Subcommand *first;
    const Subcommand *last; // one past
    const Subcommand *begin() const { return first; }
    const Subcommand *end() const { return last; }
};

// Every row, in the order of the help's list.
SubcommandTable Subcommands();
// The row of a command; null for None.
const Subcommand *FindSubcommand(Command command);
// The row of a name as typed; null when there is none.
const Subcommand *LookUpSubcommand(const std::string &name);

} // namespace velctl

#endif

// Running one parsed invocation: the checks of its files, the port opened
// for the subcommands that use one (several ports driven in parallel), the
// subcommand's runner, and the note on the session's over-runs.
#ifndef VELCTL_RUN_H
#define VELCTL_RUN_H

#include "cli.h"

#include <string>

namespace velctl {

// Runs one parsed invocation; returns the exit status. self: the program, as
// started.
int Run(const Invocation &invocation, const std::string &self);

} // namespace velctl

#endif

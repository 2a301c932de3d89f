// velctl's subcommands.
#ifndef VELCTL_VELCTL_H
#define VELCTL_VELCTL_H

#include "cli.h"
#include "session.h" // Complain

#include <string>

namespace velctl {

// Runs one parsed invocation; returns the exit status.
int Run(const Invocation &invocation, const std::string &self);

// The demo session against the emulated unit (demo.cpp).
int RunDemo(const Invocation &invocation, const std::string &self);

} // namespace velctl

#endif

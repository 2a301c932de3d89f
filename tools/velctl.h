// velctl's subcommands.
#ifndef VELCTL_VELCTL_H
#define VELCTL_VELCTL_H

#include "cli.h"

#include <string>

namespace velctl {

// Runs one parsed invocation; returns the exit status.
int Run(const Invocation &invocation, const std::string &self);

// The demo session against the emulated unit (demo.cpp).
int RunDemo(const Invocation &invocation, const std::string &self);

// Prints "velctl: <what>: <message>" on stderr.
void Complain(const std::string &what, const std::string &message);

} // namespace velctl

#endif

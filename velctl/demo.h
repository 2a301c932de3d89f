// velctl demo: a whole session against the emulated unit (demo.cpp).
#ifndef VELCTL_DEMO_H
#define VELCTL_DEMO_H

#include "cli.h"

#include <string>

namespace velctl {

// The demo session; the exit status. self: the program, as started.
int RunDemo(const Invocation &invocation, const std::string &self);

} // namespace velctl

#endif

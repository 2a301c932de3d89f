// Ctrl-C and termination requests. The first one cancels the library call in
// progress (VelCancel); velctl then ends the progress line, says
// "interrupted" and exits with 130, the status of a shell's interrupted
// command. A second one ends the program at once.
#ifndef VELCTL_INTERRUPT_H
#define VELCTL_INTERRUPT_H

#include "vellink.h"

namespace velctl {

constexpr int EXIT_INTERRUPTED = 130;

// Thrown by ThrowIfInterrupted; not a std::exception, so that nothing but
// main's handler for it takes it.
struct Interrupted {};

// SIGINT and SIGTERM on POSIX; Ctrl-C, Ctrl-Break and closing the console
// on Windows.
void InstallInterruptHandlers();

bool WasInterrupted();

// The open sessions whose calls an interrupt cancels (VelSessionCancel),
// besides the default session's. At most VEL_MAX_SESSIONS at a time.
void RememberSession(VelSession *session);
void ForgetSession(VelSession *session);

// Throws Interrupted once an interrupt has come.
void ThrowIfInterrupted();

} // namespace velctl

#endif

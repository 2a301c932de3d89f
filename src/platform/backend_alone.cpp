// For programs that link a platform backend without the library's logic
// (the backends' own tests, the timing benchmark): the backends ask the
// library's session layer whether the call on this thread has been
// cancelled. With no library there is no session, and one cancel word
// stands for the whole program.
#include "platform/platform.h"

namespace platform {

namespace {
CancelWord ProgramWord{CANCEL_IDLE};
} // namespace

bool CancelRequested() {
    return CancelRequestedIn(ProgramWord);
}

void BeginCancellable() {
    BeginCancellable(ProgramWord, INVALID_HANDLE_VALUE);
}

void EndCancellable() {
    EndCancellable(ProgramWord);
}

bool RequestCancel() {
    return RequestCancel(ProgramWord, INVALID_HANDLE_VALUE);
}

} // namespace platform

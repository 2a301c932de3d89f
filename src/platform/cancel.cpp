// The cancel request of one session, shared by every backend.
//
// One atomic word per session holds the whole state, so that the three
// parties (the operation's thread, a signal handler, another thread) agree
// without locks: IDLE outside operations, BUSY while one runs, CANCELLED once
// it has been asked to stop. A request only moves BUSY to CANCELLED, so a
// request that comes while nothing runs is dropped rather than kept for a
// later call, and one that comes while an operation ends cannot leak into the
// next one. Each session has its own word: a cancel never reaches another
// session's call.
#include "platform/platform.h"

namespace platform {

namespace {

enum : int { IDLE = CANCEL_IDLE, BUSY = 1, CANCELLED = 2 };

// A signal handler may only touch lock-free atomics.
static_assert(ATOMIC_INT_LOCK_FREE == 2, "the cancel word must be lock-free");

} // namespace

void BeginCancellable(CancelWord &word, HANDLE port) {
    // A wake left over from a request that came as the previous operation
    // ended must not end this operation's first wait.
    if (port != INVALID_HANDLE_VALUE) {
        ClearWake(port);
    }
    word.store(BUSY);
}

void EndCancellable(CancelWord &word) {
    word.store(IDLE);
}

bool RequestCancel(CancelWord &word, HANDLE port) {
    int expected = BUSY;
    if (word.compare_exchange_strong(expected, CANCELLED)) {
        if (port != INVALID_HANDLE_VALUE) {
            WakeWaits(port);
        }
        return true;
    }
    return expected == CANCELLED;
}

bool CancelRequestedIn(const CancelWord &word) {
    return word.load(std::memory_order_relaxed) == CANCELLED;
}

} // namespace platform

// The cancel request, shared by every backend.
//
// One atomic word holds the whole state, so that the three parties (the
// operation's thread, a signal handler, another thread) agree without locks:
// IDLE outside operations, BUSY while one runs, CANCELLED once it has been
// asked to stop. A request only moves BUSY to CANCELLED, so a request that
// comes while nothing runs is dropped rather than kept for a later call, and
// one that comes while an operation ends cannot leak into the next one.
#include "platform/platform.h"

#include <atomic>

namespace platform {

namespace {

enum : int { IDLE = 0, BUSY = 1, CANCELLED = 2 };

// A signal handler may only touch lock-free atomics.
static_assert(ATOMIC_INT_LOCK_FREE == 2, "the cancel word must be lock-free");
std::atomic<int> State{IDLE};

} // namespace

void BeginCancellable() {
    // A wake left over from a request that came as the previous operation
    // ended must not end this operation's first wait.
    ClearWake();
    State.store(BUSY);
}

void EndCancellable() {
    State.store(IDLE);
}

bool RequestCancel() {
    int expected = BUSY;
    if (State.compare_exchange_strong(expected, CANCELLED)) {
        WakeWaits();
        return true;
    }
    return expected == CANCELLED;
}

bool CancelRequested() {
    return State.load(std::memory_order_relaxed) == CANCELLED;
}

} // namespace platform

// Counts the backend's waits. The backend does all its waiting in ppoll; a
// test binary linked with -Wl,--wrap=ppoll that includes this header (in one
// of its sources) has every call counted, and the ones that ran to their
// timeout with nothing ready counted apart. A wait that spins shows as a run
// of calls, one that sleeps as one or two, whatever the load of the machine:
// the count is what a test checks instead of the processor time it used.
#ifndef VELLINK_TESTS_POSIX_WAIT_COUNT_H
#define VELLINK_TESTS_POSIX_WAIT_COUNT_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

namespace vtest {

struct WaitCount {
    std::atomic<int> calls{0};
    std::atomic<int> timedOut{0};
};

inline WaitCount Waits;

// Called on the waiting thread just before each wait, with the wait's number
// (1 for the first since ResetWaits): a test can change the line at an exact
// point of a call, as a peer on another thread could only do by chance.
inline std::function<void(int)> BeforeWait;

// The waits of one call: reset before it, read after it.
struct Waited {
    int calls;
    int timedOut;
};

inline void ResetWaits() {
    Waits.calls = 0;
    Waits.timedOut = 0;
}

inline Waited WaitsSoFar() {
    return {Waits.calls.load(), Waits.timedOut.load()};
}

// For a peer thread that acts on the line while the call under test waits:
// returns once that call has begun its first wait (or after 30 s, so that a
// call that never waits fails its checks rather than hanging the test). A
// peer that only slept for a while could act before a call the machine ran
// late had begun, and the call would then find the line changed already.
inline void AwaitFirstWait() {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Waits.calls.load() == 0 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Hang guard only: a wait that should take `ms` (at least 100) and took
// thirty times that has hung. No figure of speed is checked this way.
inline void ExpectNoHang(long elapsedMs, long ms) {
    EXPECT_LT(elapsedMs, 30 * std::max(ms, 100L)) << "hung";
}

} // namespace vtest

extern "C" int __real_ppoll(pollfd *fds, nfds_t n, const timespec *timeout, const sigset_t *mask);

extern "C" int __wrap_ppoll(pollfd *fds, nfds_t n, const timespec *timeout, const sigset_t *mask) {
    const int call = ++vtest::Waits.calls;
    if (vtest::BeforeWait) {
        vtest::BeforeWait(call);
    }
    const int ready = __real_ppoll(fds, n, timeout, mask);
    if (ready == 0) {
        ++vtest::Waits.timedOut;
    }
    return ready;
}

#endif

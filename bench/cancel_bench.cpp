// How long VelCancel takes to end the operation in progress, against the
// real Linux backend over a pseudo-terminal whose master plays a unit that
// never answers (or one that babbles, so the library hunts for STX).
//
// The latency is the time from the VelCancel call (or from the signal that
// makes a handler call it) to the return of the cancelled operation, on a
// wait that would otherwise last about 49.7 days (reply timeout -1).
// Target: within 100 ms.
#include "vellink.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kTargetMs = 100.0;

int Master = -1;

void DrainMaster() {
    char junk[512];
    while (read(Master, junk, sizeof junk) > 0) {
    }
}

void OnSignal(int) {
    VelCancel();
}

enum class From { Thread, Signal };

struct Case {
    const char *name;
    From from;
    bool babble;  // the line carries a byte a millisecond that is never STX
    bool receive; // VelReceiveData (else VelSendCommand, waiting for the ACK)
};

// One sample: the operation on this thread, the cancel from another after
// delayMs. Returns the latency in ms, or a negative value on a wrong result.
double Sample(const Case &c, int delayMs) {
    std::atomic<bool> stop{false};
    std::thread babbler;
    if (c.babble) {
        babbler = std::thread([&stop] {
            const char byte = 'A';
            while (!stop.load()) {
                if (write(Master, &byte, 1) < 0) {
                    DrainMaster();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    Clock::time_point asked{};
    const pthread_t caller = pthread_self();
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        asked = Clock::now();
        if (c.from == From::Thread) {
            VelCancel();
        } else {
            pthread_kill(caller, SIGUSR1);
        }
    });
    std::int32_t result = 0;
    if (c.receive) {
        std::int32_t type = 0;
        std::int32_t length = 0;
        std::uint8_t buffer[300];
        result = VelReceiveData(&type, &length, buffer);
    } else {
        char answer[300];
        result = VelSendCommand("RST", answer);
    }
    const Clock::time_point returned = Clock::now();
    canceller.join();
    stop.store(true);
    if (babbler.joinable()) {
        babbler.join();
    }
    DrainMaster();
    if (result != ERR_FAIL) {
        std::fprintf(stderr, "bench_cancel: %s returned %d\n", c.name, result);
        return -1.0;
    }
    return std::chrono::duration<double, std::milli>(returned - asked).count();
}

} // namespace

int main(int argc, char **argv) {
    int samples = 40;
    if (argc > 1 && std::string(argv[1]) == "--quick") {
        samples = 10;
    }
    Master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    char name[128];
    if (Master < 0 || grantpt(Master) != 0 || unlockpt(Master) != 0 ||
        ptsname_r(Master, name, sizeof name) != 0) {
        std::fprintf(stderr, "bench_cancel: no pseudo-terminal\n");
        return 1;
    }
    setenv("VELLINK_COM1", name, 1);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);

    const VelPortSettings settings{0, 4, 0, 0, 0};
    if (VelOpen(&settings) != DONE) {
        std::fprintf(stderr, "bench_cancel: VelOpen failed on %s\n", name);
        return 1;
    }
    VelSetTimeOut(-1);
    VelRetry(1);

    std::printf("Cancel latency: VelCancel to the cancelled call's return, Linux backend over a "
                "pseudo-terminal, reply timeout -1; ms\n");
    std::printf("%-40s %8s %10s %10s %10s %12s\n", "cancelled wait", "samples", "min", "median",
                "max", "max/target");
    const Case cases[] = {
        {"ACK wait, from another thread", From::Thread, false, false},
        {"ACK wait, from a signal handler", From::Signal, false, false},
        {"block wait, from another thread", From::Thread, false, true},
        {"STX hunt (babbling), from a thread", From::Thread, true, true},
        {"STX hunt (babbling), from a signal", From::Signal, true, true},
    };
    for (const Case &c : cases) {
        std::vector<double> ms;
        for (int i = 0; i < samples; ++i) {
            // The cancel comes at different points of the wait.
            const double latency = Sample(c, 20 + (i * 7) % 40);
            if (latency < 0) {
                return 1;
            }
            ms.push_back(latency);
        }
        std::sort(ms.begin(), ms.end());
        const std::size_t n = ms.size();
        const double median = n % 2 == 1 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
        std::printf("%-40s %8zu %10.3f %10.3f %10.3f %12.4f\n", c.name, n, ms.front(), median,
                    ms.back(), ms.back() / kTargetMs);
    }
    std::printf("target: every cancel within %.0f ms\n", kTargetMs);
    VelClose();
    close(Master);
    return 0;
}

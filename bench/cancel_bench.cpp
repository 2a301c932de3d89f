// How long VelCancel takes to end the operation in progress, against the
// real Linux backend over a pseudo-terminal whose master plays a unit that
// never answers (or one that babbles, so the library hunts for STX).
//
// The latency is the time from the VelCancel call (or from the signal that
// makes a handler call it) to the return of the cancelled operation, on a
// wait that would otherwise last about 49.7 days (reply timeout -1).
// Target: within 100 ms.
//
// With --velunit PATH it also measures what the user waits for next: the
// time of the plain command that follows a cancelled one, against the
// emulated unit on a pseudo-terminal at reply timeouts 2000 and -1. Before a
// cancel the library waits for the line to fall quiet, so that a late answer
// to the cancelled frame is not taken for the next one's. Target: 300 ms.
#include "options.h"
#include "unit_process.h"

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

// Sorts the samples (min first, max last) and gives their median.
double SortedMedian(std::vector<double> &ms) {
    std::sort(ms.begin(), ms.end());
    const std::size_t n = ms.size();
    return n % 2 == 1 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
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

constexpr double kNextTargetMs = 300.0;
constexpr int kTurnaroundMs = 20; // the emulated unit's, before each answer block

// One sample: "EVENT?" cancelled 5 ms after it went out (its ACK is in, the
// answer block still to come), then the time of "MED 0" from its call to its
// return. warm: one command went before, so the unit's turnaround is known.
double NextAfterCancel(bool warm, std::int32_t *result) {
    char answer[300];
    if (warm && VelSendCommand("MED 0", answer) != DONE) {
        *result = -1000;
        return -1.0;
    }
    std::thread canceller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        VelCancel();
    });
    const std::int32_t cancelled = VelSendCommand("EVENT?", answer);
    canceller.join();
    if (cancelled != ERR_FAIL) {
        *result = cancelled;
        return -1.0;
    }
    const Clock::time_point start = Clock::now();
    *result = VelSendCommand("MED 0", answer);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int NextCommandBench(const std::string &velunit, int samples) {
    std::printf("\nThe next command after a cancel: \"MED 0\" after a cancelled \"EVENT?\", "
                "velunit on a pseudo-terminal at 115200 bit/s, turnaround %d ms; ms\n",
                kTurnaroundMs);
    std::printf("%-44s %8s %10s %10s %10s %12s\n", "case", "samples", "min", "median", "max",
                "max/target");
    const struct {
        const char *name;
        std::int32_t timeout;
        bool warm;
        int samples;
    } cases[] = {
        {"timeout 2000, unit heard before", 2000, true, samples},
        {"timeout -1, unit heard before", -1, true, samples},
        {"timeout 2000, cancel in the first exchange", 2000, false, 3},
        {"timeout -1, cancel in the first exchange", -1, false, 1},
    };
    for (const auto &c : cases) {
        std::vector<double> ms;
        for (int i = 0; i < c.samples; ++i) {
            // A fresh line each time: what the session has seen starts anew.
            const bench::UnitProcess unit(velunit, {"--turnaround", std::to_string(kTurnaroundMs)});
            if (!unit.ok()) {
                std::fprintf(stderr, "bench_cancel: %s did not start\n", velunit.c_str());
                return 1;
            }
            setenv("VELLINK_COM1", unit.path().c_str(), 1);
            const VelPortSettings settings{0, 4, 0, 0, 0};
            if (VelOpen(&settings) != DONE) {
                std::fprintf(stderr, "bench_cancel: VelOpen failed on %s\n", unit.path().c_str());
                return 1;
            }
            VelSetTimeOut(c.timeout);
            VelRetry(1);
            std::int32_t result = 0;
            const double took = NextAfterCancel(c.warm, &result);
            VelClose();
            if (took < 0 || result != DONE) {
                std::fprintf(stderr, "bench_cancel: %s: result %d\n", c.name, result);
                return 1;
            }
            ms.push_back(took);
        }
        const double median = SortedMedian(ms);
        std::printf("%-44s %8zu %10.1f %10.1f %10.1f %12.2f\n", c.name, ms.size(), ms.front(),
                    median, ms.back(), ms.back() / kNextTargetMs);
    }
    std::printf("target: the next command within %.0f ms once the unit has been heard (a cancel "
                "in a session's first exchange waits the reply timeout, at most 10 s, + 100 ms)\n",
                kNextTargetMs);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    bool quick = false;
    std::string velunit;
    bench::ReadOptions(
        "bench_cancel", argc, argv, 1,
        {bench::FlagOption("--quick", quick), bench::TextOption("--velunit", velunit)});
    const int samples = quick ? 10 : 40;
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
        const double median = SortedMedian(ms);
        std::printf("%-40s %8zu %10.3f %10.3f %10.3f %12.4f\n", c.name, ms.size(), ms.front(),
                    median, ms.back(), ms.back() / kTargetMs);
    }
    std::printf("target: every cancel within %.0f ms\n", kTargetMs);
    VelClose();
    close(Master);
    if (!velunit.empty()) {
        return NextCommandBench(velunit, samples / 4 > 3 ? samples / 4 : 3);
    }
    return 0;
}

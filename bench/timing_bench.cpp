// How long a wait for a silent unit lasts against the reply timeout asked.
//
// The unit's end of the line is the master side of a pseudo-terminal that
// never answers. Two views of the same waits:
//
// - the Linux backend alone: ReadFile of one byte under the timeouts the
//   library sets (ReplyTimeout + 1 ms per byte asked), one wait at a time;
// - the library: VelReceiveData on the silent line waits for STX three times
//   (answering each timeout with a NAK) and then gives up, so its time over
//   three is one wait plus a third of the NAK and purge in between.
//
// Overshoot is the time beyond ReplyTimeout + 1 ms, the wait the read asks.
#include "platform/platform.h"
#include "vellink.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void Report(const char *who, int timeout, std::vector<double> overshoot) {
    std::sort(overshoot.begin(), overshoot.end());
    const std::size_t n = overshoot.size();
    const double median =
        n % 2 == 1 ? overshoot[n / 2] : (overshoot[n / 2 - 1] + overshoot[n / 2]) / 2;
    std::printf("%-28s %8d %8zu %12.3f %12.3f %12.3f\n", who, timeout, n, overshoot.front(), median,
                overshoot.back());
}

// Throws away what the host wrote (NAKs), so the master's queue never fills.
void Drain(int master) {
    char junk[256];
    while (read(master, junk, sizeof junk) > 0) {
    }
}

} // namespace

int main(int argc, char **argv) {
    int samples100 = 30;
    int samples1000 = 5;
    if (argc > 1 && std::string(argv[1]) == "--quick") {
        samples100 = 10;
        samples1000 = 2;
    }
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    char name[128];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        std::fprintf(stderr, "bench_timing: no pseudo-terminal\n");
        return 1;
    }
    setenv("VELLINK_COM1", name, 1);

    std::printf("Timing: waits for a silent unit over a pseudo-terminal; overshoot in ms beyond "
                "the reply timeout + 1 ms\n");
    std::printf("%-28s %8s %8s %12s %12s %12s\n", "wait", "timeout", "samples", "min", "median",
                "max");

    struct Case {
        int timeout;
        int samples;
    };
    const Case cases[] = {{100, samples100}, {1000, samples1000}};

    // The backend alone.
    platform::HANDLE port =
        platform::CreateFileA("COM1", platform::GENERIC_READ | platform::GENERIC_WRITE, 0, nullptr,
                              platform::OPEN_EXISTING, 0, nullptr);
    if (port == platform::INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "bench_timing: the backend cannot open %s\n", name);
        return 1;
    }
    for (const Case &c : cases) {
        platform::COMMTIMEOUTS t{0, 1, static_cast<platform::DWORD>(c.timeout), 1, 30000};
        platform::SetCommTimeouts(port, &t);
        std::vector<double> overshoot;
        for (int i = 0; i < c.samples; ++i) {
            std::uint8_t byte = 0;
            platform::DWORD got = 0;
            const auto start = Clock::now();
            platform::ReadFile(port, &byte, 1, &got, nullptr);
            overshoot.push_back(MsSince(start) - (c.timeout + 1));
            if (got != 0) {
                std::fprintf(stderr, "bench_timing: the silent line delivered a byte\n");
                return 1;
            }
        }
        Report("backend ReadFile (1 byte)", c.timeout, overshoot);
    }
    platform::CloseHandle(port);

    // The library.
    const VelPortSettings settings{0, 4, 0, 0, 0};
    if (VelOpen(&settings) != DONE) {
        std::fprintf(stderr, "bench_timing: VelOpen failed on %s\n", name);
        return 1;
    }
    for (const Case &c : cases) {
        VelSetTimeOut(c.timeout);
        std::vector<double> overshoot;
        const int calls = std::max(2, c.samples / 3);
        for (int i = 0; i < calls; ++i) {
            std::int32_t type = 0;
            std::int32_t length = 0;
            std::uint8_t buffer[300];
            const auto start = Clock::now();
            const std::int32_t result = VelReceiveData(&type, &length, buffer);
            overshoot.push_back(MsSince(start) / 3 - (c.timeout + 1));
            Drain(master);
            if (result != ERR_RCV_NAK3) {
                std::fprintf(stderr, "bench_timing: VelReceiveData returned %d\n", result);
                return 1;
            }
        }
        Report("VelReceiveData (per wait)", c.timeout, overshoot);
    }
    VelClose();
    close(master);
    return 0;
}

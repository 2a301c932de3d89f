// Many units at once: N emulated units, each on a line paced at its byte
// rate, driven by one host process with one thread per unit. For the library
// each thread has a session of its own; the minimal exchanger (exchanger.h)
// does the same exchanges with the fewest system calls, for comparison.
//
//   bench_sessions --velunit PATH --units N [--baud B] [--fifo F] [--blocks K]
//                  [--rounds R] [--host library|minimal]
//       starts one velunit serving N units (--count N), paced at B bit/s
//       (default 115200, 8N1) and handing its bytes to each line in groups of
//       up to F (velunit --fifo, default 1), and has each unit send a waveform of K blocks
//       (default 64) R times (default 2) in a row. Prints one row: the
//       slowest unit's payload rate and its share of the line's, and what
//       the host process spent (user and system processor time over all its
//       threads), in all, per second as a share of one core, and per block.
//   bench_sessions --paths FILE ...
//       the same on units started elsewhere, one device a line in FILE, so
//       that strace -f -c can count the host's system calls alone.
//
// Nothing here asserts anything: bench/run prints the rows and the ratios
// between them.
#include "exchanger.h"
#include "options.h"
#include "unit_process.h"
#include "wire.h"

#include "vellink.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kProgram = "bench_sessions";

[[noreturn]] void Die(const std::string &message) {
    bench::Die(kProgram, message);
}

// The devices of units started elsewhere: one a line in the file.
std::vector<std::string> PathsIn(const std::string &file) {
    std::ifstream in(file);
    std::vector<std::string> paths;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            paths.push_back(line);
        }
    }
    return paths;
}

double ProcessorSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct UnitResult {
    bool ok = false;
    std::string error;
    double seconds = 0;
    std::size_t bytes = 0;
};

struct Options {
    std::string velunit;
    std::string pathsFile;
    long units = 1;
    long baud = 115200;
    long fifo = 1;
    long blocks = 64;
    long rounds = 2;
    bool minimal = false;
};

// The last trace lines of a session, to say why a transfer failed.
struct TraceTail {
    std::vector<std::string> lines;
};

void VEL_CALL KeepTrace(const char *line, void *context) {
    auto *tail = static_cast<TraceTail *>(context);
    if (tail->lines.size() == 8) {
        tail->lines.erase(tail->lines.begin());
    }
    tail->lines.emplace_back(line);
}

void RunLibrary(const Options &o, const std::string &device, long points, UnitResult &r) {
    const VelPortSettings settings{0, bench::BaudIndex(o.baud), 0, 0, 0};
    VelSession *s = nullptr;
    if (VelSessionOpen(device.c_str(), &settings, &s) != DONE) {
        r.error = "cannot open " + device;
        return;
    }
    VelSessionSetTimeOut(s, 2000);
    VelSessionRetry(s, 2);
    TraceTail tail;
    VelSessionSetTraceHook(s, KeepTrace, &tail);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(o.blocks) * 256);
    const auto start = Clock::now();
    for (long i = 0; i < o.rounds; ++i) {
        const std::int32_t result =
            VelSessionGetWaveData(s, 0, static_cast<std::int32_t>(points), 1,
                                  static_cast<std::int32_t>(buffer.size()), buffer.data());
        if (result != DONE) {
            r.error = "VelSessionGetWaveData returned " + std::to_string(result) + "; traced:";
            for (const std::string &line : tail.lines) {
                r.error += "\n  " + line;
            }
            VelSessionClose(s);
            return;
        }
        r.bytes += buffer.size();
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    VelSessionClose(s);
    r.ok = true;
}

void RunMinimal(const Options &o, const std::string &device, long points, UnitResult &r) {
    bench::MinimalHost host(device, o.baud);
    if (!host.ok()) {
        r.error = host.error();
        return;
    }
    const auto start = Clock::now();
    for (long i = 0; i < o.rounds; ++i) {
        bench::Bytes data;
        if (!host.WaveData(0, points, 1, data)) {
            r.error = host.error();
            return;
        }
        r.bytes += data.size();
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.ok = true;
}

int Run(const Options &o) {
    // One velunit serving all the units, or units started elsewhere.
    const std::unique_ptr<bench::UnitProcess> units =
        o.pathsFile.empty() ? std::make_unique<bench::UnitProcess>(
                                  o.velunit,
                                  std::vector<std::string>{"--count", std::to_string(o.units),
                                                           "--baud", std::to_string(o.baud),
                                                           "--fifo", std::to_string(o.fifo)},
                                  static_cast<std::size_t>(o.units))
                            : std::make_unique<bench::UnitProcess>(PathsIn(o.pathsFile));
    if (!units->ok()) {
        Die(units->error());
    }
    const std::vector<std::string> &paths = units->paths();
    const long n = static_cast<long>(paths.size());
    // Two bytes a point: a waveform of K full blocks.
    const long points = o.blocks * 128;
    std::vector<UnitResult> results(paths.size());
    const double cpuBefore = ProcessorSeconds();
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        threads.emplace_back([&, i] {
            if (o.minimal) {
                RunMinimal(o, paths[i], points, results[i]);
            } else {
                RunLibrary(o, paths[i], points, results[i]);
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = ProcessorSeconds() - cpuBefore;
    double slowest = 0;
    double sum = 0;
    for (const UnitResult &r : results) {
        if (!r.ok) {
            // Returned, not exited: the units' velunit is stopped on the way
            // out, and does not outlive us holding our output open.
            std::fprintf(stderr, "%s: %s\n", kProgram, r.error.c_str());
            return 1;
        }
        const double rate = static_cast<double>(r.bytes) / r.seconds;
        slowest = slowest == 0 || rate < slowest ? rate : slowest;
        sum += rate;
    }
    // The payload rate of the line: a byte is 10 bits in 8N1.
    const double line = static_cast<double>(o.baud) / 10.0;
    const double blocks = static_cast<double>(n * o.blocks * o.rounds);
    std::printf("%-8s %5ld %8.1f %11.0f %11.0f %7.4f %8.3f %7.4f %9.1f\n",
                o.minimal ? "minimal" : "library", n, wall, sum / static_cast<double>(n), slowest,
                slowest / line, cpu, cpu / wall, cpu / blocks * 1e6);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    std::string host = "library";
    bool header = false;
    bench::ReadOptions(kProgram, argc, argv, 1,
                       {bench::TextOption("--velunit", o.velunit),
                        bench::TextOption("--paths", o.pathsFile),
                        bench::NumberOption(kProgram, "--units", o.units),
                        bench::NumberOption(kProgram, "--baud", o.baud),
                        bench::NumberOption(kProgram, "--fifo", o.fifo),
                        bench::NumberOption(kProgram, "--blocks", o.blocks),
                        bench::NumberOption(kProgram, "--rounds", o.rounds),
                        bench::TextOption("--host", host), bench::FlagOption("--header", header)});
    if (header) {
        std::printf("host     units  wall s  unit B/s avg  unit B/s min  /line   cpu s   cores "
                    " us/block\n");
        return 0;
    }
    if (host != "library" && host != "minimal") {
        Die("--host is library or minimal");
    }
    o.minimal = host == "minimal";
    if (o.velunit.empty() == o.pathsFile.empty()) {
        Die("give --velunit PATH or --paths FILE");
    }
    if (bench::BaudIndex(o.baud) < 0) {
        Die("the library's speeds are 9600, 19200, 38400, 57600 and 115200");
    }
    if (o.units < 1 || o.units > VEL_MAX_SESSIONS || o.blocks < 1 || o.rounds < 1 || o.fifo < 1) {
        Die("--units 1..256, --fifo, --blocks and --rounds at least 1");
    }
    std::signal(SIGPIPE, SIG_IGN);
    return Run(o);
}

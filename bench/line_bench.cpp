// Transfers over a pseudo-terminal against the emulated unit, the library and
// the minimal exchanger side by side.
//
//   bench_line efficiency --velunit PATH [--quick] [--turnaround MS] [--repeat N]
//       velunit paces the line at 115200 and 9600 bit/s (8N1): each transfer's
//       time against the protocol's limit, the minimal exchanger and the raw
//       line rate.
//   bench_line hostcost --velunit PATH [--bytes N] [--repeat N]
//       velunit answers at once: blocks per second of VelFileRead against the
//       minimal exchanger's, which is what the channel itself allows.
//   bench_line transfer --device PATH --host library|minimal
//       one VelFileRead (or the minimal exchanger's) on a unit started
//       elsewhere, for counting system calls under strace.
#include "exchanger.h"
#include "options.h"
#include "unit_process.h"
#include "wire.h"

#include "vellink.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using bench::Bytes;
using Clock = std::chrono::steady_clock;

constexpr const char *kProgram = "bench_line";

[[noreturn]] void Die(const std::string &message) {
    bench::Die(kProgram, message);
}

double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Deterministic file contents, every byte value included.
Bytes Pattern(std::size_t size, unsigned seed) {
    Bytes b(size);
    // The arithmetic wraps modulo 2^32, which is well defined for unsigned values. The top byte is
    // used because the low bits of such a generator repeat after short periods.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto &byte : b) {
        x = x * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
}

void WriteFile(const std::string &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<long>(bytes.size()));
    if (!out) {
        Die("cannot write " + path);
    }
}

// A file that cannot be opened gives an empty result rather than an error; Measure then sees it as
// a difference in the data.
Bytes ReadWholeFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The strings Name gives for these are also the values that --only is compared with.
enum class Transfer { FileRead, Wave, Event, Download };

const char *Name(Transfer t) {
    switch (t) {
    case Transfer::FileRead:
        return "VelFileRead";
    case Transfer::Wave:
        return "VelGetWaveData";
    case Transfer::Event:
        return "VelGetEventData";
    case Transfer::Download:
        return "VelDownload";
    }
    return "?";
}

// One timed transfer. RunMinimal fills count and RunLibrary fills traces; the other field keeps
// its default.
struct Run {
    double seconds = 0;
    std::size_t payload = 0;
    bench::WireCount count; // the minimal exchanger's
    int traces = 0;         // the library's trace lines: any means the exchange was not clean
};

// What both hosts need for the same transfer. The library works on scratch, writing it in a file
// read and reading it in a download, while the minimal exchanger keeps its data in memory.
struct Job {
    Transfer transfer;
    std::string device;
    std::string scratch; // a host file the transfer may write
    Bytes download;      // the file VelDownload sends
    Bytes expectFile;    // what VelFileRead must bring back
    std::size_t waveBytes = 0;
    long baud = 115200; // the host's speed, the library's and the minimal exchanger's
};

// Global because the hook is a plain function; RunLibrary sets it to zero before installing the
// hook.
int g_traces = 0;
void VEL_CALL CountTrace(const char *, void *) {
    ++g_traces;
}

// Runs one transfer through the library, timing the transfer call alone, without VelOpen, VelClose
// or reading the result back. For the event table, payload must come in with the size the minimal
// exchanger received; otherwise its old content does not matter.
Run RunLibrary(const Job &job, Bytes &payload) {
    // The library learns the device from the environment, so this must come before VelOpen.
    setenv("VELLINK_COM1", job.device.c_str(), 1);
    VelSetTimeOut(3000);
    const VelPortSettings settings{0, bench::BaudIndex(job.baud), 0, 0, 0};
    if (VelOpen(&settings) != DONE) {
        Die("VelOpen failed on " + job.device);
    }
    g_traces = 0;
    VelSetTraceHook(&CountTrace, nullptr);
    // One MiB is too much to put on the stack without need, hence static.
    static std::uint8_t buffer[1 << 20];
    Run run;
    std::int32_t result = ERR_FAIL;
    const auto start = Clock::now();
    switch (job.transfer) {
    case Transfer::FileRead:
        result = VelFileRead(job.scratch.c_str());
        break;
    case Transfer::Wave:
        // The count asked for is half the byte size, two bytes a point: 65536 bytes are 32768
        // points. RunMinimal must ask for the same range, or Measure finds the data different.
        result = VelGetWaveData(0, static_cast<std::int32_t>(job.waveBytes / 2), 1,
                                static_cast<std::int32_t>(job.waveBytes), buffer);
        break;
    case Transfer::Event:
        result = VelGetEventData(static_cast<std::int32_t>(sizeof buffer), buffer);
        break;
    case Transfer::Download:
        result = VelDownload(job.scratch.c_str());
        break;
    }
    run.seconds = Seconds(start, Clock::now());
    // The hook is installed after VelOpen and removed before VelClose, so the count covers the
    // transfer and not the opening or closing of the port.
    VelSetTraceHook(nullptr, nullptr);
    run.traces = g_traces;
    VelClose();
    if (result != DONE) {
        Die(std::string(Name(job.transfer)) + " returned " + std::to_string(result));
    }
    switch (job.transfer) {
    case Transfer::FileRead:
        payload = ReadWholeFile(job.scratch);
        break;
    case Transfer::Wave:
        payload.assign(buffer, buffer + job.waveBytes);
        break;
    case Transfer::Event:
        // The caller learns no length; the minimal exchanger's tells it.
        payload.assign(buffer, buffer + std::min(payload.size(), sizeof buffer));
        break;
    case Transfer::Download:
        // Nothing is brought back by a download, so the file that was sent stands in as the
        // payload and gives the size for the rates.
        payload = job.download;
        break;
    }
    run.payload = payload.size();
    return run;
}

// The device is opened before the clock starts and closed by host's destructor on return, so the
// minimal exchanger has let go of the line before Measure starts the library.
Run RunMinimal(const Job &job, Bytes &payload) {
    bench::MinimalHost host(job.device, job.baud);
    if (!host.ok()) {
        Die(host.error());
    }
    Run run;
    bool ok = false;
    const auto start = Clock::now();
    switch (job.transfer) {
    case Transfer::FileRead:
        ok = host.FileRead(payload);
        break;
    case Transfer::Wave:
        ok = host.WaveData(0, static_cast<long>(job.waveBytes / 2), 1, payload);
        break;
    case Transfer::Event:
        ok = host.EventData(payload);
        break;
    case Transfer::Download:
        ok = host.Download(job.download);
        payload = job.download;
        break;
    }
    run.seconds = Seconds(start, Clock::now());
    if (!ok) {
        Die(std::string("minimal exchanger, ") + Name(job.transfer) + ": " + host.error());
    }
    run.payload = payload.size();
    run.count = host.count();
    return run;
}

// Takes a copy, so the caller's order stays. The vector must not be empty. For 3, 1, 2 the result
// is 2; for 1, 2, 3, 4 it is (2 + 3) / 2 = 2.5.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Options {
    std::string velunit;
    std::string device;
    std::string host = "library";
    bool quick = false;
    long turnaround = 0;
    int repeat = 3;
    std::size_t bytes = 1 << 20;
    std::string only; // one transfer's name, or all
    bool slowOnly = false;
    bool fastOnly = false;
};

// mkdtemp replaces the X's in dir with a unique ending and creates the directory. The caller
// deletes its files before calling rmdir, which refuses a directory that is not empty.
std::string ScratchDir() {
    char dir[] = "/tmp/vellink-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        Die("mkdtemp failed");
    }
    return dir;
}

// Alternates the two hosts on one transfer; returns their median runs.
void Measure(const Job &job, int repeat, Run &library, Run &minimal) {
    std::vector<double> lib;
    std::vector<double> min;
    for (int i = 0; i < repeat; ++i) {
        Bytes minimalPayload;
        // The minimal exchanger must go first: its event table tells RunLibrary how many bytes of
        // the buffer to compare.
        minimal = RunMinimal(job, minimalPayload);
        Bytes libraryPayload = minimalPayload; // sized for the event table
        library = RunLibrary(job, libraryPayload);
        if (libraryPayload != minimalPayload) {
            Die(std::string(Name(job.transfer)) + ": the library and the minimal exchanger " +
                "brought different data");
        }
        if (job.transfer == Transfer::FileRead && minimalPayload != job.expectFile) {
            Die("VelFileRead brought back something other than the unit's file");
        }
        lib.push_back(library.seconds);
        min.push_back(minimal.seconds);
        if (library.traces != 0) {
            std::fprintf(stderr, "bench_line: %s: %d trace lines (resends or timeouts)\n",
                         Name(job.transfer), library.traces);
        }
    }
    // Only the times become medians; payload, count and traces stay those of the last repeat. Both
    // vectors need at least one entry, which main ensures by raising repeat to 1.
    library.seconds = Median(lib);
    minimal.seconds = Median(min);
}

// For each speed a fresh unit is started with its own file, and the selected transfers are
// measured on it one after another. The verdict at the end is printed only; it does not change the
// exit status.
void Efficiency(const Options &o) {
    struct Speed {
        long baud;
        std::size_t bytes;
        int events;
        int repeat;
    };
    std::vector<Speed> speeds = {{115200, 65536, 999, o.repeat}};
    // The slow line gets a single run, since 65536 bytes at 9600 bit/s and 10 bits a byte already
    // take about 68 s one way.
    speeds.push_back(o.quick ? Speed{9600, 8192, 120, 1} : Speed{9600, 65536, 999, 1});
    const int bits = bench::BitsPerByte(false, false);
    const std::string dir = ScratchDir();

    std::printf("Line efficiency: velunit paced at the line's byte rate both ways (8N1, %d bits "
                "a byte), turnaround %ld ms%s\n",
                bits, o.turnaround, o.quick ? "; --quick: 9600 bit/s with 8 KiB transfers" : "");
    std::printf("%-16s %7s %7s %-8s %9s %9s %8s %8s %8s\n", "transfer", "baud", "bytes", "host",
                "seconds", "limit s", "/limit", "/minimal", "/line");
    bool allMet = true;
    for (const Speed &s : speeds) {
        if ((o.fastOnly && s.baud != 115200) || (o.slowOnly && s.baud == 115200)) {
            continue;
        }
        const Bytes sor = Pattern(s.bytes, 1);
        const std::string sorPath = dir + "/unit.sor";
        // The file must be in place before the unit starts, as its path is handed over on the
        // command line.
        WriteFile(sorPath, sor);
        Job base;
        base.download = Pattern(s.bytes, 2);
        base.expectFile = sor;
        base.waveBytes = s.bytes;
        base.baud = s.baud;
        const bench::UnitProcess unit(o.velunit, {"--baud", std::to_string(s.baud), "--turnaround",
                                                  std::to_string(o.turnaround), "--sor", sorPath,
                                                  "--events", std::to_string(s.events)});
        if (!unit.ok()) {
            Die(unit.error());
        }
        base.device = unit.path();
        // At 10 bits a byte, 115200 bit/s gives about 0.087 ms a byte and 9600 bit/s about 1.04
        // ms.
        const double msPerByte = bits * 1000.0 / static_cast<double>(s.baud);
        for (Transfer t :
             {Transfer::FileRead, Transfer::Wave, Transfer::Event, Transfer::Download}) {
            if (!o.only.empty() && o.only != Name(t)) {
                continue;
            }
            Job job = base;
            job.transfer = t;
            job.scratch = dir + (t == Transfer::Download ? "/download.bin" : "/fileread.sor");
            if (t == Transfer::Download) {
                // VelDownload reads its file from disk, so it has to exist before Measure runs.
                WriteFile(job.scratch, job.download);
            }
            Run library;
            Run minimal;
            Measure(job, s.repeat, library, minimal);
            // The limit comes from the minimal exchanger's byte and block counts, the library's
            // Run having none, and serves for both rows of the table.
            const double limit = bench::ProtocolLimitSeconds(minimal.count, msPerByte,
                                                             static_cast<double>(o.turnaround));
            // The payload alone at the line rate, without frames, ACKs or turnaround: 65536 bytes
            // at 115200 bit/s take about 5.69 s.
            const double raw = static_cast<double>(minimal.payload) * msPerByte / 1000.0;
            for (const Run *r : {&library, &minimal}) {
                const bool isLibrary = r == &library;
                // Higher is better and 1 means the limit is reached. With a limit of 6.0 s, a run
                // of 6.1 s gives 0.984 and meets the target, while 6.2 s gives 0.968 and misses
                // it.
                const double ratio = limit / r->seconds;
                if (isLibrary && s.baud == 115200 && ratio < 0.98) {
                    allMet = false;
                }
                std::printf("%-16s %7ld %7zu %-8s %9.3f %9.3f %8.4f %8.4f %8.4f%s\n", Name(t),
                            s.baud, r->payload, isLibrary ? "library" : "minimal", r->seconds,
                            limit, ratio, minimal.seconds / r->seconds, raw / r->seconds,
                            r->traces != 0 ? "  (resends)" : "");
            }
            std::fflush(stdout);
            std::remove(job.scratch.c_str());
        }
        std::remove(sorPath.c_str());
    }
    rmdir(dir.c_str());
    std::printf("target: library at least 0.98 of the limit at 115200 for every transfer: %s\n",
                allMet ? "met" : "MISSED");
}

// Leaves out the pacing options, so the time measured is mostly the hosts', the unit's and the
// system's work. Both hosts still open the port at Job's default speed.
void HostCost(const Options &o) {
    const std::string dir = ScratchDir();
    const Bytes sor = Pattern(o.bytes, 3);
    const std::string sorPath = dir + "/unit.sor";
    WriteFile(sorPath, sor);
    const bench::UnitProcess unit(o.velunit, {"--sor", sorPath});
    if (!unit.ok()) {
        Die(unit.error());
    }
    Job job;
    job.transfer = Transfer::FileRead;
    job.device = unit.path();
    job.scratch = dir + "/fileread.sor";
    job.expectFile = sor;
    Run library;
    Run minimal;
    Measure(job, o.repeat, library, minimal);
    // The answer's data blocks: the file and its 4-byte size field.
    const double blocks = static_cast<double>((sor.size() + 4 + 255) / 256);
    // The block count is rounded up in integers: for the default 1048576 bytes, (1048576 + 4 +
    // 255) / 256 is 4097, the last block holding just 4 bytes.
    std::printf("Host cost: VelFileRead of %zu bytes (%.0f blocks) from an unpaced velunit, "
                "median of %d\n",
                sor.size(), blocks, o.repeat);
    std::printf("%-8s %9s %12s %10s\n", "host", "seconds", "blocks/s", "/minimal");
    // The last column is the minimal exchanger's time over the library's, so 0.5 would mean the
    // library takes twice as long.
    std::printf("%-8s %9.3f %12.0f %10.3f\n", "library", library.seconds, blocks / library.seconds,
                minimal.seconds / library.seconds);
    std::printf("%-8s %9.3f %12.0f %10.3f\n", "minimal", minimal.seconds, blocks / minimal.seconds,
                1.0);
    std::remove(job.scratch.c_str());
    std::remove(sorPath.c_str());
    rmdir(dir.c_str());
}

// Makes a single run with one host, so that a system call count is not mixed with the other's. A
// host name other than "minimal" selects the library, and the data is not compared with an
// expected file.
void OneTransfer(const Options &o) {
    Job job;
    job.transfer = Transfer::FileRead;
    job.device = o.device;
    const std::string dir = ScratchDir();
    job.scratch = dir + "/fileread.sor";
    Bytes payload;
    const Run run = o.host == "minimal" ? RunMinimal(job, payload) : RunLibrary(job, payload);
    std::printf("%s: %zu bytes in %.3f s\n", o.host.c_str(), run.payload, run.seconds);
    std::remove(job.scratch.c_str());
    rmdir(dir.c_str());
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        Die("usage: bench_line efficiency|hostcost|transfer [options]");
    }
    const std::string mode = argv[1];
    Options o;
    // Options start at index 2, after the mode. They are stored straight into o, so the defaults
    // in Options hold for whatever is not given.
    bench::ReadOptions(
        kProgram, argc, argv, 2,
        {bench::TextOption("--velunit", o.velunit), bench::TextOption("--device", o.device),
         bench::TextOption("--host", o.host), bench::FlagOption("--quick", o.quick),
         bench::NumberOption(kProgram, "--turnaround", o.turnaround),
         bench::NumberOption(kProgram, "--repeat", o.repeat), bench::TextOption("--only", o.only),
         bench::FlagOption("--fast-only", o.fastOnly), bench::FlagOption("--slow-only", o.slowOnly),
         bench::NumberOption(kProgram, "--bytes", o.bytes)});
    // Zero or a negative count would leave Measure without samples, and Median needs at least one.
    o.repeat = std::max(1, o.repeat);
    // Writing to a pipe whose reader is gone then fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // A unit that stops answering must not hold the benchmark for ever.
    alarm(mode == "efficiency" ? 3600 : 600);
    if (mode == "efficiency" || mode == "hostcost") {
        if (o.velunit.empty()) {
            Die("--velunit PATH is needed");
        }
        if (mode == "efficiency") {
            Efficiency(o);
        } else {
            HostCost(o);
        }
    } else if (mode == "transfer") {
        if (o.device.empty()) {
            Die("--device PATH is needed");
        }
        OneTransfer(o);
    } else {
        Die("unknown mode " + mode);
    }
    return 0;
}

// The library against the emulated unit over a pseudo-terminal, through the
// real shared library and its Linux backend.
//
//   vel_soak sessions --sessions N [--reply-timeout MS] [--store DIR] [--label TEXT]
//                     [--no-wrong]
//       Runs N complete sessions, each in a child process of its own: open,
//       a plain command, the event table gathered as a string and read as
//       blocks, a waveform, a file sent, the measurement file fetched, close.
//       Each operation's result and data are checked against what the unit
//       must have sent (its synthetic measurement is deterministic, and the
//       unit model computes it here too). A watchdog bounds every operation
//       by the most the protocol may take; a child that dies is a crash.
//       Prints one markdown table row; exits 1 on a hang, a crash, a result
//       the operation may not give, or wrong data on a clean line. With
//       --no-wrong (a level whose every fault is a single one, such as a unit
//       slower than the reply timeout) any success with wrong data fails too.
//   vel_soak once
//       One session in this process (for valgrind), checking that VelClose
//       leaves exactly the descriptors that were open before VelOpen.
//   vel_soak openclose [--cycles N] [--under-valgrind]
//       N VelOpen/VelClose cycles (default 1,000,000, about 15 s): the
//       descriptors and the heap in use must be exactly as before, and
//       resident memory must hold steady. --under-valgrind leaves memory to
//       valgrind's leak report (resident memory there is valgrind's).
//
// The port is COM1; VELLINK_COM1 names velunit's pseudo-terminal. velunit is
// started by the caller (scripts/soak.sh) with its fault options, and with
// --store DIR so that a sent file can be compared with what the unit kept.
#include "synthetic.h"
#include "vellink.h"

#include <dirent.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kEvents = 24;            // velunit's default synthetic fibre
constexpr std::int64_t kPoints = 2000; // velunit's default measurement file
constexpr std::int32_t kLongTimeout = 300000;

struct Options {
    int sessions = 4;
    std::int32_t replyTimeout = 300;
    std::string store;
    std::string label = "-";
    long cycles = 1000000;
    bool noWrong = false;
    bool underValgrind = false;
};

std::uint64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

// The most one exchange (a block out, a block back) may take at reply
// timeout r: after an exchange in doubt a wait for a copy to pass, then four
// writes each with its answer wait, a listen after each of two NAKs, and two
// drains of about eleven seconds at
// most; three attempts of the receiver, each a bounded STX hunt and four more
// reads.
std::uint64_t ExchangeBoundMs(std::int64_t r) {
    const std::uint64_t rr = static_cast<std::uint64_t>(r > 0 ? r : 0);
    const std::uint64_t copyWait =
        VEL_DRAIN_LIMIT_MS + std::min<std::uint64_t>(rr, VEL_DRAIN_LIMIT_MS) + 101;
    // Four writes with their answer waits and two listens after a NAK.
    const std::uint64_t send = copyWait + 6 * (rr + 1) + 2 * (VEL_DRAIN_LIMIT_MS + 1001);
    const std::uint64_t receive = 3 * ((2 * rr + VEL_HUNT_EXTRA_MS + 1) + (4 * rr + 261));
    return send + receive;
}

// ---- the operations of a session -----------------------------------------

struct Op {
    const char *name;
    int exchanges;                // command/answer round trips, for the watchdog
    bool longWait;                // ends under the 300000 ms reply timeout
    std::set<std::int32_t> codes; // results it may give besides unit error numbers
};

const Op kOps[] = {
    {"open", 0, false, {0, -1}},
    {"command", 1, false, {0, -1}},
    {"gather", 8, false, {0, -1, ERR_NO_ROOM}},
    {"events", 8, false, {0, -1}},
    {"waveform", 20, false, {0, -1}},
    {"download", 12, true, {0, 1, 2, 3, -1, -2, -29, -30}},
    {"fileread", 30, false, {0, -1, -2, -27, -30}},
    {"close", 0, false, {0}},
};
constexpr int kOpCount = static_cast<int>(sizeof kOps / sizeof kOps[0]);

std::uint64_t OpBoundMs(const Op &op, std::int32_t reply) {
    const std::uint64_t normal = ExchangeBoundMs(reply);
    std::uint64_t bound = (static_cast<std::uint64_t>(op.exchanges) + 2) * normal;
    if (op.longWait) {
        // The end of a download waits for up to three status blocks.
        bound += 4 * ExchangeBoundMs(kLongTimeout);
    }
    // Opening and closing a port, and the process itself: a few seconds.
    return bound + 10000;
}

// How got differs from want, for the log of a wrong result: where, in how
// many bytes and blocks, and for each block the XOR of its changes. The
// block check is blind to changes whose XOR is 0 (two flips of the same bit)
// or a single bit (one flip, and the same bit of the check character), all
// within blocks that keep their length. A block taken twice or skipped shows
// otherwise: differences from some block on to the end.
bool BlindChange = false;

void ExplainDifference(const char *what, const Bytes &got, const Bytes &want) {
    std::size_t first = 0;
    std::size_t count = 0;
    std::map<std::size_t, std::uint8_t> changes; // block -> XOR of its changes
    for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
        if (got[i] != want[i]) {
            first = count == 0 ? i : first;
            ++count;
            changes[i / 256] = static_cast<std::uint8_t>(changes[i / 256] ^ got[i] ^ want[i]);
        }
    }
    bool blind = got.size() == want.size() && !changes.empty();
    std::string perBlock;
    for (const auto &[block, x] : changes) {
        blind = blind && (x & (x - 1)) == 0; // 0 or a single bit
        char text[32];
        std::snprintf(text, sizeof text, "%s%zu:%02x", perBlock.empty() ? "" : " ", block, x);
        perBlock += text;
    }
    std::fprintf(stderr,
                 "soak: %s: %zu bytes (expected %zu); %zu differ, from offset %zu; blocks and "
                 "the XOR of their changes: %s%s\n",
                 what, got.size(), want.size(), count, first, perBlock.c_str(),
                 blind ? " (the block check cannot see these)" : "");
    BlindChange = blind;
}

// What a multi-block read's buffer is filled with before the call.
constexpr std::uint8_t kUnwritten = 0xEE;

// Whether want lies at the front of buffer with nothing written after it;
// a call that succeeded with anything else is explained in the log.
bool AtFrontAlone(const char *what, std::int32_t result, const Bytes &buffer, const Bytes &want) {
    bool right = std::equal(want.begin(), want.end(), buffer.begin());
    for (std::size_t i = want.size(); i < buffer.size(); ++i) {
        right = right && buffer[i] == kUnwritten;
    }
    if (result == 0 && !right) {
        ExplainDifference(what, Bytes(buffer.begin(), buffer.begin() + want.size()), want);
    }
    return right;
}

Bytes ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The bytes this session sends to the unit.
Bytes DownloadContent(int session) {
    Bytes b(static_cast<std::size_t>(300 + (session * 389) % 1700));
    std::uint32_t x = 0x9e3779b9u * static_cast<std::uint32_t>(session + 1);
    for (auto &c : b) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
}

std::string NewestStored(const std::string &dir) {
    std::string newest;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind("download-", 0) == 0 && name > newest) {
                newest = name;
            }
        }
        closedir(d);
    }
    return newest.empty() ? "" : dir + "/" + newest;
}

void ClearStored(const std::string &dir) {
    if (DIR *d = opendir(dir.c_str())) {
        std::vector<std::string> names;
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind("download-", 0) == 0) {
                names.push_back(dir + "/" + name);
            }
        }
        closedir(d);
        for (const auto &n : names) {
            unlink(n.c_str());
        }
    }
}

// Runs one operation and judges it: "good", "failed", "wrong" (reported
// good, data wrong), "blind" (wrong by a change the block check cannot see)
// or "odd" (a result the operation may not give).
struct Outcome {
    std::int32_t result = 0;
    std::string verdict;
};

Outcome Judge(const Op &op, std::int32_t result, bool dataRight) {
    Outcome o;
    o.result = result;
    if (result == 0) {
        o.verdict = dataRight ? "good" : BlindChange ? "blind" : "wrong";
    } else if (op.codes.count(result) != 0 || (result >= 1 && result <= 32767)) {
        // A code of the operation's own, or one of the unit's error numbers
        // (velunit's are all positive). The link's codes (-14, -17, -20,
        // -25, -26, -100 to -102) must never reach the caller.
        o.verdict = "failed";
    } else {
        o.verdict = "odd";
    }
    return o;
}

Outcome RunOp(int index, int session, const Options &opt, const std::string &work) {
    const Op &op = kOps[index];
    BlindChange = false;
    const std::string name = op.name;
    if (name == "open") {
        VelSetTimeOut(opt.replyTimeout);
        VelRetry(3);
        const VelPortSettings settings{0, 4, 0, 0, 0};
        return Judge(op, VelOpen(&settings), true);
    }
    if (name == "command") {
        char answer[300];
        return Judge(op, VelSendCommand("MED 0", answer), true);
    }
    if (name == "gather") {
        const Bytes table = velunit::EventTable(kEvents);
        std::vector<char> answer(table.size() + 64, '\xEE');
        std::int32_t length = -1;
        const std::int32_t r = VelSendCommandOverN(
            "EVENT?", answer.data(), static_cast<std::int32_t>(answer.size()), &length);
        const bool right = length == static_cast<std::int32_t>(table.size()) &&
                           std::equal(table.begin(), table.end(), answer.begin());
        if (r == 0 && !right) {
            ExplainDifference("gather", Bytes(answer.begin(), answer.begin() + std::max(length, 0)),
                              table);
        }
        return Judge(op, r, right);
    }
    if (name == "events") {
        const Bytes table = velunit::EventTable(kEvents);
        Bytes buffer(table.size() + 512, kUnwritten);
        const std::int32_t r =
            VelGetEventData(static_cast<std::int32_t>(buffer.size()), buffer.data());
        // Full blocks of 256 but the last: the table lies contiguous at 0.
        return Judge(op, r, AtFrontAlone("events", r, buffer, table));
    }
    if (name == "waveform") {
        const Bytes wave = velunit::Waveform(0, kPoints, 1, kEvents);
        Bytes buffer(wave.size() + 512, kUnwritten);
        const std::int32_t r =
            VelGetWaveData(0, static_cast<std::int32_t>(kPoints), 1,
                           static_cast<std::int32_t>(buffer.size()), buffer.data());
        return Judge(op, r, AtFrontAlone("waveform", r, buffer, wave));
    }
    if (name == "download") {
        const Bytes content = DownloadContent(session);
        const std::string path = work + "/send.bin";
        {
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char *>(content.data()),
                      static_cast<std::streamsize>(content.size()));
        }
        if (!opt.store.empty()) {
            ClearStored(opt.store);
        }
        const std::int32_t r = VelDownload(path.c_str());
        // The download leaves the five-minute reply timeout in force.
        VelSetTimeOut(opt.replyTimeout);
        unlink(path.c_str());
        bool right = true;
        if (r == 0 && !opt.store.empty()) {
            const std::string stored = NewestStored(opt.store);
            right = !stored.empty() && ReadFile(stored) == content;
        }
        return Judge(op, r, right);
    }
    if (name == "fileread") {
        const std::string path = work + "/fetched.bin";
        const std::int32_t r = VelFileRead(path.c_str());
        const Bytes want = velunit::MeasurementFile(kEvents, kPoints);
        const Bytes got = ReadFile(path);
        const bool right = got == want;
        if (r == 0 && !right) {
            // The file starts after the 4-byte field of the first block.
            // (Sized first and copied into: GCC 12 at -O3 takes an insert
            // behind a 4-byte vector for an access out of its bounds.)
            Bytes wire(4 + got.size(), 0);
            std::copy(got.begin(), got.end(), wire.begin() + 4);
            Bytes sent(4 + want.size(), 0);
            std::copy(want.begin(), want.end(), sent.begin() + 4);
            ExplainDifference("fileread (offsets in the answer)", wire, sent);
        }
        unlink(path.c_str());
        return Judge(op, r, right);
    }
    // close
    return Judge(op, VelClose(), true);
}

// ---- sessions in child processes -------------------------------------------

struct Tally {
    int sessions = 0;
    long ops = 0;
    long good = 0;
    long failed = 0;
    long wrong = 0;
    long blind = 0; // of wrong: changes the block check cannot see
    long odd = 0;
    long hung = 0;
    long crashed = 0;
    std::map<std::string, long> wrongByOp;
    std::map<std::string, long> failedByOp;
    std::map<std::int32_t, long> codes;
    std::uint64_t slowestMs = 0;
    std::string slowestOp;
};

[[noreturn]] void ChildSession(int session, const Options &opt, int out) {
    char work[] = "/tmp/vel-soak-XXXXXX";
    if (mkdtemp(work) == nullptr) {
        _exit(3);
    }
    for (int i = 0; i < kOpCount; ++i) {
        char line[128];
        int n = std::snprintf(line, sizeof line, "B %d\n", i);
        if (write(out, line, static_cast<std::size_t>(n)) != n) {
            _exit(3);
        }
        const Outcome o = RunOp(i, session, opt, work);
        n = std::snprintf(line, sizeof line, "E %d %d %s\n", i, static_cast<int>(o.result),
                          o.verdict.c_str());
        if (write(out, line, static_cast<std::size_t>(n)) != n) {
            _exit(3);
        }
        if (i == 0 && o.result != 0) {
            break; // no port: nothing else can run
        }
    }
    VelClose();
    rmdir(work);
    _exit(0);
}

void RunSessionInChild(int session, const Options &opt, Tally &t) {
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("pipe");
        std::exit(2);
    }
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        std::exit(2);
    }
    if (pid == 0) {
        close(fds[0]);
        ChildSession(session, opt, fds[1]);
    }
    close(fds[1]);
    ++t.sessions;
    std::string pending;
    int current = -1;
    std::uint64_t began = NowMs();
    bool killed = false;
    for (;;) {
        const std::uint64_t bound =
            current >= 0 ? OpBoundMs(kOps[current], opt.replyTimeout) : 30000;
        const std::uint64_t spent = NowMs() - began;
        if (spent > bound) {
            std::fprintf(stderr, "soak: session %d: %s still running after %llu ms: hung\n",
                         session, current >= 0 ? kOps[current].name : "start",
                         static_cast<unsigned long long>(spent));
            ++t.hung;
            ++t.ops;
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int ready =
            poll(&p, 1, static_cast<int>(std::min<std::uint64_t>(bound - spent, 1000)));
        if (ready <= 0) {
            continue;
        }
        char buf[512];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) {
            break; // the child is gone
        }
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            int index = 0;
            int result = 0;
            char verdict[32] = {};
            if (std::sscanf(line.c_str(), "B %d", &index) == 1) {
                current = index;
                began = NowMs();
            } else if (std::sscanf(line.c_str(), "E %d %d %31s", &index, &result, verdict) == 3) {
                const std::uint64_t took = NowMs() - began;
                if (took > t.slowestMs) {
                    t.slowestMs = took;
                    t.slowestOp = kOps[index].name;
                }
                ++t.ops;
                const std::string v = verdict;
                const std::string opName = kOps[index].name;
                if (v == "good") {
                    ++t.good;
                } else if (v == "failed") {
                    ++t.failed;
                    ++t.failedByOp[opName];
                    ++t.codes[result];
                } else if (v == "wrong" || v == "blind") {
                    ++t.wrong;
                    t.blind += v == "blind" ? 1 : 0;
                    ++t.wrongByOp[opName];
                    std::fprintf(stderr, "soak: session %d: %s reported good with wrong data\n",
                                 session, opName.c_str());
                } else {
                    ++t.odd;
                    std::fprintf(stderr, "soak: session %d: %s gave %d, a result it may not give\n",
                                 session, opName.c_str(), result);
                }
                current = -1;
                began = NowMs();
            }
        }
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!killed && (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0))) {
        std::fprintf(stderr, "soak: session %d crashed (%s %d) in %s\n", session,
                     WIFSIGNALED(status) ? "signal" : "exit status",
                     WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status),
                     current >= 0 ? kOps[current].name : "-");
        ++t.crashed;
        ++t.ops;
    }
}

std::string Breakdown(const std::map<std::string, long> &m) {
    std::string s;
    for (const auto &[k, v] : m) {
        s += (s.empty() ? "" : ", ") + k + " " + std::to_string(v);
    }
    return s.empty() ? "-" : s;
}

int Sessions(const Options &opt) {
    Tally t;
    for (int s = 0; s < opt.sessions; ++s) {
        RunSessionInChild(s, opt, t);
    }
    std::string codes;
    for (const auto &[code, n] : t.codes) {
        codes += (codes.empty() ? "" : ", ") + std::to_string(code) + "×" + std::to_string(n);
    }
    std::printf("| %s | %d | %ld | %ld | %ld (%s; codes %s) | %ld | %ld | %ld (%s; %ld the check "
                "cannot see) | %llu ms (%s) |\n",
                opt.label.c_str(), t.sessions, t.ops, t.good, t.failed,
                Breakdown(t.failedByOp).c_str(), codes.empty() ? "-" : codes.c_str(), t.hung,
                t.crashed, t.wrong, Breakdown(t.wrongByOp).c_str(), t.blind,
                static_cast<unsigned long long>(t.slowestMs),
                t.slowestOp.empty() ? "-" : t.slowestOp.c_str());
    std::fflush(stdout);
    const bool clean = opt.label.find("clean") != std::string::npos;
    if (t.hung != 0 || t.crashed != 0 || t.odd != 0 || (clean && (t.wrong != 0 || t.failed != 0)) ||
        (opt.noWrong && t.wrong != 0)) {
        return 1;
    }
    return 0;
}

// ---- resource checks -------------------------------------------------------

int OpenDescriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d)) {
            n += e->d_name[0] != '.' ? 1 : 0;
        }
        closedir(d);
        --n; // the directory's own descriptor
    }
    return n;
}

long ResidentKb() {
    long size = 0;
    long resident = 0;
    if (std::FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) {
            resident = 0;
        }
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int Once(const Options &opt) {
    char work[] = "/tmp/vel-soak-XXXXXX";
    if (mkdtemp(work) == nullptr) {
        return 2;
    }
    const int before = OpenDescriptors();
    int bad = 0;
    for (int i = 0; i < kOpCount; ++i) {
        const Outcome o = RunOp(i, 0, opt, work);
        std::printf("once: %-9s %6d %s\n", kOps[i].name, static_cast<int>(o.result),
                    o.verdict.c_str());
        bad += o.verdict == "good" ? 0 : 1;
    }
    const int after = OpenDescriptors();
    rmdir(work);
    std::printf("once: descriptors before VelOpen %d, after VelClose %d\n", before, after);
    if (after != before) {
        std::printf("once: VelClose left %d descriptor(s) open\n", after - before);
        return 1;
    }
    return bad == 0 ? 0 : 1;
}

// Bytes the C heap has handed out and not taken back: exact, and the same
// before and after a session when the library gives back what it took.
std::size_t HeapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

int OpenClose(const Options &opt) {
    const VelPortSettings settings{0, 4, 0, 0, 0};
    // A first round lets the C runtime and the dynamic loader settle.
    for (int i = 0; i < 100; ++i) {
        if (VelOpen(&settings) != 0) {
            std::printf("openclose: VelOpen failed\n");
            return 1;
        }
        VelClose();
    }
    // (The first reading of /proc keeps a little memory of the C library's:
    // the heap is counted after it.)
    const int fdBefore = OpenDescriptors();
    const long rssBefore = ResidentKb();
    const std::size_t heapBefore = HeapInUse();
    const std::uint64_t start = NowMs();
    long failures = 0;
    long rssFifth = rssBefore;
    for (long i = 0; i < opt.cycles; ++i) {
        failures += VelOpen(&settings) != 0 ? 1 : 0;
        VelClose();
        if (i + 1 == opt.cycles / 5) {
            rssFifth = ResidentKb();
        }
    }
    const std::uint64_t took = NowMs() - start;
    const int fdAfter = OpenDescriptors();
    const std::size_t heapAfter = HeapInUse();
    const long rssAfter = ResidentKb();
    std::printf("openclose: %ld cycles in %llu ms, %ld failed; descriptors %d -> %d\n", opt.cycles,
                static_cast<unsigned long long>(took), failures, fdBefore, fdAfter);
    bool steady = failures == 0 && fdAfter == fdBefore;
    if (opt.underValgrind) {
        // Under valgrind the heap is valgrind's and resident memory is mostly
        // valgrind's own: its leak report judges memory there.
        std::printf("openclose: memory left to valgrind's leak report\n");
        return steady ? 0 : 1;
    }
    // The heap exactly as before; resident memory (what the heap count cannot
    // see: mappings, thread stacks) with no growth over the last four fifths
    // beyond 1 MB. The cycles are many so that a leak of a single byte a
    // cycle outgrows that: 80,000 bytes per 100,000 cycles, while the noise
    // of a steady process is a page or two.
    const long allowedKb = 1024;
    std::printf("openclose: heap in use %zu -> %zu bytes; resident %ld kB, %ld kB after a fifth of "
                "the cycles, %ld kB at the end (growth allowed over the last four fifths: "
                "under %ld kB)\n",
                heapBefore, heapAfter, rssBefore, rssFifth, rssAfter, allowedKb);
    steady = steady && heapAfter == heapBefore && rssAfter - rssFifth < allowedKb;
    return steady ? 0 : 1;
}

int Usage() {
    std::fprintf(stderr, "usage: vel_soak sessions --sessions N [--reply-timeout MS] [--store DIR] "
                         "[--label TEXT] [--no-wrong]\n       vel_soak once [--store DIR]\n"
                         "       vel_soak openclose [--cycles N] [--under-valgrind]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        return Usage();
    }
    const std::string mode = argv[1];
    Options opt;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool value = i + 1 < argc;
        if (arg == "--sessions" && value) {
            opt.sessions = std::atoi(argv[++i]);
        } else if (arg == "--reply-timeout" && value) {
            opt.replyTimeout = std::atoi(argv[++i]);
        } else if (arg == "--store" && value) {
            opt.store = argv[++i];
        } else if (arg == "--label" && value) {
            opt.label = argv[++i];
        } else if (arg == "--no-wrong") {
            opt.noWrong = true;
        } else if (arg == "--under-valgrind") {
            opt.underValgrind = true;
        } else if (arg == "--cycles" && value) {
            opt.cycles = std::atol(argv[++i]);
        } else {
            return Usage();
        }
    }
    if (std::getenv("VELLINK_COM1") == nullptr) {
        std::fprintf(stderr, "vel_soak: VELLINK_COM1 must name the unit's pseudo-terminal\n");
        return 2;
    }
    if (mode == "sessions") {
        return Sessions(opt);
    }
    if (mode == "once") {
        return Once(opt);
    }
    if (mode == "openclose") {
        return OpenClose(opt);
    }
    return Usage();
}

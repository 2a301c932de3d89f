// velctl end to end: the built program against the emulated unit on a
// pseudo-terminal, judged by its exit status, its output and the files it
// writes. The unit's answers are recomputed from its synthetic measurement,
// so a byte out of place shows.
#include "screen.h"
#include "synthetic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;

// What the emulated unit holds by default.
constexpr int kEvents = 24;
constexpr std::int64_t kMeasurementPoints = 2000;

struct Result {
    int status = -1; // exit status; -1 when killed or not run
    std::string out;
    std::string err;
};

std::ostream &operator<<(std::ostream &os, const Result &r) {
    return os << "exit " << r.status << "\n--- stdout\n"
              << r.out.substr(0, 2000) << "\n--- stderr\n"
              << r.err.substr(0, 2000);
}

// A signal for the program once its standard error holds a text (and a
// moment more, so that it is waiting in the call that follows).
struct Interrupt {
    int signal = 0; // 0: none
    std::string after;
    int delayMs = 300;
};

// Runs a program with extra environment entries, collecting both outputs;
// killed after limitMs. stderrTerminal: its stderr is a pseudo-terminal (in
// raw mode, so that what it writes arrives as written).
Result RunProgram(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                  int limitMs = 60000, bool stderrTerminal = false,
                  const Interrupt &interrupt = {}) {
    int outPipe[2];
    int errPipe[2];
    if (pipe(outPipe) != 0 || (!stderrTerminal && pipe(errPipe) != 0)) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    if (stderrTerminal) {
        errPipe[0] = posix_openpt(O_RDWR | O_NOCTTY);
        if (errPipe[0] < 0 || grantpt(errPipe[0]) != 0 || unlockpt(errPipe[0]) != 0 ||
            (errPipe[1] = open(ptsname(errPipe[0]), O_RDWR | O_NOCTTY)) < 0) {
            ADD_FAILURE() << "pseudo-terminal: " << std::strerror(errno);
            return {};
        }
        termios raw{};
        tcgetattr(errPipe[1], &raw);
        cfmakeraw(&raw);
        tcsetattr(errPipe[1], TCSANOW, &raw);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
        posix_spawn_file_actions_addclose(&actions, fd);
    }
    // The test's variables replace the inherited ones of the same name (the
    // C library reads the first of two, so an appended TMPDIR would lose to
    // the caller's).
    std::vector<std::string> environment;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string inherited = *e;
        const std::string name = inherited.substr(0, inherited.find('=') + 1);
        if (std::none_of(env.begin(), env.end(),
                         [&name](const std::string &v) { return v.rfind(name, 0) == 0; })) {
            environment.push_back(inherited);
        }
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char *> args;
    for (const auto &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char *> envp;
    for (const auto &e : environment) {
        envp.push_back(const_cast<char *>(e.c_str()));
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    Result result;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
        close(outPipe[0]);
        close(errPipe[0]);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open = 2;
    bool killed = false;
    bool interrupted = false;
    std::chrono::steady_clock::time_point interruptAt{};
    bool interruptDue = false;
    while (open > 0) {
        const auto now = std::chrono::steady_clock::now();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (interrupt.signal != 0 && !interrupted && !interruptDue &&
            result.err.find(interrupt.after) != std::string::npos) {
            interruptDue = true;
            interruptAt = now + std::chrono::milliseconds(interrupt.delayMs);
        }
        if (interruptDue && !interrupted) {
            if (now >= interruptAt) {
                kill(pid, interrupt.signal);
                interrupted = true;
            } else {
                left = std::min<long>(
                    left, std::chrono::duration_cast<std::chrono::milliseconds>(interruptAt - now)
                                  .count() +
                              1);
            }
        }
        if (poll(fds, 2, static_cast<int>(left)) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
                char chunk[4096];
                const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
                if (n > 0) {
                    sinks[i]->append(chunk, static_cast<std::size_t>(n));
                } else {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    for (auto &fd : fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (killed) {
        ADD_FAILURE() << argv[0] << " did not end within " << limitMs << " ms";
    } else if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    return result;
}

std::string ReadFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string AsString(const velunit::Bytes &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// velunit on a pseudo-terminal, for one test.
class Unit {
  public:
    Unit(const fs::path &log, std::vector<std::string> options) : log_(log) {
        // Its output goes to a file, read for the device and never left to
        // fill a pipe.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        options.insert(options.begin(), {VELUNIT_PATH, "--pty"});
        std::vector<char *> argv;
        for (auto &option : options) {
            argv.push_back(option.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, VELUNIT_PATH, &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // Its first line that names a device is the pseudo-terminal.
        static const std::regex device("(/dev/[^\\s\"']+)[^\\n]*\\n");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && device_.empty() && std::chrono::steady_clock::now() < deadline) {
            const std::string seen = ReadFile(log);
            std::smatch match;
            if (std::regex_search(seen, match, device)) {
                device_ = match[1];
            } else {
                // Waiting for another process to start: nothing to simulate.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }
    ~Unit() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    Unit(const Unit &) = delete;
    Unit &operator=(const Unit &) = delete;

    const std::string &device() const { return device_; }
    std::string Log() const { return ReadFile(log_); }

  private:
    fs::path log_;
    pid_t pid_ = -1;
    std::string device_;
};

class VelctlE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("velctl-e2e-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        StartUnit({});
    }

    // A fresh unit with these velunit options.
    void StartUnit(const std::vector<std::string> &options) {
        unit_.reset();
        unit_ = std::make_unique<Unit>(dir_ / "velunit.log", options);
        ASSERT_FALSE(unit_->device().empty()) << "velunit did not name its pseudo-terminal:\n"
                                              << unit_->Log();
    }
    void TearDown() override {
        unit_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // velctl against the unit, as COM1.
    Result Velctl(std::vector<std::string> args, const Interrupt &interrupt = {}) {
        args.insert(args.begin(), VELCTL_PATH);
        return RunProgram(args, {"VELLINK_COM1=" + unit_->device()}, 60000, false, interrupt);
    }

    fs::path dir_;
    std::unique_ptr<Unit> unit_;
};

// Ctrl-C or a termination request during a wait that would last ten minutes
// (a unit that has fallen silent after the first file block): the call is
// cancelled at once, velctl ends the progress line, says so on a line of its
// own and exits with 130. The trace shows when the port is open. With
// stderr on a terminal the progress bar was drawn and is left in place.
class VelctlInterrupt : public VelctlE2e,
                        public ::testing::WithParamInterface<std::tuple<int, bool>> {};

TEST_P(VelctlInterrupt, CancelsTheCallAndExitsWith130) {
    const int signal = std::get<0>(GetParam());
    const bool terminal = std::get<1>(GetParam());
    StartUnit({"--silent-after", "2"});
    const fs::path file = dir_ / "up.bin";
    std::ofstream(file, std::ios::binary) << std::string(5000, 'x');
    const auto start = std::chrono::steady_clock::now();
    const Result r = RunProgram(
        {VELCTL_PATH, "--timeout", "600000", "--trace", "send", file.string()},
        {"VELLINK_COM1=" + unit_->device()}, 60000, terminal, Interrupt{signal, "session open on"});
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_EQ(r.status, 130) << r;
    EXPECT_LT(seconds, 600) << "ended by the timeout, not by the interrupt";
    EXPECT_NE(r.err.find("VelCancel: operation cancelled"), std::string::npos) << r;
    // The last line, after the cancelled call's progress, alone on its line.
    const std::string last = "velctl: interrupted\n";
    ASSERT_GE(r.err.size(), last.size()) << r;
    EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last) << r;
    EXPECT_TRUE(r.err.size() == last.size() || r.err[r.err.size() - last.size() - 1] == '\n') << r;
    if (terminal) {
        EXPECT_TRUE(std::regex_search(r.err, std::regex("\rsend: \\[[#.]{24}\\][^\r\n]*\n")))
            << "the bar, ended by a newline: " << r;
    }
    EXPECT_EQ(r.err.find("no answer"), std::string::npos) << "no failure message of its own";
}

INSTANTIATE_TEST_SUITE_P(Signals, VelctlInterrupt,
                         ::testing::Combine(::testing::Values(SIGINT, SIGTERM), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool>> &info) {
                             return std::string(std::get<0>(info.param) == SIGINT ? "SIGINT"
                                                                                  : "SIGTERM") +
                                    (std::get<1>(info.param) ? "_Terminal" : "_Pipe");
                         });

TEST_F(VelctlE2e, Reset) {
    const Result r = Velctl({"reset"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "the unit was reset\n") << r;
}

TEST_F(VelctlE2e, CmdAcceptedRefusedAndTooLong) {
    const Result accepted = Velctl({"cmd", "MED", "0"});
    EXPECT_EQ(accepted.status, 0) << accepted;
    EXPECT_EQ(accepted.out, "") << accepted;
    EXPECT_EQ(accepted.err, "") << accepted;

    const Result refused = Velctl({"cmd", "NOSUCH"});
    EXPECT_EQ(refused.status, 5) << refused;
    EXPECT_EQ(refused.err, "velctl: cmd: the unit refused the command: error 1\n") << refused;

    // An answer of several blocks is no answer for a one-block exchange.
    const Result multi = Velctl({"cmd", "EVENT?"});
    EXPECT_EQ(multi.status, 4) << multi;
    EXPECT_NE(multi.err.find("its answer is more than one block (velctl query reads"),
              std::string::npos)
        << multi;
    EXPECT_EQ(multi.err.find("cable"), std::string::npos) << "not the cable's fault: " << multi;
}

TEST_F(VelctlE2e, CmdPrintsAOneBlockAnswer) {
    // Five points of two bytes: one data block, binary but without NULs at
    // these points of the synthetic trace.
    const std::string expected = AsString(velunit::Waveform(100, 5, 1, kEvents));
    const Result r = Velctl({"cmd", "DAT? 100,5,1"});
    EXPECT_EQ(r.status, 0) << r;
    ASSERT_EQ(expected.find('\0'), std::string::npos) << "pick points without zero bytes";
    EXPECT_EQ(r.out, expected + "\n") << r;
}

TEST_F(VelctlE2e, QueryGathersEveryBlock) {
    const std::string table = AsString(velunit::EventTable(kEvents));
    ASSERT_GT(table.size(), 256u) << "the table should take several blocks";
    const Result r = Velctl({"query", "EVENT?"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, table) << r;

    // A capacity too small: what fits is printed, and the status says so.
    const Result cut = Velctl({"query", "--capacity", "101", "EVENT?"});
    EXPECT_EQ(cut.status, 7) << cut;
    EXPECT_EQ(cut.out, table.substr(0, 100) + "\n") << cut;
    EXPECT_NE(cut.err.find("larger than 101 bytes"), std::string::npos) << cut;
}

TEST_F(VelctlE2e, EventsToFileStdoutPipeAndHex) {
    const std::string table = AsString(velunit::EventTable(kEvents));
    const fs::path file = dir_ / "events.txt";
    const Result toFile = Velctl({"events", "-o", file.string()});
    EXPECT_EQ(toFile.status, 0) << toFile;
    EXPECT_EQ(ReadFile(file), table);
    const std::size_t blocks = (table.size() + 255) / 256;
    EXPECT_NE(toFile.out.find(std::to_string(table.size()) + " bytes in " + std::to_string(blocks) +
                              " blocks written to " + file.string() + " in "),
              std::string::npos)
        << toFile;

    const Result dash = Velctl({"events", "-o", "-"});
    EXPECT_EQ(dash.status, 0) << dash;
    EXPECT_EQ(dash.out, table);

    // Standard output is a pipe here: raw bytes, as with -o -.
    const Result piped = Velctl({"events"});
    EXPECT_EQ(piped.out, table) << piped;

    const Result hex = Velctl({"events", "--hex"});
    EXPECT_EQ(hex.status, 0) << hex;
    EXPECT_EQ(hex.out.rfind("00000000  4e 2c", 0), 0u) << "the table starts \"N,\": " << hex;
    EXPECT_EQ(std::count(hex.out.begin(), hex.out.end(), '\n'),
              static_cast<long>((table.size() + 15) / 16));

    const Result small = Velctl({"events", "--capacity", "256", "-o", "-"});
    EXPECT_EQ(small.status, 7) << small;
    EXPECT_EQ(small.out, table.substr(0, 256)) << "the block that fitted is kept";

    // Nothing fits: no line claims the file was written, the message says
    // how much of the answer there was.
    const Result none = Velctl({"events", "--capacity", "100", "-o", file.string()});
    EXPECT_EQ(none.status, 7) << none;
    EXPECT_EQ(none.out, "") << none;
    EXPECT_NE(none.err.find("0 of its " + std::to_string(table.size()) + " bytes were kept"),
              std::string::npos)
        << none;
}

TEST_F(VelctlE2e, QueryOfABinaryAnswerSaysSo) {
    // Enough of the trace to hold a NUL byte past its first points (a level
    // whose low byte is 0).
    const std::string whole = AsString(velunit::Waveform(0, 20000, 1, kEvents));
    const std::size_t first = whole.find('\0', 2);
    ASSERT_NE(first, std::string::npos) << "the trace should hold NUL bytes";
    const std::int64_t count = static_cast<std::int64_t>(first / 2) + 100;
    const std::string wave = AsString(velunit::Waveform(0, count, 1, kEvents));
    const std::size_t nul = wave.find('\0');
    const Result r = Velctl({"query", "DAT? 0," + std::to_string(count) + ",1"});
    EXPECT_EQ(r.status, 10) << r;
    EXPECT_EQ(r.out, wave.substr(0, nul) + (nul > 0 ? "\n" : "")) << r;
    EXPECT_NE(r.err.find("holds NUL bytes: it is " + std::to_string(wave.size()) + " bytes"),
              std::string::npos)
        << r;
    EXPECT_NE(r.err.find("wave A B C -o FILE"), std::string::npos) << r;
    EXPECT_EQ(r.err.back(), '\n') << r;
}

TEST_F(VelctlE2e, WaveMatchesTheTrace) {
    struct Case {
        std::int64_t start, count, step;
    };
    const Case cases[] = {{0, 1000, 1}, {500, 128, 3}, {0, 0, 1}, {10, 1, 1}};
    for (const Case &c : cases) {
        const std::string expected = AsString(velunit::Waveform(c.start, c.count, c.step, kEvents));
        const fs::path file = dir_ / "wave.bin";
        const Result r = Velctl({"wave", std::to_string(c.start), std::to_string(c.count),
                                 std::to_string(c.step), "-o", file.string()});
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(ReadFile(file), expected)
            << "DAT? " << c.start << "," << c.count << "," << c.step;
    }
    // A trace of many blocks reports its progress in plain lines on a pipe,
    // the last one with every block.
    const Result r = Velctl({"wave", "0", "3000", "1", "-o", (dir_ / "big.bin").string()});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_NE(r.err.find("wave: 5.9 KiB, 24 blocks"), std::string::npos) << r;
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << "no terminal controls on a pipe";
}

TEST_F(VelctlE2e, SendReportsTheStages) {
    const fs::path file = dir_ / "upload.bin";
    {
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < 1000; ++i) {
            out.put(static_cast<char>(i));
        }
    }
    const Result r = Velctl({"send", file.string()});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("sent " + file.string() +
                                                   " \\(1000 bytes in [0-9.]+ s\\); the unit "
                                                   "reported it finished\n")))
        << r;
    EXPECT_NE(r.err.find("unit stage 3/3"), std::string::npos) << r;

    const fs::path empty = dir_ / "empty.bin";
    std::ofstream{empty};
    const Result e = Velctl({"send", empty.string()});
    EXPECT_EQ(e.status, 0) << e;
}

// Several --port: two units on two pseudo-terminals driven by one velctl,
// each output line after its port, one file per unit named after it, and
// the worst status when a port is missing.
TEST_F(VelctlE2e, SeveralPortsDriveEachUnit) {
    Unit second(dir_ / "velunit2.log", {});
    ASSERT_FALSE(second.device().empty()) << second.Log();
    const std::string first = unit_->device();
    const std::vector<std::string> ports = {"--port", first, "--port", second.device()};
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), ports.begin(), ports.end());
        args.insert(args.begin(), VELCTL_PATH);
        return RunProgram(args, {}, 60000);
    };

    const std::string answer = AsString(velunit::Waveform(100, 5, 1, kEvents));
    const Result cmd = run({"cmd", "DAT? 100,5,1"});
    EXPECT_EQ(cmd.status, 0) << cmd;
    // The units answer in either order; each answer is whole on its lines.
    const std::string one = first + ": " + answer + "\n";
    const std::string two = second.device() + ": " + answer + "\n";
    EXPECT_TRUE(cmd.out == one + two || cmd.out == two + one) << cmd;

    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    const Result fetch = run({"fetch", out.string() + "/"});
    EXPECT_EQ(fetch.status, 0) << fetch;
    const std::string measurement = AsString(velunit::MeasurementFile(kEvents, kMeasurementPoints));
    std::vector<std::string> names;
    for (const std::string &device : {first, second.device()}) {
        // "/dev/pts/3" is written as dev_pts_3.sor.
        std::string name = device.substr(1);
        std::replace(name.begin(), name.end(), '/', '_');
        const fs::path file = out / (name + ".sor");
        names.push_back(file.filename().string());
        EXPECT_EQ(ReadFile(file), measurement) << file;
        EXPECT_TRUE(std::regex_search(
            fetch.out, std::regex("(^|\n)" + device + ": fetched the measurement file into " +
                                  file.string() + " \\(" + std::to_string(measurement.size()) +
                                  " bytes in [0-9.]+ s\\); its checksum matches")))
            << fetch;
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator(out)) {
        found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, names) << "one file per unit and nothing else";

    // A port that is not there: its failure, the other unit's answer, and
    // the worst of the two statuses (the port's, 3).
    const std::string absent = (dir_ / "no-such-tty").string();
    const Result partly = RunProgram(
        {VELCTL_PATH, "--port", absent, "--port", first, "cmd", "DAT? 100,5,1"}, {}, 60000);
    EXPECT_EQ(partly.status, 3) << partly;
    EXPECT_EQ(partly.out, one) << partly;
    EXPECT_NE(partly.err.find("velctl: " + absent + ": cmd: "), std::string::npos) << partly;
}

// Several --port on a terminal: one progress line per unit, after its port
// and in the order of the ports whichever unit reports first, redrawn in
// place and left as what moved in how long. What else is written goes
// above them.
TEST_F(VelctlE2e, SeveralPortsShowOneProgressLineEach) {
    Unit second(dir_ / "velunit2.log", {});
    ASSERT_FALSE(second.device().empty()) << second.Log();
    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    const std::string size =
        std::to_string(velunit::MeasurementFile(kEvents, kMeasurementPoints).size());
    const Result r = RunProgram({VELCTL_PATH, "--port", unit_->device(), "--port", second.device(),
                                 "fetch", out.string() + "/"},
                                {}, 60000, true);
    EXPECT_EQ(r.status, 0) << r;
    const std::vector<std::string> screen = velctl_test::Screen(r.err);
    ASSERT_EQ(screen.size(), 2u) << r;
    EXPECT_TRUE(std::regex_match(
        screen[0], std::regex(unit_->device() +
                              ": fetch: [0-9.]+ KiB, [0-9]+ blocks in [0-9.]+ s \\([^)]*/s\\)")))
        << screen[0];
    EXPECT_TRUE(std::regex_match(
        screen[1], std::regex(second.device() +
                              ": fetch: [0-9.]+ KiB, [0-9]+ blocks in [0-9.]+ s \\([^)]*/s\\)")))
        << screen[1];
    EXPECT_NE(r.err.find("\x1b[2A"), std::string::npos) << "both lines redrawn in place: " << r;
    EXPECT_NE(r.out.find(unit_->device() + ": fetched the measurement file into"),
              std::string::npos)
        << r;

    // Not on a terminal, and with --no-progress, there is none.
    const Result plain = RunProgram({VELCTL_PATH, "--port", unit_->device(), "--port",
                                     second.device(), "fetch", out.string() + "/"},
                                    {}, 60000);
    EXPECT_EQ(plain.status, 0) << plain;
    EXPECT_EQ(plain.err, "") << plain;
    const Result quiet = RunProgram({VELCTL_PATH, "--no-progress", "--port", unit_->device(),
                                     "--port", second.device(), "fetch", out.string() + "/"},
                                    {}, 60000, true);
    EXPECT_EQ(quiet.status, 0) << quiet;
    EXPECT_EQ(quiet.err, "") << quiet;
}

TEST_F(VelctlE2e, FetchWritesTheMeasurementFile) {
    const std::string expected = AsString(velunit::MeasurementFile(kEvents, kMeasurementPoints));
    const fs::path file = dir_ / "m.sor";
    const Result r = Velctl({"fetch", file.string()});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(ReadFile(file), expected);
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("fetched the measurement file into " + file.string() + " \\(" +
                          std::to_string(expected.size()) +
                          " bytes in [0-9.]+ s\\); its checksum matches \\(0x[0-9A-F]{4}\\)\n")))
        << r;
}

// FILE as the user meant it: a regular file is replaced (keeping its
// permissions), a link's target is replaced and the link kept, a FIFO, a
// device and "-" are written to directly. No temporary file is left anywhere.
TEST_F(VelctlE2e, FetchWritesIntoWhatFileIs) {
    const std::string measurement = AsString(velunit::MeasurementFile(kEvents, kMeasurementPoints));
    const fs::path other = dir_ / "elsewhere";
    fs::create_directories(other);
    struct Case {
        const char *name;
        std::function<std::string()> make; // makes the scene; returns FILE
        int status;
        const char *says; // in stderr (or in stdout when status is 0 and FILE is not -)
        std::function<void()> check;
    };
    int fifoReader = -1;
    const Case cases[] = {
        {"a private earlier file",
         [&] {
             std::ofstream(dir_ / "m.sor") << "earlier";
             fs::permissions(dir_ / "m.sor", fs::perms::owner_read | fs::perms::owner_write);
             return (dir_ / "m.sor").string();
         },
         0, "into ",
         [&] {
             EXPECT_EQ(ReadFile(dir_ / "m.sor"), measurement);
             EXPECT_EQ(fs::status(dir_ / "m.sor").permissions(),
                       fs::perms::owner_read | fs::perms::owner_write);
         }},
        {"a link to a file in another folder",
         [&] {
             std::ofstream(other / "real.sor") << "earlier";
             fs::create_symlink("elsewhere/real.sor", dir_ / "link.sor");
             return (dir_ / "link.sor").string();
         },
         0, "(",
         [&] {
             EXPECT_TRUE(fs::is_symlink(dir_ / "link.sor"));
             EXPECT_EQ(fs::read_symlink(dir_ / "link.sor"), "elsewhere/real.sor");
             EXPECT_EQ(ReadFile(other / "real.sor"), measurement);
         }},
        {"a link to a link to nothing yet",
         [&] {
             fs::create_symlink(other / "new.sor", dir_ / "inner");
             fs::create_symlink("inner", dir_ / "outer");
             return (dir_ / "outer").string();
         },
         0, "into ",
         [&] {
             EXPECT_TRUE(fs::is_symlink(dir_ / "outer"));
             EXPECT_TRUE(fs::is_symlink(dir_ / "inner"));
             EXPECT_EQ(ReadFile(other / "new.sor"), measurement);
         }},
        {"a FIFO with a reader",
         [&] {
             const fs::path fifo = dir_ / "fifo";
             EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
             // Open before velctl starts; the file fits the FIFO's buffer,
             // so it is read afterwards.
             fifoReader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
             EXPECT_GE(fifoReader, 0);
             return fifo.string();
         },
         0, "into ",
         [&] {
             std::string got;
             char chunk[4096];
             ssize_t n = 0;
             while ((n = read(fifoReader, chunk, sizeof chunk)) > 0) {
                 got.append(chunk, static_cast<std::size_t>(n));
             }
             close(fifoReader);
             EXPECT_EQ(got, measurement);
             EXPECT_TRUE(fs::is_fifo(dir_ / "fifo"));
         }},
        {"a FIFO that nobody reads",
         [&] {
             const fs::path fifo = dir_ / "fifo";
             EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
             return fifo.string();
         },
         6, "nobody is reading the FIFO",
         [&] {
             EXPECT_TRUE(fs::is_fifo(dir_ / "fifo"));
             // Refused before the unit was asked to measure.
             EXPECT_EQ(unit_->Log().find("MED 0"), std::string::npos) << unit_->Log();
         }},
        {"a device that takes everything", [] { return std::string("/dev/null"); }, 0, "into ",
         [] { EXPECT_TRUE(fs::is_character_file("/dev/null")); }},
        {"a device that takes nothing", [] { return std::string("/dev/full"); }, 6,
         "cannot write to /dev/full: No space left on device",
         [] { EXPECT_TRUE(fs::is_character_file("/dev/full")); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &entry : fs::directory_iterator(dir_)) {
            if (entry.path().filename() != "velunit.log") {
                fs::remove_all(entry.path());
            }
        }
        fs::create_directories(other);
        StartUnit({"--verbose"});
        const std::string file = c.make();
        const Result r = Velctl({"fetch", file});
        EXPECT_EQ(r.status, c.status) << r;
        EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.says), std::string::npos) << r;
        c.check();
        // Nothing but what the case made.
        for (const fs::path &folder : {dir_, other}) {
            for (const auto &entry : fs::directory_iterator(folder)) {
                EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos)
                    << entry.path();
            }
        }
    }

    // "-": standard output (here a pipe) gets the file; what velctl says goes
    // to stderr.
    const Result piped = Velctl({"fetch", "-"});
    EXPECT_EQ(piped.status, 0) << piped;
    EXPECT_EQ(piped.out, measurement);
    EXPECT_NE(piped.err.find("fetched the measurement file into standard output (" +
                             std::to_string(measurement.size()) + " bytes"),
              std::string::npos)
        << piped;
    const Result plotted = Velctl({"fetch", "-", "--plot", (dir_ / "p.svg").string()});
    EXPECT_EQ(plotted.status, 6) << plotted;
    EXPECT_NE(plotted.err.find("fetch --plot draws the trace from FILE"), std::string::npos)
        << plotted;
}

// After a fetch velctl says whether the file's checksum matches. A mismatch
// is reported, not refused; from the emulated unit, whose checksum always
// matches, it is damage on the line and velctl says so.
TEST_F(VelctlE2e, FetchReportsTheChecksum) {
    std::string measurement = AsString(velunit::MeasurementFile(kEvents, kMeasurementPoints));
    std::string foreign = measurement;
    const std::size_t emulated = foreign.find("emulated unit");
    ASSERT_NE(emulated, std::string::npos);
    foreign[emulated] = 'E'; // another instrument's file: the checksum no longer fits either
    struct Case {
        const char *name;
        std::string content;
        const char *says;      // on stdout
        const char *complains; // on stderr ("" for nothing)
    };
    std::string damaged = measurement;
    damaged[damaged.size() - 1] = static_cast<char>(damaged.back() ^ 0x01); // the stored value
    const Case cases[] = {
        {"intact", measurement, "; its checksum matches (0x", ""},
        {"damaged", damaged, "; its checksum does not match: the file holds 0x",
         "velctl: fetch: the file was damaged on the line: it comes from the emulated unit, "
         "whose checksum always matches\n"},
        {"another instrument's", foreign, "its bytes give 0x", ""},
        {"not a measurement file", std::string(1234, 'S'), "; not a readable measurement file (",
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path sor = dir_ / "given.sor";
        std::ofstream(sor, std::ios::binary) << c.content;
        StartUnit({"--sor", sor.string()});
        const fs::path file = dir_ / "fetched.sor";
        const Result r = Velctl({"fetch", file.string()});
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(ReadFile(file), c.content);
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r;
        if (*c.complains != '\0') {
            EXPECT_NE(r.err.find(c.complains), std::string::npos) << r;
        } else {
            EXPECT_EQ(r.err.find("velctl: fetch:"), std::string::npos) << r;
        }
    }
}

TEST_F(VelctlE2e, RawOverrunsAndTrace) {
    const Result raw = Velctl({"raw", "15"});
    EXPECT_EQ(raw.status, 0) << raw;
    EXPECT_EQ(raw.out, "wrote 1 byte\n");

    const Result overruns = Velctl({"overruns"});
    EXPECT_EQ(overruns.status, 0) << overruns;
    EXPECT_EQ(overruns.out, "0\n");

    // What the line does comes through the session's trace hook,
    // time-stamped: here the silence of a unit that answers nothing.
    StartUnit({"--silent-after", "0"});
    const Result traced = Velctl({"--trace", "--timeout", "50", "--retries", "1", "cmd", "MED 0"});
    EXPECT_EQ(traced.status, 4) << traced;
    EXPECT_TRUE(std::regex_search(
        traced.err, std::regex("\\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] trace: .*TIMEOUT")))
        << traced;
}

TEST_F(VelctlE2e, SendDeliversTheFileUnchanged) {
    const fs::path store = dir_ / "store";
    fs::create_directories(store);
    StartUnit({"--store", store.string()});
    const fs::path file = dir_ / "settings.bin";
    std::string content;
    for (int i = 0; i < 3000; ++i) {
        content += static_cast<char>((i * 131) >> 3);
    }
    std::ofstream(file, std::ios::binary) << content;
    const Result r = Velctl({"send", file.string()});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(ReadFile(store / "download-001.bin"), content) << unit_->Log();
}

TEST_F(VelctlE2e, FetchBringsTheUnitsOwnFile) {
    const fs::path sor = dir_ / "given.sor";
    const std::string content(1234, 'S');
    std::ofstream(sor, std::ios::binary) << content;
    StartUnit({"--sor", sor.string()});
    const fs::path file = dir_ / "fetched.sor";
    const Result r = Velctl({"fetch", file.string()});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(ReadFile(file), content);
}

// The files in dir other than velunit's log: what a fetch left behind.
std::vector<std::string> FilesIn(const fs::path &dir) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) {
        if (entry.path().filename() != "velunit.log") {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A fetch replaces the file it is given only when the upload succeeded:
// otherwise an earlier file stays as it was, and nothing else is left.
TEST_F(VelctlE2e, FetchKeepsAnEarlierFileUnlessItSucceeds) {
    const std::string measurement = AsString(velunit::MeasurementFile(kEvents, kMeasurementPoints));
    const std::string earlier = "an earlier measurement";
    struct Case {
        const char *name;
        std::vector<std::string> unit;
        std::vector<std::string> options;
        bool earlierFile;
        int status;
        bool replaced; // FILE holds the whole measurement afterwards
    };
    const Case cases[] = {
        {"succeeds over an earlier file", {}, {}, true, 0, true},
        {"refused, with an earlier file", {"--error", "SAV=9"}, {}, true, 5, false},
        {"refused, without one", {"--error", "FRD?=4"}, {}, false, 5, false},
        // The unit stops after the first data blocks of the file.
        {"cut off in mid-file", {"--silent-after", "6"}, {"--timeout", "300"}, true, 4, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartUnit(c.unit);
        const fs::path file = dir_ / "m.sor";
        fs::remove(file);
        if (c.earlierFile) {
            std::ofstream(file, std::ios::binary) << earlier;
        }
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"fetch", file.string()});
        const Result r = Velctl(args);
        EXPECT_EQ(r.status, c.status) << r;
        if (c.replaced) {
            EXPECT_EQ(ReadFile(file), measurement);
        } else if (c.earlierFile) {
            EXPECT_EQ(ReadFile(file), earlier);
        }
        EXPECT_EQ(FilesIn(dir_), c.earlierFile || c.replaced ? std::vector<std::string>{"m.sor"}
                                                             : std::vector<std::string>{});
    }
}

// Ctrl-C while the file is arriving (a unit fallen silent after its first
// blocks, a reply timeout of ten minutes): the earlier file stays, and the
// temporary one goes; with --keep-partial what arrived is kept.
TEST_F(VelctlE2e, InterruptedFetchKeepsTheEarlierFile) {
    const std::string measurement = AsString(velunit::MeasurementFile(kEvents, kMeasurementPoints));
    const std::string earlier = "an earlier measurement";
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "--keep-partial" : "plain");
        StartUnit({"--silent-after", "6"});
        const fs::path file = dir_ / "m.sor";
        std::ofstream(file, std::ios::binary) << earlier;
        std::vector<std::string> args = {"--timeout", "600000", "--trace", "fetch", file.string()};
        if (keep) {
            args.push_back("--keep-partial");
        }
        const Result r = Velctl(args, Interrupt{SIGINT, "session open on", 1500});
        EXPECT_EQ(r.status, 130) << r;
        const std::string now = ReadFile(file);
        if (keep) {
            ASSERT_FALSE(now.empty());
            EXPECT_LT(now.size(), measurement.size());
            EXPECT_EQ(now, measurement.substr(0, now.size()));
        } else {
            EXPECT_EQ(now, earlier);
        }
        EXPECT_EQ(FilesIn(dir_), std::vector<std::string>{"m.sor"});
    }
}

TEST_F(VelctlE2e, FetchWithKeepPartialKeepsWhatArrived) {
    const std::string measurement = AsString(velunit::MeasurementFile(kEvents, kMeasurementPoints));
    StartUnit({"--silent-after", "6"});
    const fs::path file = dir_ / "m.sor";
    std::ofstream(file, std::ios::binary) << "an earlier measurement";
    const Result r = Velctl({"--timeout", "300", "fetch", "--keep-partial", file.string()});
    EXPECT_EQ(r.status, 4) << r;
    const std::string kept = ReadFile(file);
    ASSERT_FALSE(kept.empty());
    EXPECT_LT(kept.size(), measurement.size());
    EXPECT_EQ(kept, measurement.substr(0, kept.size()));
    EXPECT_NE(r.err.find("kept the " + std::to_string(kept.size()) + " bytes that arrived in " +
                         file.string()),
              std::string::npos)
        << r;
    EXPECT_EQ(FilesIn(dir_), std::vector<std::string>{"m.sor"});
}

// The fetched file read back: the summary, the JSON a script takes, and the
// picture.
TEST_F(VelctlE2e, FetchedFileIsShownAsTheInstrumentWould) {
    const fs::path file = dir_ / "m.sor";
    const fs::path picture = dir_ / "m.svg";
    const Result fetched = Velctl({"fetch", file.string(), "--plot", picture.string()});
    ASSERT_EQ(fetched.status, 0) << fetched;
    EXPECT_NE(fetched.out.find("fetch: trace drawn in " + picture.string() + " (2000 points, " +
                               std::to_string(kEvents) + " events)"),
              std::string::npos)
        << fetched;
    const std::string svg = ReadFile(picture);
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_NE(svg.find("<polyline"), std::string::npos);

    const Result shown = RunProgram({VELCTL_PATH, "sor", file.string()}, {});
    ASSERT_EQ(shown.status, 0) << shown;
    for (const char *want : {"SR-4731 version 2", "checksum matches", "Cable ID      CABLE-01",
                             "Range         10.000 km", "Points        2000 at 5.000 m",
                             "     24          8.300      0.261             -48.0  end of fibre"}) {
        EXPECT_NE(shown.out.find(want), std::string::npos) << want << "\n" << shown;
    }

    // The JSON, through a JSON parser: every event at its distance.
    const fs::path json = dir_ / "m.json";
    const Result asJson = RunProgram(
        {"/bin/sh", "-c",
         std::string(VELCTL_PATH) + " sor --json '" + file.string() + "' > '" + json.string() +
             "' && python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
             "print(len(d[\"events\"]), d[\"events\"][0][\"distanceKm\"], "
             "len(d[\"data\"][\"traces\"][0][\"points\"]), d[\"checksum\"][\"state\"])' '" +
             json.string() + "'"},
        {});
    EXPECT_EQ(asJson.status, 0) << asJson;
    EXPECT_EQ(asJson.out, std::to_string(kEvents) + " 0.250004 2000 matches\n") << asJson;
}

// Output that cannot be written is a failure with its own status, whichever
// subcommand wrote it, and the earlier output file is no excuse.
TEST_F(VelctlE2e, AFullStandardOutputIsAFailure) {
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full here";
    }
    const fs::path file = dir_ / "m.sor";
    ASSERT_EQ(Velctl({"fetch", file.string()}).status, 0);
    const std::string device = "VELLINK_COM1=" + unit_->device() + " ";
    struct Case {
        const char *what;
        std::string command;
    };
    const Case cases[] = {
        {"sor --json", std::string(VELCTL_PATH) + " sor '" + file.string() + "' --json"},
        {"sor", std::string(VELCTL_PATH) + " sor '" + file.string() + "'"},
        {"events -o -", device + VELCTL_PATH + " events -o -"},
        {"cmd", device + VELCTL_PATH + " cmd 'DAT? 0,10,1'"},
        {"ports", std::string(VELCTL_PATH) + " ports"},
        {"--version", std::string(VELCTL_PATH) + " --version"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = RunProgram({"/bin/sh", "-c", c.command + " > /dev/full"}, {});
        EXPECT_EQ(r.status, 12) << r;
        EXPECT_NE(r.err.find("writing to standard output failed"), std::string::npos) << r;
    }
}

TEST_F(VelctlE2e, SorRefusesWhatIsNotAMeasurementFile) {
    const fs::path file = dir_ / "not.sor";
    std::ofstream(file, std::ios::binary) << "VELUNIT-MEAS and then some";
    const Result r = RunProgram({VELCTL_PATH, "sor", file.string()}, {});
    EXPECT_EQ(r.status, 11) << r;
    EXPECT_EQ(r.err, "velctl: sor: " + file.string() +
                         ": not a measurement file: it starts neither with a \"Map\" block "
                         "(version 2) nor with a version-1 map revision (100 to 199)\n");
    const Result missing = RunProgram({VELCTL_PATH, "sor", (dir_ / "none.sor").string()}, {});
    EXPECT_EQ(missing.status, 6) << missing;
}

// sor diff's exit status is cmp's: 0 no change, 1 changes, above that an
// error; its JSON, through a JSON parser, holds what the table shows.
TEST_F(VelctlE2e, SorDiffExitsAsCmpDoes) {
    const auto write = [&](const char *name, const velunit::Bytes &bytes) {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path.string();
    };
    velunit::Fibre broken;
    broken.breakKm = 3.42;
    broken.noiseSeed = 2;
    const std::string reference =
        write("ref.sor", velunit::MeasurementFile(velunit::Fibre{}, 2000));
    const std::string current = write("cur.sor", velunit::MeasurementFile(broken, 2000));
    const std::string junk = write("junk.sor", velunit::Bytes(100, 'x'));
    const std::string none = (dir_ / "none.sor").string();
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"sor", "diff", reference, reference}, 0},
        {{"sor", "diff", reference, current}, 1},
        {{"sor", "diff", reference, current, "--json"}, 1},
        {{"sor", "diff", reference}, 2},
        {{"sor", "diff", none, current}, 6},
        {{"sor", "diff", reference, junk}, 11},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {VELCTL_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Result r = RunProgram(argv, {});
        EXPECT_EQ(r.status, c.status) << r;
    }

    const Result parsed = RunProgram(
        {"/bin/sh", "-c",
         std::string(VELCTL_PATH) + " sor diff '" + reference + "' '" + current +
             "' --json | python3 -c 'import json,sys; d=json.load(sys.stdin); "
             "s=d[\"settings\"]; c=d[\"changes\"][0]; e=d[\"end\"]; "
             "print(d[\"changed\"], s[\"reference\"][\"points\"], s[\"current\"][\"spacingM\"], "
             "len(d[\"changes\"]), c[\"number\"], c[\"change\"], c[\"distanceKm\"], "
             "e[\"currentKm\"], e[\"referenceKm\"], e[\"referenceEventsPastCurrentEnd\"], "
             "d[\"firstDeviation\"][\"change\"])'"},
        {});
    EXPECT_EQ(parsed.status, 0) << parsed;
    EXPECT_EQ(parsed.out, "True 2000 4.999999 1 1 fibre end 3.420003 3.420003 8.300003 13 1\n")
        << parsed;
}

TEST_F(VelctlE2e, WavePlotDrawsTheAnsweredPoints) {
    const fs::path picture = dir_ / "w.svg";
    const Result r = Velctl(
        {"wave", "0", "1500", "10", "-o", (dir_ / "w.bin").string(), "--plot", picture.string()});
    ASSERT_EQ(r.status, 0) << r;
    const std::string svg = ReadFile(picture);
    const std::size_t at = svg.find("points=\"");
    ASSERT_NE(at, std::string::npos);
    const std::string points = svg.substr(at, svg.find('"', at + 8) - at);
    EXPECT_EQ(std::count(points.begin(), points.end(), ','), 1500);
    EXPECT_NE(svg.find("waveform DAT? 0,1500,10"), std::string::npos);
}

// The unit refusing, or saying nothing: one line naming what it means, and
// the exit status of its class.
TEST_F(VelctlE2e, RefusalsAndSilence) {
    struct Case {
        std::vector<std::string> unit;
        std::vector<std::string> velctl;
        int status;
        std::string says;
    };
    const Case cases[] = {
        {{"--error", "RST=12"},
         {"reset"},
         5,
         "velctl: reset: the unit refused the reset: error 12"},
        {{"--error", "EVENT?=7"},
         {"events"},
         5,
         "velctl: events: the unit refused the event table"},
        {{"--error", "DAT?=2"},
         {"wave", "1", "2", "3"},
         5,
         "velctl: wave: the unit refused the waveform query: error 2"},
        {{"--error", "SAV=9"},
         {"fetch", (dir_ / "x.sor").string()},
         5,
         "velctl: fetch: the unit refused to save or send its measurement file: error 9"},
        // Refused downloads return -1; the library's record of the unit's
        // error block tells them from a silent line.
        {{"--error", "DWNLD=3"},
         {"send", (dir_ / "velunit.log").string()},
         5,
         "velctl: send: the unit refused the file: error 3"},
        // Numbers beyond 16 bits read as the unit sent them.
        {{"--error", "MED=65534"},
         {"cmd", "MED 0"},
         5,
         "velctl: cmd: the unit refused the command: error 65534\n"},
        {{"--silent-after", "0"},
         {"--timeout", "200", "--retries", "1", "cmd", "MED 0"},
         4,
         "velctl: cmd: no answer from the unit on COM1 (/dev/"},
        {{"--silent-after", "1"},
         {"--timeout", "200", "events"},
         4,
         "velctl: events: no answer from the unit on COM1 (/dev/"},
    };
    for (const Case &c : cases) {
        StartUnit(c.unit);
        const Result r = Velctl(c.velctl);
        EXPECT_EQ(r.status, c.status) << r;
        EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r;
    }
}

// A unit at another speed than the host's, as velunit --baud plays it: the
// host's frames reach it as noise, so it keeps silent, and the message puts
// the speed first. At the unit's speed the same command goes through.
TEST_F(VelctlE2e, ASpeedMismatchIsNamed) {
    StartUnit({"--baud", "115200"});
    const Result wrong = Velctl({"--timeout", "300", "--retries", "1", "cmd", "MED 0"});
    EXPECT_EQ(wrong.status, 4) << wrong;
    EXPECT_NE(wrong.err.find("at 9600 8N1: nothing came back (1 attempt, 1.5 s with a reply "
                             "timeout of 300 ms): is the unit set to 9600 8N1 (at another speed "
                             "it hears only noise"),
              std::string::npos)
        << wrong;
    const Result right = Velctl({"--baud", "115200", "cmd", "MED 0"});
    EXPECT_EQ(right.status, 0) << right;

    // The other way round: a slow unit, a fast host; an answer of many
    // blocks does not pass either.
    StartUnit({"--baud", "9600"});
    const Result fast = Velctl({"--baud", "115200", "--timeout", "300", "query", "EVENT?"});
    EXPECT_EQ(fast.status, 4) << fast;
    EXPECT_EQ(Velctl({"query", "EVENT?"}).status, 0);
}

// Every cause of an open failure, named: found by looking at the device
// after the library's -1.
TEST_F(VelctlE2e, OpenFailuresNameTheCause) {
    std::ofstream(dir_ / "README.md") << "text\n";
    // The unit's device, held with the library's own lock by this process.
    const int held = open(unit_->device().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    struct Case {
        std::string device;
        std::string says;
    };
    const Case cases[] = {
        {(dir_ / "ttyUSB0").string(), ": no such device; "},
        {(dir_ / "README.md").string(), ": not a serial port: it is a regular file"},
        {dir_.string(), ": not a serial port: it is a directory"},
        {"/dev/null", ": not a serial port: a device that is not a terminal"},
        {unit_->device(), ": in use by velctl_e2e_test"},
    };
    for (const Case &c : cases) {
        const Result r = RunProgram({VELCTL_PATH, "cmd", "MED 0"}, {"VELLINK_COM1=" + c.device});
        EXPECT_EQ(r.status, 3) << r;
        EXPECT_EQ(r.err.rfind("velctl: cmd: cannot open COM1 (" + c.device + ")" + c.says, 0), 0u)
            << r;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r;
    }
    close(held);
    const Result free = Velctl({"cmd", "MED 0"});
    EXPECT_EQ(free.status, 0) << "released: " << free;
}

// On a terminal: a silent unit is announced after a second, and a transfer
// redraws one line that ends as what moved in how long.
TEST_F(VelctlE2e, OnATerminal) {
    StartUnit({"--silent-after", "0"});
    const Result silent =
        RunProgram({VELCTL_PATH, "--timeout", "1200", "--retries", "1", "cmd", "MED 0"},
                   {"VELLINK_COM1=" + unit_->device()}, 60000, true);
    EXPECT_EQ(silent.status, 4) << silent;
    EXPECT_EQ(silent.err.rfind("velctl: waiting for the unit on COM1 (" + unit_->device() +
                                   ") at 9600 8N1; if it stays silent, velctl gives up after "
                                   "6 s (Ctrl-C stops it now)\n",
                               0),
              0u)
        << silent;
    EXPECT_NE(silent.err.find("nothing came back (1 attempt, 6 s with a reply timeout of 1200 ms)"),
              std::string::npos)
        << silent;

    StartUnit({});
    const fs::path file = dir_ / "upload.bin";
    std::ofstream(file, std::ios::binary) << std::string(3000, 'u');
    const Result sent = RunProgram({VELCTL_PATH, "send", file.string()},
                                   {"VELLINK_COM1=" + unit_->device()}, 60000, true);
    EXPECT_EQ(sent.status, 0) << sent;
    EXPECT_TRUE(std::regex_search(sent.err, std::regex("\rsend: \\[[#.]{24}\\] +[0-9]+% ")))
        << "a bar: " << sent;
    EXPECT_TRUE(std::regex_search(
        sent.err, std::regex("\rsend: 2\\.9 KiB, 12 blocks in [0-9.]+ s \\([^)]*/s\\), "
                             "unit stage 3/3: finished\x1b\\[K\n$")))
        << "the last line: " << sent;
}

// The listing as a script reads it: valid JSON, with the unit's
// pseudo-terminal as COM1.
TEST_F(VelctlE2e, PortsListsTheUnitsTerminalAsCom1) {
    const Result text = Velctl({"ports"});
    EXPECT_EQ(text.status, 0) << text;
    EXPECT_TRUE(std::regex_search(
        text.out, std::regex("(^|\n)" + unit_->device() + " +COM1 +pseudo-terminal +free\n")))
        << text;
    EXPECT_EQ(text.out.rfind("DEVICE ", 0), 0u) << "a header row first: " << text;

    const Result json = Velctl({"ports", "--json"});
    ASSERT_EQ(json.status, 0) << json;
    const fs::path file = dir_ / "ports.json";
    std::ofstream(file) << json.out;
    const Result parsed =
        RunProgram({"/usr/bin/python3", "-c",
                    "import json, sys\n"
                    "ports = json.load(open(sys.argv[1]))\n"
                    "unit = [p for p in ports if p['device'] == sys.argv[2]]\n"
                    "assert len(unit) == 1, ports\n"
                    "assert unit[0]['kind'] == 'pty' and unit[0]['com'] == ['COM1'], unit\n"
                    "assert unit[0]['in_use'] is False and unit[0]['users'] == [], unit\n"
                    "print('ok')\n",
                    file.string(), unit_->device()},
                   {});
    EXPECT_EQ(parsed.status, 0) << parsed << "\n" << json.out;
    EXPECT_EQ(parsed.out, "ok\n") << parsed;
}

TEST_F(VelctlE2e, DemoRunsEveryStep) {
    // Its files go to the temporary folder: this test's own.
    const Result r = RunProgram({VELCTL_PATH, "demo", "--velunit", VELUNIT_PATH},
                                {"TMPDIR=" + dir_.string()}, 60000);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("demo: all \\d+ steps succeeded"))) << r;
    for (const char *step : {"open COM1", "reset", "event table", "waveform", "send a",
                             "fetch the measurement file", "over-run count", "close"}) {
        EXPECT_NE(r.out.find(step), std::string::npos) << step << "\n" << r;
    }
    EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r;

    // It ends with the fetched file read back, kept with its picture.
    std::smatch kept;
    ASSERT_TRUE(std::regex_search(r.out, kept,
                                  std::regex("demo: the measurement file is kept in (\\S+)\n")))
        << r;
    const fs::path file = kept[1].str();
    EXPECT_EQ(file.parent_path(), dir_);
    EXPECT_EQ(ReadFile(file), AsString(velunit::MeasurementFile(kEvents, kMeasurementPoints)));
    fs::path picture = file;
    picture.replace_extension(".svg");
    EXPECT_NE(r.out.find("demo: trace drawn in " + picture.string()), std::string::npos) << r;
    EXPECT_NE(ReadFile(picture).find("<polyline"), std::string::npos);
    EXPECT_NE(r.out.find("Cable ID      CABLE-01"), std::string::npos) << r;
    EXPECT_NE(r.out.find("end of fibre"), std::string::npos) << r;

    // Then the fibre broken and measured again, and the two compared.
    EXPECT_NE(r.out.find("fetch the fibre's new measurement"), std::string::npos) << r;
    EXPECT_NE(r.out.find("Fibre ends at 3.420 km, reference 8.300 km"), std::string::npos) << r;
    fs::path diff = file.parent_path() / file.stem();
    diff += "-broken.SOR";
    EXPECT_TRUE(fs::exists(diff)) << diff;
    std::smatch drawn;
    ASSERT_TRUE(std::regex_search(r.out, drawn,
                                  std::regex("demo: both traces drawn in (\\S+) \\(1 change")))
        << r;
    EXPECT_NE(ReadFile(drawn[1].str()).find("<polyline"), std::string::npos);
}

TEST_F(VelctlE2e, DemoFailsWhenAStepFails) {
    // A unit that refuses to save its measurement file, started through a
    // wrapper as the demo's velunit.
    const fs::path wrapper = dir_ / "refusing-velunit";
    std::ofstream(wrapper) << "#!/bin/sh\nexec '" << VELUNIT_PATH << "' \"$@\" --error SAV=9\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    const Result r = RunProgram({VELCTL_PATH, "demo", "--velunit", wrapper.string()},
                                {"TMPDIR=" + dir_.string()}, 60000);
    EXPECT_EQ(r.status, 5) << r;
    // Nothing fetched, nothing kept.
    EXPECT_EQ(FilesIn(dir_), std::vector<std::string>{"refusing-velunit"}) << r;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("fetch the measurement file +FAILED.*\n +the unit refused to save or "
                          "send its measurement file: error 9")))
        << r;
    EXPECT_NE(r.out.find("demo: 1 of 9 steps failed"), std::string::npos) << r;
    // The other steps still ran and passed.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("waveform \\(DAT\\? [^\n]* ok "))) << r;
}

// Without a unit: the port that cannot be opened, and input refused before
// the port is touched (COM1 points nowhere, so touching it would give 3).
TEST(VelctlNoUnit, MissingPortIsNamed) {
    const Result r = RunProgram({VELCTL_PATH, "reset"}, {"VELLINK_COM1=/nonexistent/ttyUSB9"});
    EXPECT_EQ(r.status, 3) << r;
    EXPECT_EQ(r.err.rfind("velctl: reset: cannot open COM1 (/nonexistent/ttyUSB9)", 0), 0u) << r;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r;

    const Result com2 =
        RunProgram({VELCTL_PATH, "--port", "COM2", "cmd", "X"}, {"VELLINK_COM2=/nonexistent/b"});
    EXPECT_EQ(com2.status, 3) << com2;
    EXPECT_NE(com2.err.find("COM2 (/nonexistent/b)"), std::string::npos) << com2;
}

TEST(VelctlNoUnit, BadInputNeverTouchesThePort) {
    struct Case {
        std::vector<std::string> args;
        int status; // 2 for the command line, 6 for a host file
    };
    const Case cases[] = {
        {{"--bogus", "reset"}, 2},
        {{"--baud", "4800", "reset"}, 2},
        {{"cmd", std::string(257, 'x')}, 2},
        {{"raw", "0g"}, 2},
        {{"wave", "1", "2"}, 2},
        {{"frobnicate"}, 2},
        {{}, 2},
        {{"send", "/nonexistent/file.bin"}, 6},
        {{"send", "/"}, 6},
        {{"fetch", "/nonexistent/dir/m.sor"}, 6},
        {{"events", "-o", "/nonexistent/dir/e.bin"}, 6},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), VELCTL_PATH);
        const Result r = RunProgram(args, {"VELLINK_COM1=/nonexistent/ttyUSB9"});
        EXPECT_EQ(r.status, c.status) << r;
        EXPECT_EQ(r.err.rfind("velctl: ", 0), 0u) << r;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r;
        EXPECT_EQ(r.out, "") << r;
    }
}

TEST(VelctlNoUnit, HelpForEverySubcommand) {
    for (const char *sub : {"reset", "cmd", "query", "events", "wave", "send", "fetch", "raw",
                            "overruns", "demo", "sor"}) {
        const Result r = RunProgram({VELCTL_PATH, sub, "--help"}, {});
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.out.rfind(std::string("usage: velctl [options] ") + sub, 0), 0u) << r;
    }
    const Result overview = RunProgram({VELCTL_PATH, "--help"}, {});
    EXPECT_EQ(overview.status, 0);
    EXPECT_NE(overview.out.find("Exit status:"), std::string::npos);
}

TEST(VelctlNoUnit, DemoWithoutVelunit) {
    const Result r = RunProgram({VELCTL_PATH, "demo", "--velunit", "/nonexistent/velunit"}, {});
    EXPECT_EQ(r.status, 9) << r;
    EXPECT_NE(r.err.find("/nonexistent/velunit"), std::string::npos) << r;
}

} // namespace

// velctl demo: a whole session with the emulated unit, through the library.
//
// velunit is started on a pseudo-terminal, COM1 (or the --port chosen) is
// pointed at it through VELLINK_COM1, and every kind of exchange is made
// once, each step printed with its result and how long it took.
#include "demo.h"

#include "format.h"
#include "messages.h"
#include "session.h"
#include "sor_cmd.h"
#include "steps.h"

#include "vellink.h"

#include <cstdio>
#include <string>

#if !defined(_WIN32)
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;
#endif

namespace velctl {

#if defined(_WIN32)

int RunDemo(const Invocation &, const std::string &) {
    Complain("demo", "the emulated unit runs on a Linux pseudo-terminal; there is none here");
    return EXIT_EMULATOR;
}

#else

namespace {

namespace fs = std::filesystem;

// How long velunit may take to print its pseudo-terminal.
constexpr int kStartupMs = 10000;
// How long it may take to go after SIGTERM before it is killed.
constexpr int kStopMs = 3000;

// The session's command, its waveform query and the file sent.
const char *const kDemoCommand = "MED 0";
const std::int32_t kWaveArgs[3] = {0, 1000, 1};
constexpr std::size_t kSendSize = 1000;
// Where the fibre breaks for the demo's second measurement.
const char *const kBreakKm = "3.42";

// Where velunit is: --velunit, $VELUNIT, the one built with velctl, or one
// next to velctl in a build or install tree.
std::string FindVelunit(const Invocation &inv, const std::string &self) {
    if (!inv.velunit.empty()) {
        return inv.velunit;
    }
    if (const char *env = std::getenv("VELUNIT"); env != nullptr && *env != '\0') {
        return env;
    }
    std::vector<fs::path> candidates;
#if defined(VELCTL_VELUNIT_PATH)
    candidates.emplace_back(VELCTL_VELUNIT_PATH);
#endif
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        exe = fs::path(self);
    }
    const fs::path dir = exe.parent_path();
    candidates.push_back(dir / "velunit");
    candidates.push_back(dir / ".." / "emulator" / "velunit");
    for (const auto &candidate : candidates) {
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return "";
}

// The emulated unit as a child process; its output is kept for a report.
class Velunit {
  public:
    ~Velunit() { Stop(); }

    // Starts it and waits for the device it serves. "" or what went wrong.
    std::string Start(const std::string &program, const std::vector<std::string> &options) {
        int fds[2];
        if (pipe(fds) != 0) {
            return std::string("pipe: ") + std::strerror(errno);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        std::vector<std::string> words = {program, "--pty"};
        words.insert(words.end(), options.begin(), options.end());
        std::vector<char *> argv;
        for (auto &word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        const int spawned =
            posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (spawned != 0) {
            close(fds[0]);
            pid_ = -1;
            return "cannot start " + program + ": " + std::strerror(spawned);
        }
        fd_ = fds[0];

        // The device is the first word of its output that names one.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartupMs);
        std::string seen;
        while (device_.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) {
                return "velunit printed no device within " + std::to_string(kStartupMs / 1000) +
                       " s" + Said(seen);
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) {
                continue;
            }
            char chunk[512];
            const ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n <= 0) {
                return "velunit ended before it named its device" + Said(seen);
            }
            seen.append(chunk, static_cast<std::size_t>(n));
            device_ = FindDevice(seen);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            log_ = seen;
        }
        // From now on its output is only collected, so that it never blocks
        // on a full pipe.
        drain_ = std::thread([this] {
            char chunk[512];
            for (;;) {
                const ssize_t n = read(fd_, chunk, sizeof chunk);
                if (n <= 0) {
                    break;
                }
                std::lock_guard<std::mutex> lock(mutex_);
                log_.append(chunk, static_cast<std::size_t>(n));
            }
        });
        return "";
    }

    // Stops it: SIGTERM, then SIGKILL if it lingers. Returns how it ended.
    std::string Stop() {
        std::string how;
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            bool gone = false;
            for (int waited = 0; waited < kStopMs; waited += 10) {
                if (waitpid(pid_, &status, WNOHANG) == pid_) {
                    gone = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!gone) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                how = "killed after " + std::to_string(kStopMs / 1000) + " s";
            } else if (WIFEXITED(status)) {
                how = "exit status " + std::to_string(WEXITSTATUS(status));
            } else if (WIFSIGNALED(status)) {
                how = WTERMSIG(status) == SIGTERM ? "on SIGTERM"
                                                  : "signal " + std::to_string(WTERMSIG(status));
            }
            pid_ = -1;
        }
        if (drain_.joinable()) {
            drain_.join();
        }
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
        return how;
    }

    const std::string &device() const { return device_; }
    pid_t pid() const { return pid_; }
    std::string Log() {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }

  private:
    static std::string FindDevice(const std::string &text) {
        // Only whole lines: the path may arrive in pieces.
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos;
             start = end + 1) {
            const std::string line = text.substr(start, end - start);
            const std::size_t at = line.find("/dev/");
            if (at != std::string::npos) {
                std::size_t stop = line.find_first_of(" \t\r\"'", at);
                return line.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
            }
        }
        return "";
    }
    static std::string Said(const std::string &seen) {
        return seen.empty() ? "" : "; it said: " + seen;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string device_;
    std::thread drain_;
    std::mutex mutex_;
    std::string log_;
};

// The session's steps, each printed as it ends.
class Steps {
  public:
    // Prints the step; detail only when it succeeded.
    void Show(const std::string &title, const StepResult &step, const std::string &detail = "") {
        ++count_;
        const Outcome outcome = step.Describe();
        std::printf("%2d. %-36s %-6s %8.1f ms", count_, title.c_str(),
                    outcome.exitStatus == EXIT_OK ? "ok" : "FAILED", step.seconds * 1000.0);
        if (outcome.exitStatus == EXIT_OK && !detail.empty()) {
            std::printf("  %s", detail.c_str());
        }
        std::printf("\n");
        if (outcome.exitStatus != EXIT_OK) {
            std::printf("    %s\n", outcome.message.c_str());
            ++failed_;
            if (firstFailure_ == EXIT_OK) {
                firstFailure_ = outcome.exitStatus;
            }
        }
        std::fflush(stdout);
    }

    int count() const { return count_; }
    int failed() const { return failed_; }
    int firstFailure() const { return firstFailure_; }

  private:
    int count_ = 0;
    int failed_ = 0;
    int firstFailure_ = EXIT_OK;
};

std::string Blocks(const StepResult &step) {
    return std::to_string(step.bytes) + " bytes in " + std::to_string(step.blocks) +
           (step.blocks == 1 ? " block" : " blocks");
}

std::string TempPath(const char *suffix) {
    std::error_code error;
    fs::path dir = fs::temp_directory_path(error);
    if (error) {
        dir = "/tmp";
    }
    return (dir / ("velctl-demo-" + std::to_string(getpid()) + suffix)).string();
}

} // namespace

int RunDemo(const Invocation &inv, const std::string &self) {
    // The demo points COM1's (or COM2's) variable at its unit; any other
    // --port would miss it.
    Connection c = inv.connection;
    c.port = c.portIndex == 0 ? "COM1" : "COM2";
    const double demoStart = Now();
    const std::string program = FindVelunit(inv, self);
    if (program.empty()) {
        Complain("demo", "cannot find velunit: build it (cmake --build build) or give --velunit "
                         "PATH");
        return EXIT_EMULATOR;
    }
    // The unit sends at the speed and frame of the line, so that the times
    // are those of a real one.
    static const char *const bauds[] = {"9600", "19200", "38400", "57600", "115200"};
    static const char *const parities[] = {"none", "even", "odd"};
    const std::vector<std::string> options = {"--baud",   bauds[c.baudIndex],
                                              "--parity", parities[c.parityIndex],
                                              "--stop",   c.stopIndex == 0 ? "1" : "2"};
    Velunit unit;
    const std::string problem = unit.Start(program, options);
    if (!problem.empty()) {
        unit.Stop();
        Complain("demo", problem);
        return EXIT_EMULATOR;
    }
    const std::string portName = c.portIndex == 0 ? "COM1" : "COM2";
    setenv(("VELLINK_" + portName).c_str(), unit.device().c_str(), 1);
    std::printf("velctl demo: velunit (pid %d) serves %s as %s\n", static_cast<int>(unit.pid()),
                unit.device().c_str(), portName.c_str());
    std::fflush(stdout);

    Steps steps;
    const std::string sendPath = TempPath("-send.bin");
    const std::string fetchPath = TempPath("-KOBALT.SOR");
    const std::string picturePath = TempPath("-KOBALT.svg");
    bool fetchedFile = false;
    {
        Session session(c, false);
        const StepResult opened = session.Open();
        steps.Show("open " + portName + " " + LineLabel(c), opened, session.context().device);
        if (opened.ok()) {
            steps.Show("reset", session.Reset());

            const StepResult command = session.Command(kDemoCommand);
            steps.Show(std::string("command \"") + kDemoCommand + "\"", command,
                       command.text.empty() ? "accepted" : "answer: " + command.text);

            const StepResult events = session.Events(MAX_BLOCK_CAPACITY);
            steps.Show("event table (EVENT?)", events, Blocks(events));

            const StepResult wave = session.Wave(kWaveArgs, MAX_BLOCK_CAPACITY);
            steps.Show("waveform (DAT? " + std::to_string(kWaveArgs[0]) + "," +
                           std::to_string(kWaveArgs[1]) + "," + std::to_string(kWaveArgs[2]) + ")",
                       wave, Blocks(wave));

            {
                // A small file of recognisable bytes.
                std::ofstream out(sendPath, std::ios::binary);
                for (std::size_t i = 0; i < kSendSize; ++i) {
                    out.put(static_cast<char>(i * 7 + 3));
                }
            }
            const StepResult sent = session.Send(sendPath);
            steps.Show("send a " + std::to_string(kSendSize) + "-byte file", sent,
                       Blocks(sent) + ", unit finished (stage " + std::to_string(sent.stage) +
                           "/3)");

            const StepResult fetched = session.Fetch(fetchPath);
            steps.Show("fetch the measurement file", fetched,
                       std::to_string(fetched.bytes) + " bytes (KOBALT.SOR)");
            fetchedFile = fetched.ok();
        }
        StepResult overruns;
        overruns.operation = Operation::Close;
        steps.Show("over-run count", overruns, std::to_string(session.Overruns()));
        steps.Show("close", session.Close());
    }

    std::error_code ignored;
    fs::remove(sendPath, ignored);

    const std::string ended = unit.Stop();
    std::printf("velunit stopped (%s)\n", ended.c_str());

    // The fibre watched: the unit again, its fibre now broken, measured once
    // more and compared with the first measurement, its reference.
    const std::string brokenPath = TempPath("-KOBALT-broken.SOR");
    const std::string diffPath = TempPath("-diff.svg");
    bool fetchedBroken = false;
    if (fetchedFile) {
        std::vector<std::string> broken = options;
        broken.insert(broken.end(), {"--break", kBreakKm, "--noise-seed", "2"});
        Velunit again;
        const std::string failed = again.Start(program, broken);
        if (!failed.empty()) {
            again.Stop();
            Complain("demo", failed);
            return EXIT_EMULATOR;
        }
        setenv(("VELLINK_" + portName).c_str(), again.device().c_str(), 1);
        std::printf("velctl demo: velunit (pid %d) serves %s, its fibre broken at %s km\n",
                    static_cast<int>(again.pid()), again.device().c_str(), kBreakKm);
        std::fflush(stdout);
        Session session(c, false);
        const StepResult opened = session.Open();
        steps.Show("open " + portName + " again", opened, session.context().device);
        if (opened.ok()) {
            const StepResult fetched = session.Fetch(brokenPath);
            steps.Show("fetch the fibre's new measurement", fetched,
                       std::to_string(fetched.bytes) + " bytes");
            fetchedBroken = fetched.ok();
        }
        steps.Show("close", session.Close());
        std::printf("velunit stopped (%s)\n", again.Stop().c_str());
    }

    // The fetched file as its user would first look at it: read back, its
    // summary and events, and its trace drawn beside it. Both are kept.
    int shown = EXIT_OK;
    if (fetchedFile) {
        std::printf("\n");
        std::fflush(stdout);
        shown = ShowMeasurement("demo", fetchPath, true, picturePath);
        std::printf("demo: the measurement file is kept in %s\n\n", fetchPath.c_str());
    } else {
        fs::remove(fetchPath, ignored);
    }
    if (fetchedBroken && shown == EXIT_OK) {
        // The comparison with the reference: finding the break is its success.
        std::printf("The new measurement against the first one, its reference:\n\n");
        std::fflush(stdout);
        const int compared = ShowDiff("demo", fetchPath, brokenPath, diffPath);
        std::printf("demo: the new measurement is kept in %s\n"
                    "      (velctl sor diff %s %s --plot %s)\n\n",
                    brokenPath.c_str(), fetchPath.c_str(), brokenPath.c_str(), diffPath.c_str());
        if (compared != EXIT_CHANGES) {
            std::printf("demo: the break was not found\n");
            shown = compared == EXIT_OK ? EXIT_OTHER : compared;
        }
    } else {
        fs::remove(brokenPath, ignored);
    }
    const double seconds = Now() - demoStart;
    if (steps.failed() == 0) {
        std::printf("demo: all %d steps succeeded in %.2f s\n", steps.count(), seconds);
        if (shown != EXIT_OK) {
            std::printf("demo: but the fetched file could not be read as a measurement file\n");
        }
        return shown;
    }
    std::printf("demo: %d of %d steps failed (%.2f s)\n", steps.failed(), steps.count(), seconds);
    const std::string log = unit.Log();
    if (!log.empty()) {
        std::printf("velunit said:\n%s%s", log.c_str(), log.back() == '\n' ? "" : "\n");
    }
    return steps.firstFailure();
}

#endif

} // namespace velctl

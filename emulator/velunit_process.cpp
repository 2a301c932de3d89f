/*
 * Runs a program as a child process with its stdout on a pipe, hands that output out line by line
 * and ends the child. Start fills the shared state: pid_, above 0 while the child is not yet
 * reaped, out_, the read end of the pipe, and rest_, bytes read but not yet returned. NextLine
 * consumes the last two; Stop and Wait reap the child and clear pid_.
 */
#include "velunit_process.h"

#include <chrono>
#include <csignal>
#include <thread>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace velunit {

namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
    // Never negative, since poll would take that as waiting without limit.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

} // namespace

VelunitProcess::~VelunitProcess() {
    // A child that outlived Wait or was never stopped is killed and reaped here, so no zombie
    // stays behind.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) {
        close(out_);
    }
}

bool VelunitProcess::Start(const std::string &program, const std::vector<std::string> &args) {
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    const int spawned =
        posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end, or read would not report the end of output once the
    // child is gone.
    close(fds[1]);
    out_ = fds[0];
    rest_.clear();
    if (spawned != 0) {
        pid_ = -1;
        return false;
    }
    return true;
}

std::string VelunitProcess::NextLine(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // One read may bring several lines; those already in rest_ are returned without polling.
    while (rest_.find('\n') == std::string::npos) {
        pollfd p{out_, POLLIN, 0};
        if (out_ < 0 || poll(&p, 1, MsLeft(deadline)) <= 0) {
            return "";
        }
        char chunk[256];
        const ssize_t n = read(out_, chunk, sizeof chunk);
        if (n <= 0) {
            return "";
        }
        rest_.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string line = rest_.substr(0, rest_.find('\n'));
    rest_.erase(0, line.size() + 1);
    return line;
}

int VelunitProcess::Wait(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (pid_ > 0 && Clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // Death by a signal gives -1, as a timeout does; Alive tells the two apart.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

int VelunitProcess::Stop(int timeoutMs) {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
    }
    return Wait(timeoutMs);
}

bool VelunitProcess::Alive() const {
    // Looked at without reaping it, so that pid_ stays its own until Wait.
    siginfo_t info{};
    return pid_ > 0 &&
           waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

} // namespace velunit

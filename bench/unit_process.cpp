#include "unit_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace bench {

UnitProcess::UnitProcess(const std::string &program, const std::vector<std::string> &options,
                         std::size_t count) {
    int out[2];
    if (pipe(out) != 0) {
        error_ = "pipe failed";
        return;
    }
    std::vector<std::string> args{program, "--pty"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char *> argv;
    for (auto &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const bool started =
        posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string path;
    char c = 0;
    while (started && paths_.size() < count && read(out[0], &c, 1) == 1) {
        if (c == '\n') {
            paths_.push_back(path);
            path.clear();
        } else {
            path += c;
        }
    }
    close(out[0]);
    if (!started) {
        pid_ = -1;
        error_ = "cannot start " + program;
    } else if (paths_.size() < count) {
        error_ = program + " printed " + std::to_string(paths_.size()) + " of " +
                 std::to_string(count) + " devices";
    } else {
        Hold();
    }
}

UnitProcess::UnitProcess(std::vector<std::string> paths) : paths_(std::move(paths)) {
    if (paths_.empty()) {
        error_ = "no devices";
        return;
    }
    Hold();
}

void UnitProcess::Hold() {
    for (const std::string &p : paths_) {
        const int fd = open(p.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            error_ = "cannot open " + p;
            return;
        }
        guards_.push_back(fd);
    }
}

UnitProcess::~UnitProcess() {
    for (const int fd : guards_) {
        close(fd);
    }
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

} // namespace bench

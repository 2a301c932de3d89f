#include "unit_process.h"

#include <fcntl.h>
#include <unistd.h>

namespace bench {

namespace {

// Bounds on velunit's start (a device a line, printed at once) and on its
// end after SIGTERM: a loaded machine may take seconds, a hung unit must not
// hold the benchmark.
constexpr int kDeviceMs = 30000;
constexpr int kStopMs = 30000;

} // namespace

UnitProcess::UnitProcess(const std::string &program, const std::vector<std::string> &options,
                         std::size_t count) {
    std::vector<std::string> args{"--pty"};
    args.insert(args.end(), options.begin(), options.end());
    if (!process_.Start(program, args)) {
        error_ = "cannot start " + program;
        return;
    }
    while (paths_.size() < count) {
        const std::string path = process_.NextLine(kDeviceMs);
        if (path.empty()) {
            error_ = program + " printed " + std::to_string(paths_.size()) + " of " +
                     std::to_string(count) + " devices";
            return;
        }
        paths_.push_back(path);
    }
    Hold();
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
    if (process_.Alive()) {
        process_.Stop(kStopMs);
    }
}

} // namespace bench

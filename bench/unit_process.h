// velunit on pseudo-terminals for the benchmarks that drive it: started (by
// the emulator's VelunitProcess) with the options given, its devices (one a
// unit, as it prints them) held open here for as long as the object lives,
// never read, so that a unit never sees its line hang up between one host
// and the next.
#ifndef VELLINK_BENCH_UNIT_PROCESS_H
#define VELLINK_BENCH_UNIT_PROCESS_H

#include "velunit_process.h"

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

class UnitProcess {
  public:
    // Starts `program --pty options...` and takes the first `count` devices
    // it prints.
    UnitProcess(const std::string &program, const std::vector<std::string> &options,
                std::size_t count = 1);
    // Units started elsewhere, on these devices.
    explicit UnitProcess(std::vector<std::string> paths);
    ~UnitProcess();
    UnitProcess(const UnitProcess &) = delete;
    UnitProcess &operator=(const UnitProcess &) = delete;

    // Whether every unit is there and held; error() says what went wrong.
    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    const std::vector<std::string> &paths() const { return paths_; }
    // The first unit's device.
    const std::string &path() const { return paths_.front(); }

  private:
    void Hold();

    velunit::VelunitProcess process_;
    std::vector<std::string> paths_;
    std::vector<int> guards_;
    std::string error_;
};

} // namespace bench

#endif

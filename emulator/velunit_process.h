// A velunit program started from another one: the programs that drive a live
// velunit on its pseudo-terminal (the smoke tests, the line fuzzer) start it
// here, read the device path it prints, and stop it. POSIX only.
//
//   VelunitProcess unit;
//   unit.Start(program, {"--pty", "--baud", "9600"});
//   const std::string path = unit.NextLine(10000); // "/dev/pts/4"
//   ... open path, talk to the unit ...
//   unit.Stop(10000);                              // 0: ended cleanly
//
// Every wait is bounded by the caller's timeout, so a velunit that hangs
// makes its caller fail rather than wait for ever. One that is still running
// when the object goes is killed.
#ifndef VELUNIT_PROCESS_H
#define VELUNIT_PROCESS_H

#include <string>
#include <vector>

#include <sys/types.h>

namespace velunit {

class VelunitProcess {
  public:
    VelunitProcess() = default;
    ~VelunitProcess();
    VelunitProcess(const VelunitProcess &) = delete;
    VelunitProcess &operator=(const VelunitProcess &) = delete;

    // Starts `program` with `args` (its own name not among them), its
    // standard output on a pipe to this process. False when it could not be
    // started.
    bool Start(const std::string &program, const std::vector<std::string> &args);

    // The next line it prints on its standard output, without the newline;
    // "" when none comes within timeoutMs (or it ended first).
    std::string NextLine(int timeoutMs);

    // Waits up to timeoutMs for it to end: its exit status, or -1 when it did
    // not end in that time or ended by a signal.
    int Wait(int timeoutMs);

    // SIGTERM, then Wait(timeoutMs).
    int Stop(int timeoutMs);

    // Whether it has been started and has not ended.
    bool Alive() const;

  private:
    pid_t pid_ = -1;
    int out_ = -1;     // the read end of its standard output
    std::string rest_; // printed and not yet returned as a line
};

} // namespace velunit

#endif

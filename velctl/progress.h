// The progress display of long transfers, fed by the library's progress hook.
//
// On a terminal it redraws one status line: bytes, blocks, rate and elapsed
// time, and where the total is known (a file being sent) a bar and the time
// left. Elsewhere (a log, a pipe) it writes the same as plain lines, at most
// one a second from the first second on, plus one for each download stage.
// The last line says what moved in how long. A call that fails before
// anything was shown shows nothing: its error message says it all.
#ifndef VELCTL_PROGRESS_H
#define VELCTL_PROGRESS_H

#include <cstdint>
#include <string>

#include "vellink.h"

namespace velctl {

class ProgressMeter {
  public:
    // label: what moves ("send", "wave", ...); now: seconds on any monotonic
    // clock, the moment the transfer starts.
    ProgressMeter(std::string label, bool terminal, double now);

    // One report from the hook. Returns what to write to stderr (often "").
    std::string Update(const VelProgress &progress, double now);

    // At the end of the call: one last line with what moved in how long
    // (after a failure only if something was shown before, with where it
    // stopped), in place of the bar on a terminal.
    std::string Finish(double now, bool succeeded);

  private:
    std::string Describe(double now) const;
    std::string Summary(double now, bool succeeded) const;
    std::string Bar() const;

    std::string label_;
    bool terminal_;
    double start_;
    double lastShown_ = -1.0;
    bool pending_ = false; // a report not shown yet
    bool anyShown_ = false;
    VelProgress last_{};
    bool haveLast_ = false;
};

} // namespace velctl

#endif

// The progress display of long transfers, fed by the library's progress hook.
//
// On a terminal it redraws one status line: bytes, blocks, rate and elapsed
// time, and where the total is known (a file being sent) a bar and the time
// left. Elsewhere (a log, a pipe) it writes the same as plain lines, at most
// one a second from the first second on, plus one for each download stage.
// The last line says what moved in how long. A call that fails before
// anything was shown shows nothing: its error message says it all.
//
// With several units at once (several --port) on a terminal, each unit's
// meter is one row of a board, one line per unit redrawn in place.
#ifndef VELCTL_PROGRESS_H
#define VELCTL_PROGRESS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vellink.h"

namespace velctl {

class ProgressMeter {
  public:
    // label: what moves ("send", "wave", ...); now: seconds on any monotonic
    // clock, the moment the transfer starts. row: the meter is a row of a
    // ProgressBoard (on a terminal): what it returns is the row's line alone,
    // without the controls that redraw it.
    ProgressMeter(std::string label, bool terminal, double now, bool row = false);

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
    bool row_;
    double start_;
    double lastShown_ = -1.0;
    bool pending_ = false; // a report not shown yet
    bool anyShown_ = false;
    VelProgress last_{};
    bool haveLast_ = false;
};

// The rows of several meters on a terminal, one line each in the order of
// their units, below everything else written there. Pure: each call returns
// what to write to the terminal. A row appears with its first line; a line
// wider than the terminal is cut, so that each row stays one line and the
// board can be found again by counting lines up.
class ProgressBoard {
  public:
    // width: the terminal's columns (0: unknown, lines are not cut).
    ProgressBoard(std::size_t rows, std::size_t width);

    // Row's line is now text: the board redrawn.
    std::string Set(std::size_t row, const std::string &text);
    // Takes the board off the screen, leaving the cursor where its first
    // line was: the place for a line of another kind, after which Redraw.
    std::string Erase();
    std::string Redraw();

  private:
    std::vector<std::string> lines_;
    std::vector<bool> shown_;
    std::size_t width_;
    std::size_t drawn_ = 0; // lines of the board on the screen
};

} // namespace velctl

#endif

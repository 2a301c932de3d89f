// The steps of a session with the unit: each is one library call, timed,
// with what it brought and the message and exit status of its result. The
// subcommands (run.cpp) and the demo (demo.cpp) are both made of them, so a
// step behaves the same wherever it runs.
#ifndef VELCTL_STEPS_H
#define VELCTL_STEPS_H

#include "cli.h"
#include "messages.h"
#include "session.h"

#include "vellink.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velctl {

struct StepResult {
    Operation operation = Operation::Open;
    std::int32_t result = DONE;
    MessageContext context; // what the message may name
    double seconds = 0.0;   // how long the call took
    std::int64_t bytes = 0; // data bytes moved (file bytes for transfers)
    std::int32_t blocks = 0;
    std::int32_t stage = 0;         // send: the unit's last stage
    std::string text;               // cmd: the answer; query: the text up to its first NUL
    std::vector<std::uint8_t> data; // events, wave: the answer as sent; query: every byte kept
    bool dropped = false;           // events, wave: blocks that did not fit the capacity
    std::int64_t answerBytes = 0;   // events, wave: the whole answer, kept or not
    // fetch: a failure on the host's side after a successful call (the new
    // file could not be put in place), and whether what arrived of a failed
    // upload was kept (--keep-partial; bytes says how much).
    std::string hostProblem;
    bool keptPartial = false;
    // fetch: the file written (FILE, the target of its link, or "-"), whether
    // it was written to directly (a FIFO, a device, standard output), and a
    // success's whole file in data.
    std::string written;
    bool direct = false;

    bool ok() const { return result == DONE && !dropped && hostProblem.empty(); }
    // The message and exit status (EXIT_OK when it succeeded).
    Outcome Describe() const;
};

// A library session on one port, and its settings, for a run of steps.
// Opening is a step of its own; the destructor closes the session. Sessions
// on different ports may run their steps on different threads at once.
class Session {
  public:
    // progress: show the progress of transfers on stderr.
    Session(const Connection &connection, bool progress);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    StepResult Open();
    StepResult Reset();
    StepResult Command(const std::string &text);
    StepResult Query(const std::string &text, std::int64_t capacity);
    StepResult Events(std::int64_t capacity);
    StepResult Wave(const std::int32_t (&args)[3], std::int64_t capacity);
    StepResult Send(const std::string &path);
    // Into path as fetch_target.h describes: a regular file (or a link's
    // target) is replaced only when the upload succeeded (or, with
    // keepPartial, when anything arrived at all); a FIFO, a device or "-"
    // is written to directly.
    StepResult Fetch(const std::string &path, bool keepPartial = false);
    StepResult Raw(const std::vector<std::uint8_t> &bytes);
    StepResult Close();

    // The session's over-run count (since it was opened).
    std::int32_t Overruns() const;
    // Names the port in front of each trace line (for several ports at once).
    void SetTracePrefix(const std::string &prefix) { trace_.prefix = prefix; }
    // Shows the progress of transfers as this row of the progress board,
    // after the port's name (for several ports at once on a terminal).
    void ShowProgressAsRow(long row) {
        progress_ = true;
        row_ = row;
    }

    const Connection &connection() const { return connection_; }
    const MessageContext &context() const { return context_; }

  private:
    template <typename Call>
    StepResult Run(Operation operation, const char *label, MessageContext context, Call call);
    StepResult Blocks(Operation operation, const char *label, std::int64_t capacity,
                      const std::int32_t *waveArgs);

    Connection connection_;
    MessageContext context_;
    bool progress_;
    long row_ = -1;                 // of the progress board; -1: none
    VelSession *session_ = nullptr; // while open
    TraceSink trace_;
};

} // namespace velctl

#endif

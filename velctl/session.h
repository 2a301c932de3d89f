// velctl's side of a session with the library: the port, the hooks, the
// terminal. Everything here goes through the exported interface only.
#ifndef VELCTL_SESSION_H
#define VELCTL_SESSION_H

#include "cli.h"
#include "messages.h"
#include "progress.h"

#include "vellink.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velctl {

// The device a port name stands for: the library maps COM1 and COM2 to
// /dev/ttyS0 and /dev/ttyS1 on Linux, and to themselves on Windows (""),
// unless VELLINK_COM1 / VELLINK_COM2 name another device or port.
std::string DeviceFor(std::int32_t portIndex);

// The port's name and device for messages, with whether the device exists:
// COM1 and COM2 as above, COMn above them /dev/ttySn-1 on Linux, a device
// path itself, a network port its address.
MessageContext PortContext(const std::string &port);

VelPortSettings SettingsFor(const Connection &connection);

// "9600 8N1": the line settings in the usual short form.
std::string LineLabel(const Connection &connection);

bool StderrIsTerminal();
bool StdoutIsTerminal();
// Standard output takes binary data unchanged (matters on Windows only).
void BinaryStdout();

// Seconds on a monotonic clock.
double Now();

// One session's trace: counted into events for the messages, and with
// print every line to stderr, with the wall-clock time (after prefix, which
// names the port when several are driven at once).
struct TraceSink {
    LineEvents events;
    bool print = false;
    std::string prefix;
};
void InstallTraceHook(VelSession *session, TraceSink *sink);
void RemoveTraceHook(VelSession *session);
// A line of velctl's own among the library's, when they are printed (the
// library reports nothing of a session's open).
void TraceNote(const TraceSink &sink, const std::string &line);
// What the trace showed since the last call of this (or the hook's install).
LineEvents TakeLineEvents(TraceSink &sink);

// "velctl: waiting for the unit on ..., up to ...; Ctrl-C stops it" on
// stderr once a call has gone a second without an answer, so that a silent line does not look like
// a hung program. Only on a terminal: a log gets the outcome alone. The progress listener tells it
// when data come.
class AnswerWatch {
  public:
    // line: what to say, "waiting for the unit on ..."; enabled: start
    // watching.
    AnswerWatch(const std::string &line, bool enabled);
    ~AnswerWatch(); // stops watching
    AnswerWatch(const AnswerWatch &) = delete;
    AnswerWatch &operator=(const AnswerWatch &) = delete;

    void Answered();
    bool Shown() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The progress hook's listener for one library call: shows a meter (when
// wanted) and records each block's length, which the multi-block reads do
// not report otherwise.
class ProgressListener {
  public:
    // watch: told when the first report comes (may be null). row: the meter
    // is this row of the progress board (-1: it has stderr to itself).
    ProgressListener(VelSession *session, const std::string &label, bool show,
                     AnswerWatch *watch = nullptr, long row = -1);
    ~ProgressListener(); // removes the hook
    ProgressListener(const ProgressListener &) = delete;
    ProgressListener &operator=(const ProgressListener &) = delete;

    // After the call: the meter's last words.
    void Finish(bool succeeded);

    const std::vector<std::int32_t> &BlockLengths() const { return lengths_; }
    std::int64_t Bytes() const { return bytes_; }
    std::int32_t Blocks() const { return blocks_; }
    std::int32_t LastStage() const { return stage_; }

  private:
    static void VEL_CALL Hook(const VelProgress *progress, void *context);
    void OnProgress(const VelProgress &progress);
    void Show(const std::string &text);

    VelSession *session_;
    std::unique_ptr<ProgressMeter> meter_;
    AnswerWatch *watch_;
    long row_;
    std::vector<std::int32_t> lengths_;
    std::int64_t bytes_ = 0;
    std::int32_t blocks_ = 0;
    std::int32_t stage_ = 0;
};

// The unit's error number when the last operation received an error block
// from the unit (nothing otherwise).
std::optional<std::int32_t> LastUnitError(VelSession *session);

// Writes text to stderr whole, under the lock that keeps the lines of
// several threads apart (and above the progress board, when one is up).
void WriteStderr(const std::string &text);
// Writes text to stdout whole, flushed, above the progress board when one
// is up.
void WriteStdout(const std::string &text);

// Several units' progress on a terminal (several --port): one line per unit
// below all else, each row set by its unit's thread. While the board is up,
// every line written through WriteStderr and WriteStdout goes above it and
// the board is drawn again below. Lowered, its last lines stay in place.
void RaiseProgressBoard(std::size_t rows);
void LowerProgressBoard();
void ShowProgressRow(std::size_t row, const std::string &text);

// Prints "velctl: <what>: <message>" on stderr, ending in a newline.
void Complain(const std::string &what, const std::string &message);

// Writes data to a file ("-": standard output). Returns "" or the reason it
// failed.
std::string WriteOutput(const std::string &path, const std::uint8_t *data, std::size_t size);

} // namespace velctl

#endif

// velctl's side of a session with the library. See session.h.
#include "session.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace velctl {

namespace {

// Lines to stderr come from the callers' threads and from the answer watch.
std::mutex &StderrLock() {
    // Built at the first call, and the language lets only one thread build it, so whichever thread
    // writes first finds a ready lock.
    static std::mutex lock;
    return lock;
}

// The progress board while it is up (under StderrLock).
std::unique_ptr<ProgressBoard> &Board() {
    static std::unique_ptr<ProgressBoard> board;
    return board;
}

// The columns of the terminal on stderr; 0 when it does not say.
std::size_t StderrColumns() {
#if defined(_WIN32)
    return 0;
#else
    winsize size{};
    return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
#endif
}

// Indexed by port index, where 0 is COM1 and 1 is COM2. DeviceFor does no range check, so its
// argument must be 0 or 1.
const char *const kPortNames[] = {"COM1", "COM2"};
#if !defined(_WIN32)
// Windows names no device for a port: the library opens COM1 or COM2.
const char *const kDefaultDevices[] = {"/dev/ttyS0", "/dev/ttyS1"};
#endif

void PrintTraceLine(const std::string &prefix, const char *line);

// The context is the sink given to InstallTraceHook, so the sink must outlive the hook. Each line
// is counted whether or not it is printed.
void VEL_CALL TraceHook(const char *line, void *context) {
    TraceSink &sink = *static_cast<TraceSink *>(context);
    NoteTrace(sink.events, line);
    if (sink.print) {
        PrintTraceLine(sink.prefix, line);
    }
}

void PrintTraceLine(const std::string &prefix, const char *line) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Whole milliseconds since the epoch, cut to the part within the second: 1700000000123 gives
    // 123. The %03ld below pads it, so 7 shows as 007.
    const long millis = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000);
    std::tm local{};
#if defined(_WIN32)
    // The two calls take their arguments in opposite order. Both fill a caller's struct instead of
    // a shared one, which matters when several ports trace from their own threads.
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    char head[64];
    std::snprintf(head, sizeof head, "[%s.%03ld] ", stamp, millis);
    // Joined into one string first, since the lock covers one WriteStderr call: written in pieces,
    // lines from two threads could mix.
    WriteStderr(prefix + head + "trace: " + line + "\n");
}

} // namespace

// Takes StderrLock, which is not recursive: a caller that already holds it would hang here.
void WriteStderr(const std::string &text) {
    std::lock_guard<std::mutex> guard(StderrLock());
    std::unique_ptr<ProgressBoard> &board = Board();
    if (board) {
        // In this order: the board off, the text where it was, the board below.
        std::string out = board->Erase();
        out += text;
        out += board->Redraw();
        std::fputs(out.c_str(), stderr);
    } else {
        std::fputs(text.c_str(), stderr);
    }
    std::fflush(stderr);
}

void WriteStdout(const std::string &text) {
    // Nothing to print, so the board need not be erased and redrawn.
    if (text.empty()) {
        return;
    }
    // Stdout shares the stderr lock because the board must stay off the terminal while the text
    // goes out.
    std::lock_guard<std::mutex> guard(StderrLock());
    std::unique_ptr<ProgressBoard> &board = Board();
    if (board) {
        std::fputs(board->Erase().c_str(), stderr);
        // The two streams buffer apart. Without this flush the text could reach the terminal
        // before the board has been erased.
        std::fflush(stderr);
    }
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    if (board) {
        std::fputs(board->Redraw().c_str(), stderr);
        std::fflush(stderr);
    }
}

void RaiseProgressBoard(std::size_t rows) {
    std::lock_guard<std::mutex> guard(StderrLock());
    // The width is read once, here, so a board keeps it even when the terminal is resized. A board
    // already up is replaced.
    Board() = std::make_unique<ProgressBoard>(rows, StderrColumns());
}

void LowerProgressBoard() {
    std::lock_guard<std::mutex> guard(StderrLock());
    // From here on WriteStderr and WriteStdout print plainly, and ShowProgressRow drops what it is
    // given.
    Board().reset();
}

void ShowProgressRow(std::size_t row, const std::string &text) {
    std::lock_guard<std::mutex> guard(StderrLock());
    if (Board()) {
        std::fputs(Board()->Set(row, text).c_str(), stderr);
        std::fflush(stderr);
    }
}

std::string DeviceFor(std::int32_t portIndex) {
    // Index 0 reads VELLINK_COM1. A variable that is set but empty counts as not set.
    const std::string variable = std::string("VELLINK_") + kPortNames[portIndex];
    const char *value = std::getenv(variable.c_str());
    if (value != nullptr && *value != '\0') {
        return value;
    }
#if defined(_WIN32)
    return "";
#else
    return kDefaultDevices[portIndex];
#endif
}

MessageContext PortContext(const std::string &port) {
    MessageContext context;
    context.portName = port;
    // Stays -1 for a name outside the table, which leads to the COMn or the plain device branch
    // below.
    std::int32_t portIndex = -1;
    for (std::int32_t i = 0; i < 2; ++i) {
        if (port == kPortNames[i]) {
            portIndex = i;
        }
    }
    if (portIndex >= 0) {
        context.device = DeviceFor(portIndex);
        const char *named = std::getenv(("VELLINK_" + context.portName).c_str());
#if !defined(_WIN32)
        // True when DeviceFor fell back on its table, by the same test of unset or empty.
        context.defaultDevice = named == nullptr || *named == '\0';
#else
        (void)named;
#endif
    } else if (port.size() > 3 && port.compare(0, 3, "COM") == 0) {
#if !defined(_WIN32)
        // The library's numbering: COMn is the serial driver's ttyS(n-1).
        context.device = "/dev/ttyS" + std::to_string(std::stoi(port.substr(3)) - 1);
#endif
    } else {
        context.device = port; // a path or a network address: the name is the device
    }
#if !defined(_WIN32)
    // A Windows port name is no file; whether it is there shows at the open.
    if (!context.device.empty() && !IsNetworkPort(context.device)) {
        std::error_code error;
        // Missing only when the look itself succeeded and found nothing. If it failed, for
        // instance in a directory that may not be searched, the error is set and the device is not
        // reported as missing.
        context.deviceMissing = !std::filesystem::exists(context.device, error) && !error;
    }
#endif
    return context;
}

VelPortSettings SettingsFor(const Connection &c) {
    VelPortSettings settings{};
    settings.PortIndex = c.portIndex;
    settings.BaudIndex = c.baudIndex;
    // Not a choice of the connection: LineLabel prints a fixed 8 to match.
    settings.ByteSizeIndex = 0;
    settings.ParityIndex = c.parityIndex;
    settings.StopBitsIndex = c.stopIndex;
    return settings;
}

// The indexes go straight into the tables, so the baud index must be 0 to 4 and the parity index 0
// to 2. Baud 4, parity 1 and stop 1 give "115200 8E2".
std::string LineLabel(const Connection &c) {
    static const char *const bauds[] = {"9600", "19200", "38400", "57600", "115200"};
    static const char parities[] = {'N', 'E', 'O'};
    std::string label = bauds[c.baudIndex];
    label += " 8";
    label += parities[c.parityIndex];
    label += c.stopIndex == 0 ? '1' : '2';
    return label;
}

bool StderrIsTerminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

bool StdoutIsTerminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(STDOUT_FILENO) != 0;
#endif
}

void BinaryStdout() {
#if defined(_WIN32)
    _setmode(_fileno(stdout), _O_BINARY);
#endif
}

// Only the difference of two values means anything, as the clock's starting point is arbitrary.
double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void InstallTraceHook(VelSession *session, TraceSink *sink) {
    // Cleared before the hook is set, so that a reused sink does not carry the counts of an
    // earlier session.
    sink->events = LineEvents{};
    VelSessionSetTraceHook(session, TraceHook, sink);
}

void TraceNote(const TraceSink &sink, const std::string &line) {
    if (sink.print) {
        PrintTraceLine(sink.prefix, line.c_str());
    }
}

void RemoveTraceHook(VelSession *session) {
    VelSessionSetTraceHook(session, nullptr, nullptr);
}

// Reads and clears without a lock, so call it between library calls, when no trace line can
// arrive.
LineEvents TakeLineEvents(TraceSink &sink) {
    const LineEvents events = sink.events;
    sink.events = LineEvents{};
    return events;
}

// The mutex guards the three flags. The line is set before the thread starts and not changed
// afterwards, so the thread reads it freely.
struct AnswerWatch::State {
    std::string line;
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    bool answered = false;
    bool shown = false;
    std::thread thread;
};

AnswerWatch::AnswerWatch(const std::string &where, bool enabled) : state_(new State) {
    // The state exists even when no thread is started, so the other methods work the same on a
    // disabled watch.
    if (!enabled) {
        return;
    }
    state_->line = "velctl: " + where + "\n";
    State *state = state_.get();
    state->thread = std::thread([state] {
        std::unique_lock<std::mutex> lock(state->mutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        // The condition is tested before the wait and after each wake-up, so an answer that came
        // before the thread got here is not lost and a spurious wake-up does not end the wait.
        state->wake.wait_until(lock, deadline, [state] { return state->stop || state->answered; });
        if (!state->stop && !state->answered) {
            state->shown = true;
            // Written with the state's mutex held, so the order is this mutex, then StderrLock.
            // Code that holds StderrLock must not call into the watch, or the two could block each
            // other.
            WriteStderr(state->line);
        }
    });
}

AnswerWatch::~AnswerWatch() {
    {
        // Held for the flag only. The thread needs this mutex to leave its wait, so joining while
        // holding it would hang.
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stop = true;
    }
    state_->wake.notify_all();
    // A disabled watch has no thread to join. Otherwise the wake-up above spares the caller the
    // rest of the second.
    if (state_->thread.joinable()) {
        state_->thread.join();
    }
}

void AnswerWatch::Answered() {
    {
        // Under the lock: a line already being written ends before the
        // caller writes a progress line of its own.
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->answered = true;
    }
    state_->wake.notify_all();
}

bool AnswerWatch::Shown() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->shown;
}

ProgressListener::ProgressListener(VelSession *session, const std::string &label, bool show,
                                   AnswerWatch *watch, long row)
    : session_(session), watch_(watch), row_(row) {
    // The meter is made before the hook is set, so the first report already finds it. Without a
    // meter the blocks are still recorded.
    if (show) {
        meter_ = std::make_unique<ProgressMeter>(label, StderrIsTerminal(), Now(), row >= 0);
    }
    if (session_ != nullptr) {
        // The library keeps this object's address as the context, so the object must stay where it
        // is until the destructor takes the hook off.
        VelSessionSetProgressHook(session_, Hook, this);
    }
}

ProgressListener::~ProgressListener() {
    if (session_ != nullptr) {
        VelSessionSetProgressHook(session_, nullptr, nullptr);
    }
}

void VEL_CALL ProgressListener::Hook(const VelProgress *progress, void *context) {
    static_cast<ProgressListener *>(context)->OnProgress(*progress);
}

void ProgressListener::OnProgress(const VelProgress &progress) {
    // Block reports carry running totals; each block's own length is the
    // step. Status reports (stage 1..3) move no data.
    if (progress.stage == 0 && progress.blocks > blocks_) {
        lengths_.push_back(static_cast<std::int32_t>(progress.bytes - bytes_));
        blocks_ = progress.blocks;
        bytes_ = progress.bytes;
    }
    stage_ = progress.stage;
    // Status reports count as an answer too. Telling the watch again with each report changes
    // nothing.
    if (watch_ != nullptr) {
        watch_->Answered();
    }
    if (meter_) {
        Show(meter_->Update(progress, Now()));
    }
}

void ProgressListener::Show(const std::string &text) {
    if (text.empty()) {
        return;
    }
    if (row_ >= 0) {
        ShowProgressRow(static_cast<std::size_t>(row_), text);
    } else {
        WriteStderr(text);
    }
}

void ProgressListener::Finish(bool succeeded) {
    if (meter_) {
        Show(meter_->Finish(Now(), succeeded));
    }
}

std::optional<std::int32_t> LastUnitError(VelSession *session) {
    // The library tells whether the unit sent an error block, and its number
    // before the 16-bit cut of the result: a result of -2 may be the unit's
    // 65534 or a host file that did not open, and a refused download
    // returns -1.
    std::int32_t number = 0;
    // The number is used only when the library returns 1. The optional keeps "no error block"
    // apart from an error numbered 0.
    if (session != nullptr && VelSessionLastUnitError(session, &number) == 1) {
        return number;
    }
    return std::nullopt;
}

void Complain(const std::string &what, const std::string &message) {
    // Sends out pending output first, so that the complaint follows it when both streams go to one
    // place.
    std::fflush(stdout);
    std::string line = "velctl: ";
    if (!what.empty()) {
        line += what + ": ";
    }
    line += message;
    // The line starts with the program's name, so it is never empty and has a last character to
    // look at.
    if (line.back() != '\n') {
        line += '\n';
    }
    WriteStderr(line);
}

std::string WriteOutput(const std::string &path, const std::uint8_t *data, std::size_t size) {
    if (path == "-") {
        // In text mode Windows would write each 0x0A byte as 0x0D 0x0A and so corrupt binary data.
        // The mode stays set for later output.
        BinaryStdout();
        // An empty answer may come with no buffer at all: nothing to hand on.
        const bool wrote = size == 0 || std::fwrite(data, 1, size, stdout) == size;
        if (!wrote || std::fflush(stdout) != 0) {
            return std::string("writing to standard output failed: ") + std::strerror(errno);
        }
        return "";
    }
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return "cannot create " + path + ": " + std::strerror(errno);
    }
    const bool wrote = size == 0 || std::fwrite(data, 1, size, file) == size;
    // Closing the file may change errno, so the reason for a failed write is kept first.
    const int savedErrno = errno;
    // Closing writes out what is still buffered, so a full disk may show only here. The result
    // counts as much as that of the write.
    const bool closed = std::fclose(file) == 0;
    if (!wrote || !closed) {
        return "writing " + path + " failed: " + std::strerror(wrote ? errno : savedErrno);
    }
    return "";
}

} // namespace velctl

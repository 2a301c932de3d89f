// The steps of a session with the unit. See steps.h.
#include "steps.h"

#include "diagnose.h"
#include "fetch_target.h"
#include "format.h"
#include "interrupt.h"
#include "ports.h"
#include "replacing_file.h"
#include "session.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace velctl {

namespace {

// One block's data, the receiver's four zero bytes, and room to spare.
constexpr std::size_t kAnswerBuffer = 300;

// A byte that the library never writes as its terminator, to find where
// the bytes it kept end.
constexpr char kUnwritten = '\x7f';

// "COM1 (/dev/ttyUSB0) at 9600 8N1".
std::string Where(const MessageContext &context) {
    std::string text = context.portName;
    if (!context.device.empty() && context.device != context.portName) {
        text += " (" + context.device + ")";
    }
    return text + " at " + context.line;
}

// "waiting for the unit on COM1 (...) at 9600 8N1; if it stays silent, velctl
// gives up in 22 s (Ctrl-C stops it now)".
std::string WaitingLine(Operation operation, const MessageContext &context,
                        const Connection &connection) {
    const std::int64_t ms = SilentWaitMs(operation, connection.timeoutMs, connection.retries);
    std::string when = WaitSeconds(ms);
    if (operation == Operation::Command && connection.retries > 1) {
        when += " (" + std::to_string(connection.retries) + " attempts)";
    }
    return "waiting for the unit on " + Where(context) + "; if it stays silent, velctl gives up " +
           "after " + when + " (Ctrl-C stops it now)";
}

} // namespace

Outcome StepResult::Describe() const {
    if (result == DONE && !hostProblem.empty()) {
        return {EXIT_HOST_FILE, hostProblem};
    }
    if (result == DONE && dropped) {
        // The library keeps quiet about blocks it dropped; velctl reports them
        // as it reports a query that did not fit, with how much was kept.
        Outcome outcome = velctl::Describe(operation, ERR_NO_ROOM, context);
        outcome.message += "; " + std::to_string(data.size()) + " of its " +
                           std::to_string(answerBytes) + " bytes were kept";
        return outcome;
    }
    return velctl::Describe(operation, result, context);
}

Session::Session(const Connection &connection, bool progress)
    : connection_(connection), context_(PortContext(connection.port)), progress_(progress) {
    context_.line = LineLabel(connection);
    context_.timeoutMs = connection.timeoutMs;
    context_.retries = connection.retries;
    trace_.print = connection.trace;
}

Session::~Session() {
    if (session_ != nullptr) {
        ForgetSession(session_);
        VelSessionClose(session_);
    }
}

template <typename Call>
StepResult Session::Run(Operation operation, const char *label, MessageContext context, Call call) {
    StepResult step;
    step.operation = operation;
    const double start = Now();
    ThrowIfInterrupted();   // an interrupt between two steps
    TakeLineEvents(trace_); // what came before belongs to no call of this step
    {
        // Every call that waits for the unit may find it silent.
        const bool waits = operation != Operation::Open && operation != Operation::Close &&
                           operation != Operation::RawString;
        // The note on a silent unit is a line of its own: not for a unit of
        // several, whose lines name their port.
        AnswerWatch watch(WaitingLine(operation, context, connection_),
                          waits && progress_ && row_ < 0 && StderrIsTerminal());
        const std::string what = label == nullptr ? "" : label;
        ProgressListener listener(session_, row_ < 0 ? what : connection_.port + ": " + what,
                                  progress_ && label != nullptr, &watch, row_);
        step.result = call(step);
        listener.Finish(step.result == DONE);
        ThrowIfInterrupted(); // the call was cancelled: no message of its own
        step.bytes = std::max(step.bytes, listener.Bytes());
        step.blocks = std::max(step.blocks, listener.Blocks());
        step.stage = listener.LastStage();
        if (operation == Operation::Events || operation == Operation::Wave) {
            bool dropped = false;
            step.data = JoinBlocks(step.data.data(), static_cast<std::int64_t>(step.data.size()),
                                   listener.BlockLengths(), &dropped);
            step.dropped = dropped;
            step.answerBytes = listener.Bytes();
        }
    }
    step.seconds = Now() - start;
    context.unitError = LastUnitError(session_);
    context.events = TakeLineEvents(trace_);
    step.context = std::move(context);
    return step;
}

StepResult Session::Open() {
    const std::string device = context_.device.empty() ? context_.portName : context_.device;
    if (IsConsole(device)) {
        Complain("warning", device +
                                " is the system console: the kernel's messages and a login "
                                "prompt on it may reach the unit, and the unit's answers them; "
                                "velctl ports lists the other ports");
    } else if (context_.defaultDevice && StderrIsTerminal()) {
        Complain("note", "VELLINK_" + context_.portName + " is not set, so " + context_.portName +
                             " is " + device + " (velctl ports lists the serial ports)");
    }
    StepResult step = Run(Operation::Open, nullptr, context_, [&](StepResult &) {
        const VelPortSettings settings = SettingsFor(connection_);
        VelSession *opened = nullptr;
        const std::int32_t result = VelSessionOpen(connection_.port.c_str(), &settings, &opened);
        if (result == DONE) {
            session_ = opened;
            RememberSession(session_); // an interrupt cancels its calls
            InstallTraceHook(session_, &trace_);
            VelSessionSetTimeOut(session_, connection_.timeoutMs);
            VelSessionRetry(session_, connection_.retries);
        }
        return result;
    });
    if (step.result == DONE) {
        TraceNote(trace_, "velctl: session open on " + Where(context_));
        return step;
    }
    // A failed open leaves nothing open: the device is as velctl finds it.
    // A network port's failures have codes of their own (messages.cpp).
    if (!IsNetworkPort(device)) {
        step.context.openProblem = DiagnoseOpen(device, context_.line).text;
    }
    return step;
}

StepResult Session::Reset() {
    StepResult step = Run(Operation::Reset, nullptr, context_,
                          [this](StepResult &) { return VelSessionReset(session_); });
    VelSessionSetTimeOut(session_, connection_.timeoutMs); // the reset leaves five minutes behind
    return step;
}

StepResult Session::Command(const std::string &text) {
    MessageContext context = context_;
    context.text = text;
    return Run(Operation::Command, nullptr, context, [&](StepResult &step) {
        char answer[kAnswerBuffer] = {};
        const std::int32_t result = VelSessionSendCommand(session_, text.c_str(), answer);
        if (result == DONE) {
            step.text = answer;
        }
        return result;
    });
}

StepResult Session::Query(const std::string &text, std::int64_t capacity) {
    MessageContext context = context_;
    context.text = text;
    context.capacity = capacity;
    return Run(Operation::Query, nullptr, context, [&](StepResult &step) {
        // Filled with a byte other than NUL: the library ends what it kept
        // with a NUL, so the last NUL of the buffer tells how much that was,
        // even when the answer itself holds NULs.
        std::vector<char> answer(static_cast<std::size_t>(capacity), kUnwritten);
        std::int32_t length = 0;
        const std::int32_t result = VelSessionSendCommandOverN(
            session_, text.c_str(), answer.data(), static_cast<std::int32_t>(capacity), &length);
        if (result == DONE || result == ERR_NO_ROOM) {
            const auto last = std::find(answer.rbegin(), answer.rend(), '\0');
            const std::size_t kept =
                last == answer.rend() ? 0 : static_cast<std::size_t>(answer.rend() - last - 1);
            step.text.assign(answer.data(), static_cast<std::size_t>(length));
            step.data.assign(answer.begin(), answer.begin() + static_cast<long>(kept));
            step.bytes = static_cast<std::int64_t>(kept);
        }
        return result;
    });
}

StepResult Session::Blocks(Operation operation, const char *label, std::int64_t capacity,
                           const std::int32_t *waveArgs) {
    MessageContext context = context_;
    context.capacity = capacity;
    return Run(operation, label, context, [&](StepResult &step) {
        // The raw buffer; Run joins the blocks placed in it.
        step.data.assign(static_cast<std::size_t>(capacity), 0);
        const std::int32_t size = static_cast<std::int32_t>(capacity);
        return waveArgs != nullptr ? VelSessionGetWaveData(session_, waveArgs[0], waveArgs[1],
                                                           waveArgs[2], size, step.data.data())
                                   : VelSessionGetEventData(session_, size, step.data.data());
    });
}

StepResult Session::Events(std::int64_t capacity) {
    return Blocks(Operation::Events, "events", capacity, nullptr);
}

StepResult Session::Wave(const std::int32_t (&args)[3], std::int64_t capacity) {
    return Blocks(Operation::Wave, "wave", capacity, args);
}

StepResult Session::Send(const std::string &path) {
    MessageContext context = context_;
    context.file = path;
    StepResult step = Run(Operation::Download, "send", context,
                          [&](StepResult &) { return VelSessionDownload(session_, path.c_str()); });
    VelSessionSetTimeOut(session_, connection_.timeoutMs); // as after a reset
    return step;
}

StepResult Session::Fetch(const std::string &path, bool keepPartial) {
    MessageContext context = context_;
    context.file = path;
    // The library creates or empties the file it is given: an earlier file
    // of that name must not be lost to an upload that fails.
    FetchTarget target(path);
    return Run(Operation::FileRead, "fetch", context, [&](StepResult &step) {
        step.written = path;
        const std::string problem = target.Prepare();
        step.written = target.written();
        step.direct = target.kind() != FetchTarget::Kind::Replace;
        if (!problem.empty()) {
            // Refused before the unit is asked to measure and save.
            step.hostProblem = problem;
            return static_cast<std::int32_t>(DONE);
        }
        const std::int32_t result = VelSessionFileRead(session_, target.libraryPath().c_str());
        step.hostProblem = target.Finish(result == DONE, keepPartial);
        step.keptPartial = target.keptPartial();
        if (result == DONE || step.keptPartial) {
            step.bytes = target.size();
        }
        if (result == DONE) {
            step.data = target.contents();
        }
        return result;
    });
}

StepResult Session::Raw(const std::vector<std::uint8_t> &bytes) {
    return Run(Operation::RawString, nullptr, context_, [&](StepResult &step) {
        const std::int32_t length = static_cast<std::int32_t>(bytes.size());
        const std::int32_t result = VelSessionSendString(session_, &length, bytes.data());
        step.bytes = length;
        return result;
    });
}

StepResult Session::Close() {
    return Run(Operation::Close, nullptr, context_, [this](StepResult &) {
        if (session_ == nullptr) {
            return static_cast<std::int32_t>(DONE);
        }
        ForgetSession(session_);
        const std::int32_t result = VelSessionClose(session_);
        session_ = nullptr;
        return result;
    });
}

std::int32_t Session::Overruns() const {
    std::int32_t count = 0;
    if (session_ != nullptr) {
        VelSessionOverRunCnt(session_, &count);
    }
    return count;
}

} // namespace velctl

// libvellink-diag: velctl's diagnosis behind a C interface. See vellink_diag.h.
#include "vellink_diag.h"

#include "diagnose.h"
#include "messages.h"

#include "vellink.h"

#include <cstdint>
#include <cstring>

namespace {

using namespace velctl;

// Cuts text to fit and always ends it with a NUL: with capacity 8, ten bytes of text give n = 7
// and the NUL at to[7]. A capacity of 0 has to return first, because capacity - 1 would wrap round
// to the largest size_t.
void Copy(char *to, std::size_t capacity, const std::string &text) {
    if (capacity == 0) {
        return;
    }
    const std::size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    std::memcpy(to, text.data(), n);
    to[n] = '\0';
}

std::string Text(const char *text) {
    return text != nullptr ? text : "";
}

// Any number other than VEL_DIAG_PYTHON counts as velctl, so an unknown value is not an error.
Frontend FrontendOf(std::int32_t frontend) {
    return frontend == VEL_DIAG_PYTHON ? Frontend::Python : Frontend::Velctl;
}

// The table of the C interface's operations, in their numbers' order.
const Operation kOperations[] = {
    Operation::Open,     Operation::Reset,    Operation::Command,
    Operation::Query,    Operation::Events,   Operation::Wave,
    Operation::Download, Operation::FileRead, Operation::RawString,
};

// The table has nine entries, so 0 to 8 are accepted; for any other number *operation keeps its
// earlier value.
bool OperationOf(std::int32_t number, Operation *operation) {
    if (number < 0 ||
        number >= static_cast<std::int32_t>(sizeof kOperations / sizeof *kOperations)) {
        return false;
    }
    *operation = kOperations[number];
    return true;
}

// Fills the fields that VelDiagOpen and VelDiagDescribe share; each adds its own afterwards.
// defaultDevice needs a non-empty path as well as deviceNamed being 0, so a missing device is not
// taken for the default one.
MessageContext ContextOf(const char *portName, const char *device, std::int32_t deviceNamed,
                         const char *line, std::int32_t frontend) {
    MessageContext context;
    context.portName = Text(portName);
    context.device = Text(device);
    context.line = Text(line);
    context.defaultDevice = deviceNamed == 0 && !context.device.empty();
    context.frontend = FrontendOf(frontend);
    return context;
}

} // namespace

// DiagnoseOpen finds the cause and Describe words the message. Returns the cause, or -1 for a null
// argument, in which case *out is left untouched.
extern "C" VEL_DIAG_API std::int32_t VelDiagOpen(const char *port_name, const char *device,
                                                 std::int32_t device_named, const char *line,
                                                 std::int32_t frontend, VelDiagOpenResult *out) {
    if (port_name == nullptr || device == nullptr || line == nullptr || out == nullptr) {
        return -1;
    }
    // holders must start at 0, since the loop below uses it both as count and as index.
    std::memset(out, 0, sizeof *out);
    const OpenDiagnosis diagnosis = DiagnoseOpen(device, line, FrontendOf(frontend));
    MessageContext context = ContextOf(port_name, device, device_named, line, frontend);
    context.openProblem = diagnosis.text;
    context.deviceMissing = diagnosis.cause == OpenCause::NoDevice;
    // Indexed by the value of OpenCause, so the entries must keep that enum's order: NoDevice is
    // 0, Unknown is 5.
    static const std::int32_t causes[] = {VEL_DIAG_NO_DEVICE,     VEL_DIAG_NOT_SERIAL,
                                          VEL_DIAG_NO_PERMISSION, VEL_DIAG_IN_USE,
                                          VEL_DIAG_SETTINGS,      VEL_DIAG_UNKNOWN};
    out->cause = causes[static_cast<int>(diagnosis.cause)];
    Copy(out->message, sizeof out->message, Describe(Operation::Open, -1, context).message);
    Copy(out->group, sizeof out->group, diagnosis.group);
    Copy(out->fix, sizeof out->fix, diagnosis.fix);
    for (const PortUser &user : diagnosis.users) {
        if (out->holders == VEL_DIAG_HOLDERS) {
            break;
        }
        out->pids[out->holders] = static_cast<std::int32_t>(user.pid);
        Copy(out->commands[out->holders], sizeof out->commands[0], user.command);
        ++out->holders;
    }
    return out->cause;
}

// Counts one trace line into a fresh LineEvents and adds the result to the caller's totals, which
// therefore have to be zeroed before the first line.
extern "C" VEL_DIAG_API void VelDiagNoteTrace(VelDiagEvents *events, const char *line) {
    if (events == nullptr || line == nullptr) {
        return;
    }
    LineEvents counted;
    NoteTrace(counted, line);
    events->silences += counted.silences;
    events->line_errors += counted.lineErrors;
    events->garbled += counted.garbled;
    events->unit_naks += counted.unitNaks;
}

// Returns the exit status that belongs to the message, or -1 with message unwritten. A capacity of
// zero or less is refused before the cast to size_t, which would turn a negative one into a huge
// size.
extern "C" VEL_DIAG_API std::int32_t VelDiagDescribe(const VelDiagCall *call, char *message,
                                                     std::int32_t capacity) {
    Operation operation = Operation::Open;
    if (call == nullptr || message == nullptr || capacity <= 0 ||
        !OperationOf(call->operation, &operation)) {
        return -1;
    }
    MessageContext context =
        ContextOf(call->port_name, call->device, call->device_named, call->line, call->frontend);
    context.text = Text(call->text);
    context.file = Text(call->file);
    context.timeoutMs = call->timeout_ms;
    context.retries = call->retries;
    context.capacity = call->capacity;
    // The flag decides: when it is 0, unit_error is ignored and the context keeps its default.
    if (call->has_unit_error != 0) {
        context.unitError = call->unit_error;
    }
    context.events.silences = call->events.silences;
    context.events.lineErrors = call->events.line_errors;
    context.events.garbled = call->events.garbled;
    context.events.unitNaks = call->events.unit_naks;
    const Outcome outcome = Describe(operation, call->result, context);
    Copy(message, static_cast<std::size_t>(capacity), outcome.message);
    return outcome.exitStatus;
}

extern "C" VEL_DIAG_API std::int64_t
VelDiagSilentWaitMs(std::int32_t operation, std::int32_t timeout_ms, std::int32_t retries) {
    Operation op = Operation::Open;
    if (!OperationOf(operation, &op)) {
        return 0;
    }
    return SilentWaitMs(op, timeout_ms, retries);
}

// Turns running byte totals into block lengths: totals of 256 and then 300 record 256 and 44. The
// record's bytes and blocks must be 0 before a read starts.
extern "C" VEL_DIAG_API void VelDiagRecordBlocks(const void *report, void *context) {
    const auto *progress = static_cast<const VelProgress *>(report);
    auto *record = static_cast<VelDiagBlocks *>(context);
    if (progress == nullptr || record == nullptr ||
        (progress->operation != VEL_PROGRESS_WAVE && progress->operation != VEL_PROGRESS_EVENT)) {
        return;
    }
    const std::int64_t length = progress->bytes - record->bytes;
    // Blocks beyond the capacity, or without a lengths array, are still counted, so blocks can end
    // up larger than capacity and show that lengths are missing.
    if (record->blocks >= 0 && record->blocks < record->capacity && record->lengths != nullptr) {
        record->lengths[record->blocks] = static_cast<std::int32_t>(length);
    }
    record->bytes = progress->bytes;
    if (record->blocks < INT32_MAX) {
        ++record->blocks;
    }
}

// What a library result means for the person at the keyboard.
//
// The library's results are only meaningful together with the operation that
// returned them: a unit error number is any signed 16-bit value, so -2 from
// VelFileRead is "file not opened" while -2 from VelSendCommand is the unit's
// error 65534. The table therefore takes the operation as well as the code.
#ifndef VELCTL_MESSAGES_H
#define VELCTL_MESSAGES_H

#include <cstdint>
#include <optional>
#include <string>

namespace velctl {

// The library calls velctl makes, as far as their results differ.
enum class Operation {
    Open,      // VelOpen
    Reset,     // VelReset
    Command,   // VelSendCommand
    Query,     // VelSendCommandOverN
    Events,    // VelGetEventData
    Wave,      // VelGetWaveData
    Download,  // VelDownload
    FileRead,  // VelFileRead
    RawString, // VelSendString
    Close,     // VelClose, VelOverRunCnt: they cannot fail
};

// Which front end the message is for: the hints name its own settings
// ("--baud" or "baud=") and calls.
enum class Frontend { Velctl, Python };

// What the library's trace showed of the line during one call, counted by
// NoteTrace. The trace texts are the library's; only their kinds count here.
struct LineEvents {
    int silences = 0;   // a wait for the unit that ended with nothing at all
    int lineErrors = 0; // framing, parity or over-run errors the port reported
    int garbled = 0;    // bytes that were no readable frame, or a damaged one
    int unitNaks = 0;   // the unit answered a block sent with NAK
    // A read or a write of the port itself failed: the device went away, or
    // a network port's connection broke.
    int portFailures = 0;
    bool Any() const { return silences + lineErrors + garbled + unitNaks + portFailures > 0; }
};

// Counts one trace line of the library into events.
void NoteTrace(LineEvents &events, const std::string &line);

// The longest the operation waits for a unit that stays silent, in
// milliseconds, with the reply timeout and the attempts of a command
// (retries). The waits are the library's: each exchange writes its block,
// waits for the acknowledgement, writes it once more and waits again, then
// waits three times for the answer block (NAKing each silence), every wait
// the reply timeout plus 1 ms; before another attempt of a command the line
// must first be silent for the reply timeout (at most 10 s) plus 100 ms, so
// that a late copy is not taken for an answer. VelReset waits for its answer
// with five minutes. Only the first answer is bounded so: once the unit has
// answered, each further block may take as long again.
std::int64_t SilentWaitMs(Operation operation, std::int32_t timeoutMs, std::int32_t retries);

// A wait for people: "2.5 s", "22 s", "15 min".
std::string WaitSeconds(std::int64_t ms);

// What the message may name.
struct MessageContext {
    std::string portName;       // "COM1"
    std::string device;         // the device behind it ("/dev/ttyUSB0"); empty when the same
    bool deviceMissing = false; // the device does not exist at all
    std::string file;           // the host file of a transfer
    std::int64_t capacity = 0;  // the capacity of a multi-block read
    std::string line;           // "9600 8N1": the speed and format in use
    std::int32_t timeoutMs = 0; // the reply timeout in use
    // The unit's error number when the operation received an error block
    // from the unit, whatever the operation then returned.
    std::optional<std::int32_t> unitError;
    // Open: why the device did not open, as velctl found it afterwards.
    std::string openProblem;
    // Linux: VELLINK_COM1/2 is not set, so the device is the default one.
    bool defaultDevice = false;
    std::int32_t retries = 1; // the attempts of a command
    std::string text;         // cmd, query: the text sent
    LineEvents events;        // what the trace showed during the call
    Frontend frontend = Frontend::Velctl;
};

struct Outcome {
    int exitStatus = 0;  // an ExitStatus
    std::string message; // one line; empty on success
};

// The symbolic name of a library result code ("ERR_FAIL"), or "" for a
// number that has none.
const char *ResultName(std::int32_t code);

// The exit status and the message for the result of one operation.
Outcome Describe(Operation operation, std::int32_t result, const MessageContext &context);

} // namespace velctl

#endif

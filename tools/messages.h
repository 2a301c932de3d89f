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

// Why a port did not open. The library reports every failure of VelOpen as
// -1; velctl then looks at the device the way the library opens it (the
// file, an exclusive open, the lock, the terminal settings) to name the
// cause and its fix.
#ifndef VELCTL_DIAGNOSE_H
#define VELCTL_DIAGNOSE_H

#include <string>

namespace velctl {

enum class OpenCause {
    NoDevice,     // nothing at that path (or a link to nothing)
    NotSerial,    // a regular file, a directory, /dev/null, ...
    NoPermission, // the user may not read and write it
    InUse,        // another program holds it
    Settings,     // it opened, but the driver refused the line settings
    Unknown,      // Windows: what the system said
};

struct OpenDiagnosis {
    OpenCause cause = OpenCause::Unknown;
    std::string text; // "permission denied: ...", with the fix; one line
};

// device: the path the library opened ("/dev/ttyUSB0"; on Windows "COM1").
// line: the settings asked for ("9600 8N1"). The port must be closed.
OpenDiagnosis DiagnoseOpen(const std::string &device, const std::string &line);

} // namespace velctl

#endif

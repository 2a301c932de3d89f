// Why a port did not open. The library reports every failure of VelOpen as
// -1; velctl then looks at the device the way the library opens it (the
// file, an exclusive open, the lock, the terminal settings) to name the
// cause and its fix.
#ifndef VELCTL_DIAGNOSE_H
#define VELCTL_DIAGNOSE_H

#include "messages.h"
#include "ports.h"

#include <string>
#include <vector>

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
    std::string text;            // "permission denied: ...", with the fix; one line
    std::string group;           // NoPermission: the device's group
    std::string fix;             // NoPermission: the fix alone
    std::vector<PortUser> users; // InUse: who holds it, where the system tells
};

// device: the path the library opened ("/dev/ttyUSB0"; on Windows "COM1").
// line: the settings asked for ("9600 8N1"). The port must be closed.
// frontend: whose option names the settings hint uses.
OpenDiagnosis DiagnoseOpen(const std::string &device, const std::string &line,
                           Frontend frontend = Frontend::Velctl);

} // namespace velctl

#endif

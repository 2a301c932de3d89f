// The device that the Windows backend opens for the names "COM1" and "COM2".
//
// They are the system's ports of those names, unless the environment variable
// VELLINK_COM1 or VELLINK_COM2 names another port, "COM7" or "COM12": a USB
// adapter usually gets a number above 2. Such a port is opened as
// \\.\COMn, the spelling that CreateFileA needs for ports above COM9 (and
// takes for any). A value that already starts with \\.\ (a device name of a
// virtual port driver, say) is used as it is. A value that is neither names
// no port, and the open fails, rather than quietly falling back to the
// default port, which may be the wrong unit. An empty variable counts as
// unset.
//
// Plain text work without the system's headers, so that it is tested on
// every platform.
#ifndef VELLINK_PLATFORM_WIN32_PORT_NAME_H
#define VELLINK_PLATFORM_WIN32_PORT_NAME_H

#include <cstddef>

namespace platform {

// Room for the longest device name taken from a variable, with its NUL.
constexpr std::size_t PORT_PATH_SIZE = 64;

// The device to open for name, given the value of its variable (null when
// unset). Names other than COM1 and COM2 are opened as given. Returns the
// path, which is name itself or written into out; null when the variable
// names no port.
const char *PortPath(const char *name, const char *variableValue, char (&out)[PORT_PATH_SIZE]);

// The device for a port name other than COM1 and COM2: "COMn" (n from 3 to
// 256) as \\.\COMn written into out; any other name as given.
const char *NumberedPortPath(const char *name, char (&out)[PORT_PATH_SIZE]);

// The variable that may re-point name ("VELLINK_COM1", "VELLINK_COM2"), or
// null for other names.
const char *PortVariable(const char *name);

} // namespace platform

#endif

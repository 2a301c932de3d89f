// Port names as velctl takes them on its command line and writes them into
// file names.
#ifndef VELCTL_PORT_NAMES_H
#define VELCTL_PORT_NAMES_H

#include <string>

namespace velctl {

// True for names of the form SCHEME://..., which the library takes as
// network ports (and judges: an unknown scheme or a bad port is its to
// report).
bool IsNetworkPort(const std::string &name);

// True for the port names velctl hands to the library: COM1 to COM256, a
// device path (from "/") and the network forms. Anything else is refused on
// the command line, before a port is touched.
bool IsPortName(const std::string &name);

// A port name as a file name: "/dev/ttyUSB0" is "dev_ttyUSB0",
// "socket://host:4001" is "socket_host_4001".
std::string SanitisedPortName(const std::string &name);

} // namespace velctl

#endif

// The serial ports of the machine, as the system knows them: for velctl
// ports, and for the messages that name the ports there are when the one
// asked for is missing.
//
// On Linux the listing comes from sysfs (/sys/class/tty) and the stable
// names under /dev/serial; whether a port is in use, and by whom, from the
// open files under /proc (only processes the user may look at show). On
// Windows it comes from the system's serial-port registry key
// (HARDWARE\DEVICEMAP\SERIALCOMM), which does not say whether a port is in
// use. Nothing here opens a port: an open may toggle the modem lines of a
// unit that is listening.
#ifndef VELCTL_PORTS_H
#define VELCTL_PORTS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velctl {

// A process that holds a device open.
struct PortUser {
    long pid = 0;
    std::string command; // its name ("agetty"); may be empty
};

enum class PortKind {
    Uart,   // an on-board (or card) UART
    Usb,    // a USB adapter
    Pty,    // a pseudo-terminal (an emulated unit, a socat link)
    Other,  // another driver's serial port (Bluetooth, a board's own UART, ...)
    Missing // named by VELLINK_COM1/2 but not there
};

struct PortInfo {
    std::string device;             // "/dev/ttyUSB0"; on Windows "COM3"
    std::vector<std::string> names; // stable names: /dev/serial/by-id/..., by-path/...
    PortKind kind = PortKind::Other;
    std::string driver;  // "ftdi_sio", "serial8250"; on Windows "\Device\Serial0"
    std::string detail;  // "16550A at 0x3F8" for a UART
    std::string usbId;   // "0403:6001"
    std::string maker;   // the USB manufacturer string
    std::string product; // the USB product string
    std::string serial;  // the USB serial number
    bool inUse = false;
    bool inUseKnown = true; // false where the system does not tell
    std::vector<PortUser> users;
    std::vector<std::string> com; // "COM1", "COM2": what it is for vellink now
    bool console = false;         // the kernel's console
};

// Where the listing looks, so that tests can hand it a tree of their own.
struct PortSources {
    std::string sys = "/sys";
    std::string dev = "/dev";
    std::string proc = "/proc";
    // The environment: VELLINK_COM1 and VELLINK_COM2.
    std::function<std::string(const std::string &)> env;
};

PortSources SystemPortSources();

// Every serial port, the ports COM1 and COM2 name included, sorted by device.
std::vector<PortInfo> ListPorts(const PortSources &sources);

// The processes that hold the device (a path) open, as far as /proc shows.
std::vector<PortUser> DeviceUsers(const std::string &device, const std::string &proc = "/proc");

// "agetty (pid 312), pid 4711": the users for a message.
std::string UsersText(const std::vector<PortUser> &users);

// True when the device (a path) is the kernel's console.
bool IsConsole(const std::string &device, const std::string &sys = "/sys");

const char *KindName(PortKind kind); // "uart", "usb", "pty", "other", "missing"

// "one a line" for people, and JSON for scripts; both end in a newline.
std::string PortsText(const std::vector<PortInfo> &ports);
std::string PortsJson(const std::vector<PortInfo> &ports);

// The devices, joined for a message: "/dev/ttyUSB0, /dev/ttyS0" ("" for none).
std::string PortNames(const std::vector<PortInfo> &ports);

} // namespace velctl

#endif

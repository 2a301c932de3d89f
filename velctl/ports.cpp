// The serial ports of the machine. See ports.h.
#include "ports.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif

namespace velctl {

namespace {

namespace fs = std::filesystem;

// Finds the machine's serial ports, works out what each one is, who uses it and whether COM1 or
// COM2 stands for it, and writes the list as a table, as JSON or as a line of names. ListPorts has
// two bodies: the Windows one reads the registry, the other one the directory trees named in
// PortSources. The second builds its list in steps that rely on each other: sysfs ports, COM
// targets, stable names, users, then the sort. The output functions work on the finished list and
// look nothing up themselves.
const char *const kComNames[] = {"COM1", "COM2"};

std::string JsonString(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters below. As unsigned they go through unchanged, which keeps UTF-8 text whole.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", u);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string KindText(const PortInfo &port) {
    std::string text;
    switch (port.kind) {
    case PortKind::Uart:
        text = "on-board UART";
        if (!port.detail.empty()) {
            text += " (" + port.detail + ")";
        }
        return text;
    case PortKind::Usb: {
        text = "USB adapter";
        if (!port.usbId.empty()) {
            text += " " + port.usbId;
        }
        // The parts are collected first because any of them may be empty. Maker A and serial 7
        // without a product give " (A, serial 7)", with no stray comma.
        std::vector<std::string> parts;
        for (const std::string *part : {&port.maker, &port.product}) {
            if (!part->empty()) {
                parts.push_back(*part);
            }
        }
        if (!port.serial.empty()) {
            parts.push_back("serial " + port.serial);
        }
        for (std::size_t i = 0; i < parts.size(); ++i) {
            text += (i == 0 ? " (" : ", ") + parts[i];
        }
        if (!parts.empty()) {
            text += ")";
        }
        return text;
    }
    case PortKind::Pty:
        return "pseudo-terminal";
    case PortKind::Missing:
        return "missing: no such device";
    case PortKind::Other:
        // A port of no better known kind leaves the switch and is described by its driver, if that
        // is known.
        break;
    }
    text = "serial port";
    if (!port.driver.empty()) {
        text += " (" + port.driver + ")";
    }
    return text;
}

std::string UseText(const PortInfo &port) {
    if (port.kind == PortKind::Missing) {
        return "";
    }
    // This has to come before the test of inUse, which says nothing when the use could not be
    // found out; such a port must not be called free.
    if (!port.inUseKnown) {
        return "use unknown";
    }
    if (!port.inUse) {
        return "free";
    }
    // A port can be in use without a visible process, since ListPorts also sets inUse for the
    // system console.
    if (port.users.empty() && port.console) {
        return "in use as the system console";
    }
    if (port.users.empty()) {
        return "in use (by whom is not visible to you)";
    }
    return "in use by " + UsersText(port.users);
}

#if !defined(_WIN32)

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// A file that is missing or cannot be read gives "", the same as an empty one. The callers rely on
// this for attributes that not every device has. The line end that sysfs puts after a value is cut
// off.
std::string ReadText(const fs::path &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return Trimmed(text.str());
}

fs::path Canonical(const fs::path &path) {
    // With an error code the call does not throw. A path that cannot be resolved comes back as it
    // was, so callers that need a real file must check for it themselves.
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    return error ? path : canonical;
}

// The kernel's names of UART chips (/sys/class/tty/ttyS*/type), for the
// ones seen on PCs; 0 is "no UART at this port".
std::string UartType(const std::string &type) {
    static const char *const names[] = {"unknown", "8250",  "16450",   "16550", "16550A",
                                        "Cirrus",  "16650", "16650V2", "16750", "Startech",
                                        "16C950",  "16654", "16850",   "RSA"};
    const int index = std::atoi(type.c_str());
    // Type 4 is "16550A". 0, text that is no number and numbers past the end of the table fall
    // through to the raw form, such as "type 20".
    if (index > 0 && index < static_cast<int>(sizeof names / sizeof names[0])) {
        return names[index];
    }
    return "type " + type;
}

// The USB device a tty belongs to: the nearest directory above it in sysfs
// with a vendor id.
bool FillUsb(const fs::path &sysRoot, const fs::path &deviceDir, PortInfo &port) {
    // Both paths are resolved because sysfs entries are links: climbing from the unresolved path
    // would miss the USB directories, and top could not be recognised on the way up.
    const fs::path top = Canonical(sysRoot);
    // The parent of the root is the root itself, so without that test a path outside sysRoot would
    // loop forever. A relative path ends by becoming empty.
    for (fs::path dir = Canonical(deviceDir); !dir.empty() && dir != top && dir != dir.root_path();
         dir = dir.parent_path()) {
        if (fs::exists(dir / "idVendor")) {
            port.kind = PortKind::Usb;
            port.usbId = ReadText(dir / "idVendor") + ":" + ReadText(dir / "idProduct");
            port.maker = ReadText(dir / "manufacturer");
            port.product = ReadText(dir / "product");
            port.serial = ReadText(dir / "serial");
            return true;
        }
    }
    return false;
}

PortInfo Describe(const PortSources &sources, const std::string &name) {
    const fs::path classDir = fs::path(sources.sys) / "class" / "tty" / name;
    PortInfo port;
    port.device = (fs::path(sources.dev) / name).string();
    std::error_code error;
    // The link's target ends in the driver's name, so its last component is enough. Without a link
    // the driver stays empty.
    const fs::path driver = fs::read_symlink(classDir / "device" / "driver", error);
    if (!error) {
        port.driver = driver.filename().string();
    }
    // FillUsb runs first and fills port when it succeeds. Only a port it rejects is tested for
    // ttyS; other names keep the kind a new PortInfo has.
    if (!FillUsb(sources.sys, classDir / "device", port) && name.rfind("ttyS", 0) == 0) {
        port.kind = PortKind::Uart;
        port.detail = UartType(ReadText(classDir / "type"));
        const std::string io = ReadText(classDir / "port");
        // 0x0 stands for no I/O address and is left out. Otherwise the detail reads like "16550A
        // at 0x3F8".
        if (!io.empty() && io != "0x0") {
            port.detail += " at " + io;
        }
    }
    return port;
}

// A tty of a real device: it has a device behind it, and for the 8250
// driver's fixed ports a UART was found there.
bool IsSerialPort(const fs::path &classDir) {
    std::error_code error;
    // Virtual consoles and other ttys without hardware have no device entry and are dropped here.
    if (!fs::exists(classDir / "device", error)) {
        return false;
    }
    const std::string name = classDir.filename().string();
    if (name.rfind("ttyS", 0) == 0) {
        // A missing type file reads as "" and so counts as a port; only an explicit 0 drops it.
        return ReadText(classDir / "type") != "0";
    }
    return true;
}

// Pseudo-terminal slaves have the device numbers 136 to 143.
bool IsPty(const std::string &device) {
    struct stat info {};
    // stat follows links, so a link to a pseudo-terminal counts as well. The device number is
    // looked at only for a character device, where it has a meaning.
    return stat(device.c_str(), &info) == 0 && S_ISCHR(info.st_mode) &&
           major(info.st_rdev) >= 136 && major(info.st_rdev) <= 143;
}

void AddStableNames(const PortSources &sources, std::vector<PortInfo> &ports) {
    for (const char *kind : {"by-id", "by-path"}) {
        const fs::path dir = fs::path(sources.dev) / "serial" / kind;
        std::error_code error;
        // Either directory may be absent. The iterator then starts with an error and the loop is
        // skipped, which leaves the ports without such names.
        for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
            const fs::path target = Canonical(it->path());
            for (PortInfo &port : ports) {
                // The entries are links, so both sides are resolved before they are compared. The
                // search avoids a duplicate: ListPorts has already added the name when
                // VELLINK_COM1 or VELLINK_COM2 is itself one of these links.
                if (Canonical(port.device) == target &&
                    std::find(port.names.begin(), port.names.end(), it->path().string()) ==
                        port.names.end()) {
                    port.names.push_back(it->path().string());
                }
            }
        }
    }
    for (PortInfo &port : ports) {
        // Directories are read in no fixed order; sorting keeps the output the same from run to
        // run.
        std::sort(port.names.begin(), port.names.end());
    }
}

#endif

} // namespace

std::string UsersText(const std::vector<PortUser> &users) {
    std::string text;
    for (const PortUser &user : users) {
        text += text.empty() ? "" : ", ";
        // A process whose name could not be read is shown by number alone, as in "minicom (pid
        // 812), pid 90".
        text += user.command.empty() ? "pid " + std::to_string(user.pid)
                                     : user.command + " (pid " + std::to_string(user.pid) + ")";
    }
    return text;
}

// These words are the values of "kind" in the JSON output, so programs reading it depend on them.
// The return after the switch also covers a value outside the enum.
const char *KindName(PortKind kind) {
    switch (kind) {
    case PortKind::Uart:
        return "uart";
    case PortKind::Usb:
        return "usb";
    case PortKind::Pty:
        return "pty";
    case PortKind::Missing:
        return "missing";
    case PortKind::Other:
        break;
    }
    return "other";
}

PortSources SystemPortSources() {
    PortSources sources;
    // Only the environment lookup is set here; the other fields keep their defaults. An unset
    // variable becomes "", because a std::string must not be built from a null pointer. Unset and
    // empty therefore look the same to ListPorts.
    sources.env = [](const std::string &name) {
        const char *value = std::getenv(name.c_str());
        return std::string(value != nullptr ? value : "");
    };
    return sources;
}

#if defined(_WIN32)

// The empty list does not mean that the device is free; ListPorts marks the use as unknown on this
// platform.
std::vector<PortUser> DeviceUsers(const std::string &, const std::string &) {
    return {};
}

bool IsConsole(const std::string &, const std::string &) {
    return false;
}

std::vector<PortInfo> ListPorts(const PortSources &sources) {
    std::vector<PortInfo> ports;
    HKEY key = nullptr;
    // A key that cannot be opened, as when no serial port has registered, gives an empty list and
    // no error.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return ports;
    }
    for (DWORD index = 0;; ++index) {
        char name[256];
        DWORD nameSize = sizeof name;
        BYTE data[256];
        // One byte is held back for the 0 written after the data below, since a registry string
        // need not end in one. Both sizes are overwritten by the call, so each round sets them
        // anew.
        DWORD dataSize = sizeof data - 1;
        DWORD type = 0;
        const LONG status =
            RegEnumValueA(key, index, name, &nameSize, nullptr, &type, data, &dataSize);
        if (status == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (status != ERROR_SUCCESS || type != REG_SZ) {
            continue;
        }
        data[dataSize] = 0;
        PortInfo port;
        port.device = reinterpret_cast<const char *>(data);
        port.driver = name; // "\Device\Serial0"; the driver's own device name
        std::string lower = port.driver;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The driver's device name is the only hint used. "\Device\VCP0" is USB through "vcp",
        // "\Device\Serial0" an on-board UART through its start, and a name that fits neither keeps
        // the default kind.
        if (lower.find("usbser") != std::string::npos || lower.find("vcp") != std::string::npos ||
            lower.find("silabser") != std::string::npos ||
            lower.find("prolific") != std::string::npos) {
            port.kind = PortKind::Usb;
        } else if (lower.find("\\device\\serial") == 0) {
            port.kind = PortKind::Uart;
        }
        // Windows does not tell whether a port is in use without opening
        // it, and an open may toggle the modem lines of a listening unit.
        port.inUseKnown = false;
        // COM1 and COM2 are themselves unless VELLINK_COM1/2 names another.
        for (const char *com : kComNames) {
            // env may be unset, and calling an empty std::function would throw. Without it the
            // names stand for themselves.
            std::string target = sources.env ? sources.env(std::string("VELLINK_") + com) : "";
            if (target.empty()) {
                target = com;
            }
            // Case is ignored, so a variable set to "com3" finds COM3. Both variables may name the
            // same port, which then carries both names.
            if (_stricmp(port.device.c_str(), target.c_str()) == 0) {
                port.com.push_back(com);
            }
        }
        ports.push_back(port);
    }
    RegCloseKey(key);
    std::sort(ports.begin(), ports.end(), [](const PortInfo &a, const PortInfo &b) {
        // COM2 before COM10.
        return a.device.size() != b.device.size() ? a.device.size() < b.device.size()
                                                  : a.device < b.device;
    });
    return ports;
}

#else

std::vector<PortUser> DeviceUsers(const std::string &device, const std::string &proc) {
    std::vector<PortUser> users;
    struct stat wanted {};
    // Only character devices carry a device number to compare. A path that is missing or is
    // something else has no users by this measure.
    if (stat(device.c_str(), &wanted) != 0 || !S_ISCHR(wanted.st_mode)) {
        return users;
    }
    std::error_code error;
    for (fs::directory_iterator it(proc, error), end; !error && it != end; it.increment(error)) {
        const std::string pid = it->path().filename().string();
        // Processes are the entries of proc whose names are all digits; the rest is system
        // information.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code fdError;
        // The descriptors of other people's processes are usually not readable. The error ends
        // only this inner loop, so such a process is passed over and the result may be incomplete.
        for (fs::directory_iterator fd(it->path() / "fd", fdError), fdEnd; !fdError && fd != fdEnd;
             fd.increment(fdError)) {
            struct stat seen {};
            // stat follows the descriptor to the open device, and the device numbers are compared
            // instead of the paths. A process that opened the port through a by-id link is found
            // too.
            if (stat(fd->path().c_str(), &seen) == 0 && S_ISCHR(seen.st_mode) &&
                seen.st_rdev == wanted.st_rdev) {
                users.push_back({std::atol(pid.c_str()), ReadText(it->path() / "comm")});
                // One match is enough: a process with several descriptors on the port is listed
                // once.
                break;
            }
        }
    }
    std::sort(users.begin(), users.end(),
              [](const PortUser &a, const PortUser &b) { return a.pid < b.pid; });
    return users;
}

bool IsConsole(const std::string &device, const std::string &sys) {
    // The kernel lists bare names such as "tty0 ttyS0", so a link is resolved and cut to its last
    // component first. Whole words are compared, so ttyS1 does not match ttyS10.
    const std::string name = Canonical(device).filename().string();
    std::istringstream active(ReadText(fs::path(sys) / "class" / "tty" / "console" / "active"));
    for (std::string word; active >> word;) {
        if (word == name) {
            return true;
        }
    }
    return false;
}

std::vector<PortInfo> ListPorts(const PortSources &sources) {
    std::vector<PortInfo> ports;
    std::error_code error;
    const fs::path classDir = fs::path(sources.sys) / "class" / "tty";
    for (fs::directory_iterator it(classDir, error), end; !error && it != end;
         it.increment(error)) {
        if (IsSerialPort(it->path())) {
            ports.push_back(Describe(sources, it->path().filename().string()));
        }
    }
    // What COM1 and COM2 stand for now, also when that is no port of sysfs
    // (a pseudo-terminal) or nothing at all.
    for (std::size_t index = 0; index < 2; ++index) {
        const std::string com = kComNames[index];
        const std::string named = sources.env ? sources.env("VELLINK_" + com) : "";
        std::string target = named;
        if (target.empty()) {
            target = (fs::path(sources.dev) / (index == 0 ? "ttyS0" : "ttyS1")).string();
        }
        const bool exists = fs::exists(target, error);
        const fs::path canonical = Canonical(target);
        auto found = std::find_if(ports.begin(), ports.end(), [&](const PortInfo &port) {
            // Canonical returns a missing path unchanged, so exists is needed to keep a target
            // that is not there from matching a port.
            return exists && Canonical(port.device) == canonical;
        });
        if (found == ports.end()) {
            // A default that is absent is passed over, but a device named in the environment gets
            // a row as missing, so that the setting shows.
            if (!exists && named.empty()) {
                continue; // the default device of a machine without it
            }
            PortInfo port;
            port.device = target;
            port.kind = !exists         ? PortKind::Missing
                        : IsPty(target) ? PortKind::Pty
                                        : PortKind::Other;
            ports.push_back(port);
            // push_back may move the vector's contents, which makes the old iterator unusable; it
            // is taken again from the new end. COM2 can also find the entry added for COM1 here.
            found = ports.end() - 1;
        } else if (found->device != target) {
            // The port is listed under its sysfs name already, so the differing path from the
            // environment is kept as a further name.
            found->names.push_back(target);
        }
        found->com.push_back(com);
    }
    // This comes after the loop above so that the ports added there get their stable names too.
    AddStableNames(sources, ports);
    for (PortInfo &port : ports) {
        if (port.kind == PortKind::Missing) {
            continue;
        }
        port.users = DeviceUsers(port.device, sources.proc);
        port.inUse = !port.users.empty();
        port.console = IsConsole(port.device, sources.sys);
        // The kernel's console need not show up as a process with the port open, so it counts as
        // use by itself.
        if (port.console) {
            port.inUse = true;
        }
    }
    std::sort(ports.begin(), ports.end(),
              [](const PortInfo &a, const PortInfo &b) { return a.device < b.device; });
    return ports;
}

#endif

std::string PortsText(const std::vector<PortInfo> &ports) {
    if (ports.empty()) {
        return "no serial ports found\n";
    }
    // One row a port under a header, in columns: the device, what vellink
    // calls it now, what it is, whether it is free, and its stable names.
    struct Row {
        std::string cells[5];
    };
    std::vector<Row> rows;
    // The header is an ordinary row and takes part in the widths, so no column gets narrower than
    // its title.
    rows.push_back({{"DEVICE", "PORT", "KIND", "USE", "STABLE NAMES"}});
    for (const PortInfo &port : ports) {
        Row row;
        row.cells[0] = port.device;
        for (const std::string &name : port.com) {
            row.cells[1] += (row.cells[1].empty() ? "" : ",") + name;
        }
        if (row.cells[1].empty()) {
            row.cells[1] = "-";
        }
        row.cells[2] = KindText(port);
        row.cells[3] = UseText(port);
        // Without users, UseText has already named the console; adding it here only when there are
        // users avoids saying it twice.
        if (port.console && !port.users.empty()) {
            row.cells[3] += row.cells[3].empty() ? "system console" : ", system console";
        }
        if (row.cells[3].empty()) {
            row.cells[3] = "-";
        }
        for (const std::string &name : port.names) {
            row.cells[4] += (row.cells[4].empty() ? "" : "  ") + name;
        }
        rows.push_back(row);
    }
    // The fifth column is last on the line and is not padded, so it needs no width.
    std::size_t width[4] = {0, 0, 0, 0};
    for (const Row &row : rows) {
        for (std::size_t column = 0; column < 4; ++column) {
            width[column] = std::max(width[column], row.cells[column].size());
        }
    }
    std::string out;
    for (const Row &row : rows) {
        std::string line;
        for (std::size_t column = 0; column < 5; ++column) {
            line += row.cells[column];
            if (column < 4) {
                // The width is the largest size in the column, so the unsigned subtraction cannot
                // wrap. With a width of 12, a cell of 4 characters gets 10 spaces.
                line.append(width[column] + 2 - row.cells[column].size(), ' ');
            }
        }
        // A port without stable names would otherwise end in the padding of the column before.
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        out += line + "\n";
    }
    return out;
}

// Each port is one object on its own line with the same keys in the same order, and empty values
// are written out too. An empty list gives "[]". "in_use" is null when the use is unknown, so a
// reader can tell that from false.
std::string PortsJson(const std::vector<PortInfo> &ports) {
    std::string out = "[";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const PortInfo &p = ports[i];
        auto list = [](const std::vector<std::string> &items) {
            std::string text = "[";
            for (std::size_t k = 0; k < items.size(); ++k) {
                text += (k == 0 ? "" : ", ") + JsonString(items[k]);
            }
            return text + "]";
        };
        std::string users = "[";
        for (std::size_t k = 0; k < p.users.size(); ++k) {
            // The std::string is needed because the operands around it are literals, and two
            // character pointers cannot be added.
            users += std::string(k == 0 ? "" : ", ") +
                     "{\"pid\": " + std::to_string(p.users[k].pid) +
                     ", \"command\": " + JsonString(p.users[k].command) + "}";
        }
        users += "]";
        out += std::string(i == 0 ? "\n" : ",\n") + "  {\"device\": " + JsonString(p.device) +
               ", \"names\": " + list(p.names) + ", \"kind\": " + JsonString(KindName(p.kind)) +
               ", \"driver\": " + JsonString(p.driver) + ", \"detail\": " + JsonString(p.detail) +
               ", \"usb_id\": " + JsonString(p.usbId) + ", \"maker\": " + JsonString(p.maker) +
               ", \"product\": " + JsonString(p.product) + ", \"serial\": " + JsonString(p.serial) +
               ", \"in_use\": " + (p.inUseKnown ? (p.inUse ? "true" : "false") : "null") +
               ", \"users\": " + users + ", \"com\": " + list(p.com) +
               ", \"console\": " + (p.console ? "true" : "false") + "}";
    }
    return out + (ports.empty() ? "]\n" : "\n]\n");
}

std::string PortNames(const std::vector<PortInfo> &ports) {
    std::string out;
    for (const PortInfo &port : ports) {
        if (port.kind == PortKind::Missing) {
            continue;
        }
        // The separator depends on the text so far, not on the position, so a missing port at the
        // front leaves no leading comma. With no port left the result is "".
        out += (out.empty() ? "" : ", ") + port.device;
    }
    return out;
}

} // namespace velctl

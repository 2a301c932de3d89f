// Why a port did not open. See diagnose.h.
#include "diagnose.h"

#include "ports.h"

#include <cerrno>
#include <cstring>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace velctl {

namespace {

#if !defined(_WIN32)
// Returns the wording and also replaces the contents of users, which callers pass on in the
// diagnosis. An empty list does not contradict the finding: the port is held, but its holder
// cannot be seen by this user.
std::string InUse(const std::string &device, std::vector<PortUser> &users) {
    users = DeviceUsers(device);
    if (users.empty()) {
        return "in use by another program (which one is not visible to you; as root, "
               "fuser -v " +
               device + " names it)";
    }
    return "in use by " + UsersText(users) + "; end it or wait for it to finish";
}
#endif

// target is read only when danglingLink is true; other callers may pass an empty one. Either way
// the text ends with the ports the system lists at this moment, so that a mistyped name can be
// corrected from the message.
std::string NoSuchDevice(const std::string &device, bool danglingLink, const std::string &target) {
    std::string text = danglingLink ? "no such device: it is a link to " + target +
                                          ", which is not there (an adapter unplugged?)"
                                    : "no such device";
    const std::string there = PortNames(ListPorts(SystemPortSources()));
    if (there.empty()) {
        text += "; this machine has no serial ports that the system lists";
    } else {
        text += "; the serial ports here: " + there + " (velctl ports tells them apart)";
    }
    (void)device;
    return text;
}

} // namespace

#if defined(_WIN32)

// The system's text for an error code, without its full stop.
std::string SystemText(DWORD error) {
    // Zeroed so that a failed FormatMessageA leaves an empty text; the error number appended below
    // still identifies the problem. IGNORE_INSERTS is needed because no arguments are supplied for
    // placeholders in a system message.
    char text[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                   text, sizeof text, nullptr);
    std::string said = text;
    // Strips line ends and full stops in whatever order they come: "Access is denied.\r\n" loses
    // its newline, carriage return and stop, and can then be continued within a sentence.
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == '.')) {
        said.pop_back();
    }
    return "the system says: " + said + " (error " + std::to_string(error) + ")";
}

// Repeats the open to learn why it failed. If the open succeeds, reading the line state separates
// a device that is no serial port from one whose settings were refused; if not, the error code
// picks the cause.
OpenDiagnosis DiagnoseOpen(const std::string &device, const std::string &line, Frontend) {
    // Without this device prefix, names from COM10 up do not open; COM10 becomes \\.\COM10.
    const std::string path = "\\\\.\\" + device;
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    // Read before any other call can replace it; it has a meaning only when the handle is invalid.
    const DWORD error = GetLastError();
    OpenDiagnosis diagnosis;
    if (handle != INVALID_HANDLE_VALUE) {
        // It opens: a device that takes no line settings at all is no
        // working serial port; one that does refused these.
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        const bool serial = GetCommState(handle, &dcb) != 0;
        // Saved before CloseHandle, which may change the last error.
        const DWORD stateError = GetLastError();
        CloseHandle(handle);
        if (!serial) {
            diagnosis.cause = OpenCause::NotSerial;
            diagnosis.text = "it opens, but is no working serial port: " + SystemText(stateError);
            return diagnosis;
        }
        diagnosis.cause = OpenCause::Settings;
        diagnosis.text = "it opened, but its driver refused the line settings " + line;
        return diagnosis;
    }
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        diagnosis.cause = OpenCause::NoDevice;
        diagnosis.text = NoSuchDevice(device, false, "");
        return diagnosis;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        // A comm port is opened exclusively: "access denied" is its owner.
        diagnosis.cause = OpenCause::InUse;
        diagnosis.text = "in use by another program (Windows does not tell which)";
        return diagnosis;
    default:
        break;
    }
    // The cause keeps OpenDiagnosis's initial value here; only the text tells what happened.
    diagnosis.text = "it cannot be opened: " + SystemText(error);
    return diagnosis;
}

#else

namespace {

// Renders the mode as ls does. The mask starts at the owner's read bit, 0400, and moves right once
// per letter, so a character device with mode 0660 gives "crw-rw----".
std::string Mode(mode_t mode) {
    std::string text = S_ISCHR(mode) ? "c" : "-";
    const char *const letters = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit) {
        text += (mode & (0400u >> bit)) != 0 ? letters[bit] : '-';
    }
    return text;
}

// Asks what this process holds now, not what the group database says. The effective group is
// tested separately because getgroups need not include it. If getgroups fails, count is -1, the
// loop does not run and the answer is no.
bool ProcessHasGroup(gid_t group) {
    if (getegid() == group) {
        return true;
    }
    gid_t groups[256];
    const int count = getgroups(256, groups);
    for (int i = 0; i < count; ++i) {
        if (groups[i] == group) {
            return true;
        }
    }
    return false;
}

// Whether the user is a member of the group in the group database, which a
// login started before "usermod -aG" does not show yet.
bool UserListedInGroup(gid_t group) {
    const passwd *user = getpwuid(geteuid());
    if (user == nullptr) {
        return false;
    }
    gid_t groups[256];
    int count = 256;
    // Fails when the user has more than 256 groups; that is answered as not listed.
    if (getgrouplist(user->pw_name, user->pw_gid, groups, &count) < 0) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        if (groups[i] == group) {
            return true;
        }
    }
    return false;
}

// Chooses the advice by what joining the group would achieve: nothing if the group lacks access, a
// fresh login if the user is already listed, and usermod otherwise. fix holds the advice alone,
// while text holds the whole explanation with the advice in it.
void NoPermission(const std::string &device, const struct stat &info, OpenDiagnosis &out) {
    const group *owner = getgrgid(info.st_gid);
    // Copied into a string at once, since getgrgid returns storage that later group lookups may
    // overwrite. A group without a name is shown by its number.
    const std::string name = owner != nullptr ? owner->gr_name : std::to_string(info.st_gid);
    out.group = name;
    const std::string text =
        "permission denied: " + device + " is " + Mode(info.st_mode) + ", group " + name;
    // Both the read and write bits are required: 0660 passes, 0640 and 0600 do not. Group 0 is
    // excluded below as well, so nobody is told to join root's group.
    const bool groupMayUse = (info.st_mode & 060) == 060;
    if (!groupMayUse || info.st_gid == 0) {
        out.fix = "serial ports are usually given to the dialout group (uucp on some systems) "
                  "by a udev rule: ask for one, or for the device's group";
        out.text = text + "; " + out.fix;
    } else if (UserListedInGroup(info.st_gid) && !ProcessHasGroup(info.st_gid)) {
        out.fix = "log out and in again (or run newgrp " + name + ")";
        out.text = text + ": you were added to " + name +
                   ", but this login does not have it yet: " + out.fix;
    } else {
        out.fix = "sudo usermod -aG " + name + " $USER, then log out and in again";
        out.text = text + ", and you are not in it: " + out.fix +
                   " (the group is dialout on Debian and Ubuntu, uucp on Arch and some others)";
    }
}

} // namespace

// Walks through the steps of an open in order, namely path, file type, open, lock and terminal
// settings, and returns at the first that fails. The order matters, because each conclusion relies
// on the earlier steps having passed.
OpenDiagnosis DiagnoseOpen(const std::string &device, const std::string &line, Frontend frontend) {
    OpenDiagnosis diagnosis;
    struct stat info {};
    // stat follows links, so a link whose target has gone fails here just as a missing name does.
    if (stat(device.c_str(), &info) != 0) {
        const int error = errno;
        struct stat link {};
        // stat needs no permission on the device itself, so EACCES here concerns a directory in
        // the path, and the group advice of NoPermission would not apply.
        if (error == EACCES) {
            diagnosis.cause = OpenCause::NoPermission;
            diagnosis.text =
                "permission denied: a directory on the way to " + device + " may not be searched";
            return diagnosis;
        }
        // lstat looks at the link itself, so it succeeds where stat failed if only the target is
        // missing.
        const bool dangling = lstat(device.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
        char target[512] = {};
        if (dangling) {
            // readlink adds no NUL. One byte is held back for it, and a failed call ends the text
            // at index 0, leaving it empty.
            const ssize_t n = readlink(device.c_str(), target, sizeof target - 1);
            target[n > 0 ? n : 0] = '\0';
        }
        diagnosis.cause = OpenCause::NoDevice;
        diagnosis.text = NoSuchDevice(device, dangling, target);
        return diagnosis;
    }
    // Checked before opening, so that a regular file or a named pipe is never opened for writing.
    if (!S_ISCHR(info.st_mode)) {
        diagnosis.cause = OpenCause::NotSerial;
        const char *what = S_ISDIR(info.st_mode)    ? "a directory"
                           : S_ISREG(info.st_mode)  ? "a regular file"
                           : S_ISFIFO(info.st_mode) ? "a named pipe"
                           : S_ISSOCK(info.st_mode) ? "a socket"
                           : S_ISBLK(info.st_mode)  ? "a block device"
                                                    : "not a device";
        diagnosis.text = std::string("not a serial port: it is ") + what;
        return diagnosis;
    }
    // As the library opens it.
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM) {
            diagnosis.cause = OpenCause::NoPermission;
            NoPermission(device, info, diagnosis);
        } else if (error == EBUSY) {
            diagnosis.cause = OpenCause::InUse;
            diagnosis.text = InUse(device, diagnosis.users);
        } else if (error == ENXIO || error == ENODEV || error == EIO) {
            diagnosis.cause = OpenCause::NoDevice;
            diagnosis.text = "no device answers behind it (" + std::string(std::strerror(error)) +
                             "): an adapter unplugged, or a UART slot without a chip";
        } else {
            diagnosis.text = "it cannot be opened: " + std::string(std::strerror(error));
        }
        return diagnosis;
    }
    termios settings{};
    // The lock is advisory and only meets programs that also use flock. LOCK_NB makes a held lock
    // fail at once instead of waiting, and closing the descriptor gives up a lock obtained here.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Closed before InUse looks for users, so this probe does not itself hold the device open
        // during the search.
        close(fd);
        diagnosis.cause = OpenCause::InUse;
        diagnosis.text = InUse(device, diagnosis.users);
        return diagnosis;
    }
    const bool terminal = tcgetattr(fd, &settings) == 0;
    // Saved before close, which may overwrite errno; it is used only if tcgetattr failed.
    const int error = errno;
    close(fd);
    if (!terminal) {
        diagnosis.cause = OpenCause::NotSerial;
        diagnosis.text = error == ENOTTY ? "not a serial port: a device that is not a terminal "
                                           "(as /dev/null is)"
                                         : "its terminal settings cannot be read: " +
                                               std::string(std::strerror(error));
        return diagnosis;
    }
    // Reached by elimination: the device exists, opens, can be locked and is a terminal, so the
    // settings are what remains. They are not tried here; line is only quoted. frontend selects
    // option names that the user can actually type.
    diagnosis.cause = OpenCause::Settings;
    diagnosis.text = "it opened, but its driver refused the line settings " + line +
                     " (speed, data bits or stop bits); try another " +
                     (frontend == Frontend::Python ? "baud= or stop_bits=" : "--baud or --stop");
    return diagnosis;
}

#endif

} // namespace velctl

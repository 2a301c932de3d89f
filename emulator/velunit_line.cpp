// velunit's line: pseudo-terminals and serial devices set raw, the links to
// them, and the bit-level picture of a line whose two ends disagree on the
// speed.
#include "velunit_line.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace velunit {

namespace {

struct Speed {
    speed_t constant;
    long baud;
};

// The speeds a termios line can be set to that velunit knows by number.
const Speed kSpeeds[] = {{B1200, 1200},   {B2400, 2400},     {B4800, 4800},
                         {B9600, 9600},   {B19200, 19200},   {B38400, 38400},
                         {B57600, 57600}, {B115200, 115200}, {B230400, 230400}};

// The speed given by its bit rate or by its constant (B0: none), or null.
const Speed *FindSpeed(long baud, speed_t constant) {
    for (const Speed &speed : kSpeeds) {
        if (speed.baud == baud || (constant != B0 && speed.constant == constant)) {
            return &speed;
        }
    }
    return nullptr;
}

// Raw: every byte passes as it is, both ways; no flow control characters.
void MakeRaw(int fd, const Options &o, bool setLine) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        Die(std::string("tcgetattr: ") + std::strerror(errno));
    }
    cfmakeraw(&t);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (setLine && o.baud > 0) {
        const Speed *speed = FindSpeed(o.baud, B0);
        if (speed == nullptr) {
            Die("the device cannot be set to " + std::to_string(o.baud) + " bit/s");
        }
        cfsetispeed(&t, speed->constant);
        cfsetospeed(&t, speed->constant);
        t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CSTOPB);
        if (o.parity != 0) {
            t.c_cflag |= PARENB;
        }
        if (o.parity == 2) {
            t.c_cflag |= PARODD;
        }
        if (o.stopBits == 2) {
            t.c_cflag |= CSTOPB;
        }
    }
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        Die(std::string("tcsetattr: ") + std::strerror(errno));
    }
}

std::vector<std::string> g_links;

} // namespace

void RemoveLink() {
    for (const std::string &link : g_links) {
        unlink(link.c_str());
    }
    g_links.clear();
}

int MakePty(const Options &o, const std::string &link, std::string &path) {
    const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) {
        Die(std::string("cannot create a pseudo-terminal: ") + std::strerror(errno));
    }
    const char *name = ptsname(fd);
    if (name == nullptr) {
        Die(std::string("ptsname: ") + std::strerror(errno));
    }
    path = name;
    // On Linux the line settings of the master are those of the slave.
    MakeRaw(fd, o, false);
    if (!link.empty()) {
        struct stat st {};
        if (lstat(link.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                Die(link + " exists and is not a symbolic link");
            }
            unlink(link.c_str());
        }
        if (symlink(path.c_str(), link.c_str()) != 0) {
            Die("cannot link " + link + ": " + std::strerror(errno));
        }
        if (g_links.empty()) {
            std::atexit(RemoveLink);
        }
        g_links.push_back(link);
    }
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return fd;
}

int OpenDevice(const Options &o) {
    const int fd = open(o.device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        Die("cannot open " + o.device + ": " + std::strerror(errno));
    }
    MakeRaw(fd, o, true);
    return fd;
}

long LineSpeed(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        return 0;
    }
    const Speed *speed = FindSpeed(0, cfgetospeed(&t));
    return speed != nullptr ? speed->baud : 0;
}

Bytes Resample(const Bytes &in, double from, double to, int frameBits) {
    Bytes out;
    if (in.empty()) {
        return out;
    }
    const double sent = 1.0 / from; // seconds a bit on the sender's side
    const double taken = 1.0 / to;  // ... and on the receiver's
    const std::size_t bits = static_cast<std::size_t>(frameBits);
    const double end = static_cast<double>(in.size() * bits) * sent;
    // The level of the line at time t (seconds from the first start bit).
    const auto level = [&](double t) -> int {
        if (t < 0 || t >= end) {
            return 1;
        }
        const auto bit = static_cast<std::size_t>(t / sent);
        const std::size_t byte = bit / bits;
        const int position = static_cast<int>(bit % bits);
        if (position == 0) {
            return 0; // the start bit
        }
        if (position <= 8) {
            return (in[byte] >> (position - 1)) & 1;
        }
        return 1; // parity (taken as 1) and stop bits
    };
    // Falling edges come only at the sender's bit boundaries.
    double t = 0;
    while (t < end) {
        if (level(t) != 0 || level(t + taken / 2) != 0) {
            t += sent; // idle, or a low shorter than half a bit: no start
            continue;
        }
        std::uint8_t byte = 0;
        for (int i = 0; i < 8; ++i) {
            byte = static_cast<std::uint8_t>(byte | (level(t + (1.5 + i) * taken) << i));
        }
        out.push_back(byte);
        // The receiver looks for the next start after its own stop bit.
        const double next = t + (static_cast<double>(frameBits) - 0.5) * taken;
        t = std::ceil(next / sent - 1e-9) * sent;
    }
    return out;
}

} // namespace velunit

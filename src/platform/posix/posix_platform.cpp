// The Linux backend of the platform seam: the Windows comm operations that the
// library uses, provided on a terminal device with termios, poll, flock and
// the serial driver's error counters.
//
// What the library relies on, and how it is kept here:
//
// - Exclusive use. A Windows comm port has one owner. flock(LOCK_EX|LOCK_NB)
//   on our own open file description refuses a port held by any other
//   program that locks it (another vellink process, a second open in this
//   one). The lock ends with our descriptor, however the process ends.
//   On a real serial device TIOCEXCL also refuses plain opens by other
//   unprivileged programs. A pseudo-terminal does not get that flag: its
//   terminal lives as long as its master, so the flag would outlive a
//   process that ends without closing the port (a crash, a kill, a plain
//   exit) and refuse every unprivileged open until the master is reopened.
//   There the lock alone keeps the port exclusive.
// - Transparency. The frames carry arbitrary bytes, so the line discipline is
//   put in raw mode: no flow-control characters, no CR/LF translation, no
//   echo, no signals, no stripping of the eighth bit.
// - Timeouts. The descriptor is non-blocking and VMIN/VTIME are 0; every
//   wait is a poll against a deadline on CLOCK_MONOTONIC computed from the
//   handle's COMMTIMEOUTS, so a read of n bytes returns as soon as they are
//   in, or with a short count once the total timeout has passed.
// - Synchronous writes. A Windows serial driver completes a write once the
//   bytes have left its output queue, so whatever the caller does next (wait
//   for the answer) starts when the frame is on its way. write() returns as
//   soon as the kernel has taken the bytes, up to a whole frame's
//   transmission time earlier (about 270 ms for 262 bytes at 9600 bit/s).
//   WriteFile therefore waits for the driver's queue (TIOCOUTQ) to empty,
//   sleeping for the time its bytes take at the port's speed and character
//   format, and never past the write's deadline: tcdrain would wait without
//   end while hardware flow control holds the line. Pseudo-terminals report
//   an empty queue at once, so there this costs one ioctl per write.
// - Line errors. ClearCommError turns the growth of the driver's frame,
//   overrun, parity, buffer-overrun and break counters since the previous
//   call into the CE_ flags.
//
// Handles index a fixed table of open ports, one for each session the
// library can hold and a few more. Each one carries the slot's generation, so
// a handle that was closed stays invalid even after its slot has been reused.
// Each port has a thread of its own at a time (the session's); only the
// cancel's wake (WakeWaits) reaches a port from another thread or a signal
// handler, through the slot's atomics.
#include "platform/net/net.h"
#include "platform/net/url.h"
#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/major.h>
#include <linux/serial.h>
#include <sys/sysmacros.h>
#define VEL_HAVE_ICOUNT 1
#endif

namespace platform {

// The arithmetic of the wait for the output queue, apart so that its tests
// can reach it. Not part of the seam, and not exported from the library.
namespace posix {

// Bits on the line per character of the format in `cflag`: a start bit, the
// data bits, the parity bit if any and one or two stop bits.
std::uint32_t BitsPerCharacter(tcflag_t cflag);

// How long `characters` characters of that format take at `baud` bit/s, in
// nanoseconds rounded up.
std::int64_t LineTimeNs(std::uint64_t characters, tcflag_t cflag, std::uint32_t baud);

// The same, at least 1 ms: the wait for the output queue never looks at the
// queue more often than that.
std::int64_t SendTimeNs(std::uint64_t characters, tcflag_t cflag, std::uint32_t baud);

} // namespace posix

namespace {

constexpr DWORD MAXDWORD_VALUE = 0xffffffffu;
constexpr BYTE MARKPARITY = 3;
constexpr BYTE SPACEPARITY = 4;
constexpr std::int64_t NO_DEADLINE = -1;
constexpr std::int64_t NS_PER_MS = 1000000;

// Every session of the library (VEL_MAX_SESSIONS and the default one) and a
// few for programs that use the backend directly.
constexpr std::size_t MAX_PORTS = 264;
constexpr std::uintptr_t SLOT_BITS = 10;
// What fits above the tag and the slot in a pointer of 32 bits or more.
constexpr std::uint32_t GENERATION_MASK = sizeof(std::uintptr_t) >= 8 ? 0xffffffu : 0x3fffu;
static_assert(MAX_PORTS < (std::size_t{1} << SLOT_BITS), "slot numbers fit their bits");

#if defined(VEL_HAVE_ICOUNT)
using Counters = serial_icounter_struct;
#else
struct Counters {};
#endif

struct Port {
    // The slot is taken (by an open in progress or an open port): claimed
    // with one atomic exchange, so that opens on several threads never take
    // the same slot.
    std::atomic<bool> claimed;
    bool open;
    int fd;
    // TIOCEXCL was set on the device, and so is cleared at close.
    bool exclusiveFlag;
    // Read by WakeWaits on any thread.
    std::atomic<std::uint32_t> generation;
    // The self-pipe of the cancel: WakeWaits writes a byte to it, which every
    // cancellable wait on this port has in its poll set, so a wait ends the
    // moment the cancel of the port's session is requested, from another
    // thread or from a signal handler. It lives while the port is open, so
    // that the library holds no descriptor after the port's close. Atomics:
    // another thread may use the write end while the port's thread makes or
    // closes the pipe.
    std::atomic<int> wakeRead;
    std::atomic<int> wakeWrite;
    // A wake byte may be in the pipe.
    std::atomic<bool> wakePending;
    // WakeWaits calls in progress: the pipe is closed only once none is.
    std::atomic<int> wakeUsers;
    COMMTIMEOUTS timeouts;
    // The last WriteFile ended before its bytes had left the output queue:
    // the device had not taken them all, or they were still queued at the
    // deadline. Only then is there anything for PURGE_TXCLEAR to throw away.
    bool outputPending;
    // Of reads and writes, a write came last: its answer cannot have
    // arrived yet, so the next read waits before it reads.
    bool justWrote;
    // The line's character format and speed, as SetCommState last made them:
    // the pace at which the bytes of a read can come.
    tcflag_t lineFlags;
    std::uint32_t lineBaud;
    bool haveCounters;
    // The driver refuses to report its error counters (pseudo-terminals and
    // some USB adapters): there is nothing to ask it at each call.
    bool noCounters;
    Counters counters;
};

Port Ports[MAX_PORTS];

std::int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A handle: a low byte of 1 (never the network transport's tag, never all
// bits set), slot + 1 (1..MAX_PORTS) in the next SLOT_BITS, and the slot's
// generation above them.
constexpr std::uintptr_t HANDLE_TAG = 0x01;
constexpr unsigned SLOT_SHIFT = 8;
constexpr unsigned GENERATION_SHIFT = SLOT_SHIFT + SLOT_BITS;

HANDLE MakeHandle(std::size_t slot, std::uint32_t generation) {
    const std::uintptr_t value = (static_cast<std::uintptr_t>(generation) << GENERATION_SHIFT) |
                                 (static_cast<std::uintptr_t>(slot + 1) << SLOT_SHIFT) | HANDLE_TAG;
    return reinterpret_cast<HANDLE>(value);
}

// The slot and generation a handle names; false for no handle of ours.
bool Decode(HANDLE handle, std::size_t *slot, std::uintptr_t *generation) {
    const std::uintptr_t value = reinterpret_cast<std::uintptr_t>(handle);
    const std::uintptr_t number = (value >> SLOT_SHIFT) & ((std::uintptr_t{1} << SLOT_BITS) - 1);
    if ((value & 0xff) != HANDLE_TAG || number == 0 || number > MAX_PORTS) {
        return false;
    }
    *slot = static_cast<std::size_t>(number - 1);
    *generation = value >> GENERATION_SHIFT;
    return true;
}

Port *Lookup(HANDLE handle) {
    std::size_t slot = 0;
    std::uintptr_t generation = 0;
    if (!Decode(handle, &slot, &generation)) {
        return nullptr;
    }
    Port &port = Ports[slot];
    if (!port.open || generation != port.generation.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    return &port;
}

// The device a port name opens. "COM1" and "COM2" name /dev/ttyS0 and
// /dev/ttyS1 unless the environment names another device; read at every
// open, so a program (or a test) may point the names elsewhere between
// opens. "COM3" to "COM256" are the serial driver's further ports,
// /dev/ttyS2 to /dev/ttyS255 (written into `out`). A name beginning with "/"
// is a device path and opened as it is. Anything else names no device here.
const char *DevicePath(const char *name, char (&out)[16]) {
    if (name == nullptr) {
        return nullptr;
    }
    if (name[0] == '/') {
        return name;
    }
    const char *variable = nullptr;
    const char *fallback = nullptr;
    if (std::strcmp(name, "COM1") == 0) {
        variable = "VELLINK_COM1";
        fallback = "/dev/ttyS0";
    } else if (std::strcmp(name, "COM2") == 0) {
        variable = "VELLINK_COM2";
        fallback = "/dev/ttyS1";
    } else {
        if (std::strncmp(name, "COM", 3) != 0 || name[3] < '1' || name[3] > '9') {
            return nullptr;
        }
        char *end = nullptr;
        const long number = std::strtol(name + 3, &end, 10);
        if (*end != '\0' || number < 3 || number > 256) {
            return nullptr;
        }
        std::snprintf(out, sizeof out, "/dev/ttyS%ld", number - 1);
        return out;
    }
    const char *chosen = std::getenv(variable);
    return chosen != nullptr && chosen[0] != '\0' ? chosen : fallback;
}

struct Speed {
    speed_t code;
    DWORD baud;
};

// The standard speeds of the terminal interface. Anything else is refused
// rather than rounded: a port at a speed other than the one asked for would
// only produce framing errors.
const Speed Speeds[] = {
    {B50, 50},           {B75, 75},         {B110, 110},       {B134, 134},     {B150, 150},
    {B200, 200},         {B300, 300},       {B600, 600},       {B1200, 1200},   {B1800, 1800},
    {B2400, 2400},       {B4800, 4800},     {B9600, 9600},     {B19200, 19200}, {B38400, 38400},
    {B57600, 57600},     {B115200, 115200}, {B230400, 230400},
#if defined(B460800)
    {B460800, 460800},
#endif
#if defined(B500000)
    {B500000, 500000},
#endif
#if defined(B576000)
    {B576000, 576000},
#endif
#if defined(B921600)
    {B921600, 921600},
#endif
#if defined(B1000000)
    {B1000000, 1000000},
#endif
#if defined(B1152000)
    {B1152000, 1152000},
#endif
#if defined(B1500000)
    {B1500000, 1500000},
#endif
#if defined(B2000000)
    {B2000000, 2000000},
#endif
#if defined(B2500000)
    {B2500000, 2500000},
#endif
#if defined(B3000000)
    {B3000000, 3000000},
#endif
#if defined(B3500000)
    {B3500000, 3500000},
#endif
#if defined(B4000000)
    {B4000000, 4000000},
#endif
};

const Speed *SpeedByBaud(DWORD baud) {
    for (const Speed &speed : Speeds) {
        if (speed.baud == baud) {
            return &speed;
        }
    }
    return nullptr;
}

DWORD BaudByCode(speed_t code) {
    for (const Speed &speed : Speeds) {
        if (speed.code == code) {
            return speed.baud;
        }
    }
    return 0;
}

tcflag_t SizeFlag(BYTE byteSize) {
    switch (byteSize) {
    case 5:
        return CS5;
    case 6:
        return CS6;
    case 7:
        return CS7;
    case 8:
        return CS8;
    default:
        return 0;
    }
}

BYTE ByteSizeOf(tcflag_t cflag) {
    switch (cflag & CSIZE) {
    case CS5:
        return 5;
    case CS6:
        return 6;
    case CS7:
        return 7;
    default:
        return 8;
    }
}

#if defined(CMSPAR)
constexpr tcflag_t STICK_PARITY = CMSPAR;
#else
constexpr tcflag_t STICK_PARITY = 0;
#endif

#if defined(CRTSCTS)
constexpr tcflag_t HARDWARE_FLOW = CRTSCTS;
#else
constexpr tcflag_t HARDWARE_FLOW = 0;
#endif

// Parity checking follows parity: with PARENB the driver marks bad
// characters; without it there is nothing to check.
void MatchInputCheck(termios &t) {
    if ((t.c_cflag & PARENB) != 0) {
        t.c_iflag |= INPCK;
    } else {
        t.c_iflag &= ~static_cast<tcflag_t>(INPCK);
    }
}

// Raw mode, keeping the character format and hardware flow control that the
// port has: those belong to SetCommState and to the port's owner.
void MakeRaw(termios &t) {
    t.c_iflag &= ~static_cast<tcflag_t>(BRKINT | IGNPAR | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | IMAXBEL);
#if defined(IUCLC)
    t.c_iflag &= ~static_cast<tcflag_t>(IUCLC);
#endif
    // A break is a line condition, not a byte: it is reported by
    // ClearCommError and kept out of the data.
    t.c_iflag |= IGNBRK;
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &=
        ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN | TOSTOP);
#if defined(ECHOCTL)
    t.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL | ECHOPRT | ECHOKE);
#endif
#if defined(XCASE)
    t.c_lflag &= ~static_cast<tcflag_t>(XCASE);
#endif
    t.c_cflag |= CLOCAL | CREAD;
    MatchInputCheck(t);
    // Reads return what is there at once; timing is done with poll.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

bool IsRaw(const termios &t) {
    const tcflag_t iflagOff = IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK;
    const tcflag_t lflagOff = ECHO | ICANON | ISIG | IEXTEN;
    return (t.c_iflag & iflagOff) == 0 && (t.c_oflag & OPOST) == 0 && (t.c_lflag & lflagOff) == 0 &&
           (t.c_cflag & CLOCAL) != 0 && t.c_cc[VMIN] == 0 && t.c_cc[VTIME] == 0;
}

void AskLowLatency(int fd) {
#if defined(__linux__) && defined(TIOCGSERIAL) && defined(ASYNC_LOW_LATENCY)
    // Lets USB adapters hand over received bytes at once instead of after
    // their latency timer. Pseudo-terminals and many drivers have no such
    // setting; its absence changes nothing else.
    serial_struct serial{};
    if (ioctl(fd, TIOCGSERIAL, &serial) == 0 && (serial.flags & ASYNC_LOW_LATENCY) == 0) {
        serial.flags |= ASYNC_LOW_LATENCY;
        ioctl(fd, TIOCSSERIAL, &serial);
    }
#else
    (void)fd;
#endif
}

// The slave side of a pseudo-terminal (Unix 98 or the old BSD kind).
bool IsPseudoTerminal(int fd) {
#if defined(__linux__)
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) {
        return false;
    }
    const unsigned kind = major(info.st_rdev);
    return (kind >= UNIX98_PTY_SLAVE_MAJOR &&
            kind < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT) ||
           kind == PTY_SLAVE_MAJOR;
#else
    (void)fd;
    return false;
#endif
}

bool ReadCounters(int fd, Counters *counters) {
#if defined(VEL_HAVE_ICOUNT)
    return ioctl(fd, TIOCGICOUNT, counters) == 0;
#else
    (void)fd;
    (void)counters;
    return false;
#endif
}

bool OpenWake(Port &port) {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        return false;
    }
    port.wakePending.store(false);
    port.wakeRead.store(fds[0]);
    port.wakeWrite.store(fds[1]);
    return true;
}

void CloseWake(Port &port) {
    const int writeEnd = port.wakeWrite.exchange(-1);
    const int readEnd = port.wakeRead.exchange(-1);
    // A wake on another thread that took the write end before the exchange
    // is one non-blocking write away from done: its descriptor must not be
    // closed (and perhaps reused) under it. A signal handler on this thread
    // has finished before this runs on.
    while (port.wakeUsers.load() != 0) {
    }
    if (writeEnd >= 0) {
        close(writeEnd);
    }
    if (readEnd >= 0) {
        close(readEnd);
    }
    port.wakePending.store(false);
}

void DrainWake(const Port &port) {
    const int fd = port.wakeRead.load();
    char sink[64];
    while (fd >= 0 && ::read(fd, sink, sizeof sink) > 0) {
    }
}

// What WaitFor reports when a cancel ended the wait.
constexpr int WAIT_CANCELLED = -2;

// Waits for `events` on the port until the deadline (NO_DEADLINE: for ever).
// Returns the events seen, 0 when the deadline came first, -1 on failure, or
// WAIT_CANCELLED when `cancellable` and a cancel of the port's session came
// first. fd -1 waits for the deadline or the cancel only.
int WaitFor(const Port &port, int fd, short events, std::int64_t deadline,
            bool cancellable = true) {
    for (;;) {
        if (cancellable && CancelRequested()) {
            return WAIT_CANCELLED;
        }
        // To the nanosecond: a wait for the few bytes still due at 115200
        // bit/s is a fraction of a millisecond, which poll's whole
        // milliseconds would round up to one. ppoll never returns before
        // its timeout has passed.
        timespec timeout{};
        timespec *bound = nullptr;
        if (deadline != NO_DEADLINE) {
            const std::int64_t left = deadline - NowNs();
            const std::int64_t ns = left <= 0 ? 0 : left;
            timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
            timeout.tv_nsec = static_cast<long>(ns % 1000000000);
            bound = &timeout;
        }
        pollfd entries[2] = {{fd, events, 0}, {cancellable ? port.wakeRead.load() : -1, POLLIN, 0}};
        const int ready = ppoll(entries, 2, bound, nullptr);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (entries[1].revents != 0) {
            if (CancelRequested()) {
                return WAIT_CANCELLED;
            }
            // A wake meant for an operation that has ended.
            DrainWake(port);
            if (entries[0].revents == 0) {
                continue;
            }
        }
        return ready == 0 ? 0 : entries[0].revents;
    }
}

constexpr short HANGUP_EVENTS = POLLERR | POLLHUP | POLLNVAL;

std::int64_t DeadlineAfter(std::int64_t start, std::uint64_t ms) {
    // Beyond a few centuries is as good as never.
    constexpr std::uint64_t LIMIT_MS = std::uint64_t{1} << 42;
    return start + static_cast<std::int64_t>(ms < LIMIT_MS ? ms : LIMIT_MS) * NS_PER_MS;
}

// Sleeps until `wake` on CLOCK_MONOTONIC; a signal does not cut it short, a
// cancel does (false then).
bool SleepUntil(const Port &port, std::int64_t wake) {
    while (NowNs() < wake) {
        if (WaitFor(port, -1, 0, wake) == WAIT_CANCELLED) {
            return false;
        }
    }
    return true;
}

// Waits until the driver's output queue is empty, or until the deadline
// (NO_DEADLINE: for as long as it takes, as a Windows write without write
// timeouts does). Returns false when bytes are still queued at the deadline.
//
// Each round reads the queue and sleeps for the time its bytes take on the
// line, so a frame costs one or two sleeps, not a poll loop. What the
// driver's queue no longer holds may still be in the UART's transmit FIFO:
// at most 16 bytes on a 16550A, 17 ms at 9600 bit/s. When the queue cannot
// be read, nothing more can be known and the bytes count as sent, as they
// did before this wait existed.
bool WaitUntilSent(const Port &port, std::int64_t deadline) {
    const int fd = port.fd;
    termios format{};
    bool haveFormat = false;
    for (;;) {
        int queued = 0;
        if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) {
            return true;
        }
        const std::int64_t now = NowNs();
        if (deadline != NO_DEADLINE && now >= deadline) {
            return false;
        }
        if (!haveFormat) {
            if (tcgetattr(fd, &format) != 0) {
                return true;
            }
            haveFormat = true;
        }
        std::int64_t wake =
            now + posix::SendTimeNs(static_cast<std::uint64_t>(queued), format.c_cflag,
                                    BaudByCode(cfgetospeed(&format)));
        if (deadline != NO_DEADLINE && wake > deadline) {
            wake = deadline;
        }
        // After a cancel the bytes still go out, but nobody waits for them:
        // the operation is over.
        if (!SleepUntil(port, wake)) {
            return true;
        }
    }
}

// Opens the device at path into the claimed slot.
HANDLE OpenInSlot(std::size_t slot, const char *path);

} // namespace

namespace posix {

std::uint32_t BitsPerCharacter(tcflag_t cflag) {
    const std::uint32_t parity = (cflag & PARENB) != 0 ? 1 : 0;
    const std::uint32_t stop = (cflag & CSTOPB) != 0 ? 2 : 1;
    return 1 + ByteSizeOf(cflag) + parity + stop;
}

std::int64_t SendTimeNs(std::uint64_t characters, tcflag_t cflag, std::uint32_t baud) {
    constexpr std::int64_t MIN_NS = NS_PER_MS;
    const std::int64_t total = LineTimeNs(characters, cflag, baud);
    return total > MIN_NS ? total : MIN_NS;
}

std::int64_t LineTimeNs(std::uint64_t characters, tcflag_t cflag, std::uint32_t baud) {
    constexpr std::uint64_t NS_PER_S = 1000000000;
    // A speed the table does not know (B0, or one set through termios2 by
    // another program) is taken as the usual line speed; the queue is read
    // again after the sleep in any case.
    const std::uint64_t rate = baud != 0 ? baud : 9600;
    // No driver queues more than 2^32 characters; the cap keeps the product
    // below 2^36 bits, and whole seconds apart from the rest keep the
    // nanoseconds below 2^63 even at 50 bit/s.
    constexpr std::uint64_t MAX_CHARACTERS = std::uint64_t{1} << 32;
    const std::uint64_t count = characters < MAX_CHARACTERS ? characters : MAX_CHARACTERS;
    const std::uint64_t bits = count * BitsPerCharacter(cflag);
    const std::uint64_t ns = bits / rate * NS_PER_S + (bits % rate * NS_PER_S + rate - 1) / rate;
    return static_cast<std::int64_t>(ns);
}

} // namespace posix

HANDLE CreateFileA(const char *name, DWORD, DWORD, void *, DWORD disposition, DWORD, HANDLE) {
    // Comm ports are never shared, whatever share mode is asked for, and
    // exist or not: OPEN_EXISTING is the only disposition that makes sense.
    char numbered[16];
    const char *path = net::IsNetworkName(name) ? name : DevicePath(name, numbered);
    // socket:// and rfc2217:// are the network transport's (net/net.h), and
    // so are the handles it returns, in every operation below.
    if (disposition == OPEN_EXISTING && net::IsNetworkName(path)) {
        return net::Open(path);
    }
    if (path == nullptr || disposition != OPEN_EXISTING) {
        return INVALID_HANDLE_VALUE;
    }
    std::size_t slot = 0;
    while (slot < MAX_PORTS && Ports[slot].claimed.exchange(true, std::memory_order_acquire)) {
        ++slot;
    }
    if (slot == MAX_PORTS) {
        return INVALID_HANDLE_VALUE;
    }
    const HANDLE handle = OpenInSlot(slot, path);
    if (handle == INVALID_HANDLE_VALUE) {
        Ports[slot].claimed.store(false, std::memory_order_release);
    }
    return handle;
}

BOOL CloseHandle(HANDLE handle) {
    if (net::IsNetHandle(handle)) {
        return net::Close(handle);
    }
    Port *port = Lookup(handle);
    if (port == nullptr) {
        return FALSE;
    }
    // Cleared before the close: the flag belongs to the terminal, not to our
    // descriptor.
    if (port->exclusiveFlag) {
        ioctl(port->fd, TIOCNXCL);
    }
    close(port->fd);
    port->open = false;
    // Stale for WakeWaits before the pipe goes.
    port->generation.store((port->generation.load() + 1) & GENERATION_MASK);
    CloseWake(*port);
    port->fd = -1;
    port->claimed.store(false, std::memory_order_release);
    return TRUE;
}

namespace {

HANDLE OpenInSlot(std::size_t slot, const char *path) {
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return INVALID_HANDLE_VALUE;
    }
    // The lock comes before anything touches the port, so that a port in use
    // elsewhere is left exactly as its owner has it.
    termios settings{};
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || tcgetattr(fd, &settings) != 0) {
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    const bool exclusiveFlag = !IsPseudoTerminal(fd) && ioctl(fd, TIOCEXCL) == 0;
    AskLowLatency(fd);
    MakeRaw(settings);
    tcsetattr(fd, TCSANOW, &settings);
    termios applied{};
    if (tcgetattr(fd, &applied) != 0 || !IsRaw(applied)) {
        if (exclusiveFlag) {
            ioctl(fd, TIOCNXCL);
        }
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    Port &port = Ports[slot];
    if (!OpenWake(port)) {
        if (exclusiveFlag) {
            ioctl(fd, TIOCNXCL);
        }
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    std::uint32_t generation = (port.generation.load() + 1) & GENERATION_MASK;
    if (generation == 0) {
        generation = 1;
    }
    port.generation.store(generation);
    port.fd = fd;
    port.exclusiveFlag = exclusiveFlag;
    port.timeouts = COMMTIMEOUTS{};
    port.outputPending = false;
    port.justWrote = false;
    port.lineFlags = applied.c_cflag;
    port.lineBaud = BaudByCode(cfgetospeed(&applied));
    port.haveCounters = ReadCounters(fd, &port.counters);
    port.noCounters = !port.haveCounters && (errno == ENOTTY || errno == EINVAL);
    port.open = true;
    return MakeHandle(slot, generation);
}

} // namespace

BOOL SetCommMask(HANDLE handle, DWORD) {
    if (net::IsNetHandle(handle)) {
        return net::SetCommMask(handle, 0);
    }
    // Nothing waits for comm events; the mask only has to be accepted.
    return Lookup(handle) != nullptr ? TRUE : FALSE;
}

BOOL SetupComm(HANDLE handle, DWORD, DWORD) {
    if (net::IsNetHandle(handle)) {
        return net::SetupComm(handle, 0, 0);
    }
    // The kernel's queues are of fixed size (4096 bytes and more), as large
    // as anything asked for here.
    return Lookup(handle) != nullptr ? TRUE : FALSE;
}

BOOL PurgeComm(HANDLE handle, DWORD flags) {
    if (net::IsNetHandle(handle)) {
        return net::PurgeComm(handle, flags);
    }
    Port *port = Lookup(handle);
    constexpr DWORD KNOWN = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
    if (port == nullptr || (flags & ~KNOWN) != 0) {
        return FALSE;
    }
    // Every transfer is synchronous, so there is never one to abort.
    if ((flags & PURGE_RXCLEAR) != 0 && tcflush(port->fd, TCIFLUSH) != 0) {
        return FALSE;
    }
    if ((flags & PURGE_TXCLEAR) != 0) {
        // A write that returned complete has handed everything over, as it
        // has on Windows; flushing then would throw away bytes already
        // written (on a pseudo-terminal: the ones the other side has not read
        // yet, such as the ACK just sent). Bytes that a write left in the
        // queue at its deadline are unsent output, and go.
        if (port->outputPending && tcflush(port->fd, TCOFLUSH) != 0) {
            return FALSE;
        }
        port->outputPending = false;
    }
    return TRUE;
}

BOOL GetCommTimeouts(HANDLE handle, COMMTIMEOUTS *timeouts) {
    if (net::IsNetHandle(handle)) {
        return net::GetCommTimeouts(handle, timeouts);
    }
    Port *port = Lookup(handle);
    if (port == nullptr || timeouts == nullptr) {
        return FALSE;
    }
    *timeouts = port->timeouts;
    return TRUE;
}

BOOL SetCommTimeouts(HANDLE handle, COMMTIMEOUTS *timeouts) {
    if (net::IsNetHandle(handle)) {
        return net::SetCommTimeouts(handle, timeouts);
    }
    Port *port = Lookup(handle);
    if (port == nullptr || timeouts == nullptr) {
        return FALSE;
    }
    // All three read fields at MAXDWORD is the one combination refused.
    if (timeouts->ReadIntervalTimeout == MAXDWORD_VALUE &&
        timeouts->ReadTotalTimeoutMultiplier == MAXDWORD_VALUE &&
        timeouts->ReadTotalTimeoutConstant == MAXDWORD_VALUE) {
        return FALSE;
    }
    port->timeouts = *timeouts;
    return TRUE;
}

BOOL GetCommState(HANDLE handle, DCB *dcb) {
    if (net::IsNetHandle(handle)) {
        return net::GetCommState(handle, dcb);
    }
    Port *port = Lookup(handle);
    termios t{};
    if (port == nullptr || dcb == nullptr || tcgetattr(port->fd, &t) != 0) {
        return FALSE;
    }
    DCB d{};
    d.DCBlength = sizeof(DCB);
    d.BaudRate = BaudByCode(cfgetospeed(&t));
    d.fBinary = 1;
    d.fParity = (t.c_iflag & INPCK) != 0 ? 1 : 0;
    const bool hardwareFlow = (t.c_cflag & HARDWARE_FLOW) != 0 && HARDWARE_FLOW != 0;
    d.fOutxCtsFlow = hardwareFlow ? 1 : 0;
    d.fOutxDsrFlow = 0;
    // The driver raises DTR at open and keeps it up; RTS likewise, or hands it
    // to the receive handshake with CRTSCTS.
    d.fDtrControl = 1;
    d.fRtsControl = hardwareFlow ? 2 : 1;
    d.fDsrSensitivity = 0;
    d.fTXContinueOnXoff = 0;
    d.fOutX = (t.c_iflag & IXON) != 0 ? 1 : 0;
    d.fInX = (t.c_iflag & IXOFF) != 0 ? 1 : 0;
    d.fErrorChar = 0;
    d.fNull = 0;
    d.fAbortOnError = 0;
    d.XonLim = 2048;
    d.XoffLim = 512;
    d.ByteSize = ByteSizeOf(t.c_cflag);
    if ((t.c_cflag & PARENB) == 0) {
        d.Parity = NOPARITY;
    } else if (STICK_PARITY != 0 && (t.c_cflag & STICK_PARITY) != 0) {
        d.Parity = (t.c_cflag & PARODD) != 0 ? MARKPARITY : SPACEPARITY;
    } else {
        d.Parity = (t.c_cflag & PARODD) != 0 ? ODDPARITY : EVENPARITY;
    }
    d.StopBits = (t.c_cflag & CSTOPB) != 0 ? TWOSTOPBITS : ONESTOPBIT;
    d.XonChar = static_cast<signed char>(t.c_cc[VSTART]);
    d.XoffChar = static_cast<signed char>(t.c_cc[VSTOP]);
    *dcb = d;
    return TRUE;
}

BOOL SetCommState(HANDLE handle, DCB *dcb) {
    if (net::IsNetHandle(handle)) {
        return net::SetCommState(handle, dcb);
    }
    Port *port = Lookup(handle);
    if (port == nullptr || dcb == nullptr) {
        return FALSE;
    }
    const Speed *speed = SpeedByBaud(dcb->BaudRate);
    const tcflag_t size = SizeFlag(dcb->ByteSize);
    tcflag_t parity = 0;
    switch (dcb->Parity) {
    case NOPARITY:
        break;
    case ODDPARITY:
        parity = PARENB | PARODD;
        break;
    case EVENPARITY:
        parity = PARENB;
        break;
    case MARKPARITY:
        parity = PARENB | PARODD | STICK_PARITY;
        break;
    case SPACEPARITY:
        parity = PARENB | STICK_PARITY;
        break;
    default:
        return FALSE;
    }
    if ((dcb->Parity == MARKPARITY || dcb->Parity == SPACEPARITY) && STICK_PARITY == 0) {
        return FALSE;
    }
    // One and a half stop bits have no termios equivalent.
    if (speed == nullptr || size == 0 ||
        (dcb->StopBits != ONESTOPBIT && dcb->StopBits != TWOSTOPBITS)) {
        return FALSE;
    }
    const tcflag_t stop = dcb->StopBits == TWOSTOPBITS ? CSTOPB : 0;

    termios before{};
    if (tcgetattr(port->fd, &before) != 0) {
        return FALSE;
    }
    termios wanted = before;
    wanted.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | STICK_PARITY | CSTOPB);
    wanted.c_cflag |= size | parity | stop;
    MatchInputCheck(wanted);
    if (cfsetospeed(&wanted, speed->code) != 0 || cfsetispeed(&wanted, speed->code) != 0) {
        return FALSE;
    }
    // The result alone does not tell: a pseudo-terminal drops PARENB without
    // a word, and the C library then reports EINVAL although everything else
    // was applied. A driver may also refuse a speed by keeping another. What
    // the port holds afterwards is what counts; parity is taken as the
    // device keeps it.
    if (tcsetattr(port->fd, TCSANOW, &wanted) != 0 && errno != EINVAL) {
        return FALSE;
    }
    termios applied{};
    if (tcgetattr(port->fd, &applied) != 0) {
        return FALSE;
    }
    if (cfgetospeed(&applied) != speed->code || (applied.c_cflag & CSIZE) != size ||
        (applied.c_cflag & CSTOPB) != stop) {
        tcsetattr(port->fd, TCSANOW, &before);
        return FALSE;
    }
    termios checked = applied;
    MatchInputCheck(checked);
    if (checked.c_iflag != applied.c_iflag) {
        tcsetattr(port->fd, TCSANOW, &checked);
    }
    port->lineFlags = applied.c_cflag;
    port->lineBaud = BaudByCode(cfgetospeed(&applied));
    return TRUE;
}

BOOL ReadFile(HANDLE handle, void *buffer, DWORD toRead, DWORD *read, void *) {
    if (net::IsNetHandle(handle)) {
        return net::ReadFile(handle, buffer, toRead, read);
    }
    DWORD ignored = 0;
    DWORD &got = read != nullptr ? *read : ignored;
    got = 0;
    Port *port = Lookup(handle);
    if (port == nullptr || (buffer == nullptr && toRead != 0)) {
        return FALSE;
    }
    if (toRead == 0) {
        return TRUE;
    }
    const COMMTIMEOUTS &t = port->timeouts;
    const std::int64_t start = NowNs();
    // The three cases the Windows interface gives a meaning of their own:
    // take what is there and return; return on the first byte or after the
    // constant; wait for all bytes for ever. Otherwise the total timeout and,
    // between bytes, the interval timeout.
    const bool takeWhatIsThere = t.ReadIntervalTimeout == MAXDWORD_VALUE &&
                                 t.ReadTotalTimeoutMultiplier == 0 &&
                                 t.ReadTotalTimeoutConstant == 0;
    const bool firstByte =
        t.ReadIntervalTimeout == MAXDWORD_VALUE && t.ReadTotalTimeoutMultiplier == MAXDWORD_VALUE &&
        t.ReadTotalTimeoutConstant != 0 && t.ReadTotalTimeoutConstant != MAXDWORD_VALUE;
    std::int64_t deadline = NO_DEADLINE;
    std::uint64_t intervalMs = 0;
    if (takeWhatIsThere) {
        deadline = start;
    } else if (firstByte) {
        deadline = DeadlineAfter(start, t.ReadTotalTimeoutConstant);
    } else {
        const std::uint64_t total =
            static_cast<std::uint64_t>(toRead) * t.ReadTotalTimeoutMultiplier +
            t.ReadTotalTimeoutConstant;
        if (total != 0) {
            deadline = DeadlineAfter(start, total);
        }
        intervalMs = t.ReadIntervalTimeout;
    }
    std::uint8_t *bytes = static_cast<std::uint8_t *>(buffer);
    std::int64_t lastByte = start;
    // Bytes already waiting are taken at once, without a poll first: the
    // receiver reads a block in five pieces, mostly all there already.
    if (!port->justWrote) {
        const ssize_t n = ::read(port->fd, bytes, toRead);
        if (n > 0) {
            got = static_cast<DWORD>(n);
            lastByte = NowNs();
            if (got == toRead || firstByte) {
                return TRUE;
            }
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            return FALSE;
        }
        // 0: a raw terminal with nothing to read yet.
    }
    port->justWrote = false;
    // Once the first bytes of a read are in, the rest follow at the line's
    // pace: the read sleeps for the time they take and takes them in one
    // go, instead of waking for each byte as it arrives (at 115200 bit/s a
    // byte every 87 us, which costs more processor time than the bytes
    // themselves). The sleep never passes the read's deadline and a cancel
    // ends it; bytes that come slower than the line's rate (a device that
    // sends in bursts, a peer on a pseudo-terminal that takes its time) turn
    // it off for the rest of the read, which then waits byte by byte as
    // before. An interval timeout needs the time of each byte, so it waits
    // byte by byte too.
    //
    // A sleep that comes up short is followed by a wait for the next bytes
    // to arrive (bounded by the time the rest would take), not by another
    // sleep: a receiver with a FIFO, a USB adapter or a device server hands
    // bytes over in groups, and the rest of a read then arrives as one group
    // at once, before a second sleep for the bytes still due would end. On a
    // line that hands over each byte, a short sleep means the sender was a
    // little late: the wait ends with its next byte, and the sleeps go on.
    bool paced = intervalMs == 0 && !takeWhatIsThere && !firstByte && port->lineBaud != 0;
    bool cameUpShort = false;
    for (;;) {
        if (paced && got != 0) {
            std::int64_t due =
                NowNs() + posix::LineTimeNs(toRead - got, port->lineFlags, port->lineBaud);
            if (deadline != NO_DEADLINE && due > deadline) {
                due = deadline;
            }
            if (cameUpShort) {
                const int events = WaitFor(*port, port->fd, POLLIN, due);
                if (events < 0 || (events & HANGUP_EVENTS) != 0) {
                    return FALSE; // cancelled, or the other end has gone
                }
            } else if (!SleepUntil(*port, due)) {
                return FALSE; // cancelled
            }
            const ssize_t n = ::read(port->fd, bytes + got, toRead - got);
            if (n > 0) {
                got += static_cast<DWORD>(n);
                lastByte = NowNs();
                if (got == toRead) {
                    return TRUE;
                }
                cameUpShort = !cameUpShort;
                continue;
            }
            if (n < 0 && errno != EINTR && errno != EAGAIN) {
                return FALSE;
            }
            // Nothing in all that time: not a line at its rate.
            paced = false;
            if (deadline != NO_DEADLINE && NowNs() >= deadline) {
                return TRUE;
            }
        }
        std::int64_t wake = deadline;
        if (intervalMs != 0 && got != 0) {
            const std::int64_t gap = DeadlineAfter(lastByte, intervalMs);
            wake = wake == NO_DEADLINE || gap < wake ? gap : wake;
        }
        const int events = WaitFor(*port, port->fd, POLLIN, wake);
        // A cancel fails the read, as a cancelled ReadFile does on Windows.
        if (events < 0 || (events & HANGUP_EVENTS) != 0) {
            return FALSE;
        }
        if ((events & POLLIN) != 0) {
            const ssize_t n = ::read(port->fd, bytes + got, toRead - got);
            if (n > 0) {
                got += static_cast<DWORD>(n);
                lastByte = NowNs();
                if (got == toRead || firstByte) {
                    return TRUE;
                }
                continue;
            }
            // Readable but nothing to read: the other end has gone.
            if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                return FALSE;
            }
            continue;
        }
        const std::int64_t now = NowNs();
        if (takeWhatIsThere || (deadline != NO_DEADLINE && now >= deadline) ||
            (intervalMs != 0 && got != 0 && now >= DeadlineAfter(lastByte, intervalMs))) {
            return TRUE;
        }
    }
}

BOOL WriteFile(HANDLE handle, const void *buffer, DWORD toWrite, DWORD *written, void *) {
    if (net::IsNetHandle(handle)) {
        return net::WriteFile(handle, buffer, toWrite, written);
    }
    DWORD ignored = 0;
    DWORD &done = written != nullptr ? *written : ignored;
    done = 0;
    Port *port = Lookup(handle);
    if (port == nullptr || (buffer == nullptr && toWrite != 0)) {
        return FALSE;
    }
    const COMMTIMEOUTS &t = port->timeouts;
    const std::uint64_t total =
        static_cast<std::uint64_t>(toWrite) * t.WriteTotalTimeoutMultiplier +
        t.WriteTotalTimeoutConstant;
    const std::int64_t deadline = total != 0 ? DeadlineAfter(NowNs(), total) : NO_DEADLINE;
    const std::uint8_t *bytes = static_cast<const std::uint8_t *>(buffer);
    BOOL result = TRUE;
    while (done < toWrite) {
        const ssize_t n = ::write(port->fd, bytes + done, toWrite - done);
        if (n > 0) {
            done += static_cast<DWORD>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            result = FALSE;
            break;
        }
        // The output queue is full: wait for room until the deadline.
        if (deadline != NO_DEADLINE && NowNs() >= deadline) {
            break;
        }
        // A frame being written is finished even after a cancel: half a
        // frame would only confuse the unit.
        const int events = WaitFor(*port, port->fd, POLLOUT, deadline, false);
        if (events < 0 || (events & HANGUP_EVENTS) != 0) {
            result = FALSE;
            break;
        }
    }
    bool pending = done < toWrite;
    if (result == TRUE && !pending && toWrite != 0) {
        // Everything is in the kernel's hands; the write is complete once it
        // has left the driver's queue. Bytes still queued at the deadline are
        // reported as written all the same: the kernel has them and sends
        // them unless PURGE_TXCLEAR throws them away, and a short count
        // would tell the caller the wrong thing, that they were never taken.
        pending = !WaitUntilSent(*port, deadline);
    }
    port->outputPending = pending;
    port->justWrote = true;
    return result;
}

BOOL ClearCommError(HANDLE handle, DWORD *errors, void *) {
    if (net::IsNetHandle(handle)) {
        return net::ClearCommError(handle, errors);
    }
    if (errors != nullptr) {
        *errors = 0;
    }
    Port *port = Lookup(handle);
    if (port == nullptr) {
        return FALSE;
    }
    DWORD flags = 0;
#if defined(VEL_HAVE_ICOUNT)
    Counters now{};
    // Drivers that keep no counters (pseudo-terminals, some USB adapters)
    // refuse the request; their line errors cannot be seen. Counters wrap, so
    // only a change counts, not its sign.
    if (!port->noCounters && ReadCounters(port->fd, &now)) {
        if (port->haveCounters) {
            const Counters &was = port->counters;
            if (now.frame != was.frame) {
                flags |= CE_FRAME;
            }
            if (now.overrun != was.overrun) {
                flags |= CE_OVERRUN;
            }
            if (now.parity != was.parity) {
                flags |= CE_RXPARITY;
            }
            if (now.buf_overrun != was.buf_overrun) {
                flags |= CE_RXOVER;
            }
            if (now.brk != was.brk) {
                flags |= CE_BREAK;
            }
        }
        port->counters = now;
        port->haveCounters = true;
    }
#endif
    if (errors != nullptr) {
        *errors = flags;
    }
    return TRUE;
}

std::uint64_t MonotonicMs() {
    return static_cast<std::uint64_t>(NowNs() / NS_PER_MS);
}

std::uint64_t MonotonicMs(HANDLE) {
    return MonotonicMs();
}

void WakeWaits(HANDLE handle) {
    // write() is async-signal-safe; errno is the interrupted code's. Only the
    // slot's atomics are read: the port's own thread may be opening or
    // closing it meanwhile.
    const int saved = errno;
    std::size_t slot = 0;
    std::uintptr_t generation = 0;
    if (Decode(handle, &slot, &generation)) {
        Port &port = Ports[slot];
        port.wakeUsers.fetch_add(1);
        const int fd = port.wakeWrite.load();
        if (fd >= 0 && generation == port.generation.load()) {
            port.wakePending.store(true);
            const char byte = 1;
            // A full pipe already wakes every wait.
            while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
            }
        }
        port.wakeUsers.fetch_sub(1);
    }
    errno = saved;
}

void ClearWake(HANDLE handle) {
    Port *port = Lookup(handle);
    if (port != nullptr && port->wakePending.exchange(false)) {
        DrainWake(*port);
    }
}

bool OpensNetworkNames() {
    return true; // net/net.h
}

} // namespace platform

// WriteFile completes once its bytes have left the driver's output queue.
//
// A pseudo-terminal's queue is always empty, so these tests put a driver
// queue of their own in front of the backend: the test binary is linked with
// --wrap=ioctl, and while a DriverQueue is armed, TIOCOUTQ answers with what
// such a queue would still hold, emptying at a given rate from the moment it
// is first asked. Every other request goes to the real ioctl, and the bytes
// themselves travel over the pseudo-terminal as usual.
//
// The time is the test's own too (--wrap=clock_gettime, --wrap=ppoll): the
// backend's monotonic clock reads a virtual clock that moves only when the
// backend sleeps, and a sleep with nothing to wake it ends at once, moving
// the clock on by its timeout. A wait is then checked to the nanosecond and
// by the number of times it slept, however loaded the machine is.
#include "line_format.h"
#include "platform/platform.h"
#include "pty.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

using namespace platform;
using vtest::Bytes;
using vtest::Pty;

// The backend's arithmetic, defined in posix_platform.cpp.
namespace platform::posix {
std::uint32_t BitsPerCharacter(tcflag_t cflag);
std::int64_t SendTimeNs(std::uint64_t characters, tcflag_t cflag, std::uint32_t baud);
} // namespace platform::posix

namespace {

constexpr std::int64_t NS_PER_MS = 1000000;

struct VirtualClock {
    bool on = false;
    std::int64_t ns = 0; // what CLOCK_MONOTONIC reads while on
    int sleeps = 0;      // waits that ran to their timeout
};

VirtualClock Time;

struct DriverQueue {
    bool armed = false;
    bool fail = false;      // TIOCOUTQ fails with EIO
    long characters = 0;    // queued when first asked
    double perSecond = 0.0; // how fast the queue empties; 0: held by flow control
    bool started = false;
    std::int64_t since = 0; // virtual time of the first request
    int asked = 0;          // TIOCOUTQ requests, armed or not
    int others = 0;         // every other request
};

DriverQueue Queue;

} // namespace

extern "C" int __real_ioctl(int fd, unsigned long request, ...);

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (request != TIOCOUTQ) {
        ++Queue.others;
        return __real_ioctl(fd, request, arg);
    }
    ++Queue.asked;
    if (!Queue.armed) {
        return __real_ioctl(fd, request, arg);
    }
    if (Queue.fail) {
        errno = EIO;
        return -1;
    }
    if (!Queue.started) {
        Queue.started = true;
        Queue.since = Time.ns;
    }
    const double seconds = static_cast<double>(Time.ns - Queue.since) / 1e9;
    const long sent = static_cast<long>(seconds * Queue.perSecond);
    *static_cast<int *>(arg) =
        static_cast<int>(sent >= Queue.characters ? 0 : Queue.characters - sent);
    return 0;
}

extern "C" int __real_clock_gettime(clockid_t id, timespec *ts);

extern "C" int __wrap_clock_gettime(clockid_t id, timespec *ts) {
    if (!Time.on || id != CLOCK_MONOTONIC) {
        return __real_clock_gettime(id, ts);
    }
    ts->tv_sec = static_cast<time_t>(Time.ns / 1000000000);
    ts->tv_nsec = static_cast<long>(Time.ns % 1000000000);
    return 0;
}

extern "C" int __real_ppoll(pollfd *fds, nfds_t n, const timespec *timeout, const sigset_t *mask);

extern "C" int __wrap_ppoll(pollfd *fds, nfds_t n, const timespec *timeout, const sigset_t *mask) {
    if (!Time.on) {
        return __real_ppoll(fds, n, timeout, mask);
    }
    // What is ready now wakes the wait at once, as it would have.
    const timespec now{0, 0};
    const int ready = __real_ppoll(fds, n, &now, mask);
    if (ready != 0 || timeout == nullptr) {
        return ready != 0 ? ready : __real_ppoll(fds, n, nullptr, mask);
    }
    // Nothing will come (the test's thread is the only one): the wait runs to
    // its timeout.
    Time.ns += static_cast<std::int64_t>(timeout->tv_sec) * 1000000000 + timeout->tv_nsec;
    ++Time.sleeps;
    return 0;
}

namespace {

// ---- The arithmetic ----------------------------------------------------------

struct FormatCase {
    const char *name;
    tcflag_t cflag;
    std::uint32_t bits;
};

std::ostream &operator<<(std::ostream &out, const FormatCase &c) {
    return out << c.name;
}

const FormatCase FormatCases[] = {
    {"8N1", CS8, 10},
    {"8N2", CS8 | CSTOPB, 11},
    {"8E1", CS8 | PARENB, 11},
    {"8O2", CS8 | PARENB | PARODD | CSTOPB, 12},
    {"7E1", CS7 | PARENB, 10},
    {"7N2", CS7 | CSTOPB, 10},
    {"6E1", CS6 | PARENB, 9},
    {"5N1", CS5, 7},
    // Flags that are not the character format change nothing.
    {"8N1 with CREAD, CLOCAL and CRTSCTS", CS8 | CREAD | CLOCAL | CRTSCTS, 10},
};

class CharacterFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(CharacterFormat, CountsStartDataParityAndStopBits) {
    EXPECT_EQ(posix::BitsPerCharacter(GetParam().cflag), GetParam().bits);
}

INSTANTIATE_TEST_SUITE_P(Formats, CharacterFormat, ::testing::ValuesIn(FormatCases),
                         [](const ::testing::TestParamInfo<FormatCase> &info) {
                             std::string name;
                             for (const char *c = info.param.name; *c != '\0'; ++c) {
                                 const bool keep = (*c >= '0' && *c <= '9') ||
                                                   (*c >= 'A' && *c <= 'Z') ||
                                                   (*c >= 'a' && *c <= 'z');
                                 name += keep ? *c : '_';
                             }
                             return name;
                         });

struct TimeCase {
    std::uint64_t characters;
    tcflag_t cflag;
    std::uint32_t baud;
    std::int64_t ns;
};

const TimeCase TimeCases[] = {
    // A full frame at 9600 bit/s: 2620 bits, rounded up to the nanosecond.
    {262, CS8, 9600, 272916667},
    {262, CS8 | CSTOPB, 19200, 150104167},
    {1000, CS8, 57600, 173611112},
    {1, CS8, 9600, 1041667},
    // Never less than a millisecond, also for an empty queue.
    {1, CS8, 115200, 1000000},
    {3, CS7 | PARENB, 4000000, 1000000},
    {0, CS8, 9600, 1000000},
    // An unknown speed counts as 9600 bit/s.
    {262, CS8, 0, 272916667},
    // Long queues on slow lines do not overflow.
    {4096, CS8 | PARENB | PARODD | CSTOPB, 50, 983040000000},
    {std::uint64_t{1} << 32, CS8, 50, 858993459200000000},
    {std::uint64_t{1} << 40, CS8, 50, 858993459200000000},
};

TEST(SendTime, IsTheQueuesBitsOverTheSpeed) {
    for (const TimeCase &c : TimeCases) {
        EXPECT_EQ(posix::SendTimeNs(c.characters, c.cflag, c.baud), c.ns)
            << c.characters << " characters, cflag " << c.cflag << ", " << c.baud << " bit/s";
    }
}

// ---- The wait, against a driver queue of the test's own ----------------------

HANDLE OpenCom1() {
    return platform::CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
}

class QueuedPort : public ::testing::Test {
  protected:
    void SetUp() override {
        Queue = DriverQueue{};
        Time = VirtualClock{};
        Time.on = true;
        Time.ns = 1000000 * NS_PER_MS; // the clock of a machine up for a while
        ASSERT_TRUE(pty.ok());
        setenv("VELLINK_COM1", pty.slave().c_str(), 1);
        // A descriptor of the test's own on the backend's side of the line,
        // opened before the backend makes the terminal exclusive.
        observer = open(pty.slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(observer, 0);
        port = OpenCom1();
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
    }

    void TearDown() override {
        Queue = DriverQueue{};
        Time = VirtualClock{};
        if (port != INVALID_HANDLE_VALUE) {
            platform::CloseHandle(port);
        }
        if (observer >= 0) {
            close(observer);
        }
    }

    void SetLine(DWORD baud, BYTE stopBits, DWORD writeMultiplier, DWORD writeConstant) {
        ASSERT_TRUE(vtest::SetFormat(port, baud, NOPARITY, stopBits));
        COMMTIMEOUTS t{0, 0, 100, writeMultiplier, writeConstant};
        ASSERT_TRUE(platform::SetCommTimeouts(port, &t));
    }

    // Arms the queue to report `characters` bytes when the write first asks.
    void Arm(long characters, double perSecond) {
        Queue = DriverQueue{};
        Queue.armed = true;
        Queue.characters = characters;
        Queue.perSecond = perSecond;
    }

    // A write, the virtual time it took and the times it slept.
    struct Timed {
        BOOL ok;
        DWORD written;
        std::int64_t ns;
        int sleeps;
    };

    Timed TimedWrite(const Bytes &bytes) {
        Timed r{FALSE, 12345, 0, 0};
        const std::int64_t start = Time.ns;
        const int sleeps = Time.sleeps;
        r.ok = platform::WriteFile(port, bytes.data(), static_cast<DWORD>(bytes.size()), &r.written,
                                   nullptr);
        r.ns = Time.ns - start;
        r.sleeps = Time.sleeps - sleeps;
        return r;
    }

    Pty pty;
    int observer = -1;
    HANDLE port = INVALID_HANDLE_VALUE;
};

Bytes Pattern(std::size_t count) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
    }
    return bytes;
}

TEST_F(QueuedPort, APseudoTerminalReportsAnEmptyQueueAndCostsOneLookPerWrite) {
    // What keeps the wait free on pseudo-terminals: the kernel reports
    // nothing queued even while the other end has read nothing.
    SetLine(9600, ONESTOPBIT, 1, 30000);
    const Bytes frame = Pattern(262);
    for (int i = 0; i < 5; ++i) {
        Queue.asked = 0;
        Queue.others = 0;
        const Timed w = TimedWrite(frame);
        EXPECT_TRUE(w.ok);
        EXPECT_EQ(w.written, frame.size());
        EXPECT_EQ(Queue.asked, 1) << "write " << i;
        EXPECT_EQ(Queue.others, 0) << "write " << i;
        EXPECT_EQ(w.sleeps, 0) << "write " << i;
        EXPECT_EQ(w.ns, 0) << "write " << i;
    }
    int queued = -1;
    EXPECT_EQ(__real_ioctl(observer, TIOCOUTQ, &queued), 0);
    EXPECT_EQ(queued, 0);
    EXPECT_EQ(pty.Receive(5 * frame.size()).size(), 5 * frame.size());

    // Nothing written, nothing to wait for.
    Queue.asked = 0;
    EXPECT_TRUE(platform::WriteFile(port, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(Queue.asked, 0);
}

struct DrainCase {
    const char *name;
    DWORD baud;
    BYTE stopBits;
    std::uint32_t bitsPerCharacter;
    std::size_t bytes;
    DWORD writeMultiplier;
    DWORD writeConstant;
};

std::ostream &operator<<(std::ostream &out, const DrainCase &c) {
    return out << c.name;
}

const DrainCase DrainCases[] = {
    // The library's own write timeouts, and a full frame at 9600 8N1.
    {"FullFrameAt9600", 9600, ONESTOPBIT, 10, 262, 1, 30000},
    // Another speed and format, and no write timeouts at all: the wait
    // still ends when the queue is empty.
    {"LongWriteAt57600TwoStopBitsWithoutDeadline", 57600, TWOSTOPBITS, 11, 1000, 0, 0},
};

class Draining : public QueuedPort, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(Draining, TheWriteEndsWhenTheQueueHasEmptiedAndSleepsMeanwhile) {
    const DrainCase &c = GetParam();
    SetLine(c.baud, c.stopBits, c.writeMultiplier, c.writeConstant);
    const double perSecond = static_cast<double>(c.baud) / c.bitsPerCharacter;
    // The time the bytes take on the line, to the nanosecond.
    const std::int64_t lineNs =
        static_cast<std::int64_t>(static_cast<double>(c.bytes) * 1e9 / perSecond);
    Arm(static_cast<long>(c.bytes), perSecond);
    const Bytes bytes = Pattern(c.bytes);
    const Timed w = TimedWrite(bytes);
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.written, bytes.size());
    // Not before the bytes have left, and no later than one rounding of the
    // sleep for them: a sleep for the wrong speed or format shows here.
    EXPECT_GE(w.ns, lineNs) << "did not wait for the bytes to leave";
    EXPECT_LE(w.ns, lineNs + NS_PER_MS) << "slept for the wrong speed or format";
    // One sleep for the queue and a look to see it empty: not a poll loop.
    EXPECT_EQ(w.sleeps, 1);
    EXPECT_EQ(Queue.asked, 2);
    EXPECT_EQ(pty.Receive(bytes.size()), bytes);

    // The queue is empty now: the next write looks once and is done.
    Queue.asked = 0;
    const Timed next = TimedWrite({0x06});
    EXPECT_EQ(next.written, 1u);
    EXPECT_EQ(Queue.asked, 1);
    EXPECT_EQ(next.sleeps, 0);
    EXPECT_EQ(next.ns, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Draining, ::testing::ValuesIn(DrainCases),
                         [](const ::testing::TestParamInfo<DrainCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(QueuedPort, AQueueHeldByFlowControlEndsTheWriteAtItsDeadline) {
    SetLine(9600, ONESTOPBIT, 0, 150);
    Arm(262, 0.0);
    const Bytes frame = Pattern(262);
    const Timed w = TimedWrite(frame);
    // The kernel has every byte: they count as written.
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.written, frame.size());
    // The first sleep, for the whole frame, is cut at the deadline, and a
    // look after it ends the wait there.
    EXPECT_EQ(w.ns, 150 * NS_PER_MS);
    EXPECT_EQ(w.sleeps, 1);
    EXPECT_EQ(Queue.asked, 2);
}

TEST_F(QueuedPort, BytesStillQueuedAtTheDeadlineAreUnsentOutputForTxClear) {
    SetLine(9600, ONESTOPBIT, 1, 1000);
    // The other end reads nothing for now: part of the filler stays in the
    // line's own buffers, where a TX clear can still reach it.
    const Bytes filler = Pattern(8192);
    ASSERT_EQ(TimedWrite(filler).written, filler.size());

    // A frame that the driver does not get out before its deadline.
    COMMTIMEOUTS t{0, 0, 100, 0, 100};
    ASSERT_TRUE(platform::SetCommTimeouts(port, &t));
    Arm(12, 0.0);
    const Bytes frame = {0x02, 0x00, 0x06, 0x03, 'E', 'V', 'E', 'N', 'T', '?', 0x03, 0x75};
    const Timed w = TimedWrite(frame);
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.written, frame.size());
    Queue.armed = false;

    // The sender's next step discards unsent output: this time there is some.
    EXPECT_TRUE(platform::PurgeComm(port, PURGE_TXCLEAR));
    // A write that completes is kept whole again.
    const Bytes ack = {0x06};
    EXPECT_EQ(TimedWrite(ack).written, 1u);
    EXPECT_TRUE(platform::PurgeComm(port, PURGE_TXCLEAR));

    const Bytes got = pty.Drain(100);
    EXPECT_LT(got.size(), filler.size() + frame.size() + ack.size());
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), 0x06);
}

TEST_F(QueuedPort, AQueueThatCannotBeReadEndsTheWaitAtOnce) {
    SetLine(9600, ONESTOPBIT, 1, 30000);
    Arm(262, 0.0);
    Queue.fail = true;
    const Bytes frame = Pattern(262);
    const Timed w = TimedWrite(frame);
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.written, frame.size());
    EXPECT_EQ(Queue.asked, 1);
    EXPECT_EQ(w.sleeps, 0);
    EXPECT_EQ(w.ns, 0);
    // Nothing is known to be pending, so a TX clear keeps the bytes.
    EXPECT_TRUE(platform::PurgeComm(port, PURGE_TXCLEAR));
    EXPECT_EQ(pty.Receive(frame.size()), frame);
}

} // namespace

// The Linux backend through the platform operations, on pseudo-terminals.
//
// Besides the backend's handle, each test keeps a second descriptor of its own
// on the slave (the observer): it never reads, but shows the terminal's
// settings and how many received bytes wait in its input queue.
//
// The binary counts the backend's waits (wait_count.h): a wait that ran to
// its timeout shows apart from one that something ended. Those counts, and
// lower bounds the code guarantees (ppoll never returns before its timeout),
// are what the tests check of time; an upper bound on a wall-clock figure is
// there only as a hang guard, thirty times the wait it bounds, never as a
// speed claim.
#include "line_format.h"
#include "platform/platform.h"
#include "pty.h"
#include "wait_count.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <numeric>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace platform;
using vtest::AwaitFirstWait;
using vtest::Bytes;
using vtest::Clock;
using vtest::ElapsedMs;
using vtest::ExpectNoHang;
using vtest::Pty;
using vtest::ResetWaits;
using vtest::Waited;
using vtest::WaitsSoFar;

namespace {

constexpr DWORD MAXDWORD_VALUE = 0xffffffffu;

int OpenFdCount() {
    DIR *dir = opendir("/proc/self/fd");
    int count = 0;
    if (dir != nullptr) {
        while (readdir(dir) != nullptr) {
            ++count;
        }
        closedir(dir);
    }
    return count;
}

int Queued(int fd) {
    int count = -1;
    ioctl(fd, FIONREAD, &count);
    return count;
}

// The master's bytes reach the slave's input queue a moment after the write.
bool WaitQueued(int fd, int count) {
    const auto start = Clock::now();
    while (Queued(fd) < count) {
        if (ElapsedMs(start) > 30000) { // hang guard
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

HANDLE OpenName(const char *name) {
    return platform::CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
}

Bytes Range(int first, int count) {
    Bytes bytes(static_cast<std::size_t>(count));
    std::iota(bytes.begin(), bytes.end(), static_cast<std::uint8_t>(first));
    return bytes;
}

class PosixPort : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        setenv("VELLINK_COM1", pty.slave().c_str(), 1);
        unsetenv("VELLINK_COM2");
        observer = open(pty.slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(observer, 0);
    }

    void TearDown() override {
        if (port != INVALID_HANDLE_VALUE) {
            platform::CloseHandle(port);
        }
        if (observer >= 0) {
            close(observer);
        }
    }

    // A peer thread that does `act` to the line 150 ms after the call under
    // test has begun its wait: the call meets it inside the wait, however
    // late the machine runs either thread.
    template <typename Act> static std::thread ActWhileWaiting(Act act) {
        return std::thread([act] {
            AwaitFirstWait();
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            act();
        });
    }
    void OpenPort() {
        port = OpenName("COM1");
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
    }

    void ClosePort() {
        EXPECT_TRUE(platform::CloseHandle(port));
        port = INVALID_HANDLE_VALUE;
    }

    void SetTimeouts(DWORD interval, DWORD multiplier, DWORD constant, DWORD writeMultiplier = 0,
                     DWORD writeConstant = 2000) {
        COMMTIMEOUTS t{interval, multiplier, constant, writeMultiplier, writeConstant};
        ASSERT_TRUE(platform::SetCommTimeouts(port, &t));
    }

    Bytes Read(DWORD count) {
        Bytes bytes(count);
        DWORD got = 12345;
        EXPECT_TRUE(platform::ReadFile(port, bytes.data(), count, &got, nullptr));
        bytes.resize(std::min<DWORD>(got, count));
        return bytes;
    }

    DWORD Write(const Bytes &bytes) {
        DWORD written = 12345;
        EXPECT_TRUE(platform::WriteFile(port, bytes.data(), static_cast<DWORD>(bytes.size()),
                                        &written, nullptr));
        return written;
    }

    termios Observed() {
        termios t{};
        EXPECT_EQ(tcgetattr(observer, &t), 0);
        return t;
    }

    Pty pty;
    int observer = -1;
    HANDLE port = INVALID_HANDLE_VALUE;
};

// ---- Names and opening ---------------------------------------------------

TEST_F(PosixPort, NamesOtherThanComNumbersAndDevicePathsAreRefused) {
    setenv("VELLINK_COM3", pty.slave().c_str(), 1);
    setenv("VELLINK_com1", pty.slave().c_str(), 1);
    const char *names[] = {"com1", "Com1",  "",      "COM1 ",  " COM1",       "COM0",
                           "COM",  "COM2x", "COM01", "COM257", "\\\\.\\COM1", "dev/ttyS0"};
    for (const char *name : names) {
        SCOPED_TRACE(std::string("name \"") + name + "\"");
        const HANDLE handle = OpenName(name);
        EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
        if (handle != INVALID_HANDLE_VALUE) {
            platform::CloseHandle(handle);
        }
    }
    EXPECT_EQ(OpenName(nullptr), INVALID_HANDLE_VALUE);
    unsetenv("VELLINK_com1");
    // Only COM1 and COM2 follow a variable: COM3 is the driver's third port.
    if (access("/dev/ttyS2", F_OK) != 0) {
        EXPECT_EQ(OpenName("COM3"), INVALID_HANDLE_VALUE);
    }
    unsetenv("VELLINK_COM3");
    // A device path opens the device itself, as COM1 does through the variable.
    const HANDLE byPath = OpenName(pty.slave().c_str());
    ASSERT_NE(byPath, INVALID_HANDLE_VALUE);
    // The same device again is refused while it is open, by whatever name.
    EXPECT_EQ(OpenName("COM1"), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(platform::CloseHandle(byPath));
    OpenPort();
}

TEST_F(PosixPort, OnlyAnExistingDeviceIsOpened) {
    const HANDLE handle = platform::CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                2 /* CREATE_ALWAYS */, 0, nullptr);
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    if (handle != INVALID_HANDLE_VALUE) {
        platform::CloseHandle(handle);
    }
}

// Sends one byte from the handle and checks on which line it came out.
void ExpectRoute(HANDLE handle, Pty &to, Pty &notTo, std::uint8_t byte) {
    DWORD written = 0;
    ASSERT_TRUE(platform::WriteFile(handle, &byte, 1, &written, nullptr));
    ASSERT_EQ(written, 1u);
    EXPECT_EQ(to.Receive(1), Bytes{byte});
    EXPECT_TRUE(notTo.Drain(50).empty());
}

TEST_F(PosixPort, TheEnvironmentIsReadAtEachOpen) {
    Pty other;
    ASSERT_TRUE(other.ok());
    OpenPort();
    ExpectRoute(port, pty, other, 'a');
    ClosePort();

    setenv("VELLINK_COM1", other.slave().c_str(), 1);
    OpenPort();
    ExpectRoute(port, other, pty, 'b');

    // COM2 has a variable of its own; both ports may be open together.
    setenv("VELLINK_COM2", pty.slave().c_str(), 1);
    const HANDLE second = OpenName("COM2");
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_NE(second, port);
    ExpectRoute(second, pty, other, 'c');
    ExpectRoute(port, other, pty, 'd');
    EXPECT_TRUE(platform::CloseHandle(second));
}

TEST_F(PosixPort, WhatIsNotAFreeTerminalIsRefusedWithoutLeakingDescriptors) {
    const int before = OpenFdCount();
    const char *paths[] = {"/dev/null", "/nonexistent/vellink-tty", "/", "/proc/self/status"};
    for (const char *path : paths) {
        SCOPED_TRACE(path);
        setenv("VELLINK_COM1", path, 1);
        EXPECT_EQ(OpenName("COM1"), INVALID_HANDLE_VALUE);
    }
    setenv("VELLINK_COM1", pty.slave().c_str(), 1);
    OpenPort();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(OpenName("COM1"), INVALID_HANDLE_VALUE);
    }
    ClosePort();
    for (int i = 0; i < 20; ++i) {
        OpenPort();
        ClosePort();
    }
    EXPECT_EQ(OpenFdCount(), before);
}

// 0: the child opened the port; 1: it was refused.
int OpenInChild() {
    const pid_t pid = fork();
    if (pid == 0) {
        const HANDLE handle = OpenName("COM1");
        if (handle == INVALID_HANDLE_VALUE) {
            _exit(1);
        }
        platform::CloseHandle(handle);
        _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

TEST_F(PosixPort, APortInUseIsRefusedUntilItIsClosed) {
    OpenPort();
    // A second open in this process has its own open file description, and
    // so cannot share the lock of the first.
    EXPECT_EQ(OpenName("COM1"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenInChild(), 1);
    ClosePort();
    EXPECT_EQ(OpenInChild(), 0);
    OpenPort();
}

TEST_F(PosixPort, APseudoTerminalIsKeptByTheLockAloneNotByTheTerminalsFlag) {
    // The flag would belong to the terminal, which outlives every process
    // that opens its slave: the lock, which ends with the descriptor, keeps
    // the port instead (APortInUseIsRefusedUntilItIsClosed).
    OpenPort();
    int exclusive = 0;
    ASSERT_EQ(ioctl(observer, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    ClosePort();
    ASSERT_EQ(ioctl(observer, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    const int fd = open(pty.slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd >= 0) {
        close(fd);
    }
}

TEST(PosixPorts, AFullTableRefusesCleanlyAndClosingMakesRoom) {
    // Each port takes a pseudo-terminal's two descriptors here and three in
    // the backend, for some 270 ports.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 2048 && files.rlim_max > files.rlim_cur) {
        files.rlim_cur = files.rlim_max < 2048 ? files.rlim_max : 2048;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur < 2048) {
        GTEST_SKIP() << "fewer than 2048 descriptors allowed";
    }
    std::vector<std::unique_ptr<Pty>> lines;
    std::vector<HANDLE> handles;
    int before = 0;
    HANDLE refused = nullptr;
    while (handles.size() < 300) {
        lines.push_back(std::make_unique<Pty>());
        ASSERT_TRUE(lines.back()->ok());
        setenv("VELLINK_COM1", lines.back()->slave().c_str(), 1);
        before = OpenFdCount();
        refused = OpenName("COM1");
        if (refused == INVALID_HANDLE_VALUE) {
            break;
        }
        EXPECT_EQ(std::count(handles.begin(), handles.end(), refused), 0);
        handles.push_back(refused);
    }
    ASSERT_EQ(refused, INVALID_HANDLE_VALUE) << "no limit below 300 ports";
    // Room for every session the library can hold and the default one.
    EXPECT_GE(handles.size(), 257u);
    EXPECT_EQ(OpenFdCount(), before);
    EXPECT_TRUE(platform::CloseHandle(handles[1]));
    const HANDLE again = OpenName("COM1");
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    handles[1] = again;
    for (HANDLE handle : handles) {
        EXPECT_TRUE(platform::CloseHandle(handle));
    }
    unsetenv("VELLINK_COM1");
}

// ---- Handles ---------------------------------------------------------------

void ExpectEveryOperationFails(HANDLE handle) {
    EXPECT_FALSE(platform::CloseHandle(handle));
    EXPECT_FALSE(platform::SetCommMask(handle, EV_ERR));
    EXPECT_FALSE(platform::SetupComm(handle, 4096, 4096));
    EXPECT_FALSE(platform::PurgeComm(handle, PURGE_RXCLEAR));
    EXPECT_FALSE(platform::PurgeComm(handle, PURGE_TXCLEAR));
    COMMTIMEOUTS timeouts{1, 2, 3, 4, 5};
    EXPECT_FALSE(platform::GetCommTimeouts(handle, &timeouts));
    EXPECT_FALSE(platform::SetCommTimeouts(handle, &timeouts));
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = 9600;
    dcb.ByteSize = 8;
    EXPECT_FALSE(platform::GetCommState(handle, &dcb));
    EXPECT_FALSE(platform::SetCommState(handle, &dcb));
    std::uint8_t buffer[4] = {1, 2, 3, 4};
    DWORD count = 77;
    EXPECT_FALSE(platform::ReadFile(handle, buffer, 4, &count, nullptr));
    EXPECT_EQ(count, 0u);
    count = 77;
    EXPECT_FALSE(platform::WriteFile(handle, buffer, 4, &count, nullptr));
    EXPECT_EQ(count, 0u);
    DWORD errors = 77;
    EXPECT_FALSE(platform::ClearCommError(handle, &errors, nullptr));
    EXPECT_EQ(errors, 0u);
}

TEST_F(PosixPort, EveryOperationFailsOnAHandleThatIsNotOpen) {
    OpenPort();
    const HANDLE closed = port;
    ClosePort();
    // The new port takes the freed place in the table; the old handle must
    // not reach it.
    OpenPort();
    EXPECT_NE(port, closed);
    const HANDLE handles[] = {INVALID_HANDLE_VALUE,
                              nullptr,
                              closed,
                              reinterpret_cast<HANDLE>(std::uintptr_t{0x100}),
                              reinterpret_cast<HANDLE>(std::uintptr_t{0x1ff}),
                              reinterpret_cast<HANDLE>(std::uintptr_t{0x7fffff01})};
    for (HANDLE handle : handles) {
        SCOPED_TRACE(reinterpret_cast<std::uintptr_t>(handle));
        ExpectEveryOperationFails(handle);
    }
    // The open port was not disturbed by any of it.
    EXPECT_TRUE(platform::SetCommMask(port, EV_ERR));
    EXPECT_TRUE(platform::SetupComm(port, 4096, 4096));
    EXPECT_TRUE(
        platform::PurgeComm(port, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR));
    SetTimeouts(0, 0, 1000);
    pty.Send({0x42});
    EXPECT_EQ(Read(1), Bytes{0x42});
}

TEST_F(PosixPort, TimeoutsStartAtZeroAndBelongToEachHandle) {
    Pty other;
    ASSERT_TRUE(other.ok());
    setenv("VELLINK_COM2", other.slave().c_str(), 1);
    OpenPort();
    const HANDLE second = OpenName("COM2");
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    COMMTIMEOUTS read{9, 9, 9, 9, 9};
    ASSERT_TRUE(platform::GetCommTimeouts(port, &read));
    const COMMTIMEOUTS zero{};
    EXPECT_EQ(std::memcmp(&read, &zero, sizeof read), 0);

    COMMTIMEOUTS first{1, 2, 3, 4, 5};
    COMMTIMEOUTS other2{10, 20, 30, 40, 50};
    ASSERT_TRUE(platform::SetCommTimeouts(port, &first));
    ASSERT_TRUE(platform::SetCommTimeouts(second, &other2));
    ASSERT_TRUE(platform::GetCommTimeouts(port, &read));
    EXPECT_EQ(std::memcmp(&read, &first, sizeof read), 0);
    ASSERT_TRUE(platform::GetCommTimeouts(second, &read));
    EXPECT_EQ(std::memcmp(&read, &other2, sizeof read), 0);

    // Every read field at its maximum means nothing and is refused.
    COMMTIMEOUTS meaningless{MAXDWORD_VALUE, MAXDWORD_VALUE, MAXDWORD_VALUE, 0, 0};
    EXPECT_FALSE(platform::SetCommTimeouts(port, &meaningless));
    ASSERT_TRUE(platform::GetCommTimeouts(port, &read));
    EXPECT_EQ(std::memcmp(&read, &first, sizeof read), 0);
    EXPECT_TRUE(platform::CloseHandle(second));
}

// ---- Read timeouts ---------------------------------------------------------

struct ReadCase {
    const char *name;
    DWORD ask;
    DWORD interval;
    DWORD multiplier;
    DWORD constant;
    int waiting; // bytes already on the line before the read
    long atLeastMs;
    int waits;    // waits (ppoll calls) the read makes
    int timedOut; // of them, the ones that ran to their timeout
};

void PrintTo(const ReadCase &c, std::ostream *out) {
    *out << c.name;
}

class ReadTimeouts : public PosixPort, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadTimeouts, ReturnWhenTheBytesAreInOrTheTimeIsUp) {
    const ReadCase &c = GetParam();
    OpenPort();
    SetTimeouts(c.interval, c.multiplier, c.constant);
    const Bytes waiting = Range(0x30, c.waiting);
    if (c.waiting > 0) {
        ASSERT_TRUE(pty.Send(waiting));
        ASSERT_TRUE(WaitQueued(observer, c.waiting));
    }
    ResetWaits();
    const auto start = Clock::now();
    const Bytes got = Read(c.ask);
    const long elapsed = ElapsedMs(start);
    const Waited w = WaitsSoFar();
    EXPECT_EQ(got, Bytes(waiting.begin(), waiting.begin() + std::min<int>(c.waiting, c.ask)));
    EXPECT_GE(elapsed, c.atLeastMs);
    // Slept through to the deadline (or took the bytes at once), not a loop.
    EXPECT_EQ(w.calls, c.waits);
    EXPECT_EQ(w.timedOut, c.timedOut);
    ExpectNoHang(elapsed, c.atLeastMs);
}

// n x multiplier + constant bounds a read; bytes already there end it at once
// (no wait at all, whatever the timeouts). A short count sleeps once for the
// rest at the line's rate, then waits out the deadline.
const ReadCase ReadCases[] = {
    {"ConstantAlone", 1, 0, 0, 100, 0, 100, 1, 1},
    {"MultiplierPerByteAsked", 10, 0, 20, 50, 0, 250, 1, 1},
    {"ReplyTimeoutZeroWaitsOneMillisecondPerByte", 1, 0, 1, 0, 0, 1, 1, 1},
    {"ShortCountAtTheDeadline", 10, 0, 0, 150, 4, 150, 2, 2},
    {"BytesAlreadyThereEndTheReadAtOnce", 5, 0, 0, 5000, 5, 0, 0, 0},
    {"IntervalEndsAReadThatPauses", 10, 50, 0, 3000, 3, 50, 1, 1},
    {"MaximalIntervalTakesWhatIsThere", 4, MAXDWORD_VALUE, 0, 0, 2, 0, 1, 1},
    {"MaximalIntervalWithNothingThere", 4, MAXDWORD_VALUE, 0, 0, 0, 0, 1, 1},
    {"FirstByteEndsTheWait", 8, MAXDWORD_VALUE, MAXDWORD_VALUE, 3000, 3, 0, 0, 0},
    {"FirstByteWaitTimesOut", 8, MAXDWORD_VALUE, MAXDWORD_VALUE, 100, 0, 100, 1, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReadTimeouts, ::testing::ValuesIn(ReadCases),
                         [](const ::testing::TestParamInfo<ReadCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(PosixPort, AByteArrivingDuringTheWaitIsTakenAtOnce) {
    OpenPort();
    SetTimeouts(0, 0, 5000);
    ResetWaits();
    const auto start = Clock::now();
    std::thread peer = ActWhileWaiting([this] { pty.Send({0x42}); });
    const Bytes got = Read(1);
    const long elapsed = ElapsedMs(start);
    peer.join();
    EXPECT_EQ(got, Bytes{0x42});
    EXPECT_GE(elapsed, 150); // it cannot have come before it was sent
    // The byte ended the one wait, not the five seconds of the deadline.
    EXPECT_EQ(WaitsSoFar().calls, 1);
    EXPECT_EQ(WaitsSoFar().timedOut, 0);
}

TEST_F(PosixPort, WithoutTimeoutsAReadWaitsForEveryByte) {
    OpenPort();
    SetTimeouts(0, 0, 0);
    std::atomic<bool> returned{false};
    const auto start = Clock::now();
    std::thread peer([this, &returned] {
        pty.Send({1, 2});
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        pty.Send({3, 4});
        // Should the read never return, hanging up ends it.
        for (int i = 0; i < 500 && !returned; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!returned) {
            pty.CloseMaster();
        }
    });
    const Bytes got = Read(4);
    returned = true;
    const long elapsed = ElapsedMs(start);
    peer.join();
    EXPECT_EQ(got, (Bytes{1, 2, 3, 4}));
    EXPECT_GE(elapsed, 150);
}

// Under the library's timeouts a read whose first bytes are in sleeps for the
// time the rest take at the line's rate. Whatever pace the bytes really come
// at, every one is read, and a rest that never comes ends the read at its
// deadline with the bytes that did.
struct PaceCase {
    const char *label;
    std::vector<Bytes> pieces; // sent one after another, gapMs apart
    int gapMs;
    DWORD asked;
    Bytes expected;
};

class PosixPace : public PosixPort, public ::testing::WithParamInterface<PaceCase> {};

TEST_P(PosixPace, EveryByteIsReadWhateverItsPace) {
    const PaceCase &c = GetParam();
    OpenPort();
    ASSERT_TRUE(vtest::SetFormat(port, CBR_115200, NOPARITY, ONESTOPBIT));
    SetTimeouts(0, 1, 300);
    std::thread peer([this, &c] {
        for (const Bytes &piece : c.pieces) {
            pty.Send(piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(c.gapMs));
        }
    });
    const auto start = Clock::now();
    const Bytes got = Read(c.asked);
    const long elapsed = ElapsedMs(start);
    peer.join();
    EXPECT_EQ(got, c.expected);
    if (got.size() < c.asked) {
        EXPECT_GE(elapsed, static_cast<long>(300 + c.asked)) << "ended before its deadline";
    }
}

Bytes Ones(std::size_t n) {
    return Bytes(n, 0x31);
}

INSTANTIATE_TEST_SUITE_P(
    Paces, PosixPace,
    ::testing::Values(
        PaceCase{"AtOnce", {Ones(256)}, 0, 256, Ones(256)},
        PaceCase{"TwoPieces", {Ones(10), Ones(246)}, 5, 256, Ones(256)},
        PaceCase{"SlowerThanTheLine", {Ones(1), Ones(1), Ones(1), Ones(1)}, 20, 4, Ones(4)},
        PaceCase{"TheRestNeverComes", {Ones(2)}, 0, 4, Ones(2)}),
    [](const ::testing::TestParamInfo<PaceCase> &info) { return std::string(info.param.label); });

// A line that hands its bytes over in groups (a receiver's FIFO, a USB
// adapter, a device server): the sleep for the rest of a read comes up
// short, and the next group arrives while the read waits for it. The read
// ends with that group, not a second sleep later.
TEST_F(PosixPort, APacedReadEndsWhenTheLastGroupArrives) {
    OpenPort();
    ASSERT_TRUE(vtest::SetFormat(port, CBR_115200, NOPARITY, ONESTOPBIT));
    SetTimeouts(0, 1, 300);
    ASSERT_TRUE(pty.Send(Ones(8)));
    ASSERT_TRUE(WaitQueued(observer, 8));
    ResetWaits();
    // Before the sleep for the 32 bytes due, and before the wait after it:
    // a group of 16 each time.
    vtest::BeforeWait = [this](int call) {
        if (call <= 2) {
            pty.Send(Ones(16));
            WaitQueued(observer, 16);
        }
    };
    const Bytes got = Read(40);
    vtest::BeforeWait = nullptr;
    EXPECT_EQ(got, Ones(40));
    EXPECT_EQ(WaitsSoFar().calls, 2);
    EXPECT_EQ(WaitsSoFar().timedOut, 1) << "slept again for bytes that were there";
}

// ---- Transparency ----------------------------------------------------------

TEST_F(PosixPort, EveryByteValuePassesUnchangedBothWays) {
    // The port starts as a fresh terminal has it: canonical input, echo,
    // XON/XOFF and CR/LF translation all on.
    OpenPort();
    SetTimeouts(0, 0, 2000, 0, 2000);
    Bytes payload = Range(0, 256);
    const Bytes special = {0x0d, 0x0a, 0x0a, 0x0d, 0x11, 0x13, 0x13, 0x11, 0x00, 0xff, 0xff,
                           0x00, 0x7f, 0x03, 0x04, 0x1a, 0x1c, 0x15, 0x16, 0x17, 0x12, 0x0d};
    payload.insert(payload.end(), special.begin(), special.end());
    const Bytes all = Range(0, 256);
    payload.insert(payload.end(), all.rbegin(), all.rend());

    struct Format {
        BYTE parity;
        BYTE stopBits;
    };
    const Format formats[] = {{NOPARITY, ONESTOPBIT},    {EVENPARITY, ONESTOPBIT},
                              {ODDPARITY, ONESTOPBIT},   {NOPARITY, TWOSTOPBITS},
                              {EVENPARITY, TWOSTOPBITS}, {ODDPARITY, TWOSTOPBITS}};
    for (const Format &format : formats) {
        SCOPED_TRACE(testing::Message()
                     << "parity " << int(format.parity) << ", stop bits " << int(format.stopBits));
        ASSERT_TRUE(vtest::SetFormat(port, CBR_115200, format.parity, format.stopBits));

        ASSERT_TRUE(pty.Send(payload));
        EXPECT_EQ(Read(static_cast<DWORD>(payload.size())), payload);
        EXPECT_TRUE(pty.Drain(50).empty()) << "input was echoed";

        EXPECT_EQ(Write(payload), payload.size());
        EXPECT_EQ(pty.Receive(payload.size()), payload);
        EXPECT_TRUE(pty.Drain(50).empty());
    }
}

// ---- Purging ---------------------------------------------------------------

TEST_F(PosixPort, RxClearDropsTheUnreadInput) {
    OpenPort();
    SetTimeouts(0, 0, 100);
    ASSERT_TRUE(pty.Send(Range(1, 10)));
    ASSERT_TRUE(WaitQueued(observer, 10));
    EXPECT_EQ(Read(1), Bytes{1});
    EXPECT_TRUE(platform::PurgeComm(port, PURGE_RXCLEAR));
    EXPECT_EQ(Queued(observer), 0);
    EXPECT_TRUE(Read(5).empty());
    ASSERT_TRUE(pty.Send({0x55}));
    EXPECT_EQ(Read(1), Bytes{0x55});
}

TEST_F(PosixPort, TxClearAfterACompletedWriteKeepsItsBytes) {
    OpenPort();
    SetTimeouts(0, 0, 100, 1, 1000);
    // The other end has not been reading for a while: more has been written
    // than its input buffer holds, so the rest waits in the line's queue.
    Bytes filler(8192);
    for (std::size_t i = 0; i < filler.size(); ++i) {
        filler[i] = static_cast<std::uint8_t>(i * 7);
    }
    EXPECT_EQ(Write(filler), filler.size());
    // The receiver acknowledges a block, then the sender starts its next one
    // by discarding output and input: the acknowledgement must still arrive.
    EXPECT_EQ(Write({0x06}), 1u);
    EXPECT_TRUE(platform::PurgeComm(port, PURGE_TXCLEAR));
    EXPECT_TRUE(platform::PurgeComm(port, PURGE_RXCLEAR));
    const Bytes frame = {0x02, 0x00, 0x06, 0x03, 'E', 'V', 'E', 'N', 'T', '?', 0x03, 0x75};
    EXPECT_EQ(Write(frame), frame.size());
    EXPECT_TRUE(
        platform::PurgeComm(port, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR));
    Bytes expected = filler;
    expected.push_back(0x06);
    expected.insert(expected.end(), frame.begin(), frame.end());
    EXPECT_EQ(pty.Receive(expected.size()), expected);
}

TEST_F(PosixPort, AWriteNobodyTakesEndsShortAtItsDeadline) {
    OpenPort();
    SetTimeouts(0, 0, 100, 0, 200);
    const Bytes big(1 << 20, 0x5a);
    DWORD written = 0;
    ResetWaits();
    const auto start = Clock::now();
    EXPECT_TRUE(
        platform::WriteFile(port, big.data(), static_cast<DWORD>(big.size()), &written, nullptr));
    const long elapsed = ElapsedMs(start);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, big.size());
    EXPECT_GE(elapsed, 200);
    // A wait for room until the deadline, not a loop: the line's buffers
    // may make room once more as the terminal moves what it holds along.
    EXPECT_GE(WaitsSoFar().calls, 1);
    EXPECT_LE(WaitsSoFar().calls, 3) << "waited in a loop";
    ExpectNoHang(elapsed, 200);

    // What the line had taken but not delivered goes with TX clear now.
    EXPECT_TRUE(platform::PurgeComm(port, PURGE_TXCLEAR));
    const Bytes left = pty.Drain(100);
    EXPECT_LT(left.size(), written);
    // The line works on, and a completed write is kept whole again.
    EXPECT_EQ(Write({1, 2, 3}), 3u);
    EXPECT_TRUE(platform::PurgeComm(port, PURGE_TXCLEAR));
    EXPECT_EQ(pty.Receive(3), (Bytes{1, 2, 3}));
}

// ---- Hang-up ---------------------------------------------------------------

TEST_F(PosixPort, AfterAHangUpReadsAndWritesFailPromptly) {
    OpenPort();
    pty.CloseMaster();
    const COMMTIMEOUTS cases[] = {{0, 0, 0, 0, 0},
                                  {0, 0, 5000, 0, 5000},
                                  {0, 1, 3000, 1, 30000},
                                  {50, 0, 5000, 0, 0},
                                  {MAXDWORD_VALUE, 0, 0, 0, 0},
                                  {MAXDWORD_VALUE, MAXDWORD_VALUE, 5000, 0, 0}};
    for (COMMTIMEOUTS timeouts : cases) {
        SCOPED_TRACE(testing::Message()
                     << timeouts.ReadIntervalTimeout << "/" << timeouts.ReadTotalTimeoutMultiplier
                     << "/" << timeouts.ReadTotalTimeoutConstant);
        ASSERT_TRUE(platform::SetCommTimeouts(port, &timeouts));
        std::uint8_t buffer[16] = {};
        DWORD count = 77;
        // Promptly: no wait runs to its timeout, and at most one is made.
        ResetWaits();
        EXPECT_FALSE(platform::ReadFile(port, buffer, sizeof buffer, &count, nullptr));
        EXPECT_EQ(count, 0u);
        EXPECT_LE(WaitsSoFar().calls, 1);
        EXPECT_EQ(WaitsSoFar().timedOut, 0);
        count = 77;
        ResetWaits();
        EXPECT_FALSE(platform::WriteFile(port, buffer, sizeof buffer, &count, nullptr));
        EXPECT_EQ(count, 0u);
        EXPECT_LE(WaitsSoFar().calls, 1);
        EXPECT_EQ(WaitsSoFar().timedOut, 0);
    }
    ClosePort();
}

TEST_F(PosixPort, AHangUpEndsAReadThatIsWaiting) {
    OpenPort();
    SetTimeouts(0, 0, 10000);
    ResetWaits();
    const auto start = Clock::now();
    std::thread peer = ActWhileWaiting([this] { pty.CloseMaster(); });
    std::uint8_t buffer[4] = {};
    DWORD count = 77;
    EXPECT_FALSE(platform::ReadFile(port, buffer, sizeof buffer, &count, nullptr));
    const long elapsed = ElapsedMs(start);
    peer.join();
    EXPECT_EQ(count, 0u);
    EXPECT_GE(elapsed, 150);
    // The hang-up ended the one wait, not the ten seconds of the deadline.
    EXPECT_EQ(WaitsSoFar().calls, 1);
    EXPECT_EQ(WaitsSoFar().timedOut, 0);
}

TEST_F(PosixPort, AHangUpEndsAWriteThatIsWaitingForRoom) {
    OpenPort();
    SetTimeouts(0, 0, 0, 0, 0); // no write deadline: only the hang-up can end it
    const Bytes big(1 << 20, 0xa5);
    ResetWaits();
    const auto start = Clock::now();
    std::thread peer = ActWhileWaiting([this] { pty.CloseMaster(); });
    DWORD written = 0;
    EXPECT_FALSE(
        platform::WriteFile(port, big.data(), static_cast<DWORD>(big.size()), &written, nullptr));
    const long elapsed = ElapsedMs(start);
    peer.join();
    EXPECT_LT(written, big.size());
    EXPECT_GE(elapsed, 150);
    // Waits for room, which the hang-up ended: at least one, and no loop
    // (the line's buffers may make room once more as the terminal moves what
    // it holds along, later on a loaded machine).
    EXPECT_GE(WaitsSoFar().calls, 1);
    EXPECT_LE(WaitsSoFar().calls, 3) << "waited in a loop";
    EXPECT_EQ(WaitsSoFar().timedOut, 0);
}

// ---- Line settings ---------------------------------------------------------

TEST_F(PosixPort, TheLineRecordShowsTheTerminalsSettings) {
    for (const bool handshake : {false, true}) {
        SCOPED_TRACE(handshake ? "with CRTSCTS" : "without CRTSCTS");
        // The port's owner has set its speed and flow control beforehand.
        termios before = Observed();
        cfsetospeed(&before, B19200);
        cfsetispeed(&before, B19200);
        before.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
        if (handshake) {
            before.c_cflag |= CRTSCTS;
        } else {
            before.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
        }
        ASSERT_EQ(tcsetattr(observer, TCSANOW, &before), 0);

        OpenPort();
        DCB dcb;
        std::memset(&dcb, 0xaa, sizeof dcb);
        ASSERT_TRUE(platform::GetCommState(port, &dcb));
        // What the terminal had: its speed and its hardware handshake.
        EXPECT_EQ(dcb.BaudRate, 19200u);
        EXPECT_EQ(dcb.fOutxCtsFlow, handshake ? 1u : 0u);
        EXPECT_EQ(dcb.fRtsControl, handshake ? 2u : 1u);
        // The rest is the same whatever it had.
        EXPECT_EQ(dcb.DCBlength, 28u);
        EXPECT_EQ(dcb.fBinary, 1u);
        EXPECT_EQ(dcb.fParity, 0u);
        EXPECT_EQ(dcb.fOutxDsrFlow, 0u);
        EXPECT_EQ(dcb.fDtrControl, 1u);
        EXPECT_EQ(dcb.fDsrSensitivity, 0u);
        EXPECT_EQ(dcb.fTXContinueOnXoff, 0u);
        // A fresh terminal has XON/XOFF on; the open turned it off.
        EXPECT_EQ(dcb.fOutX, 0u);
        EXPECT_EQ(dcb.fInX, 0u);
        EXPECT_EQ(dcb.fErrorChar, 0u);
        EXPECT_EQ(dcb.fNull, 0u);
        EXPECT_EQ(dcb.fAbortOnError, 0u);
        EXPECT_EQ(dcb.fDummy2, 0u);
        EXPECT_EQ(dcb.wReserved, 0u);
        EXPECT_EQ(dcb.XonLim, 2048u);
        EXPECT_EQ(dcb.XoffLim, 512u);
        EXPECT_EQ(dcb.ByteSize, 8u);
        EXPECT_EQ(dcb.Parity, NOPARITY);
        EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
        EXPECT_EQ(dcb.XonChar, 0x11);
        EXPECT_EQ(dcb.XoffChar, 0x13);
        EXPECT_EQ(dcb.ErrorChar, 0);
        EXPECT_EQ(dcb.EofChar, 0);
        EXPECT_EQ(dcb.EvtChar, 0);
        EXPECT_EQ(dcb.wReserved1, 0u);

        // As the library does: four fields changed, the record written back.
        dcb.BaudRate = CBR_115200;
        dcb.StopBits = TWOSTOPBITS;
        ASSERT_TRUE(platform::SetCommState(port, &dcb));
        const termios after = Observed();
        EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B115200));
        EXPECT_NE(after.c_cflag & CSTOPB, 0u);
        EXPECT_EQ((after.c_cflag & CRTSCTS) != 0, handshake) << "flow control changed";
        ClosePort();
    }
}

TEST_F(PosixPort, EverySelectorCombinationIsAcceptedOnAPseudoTerminal) {
    OpenPort();
    const DWORD bauds[] = {CBR_9600, CBR_19200, CBR_38400, CBR_57600, CBR_115200};
    const speed_t codes[] = {B9600, B19200, B38400, B57600, B115200};
    const BYTE parities[] = {NOPARITY, EVENPARITY, ODDPARITY};
    const BYTE stops[] = {ONESTOPBIT, TWOSTOPBITS};
    for (std::size_t b = 0; b < 5; ++b) {
        for (BYTE parity : parities) {
            for (BYTE stop : stops) {
                SCOPED_TRACE(testing::Message() << bauds[b] << " baud, parity " << int(parity)
                                                << ", stop bits " << int(stop));
                DCB dcb{};
                ASSERT_TRUE(platform::GetCommState(port, &dcb));
                dcb.BaudRate = bauds[b];
                dcb.ByteSize = 8;
                dcb.Parity = parity;
                dcb.StopBits = stop;
                EXPECT_TRUE(platform::SetCommState(port, &dcb));
                DCB back{};
                ASSERT_TRUE(platform::GetCommState(port, &back));
                EXPECT_EQ(back.BaudRate, bauds[b]);
                EXPECT_EQ(back.ByteSize, 8u);
                EXPECT_EQ(back.StopBits, stop);
                // A pseudo-terminal carries no parity bit and drops it.
                EXPECT_TRUE(back.Parity == parity || back.Parity == NOPARITY);
                EXPECT_EQ(back.fParity, back.Parity != NOPARITY ? 1u : 0u);
                const termios t = Observed();
                EXPECT_EQ(cfgetospeed(&t), codes[b]);
                EXPECT_EQ((t.c_cflag & CSTOPB) != 0, stop == TWOSTOPBITS);
            }
        }
    }
}

// Asking for parity and nothing else new: the pseudo-terminal drops it, and the
// C library reports EINVAL when the request then changed nothing at all. As
// the port is opened again and again with the same settings, this is the
// common case.
TEST_F(PosixPort, AChangeOfParityAloneIsAccepted) {
    OpenPort();
    DCB dcb{};
    ASSERT_TRUE(vtest::SetFormat(port, CBR_19200, NOPARITY, ONESTOPBIT, &dcb));
    for (BYTE parity : {EVENPARITY, EVENPARITY, ODDPARITY, NOPARITY, ODDPARITY}) {
        SCOPED_TRACE(int(parity));
        dcb.Parity = parity;
        EXPECT_TRUE(platform::SetCommState(port, &dcb));
        DCB back{};
        ASSERT_TRUE(platform::GetCommState(port, &back));
        EXPECT_EQ(back.BaudRate, CBR_19200);
        EXPECT_EQ(back.StopBits, ONESTOPBIT);
    }
}

TEST_F(PosixPort, OtherStandardSpeedsAreAccepted) {
    OpenPort();
    for (DWORD baud : {300u, 1200u, 2400u, 4800u, 230400u, 460800u, 921600u}) {
        SCOPED_TRACE(baud);
        DCB dcb{};
        ASSERT_TRUE(platform::GetCommState(port, &dcb));
        dcb.BaudRate = baud;
        EXPECT_TRUE(platform::SetCommState(port, &dcb));
        ASSERT_TRUE(platform::GetCommState(port, &dcb));
        EXPECT_EQ(dcb.BaudRate, baud);
    }
}

TEST_F(PosixPort, SettingsTheDeviceCannotTakeAreRefusedAndChangeNothing) {
    OpenPort();
    DCB base{};
    ASSERT_TRUE(vtest::SetFormat(port, CBR_19200, NOPARITY, ONESTOPBIT, &base));

    struct Refused {
        const char *what;
        DWORD baud;
        BYTE byteSize;
        BYTE parity;
        BYTE stopBits;
    };
    const Refused cases[] = {
        {"no speed", 0, 8, NOPARITY, ONESTOPBIT},
        {"unknown speed", 12345, 8, NOPARITY, ONESTOPBIT},
        {"speed without a terminal code", 14400, 8, NOPARITY, ONESTOPBIT},
        {"speed without a terminal code", 56000, 8, NOPARITY, ONESTOPBIT},
        {"four data bits", CBR_57600, 4, NOPARITY, ONESTOPBIT},
        {"nine data bits", CBR_57600, 9, NOPARITY, ONESTOPBIT},
        {"one and a half stop bits", CBR_57600, 8, NOPARITY, ONE5STOPBITS},
        {"unknown stop bits", CBR_57600, 8, NOPARITY, 3},
        {"unknown parity", CBR_57600, 8, 5, ONESTOPBIT},
        // Accepted by the call, but a pseudo-terminal keeps eight bits: the
        // check of what the device holds refuses it and puts the speed back.
        {"seven data bits the device does not keep", CBR_57600, 7, NOPARITY, TWOSTOPBITS},
    };
    for (const Refused &c : cases) {
        SCOPED_TRACE(c.what);
        DCB dcb = base;
        dcb.BaudRate = c.baud;
        dcb.ByteSize = c.byteSize;
        dcb.Parity = c.parity;
        dcb.StopBits = c.stopBits;
        EXPECT_FALSE(platform::SetCommState(port, &dcb));
        DCB now{};
        ASSERT_TRUE(platform::GetCommState(port, &now));
        EXPECT_EQ(now.BaudRate, CBR_19200);
        EXPECT_EQ(now.ByteSize, 8u);
        EXPECT_EQ(now.StopBits, ONESTOPBIT);
    }
}

// ---- Line errors and the clock ---------------------------------------------

TEST_F(PosixPort, APseudoTerminalReportsNoLineErrors) {
    OpenPort();
    SetTimeouts(0, 0, 1000);
    DWORD errors = 77;
    EXPECT_TRUE(platform::ClearCommError(port, &errors, nullptr));
    EXPECT_EQ(errors, 0u);
    ASSERT_TRUE(pty.Send(Range(0, 64)));
    EXPECT_EQ(Read(64).size(), 64u);
    EXPECT_EQ(Write(Range(0, 64)), 64u);
    errors = 77;
    EXPECT_TRUE(platform::ClearCommError(port, &errors, nullptr));
    EXPECT_EQ(errors, 0u);
    EXPECT_TRUE(platform::ClearCommError(port, nullptr, nullptr));
}

// Milliseconds of CLOCK_MONOTONIC, read between two readings of the library's
// clock: it must lie between them. (Ordering, not a bound on the time
// between calls, which a loaded machine can stretch at will.)
std::uint64_t ReferenceMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

TEST(PosixClock, MonotonicMsFollowsTheMonotonicClock) {
    const std::uint64_t first = platform::MonotonicMs();
    const std::uint64_t reference = ReferenceMs();
    const std::uint64_t next = platform::MonotonicMs();
    EXPECT_LE(first, reference);
    EXPECT_LE(reference, next);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const std::uint64_t second = platform::MonotonicMs();
    const std::uint64_t after = ReferenceMs();
    EXPECT_GE(second - first, 60u);
    EXPECT_LE(second, after);
}

} // namespace

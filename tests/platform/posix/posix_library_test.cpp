// The shared library on the Linux backend, as an application uses it, over a
// pseudo-terminal whose master plays the unit.
#include "frame_codec.h"
#include "pty.h"
#include "vellink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using vtest::Bytes;
using vtest::Pty;

namespace {

class PosixLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(com1.ok());
        ASSERT_TRUE(com2.ok());
        setenv("VELLINK_COM1", com1.slave().c_str(), 1);
        setenv("VELLINK_COM2", com2.slave().c_str(), 1);
        VelClose();
    }
    void TearDown() override { VelClose(); }

    Pty com1;
    Pty com2;
};

TEST_F(PosixLibrary, EveryCombinationOfSelectorsOpensThePort) {
    for (std::int32_t portIndex = 0; portIndex < 2; ++portIndex) {
        for (std::int32_t baud = 0; baud < 5; ++baud) {
            for (std::int32_t parity = 0; parity < 3; ++parity) {
                for (std::int32_t stop = 0; stop < 2; ++stop) {
                    const VelPortSettings settings{portIndex, baud, 0, parity, stop};
                    EXPECT_EQ(VelOpen(&settings), DONE)
                        << "port " << portIndex << ", baud " << baud << ", parity " << parity
                        << ", stop bits " << stop;
                }
            }
        }
    }
    EXPECT_EQ(VelClose(), DONE);
}

TEST_F(PosixLibrary, AnAcknowledgementWrittenIsNotLostToTheNextSend) {
    const VelPortSettings settings{0, 4, 0, 0, 0};
    ASSERT_EQ(VelOpen(&settings), DONE);
    VelSetTimeOut(2000);

    // A full block carrying every byte value.
    Bytes block = {0x02, 0x01, 0x00, RCV_DATA_LAST};
    for (int i = 0; i < 256; ++i) {
        block.push_back(static_cast<std::uint8_t>(i));
    }
    block.push_back(0x03);
    std::uint8_t bcc = 0;
    for (std::size_t i = 1; i < block.size(); ++i) {
        bcc ^= block[i];
    }
    block.push_back(bcc);
    ASSERT_TRUE(com1.Send(block));

    std::int32_t type = -1;
    std::int32_t length = -1;
    std::uint8_t buffer[300] = {};
    ASSERT_EQ(VelReceiveData(&type, &length, buffer), DONE);
    EXPECT_EQ(type, RCV_DATA_LAST);
    ASSERT_EQ(length, 256);
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(buffer[i], i);
    }

    // The ACK now waits, unread, on the line. The next send discards the
    // port's pending output first; the ACK must survive it.
    Bytes seen;
    std::thread unit([this, &seen] {
        seen = com1.Receive(13, 3000);
        com1.Send({0x06});
    });
    const std::int32_t query = SND_CMD_QUERY;
    const std::int32_t six = 6;
    const std::int32_t sent = VelSendData(&query, &six, "EVENT?");
    unit.join();
    EXPECT_EQ(sent, DONE);
    const Bytes expected = {0x06, 0x02, 0x00, 0x06, 0x03, 'E', 'V', 'E', 'N', 'T', '?', 0x03, 0x75};
    EXPECT_EQ(seen, expected);
}

TEST_F(PosixLibrary, AClosedPortCanBeOpenedAgainByTheNextOpen) {
    const VelPortSettings settings{1, 0, 0, 1, 1};
    ASSERT_EQ(VelOpen(&settings), DONE);
    // The same port again: the open one is closed first, so this succeeds.
    ASSERT_EQ(VelOpen(&settings), DONE);
    EXPECT_EQ(VelClose(), DONE);
    ASSERT_EQ(VelOpen(&settings), DONE);
}

// The result of `body` run in a child process as an unprivileged user (the
// test itself may run as root, which no exclusive flag refuses), or
// kCannotSwitch when the user cannot be changed here.
constexpr int kCannotSwitch = 77;
constexpr uid_t kNobody = 65534;

int AsUnprivileged(const std::function<int()> &body) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
            _exit(kCannotSwitch);
        }
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// What an unprivileged process finds: 0 the port opens; 1 the library
// refuses it; 2 a plain open of the device is refused as busy; 3 it fails
// otherwise.
int OpenAsAnotherProgram(const std::string &device) {
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return errno == EBUSY ? 2 : 3;
    }
    close(fd);
    const VelPortSettings settings{0, 0, 0, 0, 0};
    return VelOpen(&settings) == DONE ? 0 : 1;
}

TEST_F(PosixLibrary, AProgramThatEndsWithoutClosingLeavesThePortFreeForTheNext) {
    // Virtual serial ports are pseudo-terminals; every process here may use
    // this one.
    ASSERT_EQ(chmod(com1.slave().c_str(), 0666), 0);
    const std::string device = com1.slave();
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    // The first program opens the port, holds it until told, and exits
    // without VelClose.
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        std::_Exit(AsUnprivileged([&] {
            const VelPortSettings settings{0, 0, 0, 0, 0};
            const char opened = VelOpen(&settings) == DONE ? 'y' : 'n';
            if (write(ready[1], &opened, 1) != 1) {
                return 1;
            }
            char go = 0;
            return read(release[0], &go, 1) == 1 ? 0 : 1;
        }));
    }
    // Only the holder writes to `ready` and reads `release`: if it ends
    // early, the read below sees the end of the pipe.
    close(ready[1]);
    close(release[0]);
    char opened = 0;
    const bool told = read(ready[0], &opened, 1) == 1;
    close(ready[0]);
    // While it runs, the port is its own.
    const int whileHeld =
        told ? AsUnprivileged([&] { return OpenAsAnotherProgram(device); }) : kCannotSwitch;
    const char go = 'x';
    const bool released = told && write(release[1], &go, 1) == 1;
    close(release[1]);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kCannotSwitch || whileHeld == kCannotSwitch) {
        GTEST_SKIP() << "no unprivileged user to switch to";
    }
    ASSERT_TRUE(told && released);
    ASSERT_EQ(opened, 'y');
    EXPECT_EQ(whileHeld, 1);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Once it has ended, neither a plain open nor the library is refused.
    EXPECT_EQ(AsUnprivileged([&] { return OpenAsAnotherProgram(device); }), 0);
}

// ---- VelCancel on the real backend ------------------------------------------

Bytes Frame(std::uint8_t type, const Bytes &data) {
    return velunit::EncodeFrame(type, data);
}

// The frame of the command "RST", as the library writes it.
const Bytes kRstFrame = Frame(SND_CMD_LAST, {'R', 'S', 'T'});

std::atomic<int> SignalCancelResult{-1};

void CancelOnSignal(int) {
    SignalCancelResult.store(VelCancel());
}

class PosixCancel : public PosixLibrary {
  protected:
    void SetUp() override {
        PosixLibrary::SetUp();
        const VelPortSettings settings{0, 4, 0, 0, 0};
        ASSERT_EQ(VelOpen(&settings), DONE);
        // A wait without end unless cancelled.
        VelSetTimeOut(-1);
        VelRetry(1);
    }

    // After a cancel the line is quiet, and the next command runs normally.
    void ExpectQuietAndUsable() {
        EXPECT_EQ(com1.Drain(200), Bytes{}) << "written after the cancel";
        VelSetTimeOut(2000);
        std::thread unit([this] {
            if (com1.Receive(kRstFrame.size(), 3000) == kRstFrame) {
                Bytes reply = {0x06};
                const Bytes ok = Frame(RCV_CMD_OK, {});
                reply.insert(reply.end(), ok.begin(), ok.end());
                com1.Send(reply);
            }
        });
        char answer[300];
        EXPECT_EQ(VelSendCommand("RST", answer), DONE);
        unit.join();
    }
};

// From another thread, once the command's frame is on the line: the wait for
// its acknowledgement ends, nothing is resent, and no NAK goes out.
TEST_F(PosixCancel, FromAnotherThreadDuringTheAckWait) {
    std::atomic<int> asked{-1};
    std::thread canceller([this, &asked] {
        if (com1.Receive(kRstFrame.size(), 5000) == kRstFrame) {
            // The frame is out: the library is in (or entering) its wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            asked.store(VelCancel());
        }
    });
    char answer[300];
    EXPECT_EQ(VelSendCommand("RST", answer), ERR_FAIL);
    canceller.join();
    EXPECT_EQ(asked.load(), 0);
    ExpectQuietAndUsable();
}

// From a signal handler during the reset's five-minute wait for its answer.
TEST_F(PosixCancel, FromASignalHandlerDuringTheResetWait) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = CancelOnSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    SignalCancelResult.store(-1);
    const pthread_t caller = pthread_self();
    std::thread unit([this, caller] {
        if (com1.Receive(kRstFrame.size(), 5000) == kRstFrame) {
            com1.Send({0x06}); // accepted; the answer never comes
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            pthread_kill(caller, SIGUSR1);
        }
    });
    EXPECT_EQ(VelReset(), ERR_FAIL);
    unit.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(SignalCancelResult.load(), 0);
    ExpectQuietAndUsable();
}

} // namespace

namespace {

// What errno holds right after a failed VelOpen or VelSessionOpen, as the
// header documents.
TEST_F(PosixLibrary, AFailedOpenLeavesTheCauseInErrno) {
    const VelPortSettings settings{0, 0, 0, 0, 0};
    struct Case {
        const char *what;
        std::string device;
        int errnoWanted;
    };
    const int held = open(com2.slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0) << "another program's lock";
    const Case cases[] = {
        {"no such device", "/nonexistent/ttyUSB9", ENOENT},
        {"not a terminal", "/dev/null", ENOTTY},
        {"the lock held elsewhere", com2.slave(), EWOULDBLOCK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        setenv("VELLINK_COM1", c.device.c_str(), 1);
        errno = 0;
        EXPECT_EQ(VelOpen(&settings), ERR_FAIL);
        EXPECT_EQ(errno, c.errnoWanted) << std::strerror(errno);
        VelClose();
        VelSession *session = nullptr;
        errno = 0;
        EXPECT_EQ(VelSessionOpen(c.device.c_str(), &settings, &session), ERR_FAIL);
        EXPECT_EQ(errno, c.errnoWanted) << "session: " << std::strerror(errno);
        EXPECT_EQ(session, nullptr);
    }
    close(held);
}

} // namespace

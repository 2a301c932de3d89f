// WriteFile on a real UART: a write completes when its bytes have left the
// driver's queue, so a full frame at 9600 bit/s takes its transmission time
// (262 bytes of 10 bits: about 273 ms) and a single byte next to none.
//
// The port is the device that VELLINK_TEST_UART names, /dev/ttyS0 if it names
// none. Nothing needs to be connected to it: with hardware flow control off
// the UART sends into the void at its own pace. The tests skip when there is
// no such port, when it is busy or cannot be opened, when the driver knows no
// UART behind it, and when it is the system's console: writing there would
// put bytes into the machine's own log and change its speed.
//
// Of time, the tests check what the line guarantees (the bytes cannot leave
// faster than their bits at 9600 bit/s) and how often the write woke
// (wait_count.h): one sleep for the queue, one look after it, a round for
// the FIFO. How much longer than its bits a write took on a loaded machine
// is no test's business.
#include "line_format.h"
#include "platform/platform.h"
#include "wait_count.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

using namespace platform;

namespace {

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

std::string UartPath() {
    const char *named = std::getenv("VELLINK_TEST_UART");
    return named != nullptr && named[0] != '\0' ? named : "/dev/ttyS0";
}

// Why the device must not be used, or an empty text when it may be. A
// device that cannot be shown not to be a console is not used either.
std::string WhyNotToUse(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return path + ": " + std::strerror(errno);
    }
    if (!S_ISCHR(st.st_mode)) {
        return path + " is not a character device";
    }
    const std::string number =
        std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    // /dev/tty and /dev/console lead to whatever terminal is the console.
    if (number == "5:0" || number == "5:1") {
        return path + " is the console or the controlling terminal";
    }
    std::ifstream active("/sys/class/tty/console/active");
    if (!active) {
        return "the system's consoles cannot be read from /sys/class/tty/console/active";
    }
    std::string name;
    while (active >> name) {
        std::ifstream dev("/sys/class/tty/" + name + "/dev");
        std::string consoleNumber;
        if (dev >> consoleNumber && consoleNumber == number) {
            return path + " is the system console (" + name + ")";
        }
    }
    return "";
}

class RealUart : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string path = UartPath();
        const std::string why = WhyNotToUse(path);
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        probe = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (probe < 0) {
            GTEST_SKIP() << path << " cannot be opened: " << std::strerror(errno);
        }
        serial_struct serial{};
        if (ioctl(probe, TIOCGSERIAL, &serial) != 0 || serial.type == PORT_UNKNOWN) {
            GTEST_SKIP() << path << " has no UART behind it";
        }
        ASSERT_EQ(tcgetattr(probe, &saved), 0);
        haveSaved = true;
        // Without a cable CTS is down, and hardware flow control would hold
        // every byte until the write's deadline.
        termios noFlow = saved;
        noFlow.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
        noFlow.c_cflag |= CLOCAL;
        ASSERT_EQ(tcsetattr(probe, TCSANOW, &noFlow), 0);

        setenv("VELLINK_COM1", path.c_str(), 1);
        port = platform::CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
        if (port == INVALID_HANDLE_VALUE) {
            GTEST_SKIP() << path << " is in use by another program";
        }
        ASSERT_TRUE(vtest::SetFormat(port, CBR_9600, NOPARITY, ONESTOPBIT));
        // A write of n bytes may take n + 2000 ms: far more than it needs,
        // far less than the test's own timeout.
        COMMTIMEOUTS t{0, 1, 100, 1, 2000};
        ASSERT_TRUE(platform::SetCommTimeouts(port, &t));
        ASSERT_TRUE(platform::PurgeComm(port, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR |
                                                  PURGE_RXCLEAR));
    }

    void TearDown() override {
        if (port != INVALID_HANDLE_VALUE) {
            platform::CloseHandle(port);
        }
        if (probe >= 0) {
            if (haveSaved) {
                tcsetattr(probe, TCSANOW, &saved);
            }
            close(probe);
        }
    }

    long TimedWrite(std::size_t count) {
        const std::vector<std::uint8_t> bytes(count, 0x55);
        DWORD written = 0;
        vtest::ResetWaits();
        const auto start = Clock::now();
        EXPECT_TRUE(
            platform::WriteFile(port, bytes.data(), static_cast<DWORD>(count), &written, nullptr));
        const long ms = ElapsedMs(start);
        EXPECT_EQ(written, count);
        return ms;
    }

    int probe = -1;
    termios saved{};
    bool haveSaved = false;
    HANDLE port = INVALID_HANDLE_VALUE;
};

TEST_F(RealUart, AFullFrameAt9600TakesItsTransmissionTime) {
    const long ms = TimedWrite(262);
    // 2620 bits at 9600 bit/s are 273 ms; the last bytes may still be in the
    // UART's FIFO when the driver's queue is empty.
    EXPECT_GE(ms, 250);
    // Slept for the queue instead of polling it: every wait a sleep that ran
    // its course.
    EXPECT_GE(vtest::WaitsSoFar().calls, 1);
    EXPECT_LE(vtest::WaitsSoFar().calls, 4) << "polled the queue";
    EXPECT_EQ(vtest::WaitsSoFar().timedOut, vtest::WaitsSoFar().calls);
    vtest::ExpectNoHang(ms, 273);
}

TEST_F(RealUart, OneByteIsQuick) {
    // Ten bits: a sleep of the one millisecond a wait takes at least, and a
    // round for the FIFO.
    TimedWrite(1);
    EXPECT_LE(vtest::WaitsSoFar().calls, 2);
}

} // namespace

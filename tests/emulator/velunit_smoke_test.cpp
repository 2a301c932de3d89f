// velunit on a real pseudo-terminal, driven with plain POSIX calls: the
// program starts, names its device, answers a frame, survives a host that
// closes and reopens the line, and stops when it is told to.
//
// Real time passes here, so every wait is bounded, generously.
#include "frame_codec.h"
#include "synthetic.h"
#include "velunit_process.h"

#include "vellink.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace velunit {
namespace {

constexpr int kBoundMs = 10000;

const Bytes kRst = {0x02, 0x00, 0x03, 0x01, 0x52, 0x53, 0x54, 0x03, 0x54};
const Bytes kAckAndOk = {0x06, 0x02, 0x00, 0x00, 0x08, 0x03, 0x0B};

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// velunit started by the test, every wait bounded.
class Velunit {
  public:
    // Starts velunit with the arguments; returns the line it prints first.
    std::string Start(const std::vector<std::string> &args) {
        return process_.Start(VELUNIT_PATH, args) ? process_.NextLine(kBoundMs) : "";
    }

    // The next line it prints, or "" if none comes within the bound.
    std::string NextLine() { return process_.NextLine(kBoundMs); }

    // Waits for the program to end; its exit status, or -1 if it did not end
    // within the bound (or ended by a signal).
    int Wait() { return process_.Wait(kBoundMs); }

    int Stop() { return process_.Stop(kBoundMs); }

  private:
    VelunitProcess process_;
};

// speed: the host's, as a real host sets it (velunit --baud garbles the
// bytes of a host at another speed).
int OpenLine(const std::string &path, speed_t speed = B38400) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, speed);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// Reads until `count` bytes have come or the bound has passed; `ends`, if
// given, gets the count of bytes in hand after each read.
Bytes ReadBytes(int fd, std::size_t count, std::vector<std::size_t> *ends = nullptr) {
    Bytes got;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kBoundMs);
    while (got.size() < count) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, MsLeft(deadline)) <= 0) {
            break;
        }
        std::uint8_t chunk[512];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            got.insert(got.end(), chunk, chunk + n);
            if (ends != nullptr) {
                ends->push_back(got.size());
            }
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            break;
        }
    }
    return got;
}

void Reset(int fd) {
    ASSERT_EQ(write(fd, kRst.data(), kRst.size()), static_cast<ssize_t>(kRst.size()));
    EXPECT_EQ(ReadBytes(fd, kAckAndOk.size()), kAckAndOk);
    const std::uint8_t ack = kAck;
    ASSERT_EQ(write(fd, &ack, 1), 1);
}

TEST(Velunit, AnswersResetOnItsPseudoTerminal) {
    Velunit unit;
    const std::string path = unit.Start({"--pty"});
    ASSERT_EQ(path.rfind("/dev/", 0), 0u) << "printed: " << path;
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // The line is raw before the host touches it: no echo, no XON/XOFF, no
    // line editing.
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    Reset(fd);
    close(fd);
    EXPECT_EQ(unit.Stop(), 0);
}

TEST(Velunit, ServesAHostThatClosesAndReopensTheLine) {
    const std::string link = ::testing::TempDir() + "velunit-smoke-link";
    Velunit unit;
    const std::string path = unit.Start({"--pty", "--link", link});
    ASSERT_FALSE(path.empty());
    for (int round = 0; round < 3; ++round) {
        const int fd = OpenLine(link);
        ASSERT_GE(fd, 0) << "round " << round << ": " << std::strerror(errno);
        Reset(fd);
        close(fd);
    }
    EXPECT_EQ(unit.Stop(), 0);
    EXPECT_NE(access(link.c_str(), F_OK), 0) << "the link outlived velunit";
}

TEST(Velunit, OnceEndsWhenTheFirstHostHangsUp) {
    Velunit unit;
    const std::string path = unit.Start({"--pty", "--once"});
    ASSERT_FALSE(path.empty());
    const int fd = OpenLine(path);
    ASSERT_GE(fd, 0);
    Reset(fd);
    close(fd);
    EXPECT_EQ(unit.Wait(), 0);
}

TEST(Velunit, ScriptedErrorAndPacedOutput) {
    Velunit unit;
    // 1200 bit/s, 8E2: 12 bits a byte, 10 ms each.
    const std::string path = unit.Start(
        {"--pty", "--error", "RST=42", "--baud", "1200", "--parity", "even", "--stop", "2"});
    ASSERT_FALSE(path.empty());
    const int fd = OpenLine(path, B1200);
    ASSERT_GE(fd, 0);
    const auto start = Clock::now();
    ASSERT_EQ(write(fd, kRst.data(), kRst.size()), static_cast<ssize_t>(kRst.size()));
    const Bytes expected = {0x06, 0x02, 0x00, 0x02, 0x09, 0x34, 0x32, 0x03, 0x0E};
    EXPECT_EQ(ReadBytes(fd, expected.size()), expected);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // Nine bytes at 10 ms: at least most of 90 ms must have passed.
    EXPECT_GE(took, 80);
    close(fd);
    EXPECT_EQ(unit.Stop(), 0);
}

// --fifo 4: the unit's bytes reach the host in groups of up to four, each
// written at once when its last byte is due, and the last byte of an answer is
// not held back for a group to fill. The ACK goes alone, and the 8-byte answer
// as 4 + 4, so every read ends at a group's end: after 1, 5 or 9 bytes.
TEST(Velunit, FifoHandsTheBytesOverInGroups) {
    Velunit unit;
    const std::string path =
        unit.Start({"--pty", "--error", "RST=42", "--baud", "1200", "--fifo", "4"});
    ASSERT_FALSE(path.empty());
    const int fd = OpenLine(path, B1200);
    ASSERT_GE(fd, 0);
    const auto start = Clock::now();
    ASSERT_EQ(write(fd, kRst.data(), kRst.size()), static_cast<ssize_t>(kRst.size()));
    const Bytes expected = {0x06, 0x02, 0x00, 0x02, 0x09, 0x34, 0x32, 0x03, 0x0E};
    std::vector<std::size_t> ends;
    const Bytes got = ReadBytes(fd, expected.size(), &ends);
    EXPECT_EQ(got, expected);
    for (const std::size_t end : ends) {
        EXPECT_TRUE(end == 1 || end == 5 || end == 9) << "a read ended after byte " << end;
    }
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // The host's 9 bytes and the unit's 9 at 8.3 ms: the last byte still
    // comes at its own time, not sooner.
    EXPECT_GE(took, 140);
    close(fd);
    EXPECT_EQ(unit.Stop(), 0);
}

// A host at another speed than the unit's --baud: the unit takes its frame
// for noise and stays silent, as on a real line.
TEST(Velunit, AHostAtAnotherSpeedIsNotUnderstood) {
    Velunit unit;
    const std::string path = unit.Start({"--pty", "--baud", "9600"});
    ASSERT_FALSE(path.empty());
    const int fd = OpenLine(path, B115200);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, kRst.data(), kRst.size()), static_cast<ssize_t>(kRst.size()));
    EXPECT_EQ(ReadBytes(fd, 1), Bytes{}) << "no answer to noise";
    close(fd);
    EXPECT_EQ(unit.Stop(), 0);
}

TEST(Velunit, CountServesUnitsOfTheirOwnFromOneProcess) {
    const std::string link = ::testing::TempDir() + "velunit-smoke-count-";
    Velunit unit;
    std::vector<std::string> paths = {unit.Start({"--pty", "--count", "3", "--link", link})};
    paths.push_back(unit.NextLine());
    paths.push_back(unit.NextLine());
    for (const std::string &path : paths) {
        ASSERT_EQ(path.rfind("/dev/", 0), 0u) << "printed: " << path;
    }
    EXPECT_NE(paths[0], paths[1]);
    EXPECT_NE(paths[1], paths[2]);
    std::vector<int> fds;
    for (int i = 1; i <= 3; ++i) {
        fds.push_back(OpenLine(link + std::to_string(i)));
        ASSERT_GE(fds.back(), 0) << i << ": " << std::strerror(errno);
    }
    // The first unit holds half a frame; the others answer as if it had none.
    const std::uint8_t stx = 0x02;
    ASSERT_EQ(write(fds[0], &stx, 1), 1);
    Reset(fds[1]);
    Reset(fds[2]);
    for (const int fd : fds) {
        close(fd);
    }
    EXPECT_EQ(unit.Stop(), 0);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_NE(access((link + std::to_string(i)).c_str(), F_OK), 0) << "link " << i;
    }
}

// Each option that changes the fibre changes the measurement file as the
// fibre it describes: the file velunit writes is the one the model makes of
// that fibre. Options out of their range are refused.
TEST(Velunit, FibreOptionsDescribeTheFibreItMeasures) {
    std::string base = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp";
    base += "/velunit-fibre-XXXXXX";
    std::vector<char> pattern(base.begin(), base.end());
    pattern.push_back('\0');
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    const std::filesystem::path work(pattern.data());
    using Kind = FibreChange::Kind;
    const auto with = [](auto edit) {
        Fibre f;
        edit(f);
        return f;
    };
    const struct {
        std::vector<std::string> args;
        Fibre fibre;
    } cases[] = {
        {{"--break", "3.42"}, with([](Fibre &f) { f.breakKm = 3.42; })},
        {{"--splice", "2.05:0.35", "--splice", "6:1"}, with([](Fibre &f) {
             f.changes = {{Kind::Splice, 2.05, 0.35, 0}, {Kind::Splice, 6, 1, 0}};
         })},
        {{"--bend", "5.3:0.8"}, with([](Fibre &f) {
             f.changes = {{Kind::Bend, 5.3, 0.8, 0}};
         })},
        {{"--connector", "1.3:0.761:-49.5"}, with([](Fibre &f) {
             f.changes = {{Kind::Connector, 1.3, 0.761, -49.5}};
         })},
        {{"--length", "10"}, with([](Fibre &f) { f.lengthKm = 10; })},
        {{"--wavelength", "1310", "--noise-seed", "3"}, with([](Fibre &f) {
             f.wavelengthNm = 1310;
             f.noiseSeed = 3;
         })},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        const std::filesystem::path file = work / "m.sor";
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--write-sor", file.string()});
        VelunitProcess process;
        ASSERT_TRUE(process.Start(VELUNIT_PATH, args));
        ASSERT_EQ(process.Wait(kBoundMs), 0);
        std::ifstream in(file, std::ios::binary);
        const Bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(written, MeasurementFile(c.fibre, 2000));
        EXPECT_NE(written, MeasurementFile(Fibre{}, 2000));
    }
    for (const std::vector<std::string> &refused :
         std::vector<std::vector<std::string>>{{"--connector", "1.3:0.5:3"},
                                               {"--splice", "0:0.3"},
                                               {"--bend", "2:31"},
                                               {"--break", "3.4km"},
                                               {"--wavelength", "1300"}}) {
        SCOPED_TRACE(refused[0] + " " + refused[1]);
        std::vector<std::string> args = refused;
        args.insert(args.end(), {"--write-sor", (work / "refused.sor").string()});
        VelunitProcess process;
        ASSERT_TRUE(process.Start(VELUNIT_PATH, args));
        EXPECT_EQ(process.Wait(kBoundMs), 2);
        EXPECT_FALSE(std::filesystem::exists(work / "refused.sor"));
    }
    std::filesystem::remove_all(work);
}

TEST(Velunit, RefusesABadOption) {
    Velunit unit;
    EXPECT_EQ(unit.Start({"--pty", "--corrupt", "2"}), "");
    EXPECT_EQ(unit.Wait(), 2);
}

} // namespace
} // namespace velunit

// Why a port did not open: each cause made real on this machine (a missing
// path, a dangling link, a file, a directory, /dev/null, a pseudo-terminal
// held by the test, one the user may not open) and named with its fix.
#include "diagnose.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <stdlib.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velctl {
namespace {

namespace fs = std::filesystem;

// A pseudo-terminal pair, closed at the end.
struct Pty {
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
            slave = ptsname(master);
        }
    }
    ~Pty() {
        if (master >= 0) {
            close(master);
        }
    }
    int master = -1;
    std::string slave;
};

class DiagnoseOpenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("velctl-diagnose-" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(DiagnoseOpenTest, TableOfCauses) {
    std::ofstream(dir_ / "README.md") << "not a port\n";
    fs::create_symlink(dir_ / "ttyUSB9", dir_ / "by-id-link");
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    struct Case {
        std::string device;
        OpenCause cause;
        std::string says;
    };
    const Case cases[] = {
        {(dir_ / "ttyUSB0").string(), OpenCause::NoDevice, "no such device; "},
        {(dir_ / "by-id-link").string(), OpenCause::NoDevice,
         "it is a link to " + (dir_ / "ttyUSB9").string() + ", which is not there"},
        {(dir_ / "README.md").string(), OpenCause::NotSerial,
         "not a serial port: it is a regular file"},
        {dir_.string(), OpenCause::NotSerial, "not a serial port: it is a directory"},
        {"/dev/null", OpenCause::NotSerial, "not a terminal"},
        // Nothing wrong with the device itself: the settings are left.
        {pty.slave, OpenCause::Settings, "refused the line settings 57600 8O2"},
    };
    for (const Case &c : cases) {
        const OpenDiagnosis diagnosis = DiagnoseOpen(c.device, "57600 8O2");
        EXPECT_EQ(diagnosis.cause, c.cause) << c.device << ": " << diagnosis.text;
        EXPECT_NE(diagnosis.text.find(c.says), std::string::npos)
            << c.device << ": " << diagnosis.text;
        EXPECT_EQ(diagnosis.text.find('\n'), std::string::npos) << diagnosis.text;
    }
}

TEST_F(DiagnoseOpenTest, AMissingDeviceNamesThePortsThereAre) {
    const OpenDiagnosis diagnosis = DiagnoseOpen((dir_ / "ttyUSB0").string(), "9600 8N1");
    EXPECT_TRUE(diagnosis.text.find("the serial ports here: ") != std::string::npos ||
                diagnosis.text.find("no serial ports") != std::string::npos)
        << diagnosis.text;
}

TEST_F(DiagnoseOpenTest, APortLockedByAnotherProgramNamesIt) {
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    // The lock the library takes, held here as another vellink program would.
    const int held = open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    const OpenDiagnosis diagnosis = DiagnoseOpen(pty.slave, "9600 8N1");
    close(held);
    EXPECT_EQ(diagnosis.cause, OpenCause::InUse) << diagnosis.text;
    EXPECT_NE(diagnosis.text.find("(pid " + std::to_string(getpid()) + ")"), std::string::npos)
        << diagnosis.text;
}

// A device of group dialout, mode 0660, opened by a user outside the group:
// as root the test drops to an unprivileged user in a child process, since
// root opens anything.
TEST_F(DiagnoseOpenTest, PermissionDeniedNamesTheGroupAndTheFix) {
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    const group *dialout = getgrnam("dialout");
    const gid_t gid = dialout != nullptr ? dialout->gr_gid : 20;
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(pty.slave.c_str(), 0, gid), 0);
    }
    ASSERT_EQ(chmod(pty.slave.c_str(), root ? 0660 : 0), 0);

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        // nobody, with no supplementary groups.
        if (root && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(2);
        }
        const OpenDiagnosis diagnosis = DiagnoseOpen(pty.slave, "9600 8N1");
        const std::string report =
            std::to_string(static_cast<int>(diagnosis.cause)) + " " + diagnosis.text;
        const ssize_t ignored = write(pipeFds[1], report.data(), report.size());
        (void)ignored;
        _exit(0);
    }
    close(pipeFds[1]);
    std::string report;
    char chunk[512];
    for (ssize_t n; (n = read(pipeFds[0], chunk, sizeof chunk)) > 0;) {
        report.append(chunk, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not drop root";

    EXPECT_EQ(report.rfind(std::to_string(static_cast<int>(OpenCause::NoPermission)) + " ", 0), 0u)
        << report;
    EXPECT_NE(report.find("permission denied: " + pty.slave), std::string::npos) << report;
    if (root) {
        const std::string name = dialout != nullptr ? "dialout" : "";
        EXPECT_NE(report.find("crw-rw----"), std::string::npos) << report;
        EXPECT_NE(report.find("sudo usermod -aG " + (name.empty() ? "" : name)), std::string::npos)
            << report;
        EXPECT_NE(report.find("uucp"), std::string::npos) << report;
    }
}

} // namespace
} // namespace velctl

#endif

// VelDownload and the host file, against the emulated unit: a file that
// cannot be sent is refused before "DWNLD" goes out, and one that fails or
// changes after that ends the transfer with an empty last block. Whatever
// happened, the application's next command must reach the unit as a command,
// not as the last block of a file.
#include "emulated_support.h"

#include <gmock/gmock.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#if defined(__linux__)
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#if defined(VELTEST_STAT_WRAPPED)
// The library's size query, intercepted at link time (stat_wrap.cpp).
extern const char *VelTestUnstatable;
extern void (*VelTestBeforeStat)(const char *path);
#endif

using namespace emulatedtest;
using unitlayer::TempDir;

namespace {

Bytes Content(std::size_t n, unsigned seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(i * 31 + seed * 17 + 7);
    }
    return b;
}

#if defined(__linux__)
// Makes every descriptor of this process that is open on `path` fail its
// next read, as a disk that fails would: a directory takes its place, and
// reading a directory fails. Returns how many it found.
int BreakOpenFile(const std::string &path, const std::string &directory) {
    namespace fs = std::filesystem;
    int broken = 0;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkError;
        const fs::path target = fs::read_symlink(entry.path(), linkError);
        if (linkError || target != fs::weakly_canonical(path, ec)) {
            continue;
        }
        const int fd = std::stoi(entry.path().filename().string());
        const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0 && dup2(dir, fd) == fd) {
            ++broken;
        }
        if (dir >= 0) {
            close(dir);
        }
    }
    return broken;
}
#endif

// What happens to the host file, and when.
enum class Event {
    None,
    BreakWhenSized, // reads fail from the library's size query on (before any read)
    BreakAtFrame,   // reads fail from the moment the unit takes frame `at`
    ShortenAtFrame, // the file is cut to a third
    RewriteAtFrame, // the same size, other content
    ExtendAtFrame,  // more bytes appended
};

enum class Kind {
    Regular,   // a file of `size` bytes
    Missing,   // no such name
    Directory, // a directory
    Fifo,      // a FIFO nobody writes to
    Device,    // the name in `device`
    Link,      // a symbolic link to a regular file
};

struct HostCase {
    const char *name;
    Kind kind;
    std::size_t size;
    Event event;
    std::size_t at;      // frames the unit has taken when the event comes (1: "DWNLD")
    bool sizeUnknown;    // the file system does not report the size
    const char *device;  // for Kind::Device
    std::int32_t result; // of VelDownload
    bool announced;      // "DWNLD" went out
    bool ended;          // the transfer was ended with an empty last block
    bool unitKeepsAFile; // the unit took what it got as a whole file
};

void PrintTo(const HostCase &c, std::ostream *os) {
    *os << c.name;
}

class HostFile : public EmulatedUnit, public ::testing::WithParamInterface<HostCase> {
  protected:
    // Runs `action` when the unit has taken `frames` frames, before it answers
    // the last of them.
    void AtFrame(std::size_t frames, std::function<void()> action) {
        velunit::UnitConfig config;
        config.log = [this, frames, action](const std::string &) {
            if (!fired_ && model().received().size() == frames) {
                fired_ = true;
                action();
            }
        };
        Start(config);
    }

    bool fired_ = false;
};

TEST_P(HostFile, NeverLeavesTheUnitInTheMiddleOfAFile) {
    const HostCase &c = GetParam();
    TempDir dir;
    std::string path = dir.File("up.bin");
    const Bytes original = Content(c.size, 1);
    Bytes changed = original; // what the file holds once the event has come
    switch (c.kind) {
    case Kind::Regular:
        unitlayer::WriteFileBytes(path, original);
        break;
    case Kind::Missing:
        break;
    case Kind::Directory:
        std::filesystem::create_directories(path);
        break;
    case Kind::Fifo:
#if defined(__linux__)
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
#else
        GTEST_SKIP() << "no FIFO here";
#endif
        break;
    case Kind::Device: {
        std::error_code ec;
        if (!std::filesystem::exists(c.device, ec)) {
            GTEST_SKIP() << "no " << c.device << " here";
        }
        path = c.device;
        break;
    }
    case Kind::Link: {
        const std::string real = dir.File("real.bin");
        unitlayer::WriteFileBytes(real, original);
        std::error_code ec;
        std::filesystem::create_symlink(real, path, ec);
        if (ec) {
            GTEST_SKIP() << "no symbolic link here";
        }
        break;
    }
    }

#if defined(VELTEST_STAT_WRAPPED)
    static std::function<void(const char *)> beforeStat;
    VelTestUnstatable = c.sizeUnknown ? path.c_str() : nullptr;
#else
    if (c.sizeUnknown || c.event == Event::BreakWhenSized) {
        GTEST_SKIP() << "the size query cannot be intercepted here";
    }
#endif
    int broken = 0;
    const std::string brokenDir = dir.File("");
    switch (c.event) {
    case Event::None:
        break;
    case Event::BreakWhenSized:
#if defined(VELTEST_STAT_WRAPPED) && defined(__linux__)
        beforeStat = [&](const char *asked) {
            if (broken == 0 && path == asked) {
                broken = BreakOpenFile(path, brokenDir);
            }
        };
        VelTestBeforeStat = [](const char *asked) {
            auto hook = std::move(beforeStat);
            beforeStat = nullptr;
            if (hook) {
                hook(asked);
                beforeStat = std::move(hook);
            }
        };
#else
        GTEST_SKIP() << "no descriptor to break here";
#endif
        break;
    case Event::BreakAtFrame:
#if defined(__linux__)
        AtFrame(c.at, [&] { broken = BreakOpenFile(path, brokenDir); });
#else
        GTEST_SKIP() << "no descriptor to break here";
#endif
        break;
    case Event::ShortenAtFrame:
        changed = Bytes(original.begin(), original.begin() + static_cast<long>(c.size / 3));
        break;
    case Event::RewriteAtFrame:
        changed = Content(c.size, 2);
        break;
    case Event::ExtendAtFrame:
        changed = unitlayer::Concat(original, Content(300, 3));
        break;
    }
    if (c.event == Event::ShortenAtFrame || c.event == Event::RewriteAtFrame ||
        c.event == Event::ExtendAtFrame) {
        AtFrame(c.at, [&] { unitlayer::WriteFileBytes(path, changed); });
    }

    // A FIFO that blocked the library's open would hold the test for ever:
    // after a while a writer comes, which lets the open return, and the
    // test fails.
    bool hadToUnblock = false;
#if defined(__linux__)
    std::promise<void> returned;
    std::thread watchdog;
    if (c.kind == Kind::Fifo) {
        watchdog = std::thread([&path, &hadToUnblock, done = returned.get_future()] {
            if (done.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
                hadToUnblock = true;
                const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    close(fd);
                }
            }
        });
    }
    const std::int32_t result = VelDownload(path.c_str());
    returned.set_value();
    if (watchdog.joinable()) {
        watchdog.join();
    }
#else
    const std::int32_t result = VelDownload(path.c_str());
#endif
#if defined(VELTEST_STAT_WRAPPED)
    VelTestUnstatable = nullptr;
    VelTestBeforeStat = nullptr;
    beforeStat = nullptr;
#endif
    EXPECT_FALSE(hadToUnblock) << "the open of a FIFO blocked";
    EXPECT_EQ(result, c.result);
    if (c.event == Event::BreakWhenSized || c.event == Event::BreakAtFrame) {
        EXPECT_EQ(broken, 1) << "the library's descriptor of the file was not found";
    }
    EXPECT_EQ(ReplyTimeout, c.result == DONE ? 300000 : kReplyMs);

    const std::vector<Taken> got = taken();
    if (!c.announced) {
        EXPECT_TRUE(got.empty()) << "something was sent for a file that was refused";
    } else {
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front(), T(SND_CMD_LAST, "DWNLD"));
        // What went out is the file from its start, in its blocks, and, when
        // the transfer was ended, an empty last block after them.
        std::size_t blocks = got.size() - 1;
        if (c.ended) {
            EXPECT_EQ(got.back(), T(SND_CMD_LAST)) << "the transfer was not ended";
            --blocks;
        }
        Bytes wire;
        for (std::size_t i = 1; i <= blocks; ++i) {
            EXPECT_EQ(got[i].type, i < blocks || c.ended ? SND_CMD_CONTINUE : SND_CMD_LAST);
            wire.insert(wire.end(), got[i].data.begin(), got[i].data.end());
        }
        const Bytes sent = wire.size() >= 4 ? Bytes(wire.begin() + 4, wire.end()) : Bytes{};
        if (c.ended) {
            // Never the whole file: the unit holds less than it was told.
            EXPECT_LT(sent.size(), c.size);
        } else {
            EXPECT_EQ(sent, original) << "not the file as it was checked";
        }
        // Every byte sent is the file's, as it was when it was read: a
        // rewritten file's new content, else its first bytes as checked.
        const Bytes &source = c.event == Event::RewriteAtFrame ? changed : original;
        ASSERT_LE(sent.size(), source.size());
        EXPECT_EQ(sent, Bytes(source.begin(), source.begin() + static_cast<long>(sent.size())));
        if (c.unitKeepsAFile) {
            ASSERT_EQ(model().downloads().size(), 1u);
            EXPECT_EQ(model().downloads()[0], sent);
        }
    }
    EXPECT_EQ(model().downloads().size(), c.unitKeepsAFile ? 1u : 0u);

    // The application's next command is a command.
    const std::size_t downloads = model().downloads().size();
    std::vector<char> answer(300, 'Z');
    EXPECT_EQ(VelSendCommand("MED 0", answer.data()), DONE);
    ASSERT_FALSE(taken().empty());
    EXPECT_EQ(taken().back(), T(SND_CMD_LAST, "MED 0"));
    EXPECT_EQ(model().downloads().size(), downloads);
}

// The unit refuses a file shorter than its size field, and one whose first
// block has no size field at all.
const HostCase kCases[] = {
    // Refused before the unit is involved.
    {"Missing", Kind::Missing, 0, Event::None, 0, false, "", ERR_FILE_OPEN, false, false, false},
    {"Directory", Kind::Directory, 0, Event::None, 0, false, "", ERR_FILE_OPEN, false, false,
     false},
    {"FifoWithoutWriter", Kind::Fifo, 0, Event::None, 0, false, "", ERR_FILE_OPEN, false, false,
     false},
    {"DevZero", Kind::Device, 0, Event::None, 0, false, "/dev/zero", ERR_FILE_OPEN, false, false,
     false},
    {"DevNull", Kind::Device, 0, Event::None, 0, false, "/dev/null", ERR_FILE_OPEN, false, false,
     false},
    // A regular file by its type, with a size of 0 and content all the same.
    {"ProcStatus", Kind::Device, 0, Event::None, 0, false, "/proc/self/status", ERR_FILE_OPEN,
     false, false, false},
    // Reading fails at its start, where its size says it has ended.
    {"ProcMem", Kind::Device, 0, Event::None, 0, false, "/proc/self/mem", ERR_FILE_OPEN, false,
     false, false},
    {"ReadFailsBeforeDwnld", Kind::Regular, 1000, Event::BreakWhenSized, 0, false, "",
     ERR_FILE_READ, false, false, false},
    // Fails or changes after "DWNLD" was accepted.
    {"ReadFailsAtTheFirstBlock", Kind::Regular, 100, Event::BreakAtFrame, 1, false, "",
     ERR_FILE_READ, true, true, false},
    {"ReadFailsInTheMiddle", Kind::Regular, 20000, Event::BreakAtFrame, 3, false, "", ERR_FILE_READ,
     true, true, false},
    {"Shortened", Kind::Regular, 1000, Event::ShortenAtFrame, 1, false, "", ERR_FILE_READ, true,
     true, false},
    {"Rewritten", Kind::Regular, 1000, Event::RewriteAtFrame, 1, false, "", ERR_FILE_READ, true,
     true, false},
    // Its last data go in a full block: the empty block takes that one's place.
    {"RewrittenEndingInAFullBlock", Kind::Regular, 508, Event::RewriteAtFrame, 1, false, "",
     ERR_FILE_READ, true, true, false},
    // A unit that is told no size cannot tell, and keeps the shortened file;
    // it reports its stages, and the next command still gets through.
    {"ReadFailsWithTheSizeUnknown", Kind::Regular, 20000, Event::BreakAtFrame, 3, true, "",
     ERR_FILE_READ, true, true, true},
    // Sent as it was checked.
    {"Extended", Kind::Regular, 1000, Event::ExtendAtFrame, 1, false, "", DONE, true, false, true},
    {"Link", Kind::Link, 700, Event::None, 0, false, "", DONE, true, false, true},
};

INSTANTIATE_TEST_SUITE_P(Files, HostFile, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace

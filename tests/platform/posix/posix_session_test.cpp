// Sessions of the shared library on the Linux backend: several units on
// pseudo-terminals at once, each session on a thread of its own. Run under
// ThreadSanitizer too (scripts/tsan.sh).
#include "pty.h"
#include "unit_model.h"
#include "vellink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

using vtest::Bytes;
using vtest::Pty;

namespace {

constexpr VelPortSettings k115200{0, 4, 0, 0, 0};

std::uint64_t NowMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// The emulated unit on the master side of a pseudo-terminal, on a thread of
// its own, answering as fast as it can; or silent, taking what comes.
class PtyUnit {
  public:
    explicit PtyUnit(bool silent = false) : silent_(silent) {
        thread_ = std::thread([this] { Run(); });
    }
    ~PtyUnit() { Stop(); }
    PtyUnit(const PtyUnit &) = delete;
    PtyUnit &operator=(const PtyUnit &) = delete;

    void Stop() {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Hangs the line up: the port is gone for the host.
    void HangUp() {
        Stop();
        pty_.CloseMaster();
    }

    const std::string &path() const { return pty_.slave(); }
    bool ok() const { return pty_.ok(); }
    // The unit's measurement file, which VelFileRead fetches.
    const Bytes &file() const { return model_.measurementFile(); }

  private:
    void Run() {
        const std::uint64_t start = NowMs();
        std::vector<velunit::Output> out;
        while (!stop_.load()) {
            const Bytes in = pty_.Receive(4096, 10);
            const std::uint64_t now = NowMs() - start;
            out.clear();
            if (!in.empty() && !silent_) {
                model_.OnHostBytes(now, in.data(), in.size(), out);
            }
            if (const auto due = model_.NextDeadline(); due && *due <= now) {
                model_.Tick(now, out);
            }
            for (const velunit::Output &o : out) {
                pty_.Send(o.bytes);
            }
        }
    }

    Pty pty_;
    velunit::UnitModel model_;
    bool silent_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

Bytes ReadFileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string TempFile(const std::string &name) {
    const char *dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") + "/vellink-session-" +
           std::to_string(getpid()) + "-" + name;
}

VelSession *Open(const std::string &path) {
    VelSession *s = nullptr;
    EXPECT_EQ(VelSessionOpen(path.c_str(), &k115200, &s), DONE) << path;
    if (s != nullptr) {
        VelSessionSetTimeOut(s, 2000);
        VelSessionRetry(s, 2);
    }
    return s;
}

// One session's round of work; false at the first wrong result.
bool Round(VelSession *s, const PtyUnit &unit, const std::string &file, std::string *why) {
    if (VelSessionFileRead(s, file.c_str()) != DONE || ReadFileBytes(file) != unit.file()) {
        *why = "FileRead";
        return false;
    }
    std::vector<std::uint8_t> wave(8192);
    if (VelSessionGetWaveData(s, 0, 2000, 1, static_cast<std::int32_t>(wave.size()), wave.data()) !=
        DONE) {
        *why = "GetWaveData";
        return false;
    }
    std::vector<std::uint8_t> events(4096);
    if (VelSessionGetEventData(s, static_cast<std::int32_t>(events.size()), events.data()) !=
        DONE) {
        *why = "GetEventData";
        return false;
    }
    char answer[300];
    if (VelSessionSendCommand(s, "MED 0", answer) != DONE) {
        *why = "SendCommand";
        return false;
    }
    return true;
}

TEST(PosixSessions, UnitsOnTheirOwnThreadsRunAtOnceAndAHungUpNeighbourChangesNothing) {
    constexpr int kUnits = 4;
    std::vector<std::unique_ptr<PtyUnit>> units;
    std::vector<VelSession *> sessions;
    for (int i = 0; i < kUnits; ++i) {
        units.push_back(std::make_unique<PtyUnit>());
        ASSERT_TRUE(units.back()->ok());
        sessions.push_back(Open(units.back()->path()));
        ASSERT_NE(sessions.back(), nullptr);
    }
    // A neighbour whose line goes away while the others work.
    PtyUnit gone;
    VelSession *neighbour = Open(gone.path());
    ASSERT_NE(neighbour, nullptr);
    VelSessionSetTimeOut(neighbour, 100);

    std::atomic<int> finished{0};
    std::vector<std::string> failures(kUnits);
    std::vector<std::thread> threads;
    for (int i = 0; i < kUnits; ++i) {
        threads.emplace_back([&, i] {
            const auto k = static_cast<std::size_t>(i);
            const std::string file = TempFile(std::to_string(i));
            for (int round = 0; round < 3 && failures[k].empty(); ++round) {
                Round(sessions[k], *units[k], file, &failures[k]);
            }
            std::remove(file.c_str());
            finished.fetch_add(1);
        });
    }
    char answer[300];
    EXPECT_EQ(VelSessionSendCommand(neighbour, "MED 0", answer), DONE);
    gone.HangUp();
    EXPECT_EQ(VelSessionSendCommand(neighbour, "MED 0", answer), ERR_FAIL);
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(finished.load(), kUnits);
    for (int i = 0; i < kUnits; ++i) {
        EXPECT_EQ(failures[static_cast<std::size_t>(i)], "") << "unit " << i;
        EXPECT_EQ(VelSessionClose(sessions[static_cast<std::size_t>(i)]), DONE);
    }
    EXPECT_EQ(VelSessionClose(neighbour), DONE);
}

TEST(PosixSessions, ACancelFromAnotherThreadEndsOnlyItsSessionsCall) {
    PtyUnit silent(true);
    PtyUnit busy;
    VelSession *waiting = Open(silent.path());
    VelSession *working = Open(busy.path());
    ASSERT_NE(waiting, nullptr);
    ASSERT_NE(working, nullptr);
    VelSessionSetTimeOut(waiting, -1); // about 49.7 days
    std::atomic<bool> started{false};
    std::int32_t cancelled = 1;
    std::thread waiter([&] {
        started.store(true);
        cancelled = VelSessionReset(waiting);
    });
    std::string why;
    const std::string file = TempFile("working");
    // Cancels of the waiting session, again and again, while the other one
    // works: its waits must not wake for them.
    std::thread canceller([&] {
        while (!started.load()) {
            std::this_thread::yield();
        }
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            VelSessionCancel(waiting);
        }
    });
    const bool ok = Round(working, busy, file, &why) && Round(working, busy, file, &why);
    canceller.join();
    waiter.join();
    std::remove(file.c_str());
    EXPECT_TRUE(ok) << why;
    EXPECT_EQ(cancelled, ERR_FAIL);
    // The cancelled session goes on with its next call.
    VelSessionSetTimeOut(waiting, 50);
    char answer[300];
    EXPECT_EQ(VelSessionSendCommand(waiting, "RST", answer), ERR_FAIL); // silent, not cancelled
    EXPECT_EQ(VelSessionClose(waiting), DONE);
    EXPECT_EQ(VelSessionClose(working), DONE);
}

TEST(PosixSessions, TheSameDeviceIsOpenedOnceByWhateverName) {
    PtyUnit unit;
    setenv("VELLINK_COM1", unit.path().c_str(), 1);
    VelSession *first = Open(unit.path());
    ASSERT_NE(first, nullptr);
    VelSession *second = nullptr;
    EXPECT_EQ(VelSessionOpen(unit.path().c_str(), &k115200, &second), ERR_FAIL);
    EXPECT_EQ(VelSessionOpen("COM1", &k115200, &second), ERR_FAIL);
    EXPECT_EQ(VelOpen(&k115200), ERR_FAIL); // the default session's COM1 too
    EXPECT_EQ(second, nullptr);
    char answer[300];
    EXPECT_EQ(VelSessionSendCommand(first, "MED 0", answer), DONE);
    EXPECT_EQ(VelSessionClose(first), DONE);
    // Free again once closed.
    EXPECT_EQ(VelOpen(&k115200), DONE);
    EXPECT_EQ(VelClose(), DONE);
    unsetenv("VELLINK_COM1");
}

} // namespace

// Sessions of the shared library on the Linux backend: several units on
// pseudo-terminals, or behind a TCP listener, at once, each session on a
// thread of its own. Run under ThreadSanitizer too (scripts/tsan.sh).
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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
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

// Runs the emulated unit on a line until `stop` or until the line has gone:
// `receive(in)` puts in what came within a short wait (false: the line has
// gone), `send(bytes)` sends its answers. It answers as fast as it can; a
// silent unit takes what comes and answers nothing.
template <typename Receive, typename Send>
void RunUnit(velunit::UnitModel &model, const std::atomic<bool> &stop, bool silent, Receive receive,
             Send send) {
    const std::uint64_t start = NowMs();
    std::vector<velunit::Output> out;
    Bytes in;
    while (!stop.load() && receive(in)) {
        const std::uint64_t now = NowMs() - start;
        out.clear();
        if (!in.empty() && !silent) {
            model.OnHostBytes(now, in.data(), in.size(), out);
        }
        if (const auto due = model.NextDeadline(); due && *due <= now) {
            model.Tick(now, out);
        }
        for (const velunit::Output &o : out) {
            send(o.bytes);
        }
    }
}

// The emulated unit on the master side of a pseudo-terminal, on a thread of
// its own.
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
        RunUnit(
            model_, stop_, silent_,
            [this](Bytes &in) {
                in = pty_.Receive(4096, 10);
                return true;
            },
            [this](const Bytes &bytes) { pty_.Send(bytes); });
    }

    Pty pty_;
    velunit::UnitModel model_;
    bool silent_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Emulated units behind a TCP listener on the loopback (an ephemeral port),
// as behind a serial device server: each connection it accepts is a unit of
// its own, served on a thread of its own until the host closes it.
class TcpUnits {
  public:
    TcpUnits() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            listen(listener_, 64) == 0 &&
            getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &length) == 0) {
            port_ = ntohs(a.sin_port);
        }
        thread_ = std::thread([this] { Accept(); });
    }
    ~TcpUnits() {
        stop_.store(true);
        thread_.join();
        for (std::thread &t : served_) {
            t.join();
        }
        if (listener_ >= 0) {
            close(listener_);
        }
    }
    TcpUnits(const TcpUnits &) = delete;
    TcpUnits &operator=(const TcpUnits &) = delete;

    bool ok() const { return port_ != 0; }
    std::string url() const { return "socket://127.0.0.1:" + std::to_string(port_); }
    int accepted() const { return accepted_.load(); }

  private:
    void Accept() {
        while (!stop_.load()) {
            pollfd entry{listener_, POLLIN, 0};
            if (poll(&entry, 1, 10) != 1) {
                continue;
            }
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                accepted_.fetch_add(1);
                served_.emplace_back([this, fd] { Serve(fd); });
            }
        }
    }

    void Serve(int fd) {
        velunit::UnitModel model;
        RunUnit(
            model, stop_, false,
            [fd](Bytes &in) {
                in.clear();
                pollfd entry{fd, POLLIN, 0};
                if (poll(&entry, 1, 10) != 1) {
                    return true;
                }
                std::uint8_t chunk[4096];
                const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    return false; // the host has closed the connection
                }
                in.assign(chunk, chunk + n);
                return true;
            },
            [fd](const Bytes &bytes) {
                std::size_t done = 0;
                while (done < bytes.size()) {
                    const ssize_t n =
                        send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                    if (n <= 0) {
                        return;
                    }
                    done += static_cast<std::size_t>(n);
                }
            });
        close(fd);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::vector<std::thread> served_; // only the accepting thread adds to it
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

// Network ports opened and closed on many threads at once: each open gets a
// connection of its own (a slot of the transport's table that no other open
// shares), held while all are open together, and the slots are given back
// and taken again round after round. Under ThreadSanitizer a claim or a
// release that races shows as a report.
TEST(PosixSessions, NetworkPortsOpenedOnManyThreadsAtOnceGetAConnectionEach) {
    TcpUnits units;
    ASSERT_TRUE(units.ok());
    constexpr int kThreads = 8;
    constexpr int kRounds = 3;
    std::atomic<bool> go{false};
    std::atomic<int> opened{0};
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            std::string &why = failures[static_cast<std::size_t>(i)];
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int round = 0; round < kRounds; ++round) {
                VelSession *s = nullptr;
                if (VelSessionOpen(units.url().c_str(), &k115200, &s) != DONE) {
                    why = "open in round " + std::to_string(round);
                    opened.fetch_add(kThreads * kRounds); // nobody waits any more
                    return;
                }
                VelSessionSetTimeOut(s, 2000);
                // Every thread's session is open before any works or closes.
                opened.fetch_add(1);
                while (opened.load() < kThreads * (round + 1)) {
                    std::this_thread::yield();
                }
                char answer[300];
                std::vector<std::uint8_t> events(4096);
                if (VelSessionSendCommand(s, "MED 0", answer) != DONE ||
                    VelSessionGetEventData(s, static_cast<std::int32_t>(events.size()),
                                           events.data()) != DONE) {
                    why = "exchange in round " + std::to_string(round);
                }
                if (VelSessionClose(s) != DONE && why.empty()) {
                    why = "close in round " + std::to_string(round);
                }
                if (!why.empty()) {
                    opened.fetch_add(kThreads * kRounds); // nobody waits any more
                    return;
                }
            }
        });
    }
    go.store(true);
    for (std::thread &t : threads) {
        t.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(failures[static_cast<std::size_t>(i)], "") << "thread " << i;
    }
    EXPECT_EQ(units.accepted(), kThreads * kRounds);
}

} // namespace

// A pseudo-terminal pair for the tests of the Linux backend. The master is
// the test's end of the line (it plays the unit); the backend opens the slave
// through the name that VELLINK_COM1 or VELLINK_COM2 gives it.
#ifndef VELLINK_TESTS_POSIX_PTY_H
#define VELLINK_TESTS_POSIX_PTY_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

namespace vtest {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

inline long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

class Pty {
  public:
    Pty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        char name[128];
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0 &&
            ptsname_r(master_, name, sizeof name) == 0) {
            slave_ = name;
        }
    }
    ~Pty() { CloseMaster(); }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    bool ok() const { return master_ >= 0 && !slave_.empty(); }
    const std::string &slave() const { return slave_; }

    // Closing the master hangs up the slave: the line is gone.
    void CloseMaster() {
        if (master_ >= 0) {
            close(master_);
            master_ = -1;
        }
    }

    // Writes every byte, waiting at most timeoutMs in all for room.
    bool Send(const Bytes &bytes, int timeoutMs = 2000) {
        const auto start = Clock::now();
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            const long left = timeoutMs - ElapsedMs(start);
            if (left <= 0 || !Wait(POLLOUT, static_cast<int>(left))) {
                return false;
            }
        }
        return true;
    }

    // Reads until n bytes are in or timeoutMs has passed.
    Bytes Receive(std::size_t n, int timeoutMs = 2000) {
        const auto start = Clock::now();
        Bytes got;
        std::uint8_t chunk[4096];
        while (got.size() < n) {
            const std::size_t want = n - got.size() < sizeof chunk ? n - got.size() : sizeof chunk;
            const ssize_t r = read(master_, chunk, want);
            if (r > 0) {
                got.insert(got.end(), chunk, chunk + r);
                continue;
            }
            const long left = timeoutMs - ElapsedMs(start);
            if (left <= 0 || !Wait(POLLIN, static_cast<int>(left))) {
                break;
            }
        }
        return got;
    }

    // Everything that arrives until the line has been quiet for quietMs.
    Bytes Drain(int quietMs = 100) {
        Bytes got;
        std::uint8_t chunk[4096];
        for (;;) {
            const ssize_t r = read(master_, chunk, sizeof chunk);
            if (r > 0) {
                got.insert(got.end(), chunk, chunk + r);
                continue;
            }
            if (!Wait(POLLIN, quietMs)) {
                return got;
            }
        }
    }

  private:
    bool Wait(short events, int timeoutMs) {
        pollfd entry{master_, events, 0};
        return poll(&entry, 1, timeoutMs) == 1 && (entry.revents & events) != 0;
    }

    int master_ = -1;
    std::string slave_;
};

} // namespace vtest

#endif

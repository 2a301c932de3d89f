// velunit's server: one emulated unit on one open line. A thin loop around
// UnitModel: it reads what the host writes, hands it to the model with the
// time, writes the model's answers when they are due (paced at the line's
// byte rate when asked), and wakes up for the model's timers. It never spins:
// every wait is a poll with a timeout taken from the next byte due or the
// model's next deadline.
//
// A pseudo-terminal moves bytes at once, so with --baud the line is paced
// here, both ways: the model takes each host byte only when it would have
// crossed the line (one byte time after the previous one, or after it was
// written), and each byte of the unit's is written when it has crossed it.
// The model runs on a clock of microseconds and the waits are timed to the
// nanosecond, since at 115200 bit/s a byte takes 87 microseconds: rounding
// to milliseconds would idle the line for up to a millisecond per exchange.
//
// Hosts come and go. On Linux the master side of a pseudo-terminal reports
// POLLHUP for as long as no one has the slave open (after a first host has
// closed it), so a closed host cannot simply be polled for. The server
// watches the slave device with inotify instead and looks at the master again
// whenever someone opens the slave; with --once it ends when the first host
// hangs up.
#ifndef VELUNIT_SERVER_H
#define VELUNIT_SERVER_H

#include "unit_model.h"
#include "velunit_options.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace velunit {

// A run of bytes that the model wants on the line: byte i is written when it
// would have crossed the line, at start + (i + 1) * msPerByte.
struct OutputRun {
    Bytes bytes;
    double start;
    double msPerByte;
    std::size_t written = 0;

    std::size_t DueBy(double now) const {
        if (now < start) {
            return 0;
        }
        if (msPerByte <= 0) {
            return bytes.size();
        }
        // The epsilon keeps a wake-up at exactly the due time from finding
        // the byte not yet due through rounding.
        const double n = std::floor((now - start) / msPerByte + 1e-9);
        return n >= static_cast<double>(bytes.size()) ? bytes.size() : static_cast<std::size_t>(n);
    }
    // When the next group of up to `group` bytes is due: the last byte of
    // the run is never held back for the group to fill.
    double NextDue(std::size_t group) const {
        if (msPerByte <= 0) {
            return start;
        }
        const std::size_t left = bytes.size() - written;
        const std::size_t n = written + (group < left ? group : left);
        return start + static_cast<double>(n) * msPerByte;
    }
};

class Server {
  public:
    // Serves the line `fd` (non-blocking), whose device is `path`, with a
    // model of its own; the model's clock starts now.
    Server(Options options, int fd, std::string path, bool isPty);

    // Serves the line until a signal (stopFd -1: SIGINT or SIGTERM, read
    // here) or until stopFd becomes readable (one of several units: the
    // process's signals are another thread's to read).
    int Run(int stopFd = -1);

  private:
    void Note(const std::string &line) const;
    static constexpr std::uint64_t kTicksPerMs = 1000;
    // The model's time for a time on our clock; it never goes back.
    std::uint64_t ModelTime(double ms);
    double ClockTime(std::uint64_t ticks) const;
    void Take(std::uint64_t ticks, const std::vector<Output> &out);
    // Hands the model the host bytes that have crossed the line by now.
    void Arrive(double now);
    // Writes what is due. False when the device would block.
    bool Flush();
    bool ReadHost(); // false: the host side is gone
    void HostGone();
    void PrintCounters() const;

    Options o_;
    int fd_;
    std::string path_;
    bool isPty_;
    double t0_ = 0;
    std::unique_ptr<UnitModel> model_;
    std::deque<OutputRun> runs_;
    bool hostSeen_ = false;
    std::uint64_t lastTicks_ = 0;
    // Host bytes on their way over the paced line, with their arrival times.
    struct InByte {
        double at;
        std::uint8_t byte;
    };
    double inputMsPerByte_ = 0;
    double inputFreeAt_ = 0; // when the last byte on the way has arrived
    std::deque<InByte> arriving_;
    // With --baud on a pseudo-terminal: the speed the host set on its side
    // (the master sees the slave's settings) when it is not the unit's own.
    long hostBaud_ = 0;
    long lastNotedBaud_ = 0;
    void LookAtHostSpeed();
    Bytes Across(const Bytes &bytes, bool fromHost) const;
};

} // namespace velunit

#endif

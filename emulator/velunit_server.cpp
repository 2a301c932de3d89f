// velunit's server: the loop that serves one line (see velunit_server.h).
#include "velunit_server.h"

#include "velunit_line.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace velunit {

namespace {

// What woke the loop, as the epoll set names it.
constexpr std::uint32_t kStopTag = 0;
constexpr std::uint32_t kLineTag = 1;
constexpr std::uint32_t kWatchTag = 2;

// Carries bytes between a host on one line and a UnitModel, keeping the line's timing. Run loops
// over one cycle: Arrive feeds the model host bytes that have come due, Flush writes due output, a
// poll sleeps until the nearest due time, then ReadHost takes new input and the model's timer is
// ticked. The model's answers pass through Take into runs_, and paced host bytes wait in
// arriving_. Both queues hold milliseconds of the monotonic clock, while the model counts ticks
// from t0_, so times cross through ModelTime and ClockTime.
double NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

} // namespace

// The log hook goes into o_.unit before that is copied, so the model's copy carries it. The hook
// holds this object's address, so the server must stay where it was built while the model lives.
Server::Server(Options options, int fd, std::string path, bool isPty)
    : o_(std::move(options)), fd_(fd), path_(std::move(path)), isPty_(isPty) {
    t0_ = NowMs();
    if (o_.verbose) {
        o_.unit.log = [this](const std::string &line) { Note(line); };
    }
    // The host's bytes take the line's time to arrive; a real device
    // paces them itself.
    inputMsPerByte_ = isPty_ ? o_.unit.msPerByte : 0;
    // The model's clock ticks in microseconds: its times in ticks.
    UnitConfig config = o_.unit;
    // Only the copy is scaled. o_.unit stays in milliseconds, and inputMsPerByte_ was taken from
    // it unscaled. From here the model's fields named Ms hold ticks: a delay of 5 becomes 5000.
    config.ackDelayMs *= kTicksPerMs;
    config.turnaroundMs *= kTicksPerMs;
    config.msPerByte *= kTicksPerMs;
    config.ackTimeoutMs *= kTicksPerMs;
    config.frameTimeoutMs *= kTicksPerMs;
    model_ = std::make_unique<UnitModel>(config);
}

// Goes to stderr because stdout carries the device path that a starting program reads.
void Server::Note(const std::string &line) const {
    std::fprintf(stderr, "velunit %10.1f %s\n", NowMs() - t0_, line.c_str());
}

// A time 12.5 ms after t0_ gives 12500 ticks, and one before t0_ gives 0. Arrive can pass a time
// older than one already used; the last tick is then returned again, so the model sees its clock
// stand still rather than run back.
std::uint64_t Server::ModelTime(double ms) {
    const double ticks = (ms - t0_) * static_cast<double>(kTicksPerMs);
    const auto t = ticks > 0 ? static_cast<std::uint64_t>(ticks) : 0;
    lastTicks_ = t > lastTicks_ ? t : lastTicks_;
    return lastTicks_;
}

double Server::ClockTime(std::uint64_t ticks) const {
    return t0_ + static_cast<double>(ticks) / static_cast<double>(kTicksPerMs);
}

// Counts delays from the tick the model was given, not from the present, so a late wake-up does
// not push the answer back. A delay of 2500 ticks becomes 2.5 ms. The bytes are converted for the
// host's speed once, here; a later speed change leaves queued runs as they are.
void Server::Take(std::uint64_t ticks, const std::vector<Output> &out) {
    const double base = ClockTime(ticks);
    for (const auto &o : out) {
        runs_.push_back({Across(o.bytes, false),
                         base + static_cast<double>(o.delayMs) / kTicksPerMs,
                         o.msPerByte / kTicksPerMs});
    }
}

// Leaves hostBaud_ at 0 when the speeds agree, cannot be read or do not matter, and Across takes 0
// as "pass the bytes unchanged".
void Server::LookAtHostSpeed() {
    hostBaud_ = 0;
    if (!isPty_ || o_.baud <= 0) {
        return;
    }
    const long host = LineSpeed(fd_);
    if (host > 0 && host != o_.baud) {
        if (o_.verbose && host != lastNotedBaud_) {
            Note("the host is at " + std::to_string(host) + " bit/s, the unit at " +
                 std::to_string(o_.baud) + ": each side receives garbage");
        }
        // Remembered so that the same mismatch is not noted again for every chunk read.
        lastNotedBaud_ = host;
        hostBaud_ = host;
    }
}

// Bytes as they cross a line whose two ends are at different speeds.
Bytes Server::Across(const Bytes &bytes, bool fromHost) const {
    // The result can differ in length from the input, even be empty, so callers must use its size
    // and not the count they passed in.
    if (hostBaud_ == 0) {
        return bytes;
    }
    const int frameBits = o_.FrameBits();
    const double host = static_cast<double>(hostBaud_);
    const double unit = static_cast<double>(o_.baud);
    return fromHost ? Resample(bytes, host, unit, frameBits)
                    : Resample(bytes, unit, host, frameBits);
}

// arriving_ is in time order, because ReadHost gives each byte a later time than the one before,
// so looking at the front is enough. All due bytes go to the model in one call.
void Server::Arrive(double now) {
    Bytes due;
    double at = 0;
    while (!arriving_.empty() && arriving_.front().at <= now) {
        at = arriving_.front().at;
        due.push_back(arriving_.front().byte);
        arriving_.pop_front();
    }
    if (!due.empty()) {
        // At the time the last of them arrived, so that the answer's timing
        // does not depend on how late we woke up.
        const std::uint64_t ticks = ModelTime(at);
        std::vector<Output> out;
        model_->OnHostBytes(ticks, due.data(), due.size(), out);
        Take(ticks, out);
    }
}

bool Server::Flush() {
    const double now = NowMs();
    while (!runs_.empty()) {
        OutputRun &r = runs_.front();
        std::size_t due = r.DueBy(now);
        if (due < r.bytes.size()) {
            due -= due % o_.fifo; // whole groups only, however late we woke
        }
        while (r.written < due) {
            const ssize_t n = write(fd_, r.bytes.data() + r.written, due - r.written);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    return false;
                }
                // EIO: the host is gone; what is left has no one to go to.
                runs_.clear();
                return true;
            }
            r.written += static_cast<std::size_t>(n);
        }
        if (r.written < r.bytes.size()) {
            return true;
        }
        runs_.pop_front();
    }
    return true;
}

// Reads until the device has nothing more, which needs fd_ to be non-blocking; otherwise the last
// read would hang the loop.
bool Server::ReadHost() {
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t got = read(fd_, buffer, sizeof buffer);
        if (got > 0) {
            // Looked up before the bytes are converted, since the host may have changed its speed
            // since the last read.
            LookAtHostSpeed();
            const Bytes taken = Across(Bytes(buffer, buffer + got), true);
            const std::uint8_t *data = taken.data();
            const ssize_t n = static_cast<ssize_t>(taken.size());
            if (!hostSeen_ && o_.verbose) {
                Note("host connected");
            }
            hostSeen_ = true;
            const double now = NowMs();
            if (inputMsPerByte_ > 0) {
                for (ssize_t i = 0; i < n; ++i) {
                    // A byte starts after the previous one has arrived, or now if the line is
                    // idle. At 1 ms per byte, three bytes read at 100 arrive at 101, 102 and 103,
                    // and one read at 102.5 arrives at 104.
                    inputFreeAt_ = (inputFreeAt_ > now ? inputFreeAt_ : now) + inputMsPerByte_;
                    arriving_.push_back({inputFreeAt_, data[i]});
                }
                continue;
            }
            if (n == 0) {
                continue; // nothing of it that the unit's UART took for a byte
            }
            const std::uint64_t ticks = ModelTime(now);
            std::vector<Output> out;
            model_->OnHostBytes(ticks, data, static_cast<std::size_t>(n), out);
            Take(ticks, out);
            continue;
        }
        const ssize_t n = got;
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        return false; // 0 or EIO: no slave open any more
    }
}

// Drops all that belonged to the old host, in the model, in both queues and in the terminal's
// buffers, so the next host does not receive stale answers. It also clears hostSeen_, so a caller
// that needs that must read it first.
void Server::HostGone() {
    if (o_.verbose) {
        Note(hostSeen_ ? "host hung up" : "no host on the line");
    }
    model_->HostGone();
    runs_.clear();
    arriving_.clear();
    inputFreeAt_ = 0;
    tcflush(fd_, TCIOFLUSH);
    hostSeen_ = false;
}

void Server::PrintCounters() const {
    const Counters &c = model_->counters();
    std::fprintf(
        stderr,
        "velunit: frames %llu, refused %llu, abandoned %llu, NAKs sent %llu; blocks "
        "sent %llu, ACKs %llu, NAKs %llu (early %llu), resends %llu (NAK) %llu (silence), lost "
        "ACKs %llu, given up %llu; bytes damaged %llu, dropped %llu, silenced %llu, "
        "stray %llu\n",
        static_cast<unsigned long long>(c.framesReceived),
        static_cast<unsigned long long>(c.framesRefused),
        static_cast<unsigned long long>(c.framesAbandoned),
        static_cast<unsigned long long>(c.naksSent), static_cast<unsigned long long>(c.blocksSent),
        static_cast<unsigned long long>(c.acksReceived),
        static_cast<unsigned long long>(c.naksReceived),
        static_cast<unsigned long long>(c.earlyNaks), static_cast<unsigned long long>(c.nakResends),
        static_cast<unsigned long long>(c.timeoutResends),
        static_cast<unsigned long long>(c.lostAcks),
        static_cast<unsigned long long>(c.blocksGivenUp),
        static_cast<unsigned long long>(c.bytesCorrupted),
        static_cast<unsigned long long>(c.bytesDropped),
        static_cast<unsigned long long>(c.bytesSilenced),
        static_cast<unsigned long long>(c.strayBytes));
}

int Server::Run(int stopFd) {
    const bool ownSignals = stopFd < 0;
    int sigFd = stopFd;
    if (ownSignals) {
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        sigprocmask(SIG_BLOCK, &signals, nullptr);
        sigFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
        if (sigFd < 0) {
            Die(std::string("signalfd: ") + std::strerror(errno));
        }
    }

    // Someone opening the slave is the only sign of a new host after a hang-up.
    int watchFd = -1;
    if (isPty_) {
        watchFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watchFd >= 0 && inotify_add_watch(watchFd, path_.c_str(), IN_OPEN) < 0) {
            close(watchFd);
            watchFd = -1;
        }
    }

    // The device path, for the host: one line, at once. (Several units'
    // paths are printed together, in order, before they start.)
    if (ownSignals) {
        std::printf("%s\n", path_.c_str());
        std::fflush(stdout);
    }

    // Wake-ups are due to the microsecond, not to the kernel's default slack.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    // The loop waits on an epoll set (through ppoll, for a timeout in
    // nanoseconds) rather than on the line itself: a pseudo-terminal's poll
    // flushes the line's pending input work each time it is asked, and with
    // a wake-up per byte on each of 64 paced lines that was most of
    // velunit's processor time. The set asks the line only when it changed.
    const int epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) {
        Die(std::string("epoll_create1: ") + std::strerror(errno));
    }
    {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u32 = kStopTag;
        epoll_ctl(epollFd, EPOLL_CTL_ADD, sigFd, &e);
        if (watchFd >= 0) {
            e.data.u32 = kWatchTag;
            epoll_ctl(epollFd, EPOLL_CTL_ADD, watchFd, &e);
        }
    }
    std::uint32_t lineWatched = 0; // the line's events in the set; 0: not in it

    int result = 0;
    bool waiting = false; // for a host to open the line again
    for (;;) {
        Arrive(NowMs());
        const bool writable = Flush();
        const double now = NowMs();
        double next = -1;
        if (!runs_.empty() && writable) {
            next = runs_.front().NextDue(o_.fifo);
        }
        if (!arriving_.empty() && (next < 0 || arriving_.front().at < next)) {
            next = arriving_.front().at;
        }
        if (const auto d = model_->NextDeadline()) {
            const double at = ClockTime(*d);
            if (next < 0 || at < next) {
                next = at;
            }
        }
        double timeoutMs = -1;
        if (next >= 0) {
            timeoutMs = next <= now ? 0 : next - now;
        }
        if (waiting && watchFd < 0 && (timeoutMs < 0 || timeoutMs > 200)) {
            timeoutMs = 200; // no inotify: look at the master again now and then
        }
        timespec timeout{};
        if (timeoutMs >= 0) {
            const double ns = timeoutMs * 1e6;
            timeout.tv_sec = static_cast<time_t>(ns / 1e9);
            timeout.tv_nsec = static_cast<long>(ns - static_cast<double>(timeout.tv_sec) * 1e9);
        }

        // The line's events as they are wanted now (none while no host has
        // it open), changed in the set only when they change.
        std::uint32_t wanted = 0;
        if (!waiting) {
            wanted = writable ? EPOLLIN : EPOLLIN | EPOLLOUT;
        }
        if (wanted != lineWatched) {
            epoll_event e{};
            e.events = wanted;
            e.data.u32 = kLineTag;
            const int op =
                lineWatched == 0 ? EPOLL_CTL_ADD : (wanted == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD);
            if (epoll_ctl(epollFd, op, fd_, &e) < 0) {
                Die(std::string("epoll_ctl: ") + std::strerror(errno));
            }
            lineWatched = wanted;
        }
        pollfd set{epollFd, POLLIN, 0};
        const int ready = ppoll(&set, 1, timeoutMs >= 0 ? &timeout : nullptr, nullptr);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            Die(std::string("poll: ") + std::strerror(errno));
        }
        bool stopAsked = false;
        bool opened = false;
        std::uint32_t lineEvents = 0;
        epoll_event events[3];
        const int got = ready > 0 ? epoll_wait(epollFd, events, 3, 0) : 0;
        for (int i = 0; i < got; ++i) {
            switch (events[i].data.u32) {
            case kStopTag:
                stopAsked = true;
                break;
            case kWatchTag:
                opened = true;
                break;
            default:
                lineEvents = events[i].events;
                break;
            }
        }
        if (stopAsked) {
            signalfd_siginfo info{};
            if (ownSignals && read(sigFd, &info, sizeof info) > 0 && o_.verbose) {
                Note(std::string("stopped by ") + strsignal(static_cast<int>(info.ssi_signo)));
            }
            break;
        }
        if (opened) {
            char buffer[4096];
            while (read(watchFd, buffer, sizeof buffer) > 0) {
            }
            if (!hostSeen_ && o_.verbose) {
                Note("host opened the line");
            }
            hostSeen_ = true;
            waiting = false;
        }
        if (waiting && watchFd < 0 && ready == 0) {
            waiting = false;
        }
        if (lineEvents != 0) {
            bool gone = false;
            if (lineEvents & EPOLLIN) {
                gone = !ReadHost();
            }
            if (!gone && (lineEvents & (EPOLLHUP | EPOLLERR)) && !(lineEvents & EPOLLIN)) {
                gone = true;
            }
            if (gone) {
                const bool hadHost = hostSeen_;
                HostGone();
                if (!isPty_ || (o_.once && hadHost)) {
                    break;
                }
                waiting = true;
            }
        }
        Arrive(NowMs());
        if (const auto d = model_->NextDeadline()) {
            const std::uint64_t t = ModelTime(NowMs());
            if (t >= *d) {
                std::vector<Output> out;
                model_->Tick(t, out);
                Take(t, out);
            }
        }
    }
    if (o_.verbose) {
        PrintCounters();
    }
    if (ownSignals) {
        close(sigFd);
    }
    if (watchFd >= 0) {
        close(watchFd);
    }
    close(epollFd);
    return result;
}

} // namespace velunit

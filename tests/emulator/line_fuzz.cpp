// velunit_line_fuzz: throws random and mutated host bytes at a live velunit on
// its pseudo-terminal, and checks after each burst that the unit still
// answers, the way a host would find out: by asking it something.
//
//   velunit_line_fuzz --velunit PATH [--seed N] [--rounds N] [--seconds S]
//                     [--save FILE] [-- VELUNIT OPTIONS...]
//
// A round writes a burst of pieces (random bytes, host frames damaged in a
// few places, frame headers that claim more data than follows, lone ACKs and
// NAKs), split into chunks at random points with short pauses, sometimes
// hanging up and reopening the line in the middle. Then it asks "DAT? s,c,t"
// with numbers of its own, again every 100 ms (well within the unit's frame
// timeout, as a host that resends keeps the line busy) up to twelve times, and
// needs the unit's exact answer (a frame recomputed from synthetic.h) to one
// of them. Twelve of these frames are fewer bytes than a frame header can
// claim (256 data bytes), so a unit that only comes back once a bogus length
// is filled does not pass. The answer may come up to 5 s after the last
// write: the check is on whether the unit answers, not on how fast, so a
// loaded machine does not fail it.
//
// The bursts come from the seed alone. On a failure the program prints the
// seed and round and writes that round's burst (hex, one chunk a line) to
// --save, and exits 1. Exit 0 when every round was answered and velunit ends
// cleanly on SIGTERM; 2 on a usage error.
#include "frame_codec.h"
#include "synthetic.h"
#include "velunit_process.h"

#include "vellink.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

using velunit::Bytes;
using Clock = std::chrono::steady_clock;

constexpr int kEvents = 24;          // velunit's default fibre
constexpr int kProbeWrites = 12;     // 12 probes of at most 20 bytes: < 256
constexpr int kProbeWaitMs = 100;    // between them: well within the frame timeout
constexpr int kAnswerBoundMs = 5000; // after the last of them
constexpr int kWriteBoundMs = 10000; // a line that takes no bytes this long is deaf
constexpr const char *kFrameTimeout = "300";
constexpr const char *kAckTimeout = "300";

struct Options {
    std::string velunit;
    std::uint64_t seed = 1;
    long rounds = -1;
    double seconds = -1;
    std::string save;
    std::vector<std::string> unitArgs;
};

[[noreturn]] void Usage(const std::string &message) {
    std::fprintf(stderr,
                 "velunit_line_fuzz: %s\nusage: velunit_line_fuzz --velunit PATH [--seed N] "
                 "[--rounds N] [--seconds S] [--save FILE] [-- VELUNIT OPTIONS...]\n",
                 message.c_str());
    std::exit(2);
}

Options Parse(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            o.unitArgs.assign(argv + i + 1, argv + argc);
            break;
        }
        if (i + 1 >= argc) {
            Usage("missing value for " + a);
        }
        const char *v = argv[++i];
        if (a == "--velunit") {
            o.velunit = v;
        } else if (a == "--seed") {
            o.seed = std::strtoull(v, nullptr, 10);
        } else if (a == "--rounds") {
            o.rounds = std::strtol(v, nullptr, 10);
        } else if (a == "--seconds") {
            o.seconds = std::strtod(v, nullptr);
        } else if (a == "--save") {
            o.save = v;
        } else {
            Usage("unknown option " + a);
        }
    }
    if (o.velunit.empty()) {
        Usage("--velunit is needed");
    }
    if (o.rounds < 0 && o.seconds < 0) {
        o.rounds = 20;
    }
    return o;
}

int MsSince(Clock::time_point t) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// ---- the burst ---------------------------------------------------------------

class Burst {
  public:
    explicit Burst(std::uint64_t seed) : rng_(seed) {}

    // The pieces of one round, joined, and where to split them.
    struct Plan {
        Bytes bytes;
        std::vector<std::size_t> cuts; // chunk ends, ascending, the last = size
        std::vector<int> pausesMs;     // after each chunk
        std::vector<bool> hangUps;     // after each chunk: close and reopen the line
    };

    Plan Next() {
        Plan p;
        const int pieces = Uniform(1, 8);
        for (int i = 0; i < pieces; ++i) {
            const Bytes piece = Piece();
            p.bytes.insert(p.bytes.end(), piece.begin(), piece.end());
        }
        // Often the burst stops in a frame that claims more than came: what
        // the host writes next must not be lost in it for good.
        if (Chance(0.2)) {
            const Bytes piece = LongHeader();
            p.bytes.insert(p.bytes.end(), piece.begin(), piece.end());
        }
        std::size_t at = 0;
        while (at < p.bytes.size()) {
            at += static_cast<std::size_t>(Uniform(1, 80));
            at = at < p.bytes.size() ? at : p.bytes.size();
            p.cuts.push_back(at);
            p.pausesMs.push_back(Chance(0.3) ? Uniform(1, 60) : 0);
            p.hangUps.push_back(Chance(0.02));
        }
        return p;
    }

    // The probe: a query with numbers of this round's own.
    std::string ProbeText() {
        return "DAT? " + std::to_string(Uniform(0, 99999)) + "," + std::to_string(Uniform(1, 3)) +
               "," + std::to_string(Uniform(1, 9));
    }

  private:
    int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

    std::uint8_t AnyByte() {
        static const std::uint8_t kSpecial[] = {
            velunit::kStx, velunit::kEtx, velunit::kAck, velunit::kNak, 0x00, 0x01, 0xff, 0x80};
        if (Chance(0.4)) {
            return kSpecial[Uniform(0, sizeof kSpecial - 1)];
        }
        return static_cast<std::uint8_t>(Uniform(0, 255));
    }

    std::string Command() {
        static const char *const kWords[] = {"RST", "EVENT?", "DWNLD", "MED", "SVF",
                                             "SAV", "FRD?",   "DAT?",  "XYZ"};
        const std::string word = kWords[Uniform(0, 8)];
        const int n = Uniform(0, 3000);
        if (word == "DAT?") {
            return word + " " + std::to_string(Uniform(-5, 5000)) + "," + std::to_string(n) + "," +
                   std::to_string(Uniform(0, 4));
        }
        if (word == "MED" || word == "SVF") {
            return word + " " + std::to_string(n);
        }
        if (word == "SAV" || word == "FRD?") {
            return word + (Chance(0.7) ? " KOBALT.SOR" : " X");
        }
        return word;
    }

    // A frame the host could have written.
    Bytes HostFrame() {
        switch (Uniform(0, 5)) {
        case 0:
            return velunit::EncodeFrame(SND_CMD_NEXT, Bytes{});
        case 1: {
            const std::string c = Command();
            const bool query = c.find('?') != std::string::npos;
            return velunit::EncodeFrame(query ? SND_CMD_QUERY : SND_CMD_LAST, c);
        }
        case 2: {
            const std::string c = Command();
            return velunit::EncodeFrame(Chance(0.5) ? SND_CMD_QUERY : SND_CMD_LAST, c);
        }
        case 3:
        case 4: {
            // A file block, the first of a file with its size field.
            Bytes data(static_cast<std::size_t>(Uniform(0, 256)));
            for (auto &b : data) {
                b = AnyByte();
            }
            return velunit::EncodeFrame(Chance(0.5) ? SND_CMD_CONTINUE : SND_CMD_LAST, data);
        }
        default: {
            Bytes data(static_cast<std::size_t>(Uniform(0, 20)));
            for (auto &b : data) {
                b = AnyByte();
            }
            return velunit::EncodeFrame(static_cast<std::uint8_t>(Uniform(0, 255)), data);
        }
        }
    }

    void Mutate(Bytes &b) {
        if (b.empty()) {
            b.push_back(AnyByte());
            return;
        }
        const auto at = static_cast<std::size_t>(Uniform(0, static_cast<int>(b.size()) - 1));
        switch (Uniform(0, 6)) {
        case 0:
            b[at] = static_cast<std::uint8_t>(b[at] ^ (1u << Uniform(0, 7)));
            break;
        case 1:
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), AnyByte());
            break;
        case 2:
            b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
            break;
        case 3:
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), b[at]);
            break;
        case 4:
            // LEN: any value, often one a little larger than the data.
            if (b.size() > 2) {
                const int len = Chance(0.5) ? Uniform(0, 0xffff) : Uniform(0, 256);
                b[1] = static_cast<std::uint8_t>(len >> 8);
                b[2] = static_cast<std::uint8_t>(len);
            }
            break;
        case 5:
            b.resize(at);
            break;
        default:
            b[at] = AnyByte();
            break;
        }
    }

    // A header that claims more than follows, as a damaged LEN does: a
    // short frame's length with a high bit flipped, or any length.
    Bytes LongHeader() {
        const int len = Chance(0.5) ? (Chance(0.5) ? 256 : 128 + Uniform(0, 20)) : Uniform(1, 256);
        Bytes b = {velunit::kStx, static_cast<std::uint8_t>(len >> 8),
                   static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(Uniform(1, 4))};
        const int some = Uniform(0, 16);
        for (int i = 0; i < some && i < len; ++i) {
            b.push_back(AnyByte());
        }
        return b;
    }

    Bytes Piece() {
        switch (Uniform(0, 9)) {
        case 0:
        case 1: {
            Bytes b(static_cast<std::size_t>(Uniform(1, 300)));
            for (auto &x : b) {
                x = AnyByte();
            }
            return b;
        }
        case 2:
            return {Chance(0.5) ? velunit::kAck : velunit::kNak};
        case 3:
            return LongHeader();
        case 4:
        case 5:
            return HostFrame(); // intact: the unit acts on it
        default: {
            Bytes b = HostFrame();
            const int n = Uniform(1, 3);
            for (int i = 0; i < n; ++i) {
                Mutate(b);
            }
            return b;
        }
        }
    }

    std::mt19937_64 rng_;
};

// ---- velunit and its line -----------------------------------------------------

class Unit {
  public:
    ~Unit() {
        if (line_ >= 0) {
            close(line_);
        }
    }

    bool Start(const Options &o) {
        std::vector<std::string> args = {"--pty", "--frame-timeout", kFrameTimeout, "--ack-timeout",
                                         kAckTimeout};
        args.insert(args.end(), o.unitArgs.begin(), o.unitArgs.end());
        // The host's end at the unit's speed: at another one velunit garbles
        // the line as a real one would.
        for (std::size_t i = 0; i + 1 < o.unitArgs.size(); ++i) {
            if (o.unitArgs[i] == "--baud") {
                speed_ = o.unitArgs[i + 1] == "115200" ? B115200
                         : o.unitArgs[i + 1] == "9600" ? B9600
                                                       : B38400;
            }
        }
        if (!process_.Start(o.velunit, args)) {
            return false;
        }
        path_ = process_.NextLine(kWriteBoundMs);
        return path_.rfind("/dev/", 0) == 0 && Open();
    }

    bool Open() {
        line_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (line_ < 0) {
            return false;
        }
        termios t{};
        tcgetattr(line_, &t);
        cfmakeraw(&t);
        cfsetspeed(&t, speed_);
        return tcsetattr(line_, TCSANOW, &t) == 0;
    }

    bool HangUpAndReopen() {
        close(line_);
        line_ = -1;
        return Open();
    }

    // Writes all of bytes, reading what the unit sends meanwhile into *heard.
    bool Write(const std::uint8_t *bytes, std::size_t size, Bytes *heard) {
        std::size_t done = 0;
        const auto start = Clock::now();
        while (done < size) {
            const ssize_t n = write(line_, bytes + done, size - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return false;
            }
            if (MsSince(start) > kWriteBoundMs) {
                return false;
            }
            Listen(5, heard);
        }
        return true;
    }

    // Reads what comes within ms into *heard (or drops it when null); with
    // once, returns after the first read.
    void Listen(int ms, Bytes *heard, bool once = false) {
        const auto start = Clock::now();
        for (;;) {
            const int left = ms - MsSince(start);
            pollfd p{line_, POLLIN, 0};
            if (poll(&p, 1, left > 0 ? left : 0) <= 0) {
                return;
            }
            std::uint8_t chunk[4096];
            const ssize_t n = read(line_, chunk, sizeof chunk);
            if (n > 0 && heard != nullptr) {
                heard->insert(heard->end(), chunk, chunk + n);
            }
            if (n <= 0 || left <= 0 || once) {
                return;
            }
        }
    }

    bool Alive() const { return process_.Alive(); }

    // SIGTERM; true when it ended with status 0 within the bound.
    bool Stop() { return process_.Stop(kWriteBoundMs) == 0; }

  private:
    velunit::VelunitProcess process_;
    int line_ = -1;
    std::string path_;
    speed_t speed_ = B38400; // a pseudo-terminal's own
};

bool Contains(const Bytes &haystack, const Bytes &needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

void Save(const std::string &path, const Burst::Plan &plan) {
    if (path.empty()) {
        return;
    }
    std::ofstream out(path);
    std::size_t from = 0;
    for (std::size_t i = 0; i < plan.cuts.size(); ++i) {
        for (std::size_t k = from; k < plan.cuts[i]; ++k) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02x", plan.bytes[k]);
            out << hex;
        }
        out << " pause " << plan.pausesMs[i] << (plan.hangUps[i] ? " hang-up" : "") << "\n";
        from = plan.cuts[i];
    }
}

} // namespace

int main(int argc, char **argv) {
    const Options o = Parse(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    Unit unit;
    if (!unit.Start(o)) {
        std::fprintf(stderr, "velunit_line_fuzz: velunit did not start on a pseudo-terminal\n");
        return 1;
    }
    Burst burst(o.seed);
    const auto start = Clock::now();
    long round = 0;
    long bytesThrown = 0;
    long probesWritten = 0;
    for (;; ++round) {
        if (o.rounds >= 0 && round >= o.rounds) {
            break;
        }
        if (o.seconds >= 0 && MsSince(start) >= o.seconds * 1000) {
            break;
        }
        const Burst::Plan plan = burst.Next();
        std::size_t from = 0;
        bool wrote = true;
        for (std::size_t i = 0; i < plan.cuts.size() && wrote; ++i) {
            wrote = unit.Write(plan.bytes.data() + from, plan.cuts[i] - from, nullptr);
            from = plan.cuts[i];
            unit.Listen(plan.pausesMs[i], nullptr);
            if (plan.hangUps[i]) {
                wrote = unit.HangUpAndReopen();
            }
        }
        bytesThrown += static_cast<long>(plan.bytes.size());

        const std::string text = burst.ProbeText();
        int s = 0, c = 0, t = 0;
        std::sscanf(text.c_str(), "DAT? %d,%d,%d", &s, &c, &t);
        const Bytes probe = velunit::EncodeFrame(SND_CMD_QUERY, text);
        const Bytes answer =
            velunit::EncodeFrame(RCV_DATA_LAST, velunit::Waveform(s, c, t, kEvents));
        Bytes heard;
        bool answered = false;
        for (int w = 0; w < kProbeWrites && wrote && !answered; ++w) {
            wrote = unit.Write(probe.data(), probe.size(), &heard);
            ++probesWritten;
            const auto asked = Clock::now();
            while (!answered && MsSince(asked) < kProbeWaitMs) {
                unit.Listen(kProbeWaitMs - MsSince(asked), &heard, true);
                answered = Contains(heard, answer);
            }
        }
        // A unit that is merely slow (a loaded machine) answers one of them
        // in the end; one that took them all as data never does.
        const auto lastAsked = Clock::now();
        while (!answered && wrote && MsSince(lastAsked) < kAnswerBoundMs) {
            unit.Listen(kAnswerBoundMs - MsSince(lastAsked), &heard, true);
            answered = Contains(heard, answer);
        }
        if (answered) {
            const std::uint8_t ack = velunit::kAck;
            answered = unit.Write(&ack, 1, nullptr);
        }
        if (!answered) {
            std::fprintf(stderr,
                         "velunit_line_fuzz: seed %llu round %ld: %s (\"%s\" not answered in %d "
                         "writes %d ms apart and %d ms after; velunit %s)\n",
                         static_cast<unsigned long long>(o.seed), round,
                         wrote ? "the unit went deaf" : "the line took no more bytes", text.c_str(),
                         kProbeWrites, kProbeWaitMs, kAnswerBoundMs,
                         unit.Alive() ? "running" : "gone");
            Save(o.save, plan);
            if (!o.save.empty()) {
                std::fprintf(stderr, "velunit_line_fuzz: the round's bytes are in %s\n",
                             o.save.c_str());
            }
            return 1;
        }
    }
    if (!unit.Stop()) {
        std::fprintf(stderr, "velunit_line_fuzz: velunit did not end cleanly on SIGTERM\n");
        return 1;
    }
    std::printf("velunit_line_fuzz: seed %llu, %ld rounds, %ld bytes thrown, %ld probes written "
                "(%.2f a round), every round answered\n",
                static_cast<unsigned long long>(o.seed), round, bytesThrown, probesWritten,
                round > 0 ? static_cast<double>(probesWritten) / static_cast<double>(round) : 0.0);
    return 0;
}

// velunit: plays the measuring unit on a pseudo-terminal (or an existing
// serial device), so that the library and velctl can be run against a unit on
// a machine without one.
//
// The program is a thin loop around UnitModel: it reads what the host writes,
// hands it to the model with the time, writes the model's answers when they
// are due (paced at the line's byte rate when asked), and wakes up for the
// model's timers. It never spins: every wait is a poll with a timeout taken
// from the next byte due or the model's next deadline.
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
// closed it), so a closed host cannot simply be polled for. velunit watches the
// slave device with inotify instead and looks at the master again whenever
// someone opens the slave; with --once it ends when the first host hangs up.
#include "frame_codec.h"
#include "unit_model.h"
#include "vellink.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

using velunit::Bytes;

const char kHelp[] =
    "usage: velunit --pty [options]\n"
    "       velunit --device PATH [options]\n"
    "\n"
    "Plays the measuring unit's side of the block protocol, so that the library\n"
    "(or velctl) can talk to a unit where there is none.\n"
    "\n"
    "Where:\n"
    "  --pty              create a pseudo-terminal pair (raw: no echo, no XON/XOFF)\n"
    "                     and print its slave device on stdout, one line; point\n"
    "                     the host at it, e.g. VELLINK_COM1=/dev/pts/3\n"
    "  --count N          with --pty: N units (1 to 256), each on a pseudo-terminal\n"
    "                     of its own with a state of its own, all served by this\n"
    "                     one process; their slave devices are printed one a line,\n"
    "                     in order (with --link PATH, the links are PATH1..PATHN)\n"
    "  --link PATH        with --pty: also make PATH a symbolic link to the slave\n"
    "                     device (replacing an older link; removed on exit)\n"
    "  --device PATH      serve an existing serial device instead (set raw; with\n"
    "                     --baud also to that speed, parity and stop bits)\n"
    "  --once             end when the first host closes the line (default: stay\n"
    "                     up and serve the next host that opens it)\n"
    "\n"
    "The unit:\n"
    "  --sor FILE         the measurement file that SAV keeps and FRD? sends\n"
    "                     (default: a synthetic one of the unit's own)\n"
    "  --events N         events of the synthetic fibre (default 24)\n"
    "  --points N         points of the synthetic file's trace (default 2000)\n"
    "  --write-sor FILE   write the measurement file to FILE and end (no line)\n"
    "\n"
    "The synthetic fibre (distances in km, losses and reflectances in dB):\n"
    "  --wavelength NM    measure at 1310, 1383, 1490, 1550 (default) or 1625 nm\n"
    "  --length KM        the fibre ends there (longer or shorter than its events)\n"
    "  --break KM         the fibre is broken at KM: it ends there, the instrument's\n"
    "                     range stays that of the whole fibre\n"
    "  --splice KM:LOSS   a new splice loss; repeatable\n"
    "  --bend KM:LOSS     a bend, LOSS at 1550 nm (less at shorter wavelengths, more\n"
    "                     at longer ones); repeatable\n"
    "  --connector KM:LOSS:REFL\n"
    "                     a connector (REFL below 0, e.g. -45); one of the fibre's\n"
    "                     own within 2 m of KM is replaced by it; repeatable\n"
    "  --noise-seed N     another measurement of the same fibre: other noise\n"
    "  --store DIR        also write each downloaded file to DIR/download-NNN.bin\n"
    "  --download-end LIST\n"
    "                     the blocks that follow the answer to a download's last\n"
    "                     block, as T:HEX separated by commas (default\n"
    "                     10:01,10:02,10:03; empty: none, the host waits)\n"
    "\n"
    "Timing (milliseconds):\n"
    "  --turnaround MS    delay before each answer block (default 0)\n"
    "  --ack-delay MS     delay before each ACK or NAK (default 0)\n"
    "  --baud B           the unit's speed: pace the line at the byte rate of B\n"
    "                     bit/s (the unit's bytes go out, and on a pseudo-terminal\n"
    "                     the host's are taken in, one byte time each; a byte is\n"
    "                     10 bits (8N1), 11 with parity or two stop bits, 12 with\n"
    "                     both). On a pseudo-terminal a host that set another\n"
    "                     speed gets what a real line gives: what it sends reaches\n"
    "                     the unit as a UART at B samples it, and the unit's\n"
    "                     answers reach it garbled likewise. Without --baud the\n"
    "                     line takes any speed, unpaced (velctl and the Python\n"
    "                     package default to 9600)\n"
    "  --parity none|even|odd, --stop 1|2\n"
    "                     the frame of a byte for --baud (default none, 1)\n"
    "  --ack-timeout MS   wait for the host's answer to a block (default 2000);\n"
    "                     then the block counts as delivered\n"
    "  --frame-timeout MS silence that abandons a half-received frame, answered\n"
    "                     with NAK (default 1000); a frame still incomplete this\n"
    "                     long after its last byte was due (at --baud) is\n"
    "                     abandoned too, however busy the line\n"
    "  --early-nak resend|ignore\n"
    "                     a NAK that comes before the block it would answer has\n"
    "                     begun to go out: send the block once more (default), or\n"
    "                     ignore it\n"
    "\n"
    "Faults:\n"
    "  --nak-first K      answer the first K intact frames with NAK\n"
    "  --corrupt RATE     damage each byte sent with this chance (0 to 1)\n"
    "  --drop RATE        lose each byte sent with this chance (0 to 1)\n"
    "  --seed N           seed of --corrupt and --drop (default 1)\n"
    "  --silent-after N   answer nothing at all after the first N intact frames\n"
    "  --error CMD=NUM    answer CMD with RCV_CMD_ERROR NUM; CMD is a whole\n"
    "                     command text or its first word (\"FRD?\"); repeatable\n"
    "  --reply CMD=T:HEX  answer CMD with a block of type T (decimal) and the\n"
    "                     data in HEX (may be empty); repeatable\n"
    "  --raw CMD=HEX      answer CMD with these bytes, unframed; repeatable\n"
    "\n"
    "  --verbose          log every frame and event to stderr, and the counters\n"
    "                     on exit\n"
    "  --help             this text\n"
    "  --version          the version (the library's it is built with)\n"
    "\n"
    "Commands: RST, EVENT?, DAT? start,count,step (count points of 2 bytes),\n"
    "DWNLD (then file blocks; status 1, 2, 3 after the last), MED n, SVF n,\n"
    "SAV name, FRD? name. Unknown commands get RCV_CMD_ERROR 1. Stops on SIGINT\n"
    "or SIGTERM.\n";

struct Options {
    bool pty = false;
    std::string device;
    std::string link;
    std::string writeSor;
    bool once = false;
    bool verbose = false;
    long count = 1;
    long baud = 0;
    int parity = 0; // 0 none, 1 even, 2 odd
    int stopBits = 1;
    velunit::UnitConfig unit;
};

[[noreturn]] void Die(const std::string &message) {
    std::fprintf(stderr, "velunit: %s\n", message.c_str());
    std::exit(1);
}

[[noreturn]] void UsageError(const std::string &message) {
    std::fprintf(stderr, "velunit: %s (see velunit --help)\n", message.c_str());
    std::exit(2);
}

std::uint64_t ParseCount(const char *option, const char *text) {
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-') {
        UsageError(std::string(option) + " needs a number, not \"" + text + "\"");
    }
    return v;
}

double ParseRate(const char *option, const char *text) {
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(v >= 0 && v <= 1)) {
        UsageError(std::string(option) + " needs a rate from 0 to 1, not \"" + text + "\"");
    }
    return v;
}

Bytes ParseHex(const char *option, const std::string &text) {
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (c != ' ' && c != ':') {
            digits += c;
        }
    }
    if (digits.size() % 2 != 0) {
        UsageError(std::string(option) + ": odd number of hex digits in \"" + text + "\"");
    }
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        char *end = nullptr;
        const std::string pair = digits.substr(i, 2);
        const unsigned long v = std::strtoul(pair.c_str(), &end, 16);
        if (*end != '\0') {
            UsageError(std::string(option) + ": not hex: \"" + text + "\"");
        }
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

// N numbers separated by ':' (a distance in km first, then losses and
// reflectances in dB); the distance is above 0 and at most 500 km, a loss 0 to 30 dB.
std::vector<double> ParseDistances(const char *option, const char *text, std::size_t n) {
    std::vector<double> out;
    const char *at = text;
    for (std::size_t i = 0; i < n; ++i) {
        char *end = nullptr;
        const double v = std::strtod(at, &end);
        const bool last = i + 1 == n;
        if (end == at || !std::isfinite(v) || (last ? *end != '\0' : *end != ':')) {
            UsageError(std::string(option) + " needs " +
                       (n == 1 ? "KM" : (n == 2 ? "KM:LOSS" : "KM:LOSS:REFL")) + ", not \"" + text +
                       "\"");
        }
        if ((i == 0 && !(v > 0 && v <= 500)) || (i == 1 && !(v >= 0 && v <= 30))) {
            UsageError(
                std::string(option) + ": " +
                (i == 0 ? "a distance is above 0 and at most 500 km" : "a loss is 0 to 30 dB"));
        }
        out.push_back(v);
        at = end + 1;
    }
    return out;
}

// TYPE:HEX, a block type (decimal) and its data.
velunit::Block ParseBlock(const char *option, const std::string &text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        UsageError(std::string(option) + " needs TYPE:HEX, not \"" + text + "\"");
    }
    const std::uint64_t type = ParseCount(option, text.substr(0, colon).c_str());
    if (type > 255) {
        UsageError(std::string(option) + ": a block type is 0 to 255");
    }
    return {static_cast<std::uint8_t>(type), ParseHex(option, text.substr(colon + 1))};
}

// CMD=VALUE, split at the last '=' (command texts may hold one; values never).
void SplitAssignment(const char *option, const char *text, std::string &command,
                     std::string &value) {
    const std::string s = text;
    const std::size_t eq = s.rfind('=');
    if (eq == std::string::npos || eq == 0) {
        UsageError(std::string(option) + " needs CMD=VALUE, not \"" + s + "\"");
    }
    command = s.substr(0, eq);
    value = s.substr(eq + 1);
}

Options ParseOptions(int argc, char **argv) {
    enum {
        kPty = 256,
        kDevice,
        kLink,
        kOnce,
        kSor,
        kEvents,
        kStore,
        kDownloadEnd,
        kPoints,
        kWriteSor,
        kTurnaround,
        kAckDelay,
        kBaud,
        kParity,
        kStop,
        kAckTimeout,
        kFrameTimeout,
        kEarlyNak,
        kNakFirst,
        kCorrupt,
        kDrop,
        kSeed,
        kSilentAfter,
        kError,
        kReply,
        kRaw,
        kVerbose,
        kCount,
        kHelpOpt,
        kVersion,
        kWavelength,
        kLength,
        kBreak,
        kSplice,
        kBend,
        kConnector,
        kNoiseSeed,
    };
    static const option longOptions[] = {
        {"pty", no_argument, nullptr, kPty},
        {"device", required_argument, nullptr, kDevice},
        {"link", required_argument, nullptr, kLink},
        {"once", no_argument, nullptr, kOnce},
        {"sor", required_argument, nullptr, kSor},
        {"events", required_argument, nullptr, kEvents},
        {"store", required_argument, nullptr, kStore},
        {"download-end", required_argument, nullptr, kDownloadEnd},
        {"points", required_argument, nullptr, kPoints},
        {"write-sor", required_argument, nullptr, kWriteSor},
        {"turnaround", required_argument, nullptr, kTurnaround},
        {"ack-delay", required_argument, nullptr, kAckDelay},
        {"baud", required_argument, nullptr, kBaud},
        {"parity", required_argument, nullptr, kParity},
        {"stop", required_argument, nullptr, kStop},
        {"ack-timeout", required_argument, nullptr, kAckTimeout},
        {"frame-timeout", required_argument, nullptr, kFrameTimeout},
        {"early-nak", required_argument, nullptr, kEarlyNak},
        {"nak-first", required_argument, nullptr, kNakFirst},
        {"corrupt", required_argument, nullptr, kCorrupt},
        {"drop", required_argument, nullptr, kDrop},
        {"seed", required_argument, nullptr, kSeed},
        {"silent-after", required_argument, nullptr, kSilentAfter},
        {"error", required_argument, nullptr, kError},
        {"reply", required_argument, nullptr, kReply},
        {"raw", required_argument, nullptr, kRaw},
        {"verbose", no_argument, nullptr, kVerbose},
        {"count", required_argument, nullptr, kCount},
        {"help", no_argument, nullptr, kHelpOpt},
        {"version", no_argument, nullptr, kVersion},
        {"wavelength", required_argument, nullptr, kWavelength},
        {"length", required_argument, nullptr, kLength},
        {"break", required_argument, nullptr, kBreak},
        {"splice", required_argument, nullptr, kSplice},
        {"bend", required_argument, nullptr, kBend},
        {"connector", required_argument, nullptr, kConnector},
        {"noise-seed", required_argument, nullptr, kNoiseSeed},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    std::string sor;
    opterr = 0;
    for (;;) {
        int index = -1;
        const int c = getopt_long(argc, argv, "", longOptions, &index);
        if (c == -1) {
            break;
        }
        const std::string longName = index >= 0 ? std::string("--") + longOptions[index].name : "";
        const char *name = longName.c_str();
        std::string command;
        std::string value;
        switch (c) {
        case kPty:
            o.pty = true;
            break;
        case kDevice:
            o.device = optarg;
            break;
        case kLink:
            o.link = optarg;
            break;
        case kOnce:
            o.once = true;
            break;
        case kSor:
            sor = optarg;
            break;
        case kEvents:
            o.unit.fibre.events = static_cast<int>(ParseCount(name, optarg));
            if (o.unit.fibre.events < 1 || o.unit.fibre.events > 999) {
                UsageError("--events needs 1 to 999");
            }
            break;
        case kWavelength: {
            const std::uint64_t nm = ParseCount(name, optarg);
            if (!velunit::KnownWavelength(static_cast<int>(nm))) {
                UsageError("--wavelength is 1310, 1383, 1490, 1550 or 1625");
            }
            o.unit.fibre.wavelengthNm = static_cast<std::uint16_t>(nm);
            break;
        }
        case kLength:
            o.unit.fibre.lengthKm = ParseDistances(name, optarg, 1)[0];
            break;
        case kBreak:
            o.unit.fibre.breakKm = ParseDistances(name, optarg, 1)[0];
            break;
        case kSplice:
        case kBend:
        case kConnector: {
            const std::vector<double> v = ParseDistances(name, optarg, c == kConnector ? 3 : 2);
            velunit::FibreChange change;
            change.kind = c == kSplice ? velunit::FibreChange::Kind::Splice
                                       : (c == kBend ? velunit::FibreChange::Kind::Bend
                                                     : velunit::FibreChange::Kind::Connector);
            change.km = v[0];
            change.lossDb = v[1];
            if (c == kConnector) {
                if (!(v[2] < 0)) {
                    UsageError("--connector: the reflectance is below 0 dB (e.g. -45)");
                }
                change.reflectanceDb = v[2];
            }
            o.unit.fibre.changes.push_back(change);
            break;
        }
        case kNoiseSeed:
            o.unit.fibre.noiseSeed = static_cast<std::uint32_t>(ParseCount(name, optarg));
            break;
        case kStore:
            o.unit.storeDir = optarg;
            break;
        case kPoints: {
            const std::uint64_t points = ParseCount(name, optarg);
            if (points > static_cast<std::uint64_t>(velunit::kMaxPoints)) {
                UsageError("--points needs 0 to " + std::to_string(velunit::kMaxPoints));
            }
            o.unit.measurementPoints = static_cast<std::int64_t>(points);
            break;
        }
        case kWriteSor:
            o.writeSor = optarg;
            break;
        case kTurnaround:
            o.unit.turnaroundMs = ParseCount(name, optarg);
            break;
        case kAckDelay:
            o.unit.ackDelayMs = ParseCount(name, optarg);
            break;
        case kBaud:
            o.baud = static_cast<long>(ParseCount(name, optarg));
            if (o.baud < 50 || o.baud > 4000000) {
                UsageError("--baud needs a speed from 50 to 4000000");
            }
            break;
        case kParity:
            if (std::strcmp(optarg, "none") == 0) {
                o.parity = 0;
            } else if (std::strcmp(optarg, "even") == 0) {
                o.parity = 1;
            } else if (std::strcmp(optarg, "odd") == 0) {
                o.parity = 2;
            } else {
                UsageError("--parity is none, even or odd");
            }
            break;
        case kStop:
            o.stopBits = static_cast<int>(ParseCount(name, optarg));
            if (o.stopBits != 1 && o.stopBits != 2) {
                UsageError("--stop is 1 or 2");
            }
            break;
        case kAckTimeout:
            o.unit.ackTimeoutMs = ParseCount(name, optarg);
            break;
        case kFrameTimeout:
            o.unit.frameTimeoutMs = ParseCount(name, optarg);
            break;
        case kEarlyNak:
            if (std::strcmp(optarg, "resend") == 0) {
                o.unit.earlyNak = velunit::EarlyNak::Resend;
            } else if (std::strcmp(optarg, "ignore") == 0) {
                o.unit.earlyNak = velunit::EarlyNak::Ignore;
            } else {
                UsageError("--early-nak is resend or ignore");
            }
            break;
        case kNakFirst:
            o.unit.nakFirst = static_cast<int>(ParseCount(name, optarg));
            break;
        case kCorrupt:
            o.unit.corruptRate = ParseRate(name, optarg);
            break;
        case kDrop:
            o.unit.dropRate = ParseRate(name, optarg);
            break;
        case kSeed:
            o.unit.seed = ParseCount(name, optarg);
            break;
        case kSilentAfter:
            o.unit.silentAfter = static_cast<long>(ParseCount(name, optarg));
            break;
        case kError: {
            SplitAssignment("--error", optarg, command, value);
            char *end = nullptr;
            errno = 0;
            const long long number = std::strtoll(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || errno != 0) {
                UsageError("--error needs CMD=NUM with a decimal NUM");
            }
            o.unit.replies[command] = velunit::Reply::ErrorNumber(number);
            break;
        }
        case kReply: {
            SplitAssignment("--reply", optarg, command, value);
            const velunit::Block block = ParseBlock("--reply", value);
            o.unit.replies[command] = velunit::Reply::WithBlock(block.type, block.data);
            break;
        }
        case kDownloadEnd:
            o.unit.downloadEnd.clear();
            for (std::string rest = optarg; !rest.empty();) {
                const std::size_t comma = rest.find(',');
                const std::string item = rest.substr(0, comma);
                rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
                o.unit.downloadEnd.push_back(ParseBlock("--download-end", item));
            }
            break;
        case kRaw:
            SplitAssignment("--raw", optarg, command, value);
            o.unit.replies[command] = velunit::Reply::RawBytes(ParseHex("--raw", value));
            break;
        case kVerbose:
            o.verbose = true;
            break;
        case kCount: {
            const std::uint64_t n = ParseCount(name, optarg);
            if (n < 1 || n > 256) {
                UsageError("--count needs 1 to 256");
            }
            o.count = static_cast<long>(n);
            break;
        }
        case kHelpOpt:
            std::fputs(kHelp, stdout);
            std::exit(0);
        case kVersion:
            // The unit's side of the protocol that this library version speaks.
            std::printf("velunit %s\n", VELLINK_VERSION);
            std::exit(0);
        default:
            UsageError(std::string("unknown option or missing value: ") +
                       (optind > 0 && optind <= argc ? argv[optind - 1] : "?"));
        }
    }
    if (optind < argc) {
        UsageError(std::string("unexpected argument \"") + argv[optind] + "\"");
    }
    if (o.writeSor.empty() && o.pty == !o.device.empty()) {
        UsageError("give either --pty or --device PATH");
    }
    if (!o.link.empty() && !o.pty) {
        UsageError("--link goes with --pty");
    }
    if (o.count > 1 && !o.pty) {
        UsageError("--count goes with --pty");
    }
    if (o.count > 1 && !o.unit.storeDir.empty()) {
        UsageError("--store goes with a single unit");
    }
    if (!sor.empty()) {
        std::ifstream in(sor, std::ios::binary);
        if (!in) {
            Die("cannot open " + sor);
        }
        o.unit.measurementFile =
            Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) {
            Die("cannot read " + sor);
        }
    }
    if (!o.unit.storeDir.empty()) {
        std::error_code error;
        std::filesystem::create_directories(o.unit.storeDir, error);
        if (error) {
            Die("cannot create " + o.unit.storeDir + ": " + error.message());
        }
    }
    if (o.baud > 0) {
        const int bits = 10 + (o.parity != 0 ? 1 : 0) + (o.stopBits == 2 ? 1 : 0);
        o.unit.msPerByte = bits * 1000.0 / static_cast<double>(o.baud);
    }
    return o;
}

double NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

speed_t SpeedConstant(long baud) {
    switch (baud) {
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    case 230400:
        return B230400;
    default:
        return 0;
    }
}

long SpeedOf(speed_t speed) {
    static const struct {
        speed_t constant;
        long baud;
    } table[] = {{B1200, 1200},   {B2400, 2400},     {B4800, 4800},
                 {B9600, 9600},   {B19200, 19200},   {B38400, 38400},
                 {B57600, 57600}, {B115200, 115200}, {B230400, 230400}};
    for (const auto &entry : table) {
        if (entry.constant == speed) {
            return entry.baud;
        }
    }
    return 0;
}

// What a UART receiving at `to` bit/s makes of bytes sent at `from` bit/s,
// both with frames of `frameBits` bits (a start bit, 8 data bits least
// significant first, a parity bit, the stop bits): the line is rebuilt bit
// by bit and sampled as a UART does, in the middle of each of its own bit
// times after a falling edge. The bytes of one chunk follow each other
// without a gap, and the line is idle (high) around them. A byte whose stop
// bit reads low (a framing error) is still delivered, as a port that does
// not mark errors delivers it.
Bytes Resample(const Bytes &in, double from, double to, int frameBits) {
    Bytes out;
    if (in.empty()) {
        return out;
    }
    const double sent = 1.0 / from; // seconds a bit on the sender's side
    const double taken = 1.0 / to;  // ... and on the receiver's
    const std::size_t bits = static_cast<std::size_t>(frameBits);
    const double end = static_cast<double>(in.size() * bits) * sent;
    // The level of the line at time t (seconds from the first start bit).
    const auto level = [&](double t) -> int {
        if (t < 0 || t >= end) {
            return 1;
        }
        const auto bit = static_cast<std::size_t>(t / sent);
        const std::size_t byte = bit / bits;
        const int position = static_cast<int>(bit % bits);
        if (position == 0) {
            return 0; // the start bit
        }
        if (position <= 8) {
            return (in[byte] >> (position - 1)) & 1;
        }
        return 1; // parity (taken as 1) and stop bits
    };
    // Falling edges come only at the sender's bit boundaries.
    double t = 0;
    while (t < end) {
        if (level(t) != 0 || level(t + taken / 2) != 0) {
            t += sent; // idle, or a low shorter than half a bit: no start
            continue;
        }
        std::uint8_t byte = 0;
        for (int i = 0; i < 8; ++i) {
            byte = static_cast<std::uint8_t>(byte | (level(t + (1.5 + i) * taken) << i));
        }
        out.push_back(byte);
        // The receiver looks for the next start after its own stop bit.
        const double next = t + (static_cast<double>(frameBits) - 0.5) * taken;
        t = std::ceil(next / sent - 1e-9) * sent;
    }
    return out;
}

// Raw: every byte passes as it is, both ways; no flow control characters.
void MakeRaw(int fd, const Options &o, bool setLine) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        Die(std::string("tcgetattr: ") + std::strerror(errno));
    }
    cfmakeraw(&t);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (setLine && o.baud > 0) {
        const speed_t speed = SpeedConstant(o.baud);
        if (speed == 0) {
            Die("the device cannot be set to " + std::to_string(o.baud) + " bit/s");
        }
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CSTOPB);
        if (o.parity != 0) {
            t.c_cflag |= PARENB;
        }
        if (o.parity == 2) {
            t.c_cflag |= PARODD;
        }
        if (o.stopBits == 2) {
            t.c_cflag |= CSTOPB;
        }
    }
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        Die(std::string("tcsetattr: ") + std::strerror(errno));
    }
}

// A run of bytes that the model wants on the line: byte i is written when it
// would have crossed the line, at start + (i + 1) * msPerByte.
struct Run {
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
    double NextDue() const {
        return msPerByte <= 0 ? start : start + static_cast<double>(written + 1) * msPerByte;
    }
};

class Server {
  public:
    Server(Options options, int fd, std::string path, bool isPty)
        : o_(std::move(options)), fd_(fd), path_(std::move(path)), isPty_(isPty) {
        t0_ = NowMs();
        if (o_.verbose) {
            o_.unit.log = [this](const std::string &line) { Note(line); };
        }
        // The host's bytes take the line's time to arrive; a real device
        // paces them itself.
        inputMsPerByte_ = isPty_ ? o_.unit.msPerByte : 0;
        // The model's clock ticks in microseconds: its times in ticks.
        velunit::UnitConfig config = o_.unit;
        config.ackDelayMs *= kTicksPerMs;
        config.turnaroundMs *= kTicksPerMs;
        config.msPerByte *= kTicksPerMs;
        config.ackTimeoutMs *= kTicksPerMs;
        config.frameTimeoutMs *= kTicksPerMs;
        model_ = std::make_unique<velunit::UnitModel>(config);
    }

    // Serves the line until a signal (stopFd -1: SIGINT or SIGTERM, read
    // here) or until stopFd becomes readable (one of several units: the
    // process's signals are another thread's to read).
    int Run(int stopFd = -1);

  private:
    void Note(const std::string &line) const {
        std::fprintf(stderr, "velunit %10.1f %s\n", NowMs() - t0_, line.c_str());
    }
    static constexpr std::uint64_t kTicksPerMs = 1000;
    // The model's time for a time on our clock; it never goes back.
    std::uint64_t ModelTime(double ms) {
        const double ticks = (ms - t0_) * static_cast<double>(kTicksPerMs);
        const auto t = ticks > 0 ? static_cast<std::uint64_t>(ticks) : 0;
        lastTicks_ = t > lastTicks_ ? t : lastTicks_;
        return lastTicks_;
    }
    double ClockTime(std::uint64_t ticks) const {
        return t0_ + static_cast<double>(ticks) / static_cast<double>(kTicksPerMs);
    }
    void Take(std::uint64_t ticks, const std::vector<velunit::Output> &out) {
        const double base = ClockTime(ticks);
        for (const auto &o : out) {
            runs_.push_back({Across(o.bytes, false),
                             base + static_cast<double>(o.delayMs) / kTicksPerMs,
                             o.msPerByte / kTicksPerMs});
        }
    }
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
    std::unique_ptr<velunit::UnitModel> model_;
    std::deque<::Run> runs_;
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

void Server::LookAtHostSpeed() {
    hostBaud_ = 0;
    termios t{};
    if (!isPty_ || o_.baud <= 0 || tcgetattr(fd_, &t) != 0) {
        return;
    }
    const long host = SpeedOf(cfgetospeed(&t));
    if (host > 0 && host != o_.baud) {
        if (o_.verbose && host != lastNotedBaud_) {
            Note("the host is at " + std::to_string(host) + " bit/s, the unit at " +
                 std::to_string(o_.baud) + ": each side receives garbage");
        }
        lastNotedBaud_ = host;
        hostBaud_ = host;
    }
}

// Bytes as they cross a line whose two ends are at different speeds.
Bytes Server::Across(const Bytes &bytes, bool fromHost) const {
    if (hostBaud_ == 0) {
        return bytes;
    }
    const int frameBits = 10 + (o_.parity != 0 ? 1 : 0) + (o_.stopBits == 2 ? 1 : 0);
    const double host = static_cast<double>(hostBaud_);
    const double unit = static_cast<double>(o_.baud);
    return fromHost ? Resample(bytes, host, unit, frameBits)
                    : Resample(bytes, unit, host, frameBits);
}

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
        std::vector<velunit::Output> out;
        model_->OnHostBytes(ticks, due.data(), due.size(), out);
        Take(ticks, out);
    }
}

bool Server::Flush() {
    const double now = NowMs();
    while (!runs_.empty()) {
        ::Run &r = runs_.front();
        const std::size_t due = r.DueBy(now);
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

bool Server::ReadHost() {
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t got = read(fd_, buffer, sizeof buffer);
        if (got > 0) {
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
                    inputFreeAt_ = (inputFreeAt_ > now ? inputFreeAt_ : now) + inputMsPerByte_;
                    arriving_.push_back({inputFreeAt_, data[i]});
                }
                continue;
            }
            if (n == 0) {
                continue; // nothing of it that the unit's UART took for a byte
            }
            const std::uint64_t ticks = ModelTime(now);
            std::vector<velunit::Output> out;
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
    const velunit::Counters &c = model_->counters();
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

    int result = 0;
    bool waiting = false; // for a host to open the line again
    for (;;) {
        Arrive(NowMs());
        const bool writable = Flush();
        const double now = NowMs();
        double next = -1;
        if (!runs_.empty() && writable) {
            next = runs_.front().NextDue();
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

        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {sigFd, POLLIN, 0};
        const nfds_t lineAt = waiting ? 3 : count;
        if (!waiting) {
            fds[count++] = {fd_, static_cast<short>(POLLIN | (writable ? 0 : POLLOUT)), 0};
        }
        const nfds_t watchAt = watchFd >= 0 ? count : 3;
        if (watchFd >= 0) {
            fds[count++] = {watchFd, POLLIN, 0};
        }
        const int ready = ppoll(fds, count, timeoutMs >= 0 ? &timeout : nullptr, nullptr);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            Die(std::string("poll: ") + std::strerror(errno));
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (ownSignals && read(sigFd, &info, sizeof info) > 0 && o_.verbose) {
                Note(std::string("stopped by ") + strsignal(static_cast<int>(info.ssi_signo)));
            }
            break;
        }
        if (watchAt < 3 && (fds[watchAt].revents & POLLIN)) {
            char events[4096];
            while (read(watchFd, events, sizeof events) > 0) {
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
        if (lineAt < 3) {
            const short rev = fds[lineAt].revents;
            bool gone = false;
            if (rev & POLLIN) {
                gone = !ReadHost();
            }
            if (!gone && (rev & (POLLHUP | POLLERR)) && !(rev & POLLIN)) {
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
                std::vector<velunit::Output> out;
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
    return result;
}

std::vector<std::string> g_links;

void RemoveLink() {
    for (const std::string &link : g_links) {
        unlink(link.c_str());
    }
    g_links.clear();
}

// A fresh pseudo-terminal set raw, with its slave's path (and a link to it).
int MakePty(const Options &o, const std::string &link, std::string &path) {
    const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) {
        Die(std::string("cannot create a pseudo-terminal: ") + std::strerror(errno));
    }
    const char *name = ptsname(fd);
    if (name == nullptr) {
        Die(std::string("ptsname: ") + std::strerror(errno));
    }
    path = name;
    // On Linux the line settings of the master are those of the slave.
    MakeRaw(fd, o, false);
    if (!link.empty()) {
        struct stat st {};
        if (lstat(link.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                Die(link + " exists and is not a symbolic link");
            }
            unlink(link.c_str());
        }
        if (symlink(path.c_str(), link.c_str()) != 0) {
            Die("cannot link " + link + ": " + std::strerror(errno));
        }
        if (g_links.empty()) {
            std::atexit(RemoveLink);
        }
        g_links.push_back(link);
    }
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return fd;
}

// --count N: N units, each a Server on a thread of its own with its own
// pseudo-terminal and model. This thread takes the signals and tells the
// units to stop through one eventfd that they all watch.
int RunUnits(const Options &o) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &signals, nullptr); // inherited by the units' threads
    const int sigFd = signalfd(-1, &signals, SFD_CLOEXEC);
    const int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (sigFd < 0 || stopFd < 0) {
        Die(std::string("signalfd/eventfd: ") + std::strerror(errno));
    }
    std::vector<std::unique_ptr<Server>> servers;
    std::vector<int> fds;
    for (long i = 0; i < o.count; ++i) {
        std::string path;
        const int fd = MakePty(o, o.link.empty() ? "" : o.link + std::to_string(i + 1), path);
        fds.push_back(fd);
        servers.push_back(std::make_unique<Server>(o, fd, path, true));
        std::printf("%s\n", path.c_str());
    }
    std::fflush(stdout);
    std::atomic<long> running{o.count};
    std::vector<std::thread> threads;
    for (auto &server : servers) {
        threads.emplace_back([&server, stopFd, &running] {
            server->Run(stopFd);
            running.fetch_sub(1);
        });
    }
    // Until a signal, or until every unit has ended (--once).
    while (running.load() > 0) {
        pollfd entry{sigFd, POLLIN, 0};
        if (poll(&entry, 1, 200) == 1) {
            signalfd_siginfo info{};
            if (read(sigFd, &info, sizeof info) > 0) {
                break;
            }
        }
    }
    const std::uint64_t one = 1;
    if (write(stopFd, &one, sizeof one) < 0) {
        Die(std::string("eventfd: ") + std::strerror(errno));
    }
    for (auto &t : threads) {
        t.join();
    }
    for (const int fd : fds) {
        close(fd);
    }
    close(stopFd);
    close(sigFd);
    RemoveLink();
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    Options o = ParseOptions(argc, argv);
    if (!o.writeSor.empty()) {
        const velunit::UnitModel unit(o.unit);
        const Bytes &file = unit.measurementFile();
        std::ofstream out(o.writeSor, std::ios::binary);
        out.write(reinterpret_cast<const char *>(file.data()),
                  static_cast<std::streamsize>(file.size()));
        out.close();
        if (!out) {
            Die("cannot write " + o.writeSor);
        }
        return 0;
    }
    std::signal(SIGPIPE, SIG_IGN);

    if (o.count > 1) {
        return RunUnits(o);
    }
    int fd = -1;
    std::string path;
    if (o.pty) {
        fd = MakePty(o, o.link, path);
    } else {
        fd = open(o.device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            Die("cannot open " + o.device + ": " + std::strerror(errno));
        }
        MakeRaw(fd, o, true);
        path = o.device;
    }
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);

    const bool isPty = o.pty;
    Server server(std::move(o), fd, path, isPty);
    const int result = server.Run();
    close(fd);
    RemoveLink();
    return result;
}

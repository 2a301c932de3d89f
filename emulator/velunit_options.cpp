// velunit's options: the help text, the parsers of the option values, and
// the checks of what goes with what.
#include "velunit_options.h"

#include "vellink.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <getopt.h>

namespace velunit {

namespace {

// Printed as it stands by --help through fputs, so a percent sign needs no doubling. Limits such
// as 1 to 256 for --count, the list of wavelengths and the words taken by --parity and --early-nak
// are written a second time in ParseOptions; a change to one has to be made in the other as well.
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
    "  --fifo BYTES       with --baud: hand the unit's bytes to the line in groups\n"
    "                     of up to BYTES, as a UART's receive FIFO gives them to\n"
    "                     its host (default 1: each byte at its own time); the\n"
    "                     rate is the same and the last byte of each answer is\n"
    "                     on time, and velunit wakes BYTES times less often\n"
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

// Ends the process with status 2, which sets a wrong command line apart from the status 1 of Die.
// Because it does not return, the parsers below need no value to give back after a failed check,
// and the code after a check can rely on what was checked.
[[noreturn]] void UsageError(const std::string &message) {
    std::fprintf(stderr, "velunit: %s (see velunit --help)\n", message.c_str());
    std::exit(2);
}

// Reads a whole decimal number or ends in UsageError; `option` serves only the message. Just the
// 64-bit range is held here, so a tighter limit, such as 1 to 256 for --count, is the caller's to
// test.
std::uint64_t ParseCount(const char *option, const char *text) {
    char *end = nullptr;
    // strtoull reports overflow through errno but leaves it alone on success, so an old value has
    // to be cleared first. 18446744073709551616, one more than 64 bits hold, then shows up as
    // ERANGE.
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // Each test catches another case: overflow, no digits at all (an empty text), something left
    // over ("12x" stops at the x), and a leading minus, which strtoull would accept and wrap,
    // turning "-1" into the largest 64-bit value.
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-') {
        UsageError(std::string(option) + " needs a number, not \"" + text + "\"");
    }
    return v;
}

// Reads a chance from 0 to 1, both ends included, for --corrupt and --drop.
double ParseRate(const char *option, const char *text) {
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    // The range is written as a negated "inside" test because strtod also reads "nan": a
    // comparison with NaN is false, so the negation refuses it, where v < 0 || v > 1 would let it
    // through.
    if (end == text || *end != '\0' || !(v >= 0 && v <= 1)) {
        UsageError(std::string(option) + " needs a rate from 0 to 1, not \"" + text + "\"");
    }
    return v;
}

// Turns hex text into bytes, two digits a byte. Spaces and colons are dropped first, wherever they
// stand, so "0A:1B", "0A 1B" and "0A1B" all give the two bytes 0A and 1B. An empty text gives no
// bytes and is no error, which is what lets --reply and --raw have empty data.
Bytes ParseHex(const char *option, const std::string &text) {
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (c != ' ' && c != ':') {
            digits += c;
        }
    }
    // Counted after the separators are gone: "1:23" is three digits and is refused, not read as 01
    // and 23.
    if (digits.size() % 2 != 0) {
        UsageError(std::string(option) + ": odd number of hex digits in \"" + text + "\"");
    }
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        char *end = nullptr;
        const std::string pair = digits.substr(i, 2);
        const unsigned long v = std::strtoul(pair.c_str(), &end, 16);
        // strtoul stops at the first character it cannot use, so "1G" leaves `end` at the G
        // instead of at the end of the pair.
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
    // `at` walks through the text, one number a round. For "12.5:0.3" with n = 2, the first round
    // reads 12.5 and stops at the colon, `at` moves to "0.3", and the second round has to stop at
    // the end of the text.
    const char *at = text;
    for (std::size_t i = 0; i < n; ++i) {
        char *end = nullptr;
        const double v = std::strtod(at, &end);
        const bool last = i + 1 == n;
        // The character after a number decides whether the count is right: a colon is required
        // after each but the last, the end of the text after the last. Too few numbers and too
        // many both fail here. isfinite is needed because strtod takes "inf" and "nan" as numbers.
        if (end == at || !std::isfinite(v) || (last ? *end != '\0' : *end != ':')) {
            UsageError(std::string(option) + " needs " +
                       (n == 1 ? "KM" : (n == 2 ? "KM:LOSS" : "KM:LOSS:REFL")) + ", not \"" + text +
                       "\"");
        }
        // Limits go by position: the first number is the distance, the second the loss. A third
        // one, the reflectance, passes with any finite value, and its sign is left to the
        // --connector case.
        if ((i == 0 && !(v > 0 && v <= 500)) || (i == 1 && !(v >= 0 && v <= 30))) {
            UsageError(
                std::string(option) + ": " +
                (i == 0 ? "a distance is above 0 and at most 500 km" : "a loss is 0 to 30 dB"));
        }
        out.push_back(v);
        // Steps over the colon. After the last number this points just past the terminator, but
        // the loop ends before it is read.
        at = end + 1;
    }
    return out;
}

// TYPE:HEX, a block type (decimal) and its data.
Block ParseBlock(const char *option, const std::string &text) {
    // The first colon ends the type; later ones belong to the data, where ParseHex drops them.
    // "10:01:02" is thus type 10 with the bytes 01 and 02, and "10:" is type 10 with no data.
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        UsageError(std::string(option) + " needs TYPE:HEX, not \"" + text + "\"");
    }
    const std::uint64_t type = ParseCount(option, text.substr(0, colon).c_str());
    // The type has to fit the std::uint8_t it is narrowed to below; without this test 266 would
    // quietly become 10.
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
    // A missing '=' and an empty command are refused here, but an empty value is passed on, since
    // each caller has its own rule: --raw takes it as no bytes, --error refuses it. "SAV a=b=5"
    // splits into the command "SAV a=b" and the value "5".
    if (eq == std::string::npos || eq == 0) {
        UsageError(std::string(option) + " needs CMD=VALUE, not \"" + s + "\"");
    }
    command = s.substr(0, eq);
    value = s.substr(eq + 1);
}

} // namespace

// For failures met while running, with a well-formed command line: status 1 and no pointer to the
// help. It leaves through std::exit, so handlers set with atexit still run; links that MakePty has
// already made are removed when setting up a later unit fails.
[[noreturn]] void Die(const std::string &message) {
    std::fprintf(stderr, "velunit: %s\n", message.c_str());
    std::exit(1);
}

// Works in three steps: the loop takes the options in whatever order they come and checks each
// value alone, then the rules between options are tested, and last come the steps that touch files
// or need several options at once. Failures end the process through UsageError or Die, so a caller
// that gets an Options back need not test for errors. Giving a single-valued option twice keeps
// the later value.
Options ParseOptions(int argc, char **argv) {
    enum {
        // Starting at 256 keeps these codes clear of every character value, among them the '?'
        // that getopt_long returns for an error. A new option needs an enumerator here, a row in
        // longOptions and a case in the switch; without the case it would end up in the default
        // branch as unknown.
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
        kFifo,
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
    // The null third field makes getopt_long return the code in the fourth. The all-zero row at
    // the end is how it finds the end of the table, so it has to stay last.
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
        {"fifo", required_argument, nullptr, kFifo},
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
    // Silences getopt_long's own messages; the default branch below reports the error in velunit's
    // form instead.
    opterr = 0;
    for (;;) {
        // Reset for each option, so that when getopt_long reports an error without setting it, the
        // table is not read with a stale index.
        int index = -1;
        const int c = getopt_long(argc, argv, "", longOptions, &index);
        if (c == -1) {
            break;
        }
        // Taken from the table, not from argv, because getopt_long accepts unambiguous
        // abbreviations: "--turn 5x" is reported as --turnaround. `name` points into this string,
        // which therefore has to live as long as the switch uses it.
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
            if (!KnownWavelength(static_cast<int>(nm))) {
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
            // Gives three numbers for a connector and two for a splice or a bend, so v[2] exists
            // only in the connector case and must not be read outside it.
            const std::vector<double> v = ParseDistances(name, optarg, c == kConnector ? 3 : 2);
            FibreChange change;
            change.kind = c == kSplice ? FibreChange::Kind::Splice
                                       : (c == kBend ? FibreChange::Kind::Bend
                                                     : FibreChange::Kind::Connector);
            change.km = v[0];
            change.lossDb = v[1];
            if (c == kConnector) {
                // ParseDistances sets no range for the third number. Zero is refused along with
                // the positive values.
                if (!(v[2] < 0)) {
                    UsageError("--connector: the reflectance is below 0 dB (e.g. -45)");
                }
                change.reflectanceDb = v[2];
            }
            // Appended, not replaced, which makes the three options repeatable; the changes stay
            // in the order of the command line, whichever of the three made them.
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
            // Compared while still unsigned, before the cast to a signed type, so a huge number
            // cannot turn negative and slip under the limit. Zero points are allowed.
            if (points > static_cast<std::uint64_t>(kMaxPoints)) {
                UsageError("--points needs 0 to " + std::to_string(kMaxPoints));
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
            // The range is wider than what a serial device can be given: MakeRaw looks the speed
            // up in its table, so 14400 passes here and works with --pty, but with --device it
            // ends in Die when the device is opened.
            if (o.baud < 50 || o.baud > 4000000) {
                UsageError("--baud needs a speed from 50 to 4000000");
            }
            break;
        case kParity:
            if (std::strcmp(optarg, "none") == 0) {
                // MakeRaw relies on these numbers: anything but 0 turns parity on, and 2 makes it
                // odd. It applies parity and stop bits only together with a speed, so without
                // --baud they do not change a device's settings.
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
                o.unit.earlyNak = EarlyNak::Resend;
            } else if (std::strcmp(optarg, "ignore") == 0) {
                o.unit.earlyNak = EarlyNak::Ignore;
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
            // The test for an empty value is needed on its own: strtoll reads nothing from "" and
            // leaves `end` at the terminator, just as after a good number. A minus sign is
            // accepted.
            if (value.empty() || *end != '\0' || errno != 0) {
                UsageError("--error needs CMD=NUM with a decimal NUM");
            }
            // --error, --reply and --raw store into the same table under the command text, so a
            // command has one answer, and the last of these options to name it wins.
            o.unit.replies[command] = Reply::ErrorNumber(number);
            break;
        }
        case kReply: {
            SplitAssignment("--reply", optarg, command, value);
            const Block block = ParseBlock("--reply", value);
            o.unit.replies[command] = Reply::WithBlock(block.type, block.data);
            break;
        }
        case kDownloadEnd:
            // The list given replaces the default instead of adding to it, and a second
            // --download-end replaces the first. An empty text skips the loop and leaves no
            // blocks.
            o.unit.downloadEnd.clear();
            for (std::string rest = optarg; !rest.empty();) {
                const std::size_t comma = rest.find(',');
                // Without a comma, find gives npos and substr takes the whole rest. "10:01,10:02"
                // yields "10:01" and leaves "10:02", which the next round takes whole, emptying
                // `rest` and ending the loop. An empty item before a comma has no colon and is
                // refused by ParseBlock.
                const std::string item = rest.substr(0, comma);
                rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
                o.unit.downloadEnd.push_back(ParseBlock("--download-end", item));
            }
            break;
        case kRaw:
            SplitAssignment("--raw", optarg, command, value);
            o.unit.replies[command] = Reply::RawBytes(ParseHex("--raw", value));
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
        case kFifo: {
            const std::uint64_t n = ParseCount(name, optarg);
            // Zero is refused, as a group has to hold at least one byte. The test comes before the
            // cast, on the full 64-bit value.
            if (n < 1 || n > 4096) {
                UsageError("--fifo needs 1 to 4096");
            }
            o.fifo = static_cast<std::size_t>(n);
            break;
        }
        case kHelpOpt:
            // Acts as soon as it is reached: mistakes earlier on the command line are reported
            // instead of the help, and what follows is not looked at.
            std::fputs(kHelp, stdout);
            std::exit(0);
        case kVersion:
            // The unit's side of the protocol that this library version speaks.
            std::printf("velunit %s\n", VELLINK_VERSION);
            std::exit(0);
        default:
            // An unknown option and a missing value both come back as '?', hence the one message
            // for the two. For a long option getopt_long has already moved past the word at fault,
            // so it stands just before optind: with "--link" as the last word, optind equals argc
            // and argv[argc - 1] is "--link". The bounds guard that access.
            UsageError(std::string("unknown option or missing value: ") +
                       (optind > 0 && optind <= argc ? argv[optind - 1] : "?"));
        }
    }
    // Words that are not options are left from optind on when the loop ends. velunit takes none,
    // so a stray one, such as a device path without --device, is an error.
    if (optind < argc) {
        UsageError(std::string("unexpected argument \"") + argv[optind] + "\"");
    }
    // The two sides are equal when both a pseudo-terminal and a device are asked for, or neither,
    // and both cases are refused. --write-sor lifts the rule, since it ends without serving a
    // line.
    if (o.writeSor.empty() && o.pty == !o.device.empty()) {
        UsageError("give either --pty or --device PATH");
    }
    if (!o.link.empty() && !o.pty) {
        UsageError("--link goes with --pty");
    }
    if (o.count > 1 && !o.pty) {
        UsageError("--count goes with --pty");
    }
    // The numbered names of the downloads do not tell units apart, so one directory is not shared
    // among several.
    if (o.count > 1 && !o.unit.storeDir.empty()) {
        UsageError("--store goes with a single unit");
    }
    // Left until the checks above are passed, so a wrong command line is reported before a file is
    // read. From here on failures go to Die, as the options themselves are in order.
    if (!sor.empty()) {
        std::ifstream in(sor, std::ios::binary);
        if (!in) {
            Die("cannot open " + sor);
        }
        // Stream buffer iterators take every byte as it is; formatted input would skip those that
        // look like white space.
        o.unit.measurementFile =
            Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) {
            Die("cannot read " + sor);
        }
    }
    if (!o.unit.storeDir.empty()) {
        std::error_code error;
        // The overload with an error code reports a failure there instead of throwing, so it can
        // end in Die like the others. Missing parent directories are made too, and a directory
        // that already exists is no error.
        std::filesystem::create_directories(o.unit.storeDir, error);
        if (error) {
            Die("cannot create " + o.unit.storeDir + ": " + error.message());
        }
    }
    if (o.baud > 0) {
        // Worked out after the loop because --parity and --stop may follow --baud and change the
        // length of a frame. A frame of 10 bits at 9600 bit/s takes 10 * 1000 / 9600, about 1.04
        // ms; one of 12 bits takes 1.25 ms. Without --baud the field keeps its default.
        o.unit.msPerByte = o.FrameBits() * 1000.0 / static_cast<double>(o.baud);
    }
    return o;
}

} // namespace velunit

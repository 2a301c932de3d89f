// velctl's command line. See cli.h.
#include "cli.h"

#include "vellink.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>

namespace velctl {

namespace {

struct CommandEntry {
    Command command;
    const char *name;
};

const CommandEntry kCommands[] = {
    {Command::Reset, "reset"},   {Command::Cmd, "cmd"},     {Command::Query, "query"},
    {Command::Events, "events"}, {Command::Wave, "wave"},   {Command::Send, "send"},
    {Command::Fetch, "fetch"},   {Command::Raw, "raw"},     {Command::Overruns, "overruns"},
    {Command::Demo, "demo"},     {Command::Ports, "ports"}, {Command::Sor, "sor"},
    {Command::Help, "help"},
};

Command LookUpCommand(const std::string &name) {
    for (const auto &entry : kCommands) {
        if (name == entry.name) {
            return entry.command;
        }
    }
    return Command::None;
}

bool SameIgnoringCase(const std::string &a, const char *b) {
    const std::size_t n = std::strlen(b);
    if (a.size() != n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The selector tables of the library, in selector order.
const char *const kPorts[] = {"COM1", "COM2"};

} // namespace

bool IsNetworkPort(const std::string &name) {
    const auto colon = name.find("://");
    return colon != std::string::npos && colon > 0;
}

bool IsPortName(const std::string &name) {
    if (name.empty()) {
        return false;
    }
    if (IsNetworkPort(name) || name[0] == '/' || name.rfind("\\\\.\\", 0) == 0) {
        return true;
    }
    if (name.size() < 4 || !SameIgnoringCase(name.substr(0, 3), "COM") || name[3] == '0') {
        return false;
    }
    int number = 0;
    for (std::size_t i = 3; i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i])) || i > 5) {
            return false;
        }
        number = number * 10 + (name[i] - '0');
    }
    return number >= 1 && number <= 256;
}

std::string SanitisedPortName(const std::string &name) {
    std::string out;
    for (const char c : name) {
        const bool keep = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
        if (keep) {
            out += c;
        } else if (!out.empty() && out.back() != '_') {
            out += '_';
        }
    }
    while (!out.empty() && (out.back() == '_' || out.back() == '.')) {
        out.pop_back();
    }
    while (!out.empty() && out.front() == '.') {
        out.erase(out.begin());
    }
    return out.empty() ? "port" : out;
}

namespace {
const char *const kBauds[] = {"9600", "19200", "38400", "57600", "115200"};
const char *const kParities[] = {"none", "even", "odd"};
const char *const kStops[] = {"1", "2"};

template <std::size_t N>
std::optional<std::int32_t> Select(const char *const (&table)[N], const std::string &value) {
    for (std::size_t i = 0; i < N; ++i) {
        if (SameIgnoringCase(value, table[i])) {
            return static_cast<std::int32_t>(i);
        }
    }
    return std::nullopt;
}

template <std::size_t N> std::string Choices(const char *const (&table)[N]) {
    std::string out;
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) {
            out += i + 1 == N ? " or " : ", ";
        }
        out += table[i];
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A capacity: a byte count, optionally with a k (KiB) or M (MiB) suffix.
std::optional<std::int64_t> ParseCapacity(const std::string &text, std::int64_t max) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::int64_t scale = 1;
    std::string digits = text;
    const char last = text.back();
    if (last == 'k' || last == 'K') {
        scale = 1024;
        digits.pop_back();
    } else if (last == 'm' || last == 'M') {
        scale = 1024 * 1024;
        digits.pop_back();
    }
    const auto value = ParseInteger(digits, 1, max / scale);
    if (!value) {
        return std::nullopt;
    }
    return *value * scale;
}

// Words that look like negative numbers are arguments (wave takes them), not
// options: no option of velctl starts with a digit.
bool LooksLikeNegativeNumber(const std::string &word) {
    if (word.size() < 2 || word[0] != '-') {
        return false;
    }
    for (std::size_t i = 1; i < word.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(word[i]))) {
            return false;
        }
    }
    return true;
}

enum class Opt {
    Port,
    Baud,
    Parity,
    Stop,
    Timeout,
    Retries,
    Trace,
    NoProgress,
    Help,
    Output,
    Hex,
    Capacity,
    Velunit,
    Version,
    Json,
    Plot,
    KeepPartial,
    Tolerance,
    LossThreshold,
    ReflectanceThreshold,
    DeviationThreshold,
};

struct OptionEntry {
    Opt opt;
    const char *longName;
    char shortName; // 0: none
    bool takesValue;
};

const OptionEntry kOptions[] = {
    {Opt::Port, "port", 0, true},
    {Opt::Baud, "baud", 0, true},
    {Opt::Parity, "parity", 0, true},
    {Opt::Stop, "stop", 0, true},
    {Opt::Timeout, "timeout", 0, true},
    {Opt::Retries, "retries", 0, true},
    {Opt::Trace, "trace", 0, false},
    {Opt::NoProgress, "no-progress", 0, false},
    {Opt::Help, "help", 'h', false},
    {Opt::Output, "output", 'o', true},
    {Opt::Hex, "hex", 0, false},
    {Opt::Capacity, "capacity", 0, true},
    {Opt::Velunit, "velunit", 0, true},
    {Opt::Version, "version", 'V', false},
    {Opt::Json, "json", 0, false},
    {Opt::Plot, "plot", 0, true},
    {Opt::KeepPartial, "keep-partial", 0, false},
    {Opt::Tolerance, "tolerance", 0, true},
    {Opt::LossThreshold, "loss-threshold", 0, true},
    {Opt::ReflectanceThreshold, "reflectance-threshold", 0, true},
    {Opt::DeviationThreshold, "deviation-threshold", 0, true},
};

// The options that belong to particular subcommands; all others are common.
bool AllowedFor(Opt opt, Command command) {
    switch (opt) {
    case Opt::Output:
    case Opt::Hex:
        return command == Command::Events || command == Command::Wave;
    case Opt::Capacity:
        return command == Command::Events || command == Command::Wave || command == Command::Query;
    case Opt::Velunit:
        return command == Command::Demo;
    case Opt::Json:
        return command == Command::Ports || command == Command::Sor;
    case Opt::Plot:
        return command == Command::Sor || command == Command::Fetch || command == Command::Wave;
    case Opt::KeepPartial:
        return command == Command::Fetch;
    case Opt::Tolerance:
    case Opt::LossThreshold:
    case Opt::ReflectanceThreshold:
    case Opt::DeviationThreshold:
        return command == Command::Sor; // sor diff only: checked with the arguments
    default:
        return true;
    }
}

struct SeenOption {
    const OptionEntry *entry;
    std::string spelling; // as typed, for messages
    std::string value;
};

ParseResult Fail(std::string message) {
    ParseResult result;
    result.error = std::move(message);
    return result;
}

std::string JoinWords(const std::vector<std::string> &words, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < words.size(); ++i) {
        if (i > from) {
            out += ' ';
        }
        out += words[i];
    }
    return out;
}

std::string SubcommandHelp(Command topic) {
    switch (topic) {
    case Command::Reset:
        return "usage: velctl [options] reset\n\n"
               "Resets the unit (\"RST\") and waits up to five minutes for it to come back.\n"
               "On a line where nothing answers at all, the library takes RST as sent after\n"
               "two missing acknowledgements and then waits five minutes for each of three\n"
               "tries at the answer: up to 15 minutes. Ctrl-C ends it; velctl cmd with a\n"
               "short --timeout checks the line first.\n";
    case Command::Cmd:
        return "usage: velctl [options] cmd TEXT...\n\n"
               "Sends one command and prints the unit's answer (one block). A text whose first\n"
               "word ends in '?' goes as a query and its answer is printed; a plain command\n"
               "prints nothing when accepted. Several words are joined by single blanks; the\n"
               "text is at most 256 bytes. A failed exchange is repeated (--retries).\n\n"
               "  velctl cmd \"MED 0\"\n";
    case Command::Query:
        return "usage: velctl [options] query [--capacity N] TEXT...\n\n"
               "Sends one query and prints its whole answer, however many blocks it takes.\n"
               "  --capacity N   the most answer bytes kept (default 1M; k and M suffixes)\n"
               "An answer larger than that is read to its end, printed as far as it fits, and\n"
               "exits with status 7. The query is sent once (no retries).\n";
    case Command::Events:
        return "usage: velctl [options] events [-o FILE] [--hex] [--capacity N]\n\n"
               "Reads the event table (\"EVENT?\"). The answer goes to FILE, or to standard\n"
               "output with -o -. On a terminal a text answer is printed as text and a binary\n"
               "one as a hex dump; --hex dumps any answer; a pipe or file gets the bytes as\n"
               "the unit sent them. (The emulated unit's table is text: docs/velunit.md.)\n"
               "  --capacity N   the most bytes kept (default and maximum 8M)\n";
    case Command::Wave:
        return "usage: velctl [options] wave A B C [-o FILE] [--hex] [--capacity N]\n"
               "                                   [--plot PICTURE.svg]\n\n"
               "Reads waveform data with the query \"DAT? A,B,C\" (A, B, C: 32-bit whole\n"
               "numbers, handed to the unit as they are; negative ones need no --).\n"
               "The answer is binary (two bytes a point on the emulated unit); output as\n"
               "for events.\n"
               "  --capacity N   the most bytes kept (default and maximum 8M)\n"
               "  --plot FILE    also draw the points as an SVG picture: level in dB (the\n"
               "                 unit's 0.001 dB steps) against distance in km (the unit's\n"
               "                 0.5 m per trace point, from point A in steps of C)\n";
    case Command::Send:
        return "usage: velctl [options] send FILE\n\n"
               "Sends a host file to the unit (\"DWNLD\") and follows the unit's progress\n"
               "reports (stages 1, 2, 3) until it reports it has finished; each report may\n"
               "take up to five minutes. Exit status 8 when the unit stopped reporting early.\n";
    case Command::Fetch:
        return "usage: velctl [options] fetch FILE [--plot PICTURE.svg] [--keep-partial]\n"
               "       velctl --port P1 --port P2 ... fetch DIR/ [--keep-partial]\n\n"
               "Has the unit save its measurement file (\"MED 0\", \"SVF 2\", \"SAV KOBALT.SOR\")\n"
               "and uploads it into FILE. Prints the size and whether the file's checksum\n"
               "matches (many instruments write one that no reading reproduces, so a mismatch\n"
               "is reported, not refused; the emulated unit's always matches).\n"
               "A regular FILE is replaced only when the upload has succeeded (the file\n"
               "arrives in a temporary file beside it): a failed or interrupted fetch leaves\n"
               "an earlier FILE as it was. A symbolic link is followed: its target is\n"
               "replaced and the link kept. A FIFO or a device is written to directly (a FIFO\n"
               "must have a reader), and so is standard output when FILE is -.\n"
               "With several --port, FILE is a directory written DIR/: each unit's file is\n"
               "DIR/PORT.sor, PORT its port's name with '_' for '/' and ':' (/dev/ttyUSB0:\n"
               "DIR/dev_ttyUSB0.sor), replaced as above.\n"
               "  --plot FILE      also draw the fetched trace and its events (see velctl sor)\n"
               "  --keep-partial   after a failed upload, put what arrived in FILE all the same\n";
    case Command::Raw:
        return "usage: velctl [options] raw HEX...\n\n"
               "Writes bytes to the port as they are: no frame, no answer awaited.\n"
               "  velctl raw 02 00 03 01 52 53 54 03 01\n"
               "  velctl raw 0x15        velctl raw 02:00:00\n";
    case Command::Overruns:
        return "usage: velctl [options] overruns\n\n"
               "Opens the port and prints the number of receive over-runs its session has\n"
               "seen. The count starts at the open, so on its own this reads 0 (it shows\n"
               "that the port opens); every other subcommand also mentions over-runs of its\n"
               "own session on stderr, and the demo prints them. With several --port, one\n"
               "line per port.\n";
    case Command::Demo:
        return "usage: velctl [options] demo [--velunit PATH]\n\n"
               "Starts the emulated unit (velunit --pty), points COM1 at its pseudo-terminal\n"
               "and runs a whole session through the library: open, reset, a command, the\n"
               "event table, a waveform, a file sent, the measurement file fetched, the\n"
               "over-run count, close. Each step is printed with its result and time; the\n"
               "exit status is 0 only if every step succeeded. It ends by reading the fetched\n"
               "file back (its summary, as velctl sor shows it) and drawing its trace beside\n"
               "it. Then it starts the unit again with its fibre broken at 3.42 km, fetches\n"
               "the new measurement and compares it with the first (velctl sor diff), both\n"
               "traces drawn in one picture. The files are kept in the temporary folder\n"
               "($TMPDIR or /tmp).\n"
               "  --velunit PATH  the velunit program (default: $VELUNIT, else the one built\n"
               "                  with velctl)\n";
    case Command::Ports:
        return "usage: velctl [options] ports [--json]\n\n"
               "Lists the serial ports of this machine, one a line: the device, which of\n"
               "COM1/COM2 it is for velctl now, the kind (on-board UART, USB adapter with its\n"
               "vendor:product id, maker, product and serial number, pseudo-terminal),\n"
               "whether it is in use and by which process where the system tells, and its\n"
               "stable names (/dev/serial/by-id/...). A COM1/COM2 device that is missing is\n"
               "listed as such. Nothing is opened: a port is judged by what the system says.\n"
               "  --json   one JSON array of objects, for scripts\n\n"
               "  export VELLINK_COM1=/dev/serial/by-id/usb-...   # the adapter found here\n";
    case Command::Sor:
        return "usage: velctl [options] sor FILE [--json] [--plot PICTURE.svg]\n"
               "       velctl [options] sor diff REFERENCE CURRENT [--json] [--plot PICTURE.svg]\n"
               "                  [--tolerance M] [--loss-threshold DB]\n"
               "                  [--reflectance-threshold DB] [--deviation-threshold DB]\n\n"
               "Reads a measurement file (SR-4731 .SOR, version 1 or 2) and prints what an\n"
               "OTDR's screen shows: supplier and OTDR, cable and fibre, wavelength, pulse\n"
               "width, range, points and their spacing, averages, date, and the event table\n"
               "(distance in km, loss and reflectance in dB, kind). Blocks of other names are\n"
               "listed and skipped; the checksum is reported, never a reason to refuse.\n"
               "No port is used. Exit status 11 when FILE is not a readable measurement file.\n"
               "  --json          the whole reading as JSON instead (points included)\n"
               "  --plot FILE     also draw the trace as an SVG picture: level in dB against\n"
               "                  distance in km, the events marked and numbered\n\n"
               "sor diff compares a measurement of a fibre with its reference and says what\n"
               "changed and where: events new, vanished or changed (loss, reflectance), the\n"
               "fibre's end moved (a break), the end-to-end loss, and the first distance where\n"
               "the traces deviate. Each trace is placed by its own file's spacing, group\n"
               "index and offset; the current level is aligned to the reference by an offset\n"
               "fitted on the fibre before the first change. Different wavelengths, pulse\n"
               "widths or ranges are warned about and compared all the same. Exit status 0:\n"
               "no change beyond the thresholds; 1: changes found; 2 or more: errors.\n"
               "  --tolerance M              events this close are one (default: the larger\n"
               "                             sample spacing plus the pulse's length in the\n"
               "                             fibre)\n"
               "  --loss-threshold DB        an event's loss, or the end-to-end loss, changed\n"
               "                             by more than this (default 0.2)\n"
               "  --reflectance-threshold DB an event's reflectance changed by more (default 2)\n"
               "  --deviation-threshold DB   the traces deviate by more than this, averaged\n"
               "                             over a pulse (default 0.3)\n"
               "  --json                     the comparison as JSON\n"
               "  --plot FILE                both traces overlaid, the deviation below, the\n"
               "                             changes marked with their numbers\n";
    default:
        break;
    }
    return "";
}

} // namespace

const char *CommandName(Command command) {
    for (const auto &entry : kCommands) {
        if (entry.command == command && command != Command::Help) {
            return entry.name;
        }
    }
    return "";
}

std::optional<std::int64_t> ParseInteger(const std::string &text, std::int64_t min,
                                         std::int64_t max) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) {
        return std::nullopt;
    }
    // Accumulated as a negative number so that the full int64 range fits.
    std::int64_t value = 0;
    const std::int64_t floor = std::numeric_limits<std::int64_t>::min();
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const int digit = c - '0';
        if (value < (floor + digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == floor) {
            return std::nullopt;
        }
        value = -value;
    }
    if (value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::vector<std::uint8_t>> ParseHexWord(const std::string &word) {
    std::string digits;
    std::size_t i = 0;
    if (word.size() >= 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        i = 2;
    }
    bool lastWasSeparator = true; // no separator at the start
    for (; i < word.size(); ++i) {
        const char c = word[i];
        if (c == ':' || c == '-') {
            // A separator only between whole pairs.
            if (lastWasSeparator || digits.size() % 2 != 0) {
                return std::nullopt;
            }
            lastWasSeparator = true;
            continue;
        }
        if (HexDigit(c) < 0) {
            return std::nullopt;
        }
        digits += c;
        lastWasSeparator = false;
    }
    if (digits.empty() || digits.size() % 2 != 0 || lastWasSeparator) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t k = 0; k < digits.size(); k += 2) {
        bytes.push_back(
            static_cast<std::uint8_t>(HexDigit(digits[k]) * 16 + HexDigit(digits[k + 1])));
    }
    return bytes;
}

namespace {

// A decimal number such as 0.5 or 20; no exponent, no sign but a leading '-'.
std::optional<double> ParseDecimal(const std::string &text) {
    if (text.empty() || text.size() > 32) {
        return std::nullopt;
    }
    bool digits = false;
    bool point = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            digits = true;
        } else if (c == '.' && !point) {
            point = true;
        } else if (!(c == '-' && i == 0)) {
            return std::nullopt;
        }
    }
    if (!digits) {
        return std::nullopt;
    }
    return std::strtod(text.c_str(), nullptr);
}

} // namespace

ParseResult ParseArgs(const std::vector<std::string> &args) {
    std::vector<std::string> positionals;
    std::vector<SeenOption> options;
    bool help = false;
    bool version = false;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &word = args[i];
        if (word == "--") {
            positionals.insert(positionals.end(), args.begin() + static_cast<long>(i) + 1,
                               args.end());
            break;
        }
        if (word.size() < 2 || word[0] != '-' || LooksLikeNegativeNumber(word)) {
            positionals.push_back(word); // includes "-" on its own
            continue;
        }
        const OptionEntry *entry = nullptr;
        std::string spelling;
        std::optional<std::string> inlineValue;
        if (word[1] == '-') {
            const std::size_t eq = word.find('=');
            const std::string name = word.substr(2, eq == std::string::npos ? eq : eq - 2);
            if (eq != std::string::npos) {
                inlineValue = word.substr(eq + 1);
            }
            for (const auto &candidate : kOptions) {
                if (name == candidate.longName) {
                    entry = &candidate;
                }
            }
            spelling = "--" + name;
        } else {
            for (const auto &candidate : kOptions) {
                if (candidate.shortName != 0 && word[1] == candidate.shortName) {
                    entry = &candidate;
                }
            }
            spelling = word.substr(0, 2);
            if (word.size() > 2) {
                inlineValue = word.substr(2);
            }
        }
        if (entry == nullptr) {
            return Fail("unknown option " + spelling + " (see velctl --help)");
        }
        SeenOption seen{entry, spelling, ""};
        if (entry->takesValue) {
            if (inlineValue) {
                seen.value = *inlineValue;
            } else if (i + 1 < args.size()) {
                seen.value = args[++i];
            } else {
                return Fail(spelling + " needs a value (see velctl --help)");
            }
        } else if (inlineValue) {
            return Fail(spelling + " takes no value");
        }
        if (entry->opt == Opt::Help) {
            help = true;
        }
        if (entry->opt == Opt::Version) {
            version = true;
        }
        options.push_back(std::move(seen));
    }

    ParseResult result;
    Invocation &inv = result.invocation;

    if (help) {
        // --help wins over everything else: it names the subcommand, if any.
        inv.command = Command::Help;
        for (const auto &word : positionals) {
            const Command c = LookUpCommand(word);
            if (c != Command::None && c != Command::Help) {
                inv.helpTopic = c;
                break;
            }
        }
        result.ok = true;
        return result;
    }

    if (version) {
        // Then --version, also over words that would not parse.
        inv.command = Command::Version;
        result.ok = true;
        return result;
    }

    if (positionals.empty()) {
        return Fail("missing subcommand (see velctl --help)");
    }
    inv.command = LookUpCommand(positionals[0]);
    if (inv.command == Command::None) {
        return Fail("unknown subcommand '" + positionals[0] + "' (see velctl --help)");
    }
    const std::string name = positionals[0];

    bool thresholds = false;
    for (const auto &seen : options) {
        const std::string &value = seen.value;
        if (!AllowedFor(seen.entry->opt, inv.command)) {
            return Fail(name + ": " + seen.spelling + " does not apply here (see velctl " + name +
                        " --help)");
        }
        switch (seen.entry->opt) {
        case Opt::Port: {
            if (!IsPortName(value)) {
                return Fail("--port " + value + ": choose " + Choices(kPorts) +
                            " (or COMn up to COM256), a device path such as /dev/ttyUSB0, "
                            "socket://HOST:PORT or rfc2217://HOST:PORT");
            }
            // COMn in any case is the library's COMn.
            std::string port = value;
            if (!IsNetworkPort(port) && port[0] != '/' && port[0] != '\\') {
                for (char &ch : port) {
                    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                }
            }
            if (inv.ports.empty()) {
                inv.connection.port = port;
                inv.connection.portIndex = port == "COM2" ? 1 : 0;
            }
            inv.ports.push_back(port);
            break;
        }
        case Opt::Baud: {
            const auto index = Select(kBauds, value);
            if (!index) {
                return Fail("--baud " + value + ": not a speed of the unit; choose " +
                            Choices(kBauds));
            }
            inv.connection.baudIndex = *index;
            break;
        }
        case Opt::Parity: {
            const auto index = Select(kParities, value);
            if (!index) {
                return Fail("--parity " + value + ": choose " + Choices(kParities));
            }
            inv.connection.parityIndex = *index;
            break;
        }
        case Opt::Stop: {
            const auto index = Select(kStops, value);
            if (!index) {
                return Fail("--stop " + value + ": choose " + Choices(kStops));
            }
            inv.connection.stopIndex = *index;
            break;
        }
        case Opt::Timeout: {
            const auto ms = ParseInteger(value, 1, 3600000);
            if (!ms) {
                return Fail("--timeout " + value + ": give milliseconds, 1 to 3600000");
            }
            inv.connection.timeoutMs = static_cast<std::int32_t>(*ms);
            break;
        }
        case Opt::Retries: {
            const auto n = ParseInteger(value, 1, 100);
            if (!n) {
                return Fail("--retries " + value + ": give a number of attempts, 1 to 100");
            }
            inv.connection.retries = static_cast<std::int32_t>(*n);
            break;
        }
        case Opt::Trace:
            inv.connection.trace = true;
            break;
        case Opt::NoProgress:
            inv.progress = false;
            break;
        case Opt::Help:
        case Opt::Version:
            break;
        case Opt::Output:
            if (value.empty()) {
                return Fail(name + ": -o needs a file name, or - for standard output");
            }
            inv.output = value;
            break;
        case Opt::Hex:
            inv.hex = true;
            break;
        case Opt::Capacity: {
            const std::int64_t max =
                inv.command == Command::Query ? 64LL * 1024 * 1024 : MAX_BLOCK_CAPACITY;
            const auto capacity = ParseCapacity(value, max);
            if (!capacity) {
                return Fail(name + ": --capacity " + value +
                            ": give bytes (k and M suffixes "
                            "allowed), 1 to " +
                            std::to_string(max));
            }
            inv.capacity = *capacity;
            break;
        }
        case Opt::Json:
            inv.json = true;
            break;
        case Opt::Velunit:
            if (value.empty()) {
                return Fail("demo: --velunit needs the path of the velunit program");
            }
            inv.velunit = value;
            break;
        case Opt::Plot:
            if (value.empty()) {
                return Fail(name + ": --plot needs the name of the picture to write (.svg)");
            }
            inv.plot = value;
            break;
        case Opt::KeepPartial:
            inv.keepPartial = true;
            break;
        case Opt::Tolerance:
        case Opt::LossThreshold:
        case Opt::ReflectanceThreshold:
        case Opt::DeviationThreshold: {
            const auto v = ParseDecimal(value);
            const double most = seen.entry->opt == Opt::Tolerance ? 100000 : 100;
            if (!v || *v < 0 || *v > most) {
                return Fail(
                    "sor diff: " + seen.spelling + " " + value + ": give " +
                    (seen.entry->opt == Opt::Tolerance ? "metres, 0 to 100000" : "dB, 0 to 100"));
            }
            double &target = seen.entry->opt == Opt::Tolerance       ? inv.toleranceM
                             : seen.entry->opt == Opt::LossThreshold ? inv.lossThresholdDb
                             : seen.entry->opt == Opt::ReflectanceThreshold
                                 ? inv.reflectanceThresholdDb
                                 : inv.deviationThresholdDb;
            target = *v;
            thresholds = true;
            break;
        }
        }
    }

    const std::size_t given = positionals.size() - 1;
    auto wantCount = [&](std::size_t count, const char *what) -> std::optional<ParseResult> {
        if (given != count) {
            return Fail(name + ": expects " + what + " (see velctl " + name + " --help)");
        }
        return std::nullopt;
    };

    switch (inv.command) {
    case Command::Help:
        if (given > 1) {
            return Fail("help: expects at most one subcommand name");
        }
        if (given == 1) {
            inv.helpTopic = LookUpCommand(positionals[1]);
            if (inv.helpTopic == Command::None || inv.helpTopic == Command::Help) {
                return Fail("help: unknown subcommand '" + positionals[1] + "'");
            }
        }
        break;
    case Command::Reset:
    case Command::Overruns:
    case Command::Demo:
    case Command::Ports:
        if (auto failed = wantCount(0, "no arguments")) {
            return *failed;
        }
        break;
    case Command::Events:
        if (auto failed = wantCount(0, "no arguments")) {
            return *failed;
        }
        break;
    case Command::Cmd:
    case Command::Query:
        if (given == 0) {
            return Fail(name + ": expects the TEXT to send (see velctl " + name + " --help)");
        }
        // Several words are one text, joined by single blanks.
        inv.text = JoinWords(positionals, 1);
        if (inv.text.size() > MAX_TEXT) {
            return Fail(name + ": the text is " + std::to_string(inv.text.size()) +
                        " bytes; a command travels in one block of at most 256");
        }
        if (inv.text.find('\0') != std::string::npos) {
            return Fail(name + ": the text holds a NUL byte");
        }
        break;
    case Command::Wave: {
        if (auto failed = wantCount(3, "three numbers A B C")) {
            return *failed;
        }
        for (int k = 0; k < 3; ++k) {
            const auto n = ParseInteger(positionals[1 + static_cast<std::size_t>(k)],
                                        std::numeric_limits<std::int32_t>::min(),
                                        std::numeric_limits<std::int32_t>::max());
            if (!n) {
                return Fail("wave: '" + positionals[1 + static_cast<std::size_t>(k)] +
                            "' is not a 32-bit whole number");
            }
            inv.wave[k] = static_cast<std::int32_t>(*n);
        }
        break;
    }
    case Command::Sor:
        if (given == 3 && positionals[1] == "diff") {
            inv.sorDiff = true;
            inv.file = positionals[2];
            inv.current = positionals[3];
            if (inv.file.empty() || inv.current.empty()) {
                return Fail("sor diff: a file name is empty");
            }
            break;
        }
        if (given >= 1 && positionals[1] == "diff" && given != 1) {
            return Fail("sor diff: expects REFERENCE and CURRENT (see velctl sor --help)");
        }
        if (thresholds) {
            return Fail("sor: the thresholds go with sor diff (see velctl sor --help)");
        }
        if (auto failed = wantCount(1, "one FILE or diff REFERENCE CURRENT")) {
            return *failed;
        }
        inv.file = positionals[1];
        if (inv.file.empty()) {
            return Fail(name + ": the file name is empty");
        }
        break;
    case Command::Send:
    case Command::Fetch:
        if (auto failed = wantCount(1, "one FILE")) {
            return *failed;
        }
        inv.file = positionals[1];
        if (inv.file.empty()) {
            return Fail(name + ": the file name is empty");
        }
        break;
    case Command::Raw:
        if (given == 0) {
            return Fail("raw: expects the bytes to send, in hex (e.g. 02 00 03)");
        }
        for (std::size_t k = 1; k < positionals.size(); ++k) {
            const auto bytes = ParseHexWord(positionals[k]);
            if (!bytes) {
                return Fail("raw: '" + positionals[k] +
                            "' is not hex bytes (write pairs of hex digits: 02 00 03, 020003 "
                            "or 02:00:03)");
            }
            inv.raw.insert(inv.raw.end(), bytes->begin(), bytes->end());
        }
        break;
    case Command::Version:
    case Command::None:
        break;
    }

    if (inv.ports.size() > 1) {
        const bool several = inv.command == Command::Cmd || inv.command == Command::Query ||
                             inv.command == Command::Fetch || inv.command == Command::Overruns;
        if (!several) {
            return Fail(name + ": one --port only; several ports (driven in parallel) are for "
                               "cmd, query, fetch and overruns");
        }
        const std::set<std::string> distinct(inv.ports.begin(), inv.ports.end());
        if (distinct.size() != inv.ports.size()) {
            return Fail(name + ": a port is given twice with --port");
        }
        if (inv.command == Command::Fetch &&
            (inv.file.empty() || inv.file == "-" || inv.file.back() != '/')) {
            return Fail("fetch: with several --port, FILE is a directory written as DIR/ (one "
                        "file per unit, named after its port)");
        }
        if (inv.command == Command::Fetch && inv.plot) {
            return Fail("fetch: --plot draws one trace; it takes one --port");
        }
    }
    if (inv.capacity == 0) {
        inv.capacity = inv.command == Command::Query ? DEFAULT_QUERY_CAPACITY : MAX_BLOCK_CAPACITY;
    }
    result.ok = true;
    return result;
}

std::string HelpText(Command topic) {
    const std::string sub = SubcommandHelp(topic);
    if (!sub.empty()) {
        return sub + "\nConnection options and exit statuses: velctl --help\n";
    }
    const char *const connection =
        "Connection options (any subcommand, before or after it):\n"
        "  --port COM1|COM2     the port (default COM1); on Linux COM1 is /dev/ttyS0 and\n"
        "                       COM2 /dev/ttyS1 unless VELLINK_COM1 / VELLINK_COM2 name\n"
        "                       another device (e.g. VELLINK_COM1=/dev/ttyUSB0); on\n"
        "                       Windows they may name another port (VELLINK_COM1=COM12);\n"
        "                       velctl ports lists the ports there are\n"
        "  --port COMn          COM3 to COM256: Windows' port of that number; on Linux\n"
        "                       /dev/ttyS(n-1)\n"
        "  --port DEVICE        a device path: /dev/ttyUSB0, /dev/serial/by-id/...,\n"
        "                       a pseudo-terminal\n"
        "  --port socket://HOST:PORT\n"
        "                       a unit behind a serial device server, as raw TCP: the\n"
        "                       server's line keeps the server's settings\n"
        "  --port rfc2217://HOST:PORT\n"
        "                       the same with Telnet and RFC 2217: the server's line is\n"
        "                       set to --baud, --parity, --stop (an IPv6 host in\n"
        "                       brackets: [::1]); cleartext, see docs/velctl.md\n"
        "  --port more than once  cmd, query, fetch DIR/ and overruns drive the units\n"
        "                       in parallel, one session each: every line printed starts\n"
        "                       with its port's name, fetch writes DIR/PORT.sor (the name\n"
        "                       with '_' for '/' and ':'), there is no progress display,\n"
        "                       and the exit status is the highest of the units'\n"
        "  --baud SPEED         9600, 19200, 38400, 57600 or 115200 (default 9600, as\n"
        "                       the Python package and velunit)\n"
        "  --parity none|even|odd  (default none); 8 data bits always\n"
        "  --stop 1|2           stop bits (default 1)\n"
        "  --timeout MS         the bound of each wait for the unit, in milliseconds\n"
        "                       (default 2000). A unit that stays silent is given five\n"
        "                       such waits an exchange (the block twice, its answer\n"
        "                       three times): cmd gives up after --retries x 5 x MS plus\n"
        "                       MS + 100 between attempts (22 s with the defaults),\n"
        "                       the others after 5 x MS (10 s); reset waits five\n"
        "                       minutes for each of three tries at its answer\n"
        "  --retries N          attempts of a single command, 1 to 100 (default 2)\n"
        "  --trace              every line event to stderr, with a timestamp\n"
        "  --no-progress        no progress display, nor the note on a terminal after\n"
        "                       a second without an answer\n"
        "  -h, --help           this help; velctl SUBCOMMAND --help for one subcommand\n"
        "  -V, --version        velctl's version (the library's) and nothing else\n"
        "  --                   ends the options (for a text that starts with '-')\n";

    std::string text =
        "usage: velctl [options] SUBCOMMAND [arguments]\n\n"
        "Drives the OTDR measuring unit on a serial line through the vellink library.\n\n"
        "Subcommands:\n"
        "  reset              reset the unit\n"
        "  cmd TEXT           send one command, print the answer\n"
        "  query TEXT         send one query, print its whole (multi-block) answer\n"
        "  events             read the event table (binary)\n"
        "  wave A B C         read waveform data (binary)\n"
        "  send FILE          send a host file to the unit\n"
        "  fetch FILE         fetch the measurement file into FILE\n"
        "  raw HEX...         write raw bytes to the port\n"
        "  overruns           print the receive over-run count\n"
        "  demo               run a session against the emulated unit\n"
        "  ports [--json]     list the serial ports of this machine\n"
        "  sor FILE           show a measurement file: summary, events, picture\n"
        "  sor diff REF CUR   compare a measurement with its reference\n"
        "  help [SUBCOMMAND]  this help, or one subcommand's\n\n";
    text += connection;
    text += "\nExit status:\n"
            "  0  success\n"
            "  1  an unexpected result (the message names it)\n"
            "  2  bad command line; the port was not touched\n"
            "  3  the port could not be opened or configured; the message names the cause:\n"
            "     no such device, not a serial port, permission denied, in use (by whom\n"
            "     where the system tells), or line settings refused\n"
            "  4  no answer, or no usable answer, from the unit\n"
            "  5  the unit refused the request (its error number is shown)\n"
            "  6  a host file could not be opened, read, written or closed (a missing file\n"
            "     or output folder is found before the port is opened)\n"
            "  7  the answer was larger than the capacity\n"
            "  8  a sent file was not confirmed finished by the unit\n"
            "  9  demo: the emulated unit could not be started\n"
            " 10  query: the answer holds NUL bytes; only the text before the first was\n"
            "     printed (events -o FILE and wave -o FILE keep binary answers whole)\n"
            " 11  sor, fetch --plot: the file is not a readable measurement file\n"
            " 12  writing to standard output failed (a full disk, a closed pipe's reader)\n"
            "130  interrupted (Ctrl-C): the call in progress was cancelled\n"
            "With several --port, the highest of the units' statuses (each unit's failure\n"
            "is reported on its own line, after its port's name)\n"
            "sor diff answers as cmp does: 0 no change beyond the thresholds, 1 changes\n"
            "found, and the statuses above for errors (2 command line, 6 a file that cannot\n"
            "be read, 11 one that is not a measurement file)\n";
    return text;
}

std::string VersionText() {
    return std::string("velctl ") + VELLINK_VERSION + "\n";
}

} // namespace velctl

// velctl's command line: what an invocation is, and its parser.
//
// Parsing is pure (no file system, no port): everything that can be judged
// from the words alone is judged here, so that a bad command line never
// touches the port.
#ifndef VELCTL_CLI_H
#define VELCTL_CLI_H

#include "port_names.h"
#include "words.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velctl {

// Exit statuses: one per class of failure, so that scripts can tell a
// missing cable from a refused command.
enum ExitStatus : int {
    EXIT_OK = 0,
    EXIT_OTHER = 1,      // anything not listed below (an unexpected result)
    EXIT_USAGE = 2,      // bad command line; the port was not touched
    EXIT_PORT = 3,       // the serial port could not be opened or configured
    EXIT_LINK = 4,       // no answer, or no usable answer, from the unit
    EXIT_UNIT = 5,       // the unit refused the request with an error number
    EXIT_HOST_FILE = 6,  // a host file could not be opened, read, written or closed
    EXIT_NO_ROOM = 7,    // the answer was larger than the capacity
    EXIT_INCOMPLETE = 8, // a sent file was not confirmed finished by the unit
    EXIT_EMULATOR = 9,   // demo: the emulated unit could not be started
    EXIT_BINARY = 10,    // query: the answer holds NUL bytes; only its text was printed
    EXIT_NOT_SOR = 11,   // sor, fetch --plot: the file is not a readable measurement file
    EXIT_OUTPUT = 12,    // writing to standard output failed
    // sor diff answers as cmp does: 0 no change beyond the thresholds, 1
    // changes found (EXIT_OTHER's value), 2 and above errors as listed.
    EXIT_CHANGES = 1,
};

enum class Command {
    None,
    Help,    // velctl help [SUBCOMMAND], or --help anywhere
    Version, // -V, --version anywhere
    Reset,
    Cmd,
    Query,
    Events,
    Wave,
    Send,
    Fetch,
    Raw,
    Overruns,
    Demo,
    Ports,
    Sor, // reads a measurement file; no port
};

// The connection settings, as indexes into the library's selector tables.
struct Connection {
    // The port's name as given (COM1, /dev/ttyUSB0, socket://HOST:PORT, ...).
    std::string port = "COM1";
    // 0 for COM1, 1 for COM2 (what the demo points its variable at).
    std::int32_t portIndex = 0;
    // 9600: the speed of a zeroed VelPortSettings, and of the Python
    // package and velunit (README.md, "Line speed").
    std::int32_t baudIndex = 0;
    std::int32_t parityIndex = 0;  // none
    std::int32_t stopIndex = 0;    // one stop bit
    std::int32_t timeoutMs = 2000; // reply timeout
    // Attempts of a single command: each silent one costs five reply
    // timeouts, so two keep a silent unit's report near 20 s.
    std::int32_t retries = 2;
    bool trace = false;
};

// The library places at most 32768 answer blocks of 256 bytes.
constexpr std::int64_t MAX_BLOCK_CAPACITY = 32768LL * 256;
constexpr std::int64_t DEFAULT_QUERY_CAPACITY = 1 << 20;
// The longest command text: one block's data.
constexpr std::size_t MAX_TEXT = 256;

struct Invocation {
    Connection connection;
    // Every --port given, in order (empty: the default). Several drive the
    // units in parallel (cmd, query, fetch, overruns); connection.port is
    // the first.
    std::vector<std::string> ports;
    Command command = Command::None;
    Command helpTopic = Command::None; // with Command::Help: the subcommand asked about
    std::string text;                  // cmd, query
    std::string file;                  // send, fetch
    std::int32_t wave[3] = {0, 0, 0};  // wave A B C
    std::vector<std::uint8_t> raw;     // raw
    std::optional<std::string> output; // -o FILE ("-" is stdout)
    bool hex = false;                  // --hex: force a hex dump
    std::int64_t capacity = 0;         // events, wave, query (0: the default)
    bool progress = true;              // --no-progress turns it off
    std::string velunit;               // demo --velunit PATH
    bool json = false;                 // ports, sor --json
    std::optional<std::string> plot;   // sor, fetch, wave --plot FILE: the trace as an SVG
    bool keepPartial = false;          // fetch --keep-partial
    // sor diff REFERENCE CURRENT: `file` is the reference. Thresholds below 0
    // take the comparison's defaults.
    bool sorDiff = false;
    std::string current;
    double toleranceM = -1;             // --tolerance METRES
    double lossThresholdDb = -1;        // --loss-threshold DB
    double reflectanceThresholdDb = -1; // --reflectance-threshold DB
    double deviationThresholdDb = -1;   // --deviation-threshold DB
};

struct ParseResult {
    bool ok = false;
    Invocation invocation;
    std::string error; // when !ok: one line, without the program name
};

// Parses the words after the program name.
ParseResult ParseArgs(const std::vector<std::string> &args);

// The name a subcommand is typed as ("" for None and Help).
const char *CommandName(Command command);

// --help texts: the overview (None) or one subcommand's.
std::string HelpText(Command topic);

// What --version prints: velctl's version, which is the library's.
std::string VersionText();

} // namespace velctl

#endif

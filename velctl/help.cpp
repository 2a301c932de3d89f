// velctl's help texts: the overview (with the connection options and the
// exit statuses) and each subcommand's page. velctl --help and velctl help
// SUBCOMMAND print them; the man page and the bash completion are made from
// what they print, so a word changed here changes those too.
#include "help.h"

#include "subcommands.h"

#include "vellink.h"

namespace velctl {

namespace {

// Ends right after the "Subcommands:" line because HelpText appends the overview line of each
// table row directly behind it. The list itself is not written here, so a new subcommand needs no
// change to this text.
const char kOverviewHead[] =
    "usage: velctl [options] SUBCOMMAND [arguments]\n\n"
    "Drives the OTDR measuring unit on a serial line through the vellink library.\n\n"
    "Subcommands:\n";

// Starts without a blank line, since HelpText puts one before it. The times quoted under --timeout
// are worked out from the defaults and have to be redone when those change: cmd takes 2 x 5 x 2000
// ms for two attempts plus one pause of 2000 + 100 ms, 22.1 s in all, and the others 5 x 2000 ms,
// 10 s. With --retries 3 there are two pauses: 30 s + 4.2 s = 34.2 s.
const char kConnectionHelp[] =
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
    "                       with '_' for '/' and ':'), on a terminal each unit's\n"
    "                       progress is a line of its own (elsewhere there is\n"
    "                       none), and the exit status is the highest of the\n"
    "                       units'\n"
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

// Brings its own leading blank line, unlike the connection options. Changing a number here changes
// only what is told, not what velctl returns, so text and code must be kept in step; the pages of
// query, send and sor repeat some of these numbers too. With several ports, units that end with 0,
// 4 and 5 give 5. Status 1 has a second meaning for sor diff, which is why its answers are listed
// apart.
const char kExitStatusHelp[] =
    "\nExit status:\n"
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

} // namespace

// As in each page below, the first string is the line for the overview and the second the page,
// and only the comma between them keeps them apart: without it the two literals would merge into
// one and no page would be left. Overview lines start with two blanks and put their description at
// column 21, counted from 0. A page ends with a single line end, because HelpText adds the blank
// line before its footer. The 15 minutes are three tries of five minutes each.
const HelpPage kResetHelp = {
    // In the overview.
    "  reset              reset the unit\n",
    // velctl help reset
    "usage: velctl [options] reset\n\n"
    "Resets the unit (\"RST\") and waits up to five minutes for it to come back.\n"
    "On a line where nothing answers at all, the library takes RST as sent after\n"
    "two missing acknowledgements and then waits five minutes for each of three\n"
    "tries at the answer: up to 15 minutes. Ctrl-C ends it; velctl cmd with a\n"
    "short --timeout checks the line first.\n"};

// The 256 bytes are counted after joining, blanks included: the arguments MED and 0 become "MED
// 0", five bytes, the same as the quoted form in the example. The '?' is looked for at the end of
// the first word, not of the whole text. Quotation marks have to be escaped inside these literals.
const HelpPage kCmdHelp = {
    // In the overview.
    "  cmd TEXT           send one command, print the answer\n",
    // velctl help cmd
    "usage: velctl [options] cmd TEXT...\n\n"
    "Sends one command and prints the unit's answer (one block). A text whose first\n"
    "word ends in '?' goes as a query and its answer is printed; a plain command\n"
    "prints nothing when accepted. Several words are joined by single blanks; the\n"
    "text is at most 256 bytes. A failed exchange is repeated (--retries).\n\n"
    "  velctl cmd \"MED 0\"\n"};

// A script has to look at the exit status and not just at the output, since an answer that is too
// large is still printed in part: 7 marks that case, and 10 an answer cut at a NUL byte. Because
// the query goes out once, the --retries option of the overview has no effect here.
const HelpPage kQueryHelp = {
    // In the overview.
    "  query TEXT         send one query, print its whole (multi-block) answer\n",
    // velctl help query
    "usage: velctl [options] query [--capacity N] TEXT...\n\n"
    "Sends one query and prints its whole answer, however many blocks it takes.\n"
    "  --capacity N   the most answer bytes kept (default 1M; k and M suffixes)\n"
    "An answer larger than that is read to its end, printed as far as it fits, and\n"
    "exits with status 7. The query is sent once (no retries).\n"};

// The page of wave refers here for its output rules instead of repeating them, so a change to -o,
// --hex or the treatment of terminals and pipes must stay true for both subcommands.
const HelpPage kEventsHelp = {
    // In the overview.
    "  events             read the event table, as text or a hex dump on a terminal\n",
    // velctl help events
    "usage: velctl [options] events [-o FILE] [--hex] [--capacity N]\n\n"
    "Reads the event table (\"EVENT?\"). The answer goes to FILE, or to standard\n"
    "output with -o -. On a terminal a text answer is printed as text and a binary\n"
    "one as a hex dump; --hex dumps any answer; a pipe or file gets the bytes as\n"
    "the unit sent them. (The emulated unit's table is text: docs/velunit.md.)\n"
    "  --capacity N   the most bytes kept (default and maximum 8M)\n"};

// The scales given for --plot place each point: with A = 1000 and C = 2, the point at index 10 is
// trace point 1020, and at 0.5 m each it lies at 510 m, drawn at 0.51 km. A raw level of 12345 in
// steps of 0.001 dB is 12.345 dB. The usage runs over two lines, the second indented to stand
// under the options of the first.
const HelpPage kWaveHelp = {
    // In the overview.
    "  wave A B C         read waveform data (binary)\n",
    // velctl help wave
    "usage: velctl [options] wave A B C [-o FILE] [--hex] [--capacity N]\n"
    "                                   [--plot PICTURE.svg]\n\n"
    "Reads waveform data with the query \"DAT? A,B,C\" (A, B, C: 32-bit whole\n"
    "numbers, handed to the unit as they are; negative ones need no --).\n"
    "The answer is binary (two bytes a point on the emulated unit); output as\n"
    "for events.\n"
    "  --capacity N   the most bytes kept (default and maximum 8M)\n"
    "  --plot FILE    also draw the points as an SVG picture: level in dB (the\n"
    "                 unit's 0.001 dB steps) against distance in km (the unit's\n"
    "                 0.5 m per trace point, from point A in steps of C)\n"};

// The five minutes apply to each report and not to the whole transfer, so a slow unit that keeps
// reporting may take longer in total. Status 8 is kept apart from 4, no usable answer, and stands
// in the exit status list as well.
const HelpPage kSendHelp = {
    // In the overview.
    "  send FILE          send a host file to the unit\n",
    // velctl help send
    "usage: velctl [options] send FILE\n\n"
    "Sends a host file to the unit (\"DWNLD\") and follows the unit's progress\n"
    "reports (stages 1, 2, 3) until it reports it has finished; each report may\n"
    "take up to five minutes. Exit status 8 when the unit stopped reporting early.\n"};

// This page promises what FetchTarget does, so the two have to change together. For a regular
// file, --keep-partial acts only when at least one byte arrived: Finish leaves the earlier file
// alone after an empty upload, even with the option. A FIFO, a device or standard output has
// already received what came, with or without it. A terminal as standard output is refused by
// Prepare on systems other than Windows. In the port example the leading '/' is dropped and only
// the later one becomes '_'.
const HelpPage kFetchHelp = {
    // In the overview.
    "  fetch FILE         fetch the measurement file into FILE\n",
    // velctl help fetch
    "usage: velctl [options] fetch FILE [--plot PICTURE.svg] [--keep-partial]\n"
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
    "  --keep-partial   after a failed upload, put what arrived in FILE all the same\n"};

// The examples show the accepted spellings: bytes apart by blanks, with a 0x prefix, or joined by
// colons. The last line of the page holds two separate commands side by side to save space.
const HelpPage kRawHelp = {
    // In the overview.
    "  raw HEX...         write raw bytes to the port\n",
    // velctl help raw
    "usage: velctl [options] raw HEX...\n\n"
    "Writes bytes to the port as they are: no frame, no answer awaited.\n"
    "  velctl raw 02 00 03 01 52 53 54 03 01\n"
    "  velctl raw 0x15        velctl raw 02:00:00\n"};

// The ability to take several ports is stated both here and under --port in the connection
// options, where cmd, query and fetch are named with it; a change to that set touches both places.
const HelpPage kOverrunsHelp = {
    // In the overview.
    "  overruns           print the receive over-run count\n",
    // velctl help overruns
    "usage: velctl [options] overruns\n\n"
    "Opens the port and prints the number of receive over-runs its session has\n"
    "seen. The count starts at the open, so on its own this reads 0 (it shows\n"
    "that the port opens); every other subcommand also mentions over-runs of its\n"
    "own session on stderr, and the demo prints them. With several --port, one\n"
    "line per port.\n"};

// The program is looked for in a fixed order: --velunit first, then $VELUNIT, then the one built
// with velctl. The steps, their order and the 3.42 km of the break are plain words here, so they
// must follow the session that RunDemo plays. When the unit cannot be started the status is 9.
const HelpPage kDemoHelp = {
    // In the overview.
    "  demo               run a session against the emulated unit\n",
    // velctl help demo
    "usage: velctl [options] demo [--velunit PATH]\n\n"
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
    "                  with velctl)\n"};

// The closing example works without any --port afterwards, because VELLINK_COM1 says which device
// COM1 is and COM1 is the default port. Its trailing # part is a comment to the shell, so the line
// can be pasted as it stands once the name is completed.
const HelpPage kPortsHelp = {
    // In the overview.
    "  ports [--json]     list the serial ports of this machine\n",
    // velctl help ports
    "usage: velctl [options] ports [--json]\n\n"
    "Lists the serial ports of this machine, one a line: the device, which of\n"
    "COM1/COM2 it is for velctl now, the kind (on-board UART, USB adapter with its\n"
    "vendor:product id, maker, product and serial number, pseudo-terminal),\n"
    "whether it is in use and by which process where the system tells, and its\n"
    "stable names (/dev/serial/by-id/...). A COM1/COM2 device that is missing is\n"
    "listed as such. Nothing is opened: a port is judged by what the system says.\n"
    "  --json   one JSON array of objects, for scripts\n\n"
    "  export VELLINK_COM1=/dev/serial/by-id/usb-...   # the adapter found here\n"};

// The overview part has two lines because sor and sor diff share one table row and one page;
// HelpText appends the string as it is, so several lines do no harm. The thresholds are passed
// only by more than their value: with the default of 0.2 dB, a loss that moved by 0.2 is no change
// and one that moved by 0.25 is. The default tolerance is a sum: spacings of 0.5 m and 1 m with a
// pulse 10 m long in the fibre give 11 m.
const HelpPage kSorHelp = {
    // In the overview.
    "  sor FILE           show a measurement file: summary, events, picture\n"
    "  sor diff REF CUR   compare a measurement with its reference\n",
    // velctl help sor
    "usage: velctl [options] sor FILE [--json] [--plot PICTURE.svg]\n"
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
    "                             changes marked with their numbers\n"};

// With no page of its own, help falls through to the overview in HelpText, so velctl help help
// prints the same text as velctl --help.
const HelpPage kHelpHelp = {"  help [SUBCOMMAND]  this help, or one subcommand's\n", nullptr};

// Serves both kinds of help: a topic with a page gets that page and a pointer to the overview, and
// whatever has none gets the whole overview, so the result is not empty for any topic.
std::string HelpText(Command topic) {
    const Subcommand *row = FindSubcommand(topic);
    // The order of the tests matters, as each one guards the next access: the topic may have no
    // row, the row no help, and the help no page.
    if (row != nullptr && row->help != nullptr && row->help->page != nullptr) {
        return std::string(row->help->page) +
               "\nConnection options and exit statuses: velctl --help\n";
    }
    std::string text = kOverviewHead;
    // The lines appear in the order of the subcommand table, so reordering the rows there reorders
    // the overview. A row whose help is null is left out of the list.
    for (const Subcommand &each : Subcommands()) {
        if (each.help != nullptr) {
            text += each.help->overview;
        }
    }
    text += "\n";
    text += kConnectionHelp;
    text += kExitStatusHelp;
    return text;
}

// Kept to one line holding the name and the version, so that a script can take the second word.
// The std::string has to come first, since two plain character strings cannot be joined with +.
std::string VersionText() {
    return std::string("velctl ") + VELLINK_VERSION + "\n";
}

} // namespace velctl

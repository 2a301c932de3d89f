// velctl's command line: what is accepted, what it becomes, and what is
// refused (and with which words) before any port is touched.
#include "cli.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velctl {
namespace {

using Words = std::vector<std::string>;

// One command line that must parse: the words as they follow the program name, and the check to
// run on the invocation they become. The name is for the reader of a failure only; the suites
// number their tests instead, because these names hold spaces and dashes that a test name may not
// contain.
struct GoodCase {
    const char *name;
    Words args;
    // Runs after the parse has succeeded. An ASSERT inside it leaves only the lambda, not the test
    // body, so a check needs nothing from the test beyond the invocation it is given.
    std::function<void(const Invocation &)> check;
};

// GoogleTest finds this through the namespace of GoodCase and prints the name beside a failed
// test. Without it the parameter would show as raw bytes, and only the index would tell which case
// broke.
std::ostream &operator<<(std::ostream &out, const GoodCase &c) {
    return out << c.name;
}

// Empty fixture that gives the accepted cases their suite. It is instantiated under the prefixes
// Cli, Ports and SorDiff; a further group needs a prefix of its own within this suite.
class Accepted : public ::testing::TestWithParam<GoodCase> {};

// The one body behind the accepted cases: it parses the words, requires success, then hands the
// invocation to the check of the case. It opens no port and no file itself.
TEST_P(Accepted, ParsesTo) {
    const ParseResult result = ParseArgs(GetParam().args);
    // Has to be an ASSERT: after a refusal the invocation means nothing, and running the check on
    // it would bury the parser's own message, printed here, under follow-on failures.
    ASSERT_TRUE(result.ok) << result.error;
    GetParam().check(result.invocation);
}

// The longest text a command accepts. The limit is pinned from both sides: 256 bytes pass in the
// accepted suite, 257 are turned down in the refused one.
const std::string k256(256, 'x');

// The connection settings an invocation carries, as selector indexes.
struct Settings {
    // The first four are zero-based selectors, while the timeout in milliseconds and the retry
    // count are plain values. The cases fill this struct by position, so reordering the fields
    // would silently change what they expect.
    std::int32_t port, baud, parity, stop, timeoutMs, retries;
    bool trace, progress;
};

// Uses EXPECT throughout, so one run reports each setting that differs. The failure location is a
// line in this helper; the printed case name tells which command line it came from.
void ExpectSettings(const Invocation &inv, const Settings &want) {
    EXPECT_EQ(inv.connection.portIndex, want.port);
    EXPECT_EQ(inv.connection.baudIndex, want.baud);
    EXPECT_EQ(inv.connection.parityIndex, want.parity);
    EXPECT_EQ(inv.connection.stopIndex, want.stop);
    EXPECT_EQ(inv.connection.timeoutMs, want.timeoutMs);
    EXPECT_EQ(inv.connection.retries, want.retries);
    EXPECT_EQ(inv.connection.trace, want.trace);
    // Progress is read from the invocation itself, not from its connection like the others.
    EXPECT_EQ(inv.progress, want.progress);
}

// Tests are named by index through the lambda at the end, so a case inserted in the middle
// renumbers those after it, and a filter that picks a test by number then selects another one.
// Appending keeps the existing numbers.
INSTANTIATE_TEST_SUITE_P(
    Cli, Accepted,
    ::
        testing::
            Values(GoodCase{"defaults",
                            {"reset"},
                            [](const Invocation &inv) {
                                // Checked together with the settings because a bare subcommand has
                                // to leave each of them at its default.
                                EXPECT_EQ(inv.command, Command::Reset);
                                // With no options: first port, first speed, first parity and first
                                // stop selector, 2000 ms, 2 retries, trace off and progress on.
                                ExpectSettings(inv, {0, 0, 0, 0, 2000, 2, false, true});
                            }},
                   GoodCase{"every connection option, both spellings",
                            {"--port", "com2", "--baud=115200", "--parity", "odd", "--stop=2",
                             "--timeout", "750", "--retries=5", "--trace", "--no-progress",
                             "reset"},
                            [](const Invocation &inv) {
                                // COM2 is selector 1, 115200 is 4, odd is 2 and two stop bits is
                                // 1. The lower-case com2 must count as COM2, and the --name value
                                // and --name=value forms are mixed on purpose so that both are
                                // exercised in one line.
                                ExpectSettings(inv, {1, 4, 2, 1, 750, 5, true, false});
                            }},
                   GoodCase{"each speed maps to its selector",
                            {"--baud", "38400", "cmd", "X"},
                            [](const Invocation &inv) { EXPECT_EQ(inv.connection.baudIndex, 2); }},
                   GoodCase{
                       "parity even is selector 1",
                       {"--parity", "even", "reset"},
                       [](const Invocation &inv) { EXPECT_EQ(inv.connection.parityIndex, 1); }},
                   GoodCase{"options after the subcommand",
                            {"cmd", "--port", "COM2", "MED 0"},
                            [](const Invocation &inv) {
                                // An option is recognised after the subcommand too, and both it
                                // and its value are taken out of the words before the text is
                                // formed.
                                EXPECT_EQ(inv.connection.portIndex, 1);
                                EXPECT_EQ(inv.text, "MED 0");
                            }},
                   GoodCase{"several words are one text",
                            {"query", "FRD?", "KOBALT.SOR"},
                            [](const Invocation &inv) {
                                EXPECT_EQ(inv.command, Command::Query);
                                // The words are joined with one space each, so a text need not be
                                // quoted in the shell unless its exact spacing matters.
                                EXPECT_EQ(inv.text, "FRD? KOBALT.SOR");
                                EXPECT_EQ(inv.capacity, DEFAULT_QUERY_CAPACITY);
                            }},
                   GoodCase{"-- ends the options",
                            {"cmd", "--", "--trace", "-x"},
                            [](const Invocation &inv) {
                                // After the double dash the words are text even when they look
                                // like options; the dash pair itself is dropped.
                                EXPECT_EQ(inv.text, "--trace -x");
                                // The other half of the same rule: --trace went into the text and
                                // must not have switched tracing on as well.
                                EXPECT_FALSE(inv.connection.trace);
                            }},
                   GoodCase{"an empty text is a command too",
                            {"cmd", ""},
                            [](const Invocation &inv) { EXPECT_EQ(inv.text, ""); }},
                   GoodCase{"a text of exactly 256 bytes",
                            {"cmd", k256},
                            [](const Invocation &inv) { EXPECT_EQ(inv.text.size(), 256u); }},
                   GoodCase{"wave takes negative numbers without --",
                            {"wave", "-5", "0", "2147483647", "-o", "out.bin"},
                            [](const Invocation &inv) {
                                // A word such as -5 would otherwise look like a short option. Here
                                // it has to be read as the first of the three numbers, while -o
                                // later on the same line is still an option.
                                EXPECT_EQ(inv.wave[0], -5);
                                EXPECT_EQ(inv.wave[1], 0);
                                // The largest signed 32-bit value. One more, 2147483648, is among
                                // the refused cases.
                                EXPECT_EQ(inv.wave[2], 2147483647);
                                // Guards the dereference on the next line: with no output set, the
                                // check ends here instead of reading an empty optional.
                                ASSERT_TRUE(inv.output.has_value());
                                EXPECT_EQ(*inv.output, "out.bin");
                                // Without --capacity, wave gets the maximum block capacity,
                                // whereas query starts from its own default.
                                EXPECT_EQ(inv.capacity, MAX_BLOCK_CAPACITY);
                            }},
                   GoodCase{"wave with the smallest 32-bit number",
                            {"wave", "--", "-2147483648", "1", "2"},
                            [](const Invocation &inv) { EXPECT_EQ(inv.wave[0], -2147483647 - 1); }},
                   GoodCase{"events to stdout, capacity with suffix",
                            {"events", "-o-", "--capacity", "64k", "--hex"},
                            [](const Invocation &inv) {
                                // The command line here also covers a short option with its value
                                // attached: -o- is -o with the value "-".
                                EXPECT_EQ(inv.command, Command::Events);
                                EXPECT_EQ(*inv.output, "-");
                                // The suffix k multiplies by 1024: 64 * 1024 = 65536. The next
                                // case does the same for M, with 2 * 1024 * 1024.
                                EXPECT_EQ(inv.capacity, 65536);
                                EXPECT_TRUE(inv.hex);
                            }},
                   GoodCase{
                       "query capacity in MiB",
                       {"query", "--capacity=2M", "X?"},
                       [](const Invocation &inv) { EXPECT_EQ(inv.capacity, 2 * 1024 * 1024); }},
                   GoodCase{"raw joins its words",
                            {"raw", "02", "0x0003", "01:52", "53-54", "ff"},
                            [](const Invocation &inv) {
                                // Five words become eight bytes. An 0x prefix is dropped, 0x0003
                                // gives 00 then 03 in the order written, colons and dashes
                                // separate pairs, and the words are joined in sequence.
                                EXPECT_EQ(inv.raw,
                                          (std::vector<std::uint8_t>{0x02, 0x00, 0x03, 0x01, 0x52,
                                                                     0x53, 0x54, 0xff}));
                            }},
                   GoodCase{"send and fetch take a file",
                            {"send", "firmware.bin"},
                            [](const Invocation &inv) {
                                // Only send is parsed here, in spite of the case name; fetch has
                                // cases of its own further down.
                                EXPECT_EQ(inv.command, Command::Send);
                                EXPECT_EQ(inv.file, "firmware.bin");
                            }},
                   GoodCase{"sor with JSON and a picture",
                            {"sor", "m.sor", "--json", "--plot", "m.svg"},
                            [](const Invocation &inv) {
                                EXPECT_EQ(inv.command, Command::Sor);
                                EXPECT_EQ(inv.file, "m.sor");
                                EXPECT_TRUE(inv.json);
                                // The value_or turns a missing plot into an empty string, so the
                                // comparison fails cleanly and needs no guard before it.
                                EXPECT_EQ(inv.plot.value_or(""), "m.svg");
                            }},
                   GoodCase{"fetch keeping what arrives, with a picture",
                            {"fetch", "--keep-partial", "m.sor", "--plot=t.svg"},
                            [](const Invocation &inv) {
                                EXPECT_EQ(inv.file, "m.sor");
                                // The flag stands before the file name and the plot option after
                                // it, so this also shows that a flag without a value does not
                                // swallow the word that follows.
                                EXPECT_TRUE(inv.keepPartial);
                                EXPECT_EQ(inv.plot.value_or(""), "t.svg");
                            }},
                   GoodCase{"demo with its program",
                            {"demo", "--velunit", "/opt/velunit"},
                            [](const Invocation &inv) { EXPECT_EQ(inv.velunit, "/opt/velunit"); }},
                   GoodCase{
                       "--help names the subcommand",
                       {"wave", "1", "--help"},
                       [](const Invocation &inv) {
                           // Asking for help replaces the command and keeps the subcommand as its
                           // topic. The lone number would be refused as an incomplete wave, so
                           // help must be settled before the arguments are counted.
                           EXPECT_EQ(inv.command, Command::Help);
                           EXPECT_EQ(inv.helpTopic, Command::Wave);
                       }},
                   GoodCase{
                       "--help wins over bad words",
                       {"--baud", "7", "-h"},
                       [](const Invocation &inv) {
                           // The speed 7 is not valid, yet help is still given. No subcommand was
                           // named, so the topic is None, which selects the general overview.
                           EXPECT_EQ(inv.command, Command::Help);
                           EXPECT_EQ(inv.helpTopic, Command::None);
                       }},
                   GoodCase{
                       "help SUBCOMMAND",
                       {"help", "send"},
                       [](const Invocation &inv) {
                           // The word form ends in the same state as --help after a subcommand, so
                           // both can be served by one path.
                           EXPECT_EQ(inv.command, Command::Help);
                           EXPECT_EQ(inv.helpTopic, Command::Send);
                       }},
                   GoodCase{
                       "--version alone",
                       {"--version"},
                       [](const Invocation &inv) { EXPECT_EQ(inv.command, Command::Version); }},
                   GoodCase{
                       "-V is --version",
                       {"cmd", "-V"},
                       [](const Invocation &inv) { EXPECT_EQ(inv.command, Command::Version); }},
                   GoodCase{
                       "--version wins over bad words",
                       {"wave", "--baud", "7", "--version"},
                       [](const Invocation &inv) { EXPECT_EQ(inv.command, Command::Version); }},
                   GoodCase{"--help wins over --version",
                            {"--version", "--help"},
                            [](const Invocation &inv) { EXPECT_EQ(inv.command, Command::Help); }}),
    [](const ::testing::TestParamInfo<GoodCase> &info) { return std::to_string(info.index); });

// One command line that must be refused. It carries no name, since its words printed in brackets
// describe it well enough.
struct BadCase {
    Words args;
    // Matched as a substring, so a case pins the words that matter and leaves the rest of the
    // message free to change.
    const char *says; // a part of the one-line error
};

// Prints cmd with an empty word as [cmd][]. The brackets keep empty words and words with spaces
// apart; the case with no words at all prints nothing.
std::ostream &operator<<(std::ostream &out, const BadCase &c) {
    for (const auto &w : c.args) {
        out << '[' << w << ']';
    }
    return out;
}

// Counterpart of the accepted fixture, with its own suite so that a refused line can never be run
// through a success check.
class Refused : public ::testing::TestWithParam<BadCase> {};

// Besides the refusal itself, this checks the message: it must contain the expected words and stay
// on one line.
TEST_P(Refused, WithAClearLine) {
    const ParseResult result = ParseArgs(GetParam().args);
    ASSERT_FALSE(result.ok);
    // The whole error is printed on a mismatch, so the new wording can be read straight from the
    // test output.
    EXPECT_NE(result.error.find(GetParam().says), std::string::npos) << result.error;
    // A line break inside the message would fail here, even when the expected words are present.
    EXPECT_EQ(result.error.find('\n'), std::string::npos) << "one line: " << result.error;
}

// Many cases sit just past a limit. Words of 200 and 56 bytes make 257 because the joining space
// counts; 2147483648 is one above the 32-bit range; 123 has an odd number of hex digits; and 0:203
// has its separator inside a pair.
INSTANTIATE_TEST_SUITE_P(
    Cli, Refused,
    ::testing::Values(BadCase{{}, "missing subcommand"},
                      BadCase{{"frobnicate"}, "unknown subcommand 'frobnicate'"},
                      BadCase{{"--bogus", "reset"}, "unknown option --bogus"},
                      BadCase{{"-x", "reset"}, "unknown option -x"},
                      BadCase{{"--baud", "4800", "reset"}, "--baud 4800: not a speed of the unit"},
                      BadCase{{"--baud", "9600x", "reset"}, "--baud 9600x"},
                      BadCase{{"--port", "COM257", "reset"}, "--port COM257: choose COM1 or COM2"},
                      BadCase{{"--parity", "mark", "reset"}, "--parity mark"},
                      BadCase{{"--stop", "1.5", "reset"}, "--stop 1.5"},
                      BadCase{{"--timeout", "0", "reset"}, "--timeout 0"},
                      BadCase{{"--timeout", "-5", "reset"}, "--timeout -5"},
                      BadCase{{"--timeout", "99999999999999999999", "reset"}, "--timeout"},
                      BadCase{{"--retries", "0", "reset"}, "--retries 0"},
                      BadCase{{"reset", "--timeout"}, "--timeout needs a value"},
                      BadCase{{"--trace=yes", "reset"}, "--trace takes no value"},
                      BadCase{{"reset", "now"}, "reset: expects no arguments"},
                      BadCase{{"cmd"}, "cmd: expects the TEXT"},
                      BadCase{{"cmd", std::string(257, 'x')}, "257 bytes"},
                      BadCase{{"cmd", std::string(200, 'x'), std::string(56, 'y')}, "257 bytes"},
                      BadCase{{"query", std::string(300, 'q')}, "300 bytes"},
                      BadCase{{"cmd", "-o", "f", "X"}, "cmd: -o does not apply"},
                      BadCase{{"send", "f", "--capacity", "10"}, "--capacity does not apply"},
                      BadCase{{"reset", "--velunit", "x"}, "--velunit does not apply"},
                      BadCase{{"wave", "1", "2"}, "wave: expects three numbers"},
                      BadCase{{"wave", "1", "2", "x"}, "'x' is not a 32-bit whole number"},
                      BadCase{{"wave", "1", "2", "2147483648"}, "'2147483648' is not a 32-bit"},
                      BadCase{{"wave", "1", "2", "3", "--capacity", "0"}, "--capacity 0"},
                      BadCase{{"wave", "1", "2", "3", "--capacity", "9M"}, "--capacity 9M"},
                      BadCase{{"events", "-o", ""}, "-o needs a file name"},
                      BadCase{{"send"}, "send: expects one FILE"},
                      BadCase{{"send", "a", "b"}, "send: expects one FILE"},
                      BadCase{{"fetch", ""}, "file name is empty"},
                      BadCase{{"raw"}, "raw: expects the bytes"},
                      BadCase{{"raw", "02", "0g"}, "'0g' is not hex bytes"},
                      BadCase{{"raw", "123"}, "'123' is not hex bytes"},
                      BadCase{{"raw", "0x"}, "'0x' is not hex bytes"},
                      BadCase{{"raw", "02::03"}, "'02::03' is not hex bytes"},
                      BadCase{{"raw", "0:203"}, "'0:203' is not hex bytes"},
                      BadCase{{"help", "nothing"}, "help: unknown subcommand 'nothing'"},
                      BadCase{{"sor"}, "sor: expects one FILE"},
                      BadCase{{"sor", "m.sor", "--plot", ""}, "--plot needs the name"},
                      BadCase{{"events", "--plot", "e.svg"}, "events: --plot does not apply"},
                      BadCase{{"wave", "1", "2", "3", "--keep-partial"},
                              "--keep-partial does not apply"},
                      BadCase{{"fetch", "m.sor", "--json"}, "--json does not apply"}));

// --port: any port name, several for the subcommands that drive units in
// parallel.
INSTANTIATE_TEST_SUITE_P(
    Ports, Accepted,
    ::testing::Values(
        GoodCase{"COMn above COM2, in any case",
                 {"--port", "com12", "reset"},
                 [](const Invocation &inv) {
                     // Port names of the COM kind are put in upper case, so com12 and COM12 are
                     // one port.
                     EXPECT_EQ(inv.connection.port, "COM12");
                     // The list carries the same normalised name as the connection, not the word
                     // as typed.
                     EXPECT_EQ(inv.ports, Words{"COM12"});
                 }},
        GoodCase{"a device path as it is",
                 {"--port", "/dev/serial/by-id/usb-X_Y-if00", "reset"},
                 [](const Invocation &inv) {
                     // A path keeps its letter case, because device names in the file system are
                     // case-sensitive.
                     EXPECT_EQ(inv.connection.port, "/dev/serial/by-id/usb-X_Y-if00");
                 }},
        GoodCase{
            "a network port",
            {"--port", "rfc2217://[::1]:4001", "cmd", "X"},
            [](const Invocation &inv) { EXPECT_EQ(inv.connection.port, "rfc2217://[::1]:4001"); }},
        GoodCase{"no --port is COM1",
                 {"cmd", "X"},
                 [](const Invocation &inv) {
                     // The default shows up in the connection only. The empty list next to it lets
                     // a caller tell that no port was asked for.
                     EXPECT_EQ(inv.connection.port, "COM1");
                     EXPECT_TRUE(inv.ports.empty());
                 }},
        GoodCase{"several ports for cmd, in order; the first is the connection's",
                 {"--port", "/dev/pts/3", "cmd", "--port", "socket://h:1", "--port", "COM2", "X"},
                 [](const Invocation &inv) {
                     // Ports are collected in the order given, whether they stand before or after
                     // the subcommand.
                     EXPECT_EQ(inv.ports, (Words{"/dev/pts/3", "socket://h:1", "COM2"}));
                     EXPECT_EQ(inv.connection.port, "/dev/pts/3");
                 }},
        GoodCase{"several ports for query",
                 {"--port", "COM1", "--port", "COM2", "query", "EVENT?"},
                 [](const Invocation &inv) { EXPECT_EQ(inv.ports.size(), 2u); }},
        GoodCase{"several ports for fetch into DIR/",
                 {"--port", "COM1", "--port", "COM2", "fetch", "out/", "--keep-partial"},
                 [](const Invocation &inv) {
                     // The trailing slash is kept: it is what marks the name as a directory, which
                     // fetch requires once there are several ports.
                     EXPECT_EQ(inv.file, "out/");
                     EXPECT_TRUE(inv.keepPartial);
                 }},
        GoodCase{"several ports for overruns",
                 {"--port", "COM1", "--port", "COM3", "overruns"},
                 [](const Invocation &inv) { EXPECT_EQ(inv.ports.size(), 2u); }}));

// Repeats are compared after the change to upper case, so COM1 and com1 clash. A leading zero, as
// in COM01, is refused rather than read as COM1, and a plain file name for fetch is refused as
// soon as a second port is given.
INSTANTIATE_TEST_SUITE_P(
    Ports, Refused,
    ::testing::Values(
        BadCase{{"--port", "", "reset"}, "--port : choose COM1 or COM2"},
        BadCase{{"--port", "COM0", "reset"}, "--port COM0: choose"},
        BadCase{{"--port", "COM01", "reset"}, "--port COM01: choose"},
        BadCase{{"--port", "ttyUSB0", "reset"}, "a device path such as /dev/ttyUSB0"},
        BadCase{{"--port", "COM1", "--port", "COM2", "reset"},
                "reset: one --port only; several ports (driven in parallel) are for cmd, query, "
                "fetch and overruns"},
        BadCase{{"--port", "COM1", "--port", "COM2", "send", "f"}, "send: one --port only"},
        BadCase{{"--port", "COM1", "--port", "COM2", "events"}, "events: one --port only"},
        BadCase{{"--port", "COM1", "--port", "com1", "cmd", "X"}, "a port is given twice"},
        BadCase{{"--port", "COM1", "--port", "COM2", "fetch", "m.sor"},
                "FILE is a directory written as DIR/"},
        BadCase{{"--port", "COM1", "--port", "COM2", "fetch", "-"}, "FILE is a directory"},
        BadCase{{"--port", "COM1", "--port", "COM2", "fetch", "d/", "--plot", "p.svg"},
                "--plot draws one trace; it takes one --port"}));

// Each port name has to become a usable part of a file name, and the pairs give the port and the
// expected result.
TEST(CliPorts, FileNamesAfterThePort) {
    const std::pair<const char *, const char *> cases[] = {
        {"COM3", "COM3"},
        {"/dev/ttyUSB0", "dev_ttyUSB0"},
        {"/dev/serial/by-id/usb-FTDI_X-if00-port0", "dev_serial_by-id_usb-FTDI_X-if00-port0"},
        {"socket://10.0.0.7:4001", "socket_10.0.0.7_4001"},
        {"rfc2217://[::1]:4001", "rfc2217_1_4001"},
        {"/..", "port"},
    };
    // In the pairs, a run of unsuitable characters becomes one underscore: "://[::" in the rfc2217
    // address shrinks to "_", giving rfc2217_1_4001. A leading run is dropped, and when nothing
    // usable is left, as with "/..", the name falls back to "port" and so cannot point at a parent
    // directory.
    for (const auto &c : cases) {
        EXPECT_EQ(SanitisedPortName(c.first), c.second) << c.first;
    }
}

// One row for ParseInteger: the text, the range allowed and the result, where nullopt stands for a
// refusal.
struct IntegerCase {
    const char *text;
    // Both bounds are inclusive: with 0 to 10, the text 10 is accepted and 11 is not.
    std::int64_t min, max;
    std::optional<std::int64_t> expected;
};

// sor diff: two files, the thresholds with it only.
INSTANTIATE_TEST_SUITE_P(
    SorDiff, Accepted,
    ::testing::Values(
        GoodCase{"sor diff with its thresholds",
                 {"sor", "diff", "ref.sor", "cur.sor", "--tolerance", "25", "--loss-threshold=0.1",
                  "--reflectance-threshold", "3", "--deviation-threshold", ".5", "--json"},
                 [](const Invocation &inv) {
                     // The word diff counts as a mode only when something follows it; the flag
                     // tells the later code to expect two files.
                     EXPECT_TRUE(inv.sorDiff);
                     // The reference goes in the field that plain sor uses for its only file, and
                     // the second name goes in current.
                     EXPECT_EQ(inv.file, "ref.sor");
                     EXPECT_EQ(inv.current, "cur.sor");
                     EXPECT_DOUBLE_EQ(inv.toleranceM, 25);
                     EXPECT_DOUBLE_EQ(inv.lossThresholdDb, 0.1);
                     EXPECT_DOUBLE_EQ(inv.reflectanceThresholdDb, 3);
                     // Written as .5 on the command line, so a fraction without a leading digit
                     // must be accepted.
                     EXPECT_DOUBLE_EQ(inv.deviationThresholdDb, 0.5);
                     EXPECT_TRUE(inv.json);
                 }},
        GoodCase{"sor of a file named diff", {"sor", "diff"}, [](const Invocation &inv) {
                     // With diff as the only word after sor there is nothing to compare, so it is
                     // taken as the name of a file.
                     EXPECT_FALSE(inv.sorDiff);
                     EXPECT_EQ(inv.file, "diff");
                     // A negative threshold means that none was given. The parser refuses -1 for
                     // --tolerance.
                     EXPECT_LT(inv.lossThresholdDb, 0);
                 }}));

// A single name after diff is an incomplete comparison, not a plain sor of two words. The
// thresholds are turned down in two ways: plain sor is told that they go with sor diff, while
// fetch gets the general message that the option does not apply.
INSTANTIATE_TEST_SUITE_P(
    SorDiff, Refused,
    ::testing::Values(
        BadCase{{"sor", "diff", "a.sor"}, "sor diff: expects REFERENCE and CURRENT"},
        BadCase{{"sor", "m.sor", "--tolerance", "5"}, "go with sor diff"},
        BadCase{{"sor", "diff", "a", "b", "--loss-threshold", "x"}, "--loss-threshold x: give dB"},
        BadCase{{"sor", "diff", "a", "b", "--tolerance", "-1"}, "--tolerance -1: give metres"},
        BadCase{{"fetch", "m.sor", "--tolerance", "5"}, "--tolerance does not apply"}));

// Exercises the number parser directly, without a command line around it.
TEST(ParseInteger, TableOfCases) {
    // The long values lie on and one past the 64-bit limits, so overflow has to be detected and
    // not wrapped or clamped. Leading zeros are harmless at any length, since the value counts and
    // not the number of digits, but a leading space or a trailing letter spoils the whole text.
    const IntegerCase cases[] = {
        {"0", 0, 10, 0},
        {"10", 0, 10, 10},
        {"11", 0, 10, std::nullopt},
        {"-1", 0, 10, std::nullopt},
        {"+7", 0, 10, 7},
        {"-7", -10, 10, -7},
        {"", 0, 10, std::nullopt},
        {"-", -10, 10, std::nullopt},
        {"1x", 0, 10, std::nullopt},
        {" 1", 0, 10, std::nullopt},
        {"9223372036854775807", 0, INT64_MAX, INT64_MAX},
        {"9223372036854775808", 0, INT64_MAX, std::nullopt},
        {"-9223372036854775808", INT64_MIN, 0, INT64_MIN},
        {"-9223372036854775809", INT64_MIN, 0, std::nullopt},
        {"000000000000000000000042", 0, 100, 42},
    };
    for (const auto &c : cases) {
        // Compares optionals, so a refusal where a number was expected, or the reverse, fails like
        // a wrong value. The quotes in the message make empty and space-led texts visible.
        EXPECT_EQ(ParseInteger(c.text, c.min, c.max), c.expected) << "'" << c.text << "'";
    }
}

// Ties the help texts to CommandName, so that renaming a subcommand without updating its help is
// noticed.
TEST(HelpText, EverySubcommandHasItsOwn) {
    const Command all[] = {Command::Reset,    Command::Cmd,  Command::Query, Command::Events,
                           Command::Wave,     Command::Send, Command::Fetch, Command::Raw,
                           Command::Overruns, Command::Demo};
    // The topic None yields the general text, the same topic that -h sets when no subcommand is
    // named.
    const std::string overview = HelpText(Command::None);
    for (const Command c : all) {
        const std::string text = HelpText(c);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // starts-with test: the usage line has to come first in the text.
        EXPECT_EQ(text.rfind(std::string("usage: velctl [options] ") + CommandName(c), 0), 0u)
            << CommandName(c);
        // The two spaces in front match the indentation of a list entry, so a name that appears
        // only in running prose, after a single space, does not count.
        EXPECT_NE(overview.find(std::string("  ") + CommandName(c)), std::string::npos)
            << "the overview lists " << CommandName(c);
    }
    // The exit-status table is part of the overview.
    for (const char *line : {"  2  bad command line", "  3  the port", "  4  no answer",
                             "  5  the unit refused", "  6  a host file"}) {
        // Scripts can depend on these statuses, so each number is checked together with the start
        // of its meaning; swapping two rows' numbers would fail here.
        EXPECT_NE(overview.find(line), std::string::npos) << line;
    }
}

} // namespace
} // namespace velctl

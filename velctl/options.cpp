// velctl's options. See options.h.
#include "options.h"

#include "words.h"

#include <cctype>

namespace velctl {

namespace {

// The selector tables of the library, in selector order.
const char *const kPorts[] = {"COM1", "COM2"};
// ApplyBaud stores the position found here as baudIndex, so the order is part of the meaning:
// "38400" is selector 2. Moving or inserting an entry would set another speed without any error.
const char *const kBauds[] = {"9600", "19200", "38400", "57600", "115200"};
const char *const kParities[] = {"none", "even", "odd"};
const char *const kStops[] = {"1", "2"};

// Checks the name first and leaves inv alone when it is refused. An accepted name is brought to
// one spelling before it is compared or stored.
std::string ApplyPort(const OptionUse &use, Invocation &inv) {
    if (!IsPortName(use.value)) {
        return "--port " + use.value + ": choose " + Choices(kPorts) +
               " (or COMn up to COM256), a device path such as /dev/ttyUSB0, "
               "socket://HOST:PORT or rfc2217://HOST:PORT";
    }
    // COMn in any case is the library's COMn.
    std::string port = use.value;
    // Paths and network names keep their case, because it can matter there. Only COM names reach
    // the loop, so "com7" is stored as "COM7".
    if (!IsNetworkPort(port) && port[0] != '/' && port[0] != '\\') {
        for (char &ch : port) {
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
    }
    // Only the first --port sets the connection; later ones are just added to the list. The test
    // therefore has to come before the push_back below.
    if (inv.ports.empty()) {
        inv.connection.port = port;
        // The exact comparison also catches a typed "com2", as the name is in capitals by now.
        // Other names, from COM1 to a device path, get index 0.
        inv.connection.portIndex = port == "COM2" ? 1 : 0;
    }
    inv.ports.push_back(port);
    return "";
}

// An unknown speed returns before inv is written, so the earlier setting stays. When the option is
// repeated, the last valid value wins.
std::string ApplyBaud(const OptionUse &use, Invocation &inv) {
    const auto index = Select(kBauds, use.value);
    if (!index) {
        return "--baud " + use.value + ": not a speed of the unit; choose " + Choices(kBauds);
    }
    inv.connection.baudIndex = *index;
    return "";
}

std::string ApplyParity(const OptionUse &use, Invocation &inv) {
    const auto index = Select(kParities, use.value);
    if (!index) {
        return "--parity " + use.value + ": choose " + Choices(kParities);
    }
    inv.connection.parityIndex = *index;
    return "";
}

std::string ApplyStop(const OptionUse &use, Invocation &inv) {
    const auto index = Select(kStops, use.value);
    if (!index) {
        return "--stop " + use.value + ": choose " + Choices(kStops);
    }
    inv.connection.stopIndex = *index;
    return "";
}

std::string ApplyTimeout(const OptionUse &use, Invocation &inv) {
    // The upper limit is one hour. It also keeps the value well inside 32 bits, so the cast below
    // loses nothing.
    const auto ms = ParseInteger(use.value, 1, 3600000);
    if (!ms) {
        return "--timeout " + use.value + ": give milliseconds, 1 to 3600000";
    }
    inv.connection.timeoutMs = static_cast<std::int32_t>(*ms);
    return "";
}

std::string ApplyRetries(const OptionUse &use, Invocation &inv) {
    const auto n = ParseInteger(use.value, 1, 100);
    if (!n) {
        return "--retries " + use.value + ": give a number of attempts, 1 to 100";
    }
    inv.connection.retries = static_cast<std::int32_t>(*n);
    return "";
}

// The options without a value ignore their use and only set a field, so giving one twice changes
// nothing.
std::string ApplyTrace(const OptionUse &, Invocation &inv) {
    inv.connection.trace = true;
    return "";
}

std::string ApplyNoProgress(const OptionUse &, Invocation &inv) {
    inv.progress = false;
    return "";
}

std::string ApplyOutput(const OptionUse &use, Invocation &inv) {
    // Only an empty name is refused here. "-" is stored like any other name, so whoever opens the
    // output has to recognise it.
    if (use.value.empty()) {
        return use.subcommand + ": -o needs a file name, or - for standard output";
    }
    inv.output = use.value;
    return "";
}

std::string ApplyHex(const OptionUse &, Invocation &inv) {
    inv.hex = true;
    return "";
}

std::string ApplyCapacity(const OptionUse &use, Invocation &inv) {
    // The limit belongs to the subcommand's row, so a capacity that one subcommand takes may be
    // too large for another. The error names the limit that applied.
    const std::int64_t max = use.row.maxCapacity;
    const auto capacity = ParseCapacity(use.value, max);
    if (!capacity) {
        return use.subcommand + ": --capacity " + use.value +
               ": give bytes (k and M suffixes allowed), 1 to " + std::to_string(max);
    }
    inv.capacity = *capacity;
    return "";
}

std::string ApplyJson(const OptionUse &, Invocation &inv) {
    inv.json = true;
    return "";
}

std::string ApplyVelunit(const OptionUse &use, Invocation &inv) {
    if (use.value.empty()) {
        return "demo: --velunit needs the path of the velunit program";
    }
    inv.velunit = use.value;
    return "";
}

std::string ApplyPlot(const OptionUse &use, Invocation &inv) {
    if (use.value.empty()) {
        return use.subcommand + ": --plot needs the name of the picture to write (.svg)";
    }
    inv.plot = use.value;
    return "";
}

std::string ApplyKeepPartial(const OptionUse &, Invocation &inv) {
    inv.keepPartial = true;
    return "";
}

// sor diff's thresholds: a distance in metres, or a level in dB.
std::string ApplyThreshold(const OptionUse &use, double &target, bool metres) {
    // v is tested before it is read, as text that is no number gives no value. Both ends are
    // allowed: for a level, 100 passes and 100.5 is refused. The flag metres picks the limit and
    // also the unit named in the error.
    const auto v = ParseDecimal(use.value);
    if (!v || *v < 0 || *v > (metres ? 100000 : 100)) {
        return "sor diff: " + use.spelling + " " + use.value + ": give " +
               (metres ? "metres, 0 to 100000" : "dB, 0 to 100");
    }
    target = *v;
    return "";
}

// This and the three functions below only choose the field to fill and its unit; the check and the
// error text are shared.
std::string ApplyTolerance(const OptionUse &use, Invocation &inv) {
    return ApplyThreshold(use, inv.toleranceM, true);
}

std::string ApplyLossThreshold(const OptionUse &use, Invocation &inv) {
    return ApplyThreshold(use, inv.lossThresholdDb, false);
}

std::string ApplyReflectanceThreshold(const OptionUse &use, Invocation &inv) {
    return ApplyThreshold(use, inv.reflectanceThresholdDb, false);
}

std::string ApplyDeviationThreshold(const OptionUse &use, Invocation &inv) {
    return ApplyThreshold(use, inv.deviationThresholdDb, false);
}

// Both lookups return pointers into this table, which stay valid for the whole run. Help and
// version have no apply, so a caller must look at answers, or test for null, before calling it.
// The four threshold rows share one bit, so a subcommand takes all of them or none.
const Option kOptions[] = {
    {"port", 0, true, 0, Command::None, ApplyPort},
    {"baud", 0, true, 0, Command::None, ApplyBaud},
    {"parity", 0, true, 0, Command::None, ApplyParity},
    {"stop", 0, true, 0, Command::None, ApplyStop},
    {"timeout", 0, true, 0, Command::None, ApplyTimeout},
    {"retries", 0, true, 0, Command::None, ApplyRetries},
    {"trace", 0, false, 0, Command::None, ApplyTrace},
    {"no-progress", 0, false, 0, Command::None, ApplyNoProgress},
    {"help", 'h', false, 0, Command::Help, nullptr},
    {"output", 'o', true, kOptOutput, Command::None, ApplyOutput},
    {"hex", 0, false, kOptHex, Command::None, ApplyHex},
    {"capacity", 0, true, kOptCapacity, Command::None, ApplyCapacity},
    {"velunit", 0, true, kOptVelunit, Command::None, ApplyVelunit},
    {"version", 'V', false, 0, Command::Version, nullptr},
    {"json", 0, false, kOptJson, Command::None, ApplyJson},
    {"plot", 0, true, kOptPlot, Command::None, ApplyPlot},
    {"keep-partial", 0, false, kOptKeepPartial, Command::None, ApplyKeepPartial},
    {"tolerance", 0, true, kOptThresholds, Command::None, ApplyTolerance},
    {"loss-threshold", 0, true, kOptThresholds, Command::None, ApplyLossThreshold},
    {"reflectance-threshold", 0, true, kOptThresholds, Command::None, ApplyReflectanceThreshold},
    {"deviation-threshold", 0, true, kOptThresholds, Command::None, ApplyDeviationThreshold},
};

} // namespace

// The name comes without its dashes and must match in full and in case: "baud" finds its row,
// "--baud", "bau" and "Baud" do not.
const Option *FindLongOption(const std::string &name) {
    for (const auto &option : kOptions) {
        if (name == option.longName) {
            return &option;
        }
    }
    return nullptr;
}

const Option *FindShortOption(char name) {
    for (const auto &option : kOptions) {
        // Rows without a letter hold 0. Without the first test, a name of 0 would match the first
        // of them, "port".
        if (option.shortName != 0 && option.shortName == name) {
            return &option;
        }
    }
    return nullptr;
}

} // namespace velctl

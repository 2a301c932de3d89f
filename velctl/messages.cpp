// What a library result means for the person at the keyboard. See messages.h.
#include "messages.h"

#include "cli.h"

#include "vellink.h"

#include <algorithm>

namespace velctl {

namespace {

// One row of the code-to-name table that ResultName searches. The name is a string literal, so a
// pointer to it stays valid for the whole run.
struct CodeEntry {
    std::int32_t code;
    const char *name;
};

// ResultName takes the first row whose code matches, so two rows with equal codes would hide the
// later name. A code without a row is still reported, but by its number alone.
const CodeEntry kCodes[] = {
    {DONE, "DONE"},
    {ERR_FAIL, "ERR_FAIL"},
    {ERR_FILE_OPEN, "ERR_FILE_OPEN"},
    {TIMEOUT, "TIMEOUT"},
    {ERR_RCV_NAK3, "ERR_RCV_NAK3"},
    {ERR_ANSWER_WRITE, "ERR_ANSWER_WRITE"},
    {ERR_WRITE, "ERR_WRITE"},
    {ERR_SND_NAK3, "ERR_SND_NAK3"},
    {ERR_FILE_WRITE, "ERR_FILE_WRITE"},
    {ERR_FILE_READ, "ERR_FILE_READ"},
    {ERR_FILE_CLOSE, "ERR_FILE_CLOSE"},
    {ERR_OVERRUN, "ERR_OVERRUN"},
    {ERR_PARITY, "ERR_PARITY"},
    {ERR_FRAME, "ERR_FRAME"},
    {ERR_NO_ROOM, "ERR_NO_ROOM"},
    {VEL_ERR_SESSION_BUSY, "VEL_ERR_SESSION_BUSY"},
    {VEL_ERR_PORT_NAME, "VEL_ERR_PORT_NAME"},
    {VEL_ERR_NET_URL, "VEL_ERR_NET_URL"},
    {VEL_ERR_NET_SCHEME, "VEL_ERR_NET_SCHEME"},
    {VEL_ERR_NET_PORT, "VEL_ERR_NET_PORT"},
    {VEL_ERR_NET_NAME, "VEL_ERR_NET_NAME"},
    {VEL_ERR_NET_REFUSED, "VEL_ERR_NET_REFUSED"},
    {VEL_ERR_NET_UNREACHABLE, "VEL_ERR_NET_UNREACHABLE"},
    {VEL_ERR_NET_TIMEOUT, "VEL_ERR_NET_TIMEOUT"},
    {VEL_ERR_NET_RESET, "VEL_ERR_NET_RESET"},
    {VEL_ERR_NET_OPTION, "VEL_ERR_NET_OPTION"},
    {VEL_ERR_NET_BAUD, "VEL_ERR_NET_BAUD"},
    {VEL_ERR_NET_DATASIZE, "VEL_ERR_NET_DATASIZE"},
    {VEL_ERR_NET_PARITY, "VEL_ERR_NET_PARITY"},
    {VEL_ERR_NET_STOPSIZE, "VEL_ERR_NET_STOPSIZE"},
};

// Why a network port did not open, and what to do about it.
const char *const kSocketInstead =
    "; a server that cannot set its line this way can still serve the unit as raw TCP: "
    "set the line on the server and use socket://HOST:PORT";

// A network failure of opening, as Describe words it: "cannot open PORT: ", then text, then
// kSocketInstead if suggestSocket is set, then the code. The text is therefore a clause without a
// full stop.
struct NetCause {
    std::int32_t code;
    const char *text;
    bool suggestSocket;
};

// suggestSocket is true just for the rows where the server answered but refused an RFC 2217
// setting. Raw TCP gets round those refusals, while it would not help with a wrong name, a refused
// connection or a missing route.
const NetCause kNetCauses[] = {
    {VEL_ERR_NET_URL,
     "not a network port name: write socket://HOST:PORT or rfc2217://HOST:PORT (an IPv6 "
     "address in brackets: rfc2217://[::1]:2217)",
     false},
    {VEL_ERR_NET_SCHEME,
     "unknown kind of port: the network ports are socket://HOST:PORT (raw TCP) and "
     "rfc2217://HOST:PORT (Telnet with RFC 2217)",
     false},
    {VEL_ERR_NET_PORT, "no TCP port, or one outside 1..65535: write HOST:PORT", false},
    {VEL_ERR_NET_NAME, "the host name was not found: check its spelling and the name service",
     false},
    {VEL_ERR_NET_REFUSED,
     "the connection was refused: is the device server running and serving this TCP port?", false},
    {VEL_ERR_NET_UNREACHABLE,
     "the host cannot be reached: no route to it, or none of its addresses usable here", false},
    {VEL_ERR_NET_TIMEOUT,
     "no connection or no answer within the reply timeout (--timeout): is the host up, or a "
     "firewall dropping the connection? (a server of raw TCP does not answer Telnet: then use "
     "socket://HOST:PORT)",
     false},
    {VEL_ERR_NET_RESET,
     "the server closed the connection while it was being opened: is another client using the "
     "unit, or the server's serial device missing?",
     false},
    {VEL_ERR_NET_OPTION,
     "the server refused the COM-PORT-OPTION (RFC 2217), through which the line is set: it "
     "serves plain Telnet, not telnet(rfc2217)",
     true},
    {VEL_ERR_NET_BAUD, "the server refused the baud rate (--baud)", true},
    {VEL_ERR_NET_DATASIZE, "the server refused 8 data bits", true},
    {VEL_ERR_NET_PARITY, "the server refused the parity (--parity)", true},
    {VEL_ERR_NET_STOPSIZE, "the server refused the stop bits (--stop)", true},
};

// Null means that the code is no network cause; Describe then goes on to its checks for a bad port
// name and a local device.
const NetCause *NetCauseOf(std::int32_t code) {
    for (const auto &cause : kNetCauses) {
        if (cause.code == code) {
            return &cause;
        }
    }
    return nullptr;
}

// "(result -1, ERR_FAIL)": the code as the library returned it.
std::string Code(std::int32_t result) {
    // ResultName gives an empty string, not null, for a code it does not list, so the first
    // character can be tested directly. Such a code, say 70000, becomes "(result 70000)" with no
    // comma.
    const char *name = ResultName(result);
    std::string text = "(result " + std::to_string(result);
    if (*name != '\0') {
        text += std::string(", ") + name;
    }
    return text + ")";
}

// The name the user gave, with the device behind it when that adds something: "COM1
// (/dev/ttyUSB0)". A path that is its own device is not printed twice.
std::string PortLabel(const MessageContext &c) {
    if (c.device.empty() || c.device == c.portName) {
        return c.portName;
    }
    return c.portName + " (" + c.device + ")";
}

// What the unit was asked to do, for "the unit refused ...".
const char *Request(Operation operation) {
    // Each text must read on after "the unit refused " and before ": error N", which is why the
    // one for FileRead starts with "to". Operations without a text of their own get the general
    // one.
    switch (operation) {
    case Operation::Reset:
        return "the reset";
    case Operation::Command:
        return "the command";
    case Operation::Query:
        return "the query";
    case Operation::Events:
        return "the event table query";
    case Operation::Wave:
        return "the waveform query";
    case Operation::Download:
        return "the file";
    case Operation::FileRead:
        return "to save or send its measurement file";
    default:
        return "the request";
    }
}

// The range is that of a signed 16-bit number. ERR_FAIL, which is -1, lies inside it as well, so
// Describe has to deal with ERR_FAIL before it asks here.
bool IsUnitErrorNumber(std::int32_t result) {
    return result != DONE && result >= -32768 && result <= 32767;
}

Outcome Unexpected(std::int32_t result) {
    return {EXIT_OTHER, "unexpected result from the library " + Code(result)};
}

// The number is printed as the unit's own error and not through Code, which would present it as a
// library result. Query with 12 gives "the unit refused the query: error 12".
Outcome UnitError(Operation operation, std::int32_t result) {
    return {EXIT_UNIT, std::string("the unit refused ") + Request(operation) + ": error " +
                           std::to_string(result)};
}

// Where the unit was looked for: "COM1 (/dev/ttyUSB0) at 9600 8N1".
// What to do about a device that is not there: COM1 and COM2 are pointed at
// another by their variables; any other name is the device itself.
std::string MissingHint(const MessageContext &c) {
    if (c.portName == "COM1" || c.portName == "COM2") {
        return "; set VELLINK_" + c.portName + " to the adapter's device";
    }
    return "; name the adapter's device instead";
}

// Spliced into the middle of NoAnswer's sentences, so it has no final punctuation. The line
// settings are left out when they are not known.
std::string Where(const MessageContext &c) {
    std::string text = PortLabel(c);
    if (!c.line.empty()) {
        text += " at " + c.line;
    }
    if (c.defaultDevice) {
        // The most common wrong port of all: the default.
        text +=
            " (VELLINK_" + c.portName + " is not set, so " + c.portName + " is " + c.device + ")";
    }
    return text;
}

// The names of one front end's settings and calls, for the hints.
struct FrontendNames {
    const char *settings; // where the speed and format are chosen
    const char *query;    // what reads an answer of several blocks
};

// Python callers are pointed at keyword arguments and methods, and any other front end at velctl's
// options, so that a hint names something the user can really type.
FrontendNames NamesFor(Frontend frontend) {
    if (frontend == Frontend::Python) {
        return {"(baud=, parity=, stop_bits= of vellink.open)", "Unit.query()"};
    }
    return {"(--baud, --parity, --stop)", "velctl query"};
}

// VelSendCommand takes a text whose first blank-delimited word ends in '?'
// as a query.
bool IsQueryText(const std::string &text) {
    // Without a blank, find returns npos and substr takes the whole text. "ABC? 1" is a query and
    // "ABC 1?" is not; a text that starts with a blank has an empty first word and is not one
    // either, hence the test before back().
    const std::string word = text.substr(0, text.find(' '));
    return !word.empty() && word.back() == '?';
}

// Adds a plain "s" for any count but 1, so it suits only words with a regular plural: "1 attempt",
// "3 attempts".
std::string Count(int count, const char *word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

// Turns the bare ERR_FAIL into a likely cause, using the counters that NoteTrace filled. The
// branches run from the strongest evidence to the weakest and the first that applies wins, since
// one fault often leaves several traces: a wrong speed can give framing errors, garbled frames and
// silences in the same call. Reordering them would change the diagnosis.
Outcome NoAnswer(Operation operation, std::int32_t result, const MessageContext &context) {
    const FrontendNames names = NamesFor(context.frontend);
    const LineEvents &events = context.events;
    std::string lead = "no answer from the unit on " + Where(context);
    if (operation == Operation::Download) {
        lead = "the transfer failed: the unit on " + Where(context) +
               " did not answer, or broke off the transfer";
    }
    std::string cause;
    if (events.portFailures > 0) {
        // The port failed, not the unit: whatever else the trace shows came
        // after it and says nothing of the line's settings.
        const bool network = context.device.find("://") != std::string::npos ||
                             context.portName.find("://") != std::string::npos;
        // A port counts as a network one if its name or its device contains "://". The advice
        // differs because a lost connection can be opened again, while a local port that fails
        // points to the hardware.
        cause = network ? ": the connection to the device server broke during the call (closed or "
                          "reset by the server, or lost on the network; a server that lets a new "
                          "client take the unit over closes the old one's connection): open the "
                          "port again"
                        : ": the port stopped working during the call (reading or writing it "
                          "failed: a USB adapter unplugged, or the device removed?)";
    } else if (events.lineErrors > 0) {
        // Errors the port itself flagged: the line carries bytes, but not in
        // the frame the port expects.
        cause = ": the port reported " + Count(events.lineErrors, "line error") +
                " (framing, parity or over-run): the unit is most likely set to another speed "
                "or format " +
                names.settings + ", or the cable is damaged";
    } else if (events.garbled > 0) {
        // The conversion to std::string is needed: a literal and a const char pointer cannot be
        // joined with +.
        cause = ": what came back was no readable frame: the unit is most likely set to another "
                "speed or format " +
                std::string(names.settings);
    } else if (events.unitNaks > 0) {
        // A NAK proves that the unit is on and hears something, so the questions about power and
        // cable in the silence branch would mislead here.
        cause = ": the unit refused what was sent as damaged (NAK): the unit is most likely set "
                "to another speed or format " +
                std::string(names.settings) + ", or the line is noisy";
    } else if (events.silences > 0 || context.timeoutMs <= 0) {
        // Only commands are repeated, and the count follows the same rule as SilentWaitMs, so that
        // the attempts and the seconds in the message agree. A timeout of zero or less also comes
        // here, even with no silence counted.
        const std::int32_t tries =
            operation == Operation::Command && context.retries > 1 ? context.retries : 1;
        // With a timeout of 1000 ms and one attempt this reads "nothing came back (1 attempt, 5 s
        // with a reply timeout of 1000 ms)". The total is given because it is several times the
        // timeout the user set.
        cause = ": nothing came back (" + Count(tries, "attempt") + ", " +
                WaitSeconds(SilentWaitMs(operation, context.timeoutMs, context.retries)) +
                " with a reply timeout of " + std::to_string(context.timeoutMs) +
                " ms): is the unit set to " +
                (context.line.empty() ? std::string("this speed") : context.line) +
                " (at another speed it hears only noise and keeps silent), is it on and on "
                "this port, and is its cable a null-modem one?";
    } else if (operation == Operation::Command) {
        // A whole block came, of a kind this exchange does not take.
        lead = "no usable answer from the unit on " + Where(context);
        // A query sent as a command can bring back a sound answer that a single-block exchange
        // cannot take, so the user is sent to the call that can. For any other text it is the kind
        // of block that is surprising.
        cause = IsQueryText(context.text)
                    ? ": its answer is more than one block (" + std::string(names.query) +
                          " reads an answer of any length) or of another kind"
                    : ": it answered the command with a block of another kind than an "
                      "acknowledgement (data, as if to a query?)";
    } else {
        // No counter was raised and the timeout is positive, so silence cannot be claimed. The
        // lead is replaced for that reason, including the one set for a download.
        lead = "no usable answer from the unit on " + Where(context);
        cause = ": its answer was of a kind this operation does not expect";
    }
    return {EXIT_LINK, lead + cause + " " + Code(result)};
}

} // namespace

// Sorts one trace line into at most one counter; lines that match nothing are ignored. The texts
// must equal the trace's wording to the letter, leading blanks and underscores included: if that
// wording changes, nothing fails here, but NoAnswer loses its evidence and names a weaker cause.
void NoteTrace(LineEvents &events, const std::string &line) {
    // rfind with position 0 can match only at the start, so the rest of the line is not searched.
    const auto starts = [&line](const char *prefix) { return line.rfind(prefix, 0) == 0; };
    // The size test must come first: for a line shorter than the suffix the subtraction would wrap
    // round, and compare would throw std::out_of_range.
    const auto ends = [&line](const std::string &suffix) {
        return line.size() >= suffix.size() &&
               line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (starts("FRAME ") || starts("PARITY ") || starts("OVERRUN__") || starts("ANOTHERERR") ||
        starts(" STX ret isn't DONE") || starts(" ETX ret isn't DONE") ||
        starts(" WaitBcc ret != DONE")) {
        ++events.lineErrors;
    } else if (starts("STX ret is TIMEOUT") || starts("VelSendData()..ACK Error")) {
        // Not even the first byte of a frame, or no acknowledgement, came in time. A timeout at a
        // later byte (LEN, ETX, BCC) counts as garbled instead.
        ++events.silences;
    } else if (starts("VelSendData() NOT ACK/NAK") || starts("STX hunt given up") ||
               starts(" LEN datalength") || starts(" ETX data isn't ETX") ||
               starts(" BCC bcc isn't match") || starts("LEN ret is TIMEOUT") ||
               starts("VelWaitData() ERROR") || starts("ETX ret is TIMEOUT") ||
               starts("BCC ret is TIMEOUT")) {
        // The frame's start came, and then nothing readable.
        ++events.garbled;
    } else if (starts("VelSendData() NAK")) {
        ++events.unitNaks;
    } else if (starts("ReadFile() FAIL ERROR") || starts("WriteFile ret=FAIL") ||
               ends(") WriteFile Error")) {
        // The write error is recognised by its end, because the text in front of it is not fixed.
        ++events.portFailures;
    }
}

// The longest time an operation spends on a unit that says nothing, for the message in NoAnswer.
// The sum is kept in 64 bits: a timeout of -1 is taken as 4294967295 ms, and five such waits do
// not fit in 32.
std::int64_t SilentWaitMs(Operation operation, std::int32_t timeoutMs, std::int32_t retries) {
    // A negative reply timeout is taken as unsigned 32 bits by every wait.
    const std::int64_t reply = static_cast<std::uint32_t>(timeoutMs);
    // Each wait is counted one millisecond longer than the timeout, so 1000 ms gives 1001 and the
    // exchange below 5 * 1001 = 5005 ms.
    const std::int64_t wait = reply + 1;
    const std::int64_t exchange = 2 * wait + 3 * wait; // the block twice, the answer three times
    switch (operation) {
    case Operation::Command: {
        // Zero or negative retries still mean one attempt, as in NoAnswer.
        const std::int64_t attempts = retries > 1 ? retries : 1;
        // The pause between two attempts, whose timeout part is capped at VEL_DRAIN_LIMIT_MS. It
        // falls only between attempts, so three of them have two pauses.
        const std::int64_t quiet = std::min<std::int64_t>(reply, VEL_DRAIN_LIMIT_MS) + 100;
        return attempts * exchange + (attempts - 1) * quiet;
    }
    case Operation::Reset:
        // Only sending the block depends on the reply timeout; the three waits for the answer are
        // five minutes each. With 1000 ms the sum is 2002 + 900003 = 902005 ms, shown as "15 min".
        return 2 * wait + 3 * (300000 + 1);
    case Operation::Open:
    case Operation::RawString:
    case Operation::Close:
        return 0;
    default:
        return exchange;
    }
}

// Rounds for reading, not for calculating: whole minutes from two minutes up, whole seconds from
// ten seconds, and tenths below that.
std::string WaitSeconds(std::int64_t ms) {
    if (ms >= 120000) {
        return std::to_string((ms + 30000) / 60000) + " min";
    }
    // Rounded to the nearest tenth: 5250 ms gives 53, printed as "5.3 s", and 5005 ms gives 50,
    // printed as "5 s". From 100 tenths on the fraction is dropped, so 12340 ms is "12 s".
    const std::int64_t tenths = (ms + 50) / 100;
    std::string text = std::to_string(tenths / 10);
    if (tenths < 100 && tenths % 10 != 0) {
        text += "." + std::to_string(tenths % 10);
    }
    return text + " s";
}

// Never returns null; Code relies on that when it looks at the first character.
const char *ResultName(std::int32_t code) {
    for (const auto &entry : kCodes) {
        if (entry.code == code) {
            return entry.name;
        }
    }
    return "";
}

// Goes from the specific to the general: success, an error block from the unit, results with a
// meaning of their own for the operation, and last the rules shared by the operations. A case that
// ends in break hands its result to those shared rules; one that returns keeps it from them.
Outcome Describe(Operation operation, std::int32_t result, const MessageContext &context) {
    if (result == DONE) {
        return {EXIT_OK, ""};
    }
    const std::string &file = context.file;
    if (context.unitError) {
        // The library saw the unit's error block: that is the cause, whatever
        // result the operation made of it.
        return UnitError(operation, *context.unitError);
    }

    switch (operation) {
    case Operation::Open:
        // Network causes come first, because their codes say exactly what went wrong and need
        // nothing from the context.
        if (const NetCause *cause = NetCauseOf(result)) {
            return {EXIT_PORT, "cannot open " + PortLabel(context) + ": " + cause->text +
                                   (cause->suggestSocket ? kSocketInstead : "") + " " +
                                   Code(result)};
        }
        if (result == ERR_PORT_NAME) {
            return {EXIT_PORT, "cannot open " + PortLabel(context) +
                                   ": not a port name the library knows: write COM1 to COM256, "
                                   "a device path, socket://HOST:PORT or rfc2217://HOST:PORT " +
                                   Code(result)};
        }
        // Below this point the result is ERR_FAIL, which does not tell why the port failed to
        // open, so the reason is taken from the context.
        if (result != ERR_FAIL) {
            return Unexpected(result);
        }
        // A known reason is preferred to the guesses further down. An unset variable is mentioned
        // before a missing device, since it explains why that device was tried at all.
        if (!context.openProblem.empty()) {
            std::string text = "cannot open " + PortLabel(context) + ": " + context.openProblem;
            if (context.defaultDevice) {
                text += " (VELLINK_" + context.portName + " is not set, so " + context.portName +
                        " is " + context.device + ")";
            } else if (context.deviceMissing) {
                text += MissingHint(context);
                // A COM name stands for a device; Python may name that
                // device instead. A path is already one.
                if (context.frontend == Frontend::Python &&
                    (context.portName == "COM1" || context.portName == "COM2")) {
                    text += ", or give vellink.open its path";
                }
            }
            return {EXIT_PORT, text + " " + Code(result)};
        }
        if (context.deviceMissing) {
            return {EXIT_PORT, "cannot open " + PortLabel(context) + ": no such device" +
                                   MissingHint(context) + " " + Code(result)};
        }
        return {EXIT_PORT, "cannot open " + PortLabel(context) +
                               ": absent or in use by another program, or not a serial port " +
                               Code(result)};

    case Operation::RawString:
        if (result == ERR_WRITE) {
            return {EXIT_LINK, "writing to " + PortLabel(context) +
                                   " failed: the port did not take all the bytes " + Code(result)};
        }
        // Returns instead of falling through: a raw string expects no answer, so ERR_FAIL must not
        // be reported as a silent unit.
        return Unexpected(result);

    case Operation::Download:
        switch (result) {
        // These stages have to be caught here, since 1 to 3 would pass IsUnitErrorNumber and be
        // reported as errors of the unit. The file did arrive, so the outcome has an exit status
        // of its own.
        case 1:
        case 2:
        case 3:
            return {EXIT_INCOMPLETE,
                    "the unit took " + file + " but stopped reporting at stage " +
                        std::to_string(result) +
                        " of 3: it did not confirm that it finished with the file"};
        case ERR_FILE_OPEN:
            return {EXIT_HOST_FILE, "cannot open " + file + " for reading " + Code(result)};
        case ERR_FILE_READ:
            return {EXIT_HOST_FILE, "reading " + file + " failed before its end " + Code(result)};
        case ERR_FILE_CLOSE:
            return {EXIT_HOST_FILE, "closing " + file + " failed " + Code(result)};
        default:
            break;
        }
        // What is left, such as ERR_FAIL for a transfer that broke off, is explained by NoAnswer
        // below.
        break;

    case Operation::FileRead:
        switch (result) {
        case ERR_FILE_OPEN:
            return {EXIT_HOST_FILE, "cannot create " + file +
                                        ": check that its directory exists and is writable " +
                                        Code(result)};
        case ERR_FILE_WRITE:
            return {EXIT_HOST_FILE, "writing " + file +
                                        " failed: it took fewer bytes than written (disk "
                                        "full?) " +
                                        Code(result)};
        case ERR_FILE_CLOSE:
            return {EXIT_HOST_FILE,
                    "closing " + file + " failed: the file may be incomplete " + Code(result)};
        default:
            break;
        }
        break;

    case Operation::Query:
    case Operation::Events:
    case Operation::Wave:
        // For events and wave the library keeps quiet about blocks it
        // dropped; velctl notices them and reports them with the same code.
        if (result == ERR_NO_ROOM) {
            std::string text = "the answer is larger than " + std::to_string(context.capacity) +
                               " bytes and was cut";
            // For events and wave the hint is given only while the capacity can still grow, that
            // is below MAX_BLOCK_CAPACITY; a query gets it at any capacity.
            if (context.capacity < MAX_BLOCK_CAPACITY || operation == Operation::Query) {
                text += ": raise --capacity";
            }
            return {EXIT_NO_ROOM, text + " " + Code(result)};
        }
        break;

    case Operation::Reset:
    case Operation::Command:
    case Operation::Close:
        break;
    }

    // Must stay ahead of the unit's error numbers: -1 is in their range and would be reported as
    // "error -1" from a unit that may never have answered.
    if (result == ERR_FAIL) {
        return NoAnswer(operation, result, context);
    }
    if (IsUnitErrorNumber(result)) {
        return UnitError(operation, result);
    }
    return Unexpected(result);
}

} // namespace velctl

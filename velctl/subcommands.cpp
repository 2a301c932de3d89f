// velctl's subcommands: the runner of each, and the table of them all
// (subcommands.h). A runner runs the steps of its session (steps.h) and turns
// what they brought into output and an exit status.
#include "subcommands.h"

#include "arguments.h"
#include "demo.h"
#include "fetch_target.h"
#include "format.h"
#include "messages.h"
#include "ports.h"
#include "session.h"
#include "sor_cmd.h"
#include "steps.h"

#include "vellink.h"

#include <cstdio>
#include <string>
#include <vector>

namespace velctl {

namespace {

// An empty text prints nothing at all, not even a newline, and the early return also keeps back()
// off an empty string. The length is passed explicitly, so the text need not be NUL-terminated. A
// newline is added only where one is missing: "OK" and "OK\n" both print as one line.
void PrintText(const std::string &text) {
    if (text.empty()) {
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (text.back() != '\n') {
        std::fputc('\n', stdout);
    }
}

// Only a count of exactly 1 takes the bare word, so 0 gives "0 bytes" and 1 gives "1 byte". It
// suits words whose plural just adds an s.
std::string Plural(std::int64_t count, const char *word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

int RunHelp(Context &c) {
    std::fputs(HelpText(c.inv.helpTopic).c_str(), stdout);
    return EXIT_OK;
}

int RunVersion(Context &) {
    std::fputs(VersionText().c_str(), stdout);
    return EXIT_OK;
}

int RunOverruns(Context &c) {
    // The count belongs to the session: the port is opened to read it.
    std::printf("%d\n", static_cast<int>(c.session->Overruns()));
    return EXIT_OK;
}

int RunPorts(Context &c) {
    const std::vector<PortInfo> ports = ListPorts(SystemPortSources());
    const std::string text = c.inv.json ? PortsJson(ports) : PortsText(ports);
    std::fputs(text.c_str(), stdout);
    return EXIT_OK;
}

int RunDemoCommand(Context &c) {
    return RunDemo(c.inv, c.self);
}

int RunReset(Context &c) {
    // Reset also puts the connection's time-out back, since the library's reset changes it.
    const StepResult step = c.session->Reset();
    if (!step.ok()) {
        return Fail(c.inv, step);
    }
    std::printf("the unit was reset\n");
    return EXIT_OK;
}

int RunCmd(Context &c) {
    const StepResult step = c.session->Command(c.inv.text);
    if (!step.ok()) {
        return Fail(c.inv, step);
    }
    PrintText(step.text);
    return EXIT_OK;
}

int RunQuery(Context &c) {
    const StepResult step = c.session->Query(c.inv.text, c.inv.capacity);
    // An answer that did not fit still prints the part that was kept, and the failure is reported
    // after it. Any other result has no text to show.
    if (step.result == DONE || step.result == ERR_NO_ROOM) {
        PrintText(step.text);
        // Standard output may be buffered while the message goes to stderr. Flushing first keeps
        // the answer ahead of the complaint when both reach the same terminal.
        std::fflush(stdout);
    }
    if (step.result != DONE) {
        return Fail(c.inv, step);
    }
    // The data holds every byte kept, the text only those before the first NUL. With 10 bytes kept
    // and a NUL at index 4, the sizes are 10 and 4: four bytes are printed and the status is
    // EXIT_BINARY, although the call itself succeeded.
    if (step.data.size() > step.text.size()) {
        // A text ends at its first NUL: the rest of a binary answer would be
        // lost without a word.
        Complain("query", "the answer holds NUL bytes: it is " + Plural(step.bytes, "byte") +
                              ", and the text printed ends at the first NUL, after " +
                              Plural(static_cast<std::int64_t>(step.text.size()), "byte") +
                              "; binary answers are read whole by velctl events -o FILE or "
                              "velctl wave A B C -o FILE");
        return EXIT_BINARY;
    }
    return EXIT_OK;
}

// Serves both events and wave, which differ only in the call made, the name in messages and the
// plot. The order of the checks decides the exit status: a failed call, then a failed write, then
// dropped blocks, and last the plot.
int RunBlocks(Context &c) {
    const Invocation &inv = c.inv;
    const bool wave = inv.command == Command::Wave;
    const char *what = wave ? "wave" : "events";
    const StepResult step =
        wave ? c.session->Wave(inv.wave, inv.capacity) : c.session->Events(inv.capacity);
    // This tests the result and not ok(), because ok() is also false when blocks were dropped, and
    // those answers still have to be written below.
    if (step.result != DONE) {
        return Fail(inv, step);
    }
    // What fitted is written also when blocks were dropped: it is the start
    // of the answer, and the message says how much of it there is.
    std::string problem;
    // On a terminal a text answer (the event table is text on the emulated
    // unit) is shown as it is, anything else as a hex dump.
    const bool onTerminal = !inv.output && StdoutIsTerminal();
    // With -o given, even as "-", onTerminal is false and the bytes go out unchanged unless --hex
    // asks for a dump. The same goes for output redirected to a file or a pipe, so a script
    // receives the answer itself.
    if (inv.hex || (onTerminal && !IsText(step.data.data(), step.data.size()))) {
        const std::string dump = HexDump(step.data.data(), step.data.size());
        problem = WriteOutput(inv.output.value_or("-"),
                              reinterpret_cast<const std::uint8_t *>(dump.data()), dump.size());
    } else {
        problem = WriteOutput(inv.output.value_or("-"), step.data.data(), step.data.size());
    }
    if (!problem.empty()) {
        Complain(what, problem);
        // The status tells a failure of standard output from a failure of a named file. No -o at
        // all counts as "-".
        return inv.output.value_or("-") == "-" ? EXIT_OUTPUT : EXIT_HOST_FILE;
    }
    // Describe turns a successful call with dropped blocks into the no-room message with the kept
    // and total byte counts. Returning here also skips the line of success and the plot, so a
    // partial wave is never drawn.
    if (step.dropped) {
        return Fail(inv, step);
    }
    // The summary is printed only when the data went to a named file; on standard output it would
    // mix with the data.
    if (inv.output && *inv.output != "-") {
        std::printf("%s: %zu bytes in %s written to %s in %s\n", what, step.data.size(),
                    Plural(step.blocks, "block").c_str(), inv.output->c_str(),
                    Duration(step.seconds).c_str());
    }
    if (wave && inv.plot) {
        return PlotWaveform(step.data, inv.wave, *inv.plot);
    }
    return EXIT_OK;
}

int RunSend(Context &c) {
    const StepResult step = c.session->Send(c.inv.file);
    if (!step.ok()) {
        return Fail(c.inv, step);
    }
    std::printf("sent %s (%lld bytes in %s); the unit reported it finished\n", c.inv.file.c_str(),
                static_cast<long long>(step.bytes), Duration(step.seconds).c_str());
    return EXIT_OK;
}

int RunFetch(Context &c) {
    const StepResult step = c.session->Fetch(c.inv.file, c.inv.keepPartial);
    if (!step.ok()) {
        // Fail comes first so that the reason is printed before the note on what was kept. The
        // note does not change the status: a kept partial file is still a failure.
        const int status = Fail(c.inv, step);
        if (step.keptPartial) {
            const std::string where = step.written == "-" ? "standard output" : step.written;
            Complain("fetch",
                     (step.direct
                          ? "the " + Plural(step.bytes, "byte") + " that arrived went to " + where
                          : "kept the " + Plural(step.bytes, "byte") + " that arrived in " + where +
                                " (--keep-partial)") +
                         "; the file is incomplete");
        }
        return status;
    }
    // With the file on standard output, what velctl says goes to stderr.
    std::FILE *say = step.written == "-" ? stderr : stdout;
    std::string into = step.written == "-" ? "standard output" : c.inv.file;
    // The two names differ when FILE is a link, for example. The line then shows both, as in
    // "latest.sor (data/run7.sor)", so the reader sees which file was really replaced.
    if (step.written != c.inv.file && step.written != "-") {
        into += " (" + step.written + ")";
    }
    // The check runs on the bytes held in memory from the successful fetch, so the file is not
    // read again, which would not work for a pipe.
    const ChecksumReport check = CheckFetchedFile(step.data);
    std::fprintf(say, "fetched the measurement file into %s (%lld bytes in %s); %s\n", into.c_str(),
                 static_cast<long long>(step.bytes), Duration(step.seconds).c_str(),
                 check.line.c_str());
    // A mismatch is already told in the line printed above and does not alter the exit status.
    // This extra message is for the emulated unit alone.
    if (check.state == ChecksumReport::State::DoesNotMatch && check.emulated) {
        Complain("fetch", "the file was damaged on the line: it comes from the emulated unit, "
                          "whose checksum always matches");
    }
    // With a plot, the exit status is that of ShowMeasurement. It is given the path actually
    // written, and the flush puts the line above ahead of what it shows.
    if (c.inv.plot) {
        std::fflush(say);
        return ShowMeasurement("fetch", step.written, false, *c.inv.plot);
    }
    return EXIT_OK;
}

int RunSorCommand(Context &c) {
    return RunSor(c.inv);
}

int RunRaw(Context &c) {
    const StepResult step = c.session->Raw(c.inv.raw);
    if (!step.ok()) {
        return Fail(c.inv, step);
    }
    // The count is the number of bytes handed to the library. It says nothing of an answer, as
    // this step reads none.
    std::printf("wrote %s\n", Plural(step.bytes, "byte").c_str());
    return EXIT_OK;
}

// With several --port, each unit's part (run.cpp drives them).

int RunCmdOnUnit(UnitContext &u) {
    // The same step as RunCmd, but the text goes through the unit's Print, which puts the port's
    // name before each line.
    const StepResult step = u.session.Command(u.inv.text);
    if (!step.ok()) {
        return u.Fail(step);
    }
    u.Print(step.text);
    return EXIT_OK;
}

int RunQueryOnUnit(UnitContext &u) {
    const StepResult step = u.session.Query(u.inv.text, u.inv.capacity);
    // As in RunQuery, a cut answer is still shown before the failure is reported.
    if (step.result == DONE || step.result == ERR_NO_ROOM) {
        u.Print(step.text);
    }
    if (step.result != DONE) {
        return u.Fail(step);
    }
    if (step.data.size() > step.text.size()) {
        u.Complain("the answer holds NUL bytes: it is " + Plural(step.bytes, "byte") +
                   ", and the text printed ends at the first NUL");
        return EXIT_BINARY;
    }
    return EXIT_OK;
}

int RunFetchOnUnit(UnitContext &u) {
    // FILE serves as a prefix here, so that each port gets a name of its own. Nothing is put
    // between the parts: "runs/" and a sanitised name of COM1 give "runs/COM1.sor", while "runs"
    // gives "runsCOM1.sor". The suffix means the name can never be "-", so standard output needs
    // no case below.
    const std::string file = u.inv.file + SanitisedPortName(u.port) + ".sor";
    const StepResult step = u.session.Fetch(file, u.inv.keepPartial);
    if (!step.ok()) {
        const int status = u.Fail(step);
        if (step.keptPartial) {
            u.Complain("kept the " + Plural(step.bytes, "byte") + " that arrived in " +
                       step.written + " (--keep-partial); the file is incomplete");
        }
        return status;
    }
    const ChecksumReport check = CheckFetchedFile(step.data);
    u.Print("fetched the measurement file into " + file + " (" + std::to_string(step.bytes) +
            " bytes in " + Duration(step.seconds) + "); " + check.line);
    return EXIT_OK;
}

int RunOverrunsOnUnit(UnitContext &u) {
    u.Print(std::to_string(u.session.Overruns()));
    return EXIT_OK;
}

// One row a subcommand, in the order of the help's list. Their own options:
// the connection's go with every subcommand.
const Subcommand kSubcommands[] = {
    {Command::Reset, "reset", 0, ParseNothing, &kResetHelp, true, RunReset},
    {Command::Cmd, "cmd", 0, ParseText, &kCmdHelp, true, RunCmd, RunCmdOnUnit},
    {Command::Query, "query", kOptCapacity, ParseText, &kQueryHelp, true, RunQuery, RunQueryOnUnit,
     false, DEFAULT_QUERY_CAPACITY, 64LL * 1024 * 1024},
    {Command::Events, "events", kOptOutput | kOptHex | kOptCapacity, ParseNothing, &kEventsHelp,
     true, RunBlocks},
    {Command::Wave, "wave", kOptOutput | kOptHex | kOptCapacity | kOptPlot, ParseWaveArgs,
     &kWaveHelp, true, RunBlocks},
    {Command::Send, "send", 0, ParseFile, &kSendHelp, true, RunSend},
    {Command::Fetch, "fetch", kOptPlot | kOptKeepPartial, ParseFile, &kFetchHelp, true, RunFetch,
     RunFetchOnUnit, true},
    {Command::Raw, "raw", 0, ParseHexBytes, &kRawHelp, true, RunRaw},
    {Command::Overruns, "overruns", 0, ParseNothing, &kOverrunsHelp, true, RunOverruns,
     RunOverrunsOnUnit},
    {Command::Demo, "demo", kOptVelunit, ParseNothing, &kDemoHelp, false, RunDemoCommand},
    {Command::Ports, "ports", kOptJson, ParseNothing, &kPortsHelp, false, RunPorts},
    {Command::Sor, "sor", kOptJson | kOptPlot | kOptThresholds, ParseSorArgs, &kSorHelp, false,
     RunSorCommand},
    {Command::Help, "help", 0, ParseHelpTopic, &kHelpHelp, false, RunHelp},
    // -V, --version: no name of its own.
    {Command::Version, "", 0, nullptr, nullptr, false, RunVersion},
};

} // namespace

// Appends to out instead of printing, one prefixed line for each line of text. For port COM1,
// "a\n\nb" becomes "COM1: a", "COM1: " and "COM1: b". A final newline makes no extra line, a
// missing one is supplied, and an empty text adds nothing.
void UnitContext::Print(const std::string &text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        out += port + ": " + text.substr(start, end - start) + "\n";
        start = end + 1;
    }
}

void UnitContext::Complain(const std::string &message) const {
    // The whole line is built first and handed over in one call, since several units may be at
    // work on different threads.
    WriteStderr("velctl: " + port + ": " + CommandName(inv.command) + ": " + message + "\n");
}

int UnitContext::Fail(const StepResult &step) const {
    const Outcome outcome = step.Describe();
    Complain(outcome.message);
    return outcome.exitStatus;
}

// Prints the message and returns the status for the runner to return. Call it only for a step that
// failed: it complains whatever the outcome, even if the status is EXIT_OK.
int Fail(const Invocation &inv, const StepResult &step) {
    const Outcome outcome = step.Describe();
    velctl::Complain(CommandName(inv.command), outcome.message);
    return outcome.exitStatus;
}

// The result points into the static table, so it stays valid for the whole run and nothing is
// copied.
SubcommandTable Subcommands() {
    return {std::begin(kSubcommands), std::end(kSubcommands)};
}

// Returns null when no row has the command, so a new Command value needs a row in the table before
// it can be found here.
const Subcommand *FindSubcommand(Command command) {
    for (const Subcommand &row : kSubcommands) {
        if (row.command == command) {
            return &row;
        }
    }
    return nullptr;
}

const Subcommand *LookUpSubcommand(const std::string &name) {
    for (const Subcommand &row : kSubcommands) {
        // The version row has an empty name. Without the first test, an empty argument would match
        // it and be taken for a subcommand. Names must match exactly, case included.
        if (*row.name != '\0' && name == row.name) {
            return &row;
        }
    }
    return nullptr;
}

} // namespace velctl

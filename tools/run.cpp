// velctl's subcommands: each runs the steps of its session (steps.h) and
// turns what they brought into output and an exit status.
//
// The table at the end names every subcommand's runner; a new subcommand is
// a runner and a line there (and its words in cli.cpp).
#include "fetch_target.h"
#include "format.h"
#include "messages.h"
#include "ports.h"
#include "session.h"
#include "sor_cmd.h"
#include "steps.h"
#include "velctl.h"

#include "vellink.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace velctl {

namespace {

namespace fs = std::filesystem;

// The largest file the size field of a transfer can announce.
constexpr std::uintmax_t kMaxSendFile = 0x7FFFFFFFu;

// Checks that need the file system but not the port: a bad name must not
// cost a port open (or, for send, a "DWNLD" the unit then waits on).
std::string CheckFiles(const Invocation &inv) {
    std::error_code error;
    if (inv.command == Command::Send) {
        const fs::file_status status = fs::status(inv.file, error);
        if (!fs::exists(status)) {
            return "cannot send " + inv.file + ": no such file";
        }
        if (fs::is_directory(status)) {
            return "cannot send " + inv.file + ": it is a directory";
        }
        std::FILE *probe = std::fopen(inv.file.c_str(), "rb");
        if (probe == nullptr) {
            return "cannot send " + inv.file + ": " + std::strerror(errno);
        }
        std::fclose(probe);
        const std::uintmax_t size = fs::file_size(inv.file, error);
        if (!error && size > kMaxSendFile) {
            return "cannot send " + inv.file + ": files of 2 GiB or more do not fit the transfer";
        }
    }
    std::vector<std::string> targets;
    if (inv.command == Command::Fetch && inv.plot) {
        const fs::file_type type = fs::status(inv.file, error).type();
        if (inv.file == "-" ||
            (type != fs::file_type::regular && type != fs::file_type::not_found &&
             type != fs::file_type::directory)) {
            return "fetch --plot draws the trace from FILE, so FILE must be a file (not \"-\", a "
                   "FIFO or a device)";
        }
    }
    if (inv.command == Command::Fetch && inv.file != "-") {
        targets.push_back(inv.file);
    } else if (inv.output && *inv.output != "-") {
        targets.push_back(*inv.output);
    }
    if (inv.plot && *inv.plot != "-") {
        targets.push_back(*inv.plot);
    }
    for (const std::string &target : targets) {
        if (fs::is_directory(target, error)) {
            return "cannot write " + target + ": it is a directory";
        }
        fs::path parent = fs::path(target).parent_path();
        if (parent.empty()) {
            parent = ".";
        }
        if (!fs::is_directory(parent, error)) {
            return "cannot write " + target + ": directory " + parent.string() + " does not exist";
        }
    }
    return "";
}

// What a subcommand's runner is handed.
struct Context {
    const Invocation &inv;
    const std::string &self; // the program, as started
    Session *session;        // the open port, for subcommands that use one
};

// A failed step: its message, and its exit status.
int Fail(const Invocation &inv, const StepResult &step) {
    const Outcome outcome = step.Describe();
    Complain(CommandName(inv.command), outcome.message);
    return outcome.exitStatus;
}

void PrintText(const std::string &text) {
    if (text.empty()) {
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (text.back() != '\n') {
        std::fputc('\n', stdout);
    }
}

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

int RunOverruns(Context &) {
    // The count belongs to the process; no port is needed to read it.
    std::printf("%d\n", static_cast<int>(Session::Overruns()));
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
    if (step.result == DONE || step.result == ERR_NO_ROOM) {
        PrintText(step.text);
        std::fflush(stdout);
    }
    if (step.result != DONE) {
        return Fail(c.inv, step);
    }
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

int RunBlocks(Context &c) {
    const Invocation &inv = c.inv;
    const bool wave = inv.command == Command::Wave;
    const char *what = wave ? "wave" : "events";
    const StepResult step =
        wave ? c.session->Wave(inv.wave, inv.capacity) : c.session->Events(inv.capacity);
    if (step.result != DONE) {
        return Fail(inv, step);
    }
    // What fitted is written also when blocks were dropped: it is the start
    // of the answer, and the message says how much of it there is.
    std::string problem;
    // On a terminal a text answer (the event table is text on the emulated
    // unit) is shown as it is, anything else as a hex dump.
    const bool onTerminal = !inv.output && StdoutIsTerminal();
    if (inv.hex || (onTerminal && !IsText(step.data.data(), step.data.size()))) {
        const std::string dump = HexDump(step.data.data(), step.data.size());
        problem = WriteOutput(inv.output.value_or("-"),
                              reinterpret_cast<const std::uint8_t *>(dump.data()), dump.size());
    } else {
        problem = WriteOutput(inv.output.value_or("-"), step.data.data(), step.data.size());
    }
    if (!problem.empty()) {
        Complain(what, problem);
        return inv.output.value_or("-") == "-" ? EXIT_OUTPUT : EXIT_HOST_FILE;
    }
    if (step.dropped) {
        return Fail(inv, step);
    }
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
    if (step.written != c.inv.file && step.written != "-") {
        into += " (" + step.written + ")";
    }
    const ChecksumReport check = CheckFetchedFile(step.data);
    std::fprintf(say, "fetched the measurement file into %s (%lld bytes in %s); %s\n", into.c_str(),
                 static_cast<long long>(step.bytes), Duration(step.seconds).c_str(),
                 check.line.c_str());
    if (check.state == ChecksumReport::State::DoesNotMatch && check.emulated) {
        Complain("fetch", "the file was damaged on the line: it comes from the emulated unit, "
                          "whose checksum always matches");
    }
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
    std::printf("wrote %s\n", Plural(step.bytes, "byte").c_str());
    return EXIT_OK;
}

struct Subcommand {
    Command command;
    bool opensPort; // the runner gets an open port
    int (*run)(Context &);
};

const Subcommand kSubcommands[] = {
    {Command::Help, false, RunHelp},         {Command::Version, false, RunVersion},
    {Command::Overruns, false, RunOverruns}, {Command::Demo, false, RunDemoCommand},
    {Command::Reset, true, RunReset},        {Command::Cmd, true, RunCmd},
    {Command::Query, true, RunQuery},        {Command::Events, true, RunBlocks},
    {Command::Wave, true, RunBlocks},        {Command::Send, true, RunSend},
    {Command::Fetch, true, RunFetch},        {Command::Raw, true, RunRaw},
    {Command::Ports, false, RunPorts},       {Command::Sor, false, RunSorCommand},
};

void NoteOverruns() {
    const std::int32_t overruns = Session::Overruns();
    if (overruns > 0) {
        std::fprintf(stderr,
                     "velctl: note: %d receive over-run%s in this session (a faster PC, "
                     "or a lower --baud, helps)\n",
                     static_cast<int>(overruns), overruns == 1 ? "" : "s");
    }
}

} // namespace

int Run(const Invocation &inv, const std::string &self) {
    const Subcommand *entry = nullptr;
    for (const auto &candidate : kSubcommands) {
        if (candidate.command == inv.command) {
            entry = &candidate;
        }
    }
    if (entry == nullptr) {
        Complain("", "internal error: no such subcommand");
        return EXIT_OTHER;
    }
    Context context{inv, self, nullptr};
    if (!entry->opensPort) {
        return entry->run(context);
    }

    const std::string problem = CheckFiles(inv);
    if (!problem.empty()) {
        Complain(CommandName(inv.command), problem);
        return EXIT_HOST_FILE;
    }
    int status = EXIT_OK;
    {
        if (!inv.connection.networkPort.empty()) {
            // The library opens a network port named by COM1's variable.
#if defined(_WIN32)
            _putenv_s("VELLINK_COM1", inv.connection.networkPort.c_str());
#else
            setenv("VELLINK_COM1", inv.connection.networkPort.c_str(), 1);
#endif
        }
        Session session(inv.connection, inv.progress);
        const StepResult opened = session.Open();
        if (!opened.ok()) {
            return Fail(inv, opened);
        }
        context.session = &session;
        status = entry->run(context);
    }
    NoteOverruns();
    return status;
}

} // namespace velctl

// velctl's subcommands: each runs the steps of its session (steps.h) and
// turns what they brought into output and an exit status.
//
// The table at the end names every subcommand's runner; a new subcommand is
// a runner and a line there (and its words in cli.cpp).
#include "fetch_target.h"
#include "format.h"
#include "interrupt.h"
#include "messages.h"
#include "ports.h"
#include "session.h"
#include "sor_cmd.h"
#include "steps.h"
#include "velctl.h"

#include "vellink.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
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
    if (inv.command == Command::Fetch && inv.ports.size() > 1) {
        // DIR/: one file per unit inside it.
        if (!fs::is_directory(inv.file, error)) {
            return "cannot write into " + inv.file + ": no such directory";
        }
    } else if (inv.command == Command::Fetch && inv.file != "-") {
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
    {Command::Help, false, RunHelp},        {Command::Version, false, RunVersion},
    {Command::Overruns, true, RunOverruns}, {Command::Demo, false, RunDemoCommand},
    {Command::Reset, true, RunReset},       {Command::Cmd, true, RunCmd},
    {Command::Query, true, RunQuery},       {Command::Events, true, RunBlocks},
    {Command::Wave, true, RunBlocks},       {Command::Send, true, RunSend},
    {Command::Fetch, true, RunFetch},       {Command::Raw, true, RunRaw},
    {Command::Ports, false, RunPorts},      {Command::Sor, false, RunSorCommand},
};

// "" or the note on the session's over-runs, for stderr.
std::string OverrunNote(const Session &session, const std::string &prefix) {
    const std::int32_t overruns = session.Overruns();
    if (overruns <= 0) {
        return "";
    }
    return "velctl: " + prefix + "note: " + std::to_string(overruns) + " receive over-run" +
           (overruns == 1 ? "" : "s") +
           " in this session (a faster PC, or a lower --baud, helps)\n";
}

// Several ports: the units are driven in parallel, one thread and one
// session each. What a unit's run prints is gathered and written when it
// ends, each line after its port's name, so that lines never mix; progress
// meters are off (their lines would). The exit status is the worst: the
// highest of the units' statuses.
struct UnitRun {
    std::string port;
    int status = EXIT_OK;
    std::string out; // lines for stdout, each "PORT: ..."
};

std::string Prefixed(const std::string &port, const std::string &text) {
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        out += port + ": " + text.substr(start, end - start) + "\n";
        start = end + 1;
    }
    return out;
}

void DriveUnit(const Invocation &inv, UnitRun &run, std::mutex &outLock) {
    const std::string name = CommandName(inv.command);
    const auto complain = [&](const std::string &message) {
        WriteStderr("velctl: " + run.port + ": " + name + ": " + message + "\n");
    };
    const auto fail = [&](const StepResult &step) {
        const Outcome outcome = step.Describe();
        complain(outcome.message);
        return outcome.exitStatus;
    };
    Connection connection = inv.connection;
    connection.port = run.port;
    Session session(connection, false);
    session.SetTracePrefix(run.port + ": ");
    const StepResult opened = session.Open();
    if (!opened.ok()) {
        run.status = fail(opened);
    } else if (inv.command == Command::Cmd) {
        const StepResult step = session.Command(inv.text);
        run.status = step.ok() ? EXIT_OK : fail(step);
        if (step.ok()) {
            run.out = Prefixed(run.port, step.text);
        }
    } else if (inv.command == Command::Query) {
        const StepResult step = session.Query(inv.text, inv.capacity);
        if (step.result == DONE || step.result == ERR_NO_ROOM) {
            run.out = Prefixed(run.port, step.text);
        }
        if (step.result != DONE) {
            run.status = fail(step);
        } else if (step.data.size() > step.text.size()) {
            complain("the answer holds NUL bytes: it is " + Plural(step.bytes, "byte") +
                     ", and the text printed ends at the first NUL");
            run.status = EXIT_BINARY;
        }
    } else if (inv.command == Command::Fetch) {
        const std::string file = inv.file + SanitisedPortName(run.port) + ".sor";
        const StepResult step = session.Fetch(file, inv.keepPartial);
        if (!step.ok()) {
            run.status = fail(step);
            if (step.keptPartial) {
                complain("kept the " + Plural(step.bytes, "byte") + " that arrived in " +
                         step.written + " (--keep-partial); the file is incomplete");
            }
        } else {
            const ChecksumReport check = CheckFetchedFile(step.data);
            run.out = Prefixed(run.port, "fetched the measurement file into " + file + " (" +
                                             std::to_string(step.bytes) + " bytes in " +
                                             Duration(step.seconds) + "); " + check.line);
        }
    } else if (inv.command == Command::Overruns) {
        run.out = Prefixed(run.port, std::to_string(session.Overruns()));
    }
    const std::string note = OverrunNote(session, run.port + ": ");
    if (!note.empty()) {
        WriteStderr(note);
    }
    std::lock_guard<std::mutex> guard(outLock);
    std::fputs(run.out.c_str(), stdout);
    std::fflush(stdout);
}

int RunSeveral(const Invocation &inv) {
    std::vector<UnitRun> runs(inv.ports.size());
    std::mutex outLock;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        runs[i].port = inv.ports[i];
        threads.emplace_back([&inv, &run = runs[i], &outLock] {
            try {
                DriveUnit(inv, run, outLock);
            } catch (const Interrupted &) {
                run.status = EXIT_INTERRUPTED;
            }
        });
    }
    int worst = EXIT_OK;
    for (std::size_t i = 0; i < threads.size(); ++i) {
        threads[i].join();
        worst = std::max(worst, runs[i].status);
    }
    if (worst == EXIT_INTERRUPTED) {
        throw Interrupted{};
    }
    return worst;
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
    if (inv.ports.size() > 1) {
        return RunSeveral(inv);
    }
    std::string note;
    int status = EXIT_OK;
    {
        Session session(inv.connection, inv.progress);
        const StepResult opened = session.Open();
        if (!opened.ok()) {
            return Fail(inv, opened);
        }
        context.session = &session;
        status = entry->run(context);
        note = OverrunNote(session, "");
    }
    std::fputs(note.c_str(), stderr);
    return status;
}

} // namespace velctl

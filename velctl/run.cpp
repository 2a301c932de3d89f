// Running one invocation. See run.h.
#include "run.h"

#include "interrupt.h"
#include "session.h"
#include "steps.h"
#include "subcommands.h"

#include "vellink.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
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
// session each, each by its row's runUnit. What a unit prints is gathered
// and written when it ends, each line after its port's name, so that lines
// never mix. On a terminal each unit's progress is a line of its own, in
// the order of the ports, below all else (a progress board); elsewhere
// there is none (the lines of several meters would mix). The exit status is
// the worst: the highest of the units' statuses.
int DriveUnit(const Invocation &inv, const Subcommand &row, std::size_t index, bool board) {
    const std::string &port = inv.ports[index];
    Connection connection = inv.connection;
    connection.port = port;
    Session session(connection, false);
    session.SetTracePrefix(port + ": ");
    if (board) {
        session.ShowProgressAsRow(static_cast<long>(index));
    }
    UnitContext unit{inv, port, session, ""};
    const StepResult opened = session.Open();
    int status = EXIT_OK;
    if (!opened.ok()) {
        status = unit.Fail(opened);
    } else {
        status = row.runUnit(unit);
    }
    const std::string note = OverrunNote(session, port + ": ");
    if (!note.empty()) {
        WriteStderr(note);
    }
    WriteStdout(unit.out);
    return status;
}

int RunSeveral(const Invocation &inv, const Subcommand &row) {
    const bool board = inv.progress && StderrIsTerminal();
    if (board) {
        RaiseProgressBoard(inv.ports.size());
    }
    std::vector<int> statuses(inv.ports.size(), EXIT_OK);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < inv.ports.size(); ++i) {
        threads.emplace_back([&inv, &row, i, board, &status = statuses[i]] {
            try {
                status = DriveUnit(inv, row, i, board);
            } catch (const Interrupted &) {
                status = EXIT_INTERRUPTED;
            }
        });
    }
    int worst = EXIT_OK;
    for (std::size_t i = 0; i < threads.size(); ++i) {
        threads[i].join();
        worst = std::max(worst, statuses[i]);
    }
    LowerProgressBoard();
    if (worst == EXIT_INTERRUPTED) {
        throw Interrupted{};
    }
    return worst;
}

} // namespace

int Run(const Invocation &inv, const std::string &self) {
    const Subcommand *row = FindSubcommand(inv.command);
    if (row == nullptr) {
        Complain("", "internal error: no such subcommand");
        return EXIT_OTHER;
    }
    Context context{inv, self, nullptr};
    if (!row->opensPort) {
        return row->run(context);
    }

    const std::string problem = CheckFiles(inv);
    if (!problem.empty()) {
        Complain(CommandName(inv.command), problem);
        return EXIT_HOST_FILE;
    }
    if (inv.ports.size() > 1) {
        return RunSeveral(inv, *row);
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
        status = row->run(context);
        note = OverrunNote(session, "");
    }
    std::fputs(note.c_str(), stderr);
    return status;
}

} // namespace velctl

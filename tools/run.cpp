// velctl's subcommands: each opens the port, makes its library call(s),
// closes the port and turns the result into output and an exit status.
#include "format.h"
#include "messages.h"
#include "session.h"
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
    std::string target;
    if (inv.command == Command::Fetch) {
        target = inv.file;
    } else if (inv.output && *inv.output != "-") {
        target = *inv.output;
    }
    if (!target.empty()) {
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

// A failed library call: the message and its exit status.
int Fail(const std::string &what, Operation operation, std::int32_t result,
         const MessageContext &context) {
    const Outcome outcome = Describe(operation, result, context);
    Complain(what, outcome.message);
    return outcome.exitStatus;
}

void PrintText(const char *text, std::size_t size) {
    if (size == 0) {
        return;
    }
    std::fwrite(text, 1, size, stdout);
    if (text[size - 1] != '\n') {
        std::fputc('\n', stdout);
    }
}

// The port, open for the length of one subcommand.
class OpenPort {
  public:
    explicit OpenPort(const Connection &c) : connection_(c), context_(PortContext(c.portIndex)) {
        InstallTraceHook(c.trace);
        VelSetTimeOut(c.timeoutMs);
        VelRetry(c.retries);
        const VelPortSettings settings = SettingsFor(c);
        result_ = VelOpen(&settings);
    }
    ~OpenPort() {
        VelClose();
        std::int32_t overruns = 0;
        VelOverRunCnt(&overruns);
        if (overruns > 0) {
            std::fprintf(stderr,
                         "velctl: note: %d receive over-run%s in this session (a faster PC, "
                         "or a lower --baud, helps)\n",
                         static_cast<int>(overruns), overruns == 1 ? "" : "s");
        }
        InstallTraceHook(false);
    }
    OpenPort(const OpenPort &) = delete;
    OpenPort &operator=(const OpenPort &) = delete;

    bool ok() const { return result_ == DONE; }
    int Failure(const std::string &what) const {
        return Fail(what, Operation::Open, result_, context_);
    }
    const MessageContext &context() const { return context_; }
    // VelReset and VelDownload leave a five-minute reply timeout behind.
    void RestoreTimeout() const { VelSetTimeOut(connection_.timeoutMs); }

  private:
    Connection connection_;
    MessageContext context_;
    std::int32_t result_ = ERR_FAIL;
};

int RunReset(const OpenPort &port) {
    const std::int32_t result = VelReset();
    port.RestoreTimeout();
    if (result != DONE) {
        return Fail("reset", Operation::Reset, result, port.context());
    }
    std::printf("the unit was reset\n");
    return EXIT_OK;
}

int RunCmd(const Invocation &inv, const OpenPort &port) {
    // One block's data, the receiver's four zero bytes, and room to spare.
    char answer[300] = {};
    const std::int32_t result = VelSendCommand(inv.text.c_str(), answer);
    if (result != DONE) {
        return Fail("cmd", Operation::Command, result, port.context());
    }
    PrintText(answer, std::strlen(answer));
    return EXIT_OK;
}

int RunQuery(const Invocation &inv, const OpenPort &port) {
    std::vector<char> answer(static_cast<std::size_t>(inv.capacity));
    std::int32_t length = 0;
    const std::int32_t result = VelSendCommandOverN(
        inv.text.c_str(), answer.data(), static_cast<std::int32_t>(inv.capacity), &length);
    if (result == DONE || result == ERR_NO_ROOM) {
        PrintText(answer.data(), static_cast<std::size_t>(length));
        std::fflush(stdout);
    }
    if (result != DONE) {
        MessageContext context = port.context();
        context.capacity = inv.capacity;
        return Fail("query", Operation::Query, result, context);
    }
    return EXIT_OK;
}

int RunBlocks(const Invocation &inv, const OpenPort &port) {
    const bool wave = inv.command == Command::Wave;
    const char *what = wave ? "wave" : "events";
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(inv.capacity));
    const std::int32_t capacity = static_cast<std::int32_t>(inv.capacity);
    std::int32_t result = DONE;
    std::vector<std::int32_t> lengths;
    {
        ProgressListener listener(what, inv.progress);
        result =
            wave ? VelGetWaveData(inv.wave[0], inv.wave[1], inv.wave[2], capacity, buffer.data())
                 : VelGetEventData(capacity, buffer.data());
        listener.Finish(result == DONE);
        lengths = listener.BlockLengths();
    }
    const Operation operation = wave ? Operation::Wave : Operation::Events;
    MessageContext context = port.context();
    context.capacity = inv.capacity;
    if (result != DONE) {
        return Fail(what, operation, result, context);
    }
    bool dropped = false;
    const std::vector<std::uint8_t> data =
        JoinBlocks(buffer.data(), inv.capacity, lengths, &dropped);

    std::string problem;
    if (inv.hex || (!inv.output && StdoutIsTerminal())) {
        const std::string dump = HexDump(data.data(), data.size());
        problem = WriteOutput(inv.output.value_or("-"),
                              reinterpret_cast<const std::uint8_t *>(dump.data()), dump.size());
    } else {
        problem = WriteOutput(inv.output.value_or("-"), data.data(), data.size());
    }
    if (!problem.empty()) {
        Complain(what, problem);
        return EXIT_HOST_FILE;
    }
    if (inv.output && *inv.output != "-") {
        std::printf("%s: %zu bytes in %zu block%s written to %s\n", what, data.size(),
                    lengths.size(), lengths.size() == 1 ? "" : "s", inv.output->c_str());
    }
    if (dropped) {
        return Fail(what, operation, ERR_NO_ROOM, context);
    }
    return EXIT_OK;
}

int RunSend(const Invocation &inv, const OpenPort &port) {
    std::int32_t result = DONE;
    std::int64_t bytes = 0;
    {
        ProgressListener listener("send", inv.progress);
        result = VelDownload(inv.file.c_str());
        listener.Finish(result == DONE);
        bytes = listener.Bytes();
    }
    port.RestoreTimeout();
    if (result != DONE) {
        MessageContext context = port.context();
        context.file = inv.file;
        return Fail("send", Operation::Download, result, context);
    }
    std::printf("sent %s (%lld bytes); the unit reported it finished\n", inv.file.c_str(),
                static_cast<long long>(bytes));
    return EXIT_OK;
}

int RunFetch(const Invocation &inv, const OpenPort &port) {
    std::int32_t result = DONE;
    {
        ProgressListener listener("fetch", inv.progress);
        result = VelFileRead(inv.file.c_str());
        listener.Finish(result == DONE);
    }
    if (result != DONE) {
        MessageContext context = port.context();
        context.file = inv.file;
        return Fail("fetch", Operation::FileRead, result, context);
    }
    std::error_code error;
    const std::uintmax_t size = fs::file_size(inv.file, error);
    std::printf("fetched the measurement file into %s (%llu bytes)\n", inv.file.c_str(),
                static_cast<unsigned long long>(error ? 0 : size));
    return EXIT_OK;
}

int RunRaw(const Invocation &inv, const OpenPort &port) {
    const std::int32_t length = static_cast<std::int32_t>(inv.raw.size());
    const std::int32_t result = VelSendString(&length, inv.raw.data());
    if (result != DONE) {
        return Fail("raw", Operation::RawString, result, port.context());
    }
    std::printf("wrote %d byte%s\n", static_cast<int>(length), length == 1 ? "" : "s");
    return EXIT_OK;
}

} // namespace

void Complain(const std::string &what, const std::string &message) {
    std::fflush(stdout);
    if (what.empty()) {
        std::fprintf(stderr, "velctl: %s\n", message.c_str());
    } else {
        std::fprintf(stderr, "velctl: %s: %s\n", what.c_str(), message.c_str());
    }
}

int Run(const Invocation &inv, const std::string &self) {
    switch (inv.command) {
    case Command::Help:
        std::fputs(HelpText(inv.helpTopic).c_str(), stdout);
        return EXIT_OK;
    case Command::Demo:
        return RunDemo(inv, self);
    case Command::Overruns: {
        // The count belongs to the process; no port is needed to read it.
        std::int32_t count = 0;
        VelOverRunCnt(&count);
        std::printf("%d\n", static_cast<int>(count));
        return EXIT_OK;
    }
    default:
        break;
    }

    const std::string problem = CheckFiles(inv);
    if (!problem.empty()) {
        Complain(CommandName(inv.command), problem);
        return EXIT_USAGE;
    }

    const OpenPort port(inv.connection);
    if (!port.ok()) {
        return port.Failure(CommandName(inv.command));
    }
    switch (inv.command) {
    case Command::Reset:
        return RunReset(port);
    case Command::Cmd:
        return RunCmd(inv, port);
    case Command::Query:
        return RunQuery(inv, port);
    case Command::Events:
    case Command::Wave:
        return RunBlocks(inv, port);
    case Command::Send:
        return RunSend(inv, port);
    case Command::Fetch:
        return RunFetch(inv, port);
    case Command::Raw:
        return RunRaw(inv, port);
    default:
        Complain("", "internal error: no such subcommand");
        return EXIT_OTHER;
    }
}

} // namespace velctl

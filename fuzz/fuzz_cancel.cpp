// VelCancel at any moment of an operation against any unit: VelSendCommand,
// VelReset, VelGetEventData, VelDownload of a temporary file of three blocks
// and VelFileRead into one, with a cancel scheduled at a virtual time from
// the input.
//
// Input: the operation (byte % 5), one byte of settings (bits 0-2 the reply
// timeout), the moment of the cancel (16 bits, times 8 ms, after the call
// begins), then the unit's script (script.h).
//
// Checked, once the cancel has taken effect (its trace line came): the call
// returns -1 at the moment of the cancel, without waiting any longer;
// nothing is written after it, except that a download whose "DWNLD" went
// out (and was not refused) is ended by at most one empty last block; VelLastUnitError reports
// nothing; a later VelCancel finds nothing in progress. Files are never left open.
#include "script.h"

#include "sim/sim.h"
#include "vellink.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace fuzz;

namespace {

enum Operation { kCommand, kReset, kEvent, kDownload, kFileRead, kOperations };

const char kCancelLine[] = "VelCancel: operation cancelled";

struct Seen {
    bool cancelled = false;
    std::size_t callsAtCancel = 0; // the simulated line's log when it came
};

void VEL_CALL WatchTrace(const char *line, void *context) {
    Expect(line != nullptr, "null trace line");
    auto *seen = static_cast<Seen *>(context);
    if (std::strcmp(line, kCancelLine) == 0) {
        Expect(!seen->cancelled, "the cancel traced twice");
        seen->cancelled = true;
        seen->callsAtCancel = sim::Log().size();
    }
}

// A temporary file that is removed when it goes out of scope.
struct TempFile {
    std::string path;
    explicit TempFile(std::size_t size) {
        const char *dir = std::getenv("TMPDIR");
        path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") +
               "/vellink-fuzz-cancel-XXXXXX";
        const int fd = ::mkstemp(path.data());
        Expect(fd >= 0, "mkstemp failed");
        const std::string content(size, 'c');
        Expect(::write(fd, content.data(), size) == static_cast<ssize_t>(size), "write failed");
        ::close(fd);
    }
    ~TempFile() { ::unlink(path.c_str()); }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Input in(data, size);
    const int op = in.Byte() % kOperations;
    CallSettings settings = SettingsFrom(in.Byte());
    settings.open = true;
    const std::uint64_t cancelAfter = static_cast<std::uint64_t>(in.U16()) * 8;
    ScriptedUnit unit(in);
    StartCall(unit, settings, 2, 40000);
    Seen seen;
    VelSetTraceHook(WatchTrace, &seen);
    const int fdBefore = LowestFreeFd();
    const std::uint64_t start = sim::Now();
    const std::uint64_t cancelAt = start + cancelAfter;
    std::int32_t asked = -1;
    sim::At(cancelAt, [&asked] { asked = VelCancel(); });

    TempFile file(op == kDownload ? 600 : 0); // three file blocks
    std::int32_t result = 0;
    switch (op) {
    case kCommand: {
        char answer[300];
        result = VelSendCommand("MED 0", answer);
        break;
    }
    case kReset:
        result = VelReset();
        break;
    case kEvent: {
        static char buffer[4096];
        result = VelGetEventData(sizeof buffer, buffer);
        break;
    }
    case kDownload:
        result = VelDownload(file.path.c_str());
        break;
    default:
        result = VelFileRead(file.path.c_str());
        break;
    }
    const std::uint64_t end = sim::Now();
    ArmBudget(0);
    static const char *const names[] = {"VelSendCommand", "VelReset", "VelGetEventData",
                                        "VelDownload", "VelFileRead"};
    Report(names[op], result, end - start);
    Expect(LowestFreeFd() == fdBefore, "a file descriptor left open", op);
    if (seen.cancelled) {
        Expect(asked == 0, "a cancel took effect that found nothing in progress", asked);
        Expect(result == ERR_FAIL, "a cancelled call must give -1", result);
        Expect(end == cancelAt, "the call went on after the cancel (virtual ms)",
               static_cast<long long>(end - start));
        std::int32_t number = 12345;
        Expect(VelLastUnitError(&number) == 0 && number == 0,
               "a cancelled call reports a unit error", number);
        const Bytes closing = Frame(SND_CMD_LAST, Bytes{});
        std::size_t writes = 0;
        bool onlyClosing = true;
        const auto &log = sim::Log();
        for (std::size_t i = seen.callsAtCancel; i < log.size(); ++i) {
            if (log[i].op == sim::Op::WriteFile) {
                ++writes;
                // The closing block, or the part of it that a short write
                // took (the bytes the line accepted).
                const auto &taken = log[i].bytes;
                onlyClosing = onlyClosing && log[i].arg == closing.size() &&
                              taken.size() <= closing.size() &&
                              std::equal(taken.begin(), taken.end(), closing.begin());
            }
        }
        Expect(writes == 0 || (op == kDownload && writes == 1 && onlyClosing),
               "written after the cancel took effect", static_cast<long long>(writes));
    } else {
        // The call ended before the cancel came (or it came in a moment
        // that is not a wait): nothing of it may be kept for a later call.
        Expect(asked == -1 || asked == 0 || asked == 1, "VelCancel gave an unknown result", asked);
    }
    Expect(VelCancel() == 1, "a cancel found a call in progress after it returned");
    VelSetTraceHook(nullptr, nullptr);
    return 0;
}

// The command layer against any unit: VelSendCommand, VelSendCommandOverN
// with small capacities, VelReset, VelGetWaveData and VelGetEventData with
// capacities from the input, VelDownload of a temporary file and VelFileRead
// into one.
//
// Input: the operation (byte % 7), one byte of settings (bits 0-2 the reply
// timeout, bit 7 a port that is not open), the retry count ((byte % 6) - 1),
// the operation's own arguments (below), then the unit's script (script.h).
//
// Checked: the caller's buffers are never written outside (guarded); the
// result is one the operation may give, and a unit error number only when the
// unit sent an intact error block that reads so; data reported as received
// are data the unit sent in an intact block; every call ends within a bounded
// number of platform calls and of virtual time; no file is left open, and the
// temporary files are always removed.
#include "script.h"

#include "sim/sim.h"
#include "vellink.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

using namespace fuzz;

namespace {

enum Operation { kCommand, kOverN, kReset, kWave, kEvent, kDownload, kFileRead, kOperations };

// Text of up to 255 bytes without NULs, or (length byte 255) one of 300.
std::string CommandText(Input &in) {
    const std::uint8_t n = in.Byte();
    std::string text;
    const std::size_t length = n == 255 ? 300 : n;
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t b = in.Byte();
        text.push_back(b == 0 ? '?' : static_cast<char>(b));
    }
    return text;
}

std::int32_t SmallCapacity(Input &in) {
    static const std::int32_t big[] = {-1, 0, 1, 260, 600, 1200};
    const std::uint8_t c = in.Byte();
    return c < 250 ? c : big[c - 250];
}

std::int32_t BufferCapacity(Input &in) {
    return static_cast<std::int16_t>(in.U16()) % 1600;
}

// A temporary file that is removed when it goes out of scope, whatever happened.
struct TempFile {
    std::string path;
    explicit TempFile(std::size_t size) {
        const char *dir = std::getenv("TMPDIR");
        path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/vellink-fuzz-XXXXXX";
        const int fd = ::mkstemp(path.data());
        Expect(fd >= 0, "mkstemp failed");
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            content[i] = static_cast<char>(i * 7 + 1);
        }
        Expect(::write(fd, content.data(), size) == static_cast<ssize_t>(size), "write failed");
        ::close(fd);
    }
    ~TempFile() { ::unlink(path.c_str()); }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
};

// Every answer-block region of a multi-block read holds either nothing new or
// the data of an intact block the unit sent, and nothing after it.
void CheckPlacedBlocks(GuardedBuffer &buf, const std::vector<Block> &frames) {
    for (std::size_t at = 0; at < buf.size(); at += 256) {
        const std::size_t end = std::min(buf.size(), at + 256);
        const std::uint8_t *r = buf.data() + at;
        bool touched = false;
        for (std::size_t i = at; i < end; ++i) {
            touched = touched || buf.data()[i] != GuardedBuffer::kFill;
        }
        if (!touched) {
            continue;
        }
        bool genuine = false;
        for (const Block &f : frames) {
            if (f.data.size() > end - at || !std::equal(f.data.begin(), f.data.end(), r)) {
                continue;
            }
            bool restUntouched = true;
            for (std::size_t i = at + f.data.size(); i < end; ++i) {
                restUntouched = restUntouched && buf.data()[i] == GuardedBuffer::kFill;
            }
            if (restUntouched) {
                genuine = true;
                break;
            }
        }
        Expect(genuine, "answer bytes placed that the unit never sent in an intact block",
               static_cast<long long>(at));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Input in(data, size);
    const int op = in.Byte() % kOperations;
    const CallSettings settings = SettingsFrom(in.Byte());
    const std::int32_t retries = static_cast<std::int32_t>(in.Byte() % 6) - 1;

    // The operation's arguments.
    std::string text;
    std::int32_t capacity = 0;
    std::int32_t q[3] = {0, 0, 0};
    std::uint8_t fileFlags = 0;
    std::size_t fileSize = 0;
    switch (op) {
    case kCommand:
        text = CommandText(in);
        break;
    case kOverN:
        text = CommandText(in);
        capacity = SmallCapacity(in);
        break;
    case kWave:
        q[0] = in.I32();
        q[1] = in.I32();
        q[2] = in.I32();
        capacity = BufferCapacity(in);
        break;
    case kEvent:
        capacity = BufferCapacity(in);
        break;
    case kDownload:
        fileFlags = in.Byte();
        fileSize = in.U16() % 1200;
        break;
    case kFileRead:
        fileFlags = in.Byte();
        break;
    default:
        break;
    }
    ScriptedUnit unit(in);
    StartCall(unit, settings, retries, 40000);
    const int fdBefore = LowestFreeFd();
    const std::uint64_t start = sim::Now();

    std::int32_t result = 0;
    std::set<std::int32_t> allowed = {0, -1};
    bool longWait = false;
    bool mustNotWrite = false;
    GuardedBuffer textBuffer(text.size() + 1);
    std::memcpy(textBuffer.data(), text.c_str(), text.size() + 1);
    const char *command = reinterpret_cast<const char *>(textBuffer.data());

    switch (op) {
    case kCommand: {
        GuardedBuffer answer(260);
        result = VelSendCommand(command, reinterpret_cast<char *>(answer.data()));
        answer.CheckGuards();
        mustNotWrite = text.size() > 256;
        if (result == 0) {
            const std::uint8_t *a = answer.data();
            bool genuine = false;
            for (const Block &f : FramesIn(unit.Stream())) {
                if ((f.type == 7 || f.type == 8) && std::equal(f.data.begin(), f.data.end(), a) &&
                    std::memcmp(a + f.data.size(), "\0\0\0\0", 4) == 0) {
                    genuine = true;
                    break;
                }
            }
            Expect(genuine, "an answer reported good that the unit never sent intact");
        }
        break;
    }
    case kOverN: {
        GuardedBuffer answer(static_cast<std::size_t>(capacity > 0 ? capacity : 0));
        GuardedBuffer lengthOut(sizeof(std::int32_t));
        std::int32_t *length = reinterpret_cast<std::int32_t *>(lengthOut.data());
        *length = -12345;
        result =
            VelSendCommandOverN(command, reinterpret_cast<char *>(answer.data()), capacity, length);
        answer.CheckGuards();
        lengthOut.CheckGuards();
        allowed.insert(ERR_NO_ROOM);
        mustNotWrite = text.size() > 256;
        if (result == 0 || result == ERR_NO_ROOM) {
            if (capacity > 0) {
                Expect(*length >= 0 && *length < capacity, "answer length outside the capacity",
                       *length);
                Expect(answer.data()[*length] == 0, "answer not NUL-terminated at its length");
                Expect(std::strlen(reinterpret_cast<char *>(answer.data())) ==
                           static_cast<std::size_t>(*length),
                       "stored length is not the string's length", *length);
            } else {
                Expect(result == ERR_NO_ROOM && *length == 0,
                       "no room at all must give ERR_NO_ROOM and length 0", *length);
            }
        }
        break;
    }
    case kReset:
        result = VelReset();
        longWait = true;
        break;
    case kWave:
    case kEvent: {
        GuardedBuffer out(static_cast<std::size_t>(capacity > 0 ? capacity : 0));
        result = op == kWave ? VelGetWaveData(q[0], q[1], q[2], capacity, out.data())
                             : VelGetEventData(capacity, out.data());
        out.CheckGuards();
        CheckPlacedBlocks(out, FramesIn(unit.Stream()));
        break;
    }
    case kDownload: {
        TempFile file(fileSize);
        if ((fileFlags & 1) != 0) {
            const std::string missing = file.path + ".missing";
            result = VelDownload(missing.c_str());
            Expect(result == -2, "a missing file must give -2", result);
            mustNotWrite = true;
        } else {
            result = VelDownload(file.path.c_str());
        }
        allowed.insert({1, 2, 3, -2, -29, -30});
        longWait = true;
        break;
    }
    case kFileRead: {
        TempFile file(0);
        if ((fileFlags & 1) != 0) {
            result = VelFileRead("/nonexistent-vellink-dir/KOBALT.SOR");
            Expect(result != 0, "a file that cannot be created cannot be read into", result);
        } else {
            result = VelFileRead(file.path.c_str());
        }
        allowed.insert({-2, -27, -30});
        break;
    }
    default:
        break;
    }
    const std::uint64_t elapsed = sim::Now() - start;
    ArmBudget(0);
    static const char *const names[] = {"VelSendCommand", "VelSendCommandOverN", "VelReset",
                                        "VelGetWaveData", "VelGetEventData",     "VelDownload",
                                        "VelFileRead"};
    Report(names[op], result, elapsed);
    textBuffer.CheckGuards();

    Expect(LowestFreeFd() == fdBefore, "a file descriptor left open", op);
    for (const Block &f : FramesIn(unit.Stream())) {
        if (f.type == 9) {
            allowed.insert(
                ReferenceErrorNumber(f.data.data(), static_cast<std::int32_t>(f.data.size())));
        }
    }
    Expect(allowed.count(result) == 1, "a result the operation may not give", result);
    if (mustNotWrite) {
        Expect(HostWrites() == 0, "a refused call still wrote to the line", op);
    }
    const std::int64_t reply = settings.replyTimeout;
    const std::int64_t r = longWait && reply < 300000 ? 300000 : reply;
    const std::uint64_t bound = (static_cast<std::uint64_t>(HostWrites()) + 2) *
                                (CopyWaitBoundMs(r) + SendBoundMs(r) + ReceiveBoundMs(r));
    Expect(elapsed <= bound, "the call took too long (virtual ms)",
           static_cast<long long>(elapsed));
    return 0;
}

/*
 * Turns fuzzer bytes into a timed script for the far end of a simulated serial line and supplies
 * the checks that judge the library's behaviour against it. ParseScript builds segments of timed
 * items, and ScriptedUnit queues one at the start and another each time a host write reaches it,
 * keeping its own time-ordered copy of the bytes. StartCall must come before TimedCall: it resets
 * the line, starts the unit and arms the call budget that TimedCall later disarms. Checks end in
 * Expect or Fail, which print recent platform calls and abort.
 */
#include "script.h"

#include "sim/sim.h"
#include "vellink.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The two tests are nested because a preprocessor without __has_feature could not parse a
// condition that uses it. GCC announces AddressSanitizer through __SANITIZE_ADDRESS__ instead.
#define VEL_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VEL_FUZZ_ASAN 1
#endif
#if defined(VEL_FUZZ_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace fuzz {

namespace {

// Bytes below kEnd are data, so this value is also the boundary the parser tests before it looks
// at the opcodes.
constexpr std::uint8_t kEnd = 0xF0;
constexpr std::uint8_t kEscape = 0xF1;
constexpr std::uint8_t kDelay = 0xF2;
constexpr std::uint8_t kFlags = 0xF3;
constexpr std::uint8_t kPace = 0xF4;
constexpr std::uint8_t kWrite = 0xF5;
constexpr std::uint8_t kFrame = 0xF6;
constexpr std::uint8_t kBabble = 0xF7;

} // namespace

// Any input parses: operands missing at the end read as 0. The list starts with one segment, so
// even an empty script gives Start() a segment 0 to send.
std::vector<Segment> ParseScript(const std::uint8_t *data, std::size_t size) {
    Input in(data, size);
    std::vector<Segment> segments(1);
    std::uint64_t cursor = 0;
    std::uint64_t pace = 0;
    std::uint8_t last = 0;
    std::size_t delivered = 0;
    auto put = [&](std::uint8_t b) {
        // Past the cap a byte is dropped without moving the cursor or changing the last byte.
        // Line-error items do not pass through here and are not capped.
        if (++delivered > kMaxScriptBytes) {
            return;
        }
        Item item;
        item.offset = cursor;
        item.value = b;
        segments.back().items.push_back(item);
        cursor += pace;
        last = b;
    };
    while (!in.Empty()) {
        const std::uint8_t op = in.Byte();
        if (op < kEnd) {
            put(op);
            continue;
        }
        switch (op) {
        case kEnd:
            segments.emplace_back();
            // Offsets count from the sending of their own segment, so time and pace start over.
            // The last byte and the delivered count carry on across segments.
            cursor = 0;
            pace = 0;
            break;
        case kEscape:
            put(in.Byte());
            break;
        case kDelay:
            cursor += in.U16();
            break;
        case kFlags: {
            Item item;
            item.offset = cursor;
            item.isByte = false;
            item.flags = in.Byte() & 0x1F;
            if (item.flags != 0) {
                segments.back().items.push_back(item);
            }
            break;
        }
        case kPace:
            pace = in.Byte();
            break;
        case kWrite: {
            const std::uint8_t w = in.Byte();
            // The low two bits choose the mode and the rest the count: 0x0E gives mode 2 with 3
            // bytes accepted. A second kWrite in the same segment replaces the first.
            segments.back().writeMode = w & 3;
            segments.back().shortCount = w >> 2;
            break;
        }
        case kFrame: {
            const std::uint8_t type = in.Byte();
            // The modulus gives 0..256, so 257 wraps to 0. If the input ends early the body is
            // filled with zeros and the frame is still well formed.
            const std::size_t length = in.U16() % 257;
            Bytes body;
            for (std::size_t i = 0; i < length; ++i) {
                body.push_back(in.Byte());
            }
            // Frame bytes go through put, so the pace spreads them out and the cap can cut a frame
            // short.
            for (std::uint8_t b : Frame(type, body)) {
                put(b);
            }
            break;
        }
        case kBabble: {
            // An operand of 0 gives 4 repeats and 255 gives 1024. Before any byte was delivered,
            // the repeated value is 0.
            const std::size_t times = (static_cast<std::size_t>(in.Byte()) + 1) * 4;
            for (std::size_t i = 0; i < times; ++i) {
                put(last);
            }
            break;
        }
        default:
            break;
        }
    }
    return segments;
}

std::int32_t ReferenceErrorNumber(const std::uint8_t *data, std::int32_t length) {
    // The copy supplies the terminator strtoll needs, as the block may have none. A NUL inside the
    // data ends the number early, and a length of zero or less reads as 0.
    const std::string text(reinterpret_cast<const char *>(data),
                           static_cast<std::size_t>(length > 0 ? length : 0));
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    // Saturation must come before the cut to 16 bits: "4294967297" becomes 2147483647, whose low
    // half is 0xFFFF, giving -1, where cutting first would give 1.
    v = std::min<long long>(std::max<long long>(v, INT32_MIN), INT32_MAX);
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(v & 0xFFFF));
}

ScriptedUnit::ScriptedUnit(const Input &rest) {
    std::size_t size = 0;
    const std::uint8_t *script = rest.Rest(&size);
    segments_ = ParseScript(script, size);
}

// The callback holds this object's address, so the unit must outlive the line's use of it. What
// the host wrote is ignored; only the fact of a write advances the script.
void ScriptedUnit::Start() {
    sim::SetPeer([this](const std::uint8_t *, std::size_t) { OnWrite(); });
    Send(0);
}

void ScriptedUnit::OnWrite() {
    if (next_ < segments_.size()) {
        Send(next_);
    }
}

void ScriptedUnit::Send(std::size_t index) {
    // Once the last segment is sent, this equals the segment count and OnWrite stays silent.
    next_ = index + 1;
    const Segment &seg = segments_[index];
    const std::uint64_t now = sim::Now();
    for (const Item &item : seg.items) {
        if (item.isByte) {
            sim::Deliver({item.value}, item.offset);
            // The line's own rule: after every byte arriving at the same time or earlier.
            const std::uint64_t at = now + item.offset;
            // Segments can overlap in time: a byte due at 500 ms from segment 0 must stay behind
            // one that segment 1 delivers at 100 ms. Searching for the upper bound keeps equal
            // times in sending order.
            auto pos = std::upper_bound(
                mirror_.begin(), mirror_.end(), at,
                [](std::uint64_t t, const std::pair<std::uint64_t, std::uint8_t> &b) {
                    return t < b.first;
                });
            mirror_.insert(pos, {at, item.value});
        } else {
            sim::Deliver({}, item.offset, item.flags);
        }
    }
    // The fault is armed after this segment was sent, so it strikes a later host write, not the
    // one that triggered the segment.
    switch (seg.writeMode) {
    case 1:
        sim::FailNext(sim::Op::WriteFile);
        break;
    case 2:
        sim::ShortWrite(seg.shortCount);
        break;
    case 3:
        sim::FailNext(sim::Op::WriteFile, 1, 1);
        break;
    default:
        break;
    }
}

// Bytes enter the mirror when their segment is sent, so those whose arrival time is still ahead
// are included.
Bytes ScriptedUnit::Stream() const {
    Bytes out;
    out.reserve(mirror_.size());
    for (const auto &b : mirror_) {
        out.push_back(b.second);
    }
    return out;
}

std::size_t ScriptedUnit::ScriptBytes() const {
    std::size_t n = 0;
    for (const Segment &s : segments_) {
        n += s.items.size();
    }
    return n;
}

GuardedBuffer::GuardedBuffer(std::size_t size) : size_(size), storage_(size + 2 * kGuard, kFill) {
#if defined(VEL_FUZZ_ASAN)
    __asan_poison_memory_region(storage_.data(), kGuard);
    __asan_poison_memory_region(storage_.data() + kGuard + size_, kGuard);
#endif
}

GuardedBuffer::~GuardedBuffer() {
#if defined(VEL_FUZZ_ASAN)
    // This runs before storage_ is destroyed, so the memory is given back without poison.
    __asan_unpoison_memory_region(storage_.data(), storage_.size());
#endif
}

void GuardedBuffer::CheckGuards() {
#if defined(VEL_FUZZ_ASAN)
    // The check reads the guards itself and would trap on its own poison, so it is lifted here and
    // restored after the loop.
    __asan_unpoison_memory_region(storage_.data(), storage_.size());
#endif
    for (std::size_t i = 0; i < kGuard; ++i) {
        Expect(storage_[i] == kFill, "write before the caller's buffer", static_cast<long long>(i));
        Expect(storage_[kGuard + size_ + i] == kFill, "write past the caller's buffer",
               static_cast<long long>(i));
    }
#if defined(VEL_FUZZ_ASAN)
    __asan_poison_memory_region(storage_.data(), kGuard);
    __asan_poison_memory_region(storage_.data() + kGuard + size_, kGuard);
#endif
}

void Report(const char *what, long long result, std::uint64_t elapsedMs) {
    static const bool verbose = std::getenv("VELLINK_FUZZ_VERBOSE") != nullptr;
    if (verbose) {
        std::fprintf(stderr, "%s -> %lld after %llu ms, %zu writes\n", what, result,
                     static_cast<unsigned long long>(elapsedMs), HostWrites());
    }
}

void Fail(const char *what, long long value) {
    std::fprintf(stderr, "FINDING: %s (%lld)\n", what, value);
    std::fprintf(stderr, "last platform calls:\n");
    const auto &log = sim::Log();
    // Testing the size first keeps the unsigned subtraction from wrapping when the log is short;
    // 100 entries start at 70.
    const std::size_t from = log.size() > 30 ? log.size() - 30 : 0;
    for (std::size_t i = from; i < log.size(); ++i) {
        std::fprintf(stderr, "  %s\n", sim::Describe(log[i]).c_str());
    }
    std::fflush(stderr);
    std::abort();
}

void Expect(bool ok, const char *what, long long value) {
    if (!ok) {
        Fail(what, value);
    }
}

std::int32_t ReplyTimeoutFrom(std::uint8_t selector) {
    // A negative reply timeout waits about 49.7 days per read, as the port
    // takes it unsigned; the targets keep to waits they can bound.
    static const std::int32_t choices[] = {0, 1, 20, 100, 1000, 5000, 30000, 250};
    return choices[selector % (sizeof choices / sizeof choices[0])];
}

std::uint64_t SendBoundMs(std::int64_t r) {
    const std::uint64_t wait = static_cast<std::uint64_t>(r > 0 ? r : 0) + 1;
    // Four writes of the frame, each with its answer wait, a listen after
    // each of two NAKs (at most the reply timeout each), and at most two
    // drains of a busy line, each at most the drain limit plus one last read.
    return 6 * wait + 2 * (VEL_DRAIN_LIMIT_MS + 1001);
}

std::uint64_t CopyWaitBoundMs(std::int64_t r) {
    const std::uint64_t rr = static_cast<std::uint64_t>(r > 0 ? r : 0);
    const std::uint64_t quiet = std::min<std::uint64_t>(rr, VEL_DRAIN_LIMIT_MS) + 100;
    // Traffic up to the drain limit, then one last read that waits for quiet.
    return VEL_DRAIN_LIMIT_MS + quiet + 1;
}

std::uint64_t ReceiveBoundMs(std::int64_t r) {
    const std::uint64_t rr = static_cast<std::uint64_t>(r > 0 ? r : 0);
    // Three attempts (each ends in ACK or in one of at most three NAKs): a
    // bounded hunt for STX, then LEN, data, ETX and BCC under the same
    // timeout, plus one ms per byte asked.
    const std::uint64_t hunt = rr + VEL_HUNT_EXTRA_MS + rr + 1;
    // The terms are LEN, up to 256 data bytes, ETX and BCC; a timeout of 1000 gives 4261 ms.
    const std::uint64_t frame = (rr + 3) + (rr + 256) + (rr + 1) + (rr + 1);
    return 3 * (hunt + frame);
}

namespace {

void VEL_CALL CheckTrace(const char *line, void *) {
    Expect(line != nullptr, "null trace line");
    // The bounded scan stops at 1024 bytes, so an unterminated line is reported without searching
    // on for a NUL.
    Expect(::strnlen(line, 1024) < 1024, "trace line without its NUL");
}

void VEL_CALL CheckProgress(const VelProgress *p, void *) {
    Expect(p != nullptr, "null progress record");
    Expect(p->blocks >= 0, "negative block count in progress", p->blocks);
    Expect(p->bytes >= 0, "negative byte count in progress", p->bytes);
    Expect(p->stage >= 0 && p->stage <= 255, "progress stage outside a byte", p->stage);
}

} // namespace

void FreshLine(std::int32_t replyTimeout, std::int32_t retries, bool open) {
    VelClose();
    sim::Reset();
    VelSetTimeOut(replyTimeout);
    VelRetry(retries);
    VelSetTraceHook(CheckTrace, nullptr);
    VelSetProgressHook(CheckProgress, nullptr);
    if (open) {
        const VelPortSettings settings{0, 0, 0, 0, 0};
        Expect(VelOpen(&settings) == 0, "VelOpen on the simulated line failed");
    }
    // Opening the port leaves calls in the log; clearing it last means the targets examine only
    // what their own call did.
    sim::ClearLog();
}

void ArmBudget(std::uint64_t calls) {
    sim::SetCallBudget(calls);
}

CallSettings SettingsFrom(std::uint8_t byte) {
    // For example, 0x83 gives a reply timeout of 100 ms and a closed port.
    return CallSettings{ReplyTimeoutFrom(byte & 7), (byte & 0x80) == 0};
}

void StartCall(ScriptedUnit &unit, const CallSettings &settings, std::int32_t retries,
               std::uint64_t baseCalls) {
    // The reset has to precede Start(), which installs the peer and queues bytes on the line. With
    // 100 script items and a base of 20000, the budget is 26400 calls.
    FreshLine(settings.replyTimeout, retries, settings.open);
    unit.Start();
    ArmBudget(baseCalls + 64 * unit.ScriptBytes());
}

CallResult TimedCall(const char *what, const std::function<std::int32_t()> &call) {
    const std::uint64_t start = sim::Now();
    const std::int32_t result = call();
    const std::uint64_t elapsed = sim::Now() - start;
    ArmBudget(0);
    Report(what, result, elapsed);
    return CallResult{result, elapsed};
}

std::size_t HostWrites() {
    std::size_t n = 0;
    for (const sim::Call &c : sim::Log()) {
        // Attempts are counted, so a failed write adds one too.
        n += c.op == sim::Op::WriteFile ? 1 : 0;
    }
    return n;
}

int LowestFreeFd() {
    // POSIX open returns the lowest unused descriptor, and closing it at once leaves the table as
    // it was. A failed open gives -1.
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
    }
    return fd;
}

} // namespace fuzz

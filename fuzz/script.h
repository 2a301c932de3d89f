// The scripted unit of the fuzz targets: the fuzzer's bytes decide everything
// the unit sends (its bytes, their timing, line-error flags) and what becomes
// of the host's writes, and the targets check what the library makes of it.
//
// Script format. A script is a list of segments separated by END. Segment 0
// is on the line when the call begins; segment k is sent when the host's k-th
// write reaches the unit (a write that fails, or accepts no byte, sends
// nothing). Within a segment a cursor gives the arrival time of the next
// byte, counted from the moment the segment is sent:
//
//   00..EF        a byte, delivered as it is
//   F0            END: the rest waits for the host's next write
//   F1 b          the byte b (for bytes F0..FF)
//   F2 hi lo      the cursor moves on by hi*256+lo ms
//   F3 f          line-error flags f & 1F (RXOVER, OVERRUN, PARITY, FRAME,
//                 BREAK) arrive at the cursor
//   F4 p          from now on p ms between bytes (0: all at once)
//   F5 w          the host's next write: w&3 = 0 normal, 1 fails, 2 accepts
//                 only (w>>2) bytes, 3 fails one write later
//   F6 t hi lo .. a well-formed frame of type t with LEN (hi*256+lo) % 257,
//                 its data the next LEN input bytes (raw), ETX and the right BCC
//   F7 n          the last byte delivered again (n+1)*4 times: a babbling line
//   F8..FF        ignored (room for the fuzzer to mutate)
//
// A script delivers at most kMaxScriptBytes bytes in all: the simulated
// line's input queue costs time with the square of its length, and a longer
// babble only makes an input slow, not more telling (the byte bound of the
// STX hunt has tests of its own in the receiver's suite).
//
// Everything the unit delivered is mirrored in arrival order, exactly as the
// simulated line queues it, so that a target can tell whether a block the
// library accepted was ever sent whole by the unit.
#ifndef VELLINK_FUZZ_SCRIPT_H
#define VELLINK_FUZZ_SCRIPT_H

#include "frames.h"
#include "platform/platform.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace fuzz {

// The frames the unit sends and the host writes, built and found by the test
// side's own encoder (testkit/frames.h).
using testkit::Block;
using testkit::Bytes;
using testkit::Frame;
using testkit::FramesIn;

constexpr std::size_t kMaxScriptBytes = 8192;

// Reads the fuzzer's input front to back; past the end every read gives 0.
class Input {
  public:
    Input(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    bool Empty() const { return pos_ >= size_; }
    std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t U16() {
        const std::uint16_t hi = Byte();
        return static_cast<std::uint16_t>(hi << 8 | Byte());
    }
    std::int32_t I32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v = v << 8 | Byte();
        }
        return static_cast<std::int32_t>(v);
    }
    const std::uint8_t *Rest(std::size_t *size) const {
        *size = pos_ < size_ ? size_ - pos_ : 0;
        return data_ + (pos_ < size_ ? pos_ : size_);
    }

  private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

struct Item {
    std::uint64_t offset = 0; // ms after the segment is sent
    bool isByte = true;
    std::uint8_t value = 0;
    platform::DWORD flags = 0;
};

struct Segment {
    std::vector<Item> items;
    int writeMode = 0; // 0 none, 1 fail next, 2 short next, 3 fail the one after
    platform::DWORD shortCount = 0;
};

std::vector<Segment> ParseScript(const std::uint8_t *data, std::size_t size);

// The unit's error number as the library must read it, computed the way a C
// runtime with a 32-bit long would: strtol (saturating at the 32-bit range),
// then the low 16 bits widened with their sign.
std::int32_t ReferenceErrorNumber(const std::uint8_t *data, std::int32_t length);

// The unit, driven by a script. Start() installs it as the simulated line's
// peer and puts segment 0 on the line.
class ScriptedUnit {
  public:
    explicit ScriptedUnit(std::vector<Segment> segments) : segments_(std::move(segments)) {}
    // The unit of what is left of the input.
    explicit ScriptedUnit(const Input &rest);
    void Start();
    // Every byte delivered so far, in the order the line queues them.
    Bytes Stream() const;
    // The number of script bytes (all segments), for budgets.
    std::size_t ScriptBytes() const;
    std::size_t Segments() const { return segments_.size(); }

  private:
    void Send(std::size_t index);
    void OnWrite();

    std::vector<Segment> segments_;
    std::size_t next_ = 0;
    std::vector<std::pair<std::uint64_t, std::uint8_t>> mirror_;
};

// A caller's buffer with guard zones on both sides. Under AddressSanitizer
// the guards are poisoned, so a stray write traps at once with a stack trace;
// without it the guard pattern is checked afterwards.
class GuardedBuffer {
  public:
    static constexpr std::size_t kGuard = 64;
    static constexpr std::uint8_t kFill = 0xA5;
    explicit GuardedBuffer(std::size_t size);
    ~GuardedBuffer();
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;
    std::uint8_t *data() { return storage_.data() + kGuard; }
    std::size_t size() const { return size_; }
    // Aborts when a guard byte changed.
    void CheckGuards();

  private:
    std::size_t size_;
    std::vector<std::uint8_t> storage_;
};

// With VELLINK_FUZZ_VERBOSE set, prints what a call gave (to check seeds).
void Report(const char *what, long long result, std::uint64_t elapsedMs);

// Stops the process with a message: a finding.
[[noreturn]] void Fail(const char *what, long long value = 0);
void Expect(bool ok, const char *what, long long value = 0);

// Reply timeout choices: from none to longer than the drain's one second.
std::int32_t ReplyTimeoutFrom(std::uint8_t selector);

// Bounds of one send and one receive, in virtual ms, at reply timeout r.
std::uint64_t SendBoundMs(std::int64_t r);
std::uint64_t ReceiveBoundMs(std::int64_t r);
// The wait before a send after an exchange in doubt, for a copy to pass.
std::uint64_t CopyWaitBoundMs(std::int64_t r);

// A fresh simulated line with COM1 open at 9600 8N1, trace and progress
// hooks that check what they are handed, and a call budget.
void FreshLine(std::int32_t replyTimeout, std::int32_t retries, bool open);
void ArmBudget(std::uint64_t calls);

// The byte of settings that leads a call target's input: bits 0-2 choose the
// reply timeout, bit 7 leaves the port closed.
struct CallSettings {
    std::int32_t replyTimeout;
    bool open;
};
CallSettings SettingsFrom(std::uint8_t byte);

// A fresh line for the settings and retry count with the unit started on it,
// and a call budget of baseCalls plus 64 calls a script byte.
void StartCall(ScriptedUnit &unit, const CallSettings &settings, std::int32_t retries,
               std::uint64_t baseCalls);

// What one library call gave, and the virtual ms it took.
struct CallResult {
    std::int32_t result;
    std::uint64_t elapsedMs;
};
// Makes the call under the armed budget, then disarms it and reports.
CallResult TimedCall(const char *what, const std::function<std::int32_t()> &call);

// The number of WriteFile calls the library made on the line so far.
std::size_t HostWrites();

// The lowest free descriptor: a call that leaked a file moves it.
int LowestFreeFd();

} // namespace fuzz

#endif

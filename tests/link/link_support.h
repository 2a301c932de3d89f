// Helpers shared by the block-link tests: the test side's frames, a compact
// summary of the platform calls, guarded receive buffers and scripted
// units for the far end of the simulated line.
#ifndef VELLINK_TESTS_LINK_SUPPORT_H
#define VELLINK_TESTS_LINK_SUPPORT_H

#include "frames.h"
#include "link/link.h"
#include "port/port.h"
#include "sim/sim.h"
#include "support/sim_fixture.h"
#include "vellink.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

namespace linktest {

// Frames built by the test side's own encoder (not with the library's
// builder), so that a fault in the builder cannot hide itself.
using testkit::Bytes;
using testkit::Concat;
using testkit::Frame;
using testkit::Text;

// One token per platform call, so a test can state the whole sequence:
//   PT / PR    PurgeComm with PURGE_TXCLEAR / PURGE_RXCLEAR
//   Wn         WriteFile of n bytes
//   Rn         ReadFile of n bytes
//   Tms        SetCommTimeouts with a total read timeout of ms + 1 ms per byte
//   C          ClearCommError
// GetCommTimeouts (the read half of every timeout change) is left out. A call
// that failed carries a trailing '!'.
inline std::string Token(const sim::Call &c) {
    std::string t;
    switch (c.op) {
    case sim::Op::PurgeComm:
        t = c.arg == platform::PURGE_TXCLEAR   ? "PT"
            : c.arg == platform::PURGE_RXCLEAR ? "PR"
                                               : "P" + std::to_string(c.arg);
        break;
    case sim::Op::WriteFile:
        t = "W" + std::to_string(c.arg);
        break;
    case sim::Op::ReadFile:
        t = "R" + std::to_string(c.arg);
        break;
    case sim::Op::SetCommTimeouts:
        t = "T" + std::to_string(c.timeouts.ReadTotalTimeoutConstant);
        if (c.timeouts.ReadTotalTimeoutMultiplier != 1) {
            t += "*" + std::to_string(c.timeouts.ReadTotalTimeoutMultiplier);
        }
        break;
    case sim::Op::ClearCommError:
        t = "C";
        break;
    case sim::Op::GetCommTimeouts:
        return "";
    default:
        t = sim::OpName(c.op);
        break;
    }
    if (!c.ok) {
        t += "!";
    }
    return t;
}

inline std::string Ops(std::size_t from = 0) {
    std::string out;
    const auto &log = sim::Log();
    for (std::size_t i = from; i < log.size(); ++i) {
        const std::string t = Token(log[i]);
        if (t.empty()) {
            continue;
        }
        if (!out.empty()) {
            out += ' ';
        }
        out += t;
    }
    return out;
}

// The times at which each WriteFile began.
inline std::vector<std::uint64_t> WriteTimes() {
    std::vector<std::uint64_t> out;
    for (const auto &c : sim::Calls(sim::Op::WriteFile)) {
        out.push_back(c.at);
    }
    return out;
}

inline std::size_t CountOf(const std::vector<std::string> &lines, const std::string &line) {
    std::size_t n = 0;
    for (const auto &l : lines) {
        n += l == line ? 1 : 0;
    }
    return n;
}

// A receive buffer of RECEIVE_MIN bytes between two guard zones, every byte
// preset to a pattern, so that any byte the receiver writes (with a value
// other than the pattern's) can be found, inside or outside the 260.
class GuardedBuffer {
  public:
    static constexpr std::size_t kGuard = 64;
    static constexpr std::size_t kSize = RECEIVE_MIN;

    GuardedBuffer() {
        for (std::size_t i = 0; i < raw_.size(); ++i) {
            raw_[i] = Pattern(i);
        }
    }
    std::uint8_t *data() { return raw_.data() + kGuard; }
    std::uint8_t operator[](std::size_t i) const { return raw_[kGuard + i]; }
    bool FrontGuardIntact() const { return FirstChanged(0, kGuard) == kNone; }
    bool BackGuardIntact() const { return FirstChanged(kGuard + kSize, raw_.size()) == kNone; }
    // Highest position of the 260 that no longer holds the pattern, or -1.
    long HighestWritten() const {
        for (std::size_t i = kSize; i-- > 0;) {
            if (raw_[kGuard + i] != Pattern(kGuard + i)) {
                return static_cast<long>(i);
            }
        }
        return -1;
    }
    bool Untouched(std::size_t i) const { return raw_[kGuard + i] == Pattern(kGuard + i); }

  private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    static std::uint8_t Pattern(std::size_t i) {
        return static_cast<std::uint8_t>(0xA5 ^ (i * 37));
    }
    std::size_t FirstChanged(std::size_t from, std::size_t to) const {
        for (std::size_t i = from; i < to; ++i) {
            if (raw_[i] != Pattern(i)) {
                return i;
            }
        }
        return kNone;
    }
    std::vector<std::uint8_t> raw_ = std::vector<std::uint8_t>(kGuard + kSize + kGuard);
};

// What the unit does with one block the sender wrote.
enum class Answer {
    Ack,      // ACK
    Nak,      // NAK
    Silent,   // nothing at all
    Frame,    // a byte with a framing error
    Overrun,  // a byte with an over-run
    Parity,   // a byte with a parity error
    Break,    // a byte with a break (no code of its own: a timeout)
    ReadFail, // the answer read itself fails
    Stray41,  // 0x41, then more bytes
};

// Shown by name in the lists of parameterised tests.
inline void PrintTo(Answer a, std::ostream *os) {
    switch (a) {
    case Answer::Ack:
        *os << "Ack";
        break;
    case Answer::Nak:
        *os << "Nak";
        break;
    case Answer::Silent:
        *os << "Silent";
        break;
    case Answer::Frame:
        *os << "Frame";
        break;
    case Answer::Overrun:
        *os << "Overrun";
        break;
    case Answer::Parity:
        *os << "Parity";
        break;
    case Answer::Break:
        *os << "Break";
        break;
    case Answer::ReadFail:
        *os << "ReadFail";
        break;
    case Answer::Stray41:
        *os << "Stray41";
        break;
    }
}

// The far end for the sender: answers each frame written with the next
// answer of its script (Silent once the script is used up) and counts the
// sender's own NAKs.
class ScriptedUnit {
  public:
    explicit ScriptedUnit(std::deque<Answer> script) : script_(std::move(script)) {
        sim::SetPeer([this](const std::uint8_t *d, std::size_t n) { OnWrite(d, n); });
    }
    ~ScriptedUnit() { sim::SetPeer(nullptr); }
    ScriptedUnit(const ScriptedUnit &) = delete;
    ScriptedUnit &operator=(const ScriptedUnit &) = delete;

    std::vector<Bytes> frames; // every frame the sender wrote
    int ownNaks = 0;           // single NAK bytes the sender wrote
    std::size_t answered = 0;  // answers taken from the script

  private:
    void OnWrite(const std::uint8_t *d, std::size_t n) {
        if (n == 1 && d[0] == NAK) {
            ++ownNaks;
            return;
        }
        frames.emplace_back(d, d + n);
        if (script_.empty()) {
            return;
        }
        const Answer a = script_.front();
        script_.pop_front();
        ++answered;
        // One millisecond late, so that the check of line errors right after
        // the write does not take the answer's flags.
        switch (a) {
        case Answer::Ack:
            sim::Deliver({ACK}, 1);
            break;
        case Answer::Nak:
            sim::Deliver({NAK}, 1);
            break;
        case Answer::Silent:
            break;
        case Answer::Frame:
            sim::Deliver({ACK}, 1, platform::CE_FRAME);
            break;
        case Answer::Overrun:
            sim::Deliver({ACK}, 1, platform::CE_OVERRUN);
            break;
        case Answer::Parity:
            sim::Deliver({ACK}, 1, platform::CE_RXPARITY);
            break;
        case Answer::Break:
            sim::Deliver({ACK}, 1, platform::CE_BREAK);
            break;
        case Answer::ReadFail:
            sim::FailNext(sim::Op::ReadFile);
            break;
        case Answer::Stray41:
            sim::Deliver({0x41, 0x42, 0x43}, 1);
            break;
        }
    }
    std::deque<Answer> script_;
};

// A delivery of bytes to the host, relative to the moment it is made.
struct Delivery {
    Bytes bytes;
    std::uint64_t delay = 0;
    platform::DWORD flags = 0;
};
using Burst = std::vector<Delivery>;

inline void Send(const Burst &burst) {
    for (const auto &d : burst) {
        sim::Deliver(d.bytes, d.delay, d.flags);
    }
}

// The far end for the receiver: answers each NAK the receiver writes with the
// next burst of its list (nothing once the list is used up).
class ResendingUnit {
  public:
    explicit ResendingUnit(std::deque<Burst> afterNak) : afterNak_(std::move(afterNak)) {
        sim::SetPeer([this](const std::uint8_t *d, std::size_t n) { OnWrite(d, n); });
    }
    ~ResendingUnit() { sim::SetPeer(nullptr); }
    ResendingUnit(const ResendingUnit &) = delete;
    ResendingUnit &operator=(const ResendingUnit &) = delete;

    Bytes answers; // every ACK/NAK byte the receiver wrote

  private:
    void OnWrite(const std::uint8_t *d, std::size_t n) {
        answers.insert(answers.end(), d, d + n);
        if (n == 1 && d[0] == NAK && !afterNak_.empty()) {
            Send(afterNak_.front());
            afterNak_.pop_front();
        }
    }
    std::deque<Burst> afterNak_;
};

// The simulated line with COM1 open and the trace captured.
class LinkTest : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        OpenPort();
    }
};

} // namespace linktest

#endif

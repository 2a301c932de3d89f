// The emulated unit behind a line that can do one thing wrong (or two): one
// byte in one direction has a bit flipped, is lost, is held back, arrives
// with a framing error, has a stray byte appear just before it, or arrives
// twice. Everything else goes as on a clean line, in order (a byte held back
// holds back every byte behind it, as on a real wire; a stray or doubled byte
// takes a byte's time on the line, so the bytes behind it come that much
// later).
//
// Unlike velunit::SimUnit, the unit keeps its own time here: its timers (the
// NAK for a frame that stopped arriving, the wait for the host's answer) and
// the bytes on their way to it run on the simulated line's clock while the
// library waits (sim::At).
#ifndef VELLINK_TESTS_FAULT_LINE_H
#define VELLINK_TESTS_FAULT_LINE_H

#include "sim/sim.h"
#include "unit_model.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace matrix {

enum class Direction { ToUnit, ToHost };

enum class Kind {
    None,
    Flip,      // one bit of the byte flipped
    Drop,      // the byte lost
    Delay,     // the byte (and so everything behind it) arrives delayMs late
    Frame,     // the byte arrives with a framing error (towards the host only)
    LateBlock, // the unit's block number `position` starts delayMs late
    Insert,    // the byte `value` appears on the line just before the byte
    Duplicate, // the byte arrives twice
};

struct LineFault {
    Kind kind = Kind::None;
    Direction direction = Direction::ToHost;
    std::size_t position = 0; // byte number in that direction (or block number)
    int bit = 0;              // for Flip
    std::uint64_t delayMs = 0;
    std::uint8_t value = 0; // for Insert
};

class FaultLine {
  public:
    FaultLine(velunit::UnitConfig config, LineFault fault, LineFault second = LineFault{})
        : faults_{fault, second} {
        for (const LineFault &f : faults_) {
            if (f.kind == Kind::LateBlock) {
                config.lateBlock = static_cast<long>(f.position);
                config.lateByMs = f.delayMs;
            }
        }
        model_.emplace(std::move(config));
    }
    ~FaultLine() { Detach(); }
    FaultLine(const FaultLine &) = delete;
    FaultLine &operator=(const FaultLine &) = delete;

    void Attach() {
        sim::SetPeer([this](const std::uint8_t *data, std::size_t size) {
            OnWrite(data, size);
            Plan();
        });
        attached_ = true;
    }

    void Detach() {
        if (attached_) {
            sim::SetPeer(nullptr);
            *alive_ = false; // wake-ups still scheduled find nobody
            attached_ = false;
        }
    }

    velunit::UnitModel &model() { return *model_; }
    std::size_t toUnitBytes() const { return toUnitCount_; }
    std::size_t toHostBytes() const { return toHostCount_; }
    // True once every fault (but a late block) has been applied.
    bool struck() const {
        for (int i = 0; i < 2; ++i) {
            if (faults_[i].kind != Kind::None && faults_[i].kind != Kind::LateBlock &&
                !struck_[i]) {
                return false;
            }
        }
        return true;
    }
    // The piece of traffic each fault fell in: the number of the host's
    // write (towards the unit) or of the unit's output run (towards the
    // host), a frame or an answer byte each. -1 when it did not strike.
    long strickenPiece(int i) const { return struck_[i] ? piece_[i] : -1; }
    // The byte each fault struck, as it was sent.
    std::uint8_t strickenByte(int i) const { return original_[i]; }

  private:
    struct Chunk {
        std::uint64_t at;
        std::vector<std::uint8_t> bytes;
    };

    // The fault that strikes this byte, if any (the first of two at the same
    // byte; the other is then never applied).
    const LineFault *Hits(Direction direction, std::size_t position, long piece,
                          std::uint8_t byte) {
        for (int i = 0; i < 2; ++i) {
            const LineFault &f = faults_[i];
            if (struck_[i] || f.kind == Kind::None || f.kind == Kind::LateBlock ||
                f.direction != direction || f.position != position) {
                continue;
            }
            struck_[i] = true;
            piece_[i] = piece;
            original_[i] = byte;
            return &f;
        }
        return nullptr;
    }

    // The host's bytes, as the library wrote them at sim::Now().
    void OnWrite(const std::uint8_t *data, std::size_t size) {
        const std::uint64_t now = sim::Now();
        Chunk onTime{now, {}};
        std::optional<Chunk> late;
        const long piece = writes_++;
        for (std::size_t i = 0; i < size; ++i) {
            std::uint8_t b = data[i];
            if (const LineFault *f = Hits(Direction::ToUnit, toUnitCount_++, piece, b)) {
                if (f->kind == Kind::Drop) {
                    continue;
                }
                if (f->kind == Kind::Delay && !late) {
                    late = Chunk{now + f->delayMs, {}};
                }
                if (f->kind == Kind::Flip || f->kind == Kind::Frame) {
                    // The unit has no line-error flags: a damaged byte is all it sees.
                    b = static_cast<std::uint8_t>(b ^ (1u << f->bit));
                }
                if (f->kind == Kind::Insert || f->kind == Kind::Duplicate) {
                    (late ? late->bytes : onTime.bytes)
                        .push_back(f->kind == Kind::Insert ? f->value : b);
                }
            }
            (late ? late->bytes : onTime.bytes).push_back(b);
        }
        // Nothing overtakes bytes still on their way.
        if (!onTime.bytes.empty()) {
            if (toUnit_.empty()) {
                Feed(onTime.bytes);
            } else {
                onTime.at = toUnit_.back().at;
                toUnit_.push_back(std::move(onTime));
            }
        }
        if (late) {
            toUnit_.push_back(std::move(*late));
        }
    }

    void Feed(const std::vector<std::uint8_t> &bytes) {
        std::vector<velunit::Output> out;
        model_->OnHostBytes(sim::Now(), bytes.data(), bytes.size(), out);
        Send(out);
    }

    std::optional<std::uint64_t> NextWake() const {
        std::optional<std::uint64_t> next = model_->NextDeadline();
        if (!toUnit_.empty() && (!next || toUnit_.front().at < *next)) {
            next = toUnit_.front().at;
        }
        return next;
    }

    // Asks the line to wake the unit when it next has something to do. A
    // wake-up that finds nothing due does nothing.
    void Plan() {
        const std::optional<std::uint64_t> next = NextWake();
        if (!next || (planned_ && *planned_ <= *next && *planned_ > sim::Now())) {
            return;
        }
        planned_ = *next;
        std::shared_ptr<bool> alive = alive_;
        sim::At(*next, [this, alive] {
            if (*alive) {
                planned_.reset();
                Wake();
                Plan();
            }
        });
    }

    void Wake() {
        const std::uint64_t now = sim::Now();
        while (!toUnit_.empty() && toUnit_.front().at <= now) {
            const Chunk chunk = std::move(toUnit_.front());
            toUnit_.pop_front();
            Feed(chunk.bytes);
        }
        const std::optional<std::uint64_t> due = model_->NextDeadline();
        if (due && *due <= now) {
            std::vector<velunit::Output> out;
            model_->Tick(now, out);
            Send(out);
        }
    }

    // The unit's bytes onto the line: byte i of a paced run leaves at
    // delay + (i + 1) * msPerByte, and arrives then unless held back.
    void Send(const std::vector<velunit::Output> &out) {
        const std::uint64_t now = sim::Now();
        for (const velunit::Output &o : out) {
            const long piece = runs_++;
            // A byte's time on the line, at least a tick of the clock.
            const std::uint64_t slot =
                std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(o.msPerByte)));
            for (std::size_t i = 0; i < o.bytes.size(); ++i) {
                std::uint64_t at = now + o.delayMs;
                if (o.msPerByte > 0) {
                    at += static_cast<std::uint64_t>(
                        std::llround(static_cast<double>(i + 1) * o.msPerByte));
                }
                std::uint8_t b = o.bytes[i];
                platform::DWORD flags = 0;
                if (const LineFault *f = Hits(Direction::ToHost, toHostCount_++, piece, b)) {
                    switch (f->kind) {
                    case Kind::Flip:
                        b = static_cast<std::uint8_t>(b ^ (1u << f->bit));
                        break;
                    case Kind::Drop:
                        continue;
                    case Kind::Delay:
                        at += f->delayMs;
                        break;
                    case Kind::Frame:
                        flags = platform::CE_FRAME;
                        break;
                    case Kind::Insert:
                    case Kind::Duplicate:
                        at = DeliverAt(at, f->kind == Kind::Insert ? f->value : b, 0) + slot;
                        break;
                    default:
                        break;
                    }
                }
                DeliverAt(at, b, flags);
            }
        }
    }

    // Delivers one byte towards the host at `at`, or behind the last one
    // delivered if that is later; returns when it arrives.
    std::uint64_t DeliverAt(std::uint64_t at, std::uint8_t b, platform::DWORD flags) {
        if (at < toHostLast_) {
            at = toHostLast_;
        }
        toHostLast_ = at;
        sim::Deliver({b}, at - sim::Now(), flags);
        return at;
    }

    LineFault faults_[2];
    bool struck_[2] = {false, false};
    long piece_[2] = {-1, -1};
    std::uint8_t original_[2] = {0, 0};
    long writes_ = 0; // the host's writes so far
    long runs_ = 0;   // the unit's output runs so far
    std::optional<velunit::UnitModel> model_;
    std::deque<Chunk> toUnit_; // host bytes still on their way to the unit
    std::size_t toUnitCount_ = 0;
    std::size_t toHostCount_ = 0;
    std::uint64_t toHostLast_ = 0; // arrival of the latest byte towards the host
    bool attached_ = false;
    std::optional<std::uint64_t> planned_; // the earliest wake-up asked for
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace matrix

#endif

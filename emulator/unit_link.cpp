/*
 * Runs the unit's end of the line without waiting or writing itself: the caller passes in the time
 * and the host's bytes, and gets back outputs with a delay and a pace. Host bytes go through the
 * frame reader; an intact frame is answered first and then handed to the user, whose blocks are
 * queued behind the one in flight. An ACK, a NAK, a new STX or an expired timer decides what
 * becomes of that block. Whatever goes to the host passes through Emit, which applies the faults
 * and keeps outputs from overlapping. The caller has to run Tick when NextDeadline falls due, or
 * resends and timeouts do not happen.
 */
#include "unit_link.h"

#include <cmath>
#include <utility>

namespace velunit {

// The seed is copied here once, so changing it in the settings later has no effect on the damage
// and loss; the other settings are read through the reference.
UnitLink::UnitLink(const LinkConfig &config, LinkUser &user)
    : config_(config), user_(user), rng_(config.seed) {}

// ---- input ----------------------------------------------------------------

void UnitLink::OnHostBytes(std::uint64_t now, const std::uint8_t *data, std::size_t size,
                           std::vector<Output> &out) {
    // Checked before the new bytes are read and before lastHostByteAt_ moves, since either would
    // hide that the old frame had expired.
    if (reader_.InFrame() && now >= FrameDeadline()) {
        // Too late for a NAK to help: see the header.
        ++counters_.framesAbandoned;
        reader_.Reset();
        Log("host frame abandoned: " + std::to_string(now - frameStartedAt_) +
            " ms after it began, silent for " + std::to_string(now - lastHostByteAt_) + " ms");
    }
    bool purge = false;
    for (std::size_t i = 0; i < size; ++i) {
        if (purge) {
            counters_.strayBytes += size - i;
            break;
        }
        TakeByte(now, data[i], out, purge);
    }
    if (size > 0) {
        lastHostByteAt_ = now;
    }
}

// Outside a frame only STX means something, plus ACK and NAK while a block is in flight. Inside a
// frame each byte goes to the reader, so data bytes equal to ACK or NAK are not taken for answers.
void UnitLink::TakeByte(std::uint64_t now, std::uint8_t byte, std::vector<Output> &out,
                        bool &purge) {
    if (!reader_.InFrame()) {
        if (byte == kStx) {
            if (inFlight_) {
                ++counters_.lostAcks;
                Log("new frame while awaiting the answer to " + TypeName(inFlight_->type) +
                    ": taken as acknowledged");
                inFlight_.reset();
                queue_.clear();
            }
            reader_.Push(byte);
            frameStartedAt_ = now;
            return;
        }
        if (inFlight_ && (byte == kAck || byte == kNak)) {
            OnAnswerByte(now, byte, out);
            return;
        }
        ++counters_.strayBytes;
        return;
    }
    switch (reader_.Push(byte)) {
    case FrameReader::Result::Pending:
    case FrameReader::Result::Stray:
        return;
    case FrameReader::Result::Frame: {
        // A copy, so the data stays intact through the user's callback even if the reader is reset
        // meanwhile.
        const Bytes data = reader_.data();
        OnFrame(now, reader_.type(), data, out);
        return;
    }
    case FrameReader::Result::BadLength:
        Log("host frame refused: LEN " + std::to_string(reader_.length()));
        purge = true;
        break;
    case FrameReader::Result::BadEtx:
        Log("host frame refused: no ETX after the data");
        purge = true;
        break;
    case FrameReader::Result::BadBcc:
        // No purge here: length and ETX were right, so the next byte is at a frame boundary and
        // may start a new frame.
        Log("host frame refused: check character");
        break;
    }
    ++counters_.framesRefused;
    if (!silent_) {
        Answer(now, kNak, out);
    }
}

void UnitLink::OnAnswerByte(std::uint64_t now, std::uint8_t byte, std::vector<Output> &out) {
    if (byte == kAck) {
        ++counters_.acksReceived;
        Log("host> ACK");
        Delivered(now, out);
        return;
    }
    ++counters_.naksReceived;
    // startsAt belongs to the latest send, so a NAK that arrives while a resend is still waiting
    // to go out counts as early too.
    if (static_cast<double>(now) < inFlight_->startsAt) {
        ++counters_.earlyNaks;
        if (config_.earlyNak == EarlyNak::Ignore) {
            Log("host> NAK before " + TypeName(inFlight_->type) + " went out: ignored");
            return;
        }
    }
    // With nakResends at 2, the first and second NAK resend the block and the third gives it up.
    if (inFlight_->naks < config_.nakResends) {
        ++inFlight_->naks;
        ++counters_.nakResends;
        Log("host> NAK: resend " + std::to_string(inFlight_->naks));
        SendFrame(now, config_.turnaroundMs, out);
        return;
    }
    ++counters_.blocksGivenUp;
    Log("host> NAK: " + TypeName(inFlight_->type) + " given up");
    // Cleared before the callback, so the user finds the link idle.
    Forget();
    user_.OnExchangeLost();
}

void UnitLink::OnFrame(std::uint64_t now, std::uint8_t type, const Bytes &data,
                       std::vector<Output> &out) {
    ++counters_.framesReceived;
    received_.push_back({now, type, data});
    Log("host> " + Describe(type, data));
    // With silentAfter at 3, frames 1 to 3 are treated as usual; the fourth is still counted and
    // recorded but gets no answer. Nothing resets silent_, not even HostGone.
    if (config_.silentAfter >= 0 &&
        counters_.framesReceived > static_cast<std::uint64_t>(config_.silentAfter)) {
        if (!silent_) {
            Log("silent from now on");
        }
        silent_ = true;
    }
    if (silent_) {
        return;
    }
    // A negative nakFirst is taken as 0; cast directly to unsigned it would become a huge count
    // and refuse every frame.
    if (deliberateNaks_ < static_cast<std::uint64_t>(config_.nakFirst < 0 ? 0 : config_.nakFirst)) {
        ++deliberateNaks_;
        ++counters_.framesRefused;
        Answer(now, kNak, out);
        return;
    }
    // The ACK must be emitted before the user is called: it occupies the line, so the user's
    // answer is scheduled behind it.
    Answer(now, kAck, out);
    user_.OnFrame(now, type, data, out);
}

// ---- sending --------------------------------------------------------------

void UnitLink::Send(std::uint64_t now, Block block, std::vector<Output> &out) {
    queue_.push_back(std::move(block));
    if (!inFlight_) {
        SendNext(now, out);
    }
}

void UnitLink::SendRaw(std::uint64_t now, const Bytes &bytes, std::vector<Output> &out) {
    Log("unit> raw reply of " + std::to_string(bytes.size()) + " bytes");
    Emit(now, config_.turnaroundMs, bytes, out);
}

void UnitLink::SendNext(std::uint64_t now, std::vector<Output> &out) {
    if (queue_.empty()) {
        return;
    }
    const Block block = std::move(queue_.front());
    queue_.pop_front();
    InFlight f;
    f.type = block.type;
    f.frame = EncodeFrame(block.type, block.data);
    inFlight_ = std::move(f);
    std::uint64_t delay = config_.turnaroundMs;
    // blocksSent still holds the number of blocks sent before this one, so it equals this block's
    // number counted from 0. Resends go straight to SendFrame and are not delayed again.
    if (config_.lateBlock >= 0 &&
        counters_.blocksSent == static_cast<std::uint64_t>(config_.lateBlock)) {
        delay += config_.lateByMs;
        Log("unit> the next block is late by " + std::to_string(config_.lateByMs) + " ms");
    }
    ++counters_.blocksSent;
    Log("unit> " + Describe(block.type, block.data));
    SendFrame(now, delay, out);
}

void UnitLink::SendFrame(std::uint64_t now, std::uint64_t delayMs, std::vector<Output> &out) {
    // Emit takes the bytes by value, so faults damage only that copy and a resend starts from the
    // intact frame. The wait runs from the last byte, rounded up: an end at 104.2 with a 2000 ms
    // timeout gives 2105.
    const double end = Emit(now, delayMs, inFlight_->frame, out, &inFlight_->startsAt);
    inFlight_->deadline = static_cast<std::uint64_t>(std::ceil(end)) + config_.ackTimeoutMs;
}

void UnitLink::Answer(std::uint64_t now, std::uint8_t byte, std::vector<Output> &out) {
    if (byte == kNak) {
        ++counters_.naksSent;
    }
    Log(byte == kAck ? "unit> ACK" : "unit> NAK");
    Emit(now, config_.ackDelayMs, {byte}, out);
}

double UnitLink::Emit(std::uint64_t now, std::uint64_t delayMs, Bytes bytes,
                      std::vector<Output> &out, double *startsAt) {
    double start = static_cast<double>(now + delayMs);
    if (lineFreeAt_ > start) {
        // Rounded up to a whole millisecond so that converting it to delayMs cannot overlap the
        // previous output. Ten bytes at 1.05 ms sent from 100 end at 110.5; an output due at 105
        // then starts at 111.
        start = std::ceil(lineFreeAt_);
    }
    if (startsAt != nullptr) {
        *startsAt = start;
    }
    if (silent_) {
        counters_.bytesSilenced += bytes.size();
        return start;
    }
    Bytes sent;
    sent.reserve(bytes.size());
    for (std::uint8_t b : bytes) {
        // The loss is drawn first, and a lost byte gets no damage draw. This order is part of what
        // a seed reproduces.
        if (Chance(config_.dropRate)) {
            ++counters_.bytesDropped;
            continue;
        }
        if (Chance(config_.corruptRate)) {
            ++counters_.bytesCorrupted;
            b = static_cast<std::uint8_t>(b ^ (1u << (rng_ % 8)));
        }
        sent.push_back(b);
    }
    if (sent.empty()) {
        return start;
    }
    // Lost bytes take no line time, as only the bytes left are counted.
    lineFreeAt_ = start + static_cast<double>(sent.size()) * config_.msPerByte;
    out.push_back({std::move(sent), static_cast<std::uint64_t>(start) - now, config_.msPerByte});
    return lineFreeAt_;
}

// Unlike Forget, keeps the queue, so the next block follows at once.
void UnitLink::Delivered(std::uint64_t now, std::vector<Output> &out) {
    inFlight_.reset();
    SendNext(now, out);
}

void UnitLink::Forget() {
    inFlight_.reset();
    queue_.clear();
}

void UnitLink::HostGone() {
    reader_.Reset();
    Forget();
    Log("host gone");
}

// ---- timers ---------------------------------------------------------------

void UnitLink::Tick(std::uint64_t now, std::vector<Output> &out) {
    if (reader_.InFrame() && now >= FrameDeadline()) {
        ++counters_.framesAbandoned;
        reader_.Reset();
        Log("host frame abandoned: incomplete " + std::to_string(now - frameStartedAt_) +
            " ms after it began");
        if (!silent_) {
            Answer(now, kNak, out);
        }
    }
    if (inFlight_ && now >= inFlight_->deadline) {
        // With timeoutResends at 0 the first expiry already takes the block as delivered.
        if (inFlight_->timeouts < config_.timeoutResends) {
            ++inFlight_->timeouts;
            ++counters_.timeoutResends;
            Log("no answer from the host: resend");
            SendFrame(now, 0, out);
        } else {
            ++counters_.blocksGivenUp;
            Log("no answer from the host: " + TypeName(inFlight_->type) + " taken as delivered");
            Delivered(now, out);
        }
    }
}

std::optional<std::uint64_t> UnitLink::NextDeadline() const {
    std::optional<std::uint64_t> next;
    if (reader_.InFrame()) {
        next = FrameDeadline();
    }
    if (inFlight_ && (!next || inFlight_->deadline < *next)) {
        next = inFlight_->deadline;
    }
    return next;
}

// ---- helpers --------------------------------------------------------------

std::uint64_t UnitLink::FrameDeadline() const {
    const std::uint64_t silence = lastHostByteAt_ + config_.frameTimeoutMs;
    // Until the header is in, the frame may be as long as any.
    const std::size_t size = reader_.frameSize() != 0 ? reader_.frameSize() : kMaxData + 6;
    // A 20-byte frame at 1 ms per byte with a 1000 ms timeout, begun at 5000, ends at 6020 at the
    // latest, even if its last byte came at 5030 and silence alone would allow 6030.
    const std::uint64_t whole =
        frameStartedAt_ +
        static_cast<std::uint64_t>(std::ceil(static_cast<double>(size) * config_.msPerByte)) +
        config_.frameTimeoutMs;
    return whole < silence ? whole : silence;
}

bool UnitLink::Chance(double rate) {
    // Returns without a draw, so a fault that is switched off does not shift the sequence for the
    // other.
    if (rate <= 0) {
        return false;
    }
    // splitmix64: the same sequence for a seed on every platform.
    rng_ += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = rng_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    // The top 53 bits, which a double holds exactly, scaled by 2^-53 to the range from 0 up to but
    // not including 1; a rate of 1 therefore always hits.
    return static_cast<double>(z >> 11) * (1.0 / 9007199254740992.0) < rate;
}

void UnitLink::Log(const std::string &line) const {
    if (config_.log) {
        config_.log(line);
    }
}

} // namespace velunit

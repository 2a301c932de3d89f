// The emulated unit's link: its end of the block protocol, below its
// commands as the library's link is below its command layer. It takes host
// frames out of the byte stream and answers them with ACK or NAK, hands each
// intact frame up to the commands (a LinkUser), sends the blocks they answer
// with one at a time, each resent or given up as the host's answers say, and
// puts on the line the faults it is configured with: damaged and lost bytes,
// deliberate NAKs, silence, a late block.
//
// - Host frames are taken from the stream byte by byte, across calls; bytes
//   outside a frame are dropped. An intact frame is answered with ACK; a LEN
//   above 256, a missing ETX or a wrong check character with NAK. After a
//   refused header or ETX the rest of that call's bytes is dropped too, so the
//   tail of a broken frame cannot pass for a new one.
// - A frame that stops arriving is abandoned after frameTimeoutMs of silence
//   and answered with NAK when Tick() runs at its deadline. So is a frame still
//   incomplete frameTimeoutMs after it could have been complete (its STX plus
//   its size at msPerByte), even while bytes keep coming: a LEN
//   damaged into a larger one would otherwise have the unit take the host's
//   later frames, its NAKs and its resends (all written well within the
//   silence) as the rest of the data, and answer none of them until the
//   bogus length is filled; 256 bytes of a host that resends a short command
//   every few hundred milliseconds take many seconds. When the unit only
//   learns of it from the next host bytes (the simulated line runs the model
//   only on writes), the stale part is dropped without a NAK: the host has
//   given up its wait by then and would take the NAK for its next frame.
// - After sending a block the unit waits for the host's answer. NAK: the same
//   frame again, up to nakResends times; the NAK after that abandons the block
//   and the exchange it belonged to (the host's receiver gives up after its
//   third NAK). No answer within ackTimeoutMs after the block's last byte
//   (fired by Tick): the frame again, up to timeoutResends times (default 0);
//   after that the block counts as delivered and the next queued block goes
//   out. A host that is reading answers every block, with NAK when it is
//   damaged or missing, so its silence means that its ACK was lost or that it
//   has stopped reading; a resend then only leaves a stale block in its input
//   (or, at the end of a download, a block it takes for the last status).
//   A NAK that comes before the block's first byte has left the unit cannot
//   be about that block (the host gave up waiting and NAKed its silence):
//   earlyNak says whether such a NAK still queues a resend behind the block
//   (EarlyNak::Resend, the default) or is ignored (EarlyNak::Ignore).
//   STX instead of an answer: the
//   host has moved on, so its ACK was lost on the way; the block counts as
//   acknowledged (Counters::lostAcks), anything still queued is dropped, and
//   the new frame is read.
#ifndef VELUNIT_UNIT_LINK_H
#define VELUNIT_UNIT_LINK_H

#include "frame_codec.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velunit {

// A block the unit sends: its type and data.
struct Block {
    std::uint8_t type = 0;
    Bytes data;
};

// What the unit does with a NAK that arrives before the block it would answer
// has begun to go out.
enum class EarlyNak {
    Resend, // queue the block once more, as for any NAK
    Ignore, // drop it: it cannot be about a block the host has not seen
};

// The link's settings: its timing and the faults it puts on the line.
struct LinkConfig {
    // ---- timing (ms) ----
    std::uint64_t ackDelayMs = 0;      // before each ACK or NAK the unit writes
    std::uint64_t turnaroundMs = 0;    // between a frame and the unit's answer block
    double msPerByte = 0;              // output pacing: the line's time per byte
    std::uint64_t ackTimeoutMs = 2000; // wait for the host's answer to a block
    // Silence, or time beyond the frame's own on the line, that abandons a
    // half-received frame.
    std::uint64_t frameTimeoutMs = 1000;
    int nakResends = 2;     // resends of one block after NAKs
    int timeoutResends = 0; // resends of one block after silence
    EarlyNak earlyNak = EarlyNak::Resend;

    // ---- faults ----
    int nakFirst = 0;       // NAK the first k intact frames instead of taking them
    double corruptRate = 0; // chance per host-bound byte of being damaged (one bit flipped)
    double dropRate = 0;    // chance per host-bound byte of being lost
    std::uint64_t seed = 1; // of the damage and loss above
    long silentAfter = -1;  // after this many intact frames, send nothing more (-1: never)
    // The first send of the unit's block number lateBlock (counting from 0, in
    // the order of first sends) starts lateByMs after its turnaround (-1: none).
    long lateBlock = -1;
    std::uint64_t lateByMs = 0;

    // Receives one line per event on the line (frames both ways, answers,
    // resends), for a program's log. Empty: no log.
    std::function<void(const std::string &)> log;
};

struct Output {
    Bytes bytes;
    std::uint64_t delayMs = 0; // from the `now` of the call to the first byte
    double msPerByte = 0;      // pacing of the bytes; 0: all at once
};

struct Counters {
    std::uint64_t framesReceived = 0;  // intact host frames
    std::uint64_t framesRefused = 0;   // host frames answered with NAK
    std::uint64_t framesAbandoned = 0; // half-received host frames given up
    std::uint64_t strayBytes = 0;      // host bytes outside any frame and any answer
    std::uint64_t blocksSent = 0;      // unit blocks, first sends
    std::uint64_t acksReceived = 0;
    std::uint64_t naksReceived = 0;
    std::uint64_t nakResends = 0;
    std::uint64_t timeoutResends = 0;
    std::uint64_t lostAcks = 0;      // blocks taken as acknowledged by a new frame
    std::uint64_t blocksGivenUp = 0; // blocks abandoned after NAKs or left after silence
    std::uint64_t bytesCorrupted = 0;
    std::uint64_t bytesDropped = 0;
    std::uint64_t bytesSilenced = 0; // not sent because the unit has gone silent
    std::uint64_t naksSent = 0;      // for refused, abandoned or deliberately NAKed frames
    std::uint64_t earlyNaks = 0;     // NAKs that came before their block began to go out
};

// One intact frame as the unit took it.
struct HostFrame {
    std::uint64_t at;
    std::uint8_t type;
    Bytes data;
};

// The layer above the link: the unit's commands.
class LinkUser {
  public:
    // An intact host frame, already acknowledged. The answers go out through
    // UnitLink::Send and UnitLink::SendRaw, into `out`.
    virtual void OnFrame(std::uint64_t now, std::uint8_t type, const Bytes &data,
                         std::vector<Output> &out) = 0;
    // The link gave up a block after the host's NAKs: the exchange it belonged
    // to (an answer or a download under way) is over.
    virtual void OnExchangeLost() = 0;

  protected:
    ~LinkUser() = default;
};

class UnitLink {
  public:
    // Both are the caller's and outlive the link; the settings are read at
    // each use, so they may change between calls.
    UnitLink(const LinkConfig &config, LinkUser &user);

    void OnHostBytes(std::uint64_t nowMs, const std::uint8_t *data, std::size_t size,
                     std::vector<Output> &out);
    // Runs the timers that are due at nowMs.
    void Tick(std::uint64_t nowMs, std::vector<Output> &out);
    // When Tick() has something to do next, if anything.
    std::optional<std::uint64_t> NextDeadline() const;
    // The host closed the line: the frame being read and the blocks being
    // sent are forgotten.
    void HostGone();

    // Queues a block; it goes out when the ones before it are answered.
    void Send(std::uint64_t now, Block block, std::vector<Output> &out);
    // Writes bytes as they are, unframed, after the turnaround: nothing waits
    // for an answer to them.
    void SendRaw(std::uint64_t now, const Bytes &bytes, std::vector<Output> &out);
    // Drops the block awaiting its answer and the queued ones.
    void Forget();

    const Counters &counters() const { return counters_; }
    // Every intact host frame, in order.
    const std::vector<HostFrame> &received() const { return received_; }

  private:
    struct InFlight {
        Bytes frame;
        std::uint8_t type = 0;
        int naks = 0;
        int timeouts = 0;
        std::uint64_t deadline = 0;
        double startsAt = 0; // when the latest send's first byte leaves the unit
    };

    void TakeByte(std::uint64_t now, std::uint8_t byte, std::vector<Output> &out, bool &purge);
    void OnFrame(std::uint64_t now, std::uint8_t type, const Bytes &data, std::vector<Output> &out);
    void OnAnswerByte(std::uint64_t now, std::uint8_t byte, std::vector<Output> &out);

    void SendNext(std::uint64_t now, std::vector<Output> &out);
    void SendFrame(std::uint64_t now, std::uint64_t delayMs, std::vector<Output> &out);
    // Returns when the last byte leaves the unit (after faults and pacing);
    // *startsAt, when given, receives when the first one does.
    double Emit(std::uint64_t now, std::uint64_t delayMs, Bytes bytes, std::vector<Output> &out,
                double *startsAt = nullptr);
    void Answer(std::uint64_t now, std::uint8_t byte, std::vector<Output> &out);
    void Delivered(std::uint64_t now, std::vector<Output> &out);

    // When the frame being read is abandoned (by silence or by its length).
    std::uint64_t FrameDeadline() const;
    bool Chance(double rate);
    void Log(const std::string &line) const;

    const LinkConfig &config_;
    LinkUser &user_;
    Counters counters_;
    FrameReader reader_;
    std::uint64_t lastHostByteAt_ = 0;
    std::uint64_t frameStartedAt_ = 0; // the STX of the frame being read
    std::optional<InFlight> inFlight_;
    std::deque<Block> queue_;
    double lineFreeAt_ = 0;
    bool silent_ = false;
    std::uint64_t deliberateNaks_ = 0;
    std::uint64_t rng_ = 0;
    std::vector<HostFrame> received_;
};

} // namespace velunit

#endif

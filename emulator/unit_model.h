// The emulated unit: takes the bytes the host writes and produces what the
// unit sends back, with the time at which each piece leaves the unit.
//
// It is driven from outside, so the same model runs on the simulated line (a
// virtual clock) and on a pseudo-terminal (a real one):
//
//   UnitModel unit(config);
//   std::vector<Output> out;
//   unit.OnHostBytes(now, bytes, size, out); // host wrote something
//   unit.Tick(now, out);                     // at unit.NextDeadline()
//
// Each Output is a run of bytes that starts delayMs after the `now` of the
// call and goes at msPerByte (0: all at once). Times are milliseconds on the
// caller's clock, which must not go back. (Any finer unit works as well when
// the caller gives the config's times in it too: velunit runs the model in
// microseconds.)
//
// The link, as the unit keeps it:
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
//
// The unit's commands (the text of SND_CMD_LAST / SND_CMD_QUERY blocks):
//
//   RST                     RCV_CMD_OK; forgets any answer or download under way
//   EVENT?                  the event table (synthetic.h), in data blocks
//   DAT? start,count,step   count trace points of 2 bytes (synthetic.h), in
//                           data blocks; count 0 to kMaxPoints
//   DWNLD                   RCV_CMD_OK; the blocks that follow are a file
//   MED n, SVF n            RCV_CMD_OK (n a decimal number, 0 or more)
//   SAV name                RCV_CMD_OK; the measurement file is kept as name
//   FRD? name               the file kept as name: data blocks whose data are
//                           its size (4 bytes, big-endian), then its bytes
//
// A data answer goes in blocks of 256 bytes: RCV_DATA_CONTINUE for each but
// the last, RCV_DATA_LAST for the last (an empty answer is one empty
// RCV_DATA_LAST); each SND_CMD_NEXT is answered with the next block. A query
// must come as SND_CMD_QUERY and a plain command as SND_CMD_LAST.
//
// A download: after DWNLD, SND_CMD_CONTINUE blocks and a final SND_CMD_LAST
// are the file (the first block starts with the file's size, 4 bytes,
// big-endian; all bits set means unknown). Each is answered RCV_CMD_OK; after
// the last one come the blocks of downloadEnd (by default RCV_STATUS 1, 2, 3),
// each sent when the previous one is acknowledged. A size that does not match
// the bytes received is refused with kErrSizeMismatch (unless
// checkDownloadSize is off: then the file is kept as received). A query or SND_CMD_NEXT
// ends the download mode; a plain command there is the file's last block.
//
// Refusals are RCV_CMD_ERROR blocks holding the error number in decimal ASCII.
#ifndef VELUNIT_UNIT_MODEL_H
#define VELUNIT_UNIT_MODEL_H

#include "frame_codec.h"
#include "synthetic.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velunit {

// The unit's error numbers.
enum UnitError : int {
    kErrUnknownCommand = 1, // no such command
    kErrBadArgument = 2,    // missing, extra or malformed arguments
    kErrWrongType = 3,      // a query sent as a plain command, or the reverse
    kErrNoSuchFile = 4,     // FRD? of a name that was never saved
    kErrNothingPending = 5, // SND_CMD_NEXT with no answer under way
    kErrNotDownloading = 6, // a file block outside a download
    kErrSizeMismatch = 7,   // the download's size field disagrees with its bytes
    kErrBadBlockType = 8,   // a block type the unit does not take
    kErrStoreFailed = 9,    // the downloaded file could not be written to storeDir
};

constexpr std::int64_t kMaxPoints = 1 << 20;

// A block the unit sends: its type and data.
struct Block {
    std::uint8_t type = 0;
    Bytes data;
};

// A scripted answer for one command, in place of the unit's own.
struct Reply {
    enum class Kind {
        Error, // RCV_CMD_ERROR with `error` in decimal
        Block, // the block `block`, sent and resent like any answer
        Raw,   // `raw` written as it is, after the ACK: no frame, no wait
    };
    Kind kind = Kind::Error;
    long long error = 0;
    Block block;
    Bytes raw;

    static Reply ErrorNumber(long long number) { return {Kind::Error, number, {}, {}}; }
    static Reply WithBlock(std::uint8_t type, Bytes data) {
        return {Kind::Block, 0, {type, std::move(data)}, {}};
    }
    static Reply RawBytes(Bytes bytes) { return {Kind::Raw, 0, {}, std::move(bytes)}; }
};

// What the unit does with a NAK that arrives before the block it would answer
// has begun to go out.
enum class EarlyNak {
    Resend, // queue the block once more, as for any NAK
    Ignore, // drop it: it cannot be about a block the host has not seen
};

struct UnitConfig {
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

    // ---- content ----
    // The measurement file that SAV keeps; none: MeasurementFile(fibre, points).
    std::optional<Bytes> measurementFile;
    Fibre fibre;                           // the synthetic fibre: its events, length, changes
    std::int64_t measurementPoints = 2000; // points in the synthetic file
    // What follows the answer to a download's last block.
    std::vector<Block> downloadEnd = {{10, {1}}, {10, {2}}, {10, {3}}};
    // When set, each downloaded file is also written there as download-NNN.bin.
    std::string storeDir;
    bool checkDownloadSize = true; // refuse a download whose size field disagrees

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
    // Scripted answers, keyed by the whole command text or by its first word
    // ("FRD?"); the whole text wins.
    std::map<std::string, Reply> replies;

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

class UnitModel {
  public:
    explicit UnitModel(UnitConfig config = {});

    void OnHostBytes(std::uint64_t nowMs, const std::uint8_t *data, std::size_t size,
                     std::vector<Output> &out);
    // Runs the timers that are due at nowMs.
    void Tick(std::uint64_t nowMs, std::vector<Output> &out);
    // When Tick() has something to do next, if anything.
    std::optional<std::uint64_t> NextDeadline() const;
    // The host closed the line: forget the exchange under way (frame being
    // read, block awaiting its answer, answer and download in progress).
    void HostGone();

    const Counters &counters() const { return counters_; }
    // Every intact host frame, in order.
    const std::vector<HostFrame> &received() const { return received_; }
    // The files received by downloads (without their size field), in order.
    const std::vector<Bytes> &downloads() const { return downloads_; }
    // The measurement file SAV keeps.
    const Bytes &measurementFile() const { return measurement_; }
    // The files kept by SAV, by name.
    const std::map<std::string, Bytes> &savedFiles() const { return saved_; }
    // The settings may be changed between calls (a test turning a fault on).
    UnitConfig &config() { return config_; }

  private:
    friend struct Commands;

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
    void OnCommand(std::uint64_t now, std::uint8_t type, const std::string &text,
                   std::vector<Output> &out);
    void OnFileBlock(std::uint64_t now, std::uint8_t type, const Bytes &data,
                     std::vector<Output> &out);
    void OnAnswerByte(std::uint64_t now, std::uint8_t byte, std::vector<Output> &out);

    // Answers.
    void AnswerOk(std::uint64_t now, std::vector<Output> &out);
    void AnswerError(std::uint64_t now, long long number, std::vector<Output> &out);
    void AnswerData(std::uint64_t now, const Bytes &data, std::vector<Output> &out);
    void AnswerReply(std::uint64_t now, const Reply &reply, std::vector<Output> &out);
    void Queue(std::uint64_t now, Block block, std::vector<Output> &out);

    // Sending.
    void SendNext(std::uint64_t now, std::vector<Output> &out);
    void SendFrame(std::uint64_t now, std::uint64_t delayMs, std::vector<Output> &out);
    // Returns when the last byte leaves the unit (after faults and pacing);
    // *startsAt, when given, receives when the first one does.
    double Emit(std::uint64_t now, std::uint64_t delayMs, Bytes bytes, std::vector<Output> &out,
                double *startsAt = nullptr);
    void Answer(std::uint64_t now, std::uint8_t byte, std::vector<Output> &out);
    void Delivered(std::uint64_t now, std::vector<Output> &out);
    void ForgetExchange();

    bool Chance(double rate);
    void Log(const std::string &line) const;

    UnitConfig config_;
    Counters counters_;
    FrameReader reader_;
    std::uint64_t lastHostByteAt_ = 0;
    std::uint64_t frameStartedAt_ = 0; // the STX of the frame being read
    // When the frame being read is abandoned (by silence or by its length).
    std::uint64_t FrameDeadline() const;
    std::optional<InFlight> inFlight_;
    std::deque<Block> queue_;
    double lineFreeAt_ = 0;
    bool silent_ = false;
    std::uint64_t deliberateNaks_ = 0;
    std::uint64_t rng_ = 0;

    // A data answer under way: its blocks, and the next one to send.
    std::vector<Block> answer_;
    std::size_t answerNext_ = 0;

    // A download under way.
    bool downloading_ = false;
    bool haveSizeField_ = false;
    std::uint32_t sizeField_ = 0;
    Bytes file_;

    Bytes measurement_;
    std::map<std::string, Bytes> saved_;
    std::vector<Bytes> downloads_;
    std::vector<HostFrame> received_;
};

} // namespace velunit

#endif

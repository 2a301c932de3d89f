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
// The model is two layers, as the library is: the link (unit_link.h: frames,
// ACK and NAK, resends, timers and the faults on the line) and above it the
// unit's commands, here. The link hands up each intact frame; the commands
// answer through it.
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
#include "unit_link.h"

#include <cstddef>
#include <cstdint>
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

// Everything the unit is: its link's timing and faults, and what its
// commands answer.
struct UnitConfig : LinkConfig {
    // The measurement file that SAV keeps; none: MeasurementFile(fibre, points).
    std::optional<Bytes> measurementFile;
    Fibre fibre;                           // the synthetic fibre: its events, length, changes
    std::int64_t measurementPoints = 2000; // points in the synthetic file
    // What follows the answer to a download's last block.
    std::vector<Block> downloadEnd = {{10, {1}}, {10, {2}}, {10, {3}}};
    // When set, each downloaded file is also written there as download-NNN.bin.
    std::string storeDir;
    bool checkDownloadSize = true; // refuse a download whose size field disagrees
    // Scripted answers, keyed by the whole command text or by its first word
    // ("FRD?"); the whole text wins.
    std::map<std::string, Reply> replies;
};

class UnitModel final : private LinkUser {
  public:
    explicit UnitModel(UnitConfig config = {});
    // The link keeps a reference to the model's settings and to the model.
    UnitModel(const UnitModel &) = delete;
    UnitModel &operator=(const UnitModel &) = delete;

    void OnHostBytes(std::uint64_t nowMs, const std::uint8_t *data, std::size_t size,
                     std::vector<Output> &out) {
        link_.OnHostBytes(nowMs, data, size, out);
    }
    // Runs the timers that are due at nowMs.
    void Tick(std::uint64_t nowMs, std::vector<Output> &out) { link_.Tick(nowMs, out); }
    // When Tick() has something to do next, if anything.
    std::optional<std::uint64_t> NextDeadline() const { return link_.NextDeadline(); }
    // The host closed the line: forget the exchange under way (frame being
    // read, block awaiting its answer, answer and download in progress).
    void HostGone();

    const Counters &counters() const { return link_.counters(); }
    // Every intact host frame, in order.
    const std::vector<HostFrame> &received() const { return link_.received(); }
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

    // From the link.
    void OnFrame(std::uint64_t now, std::uint8_t type, const Bytes &data,
                 std::vector<Output> &out) override;
    void OnExchangeLost() override;

    void OnCommand(std::uint64_t now, std::uint8_t type, const std::string &text,
                   std::vector<Output> &out);
    void OnFileBlock(std::uint64_t now, std::uint8_t type, const Bytes &data,
                     std::vector<Output> &out);

    // Answers.
    void AnswerOk(std::uint64_t now, std::vector<Output> &out);
    void AnswerError(std::uint64_t now, long long number, std::vector<Output> &out);
    void AnswerData(std::uint64_t now, const Bytes &data, std::vector<Output> &out);
    void AnswerReply(std::uint64_t now, const Reply &reply, std::vector<Output> &out);
    // Ends the exchange under way: the link's blocks, and the answer or
    // download the commands were in.
    void ForgetExchange();
    void Log(const std::string &line) const;

    UnitConfig config_;
    UnitLink link_;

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
};

} // namespace velunit

#endif

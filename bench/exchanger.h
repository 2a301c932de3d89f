// The minimal exchanger: the host's side of the same exchanges as the
// library's transfers, written for the fewest system calls and nothing else.
// It reads the line with blocking reads of whatever has arrived, and writes
// each answer byte together with the frame that follows it in one write. It
// knows only the path where everything goes right: a NAK, a bad frame or an
// unexpected block ends the transfer with an error. Whatever a host does on
// the same line can be no faster than this, so the ratio of the library's
// time to its time is the library's own cost.
#ifndef VELLINK_BENCH_EXCHANGER_H
#define VELLINK_BENCH_EXCHANGER_H

#include "wire.h"

#include <cstdint>
#include <string>

namespace bench {

class MinimalHost {
  public:
    // Opens the device (raw, blocking) at one of kBaudRates: a unit paced
    // at its own speed garbles what a host at another speed sends, as a real
    // line does. ok() tells whether that worked.
    MinimalHost(const std::string &device, long baud);
    ~MinimalHost();
    MinimalHost(const MinimalHost &) = delete;
    MinimalHost &operator=(const MinimalHost &) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string &error() const { return error_; }
    const WireCount &count() const { return count_; }

    // The four transfers, as the library makes them. Each returns false
    // (with error()) when the exchange did not go as planned; the payload
    // lands in the argument.
    bool FileRead(Bytes &file);
    bool WaveData(long first, long second, long third, Bytes &data);
    bool EventData(Bytes &data);
    bool Download(const Bytes &file);

  private:
    bool Write(const Bytes &bytes);
    bool Need(std::size_t n); // until n unread bytes are in
    bool TakeAck();
    bool TakeFrame(Block &block);
    // The unit's ACK of a host frame and its answer block.
    bool TakeAnswer(Block &block);
    // Sends a frame (after the ACK of the previous block, when pending) and
    // takes the answer.
    bool Exchange(const Bytes &frame, Block &answer);
    // A query and the data blocks that answer it, each further block asked
    // for with SND_CMD_NEXT; skip bytes of the first block are not payload.
    bool Query(const std::string &text, std::size_t skip, Bytes &data);
    bool Fail(const std::string &what);

    int fd_ = -1;
    std::string error_;
    WireCount count_;
    Bytes in_;
    std::size_t pos_ = 0;
    bool ackPending_ = false; // the last block taken still wants its ACK
};

} // namespace bench

#endif

// What the line benchmarks share: frames as bytes, the line's time per byte,
// the count of an exchange's bytes on the wire, and the protocol's limit
// that follows from it.
#ifndef VELLINK_BENCH_WIRE_H
#define VELLINK_BENCH_WIRE_H

#include "frames.h"

#include <cstddef>
#include <cstdint>

namespace bench {

// Frames as bytes: the test side's own encoder (testkit/frames.h), apart from
// the library's and from the emulated unit's.
using testkit::Block;
using testkit::Bytes;
using testkit::Frame;
using testkit::kAck;
using testkit::kStx;
using testkit::Text;

// The speeds the library's port settings name by their index.
constexpr long kBaudRates[] = {9600, 19200, 38400, 57600, 115200};

// The index of a speed in kBaudRates, or -1 for another speed.
int BaudIndex(long baud);

// Bits a byte takes on the line: a start bit, 8 data bits, the parity bit if
// any, one or two stop bits.
int BitsPerByte(bool parity, bool twoStopBits);

// Everything that crossed the line in one transfer, counted by whoever
// played the host's side.
struct WireCount {
    std::uint64_t hostBytes = 0; // frames and answer bytes from the host
    std::uint64_t unitBytes = 0; // frames and answer bytes from the unit
    // Blocks of the unit that answer a host frame: the unit's ACK goes out
    // first, during its turnaround.
    std::uint64_t answerBlocks = 0;
    // Blocks the unit sends after the host's ACK of its previous block (the
    // status reports at the end of a download): a turnaround of their own.
    std::uint64_t followBlocks = 0;
};

// The least time the exchange can take: every byte in both directions at the
// line's byte rate, one after the other (the protocol never has both sides
// talking at once), plus the unit's turnaround before each of its blocks. The
// unit sends its ACK as soon as a frame is in and starts its answer block
// turnaround milliseconds after the frame; the ACK's own time is inside the
// turnaround when the turnaround is the longer of the two.
double ProtocolLimitSeconds(const WireCount &count, double msPerByte, double turnaroundMs);

} // namespace bench

#endif

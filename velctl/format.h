// Output helpers of velctl: hex dumps, byte counts, and the reassembly of a
// multi-block answer from the caller's buffer.
#ifndef VELCTL_FORMAT_H
#define VELCTL_FORMAT_H

#include <cstdint>
#include <string>
#include <vector>

namespace velctl {

// The classic dump: offset, 16 bytes in hex (two groups of 8), printable
// ASCII; one line each, every line ending in '\n'. Empty data give "".
std::string HexDump(const std::uint8_t *data, std::size_t size);

// True when the bytes read as text: printable ASCII, tabs and line ends,
// and not empty.
bool IsText(const std::uint8_t *data, std::size_t size);

// "512 B", "12.3 KiB", "4.0 MiB".
std::string HumanBytes(std::int64_t bytes);

// A duration for people: "0.07 s", "12.3 s", "4 min 05 s", "1 h 02 min".
std::string Duration(double seconds);

// The answer of a multi-block read as the unit sent it. The library places
// block n at offset n * 256 of the buffer when it fits whole within the
// capacity and drops it otherwise; blocks before the last may be short, which
// leaves gaps. Given the length of every block (learned from the progress
// hook), this joins the placed blocks without the gaps. *dropped tells
// whether any block with data did not fit.
std::vector<std::uint8_t> JoinBlocks(const std::uint8_t *buffer, std::int64_t capacity,
                                     const std::vector<std::int32_t> &lengths, bool *dropped);

} // namespace velctl

#endif

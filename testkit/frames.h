// The test side's own frames: the block protocol's frames built and taken
// apart from the wire format alone, for the tests, the benchmarks and the
// fuzz targets alike.
//
//   STX | LEN high | LEN low | type | LEN data bytes | ETX | BCC
//
// LEN counts the data bytes (big-endian, at most 256 in a well-formed frame);
// BCC is the XOR of every byte from LEN high through ETX. Nothing is escaped.
//
// Why a room of its own (testkit/): the tests (tests/), the benchmarks'
// minimal host (bench/) and the fuzz targets (fuzz/) all need one encoder,
// and nothing outside tests/ includes anything from tests/, so it lives
// beside the three rather than in one of them. It is written apart from the
// library's frame builder and receiver, so that a fault there cannot hide
// itself by agreeing with itself, and apart from the emulated unit's codec
// (emulator/frame_codec.h), which is the independent peer the library is
// checked against. Header-only, so that each user compiles it with its own
// flags (the fuzz targets with their instrumentation).
#ifndef VELLINK_TESTKIT_FRAMES_H
#define VELLINK_TESTKIT_FRAMES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

using Bytes = std::vector<std::uint8_t>;

// The protocol's control bytes, as they appear on the line.
enum : std::uint8_t { kStx = 0x02, kEtx = 0x03, kAck = 0x06, kNak = 0x15 };

// The most data bytes a well-formed frame carries.
constexpr std::size_t kMaxFrameData = 256;

inline Bytes Text(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

inline Bytes Concat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The frame of one block. A data field longer than kMaxFrameData is framed
// as given (LEN then tells the truth), which a test needs to provoke a
// refusal.
inline Bytes Frame(std::uint8_t type, const std::uint8_t *data, std::size_t size) {
    // Byte by byte: a copy of the data field into the vector is taken for an
    // access out of bounds by GCC 12 at -O3, wherever it is inlined.
    Bytes f;
    f.reserve(size + 6);
    f.push_back(kStx);
    f.push_back(static_cast<std::uint8_t>(size >> 8));
    f.push_back(static_cast<std::uint8_t>(size & 0xFF));
    f.push_back(type);
    for (std::size_t i = 0; i < size; ++i) {
        f.push_back(data[i]);
    }
    f.push_back(kEtx);
    std::uint8_t bcc = 0;
    for (std::size_t i = 1; i < f.size(); ++i) {
        bcc ^= f[i];
    }
    f.push_back(bcc);
    return f;
}

inline Bytes Frame(std::uint8_t type, const Bytes &data) {
    return Frame(type, data.data(), data.size());
}

// One block as a frame carried it.
struct Block {
    std::uint8_t type = 0;
    Bytes data;
};

// The size of the well-formed frame (STX, LEN at most kMaxFrameData, ETX in
// its place, the right BCC) that starts at `bytes`, with `block` set to what
// it carries; 0, and `block` untouched, when none starts there.
inline std::size_t FrameAt(const std::uint8_t *bytes, std::size_t size, Block *block) {
    if (size < 6 || bytes[0] != kStx) {
        return 0;
    }
    const std::size_t len = static_cast<std::size_t>(bytes[1]) << 8 | bytes[2];
    if (len > kMaxFrameData || size < len + 6 || bytes[len + 4] != kEtx) {
        return 0;
    }
    std::uint8_t bcc = 0;
    for (std::size_t i = 1; i < len + 5; ++i) {
        bcc ^= bytes[i];
    }
    if (bcc != bytes[len + 5]) {
        return 0;
    }
    block->type = bytes[3];
    block->data.assign(bytes + 4, bytes + 4 + len);
    return len + 6;
}

// Every well-formed frame that starts at any position of the stream,
// overlapping ones included (a frame inside another's data counts too).
inline std::vector<Block> FramesIn(const Bytes &stream) {
    std::vector<Block> blocks;
    Block block;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        if (FrameAt(stream.data() + i, stream.size() - i, &block) != 0) {
            blocks.push_back(block);
        }
    }
    return blocks;
}

} // namespace testkit

#endif

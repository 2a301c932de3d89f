// The frame on the wire:
//   STX | LEN high | LEN low | type | data (LEN bytes) | ETX | BCC
// BCC is the XOR of LEN high through ETX. The data field is transparent: its
// end is found by LEN alone.
#include "link/link.h"

#include <cstring>

std::int32_t VelCalcBcc(std::uint8_t *result, const std::int32_t *count,
                        const std::uint8_t *bytes) {
    std::uint8_t bcc = 0;
    for (std::int32_t i = 0; i < *count; ++i) {
        bcc = static_cast<std::uint8_t>(bcc ^ bytes[i]);
    }
    *result = bcc;
    return 0;
}

std::int32_t VelBuildFrame(std::uint8_t *frame, std::int32_t type, std::int32_t length,
                           const void *data) {
    if (length < 0 || length > MAX_DATA) {
        return -1;
    }
    frame[0] = STX;
    frame[1] = static_cast<std::uint8_t>((length >> 8) & 0xFF);
    frame[2] = static_cast<std::uint8_t>(length & 0xFF);
    frame[3] = static_cast<std::uint8_t>(type & 0xFF);
    if (length > 0) {
        std::memcpy(frame + 4, data, static_cast<std::size_t>(length));
    }
    frame[4 + length] = ETX;
    const std::int32_t covered = length + 4;
    VelCalcBcc(&frame[5 + length], &covered, frame + 1);
    return length + FRAME_OVERHEAD;
}

bool VelFrameBccMatches(const std::uint8_t *header, std::int32_t length, std::uint8_t bcc) {
    std::uint8_t computed = 0;
    const std::int32_t covered = length + 4;
    VelCalcBcc(&computed, &covered, header);
    return computed == bcc;
}

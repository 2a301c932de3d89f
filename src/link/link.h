// The block link: frame format, raw read, block receiver and block sender.
#ifndef VELLINK_LINK_H
#define VELLINK_LINK_H

#include <cstdint>

// Control bytes.
constexpr std::uint8_t STX = 0x02;
constexpr std::uint8_t ETX = 0x03;
constexpr std::uint8_t ACK = 0x06;
constexpr std::uint8_t NAK = 0x15;

constexpr std::int16_t ERR_FAIL_CODE = -1; // ERR_FAIL of vellink.h

constexpr std::int32_t MAX_DATA = 256;             // data bytes per block
constexpr std::int32_t FRAME_OVERHEAD = 6;         // STX, LEN high, LEN low, type, ETX, BCC
constexpr std::int32_t FRAME_BUFFER = 300;         // the sender's frame buffer
constexpr std::int32_t RECEIVE_MIN = MAX_DATA + 4; // least buffer for VelReceiveData

// XOR of count bytes into *result (0 for a count of 0 or less). Returns 0.
std::int32_t VelCalcBcc(std::uint8_t *result, const std::int32_t *count, const std::uint8_t *bytes);

// Builds the frame of one block into frame (FRAME_BUFFER bytes) and returns its
// length, or -1 when length lies outside 0..MAX_DATA (frame is then untouched).
std::int32_t VelBuildFrame(std::uint8_t *frame, std::int32_t type, std::int32_t length,
                           const void *data);

// True when bcc matches the check character of a received frame whose bytes
// from LEN high through ETX (length + 4 of them) are at header.
bool VelFrameBccMatches(const std::uint8_t *header, std::int32_t length, std::uint8_t bcc);

// What the raw read and the receiver's handlers return once the operation has
// been cancelled: nothing is answered or resent after it.
constexpr std::int16_t CANCELLED = ERR_FAIL_CODE;

// The raw read: exactly *count bytes into buffer, with line-error
// classification. Returns DONE, TIMEOUT, ERR_OVERRUN, ERR_PARITY, ERR_FRAME,
// or CANCELLED (before or after the read) once VelCancel has taken effect.
std::int16_t VelReadBytes(const std::int32_t *count, void *buffer);

// Receiver states, in the order of the handler table.
enum : std::int32_t {
    WAIT_STX = 0,
    WAIT_LEN = 1,
    WAIT_DATA = 2,
    WAIT_ETX = 3,
    WAIT_BCC = 4,
    WAIT_ERR = 5,
};

using VelHandler = std::int16_t (*)(std::int32_t *state, std::int32_t *type, std::int32_t *length,
                                    std::uint8_t *buffer);

std::int16_t VelWaitStx(std::int32_t *state, std::int32_t *type, std::int32_t *length,
                        std::uint8_t *buffer);
std::int16_t VelWaitLen(std::int32_t *state, std::int32_t *type, std::int32_t *length,
                        std::uint8_t *buffer);
std::int16_t VelWaitData(std::int32_t *state, std::int32_t *type, std::int32_t *length,
                         std::uint8_t *buffer);
std::int16_t VelWaitEtx(std::int32_t *state, std::int32_t *type, std::int32_t *length,
                        std::uint8_t *buffer);
std::int16_t VelWaitBcc(std::int32_t *state, std::int32_t *type, std::int32_t *length,
                        std::uint8_t *buffer);
std::int16_t VelWaitErr(std::int32_t *state, std::int32_t *type, std::int32_t *length,
                        std::uint8_t *buffer);

extern const VelHandler VelHandlerTable[6];

#endif

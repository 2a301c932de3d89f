// The block link: frame format, raw read, block receiver and block sender.
#ifndef VELLINK_LINK_H
#define VELLINK_LINK_H

#include "port/port.h"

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

// Set by every VelSendData and VelReceiveData call that returns DONE but
// cannot vouch that the unit took part in the exchange exactly once, and
// cleared by every other call of either:
// - the sender: an answer read failed (nothing came in time, or a line error)
//   and the frame went out again, or the call ended with our own NAK. The
//   unit may have taken the frame and lost only its ACK: it then acts on the
//   frame twice (the frame has no sequence number), or the frame may still be
//   on its way.
// - the receiver: before the block came, it answered a silent line with NAK,
//   or it wrote two NAKs without a whole frame read (after a timeout, a line
//   error, a refused LEN or a wrong ETX). A unit that was only slow may take
//   a NAK for its block and send the block once more after it, and a NAK may
//   have gone out while the rest of a frame was still arriving, the second
//   against that rest: each NAK can bring a copy, one may still be coming.
//   (A NAK answered by one resend is the protocol's own recovery.)
// A plain command is not judged by it; an operation of several blocks must
// not ask for the next one after it (the next block could be a copy, or one
// too far).
inline constexpr VelPortValue<bool, &VelSessionState::LinkInDoubt> LinkInDoubt{};

// Set with LinkInDoubt, and by a receive that fails after the same NAKs: a
// copy of a block, or a second answer, may still be on its way. The next
// VelSendData lets the line fall silent first (for the reply timeout, at
// most VEL_DRAIN_LIMIT_MS), so that the copy is not taken for the answer to
// the new frame; it then clears the flag.
inline constexpr VelPortValue<bool, &VelSessionState::CopyMayFollow> CopyMayFollow{};

// Sends one block; true when the block sender reported it delivered.
bool VelSendBlock(std::int32_t type, std::int32_t length, const void *data);

// Writes bytes to the port as every send does: the unsent output and the
// unread input are discarded first, the line errors are checked after the
// write (tagged tag). A failed write is traced with failTrace, its unsent
// output discarded, and gives ERR_WRITE; otherwise DONE.
std::int32_t VelWriteFresh(const void *bytes, std::int32_t count, const char *tag,
                           const char *failTrace);

// Set once VelCancel has taken effect: a frame written before the cancel may
// still bring its ACK and its answer block. The next VelSendData lets the
// line fall silent first, for the quiet window (VelQuietWindowMs): the unit
// answers within the turnaround it has shown, so the reply timeout's whole
// length is not needed. Cleared by that send.
inline constexpr VelPortValue<bool, &VelSessionState::CancelLeftLine> CancelLeftLine{};

// The longest times this session has seen the unit take to answer: from the
// end of a frame's write to its ACK or NAK (LongestAnswerMs), and from the
// ACK of a send to the first byte of the answer block that follows it
// (LongestBlockMs); -1 while none has been seen. Cleared by VelClose (a new
// line, perhaps a new unit).
inline constexpr VelPortValue<std::int64_t, &VelSessionState::LongestAnswerMs> LongestAnswerMs{};
inline constexpr VelPortValue<std::int64_t, &VelSessionState::LongestBlockMs> LongestBlockMs{};

// Set by VelSendData once its frame has been written at least once, cleared
// as it starts: after a failure, whether the unit can have seen the frame.
inline constexpr VelPortValue<bool, &VelSessionState::FrameWentOut> FrameWentOut{};

// How long a line must stay silent before the library takes it that the
// unit has nothing more to send: twice the longer of the two turnarounds
// above, plus 20 ms, at least VEL_QUIET_FLOOR_MS; never more than the reply
// timeout plus 100 ms (at most VEL_DRAIN_LIMIT_MS plus 100 ms), the wait
// used after an exchange in doubt, and that whole wait while no answer block
// has been seen (an ACK alone says nothing of how late a block may come).
std::int32_t VelQuietWindowMs();

// Notes in *longest a turnaround that began at `since` (platform::MonotonicMs)
// and ended now.
void VelNoteTurnaround(std::uint64_t since, std::int64_t *longest);

// Set by a VelSendData that returned DONE, with the moment it did; the next
// receive, when its block's STX comes before any NAK of its own, notes the
// time since as a turnaround, and clears it.
inline constexpr VelPortValue<bool, &VelSessionState::TurnaroundPending> TurnaroundPending{};
inline constexpr VelPortValue<std::uint64_t, &VelSessionState::TurnaroundSince> TurnaroundSince{};
constexpr std::int32_t VEL_QUIET_FLOOR_MS = 100;

// Receiver states, in the order of the handler table.
enum : std::int32_t {
    WAIT_STX = 0,
    WAIT_LEN = 1,
    WAIT_DATA = 2,
    WAIT_ETX = 3,
    WAIT_BCC = 4,
    WAIT_ERR = 5,
};

// A receiver state's handler (receiver.cpp): reads what its state waits for
// and moves *state on; one signature for all six.
using VelHandlerFunction = std::int16_t(std::int32_t *state, std::int32_t *type,
                                        std::int32_t *length, std::uint8_t *buffer);
using VelHandler = VelHandlerFunction *;

VelHandlerFunction VelWaitStx, VelWaitLen, VelWaitData, VelWaitEtx, VelWaitBcc, VelWaitErr;

extern const VelHandler VelHandlerTable[6];

#endif

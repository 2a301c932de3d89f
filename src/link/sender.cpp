// The block sender: one block out, the unit's ACK/NAK in, resends as needed.
#include "link/link.h"
#include "port/port.h"

#include "vellink.h"

#include <cstdio>

using namespace platform;

namespace {

// Twice a turnaround plus a margin, at least the floor, at most `most`.
std::uint64_t WindowFor(std::int64_t turnaround, std::uint64_t most) {
    std::uint64_t window = 2 * static_cast<std::uint64_t>(turnaround) + 20;
    if (window < static_cast<std::uint64_t>(VEL_QUIET_FLOOR_MS)) {
        window = VEL_QUIET_FLOOR_MS;
    }
    return window < most ? window : most;
}

} // namespace

std::int32_t VelQuietWindowMs() {
    // The reply timeout as the port's read timeout takes it, unsigned: a
    // negative one is a very long wait, so the longest quiet is asked.
    const std::uint32_t reply = static_cast<std::uint32_t>(ReplyTimeout);
    const std::uint32_t limit = VEL_DRAIN_LIMIT_MS;
    const std::uint64_t most = static_cast<std::uint64_t>(reply < limit ? reply : limit) + 100;
    if (LongestBlockMs < 0) {
        return static_cast<std::int32_t>(most);
    }
    const std::int64_t longest =
        LongestBlockMs > LongestAnswerMs ? LongestBlockMs : LongestAnswerMs;
    return static_cast<std::int32_t>(WindowFor(longest, most));
}

void VelNoteTurnaround(std::uint64_t since, std::int64_t *longest) {
    const std::uint64_t took = platform::MonotonicMs(PortHandle) - since;
    const std::int64_t ms = took > 0xFFFFFFFFull ? 0xFFFFFFFFll : static_cast<std::int64_t>(took);
    if (ms > *longest) {
        *longest = ms;
    }
}

namespace {

constexpr std::int32_t RESEND = 1; // from the helpers: write the same frame again
// From ListenAfterNak: something other than the unit's NAK alone followed;
// the unit may have taken the frame, and the call ends in doubt.
constexpr std::int32_t NAK_IN_DOUBT = 2;

// After a NAK and before the resend: a unit that refused the frame says
// nothing more until the frame comes again, so the line is listened to for
// twice the longest time the unit has taken to answer a frame (this NAK's
// included) and a margin, at least VEL_QUIET_FLOOR_MS, at most the reply
// timeout. Silence, or a second NAK,
// means the NAK was the unit's: resend. An ACK means the NAK was noise on
// the line and the unit took the frame: a resend would have it act twice
// (the frame has no sequence number). Should the ACK be the noise instead,
// the unit, which refused the frame, sends nothing, and the next read fails.
// Anything else leaves the exchange in doubt.
std::int32_t ListenAfterNak() {
    const std::uint32_t reply = static_cast<std::uint32_t>(ReplyTimeout);
    const std::int32_t listen = static_cast<std::int32_t>(WindowFor(LongestAnswerMs, reply));
    std::uint8_t next = 0;
    ReadLength = 1;
    VelSetReadTimeout(listen);
    const std::int16_t ret = VelReadBytes(ReadLength.Address(), &next);
    if (ret == CANCELLED) {
        return ERR_FAIL;
    }
    if (ret == TIMEOUT || (ret == DONE && next == NAK)) {
        return RESEND;
    }
    if (ret == DONE && next == ACK) {
        VelTrace("VelSendData() ACK after NAK: taken as delivered");
        return DONE;
    }
    VelTrace("VelSendData() NAK followed by other bytes: in doubt");
    platform::PurgeComm(PortHandle, PURGE_RXCLEAR);
    return NAK_IN_DOUBT;
}

// Judges the unit's one-byte answer.
std::int32_t VelCheckAck(std::uint8_t answer, std::int16_t *nakCount) {
    if (answer == ACK) {
        return DONE;
    }
    char text[100];
    if (answer == NAK) {
        ++*nakCount;
        if (*nakCount == 3) {
            VelTrace("VelSendData() NAK 3");
            return ERR_SND_NAK3;
        }
        std::snprintf(text, sizeof text, "VelSendData() NAK RCV SAISOU=%d", *nakCount);
        VelTrace(text);
        return RESEND;
    }
    // Neither ACK nor NAK: taken as delivered, and whatever else came is dropped.
    std::snprintf(text, sizeof text, "VelSendData() NOT ACK/NAK DATA=%02x",
                  static_cast<unsigned>(static_cast<int>(static_cast<signed char>(answer))));
    VelTrace(text);
    platform::PurgeComm(PortHandle, PURGE_RXCLEAR);
    return DONE;
}

// Writes the sender's own NAK after a second failed answer read.
void WriteOwnNak(const char *tag) {
    if (VelCancelled()) {
        return;
    }
    const std::uint8_t nak = NAK;
    DWORD written = 0;
    platform::WriteFile(PortHandle, &nak, 1, &written, nullptr);
    VelCheckWriteError(tag);
}

// Drops what arrives until the line has been silent for quietMs; continuous
// traffic ends it after VEL_DRAIN_LIMIT_MS, with limitTrace. False when the
// operation was cancelled meanwhile.
bool DrainUntilQuiet(std::int32_t quietMs, const char *limitTrace) {
    const std::uint64_t start = platform::MonotonicMs(PortHandle);
    for (;;) {
        std::uint8_t discard = 0;
        platform::PurgeComm(PortHandle, PURGE_RXCLEAR);
        ReadLength = 1;
        VelSetReadTimeout(quietMs);
        const std::int16_t ret = VelReadBytes(ReadLength.Address(), &discard);
        if (ret == CANCELLED) {
            return false;
        }
        if (ret == TIMEOUT) {
            return true;
        }
        if (platform::MonotonicMs(PortHandle) - start >=
            static_cast<std::uint64_t>(VEL_DRAIN_LIMIT_MS)) {
            VelTrace(limitTrace);
            return true;
        }
    }
}

// Drains a busy line until it has been silent for about a second (or for at
// most VEL_DRAIN_LIMIT_MS of continuous traffic), then decides on a resend.
std::int32_t VelKaraYomi(std::int32_t *failures) {
    if (!DrainUntilQuiet(1000, "karayomi limit: line still busy")) {
        return ERR_FAIL;
    }
    if (*failures < 1) {
        ++*failures;
        VelTrace("karayomi End ... ACK Error ga 'Saisou' de sukuwareruka?");
        return RESEND;
    }
    VelTrace("karayomi End ... ACK Error ga 'NAK' de sukuwareruka?");
    WriteOwnNak(" VelKaraYomi ");
    return DONE;
}

// Before a new frame: when a copy of an earlier block or a second answer may
// still be coming (CopyMayFollow), waits until the line has been silent for
// the reply timeout, dropping what arrives. Without block numbers such a copy
// would pass for the answer to the new frame. False on a cancel.
//
// After a cancel alone (CancelLeftLine) the quiet window is enough: what may
// come is the unit's answer to a frame it took in the ordinary way, and it
// starts within the turnaround the unit has shown.
bool LetCopiesPass() {
    if (!CopyMayFollow && !CancelLeftLine) {
        return true;
    }
    std::int32_t quiet = VelQuietWindowMs();
    if (CopyMayFollow) {
        // The reply timeout as the port's read timeout takes it, unsigned: a
        // negative one is a very long wait, so the quiet asked is the longest.
        const std::uint32_t reply = static_cast<std::uint32_t>(ReplyTimeout);
        const std::uint32_t limit = VEL_DRAIN_LIMIT_MS;
        quiet = static_cast<std::int32_t>(reply < limit ? reply : limit) + 100;
    }
    CopyMayFollow = false;
    CancelLeftLine = false;
    return DrainUntilQuiet(quiet, "copies limit: line still busy");
}

// Handles an answer read that failed: one resend per call, then our own NAK.
std::int32_t VelAckErr(std::int16_t readResult, std::int32_t type, std::int32_t *failures) {
    if (type == SND_CMD_CONTINUE) {
        VelTrace("VelSendData() SND_CMD_CONTINUE ERROR");
    } else if (type == SND_CMD_LAST) {
        VelTrace("VelSendData() SND_CMD_LAST ERROR");
    }
    if (readResult != TIMEOUT) {
        return VelKaraYomi(failures);
    }
    if (*failures < 1) {
        ++*failures;
        VelTrace("VelSendData()..ACK Error ga 'Saisou' de sukuwareruka?");
        return RESEND;
    }
    VelTrace("VelSendData()..ACK Error ga 'NAK' de sukuwareruka?");
    WriteOwnNak(" VelAckErr ");
    return DONE;
}

} // namespace

std::int32_t VelWriteFresh(const void *bytes, std::int32_t count, const char *tag,
                           const char *failTrace) {
    platform::PurgeComm(PortHandle, PURGE_TXCLEAR);
    platform::PurgeComm(PortHandle, PURGE_RXCLEAR);
    DWORD written = 0;
    const BOOL ok =
        platform::WriteFile(PortHandle, bytes, static_cast<DWORD>(count), &written, nullptr);
    VelCheckWriteError(tag);
    if (!ok) {
        VelTrace(failTrace);
        platform::PurgeComm(PortHandle, PURGE_TXCLEAR);
        return ERR_WRITE;
    }
    return DONE;
}

std::int32_t bound::SendData(const std::int32_t *type, const std::int32_t *length,
                             const void *data) {
    const VelOperation operation;
    if (type == nullptr || length == nullptr || (data == nullptr && *length > 0)) {
        return ERR_FAIL;
    }
    std::uint8_t frame[FRAME_BUFFER];
    const std::int32_t frameLength = VelBuildFrame(frame, *type, *length, data);
    if (frameLength < 0) {
        return ERR_FAIL;
    }
    NakCount = 0;
    LinkInDoubt = false;
    FrameWentOut = false;
    TurnaroundPending = false;
    if (!LetCopiesPass()) {
        return ERR_FAIL;
    }
    std::int16_t nakCount = 0;
    std::int32_t failures = 0;
    bool nakDoubt = false;
    for (;;) {
        if (VelCancelled()) {
            return ERR_FAIL;
        }
        FrameWentOut = true;
        if (VelWriteFresh(frame, frameLength, " VelSendData ", "VelSendData() WriteFile Error") !=
            DONE) {
            return ERR_WRITE;
        }
        std::uint8_t answer = 0;
        ReadLength = 1;
        VelSetReadTimeout(ReplyTimeout);
        const std::uint64_t sent = platform::MonotonicMs(PortHandle);
        const std::int16_t ret = VelReadBytes(ReadLength.Address(), &answer);
        if (ret == CANCELLED) {
            return ERR_FAIL;
        }
        if (ret == DONE) {
            VelNoteTurnaround(sent, LongestAnswerMs.Address());
        }
        std::int32_t verdict =
            ret == DONE ? VelCheckAck(answer, &nakCount) : VelAckErr(ret, *type, &failures);
        if (verdict == RESEND && ret == DONE && answer == NAK) {
            verdict = ListenAfterNak();
            if (verdict == NAK_IN_DOUBT) {
                nakDoubt = true;
                verdict = DONE;
            }
        }
        if (verdict != RESEND) {
            // After a failed answer read the unit may have taken the frame once
            // already: the resend (or our NAK) leaves it unknown how often.
            LinkInDoubt = verdict == DONE && (failures > 0 || nakDoubt);
            CopyMayFollow = CopyMayFollow || LinkInDoubt;
            if (verdict == DONE) {
                // The unit's answer block starts within its turnaround.
                TurnaroundPending = true;
                TurnaroundSince = platform::MonotonicMs(PortHandle);
            }
            return verdict;
        }
    }
}

std::int32_t bound::SendString(const std::int32_t *length, const void *data) {
    const VelOperation operation;
    if (length == nullptr || *length < 0 || (data == nullptr && *length > 0) || VelCancelled()) {
        return ERR_FAIL;
    }
    return VelWriteFresh(data, *length, " VelSendString ", "VelSendData() WriteFile Error");
}

bool VelSendBlock(std::int32_t type, std::int32_t length, const void *data) {
    // Fresh variables for every block: the pair the receiver just filled in
    // must never be framed by mistake.
    const std::int32_t sendType = type;
    const std::int32_t sendLength = length;
    return bound::SendData(&sendType, &sendLength, data) == DONE;
}

extern "C" VEL_API std::int32_t VEL_CALL VelSendData(const std::int32_t *type,
                                                     const std::int32_t *length, const void *data) {
    const VelCall call;
    return call.Bound() ? bound::SendData(type, length, data) : call.Refusal();
}

extern "C" VEL_API std::int32_t VEL_CALL VelSendString(const std::int32_t *length,
                                                       const void *data) {
    const VelCall call;
    return call.Bound() ? bound::SendString(length, data) : call.Refusal();
}

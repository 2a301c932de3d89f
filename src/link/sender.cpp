// The block sender: one block out, the unit's ACK/NAK in, resends as needed.
#include "link/link.h"
#include "port/port.h"

#include "vellink.h"

#include <cstdio>

using namespace platform;

namespace {

constexpr std::int32_t RESEND = 1; // from the helpers: write the same frame again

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
bool LetCopiesPass() {
    if (!CopyMayFollow) {
        return true;
    }
    CopyMayFollow = false;
    // The reply timeout as the port's read timeout takes it, unsigned: a
    // negative one is a very long wait, so the quiet asked is the longest.
    const std::uint32_t reply = static_cast<std::uint32_t>(ReplyTimeout);
    const std::uint32_t limit = VEL_DRAIN_LIMIT_MS;
    const std::int32_t quiet = static_cast<std::int32_t>(reply < limit ? reply : limit) + 100;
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
    if (!LetCopiesPass()) {
        return ERR_FAIL;
    }
    std::int16_t nakCount = 0;
    std::int32_t failures = 0;
    for (;;) {
        if (VelCancelled()) {
            return ERR_FAIL;
        }
        if (VelWriteFresh(frame, frameLength, " VelSendData ", "VelSendData() WriteFile Error") !=
            DONE) {
            return ERR_WRITE;
        }
        std::uint8_t answer = 0;
        ReadLength = 1;
        VelSetReadTimeout(ReplyTimeout);
        const std::int16_t ret = VelReadBytes(ReadLength.Address(), &answer);
        if (ret == CANCELLED) {
            return ERR_FAIL;
        }
        const std::int32_t verdict =
            ret == DONE ? VelCheckAck(answer, &nakCount) : VelAckErr(ret, *type, &failures);
        if (verdict != RESEND) {
            // After a failed answer read the unit may have taken the frame once
            // already: the resend (or our NAK) leaves it unknown how often.
            LinkInDoubt = verdict == DONE && failures > 0;
            CopyMayFollow = CopyMayFollow || LinkInDoubt;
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

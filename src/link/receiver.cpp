// The block receiver: a six-state machine that takes one block off the line,
// checks it, and answers it with ACK or NAK.
#include "link/link.h"
#include "port/port.h"

#include "vellink.h"

#include <cstdio>
#include <cstring>

using namespace platform;

const VelHandler VelHandlerTable[6] = {VelWaitStx, VelWaitLen, VelWaitData,
                                       VelWaitEtx, VelWaitBcc, VelWaitErr};

namespace {

// One hunt for STX runs from the entry to WAIT_STX until STX arrives. It is
// bounded in bytes and in time so that a line that keeps babbling (or
// dribbles garbage just inside the read timeout) cannot hold the caller.
// The hunt's values are the session's (HuntActive, HuntStart, HuntDropped),
// as are the two that judge the NAKs of the receive in progress:
// NakedSilence, this receive has answered a silent line (no byte at all
// within the reply timeout) with NAK; BlindNaks, the NAKs of this receive
// written from WAIT_ERR, without a whole frame read (a timeout, a line
// error, a refused LEN, a wrong ETX): the rest of that frame may still have
// been on its way.

bool HuntExhausted() {
    const VelSessionState &s = VelPort();
    if (s.HuntDropped >= VEL_HUNT_LIMIT_BYTES) {
        return true;
    }
    // The reply timeout as the reads take it: unsigned.
    const std::uint64_t reply = static_cast<std::uint32_t>(ReplyTimeout);
    const std::uint64_t limit = reply + VEL_HUNT_EXTRA_MS;
    return platform::MonotonicMs(s.PortHandle) - s.HuntStart >= limit;
}

// Writes one ACK or NAK byte; the count written is 0 unless the write says otherwise.
BOOL WriteAnswer(std::uint8_t byte, DWORD *written) {
    *written = 0;
    return platform::WriteFile(PortHandle, &byte, 1, written, nullptr);
}

} // namespace

std::int16_t VelWaitStx(std::int32_t *state, std::int32_t *, std::int32_t *, std::uint8_t *buffer) {
    VelSessionState &s = VelPort();
    if (!s.HuntActive) {
        s.HuntActive = true;
        s.HuntStart = platform::MonotonicMs(s.PortHandle);
        s.HuntDropped = 0;
    }
    VelSetReadTimeout(ReplyTimeout);
    ReadLength = 1;
    const std::int16_t ret = VelReadBytes(ReadLength.Address(), buffer);
    if (ret == CANCELLED) {
        s.HuntActive = false;
        return CANCELLED;
    }
    switch (ret) {
    case TIMEOUT:
        s.HuntActive = false;
        VelTrace("STX ret is TIMEOUT");
        if (s.HuntDropped == 0) {
            s.NakedSilence = true;
        }
        return TIMEOUT;
    case DONE:
        if (buffer[0] == STX) {
            s.HuntActive = false;
            *state = WAIT_LEN;
            return 0;
        }
        ++s.HuntDropped;
        if (HuntExhausted()) {
            char text[100];
            std::snprintf(text, sizeof text, "STX hunt given up (DROPPED=%ld)",
                          static_cast<long>(s.HuntDropped));
            VelTrace(text);
            s.HuntActive = false;
            return TIMEOUT;
        }
        return 0;
    case ERR_FRAME:
        s.HuntActive = false;
        return ERR_FRAME;
    default: // over-run or parity error
        s.HuntActive = false;
        VelTrace(" STX ret isn't DONE");
        *state = WAIT_ERR;
        return 0;
    }
}

std::int16_t VelWaitLen(std::int32_t *state, std::int32_t *type, std::int32_t *length,
                        std::uint8_t *buffer) {
    ReadLength = 3;
    const std::int16_t ret = VelReadBytes(ReadLength.Address(), buffer);
    if (ret == CANCELLED) {
        return CANCELLED;
    }
    switch (ret) {
    case TIMEOUT:
        VelTrace("LEN ret is TIMEOUT");
        return TIMEOUT;
    case DONE: {
        const std::int32_t len = buffer[0] * 256 + buffer[1];
        *length = len;
        if (len <= MAX_DATA) {
            *type = static_cast<signed char>(buffer[2]);
            *state = len > 0 ? WAIT_DATA : WAIT_ETX;
            return 0;
        }
        VelTrace(" LEN datalength ->");
        char text[32];
        std::snprintf(text, sizeof text, "%ld", static_cast<long>(len));
        VelTrace(text);
        *state = WAIT_ERR;
        return 0;
    }
    case ERR_FRAME:
        return ERR_FRAME;
    default:
        *state = WAIT_ERR;
        return 0;
    }
}

std::int16_t VelWaitData(std::int32_t *state, std::int32_t *, std::int32_t *length,
                         std::uint8_t *buffer) {
    const std::int32_t piece = 256;
    std::uint8_t staging[500];
    std::int32_t remaining = *length;
    std::int32_t offset = 0;
    while (remaining > 0) {
        std::int32_t count = remaining >= piece ? piece : remaining;
        const std::int16_t ret = VelReadBytes(&count, staging + offset);
        if (ret == CANCELLED) {
            return CANCELLED;
        }
        if (ret != DONE) {
            VelTrace("VelWaitData() ERROR");
            *state = WAIT_ERR;
            return ret;
        }
        remaining -= count;
        offset += count;
    }
    std::memcpy(buffer + 3, staging, static_cast<std::size_t>(*length));
    *state = WAIT_ETX;
    return 0;
}

std::int16_t VelWaitEtx(std::int32_t *state, std::int32_t *, std::int32_t *length,
                        std::uint8_t *buffer) {
    std::uint8_t etx = 0;
    ReadLength = 1;
    const std::int16_t ret = VelReadBytes(ReadLength.Address(), &etx);
    if (ret == CANCELLED) {
        return CANCELLED;
    }
    buffer[*length + 3] = etx;
    switch (ret) {
    case TIMEOUT:
        VelTrace("ETX ret is TIMEOUT");
        return TIMEOUT;
    case DONE:
        if (etx == ETX) {
            *state = WAIT_BCC;
        } else {
            VelTrace(" ETX data isn't ETX");
            *state = WAIT_ERR;
        }
        return 0;
    case ERR_FRAME:
        return ERR_FRAME;
    default:
        VelTrace(" ETX ret isn't DONE");
        *state = WAIT_ERR;
        return 0;
    }
}

std::int16_t VelWaitBcc(std::int32_t *state, std::int32_t *, std::int32_t *length,
                        std::uint8_t *buffer) {
    std::uint8_t bcc = 0;
    ReadLength = 1;
    const std::int16_t ret = VelReadBytes(ReadLength.Address(), &bcc);
    if (ret == CANCELLED) {
        return CANCELLED;
    }
    if (ret == TIMEOUT) {
        VelTrace("BCC ret is TIMEOUT");
        *state = WAIT_ERR;
        return TIMEOUT;
    }
    if (ret == ERR_FRAME) {
        return ERR_FRAME;
    }
    if (ret != DONE) {
        VelTrace(" WaitBcc ret != DONE");
        *state = WAIT_ERR;
        return 0;
    }
    DWORD written = 0;
    if (VelFrameBccMatches(buffer, *length, bcc)) {
        const BOOL ok = WriteAnswer(ACK, &written);
        VelCheckWriteError(" VelWaitBcc ACK ");
        if (!ok) {
            platform::PurgeComm(PortHandle, PURGE_TXCLEAR);
            return ERR_WRITE;
        }
        return written == 1 ? 1 : ERR_ANSWER_WRITE;
    }
    VelTrace(" BCC bcc isn't match");
    const BOOL ok = WriteAnswer(NAK, &written);
    VelCheckWriteError(" VelWaitBcc NAK ");
    if (!ok) {
        platform::PurgeComm(PortHandle, PURGE_TXCLEAR);
        return ERR_WRITE;
    }
    if (written != 1) {
        return ERR_ANSWER_WRITE;
    }
    ++NakCount;
    if (NakCount == 3) {
        return ERR_RCV_NAK3;
    }
    *state = WAIT_STX;
    return 0;
}

std::int16_t VelWaitErr(std::int32_t *state, std::int32_t *, std::int32_t *, std::uint8_t *) {
    // Whatever is left of the damaged block must not be taken for a new one.
    platform::PurgeComm(PortHandle, PURGE_RXCLEAR);
    VelTrace(" WaitErr Send NAK");
    DWORD written = 0;
    const BOOL ok = WriteAnswer(NAK, &written);
    VelCheckWriteError(" VelWaitErr ");
    if (!ok) {
        VelTrace("WriteFile ret=FAIL");
        platform::PurgeComm(PortHandle, PURGE_TXCLEAR);
    }
    if (written != 1) {
        VelTrace("WriteFile NAKSENDERR");
        return ERR_ANSWER_WRITE;
    }
    ++NakCount;
    ++VelPort().BlindNaks;
    if (NakCount == 3) {
        return ERR_RCV_NAK3;
    }
    *state = WAIT_STX;
    return 0;
}

extern "C" VEL_API std::int32_t VEL_CALL VelReceiveData(std::int32_t *type, std::int32_t *length,
                                                        void *buffer) {
    const VelCall call;
    return call.Bound() ? bound::ReceiveData(type, length, buffer) : call.Refusal();
}

std::int32_t bound::ReceiveData(std::int32_t *type, std::int32_t *length, void *buffer) {
    const VelOperation operation;
    if (type == nullptr || length == nullptr || buffer == nullptr) {
        return ERR_FAIL;
    }
    std::uint8_t *bytes = static_cast<std::uint8_t *>(buffer);
    std::int32_t state = WAIT_STX;
    VelSessionState &s = VelPort();
    NakCount = 0;
    s.HuntActive = false;
    s.NakedSilence = false;
    s.BlindNaks = 0;
    LinkInDoubt = false;
    // The unit's turnaround, when this block answers a send just made.
    bool timing = TurnaroundPending;
    const std::uint64_t since = TurnaroundSince;
    TurnaroundPending = false;
    for (;;) {
        // Checked before each state, so that once the cancel has taken
        // effect no ACK or NAK goes out.
        if (VelCancelled()) {
            return ERR_FAIL;
        }
        const std::int32_t before = state;
        const std::int16_t ret = VelHandlerTable[state](&state, type, length, bytes);
        if (timing && before == WAIT_STX && state == WAIT_LEN) {
            if (NakCount == 0) {
                VelNoteTurnaround(since, LongestBlockMs.Address());
            }
            timing = false;
        }
        if (ret == 0) {
            continue;
        }
        if (ret == 1) {
            break;
        }
        if (ret == TIMEOUT || ret == ERR_OVERRUN || ret == ERR_PARITY) {
            state = WAIT_ERR;
            continue;
        }
        if (s.NakedSilence || s.BlindNaks >= 2) {
            CopyMayFollow = true;
        }
        return ret;
    }
    const std::int32_t len = *length;
    for (std::int32_t i = 0; i < len; ++i) {
        bytes[i] = bytes[i + 3];
    }
    for (std::int32_t i = 0; i < 4; ++i) {
        bytes[len + i] = 0;
    }
    // A NAK answered by one resend is the protocol's own recovery. A NAK
    // written without a whole frame read may have gone out while the rest of
    // that frame was still arriving; a second such NAK may then have answered
    // that rest. Each NAK can bring a copy: one may still be on its way.
    LinkInDoubt = s.NakedSilence || s.BlindNaks >= 2;
    CopyMayFollow = CopyMayFollow || LinkInDoubt;
    return DONE;
}

// Command transactions: one command out, its answer back.
#include "link/link.h"
#include "port/port.h"
#include "unit/unit.h"

#include "vellink.h"

#include <cstring>

namespace {

// The length of a command text, or -1 when it is longer than one block.
std::int32_t CommandLength(const char *command) {
    std::int32_t n = 0;
    while (command[n] != '\0') {
        if (++n > MAX_COMMAND) {
            return -1;
        }
    }
    return n;
}

// A query when the first word (up to the first blank only) ends in '?'.
std::int32_t FirstWordType(const char *command) {
    std::int32_t end = 0;
    while (command[end] != '\0' && command[end] != ' ') {
        ++end;
    }
    return end > 0 && command[end - 1] == '?' ? SND_CMD_QUERY : SND_CMD_LAST;
}

// The gathering exchange behind VelSendCommandOver (capacity < 0: unbounded)
// and VelSendCommandOverN.
std::int32_t GatherAnswer(const char *command, char *answer, std::int64_t capacity,
                          std::int32_t *length) {
    // Without a capacity the answer always needs room, if only for its NUL.
    if (command == nullptr || length == nullptr || (answer == nullptr && capacity != 0)) {
        return ERR_FAIL;
    }
    const std::int32_t commandLength = CommandLength(command);
    if (commandLength < 0) {
        return ERR_FAIL;
    }
    const std::int32_t type = std::strchr(command, '?') != nullptr ? SND_CMD_QUERY : SND_CMD_LAST;
    if (!VelSendBlock(type, commandLength, command)) {
        return ERR_FAIL;
    }
    bool doubt = LinkInDoubt;
    const bool bounded = capacity >= 0;
    // Room for data: everything but the NUL's place.
    const std::int64_t room = bounded ? (capacity > 0 ? capacity - 1 : 0) : -1;
    std::int64_t gathered = 0; // bytes of the answer received
    std::int64_t kept = 0;     // bytes placed in the caller's string
    std::uint8_t block[BLOCK_BUFFER];
    for (;;) {
        std::int32_t receivedType = 0;
        std::int32_t receivedLength = 0;
        if (bound::ReceiveData(&receivedType, &receivedLength, block) != DONE) {
            return ERR_FAIL;
        }
        doubt = doubt || LinkInDoubt;
        std::int64_t take = receivedLength;
        if (bounded && kept + take > room) {
            take = room - kept;
        }
        if (take > 0) {
            std::memcpy(answer + kept, block, static_cast<std::size_t>(take));
            kept += take;
        }
        gathered += receivedLength;
        if (receivedType == RCV_CMD_ERROR) {
            return VelUnitError(block, receivedLength);
        }
        if (receivedType == RCV_DATA_LAST || receivedType == RCV_CMD_OK) {
            break;
        }
        // A single-block answer is taken as a plain command's is; asking for
        // more after an exchange in doubt could bring a copy or skip a block.
        if (doubt || !VelSendBlock(SND_CMD_NEXT, 0, EmptyData) || LinkInDoubt) {
            return ERR_FAIL;
        }
    }
    if (bounded && capacity == 0) {
        // Not even the NUL fits.
        *length = 0;
        return ERR_NO_ROOM;
    }
    answer[kept] = '\0';
    *length = static_cast<std::int32_t>(std::strlen(answer));
    return !bounded || gathered <= room ? DONE : ERR_NO_ROOM;
}

} // namespace

std::int32_t bound::SendCommand(const char *command, char *answer) {
    const VelOperation operation;
    if (command == nullptr || answer == nullptr) {
        return ERR_FAIL;
    }
    const std::int32_t length = CommandLength(command);
    if (length < 0) {
        return ERR_FAIL;
    }
    const std::int32_t type = FirstWordType(command);
    std::int32_t failures = 0;
    for (;;) {
        std::int32_t receivedType = 0;
        std::int32_t receivedLength = 0;
        if (VelSendBlock(type, length, command) &&
            bound::ReceiveData(&receivedType, &receivedLength, answer) == DONE) {
            // A block that arrived whole ends the attempts, whatever its type.
            if (receivedType == RCV_CMD_ERROR) {
                return VelUnitError(reinterpret_cast<const std::uint8_t *>(answer), receivedLength);
            }
            if ((type == SND_CMD_LAST && receivedType == RCV_CMD_OK) ||
                (type == SND_CMD_QUERY && receivedType == RCV_DATA_LAST)) {
                return DONE;
            }
            return ERR_FAIL;
        }
        if (++failures >= RetryLimit || VelCancelled()) {
            return ERR_FAIL;
        }
    }
}

std::int32_t bound::SendCommandOver(const char *command, char *answer, std::int32_t *length) {
    const VelOperation operation;
    return GatherAnswer(command, answer, -1, length);
}

std::int32_t bound::SendCommandOverN(const char *command, char *answer, std::int32_t capacity,
                                     std::int32_t *length) {
    const VelOperation operation;
    return GatherAnswer(command, answer, capacity < 0 ? 0 : capacity, length);
}

std::int32_t bound::Reset() {
    const VelOperation operation;
    if (!VelSendBlock(SND_CMD_LAST, 3, "RST")) {
        return ERR_FAIL;
    }
    // A reset can take minutes; the long wait stays in force afterwards.
    bound::SetTimeOut(LONG_TIMEOUT);
    std::uint8_t block[BLOCK_BUFFER];
    std::int32_t type = 0;
    std::int32_t length = 0;
    if (bound::ReceiveData(&type, &length, block) != DONE) {
        return ERR_FAIL;
    }
    if (type == RCV_CMD_OK) {
        return DONE;
    }
    if (type == RCV_CMD_ERROR) {
        return VelUnitError(block, length);
    }
    return ERR_FAIL;
}

extern "C" VEL_API std::int32_t VEL_CALL VelSendCommand(const char *command, char *answer) {
    const VelCall call;
    return call.Bound() ? bound::SendCommand(command, answer) : call.Refusal();
}

extern "C" VEL_API std::int32_t VEL_CALL VelSendCommandOver(const char *command, char *answer,
                                                            std::int32_t *length) {
    const VelCall call;
    return call.Bound() ? bound::SendCommandOver(command, answer, length) : call.Refusal();
}

extern "C" VEL_API std::int32_t VEL_CALL VelSendCommandOverN(const char *command, char *answer,
                                                             std::int32_t capacity,
                                                             std::int32_t *length) {
    const VelCall call;
    return call.Bound() ? bound::SendCommandOverN(command, answer, capacity, length)
                        : call.Refusal();
}

extern "C" VEL_API std::int32_t VEL_CALL VelReset(void) {
    const VelCall call;
    return call.Bound() ? bound::Reset() : call.Refusal();
}

// Multi-block answer reads: each answer block lands at a fixed stride of 256
// bytes in the caller's buffer, as far as the caller's capacity allows.
#include "link/link.h"
#include "port/port.h"
#include "unit/unit.h"

#include "vellink.h"

#include <cstdio>
#include <cstring>

namespace {

// Blocks past this index are still read and acknowledged but never placed:
// the index the unit's answer is measured in is a signed 16-bit count.
constexpr std::int32_t LAST_PLACED_INDEX = 32767;

std::int32_t ReadAnswerBlocks(const char *query, std::int32_t queryLength, std::int32_t capacity,
                              void *buffer, std::int32_t operation) {
    if (buffer == nullptr && capacity > 0) {
        return ERR_FAIL;
    }
    if (!VelSendBlock(SND_CMD_QUERY, queryLength, query)) {
        return ERR_FAIL;
    }
    bool doubt = LinkInDoubt;
    std::uint8_t *out = static_cast<std::uint8_t *>(buffer);
    std::uint8_t block[BLOCK_BUFFER];
    std::int64_t moved = 0;
    for (std::int32_t index = 0;; ++index) {
        std::int32_t type = 0;
        std::int32_t length = 0;
        if (bound::ReceiveData(&type, &length, block) != DONE) {
            return ERR_FAIL;
        }
        doubt = doubt || LinkInDoubt;
        // Offsets and the fit test in 64 bits: no index can wrap them. A
        // block that does not fit whole is dropped whole.
        const std::int64_t offset = static_cast<std::int64_t>(index) * BLOCK_STRIDE;
        if (index <= LAST_PLACED_INDEX && offset + length <= capacity && length > 0) {
            std::memcpy(out + offset, block, static_cast<std::size_t>(length));
        }
        moved += length;
        VelReportProgress(operation, index + 1, moved, -1, 0);
        if (type == RCV_DATA_LAST) {
            return DONE;
        }
        if (type == RCV_CMD_ERROR) {
            return VelUnitError(block, length);
        }
        if (type != RCV_DATA_CONTINUE) {
            return ERR_FAIL;
        }
        // Without block numbers, a block after an exchange in doubt could be
        // a copy or one too far: the answer can no longer be vouched for.
        if (doubt || !VelSendBlock(SND_CMD_NEXT, 0, EmptyData) || LinkInDoubt) {
            return ERR_FAIL;
        }
    }
}

} // namespace

std::int32_t bound::GetWaveData(std::int32_t first, std::int32_t second, std::int32_t third,
                                std::int32_t capacity, void *buffer) {
    const VelOperation operation;
    char query[256];
    const int n = std::snprintf(query, sizeof query, "DAT? %ld,%ld,%ld", static_cast<long>(first),
                                static_cast<long>(second), static_cast<long>(third));
    return ReadAnswerBlocks(query, n, capacity, buffer, VEL_PROGRESS_WAVE);
}

std::int32_t bound::GetEventData(std::int32_t capacity, void *buffer) {
    const VelOperation operation;
    return ReadAnswerBlocks("EVENT?", 6, capacity, buffer, VEL_PROGRESS_EVENT);
}

extern "C" VEL_API std::int32_t VEL_CALL VelGetWaveData(std::int32_t first, std::int32_t second,
                                                        std::int32_t third, std::int32_t capacity,
                                                        void *buffer) {
    const VelCall call;
    return call.Bound() ? bound::GetWaveData(first, second, third, capacity, buffer)
                        : call.Refusal();
}

extern "C" VEL_API std::int32_t VEL_CALL VelGetEventData(std::int32_t capacity, void *buffer) {
    const VelCall call;
    return call.Bound() ? bound::GetEventData(capacity, buffer) : call.Refusal();
}

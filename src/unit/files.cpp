// File transfers: a host file sent to the unit, the unit's measurement file
// fetched into a host file.
#include "link/link.h"
#include "port/port.h"
#include "unit/unit.h"

#include "vellink.h"

#include <cstdio>

namespace {

// Files of 2^31 bytes or more do not fit the 32-bit size field.
constexpr std::int64_t MAX_FILE = 0x7FFFFFFFLL;

// One block (a plain command or a file block) that the unit answers with
// RCV_CMD_OK, or RCV_CMD_ERROR and its number. Each step of a transfer must
// have happened exactly once: a file block taken twice, or an answer that
// may be followed by a copy of itself, ends the transfer with ERR_FAIL.
std::int32_t SendAwaitingOk(std::int32_t sendType, std::int32_t length, const void *data) {
    if (!VelSendBlock(sendType, length, data) || LinkInDoubt) {
        return ERR_FAIL;
    }
    std::uint8_t block[BLOCK_BUFFER];
    std::int32_t type = 0;
    std::int32_t received = 0;
    if (VelReceiveData(&type, &received, block) != DONE || LinkInDoubt) {
        return ERR_FAIL;
    }
    if (type == RCV_CMD_OK) {
        return DONE;
    }
    return type == RCV_CMD_ERROR ? VelUnitError(block, received) : ERR_FAIL;
}

// After the last file block the unit reports its stages 1, 2, 3 unasked.
std::int32_t FollowStatus(std::int64_t total, std::int32_t blocks, std::int64_t bytes) {
    VelSetTimeOut(LONG_TIMEOUT);
    std::int16_t progress = 1;
    std::uint8_t block[BLOCK_BUFFER];
    for (;;) {
        std::int32_t type = 0;
        std::int32_t length = 0;
        if (VelReceiveData(&type, &length, block) != DONE) {
            return ERR_FAIL;
        }
        if (type != RCV_STATUS) {
            if (type == RCV_CMD_ERROR) {
                VelNoteUnitError(block, length);
            }
            return progress;
        }
        // A status block without data holds no stage; its first byte reads 0.
        const std::uint8_t stage = length > 0 ? block[0] : 0;
        if (stage >= 1 && stage <= 3) {
            VelReportProgress(VEL_PROGRESS_DOWNLOAD, blocks, bytes, total, stage);
        }
        switch (stage) {
        case 1:
            progress = 2;
            break;
        case 2:
            progress = 3;
            break;
        case 3:
            return DONE;
        default:
            return ERR_FAIL;
        }
    }
}

} // namespace

extern "C" VEL_API std::int32_t VEL_CALL VelDownload(const char *path) {
    const VelOperation operation;
    std::FILE *file = std::fopen(path, "rb");
    if (file == nullptr) {
        return ERR_FILE_OPEN;
    }
    std::int64_t size = -1;
    if (!platform::HostFileSize(path, &size)) {
        size = -1; // unknown: the field then holds all bits set
    }
    if (size > MAX_FILE) {
        std::fclose(file);
        return ERR_FAIL;
    }
    if (SendAwaitingOk(SND_CMD_LAST, 5, "DWNLD") != DONE) {
        // Even the unit's error number is not passed up here.
        std::fclose(file);
        return ERR_FAIL;
    }
    std::uint8_t data[BLOCK_BUFFER];
    const std::uint32_t field = static_cast<std::uint32_t>(static_cast<std::int32_t>(size));
    bool first = true;
    bool last = false;
    std::int32_t blocks = 0;
    std::int64_t sent = 0;
    while (!last) {
        const std::size_t head = first ? 4 : 0;
        const std::size_t want = BLOCK_STRIDE - head;
        if (first) {
            data[0] = static_cast<std::uint8_t>(field >> 24);
            data[1] = static_cast<std::uint8_t>(field >> 16);
            data[2] = static_cast<std::uint8_t>(field >> 8);
            data[3] = static_cast<std::uint8_t>(field);
        }
        const std::size_t got = std::fread(data + head, 1, want, file);
        std::int32_t type = SND_CMD_CONTINUE;
        if (got < want) {
            if (!std::feof(file)) {
                std::fclose(file);
                return ERR_FILE_READ;
            }
            type = SND_CMD_LAST;
            last = true;
            // The file is closed before its last block goes out; no later
            // return may close it again.
            const int closed = std::fclose(file);
            file = nullptr;
            if (closed != 0) {
                return ERR_FILE_CLOSE;
            }
        }
        const std::int32_t length = static_cast<std::int32_t>(head + got);
        first = false;
        const std::int32_t result = SendAwaitingOk(type, length, data);
        if (result != DONE) {
            if (file != nullptr) {
                std::fclose(file);
            }
            return result;
        }
        ++blocks;
        sent += static_cast<std::int64_t>(got);
        VelReportProgress(VEL_PROGRESS_DOWNLOAD, blocks, sent, size, 0);
    }
    return FollowStatus(size, blocks, sent);
}

extern "C" VEL_API std::int32_t VEL_CALL VelFileRead(const char *path) {
    const VelOperation operation;
    static const struct {
        const char *text;
        std::int32_t length;
    } prepare[] = {{"MED 0", 5}, {"SVF 2", 5}, {"SAV KOBALT.SOR", 14}};
    for (const auto &command : prepare) {
        const std::int32_t result = SendAwaitingOk(SND_CMD_LAST, command.length, command.text);
        if (result != DONE) {
            return result;
        }
    }
    std::FILE *file = std::fopen(path, "wb");
    if (file == nullptr) {
        return ERR_FILE_OPEN;
    }
    std::int32_t result = ERR_FAIL;
    if (VelSendBlock(SND_CMD_QUERY, 15, "FRD? KOBALT.SOR") && !LinkInDoubt) {
        std::uint8_t block[BLOCK_BUFFER];
        std::int32_t blocks = 0;
        std::int64_t written = 0;
        for (;;) {
            std::int32_t type = 0;
            std::int32_t length = 0;
            // A block after a NAK on a silent line may be followed by a copy
            // of itself: the file could no longer be vouched for.
            if (VelReceiveData(&type, &length, block) != DONE || LinkInDoubt) {
                result = ERR_FAIL;
                break;
            }
            // Only answer data are the file's content: an error report's text
            // must never end up in the measurement file. The first block
            // starts with a four-byte field that precedes the content.
            if (type == RCV_DATA_CONTINUE || type == RCV_DATA_LAST) {
                const std::int32_t skip = blocks == 0 ? 4 : 0;
                if (length > skip) {
                    const std::size_t count = static_cast<std::size_t>(length - skip);
                    if (std::fwrite(block + skip, 1, count, file) != count) {
                        result = ERR_FILE_WRITE;
                        break;
                    }
                    written += static_cast<std::int64_t>(count);
                }
            }
            ++blocks;
            VelReportProgress(VEL_PROGRESS_FILEREAD, blocks, written, -1, 0);
            if (type == RCV_DATA_LAST) {
                result = DONE;
                break;
            }
            if (type == RCV_CMD_ERROR) {
                result = VelUnitError(block, length);
                break;
            }
            if (type != RCV_DATA_CONTINUE) {
                result = ERR_FAIL;
                break;
            }
            if (!VelSendBlock(SND_CMD_NEXT, 0, EmptyData) || LinkInDoubt) {
                result = ERR_FAIL;
                break;
            }
        }
    }
    if (std::fclose(file) != 0) {
        return ERR_FILE_CLOSE;
    }
    return result;
}

// File transfers: a host file sent to the unit, the unit's measurement file
// fetched into a host file.
#include "link/link.h"
#include "port/port.h"
#include "unit/unit.h"

#include "vellink.h"

#include <cstdio>
#include <cstring>

namespace {

// Attempts at the empty block that ends a download towards the unit.
constexpr int END_ATTEMPTS = 3;

// Files of 2^31 bytes or more do not fit the 32-bit size field.
constexpr std::int64_t MAX_FILE = 0x7FFFFFFFLL;

// The first file block starts with the file's size, 4 bytes, big-endian.
constexpr std::size_t SIZE_FIELD = 4;

// What the check of a host file found: its length and a checksum of its
// content, taken block by block as it is sent.
struct Content {
    std::int64_t length;
    std::uint64_t sum;
};

constexpr std::uint64_t CHECKSUM_START = 0xcbf29ce484222325ULL;

// Adds one block's bytes to the checksum, a word at a time. Every step is a
// bijection of the running value, so a change within one word of the file
// always shows, and any other change is missed with a chance near 2^-64.
// Both passes must hand it the content in pieces that start at the same
// word boundaries: after the first block's, pieces of whole words.
std::uint64_t Checksum(std::uint64_t sum, const std::uint8_t *data, std::size_t n) {
    constexpr std::uint64_t PRIME = 0x100000001b3ULL;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, data + i, sizeof word);
        sum = (sum ^ word) * PRIME;
        sum ^= sum >> 29;
    }
    for (; i < n; ++i) {
        sum = (sum ^ data[i]) * PRIME;
        sum ^= sum >> 29;
    }
    return sum;
}

// Reads the host file through to its end once. size is what the file system
// reports (-1: unknown). Returns DONE; ERR_FILE_READ when reading fails
// before the reported end; ERR_FILE_OPEN when the content does not match the
// reported size, as with the files of /proc and /sys, which claim to be
// regular files (or a file written to while it is read); ERR_FAIL when it is
// too large for the size field.
//
// The first read is the first block's, the others are whole multiples of a
// block, so the checksum's words fall where they fall when the file is sent.
std::int32_t CheckHostFile(std::FILE *file, std::int64_t size, Content *content) {
    std::uint8_t data[16 * BLOCK_STRIDE];
    std::int64_t length = 0;
    std::uint64_t sum = CHECKSUM_START;
    std::size_t want = BLOCK_STRIDE - SIZE_FIELD;
    for (;;) {
        const std::size_t got = std::fread(data, 1, want, file);
        length += static_cast<std::int64_t>(got);
        sum = Checksum(sum, data, got);
        if (std::ferror(file) != 0) {
            // Failing where the reported size says the content has ended
            // (/proc/self/mem) is the same as content beyond it.
            return size >= 0 && length >= size ? ERR_FILE_OPEN : ERR_FILE_READ;
        }
        if (size >= 0 && length > size) {
            return ERR_FILE_OPEN;
        }
        if (length > MAX_FILE) {
            return ERR_FAIL;
        }
        if (got < want) {
            break; // its end
        }
        want = sizeof data;
    }
    if (size >= 0 && length != size) {
        return ERR_FILE_OPEN;
    }
    content->length = length;
    content->sum = sum;
    return DONE;
}

// How a step of a transfer takes an exchange in doubt.
enum class Doubt {
    // Fails the transfer: a file block the unit may have taken twice.
    Fails,
    // Only prepares the transfer ("MED 0", "SVF 2", "SAV KOBALT.SOR",
    // "DWNLD"): the unit that takes one of them twice ends in the same state
    // as after once (the settings set again, the file saved again, a
    // download begun again with nothing received yet), and a copy of its
    // answer that may follow is let pass by the next send, which waits for a
    // quiet line first (CopyMayFollow). The one answer taken is this
    // command's: that same wait came before the command went out.
    Passes,
};

// One block (a plain command or a file block) that the unit answers with
// RCV_CMD_OK, or RCV_CMD_ERROR and its number. A file block must have been
// taken exactly once: an exchange in doubt ends the transfer with ERR_FAIL.
std::int32_t SendAwaitingOk(std::int32_t sendType, std::int32_t length, const void *data,
                            Doubt doubt) {
    const bool fails = doubt == Doubt::Fails;
    if (!VelSendBlock(sendType, length, data) || (fails && LinkInDoubt)) {
        return ERR_FAIL;
    }
    std::uint8_t block[BLOCK_BUFFER];
    std::int32_t type = 0;
    std::int32_t received = 0;
    if (bound::ReceiveData(&type, &received, block) != DONE || (fails && LinkInDoubt)) {
        return ERR_FAIL;
    }
    if (type == RCV_CMD_OK) {
        return DONE;
    }
    return type == RCV_CMD_ERROR ? VelUnitError(block, received) : ERR_FAIL;
}

// After the last file block the unit reports its stages 1, 2, 3 unasked.
std::int32_t FollowStatus(std::int64_t total, std::int32_t blocks, std::int64_t bytes) {
    bound::SetTimeOut(LONG_TIMEOUT);
    std::int16_t progress = 1;
    std::uint8_t block[BLOCK_BUFFER];
    for (;;) {
        std::int32_t type = 0;
        std::int32_t length = 0;
        if (bound::ReceiveData(&type, &length, block) != DONE) {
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

std::int32_t bound::Download(const char *path) {
    const VelOperation operation;
    if (path == nullptr) {
        return ERR_FAIL;
    }
    std::FILE *file = platform::OpenHostFile(path);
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
    // Everything that can go wrong with the host file is found here, before
    // the unit is involved; the file is then sent from its start.
    Content content{};
    std::int32_t checked = CheckHostFile(file, size, &content);
    if (checked == DONE && std::fseek(file, 0, SEEK_SET) != 0) {
        checked = ERR_FILE_READ;
    }
    if (checked != DONE) {
        std::fclose(file);
        return checked;
    }
    if (SendAwaitingOk(SND_CMD_LAST, 5, "DWNLD", Doubt::Passes) != DONE) {
        // Even the unit's error number is not passed up here.
        std::fclose(file);
        // Unless the unit refused it, or it never went out, "DWNLD" may have
        // been taken while its exchange failed or fell in doubt: the unit
        // would then take the application's next command for the file's
        // last block. The empty last block ends such a download; a unit in
        // command mode answers it with an error (an empty command), which is
        // harmless.
        if (FrameWentOut && !UnitErrorSeen) {
            VelEndDownload();
        }
        return ERR_FAIL;
    }
    std::uint8_t data[BLOCK_BUFFER];
    const std::uint32_t field = static_cast<std::uint32_t>(static_cast<std::int32_t>(size));
    data[0] = static_cast<std::uint8_t>(field >> 24);
    data[1] = static_cast<std::uint8_t>(field >> 16);
    data[2] = static_cast<std::uint8_t>(field >> 8);
    data[3] = static_cast<std::uint8_t>(field);
    std::size_t head = SIZE_FIELD;
    std::int32_t blocks = 0;
    std::int64_t sent = 0;
    std::uint64_t sum = CHECKSUM_START;
    for (;;) {
        // Exactly the bytes that were checked, in the same blocks; the block
        // that is not full is the last one.
        const std::size_t want = BLOCK_STRIDE - head;
        const std::int64_t left = content.length - sent;
        const std::size_t take =
            left < static_cast<std::int64_t>(want) ? static_cast<std::size_t>(left) : want;
        const bool last = take < want;
        std::int32_t failure = DONE;
        if (std::fread(data + head, 1, take, file) != take) {
            failure = ERR_FILE_READ; // failed, or shorter than it was
        } else {
            sum = Checksum(sum, data + head, take);
            sent += static_cast<std::int64_t>(take);
            // Checked before the block that completes the content goes out,
            // so that a changed file never reaches the unit whole.
            if (sent == content.length && sum != content.sum) {
                failure = ERR_FILE_READ;
            }
        }
        if (failure == DONE && last) {
            const int closed = std::fclose(file);
            file = nullptr;
            if (closed != 0) {
                failure = ERR_FILE_CLOSE;
            }
        }
        // Cancelled before this block went out: the unit, which took the
        // blocks so far, is told the transfer is over.
        if (failure == DONE && VelCancelled()) {
            failure = ERR_FAIL;
        }
        if (failure != DONE) {
            if (file != nullptr) {
                std::fclose(file);
            }
            VelEndDownload();
            return failure;
        }
        const std::int32_t length = static_cast<std::int32_t>(head + take);
        head = 0;
        const std::int32_t result =
            SendAwaitingOk(last ? SND_CMD_LAST : SND_CMD_CONTINUE, length, data, Doubt::Fails);
        if (result != DONE) {
            if (file != nullptr) {
                std::fclose(file);
            }
            // Ended during this block's exchange by a cancel, a link failure
            // or an exchange in doubt: the unit may still be waiting for the
            // rest (or, after the last block, for that block again, if it
            // refused it with a NAK the line lost), and would take the
            // application's next command for it. A unit that took the last
            // block answers the closing one as an empty command, with an
            // error, which changes nothing. A unit that refused the block
            // with an error block has ended the transfer itself.
            if (VelCancelled() || (result == ERR_FAIL && !UnitErrorSeen)) {
                VelEndDownload();
            }
            return result;
        }
        ++blocks;
        VelReportProgress(VEL_PROGRESS_DOWNLOAD, blocks, sent, size, 0);
        if (last) {
            return FollowStatus(size, blocks, sent);
        }
    }
}

void VelEndDownload() {
    if (VelCancelled()) {
        // The one write a cancel still allows: the block goes out, nothing
        // waits for the unit's answer or its stages (the next exchange
        // clears the input before it starts).
        std::uint8_t frame[FRAME_BUFFER];
        const std::int32_t frameLength = VelBuildFrame(frame, SND_CMD_LAST, 0, EmptyData);
        VelWriteFresh(frame, frameLength, " VelEndDownload ", "VelEndDownload() WriteFile Error");
        return;
    }
    std::uint8_t block[BLOCK_BUFFER];
    std::int32_t type = 0;
    std::int32_t length = 0;
    // Until the unit answers it: a unit that read a damaged length may be
    // taking the following frames as the data of a long one, this block
    // among them, and only refuses that frame once enough bytes came; the
    // next copy then reaches it. A copy that reaches a unit which has
    // already ended the download is an empty command, refused harmlessly.
    bool answered = false;
    for (int attempt = 0; attempt < END_ATTEMPTS && !answered && !VelCancelled(); ++attempt) {
        answered = VelSendBlock(SND_CMD_LAST, 0, EmptyData) &&
                   bound::ReceiveData(&type, &length, block) == DONE;
    }
    if (!answered || type != RCV_CMD_OK) {
        // Refused (as a unit that checks the size does), or nothing more can
        // be done on this line.
        return;
    }
    // Accepted as a whole file: the unit reports its stages 1, 2, 3 unasked.
    while (bound::ReceiveData(&type, &length, block) == DONE && type == RCV_STATUS && length > 0 &&
           (block[0] == 1 || block[0] == 2)) {
    }
}

std::int32_t bound::FileRead(const char *path) {
    const VelOperation operation;
    if (path == nullptr) {
        return ERR_FAIL;
    }
    static const struct {
        const char *text;
        std::int32_t length;
    } prepare[] = {{"MED 0", 5}, {"SVF 2", 5}, {"SAV KOBALT.SOR", 14}};
    // The host file is looked at first, so that one that cannot be written
    // costs no measurement: an existing one is opened now (without being
    // emptied, so that a measurement that fails leaves it as it was), a
    // missing one must have a folder it can be created in. Nothing blocks:
    // a FIFO nobody reads is refused at once.
    std::FILE *file = platform::OpenTargetFile(path, false);
    std::int64_t existing = 0;
    if (file == nullptr &&
        (platform::HostFileSize(path, &existing) || !platform::TargetFileCreatable(path))) {
        return ERR_FILE_OPEN;
    }
    for (const auto &command : prepare) {
        const std::int32_t result =
            SendAwaitingOk(SND_CMD_LAST, command.length, command.text, Doubt::Passes);
        if (result != DONE) {
            if (file != nullptr) {
                std::fclose(file);
            }
            return result;
        }
    }
    if (file == nullptr) {
        file = platform::OpenTargetFile(path, true);
    } else if (!platform::EmptyTargetFile(file)) {
        std::fclose(file);
        file = nullptr;
    }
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
            if (bound::ReceiveData(&type, &length, block) != DONE || LinkInDoubt) {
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

extern "C" VEL_API std::int32_t VEL_CALL VelDownload(const char *path) {
    const VelCall call;
    return call.Bound() ? bound::Download(path) : call.Refusal();
}

extern "C" VEL_API std::int32_t VEL_CALL VelFileRead(const char *path) {
    const VelCall call;
    return call.Bound() ? bound::FileRead(path) : call.Refusal();
}

// The unit command layer's shared helpers.
#ifndef VELLINK_UNIT_H
#define VELLINK_UNIT_H

#include <cstdint>

// Reads the decimal error number of a RCV_CMD_ERROR block's data: leading
// white space, an optional sign, digits up to the first other byte (or the
// end of the data); no digits read as 0. The value saturates to the 32-bit
// range, as a 32-bit strtol would, and is then cut to its low 16 bits and
// widened with its sign.
std::int32_t VelErrorNumber(const std::uint8_t *data, std::int32_t length);

// The same number before the 16-bit cut: saturated to the 32-bit range.
std::int32_t VelFullErrorNumber(const std::uint8_t *data, std::int32_t length);

// Notes an error block received in the operation in progress, for
// VelLastUnitError.
void VelNoteUnitError(const std::uint8_t *data, std::int32_t length);

// The result that reports an error block: its error number, except that a
// number reading 0 (which would look like success) is reported as ERR_FAIL.
// Notes the block as VelNoteUnitError does.
std::int32_t VelUnitError(const std::uint8_t *data, std::int32_t length);

// Tells the progress hook, if one is set, about one block or status stage.
void VelReportProgress(std::int32_t operation, std::int32_t blocks, std::int64_t bytes,
                       std::int64_t total, std::int32_t stage);

// Ends a download that the unit has accepted but the host cannot complete
// (its file failed or changed, or the caller gave up): sends an empty
// SND_CMD_LAST block, so that the unit's next block is a command again rather
// than the file's last block, and takes the unit's answer to it. A unit that
// accepts the shortened file then reports its stages; they are taken too
// (under the reply timeout in force), so that none is left on the line for
// the next command. Whatever the unit answers, the caller's result stays its
// own. After a cancel the block is written and nothing more: no wait for the
// unit's answer or stages, the one write a cancel allows.
void VelEndDownload();

constexpr std::int32_t BLOCK_BUFFER = 300;    // the command layer's receive buffers
constexpr std::int32_t BLOCK_STRIDE = 256;    // offset step of answer blocks
constexpr std::int32_t MAX_COMMAND = 256;     // a command travels in one block
constexpr std::int32_t LONG_TIMEOUT = 300000; // ms, left by VelReset and VelDownload

#endif

// The progress hook and the block sender wrapper the command layer shares.
#include "unit/unit.h"

#include "vellink.h"

namespace {
VelProgressHook ProgressHook = nullptr;
void *ProgressContext = nullptr;
} // namespace

extern "C" VEL_API std::int32_t VEL_CALL VelSetProgressHook(VelProgressHook hook, void *context) {
    ProgressHook = hook;
    ProgressContext = hook != nullptr ? context : nullptr;
    return DONE;
}

void VelReportProgress(std::int32_t operation, std::int32_t blocks, std::int64_t bytes,
                       std::int64_t total, std::int32_t stage) {
    if (ProgressHook == nullptr) {
        return;
    }
    const VelProgress progress{operation, blocks, bytes, total, stage};
    ProgressHook(&progress, ProgressContext);
}

bool VelSendBlock(std::int32_t type, std::int32_t length, const void *data) {
    // Fresh variables for every block: the pair the receiver just filled in
    // must never be framed by mistake.
    const std::int32_t sendType = type;
    const std::int32_t sendLength = length;
    return VelSendData(&sendType, &sendLength, data) == DONE;
}

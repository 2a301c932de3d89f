// The progress hook the command layer reports to.
#include "port/port.h"
#include "unit/unit.h"

#include "vellink.h"

std::int32_t bound::SetProgressHook(VelProgressHook hook, void *context) {
    return VelSetHook(&VelSessionValues::ProgressHook, &VelSessionValues::ProgressContext, hook,
                      context);
}

// The call object is made first and decides the outcome: unless Bound() holds, the caller gets
// Refusal() and bound::SetProgressHook is not reached.
extern "C" VEL_API std::int32_t VEL_CALL VelSetProgressHook(VelProgressHook hook, void *context) {
    const VelCall call;
    return call.Bound() ? bound::SetProgressHook(hook, context) : call.Refusal();
}

void VelReportProgress(std::int32_t operation, std::int32_t blocks, std::int64_t bytes,
                       std::int64_t total, std::int32_t stage) {
    const VelSessionState &s = VelPort();
    if (s.ProgressHook == nullptr) {
        return;
    }
    const VelProgress progress{operation, blocks, bytes, total, stage};
    // The hook is handed the address of a local, so it must copy any numbers it wants to keep
    // after it returns.
    s.ProgressHook(&progress, s.ProgressContext);
}

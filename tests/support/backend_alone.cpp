// For programs that link a platform backend without the library's logic
// (the backend's own tests, the timing benchmark): the backends ask the
// library's session layer whether the call on this thread has been
// cancelled. With no library, and so no session, nothing ever is.
#include "platform/platform.h"

namespace platform {

bool CancelRequested() {
    return false;
}

} // namespace platform

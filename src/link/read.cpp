// The raw read: the only way bytes from the unit enter the library.
#include "link/link.h"
#include "port/port.h"

#include "vellink.h"

#include <cstdio>

using namespace platform;

std::int16_t VelReadBytes(const std::int32_t *count, void *buffer) {
    DWORD got = 0;
    DWORD errors = 0;
    const DWORD asked = static_cast<DWORD>(*count);
    if (VelCancelled()) {
        return CANCELLED;
    }
    const BOOL ok = platform::ReadFile(PortHandle, buffer, asked, &got, nullptr);
    // A cancel ends the read (the backend's wait wakes on it) or comes
    // during it: whatever did arrive belongs to an operation that is over.
    if (VelCancelled()) {
        return CANCELLED;
    }
    if (!ok) {
        platform::PurgeComm(PortHandle, PURGE_RXCLEAR);
        platform::ClearCommError(PortHandle, &errors, nullptr);
        VelTrace("ReadFile() FAIL ERROR");
        return TIMEOUT;
    }
    // The flags gathered since the previous ClearCommError (here or after a
    // write), judged as a whole word: only a single known flag has a code of
    // its own.
    errors = 0;
    platform::ClearCommError(PortHandle, &errors, nullptr);
    const long read = static_cast<long>(got);
    const long want = static_cast<long>(*count);
    char text[100];
    switch (errors) {
    case 0:
        if (got == asked) {
            return DONE;
        }
        std::snprintf(text, sizeof text, "YOMENAI TABUN TimeOut  (READ=%ld/%ld)", read, want);
        VelTrace(text);
        return TIMEOUT;
    case CE_FRAME:
        std::snprintf(text, sizeof text, "FRAME      (READ=%ld/%ld)", read, want);
        VelTrace(text);
        return ERR_FRAME;
    case CE_OVERRUN:
        std::snprintf(text, sizeof text, "OVERRUN__  (READ=%ld/%ld)", read, want);
        VelTrace(text);
        ++OverRunCount;
        return ERR_OVERRUN;
    case CE_RXPARITY:
        std::snprintf(text, sizeof text, "PARITY     (READ=%ld/%ld)", read, want);
        VelTrace(text);
        return ERR_PARITY;
    default:
        std::snprintf(text, sizeof text, "ANOTHERERR (READ=%ld/%ld)", read, want);
        VelTrace(text);
        return TIMEOUT;
    }
}

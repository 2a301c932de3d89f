// The trace hook and the two line diagnostics that feed it.
#include "port/port.h"

#include "vellink.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace platform;

std::int32_t bound::SetTraceHook(VelTraceHook hook, void *context) {
    return VelSetHook(&VelSessionValues::TraceHook, &VelSessionValues::TraceContext, hook, context);
}

extern "C" VEL_API std::int32_t VEL_CALL VelSetTraceHook(VelTraceHook hook, void *context) {
    const VelCall call;
    return call.Bound() ? bound::SetTraceHook(hook, context) : call.Refusal();
}

void VelTrace(const char *text) {
    // Without a hook the line is simply dropped. The hook is the session's,
    // called on the thread of the session's call with its context.
    const VelSessionState &s = VelPort();
    if (s.TraceHook != nullptr) {
        s.TraceHook(text, s.TraceContext);
    }
}

void VelCheckWriteError(const char *tag) {
    DWORD errors = 0;
    if (!platform::ClearCommError(PortHandle, &errors, nullptr)) {
        errors = 0;
    }
    if (errors != 0) {
        char text[300];
        std::snprintf(text, sizeof text, "FileWrite ERR = %08x(%s)<--KOKONI KITARA IKAN!!",
                      static_cast<unsigned>(errors), tag);
        VelTrace(text);
    }
}

void VelDumpDcb(const DCB *dcb) {
    // The flag word as one 32-bit value; the bit-fields are taken out of it
    // by shift and mask so the dump does not depend on the compiler's layout.
    std::uint32_t flags = 0;
    const unsigned char *raw = reinterpret_cast<const unsigned char *>(dcb);
    for (int i = 3; i >= 0; --i) {
        flags = (flags << 8) | raw[8 + i];
    }
    // A line a field, numbered, its name in parentheses and the colon in the
    // 24th column; XonChar and XoffChar have two tabs and four spaces before
    // theirs instead.
    char line[100];
    int number = 0;
    auto decimal = [&line, &number](const char *name, int value) {
        char field[32];
        std::snprintf(field, sizeof field, "(%s)", name);
        const bool tabbed = std::strcmp(name, "XonChar") == 0 || std::strcmp(name, "XoffChar") == 0;
        std::snprintf(line, sizeof line, tabbed ? "%2d%s\t\t    :%d" : "%2d%-21s:%d", number, field,
                      value);
        ++number;
        VelTrace(line);
    };
    decimal("DCBlength", static_cast<int>(dcb->DCBlength));
    decimal("BaudRate", static_cast<int>(dcb->BaudRate));

    // The bit-fields from bit 0 up, as name:width, in hexadecimal: eight
    // digits, seventeen for the rest of the word.
    const char *const bits[] = {"fBinary:1",           "fParity:1",     "fOutxCtsFlow:1",
                                "fOutxDsrFlow:1",      "fDtrControl:2", "fDsrSensitivity:1",
                                "fTXContinueOnXoff:1", "fOutX:1",       "fInX:1",
                                "fErrorChar:1",        "fNull:1",       "fRtsControl:2",
                                "fAbortOnError:1",     "fDummy2:17"};
    unsigned first = 0;
    for (const char *name : bits) {
        const unsigned width = static_cast<unsigned>(std::atoi(std::strchr(name, ':') + 1));
        const std::uint32_t value =
            width >= 32 - first ? flags >> first : (flags >> first) & ((1u << width) - 1);
        char field[32];
        std::snprintf(field, sizeof field, "(%s)", name);
        std::snprintf(line, sizeof line, "%2d%-21s:%0*x", number, field, width > 2 ? 17 : 8,
                      static_cast<unsigned>(value));
        ++number;
        first += width;
        VelTrace(line);
    }

    // The fields after the flag word; the characters as signed values.
    const char *const names[] = {"wReserved", "XonLim",   "XoffLim", "ByteSize",
                                 "Parity",    "StopBits", "XonChar", "XoffChar",
                                 "ErrorChar", "EofChar",  "EvtChar", "wReserved1"};
    const int values[] = {dcb->wReserved,
                          dcb->XonLim,
                          dcb->XoffLim,
                          dcb->ByteSize,
                          dcb->Parity,
                          dcb->StopBits,
                          static_cast<signed char>(dcb->XonChar),
                          static_cast<signed char>(dcb->XoffChar),
                          static_cast<signed char>(dcb->ErrorChar),
                          static_cast<signed char>(dcb->EofChar),
                          static_cast<signed char>(dcb->EvtChar),
                          dcb->wReserved1};
    for (std::size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        decimal(names[i], values[i]);
    }
}

// The trace hook and the two line diagnostics that feed it.
#include "port/port.h"

#include "vellink.h"

#include <cstdio>

using namespace platform;

std::int32_t bound::SetTraceHook(VelTraceHook hook, void *context) {
    VelSessionState &s = VelPort();
    s.TraceHook = hook;
    s.TraceContext = hook != nullptr ? context : nullptr;
    return DONE;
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
    auto bit = [flags](unsigned first, unsigned mask) {
        return static_cast<unsigned>((flags >> first) & mask);
    };

    char lines[50][100];
    std::snprintf(lines[0], 100, " 0(DCBlength)          :%d", static_cast<int>(dcb->DCBlength));
    std::snprintf(lines[1], 100, " 1(BaudRate)           :%d", static_cast<int>(dcb->BaudRate));
    std::snprintf(lines[2], 100, " 2(fBinary:1)          :%08x", bit(0, 1));
    std::snprintf(lines[3], 100, " 3(fParity:1)          :%08x", bit(1, 1));
    std::snprintf(lines[4], 100, " 4(fOutxCtsFlow:1)     :%08x", bit(2, 1));
    std::snprintf(lines[5], 100, " 5(fOutxDsrFlow:1)     :%08x", bit(3, 1));
    std::snprintf(lines[6], 100, " 6(fDtrControl:2)      :%08x", bit(4, 3));
    std::snprintf(lines[7], 100, " 7(fDsrSensitivity:1)  :%08x", bit(6, 1));
    std::snprintf(lines[8], 100, " 8(fTXContinueOnXoff:1):%08x", bit(7, 1));
    std::snprintf(lines[9], 100, " 9(fOutX:1)            :%08x", bit(8, 1));
    std::snprintf(lines[10], 100, "10(fInX:1)             :%08x", bit(9, 1));
    std::snprintf(lines[11], 100, "11(fErrorChar:1)       :%08x", bit(10, 1));
    std::snprintf(lines[12], 100, "12(fNull:1)            :%08x", bit(11, 1));
    std::snprintf(lines[13], 100, "13(fRtsControl:2)      :%08x", bit(12, 3));
    std::snprintf(lines[14], 100, "14(fAbortOnError:1)    :%08x", bit(14, 1));
    std::snprintf(lines[15], 100, "15(fDummy2:17)         :%017x",
                  static_cast<unsigned>(flags >> 15));
    std::snprintf(lines[16], 100, "16(wReserved)          :%d", static_cast<int>(dcb->wReserved));
    std::snprintf(lines[17], 100, "17(XonLim)             :%d", static_cast<int>(dcb->XonLim));
    std::snprintf(lines[18], 100, "18(XoffLim)            :%d", static_cast<int>(dcb->XoffLim));
    std::snprintf(lines[19], 100, "19(ByteSize)           :%d", static_cast<int>(dcb->ByteSize));
    std::snprintf(lines[20], 100, "20(Parity)             :%d", static_cast<int>(dcb->Parity));
    std::snprintf(lines[21], 100, "21(StopBits)           :%d", static_cast<int>(dcb->StopBits));
    std::snprintf(lines[22], 100, "22(XonChar)\t\t    :%d",
                  static_cast<int>(static_cast<signed char>(dcb->XonChar)));
    std::snprintf(lines[23], 100, "23(XoffChar)\t\t    :%d",
                  static_cast<int>(static_cast<signed char>(dcb->XoffChar)));
    std::snprintf(lines[24], 100, "24(ErrorChar)          :%d",
                  static_cast<int>(static_cast<signed char>(dcb->ErrorChar)));
    std::snprintf(lines[25], 100, "25(EofChar)            :%d",
                  static_cast<int>(static_cast<signed char>(dcb->EofChar)));
    std::snprintf(lines[26], 100, "26(EvtChar)            :%d",
                  static_cast<int>(static_cast<signed char>(dcb->EvtChar)));
    std::snprintf(lines[27], 100, "27(wReserved1)         :%d", static_cast<int>(dcb->wReserved1));
    for (int i = 0; i < 28; ++i) {
        VelTrace(lines[i]);
    }
}

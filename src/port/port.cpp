// A session's serial port: open, configure, close, and the values shared with
// the block link and the command layer.
#include "port/port.h"

#include "vellink.h"

using namespace platform;

const char EmptyData[] = "";

const char *const PortNameTable[2] = {"COM1", "COM2"};
const DWORD BaudRateTable[5] = {CBR_9600, CBR_19200, CBR_38400, CBR_57600, CBR_115200};
const BYTE ByteSizeTable[1] = {8};
// Selector 1 is even and 2 odd, although the codes themselves run the other way.
const BYTE ParityTable[3] = {NOPARITY, EVENPARITY, ODDPARITY};
const BYTE StopBitsTable[2] = {ONESTOPBIT, TWOSTOPBITS};

namespace {

template <typename T, std::size_t N> bool InTable(std::int32_t index, const T (&)[N]) {
    return index >= 0 && static_cast<std::size_t>(index) < N;
}

// A network port's failures have codes of their own; every other one is -1.
std::int32_t OpenFailed() {
    const std::int32_t cause = platform::OpenFailure();
    return cause != 0 ? cause : ERR_FAIL;
}

} // namespace

bool VelLineSettingsValid(const VelPortSettings *s) {
    return InTable(s->BaudIndex, BaudRateTable) && InTable(s->ByteSizeIndex, ByteSizeTable) &&
           InTable(s->ParityIndex, ParityTable) && InTable(s->StopBitsIndex, StopBitsTable);
}

std::int32_t bound::Open(const VelPortSettings *settings) {
    const VelOperation operation;
    if (settings == nullptr || !InTable(settings->PortIndex, PortNameTable) ||
        !VelLineSettingsValid(settings)) {
        return ERR_FAIL;
    }
    if (PortHandle != INVALID_HANDLE_VALUE) {
        bound::Close();
    }
    return VelOpenPort(PortNameTable[settings->PortIndex], settings);
}

std::int32_t VelOpenPort(const char *name, const VelPortSettings *settings) {
    platform::BeginOpen(ReplyTimeout);
    PortHandle = platform::CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
    if (PortHandle == INVALID_HANDLE_VALUE) {
        return OpenFailed();
    }
    // From here a cancel wakes the waits on this port.
    VelPort().WakePort.store(PortHandle);
    if (!platform::SetCommMask(PortHandle, EV_ERR)) {
        return ERR_FAIL;
    }
    if (!platform::SetupComm(PortHandle, 4096, 4096)) {
        return ERR_FAIL;
    }
    if (!platform::PurgeComm(PortHandle,
                             PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) {
        return ERR_FAIL;
    }
    COMMTIMEOUTS timeouts{};
    if (!platform::GetCommTimeouts(PortHandle, &timeouts)) {
        return ERR_FAIL;
    }
    timeouts.ReadTotalTimeoutMultiplier = 1;
    timeouts.ReadTotalTimeoutConstant = 30000;
    timeouts.WriteTotalTimeoutMultiplier = 1;
    timeouts.WriteTotalTimeoutConstant = 30000;
    if (!platform::SetCommTimeouts(PortHandle, &timeouts)) {
        return ERR_FAIL;
    }
    // Cleared first so that a failed read hands the dump nothing stale.
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    const BOOL gotState = platform::GetCommState(PortHandle, &dcb);
    VelDumpDcb(&dcb);
    if (!gotState) {
        return ERR_FAIL;
    }
    // Only these four fields change: flow control, special characters and
    // the flag word stay as the port had them.
    dcb.BaudRate = BaudRateTable[settings->BaudIndex];
    dcb.ByteSize = ByteSizeTable[settings->ByteSizeIndex];
    dcb.Parity = ParityTable[settings->ParityIndex];
    dcb.StopBits = StopBitsTable[settings->StopBitsIndex];
    if (!platform::SetCommState(PortHandle, &dcb)) {
        return OpenFailed();
    }
    return DONE;
}

std::int32_t bound::Close() {
    if (PortHandle != INVALID_HANDLE_VALUE) {
        VelPort().WakePort.store(INVALID_HANDLE_VALUE);
        platform::CloseHandle(PortHandle);
        PortHandle = INVALID_HANDLE_VALUE;
    }
    // Nothing still on its way over the old line can reach a new one, and a
    // new line may lead to another unit.
    VelSessionState &s = VelPort();
    s.CopyMayFollow = false;
    s.CancelLeftLine = false;
    s.LongestAnswerMs = -1;
    s.LongestBlockMs = -1;
    return DONE;
}

std::int32_t bound::SetTimeOut(std::int32_t milliseconds) {
    ReplyTimeout = milliseconds;
    return DONE;
}

std::int32_t bound::Retry(std::int32_t attempts) {
    RetryLimit = attempts;
    return DONE;
}

std::int32_t bound::OverRunCnt(std::int32_t *count) {
    if (count == nullptr) {
        return ERR_FAIL;
    }
    *count = OverRunCount;
    return DONE;
}

extern "C" VEL_API std::int32_t VEL_CALL VelOpen(const VelPortSettings *settings) {
    const VelCall call;
    return call.Bound() ? bound::Open(settings) : call.Refusal();
}

extern "C" VEL_API std::int32_t VEL_CALL VelClose(void) {
    const VelCall call;
    return call.Bound() ? bound::Close() : call.Refusal();
}

extern "C" VEL_API std::int32_t VEL_CALL VelSetTimeOut(std::int32_t milliseconds) {
    const VelCall call;
    return call.Bound() ? bound::SetTimeOut(milliseconds) : call.Refusal();
}

extern "C" VEL_API std::int32_t VEL_CALL VelRetry(std::int32_t attempts) {
    const VelCall call;
    return call.Bound() ? bound::Retry(attempts) : call.Refusal();
}

extern "C" VEL_API std::int32_t VEL_CALL VelOverRunCnt(std::int32_t *count) {
    const VelCall call;
    return call.Bound() ? bound::OverRunCnt(count) : call.Refusal();
}

void VelSetReadTimeout(std::int32_t ms) {
    COMMTIMEOUTS timeouts{};
    platform::GetCommTimeouts(PortHandle, &timeouts);
    timeouts.ReadTotalTimeoutMultiplier = 1;
    // Taken as the unsigned 32-bit value it is on the port: a negative reply
    // timeout (-1 is the Windows convention for "infinite") waits about
    // 49.7 days, which VelCancel can end.
    timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(ms);
    platform::SetCommTimeouts(PortHandle, &timeouts);
}

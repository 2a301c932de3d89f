// The one serial port: open, configure, close, and the values shared with the
// block link and the command layer.
#include "port/port.h"
#include "link/link.h"

#include "vellink.h"

using namespace platform;

HANDLE PortHandle = INVALID_HANDLE_VALUE;
std::int32_t ReplyTimeout = 0;
std::int32_t RetryLimit = 0;
std::int16_t NakCount = 0;
std::int32_t OverRunCount = 0;
std::int32_t ReadLength = 0;
const char EmptyData[] = "";
bool UnitErrorSeen = false;
std::int32_t UnitErrorNumber = 0;

const char *const PortNameTable[2] = {"COM1", "COM2"};
const DWORD BaudRateTable[5] = {CBR_9600, CBR_19200, CBR_38400, CBR_57600, CBR_115200};
const BYTE ByteSizeTable[1] = {8};
// Selector 1 is even and 2 odd, although the codes themselves run the other way.
const BYTE ParityTable[3] = {NOPARITY, EVENPARITY, ODDPARITY};
const BYTE StopBitsTable[2] = {ONESTOPBIT, TWOSTOPBITS};

namespace {

// Operations in progress on the caller's thread: more than one only while an
// exported operation runs another.
std::int32_t OperationDepth = 0;
// The cancel of the operation in progress has been reported.
bool CancelTraced = false;

template <typename T, std::size_t N> bool InTable(std::int32_t index, const T (&)[N]) {
    return index >= 0 && static_cast<std::size_t>(index) < N;
}

bool SettingsValid(const VelPortSettings *s) {
    return InTable(s->PortIndex, PortNameTable) && InTable(s->BaudIndex, BaudRateTable) &&
           InTable(s->ByteSizeIndex, ByteSizeTable) && InTable(s->ParityIndex, ParityTable) &&
           InTable(s->StopBitsIndex, StopBitsTable);
}

// A network port's failures have codes of their own; every other one is -1.
std::int32_t OpenFailed() {
    const std::int32_t cause = platform::OpenFailure();
    return cause != 0 ? cause : ERR_FAIL;
}

} // namespace

VelOperation::VelOperation() {
    if (OperationDepth++ == 0) {
        UnitErrorSeen = false;
        UnitErrorNumber = 0;
        CancelTraced = false;
        platform::BeginCancellable();
    }
}

VelOperation::~VelOperation() {
    if (--OperationDepth == 0) {
        platform::EndCancellable();
    }
}

bool VelCancelled() {
    if (!platform::CancelRequested()) {
        return false;
    }
    if (!CancelTraced) {
        CancelTraced = true;
        // The operation now ends for the cancel, whatever the unit said
        // before it.
        UnitErrorSeen = false;
        UnitErrorNumber = 0;
        // The unit may still act on a frame written before the cancel: an
        // ACK and an answer block can be on their way. The next send lets
        // them pass first, or it would take them for its own answer.
        CancelLeftLine = true;
        VelTrace("VelCancel: operation cancelled");
    }
    return true;
}

extern "C" VEL_API std::int32_t VEL_CALL VelCancel(void) {
    // Nothing here but the atomic request and the backend's wake: this runs
    // in signal handlers and on other threads.
    return platform::RequestCancel() ? DONE : 1;
}

extern "C" VEL_API std::int32_t VEL_CALL VelOpen(const VelPortSettings *settings) {
    const VelOperation operation;
    if (settings == nullptr || !SettingsValid(settings)) {
        return ERR_FAIL;
    }
    if (PortHandle != INVALID_HANDLE_VALUE) {
        VelClose();
    }
    platform::BeginOpen(ReplyTimeout);
    PortHandle =
        platform::CreateFileA(PortNameTable[settings->PortIndex], GENERIC_READ | GENERIC_WRITE, 0,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (PortHandle == INVALID_HANDLE_VALUE) {
        return OpenFailed();
    }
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

extern "C" VEL_API std::int32_t VEL_CALL VelClose(void) {
    if (PortHandle != INVALID_HANDLE_VALUE) {
        platform::CloseHandle(PortHandle);
        PortHandle = INVALID_HANDLE_VALUE;
    }
    // Nothing still on its way over the old line can reach a new one, and a
    // new line may lead to another unit.
    CopyMayFollow = false;
    CancelLeftLine = false;
    LongestTurnaroundMs = -1;
    return DONE;
}

extern "C" VEL_API std::int32_t VEL_CALL VelSetTimeOut(std::int32_t milliseconds) {
    ReplyTimeout = milliseconds;
    return DONE;
}

extern "C" VEL_API std::int32_t VEL_CALL VelRetry(std::int32_t attempts) {
    RetryLimit = attempts;
    return DONE;
}

extern "C" VEL_API std::int32_t VEL_CALL VelOverRunCnt(std::int32_t *count) {
    if (count == nullptr) {
        return ERR_FAIL;
    }
    *count = OverRunCount;
    return DONE;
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

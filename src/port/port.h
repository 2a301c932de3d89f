// Port state and the serial-port subsystem's internal operations.
#ifndef VELLINK_PORT_H
#define VELLINK_PORT_H

#include "platform/platform.h"
#include "vellink.h"

#include <atomic>
#include <cstdint>

// The plain values of a session: the port, the values the application sets,
// the counters, the block link's flags and the hooks. Their initial values
// are those of a fresh session (a new one starts from VelSessionValues{}).
struct VelSessionValues {
    platform::HANDLE PortHandle = platform::INVALID_HANDLE_VALUE; // the open port
    std::int32_t ReplyTimeout = 0;    // ms, bound of each wait for the unit
    std::int32_t RetryLimit = 0;      // attempts of VelSendCommand
    std::int16_t NakCount = 0;        // NAKs written by the current receive
    std::int32_t OverRunCount = 0;    // receive over-runs; only grows
    std::int32_t ReadLength = 0;      // byte count of the next fixed-size raw read
    bool UnitErrorSeen = false;       // the last operation received an error block
    std::int32_t UnitErrorNumber = 0; // its number before the 16-bit cut

    // The block link's verdicts on the last exchange, and what it has learnt
    // of the unit's timing (link.h).
    bool LinkInDoubt = false;
    bool CopyMayFollow = false;
    bool CancelLeftLine = false;
    std::int64_t LongestAnswerMs = -1;
    std::int64_t LongestBlockMs = -1;
    bool FrameWentOut = false;
    bool TurnaroundPending = false;
    std::uint64_t TurnaroundSince = 0;

    // The receiver's hunt for STX and the NAKs of the receive in progress
    // (receiver.cpp).
    bool HuntActive = false;
    std::uint64_t HuntStart = 0;
    std::int32_t HuntDropped = 0;
    bool NakedSilence = false;
    std::int32_t BlindNaks = 0;

    VelTraceHook TraceHook = nullptr;
    void *TraceContext = nullptr;
    VelProgressHook ProgressHook = nullptr;
    void *ProgressContext = nullptr;

    // Operations in progress on the session's thread: more than one only
    // while an exported operation runs another.
    std::int32_t OperationDepth = 0;
    // The cancel of the operation in progress has been reported.
    bool CancelTraced = false;
};

// Everything one unit's line needs between calls: the values above and the
// cancel word. One record per session; the legacy operations use a built-in
// default one. Only the session's own thread touches it while a call runs,
// except for WakePort and Cancel, which a cancel from any thread (or a signal
// handler) reads and moves, and Busy, which tells such a thread that the
// session is taken.
struct VelSessionState : VelSessionValues {

    // The port whose waits a cancel wakes: PortHandle, kept where another
    // thread or a signal handler may read it.
    std::atomic<platform::HANDLE> WakePort{platform::INVALID_HANDLE_VALUE};
    platform::CancelWord Cancel{platform::CANCEL_IDLE};
    // A call holds the session (session.cpp).
    std::atomic<bool> Busy{false};
};

// The state of the session that the call in progress on this thread runs on:
// the one an exported call has bound for its duration, or the default session
// when none is bound (outside calls, that is what the legacy operations use).
VelSessionState &VelPort();

// The port state by name, as the block link and the command layer use it:
// each one reads and writes the field of VelPort(), so the code that uses the
// values does not say (and need not know) which session it runs on.
template <typename T, T VelSessionValues::*Field> struct VelPortValue {
    operator T() const { return VelPort().*Field; }
    const VelPortValue &operator=(T value) const {
        VelPort().*Field = value;
        return *this;
    }
    const VelPortValue &operator++() const {
        ++(VelPort().*Field);
        return *this;
    }
    T *Address() const { return &(VelPort().*Field); }
};

inline constexpr VelPortValue<platform::HANDLE, &VelSessionState::PortHandle> PortHandle{};
inline constexpr VelPortValue<std::int32_t, &VelSessionState::ReplyTimeout> ReplyTimeout{};
inline constexpr VelPortValue<std::int32_t, &VelSessionState::RetryLimit> RetryLimit{};
inline constexpr VelPortValue<std::int16_t, &VelSessionState::NakCount> NakCount{};
inline constexpr VelPortValue<std::int32_t, &VelSessionState::OverRunCount> OverRunCount{};
inline constexpr VelPortValue<std::int32_t, &VelSessionState::ReadLength> ReadLength{};
inline constexpr VelPortValue<bool, &VelSessionState::UnitErrorSeen> UnitErrorSeen{};
inline constexpr VelPortValue<std::int32_t, &VelSessionState::UnitErrorNumber> UnitErrorNumber{};

// Sets one of the session's hooks (trace, progress) and its context, which
// is kept only with a hook.
template <typename Hook>
std::int32_t VelSetHook(Hook VelSessionValues::*field, void *VelSessionValues::*contextField,
                        Hook hook, void *context) {
    VelSessionState &s = VelPort();
    s.*field = hook;
    s.*contextField = hook != nullptr ? context : nullptr;
    return DONE;
}

extern const char EmptyData[]; // the data of SND_CMD_NEXT blocks

// Marks one exported operation that talks to the port, from its entry to its
// return. Only the outermost mark of nested ones counts (VelReset runs
// VelSendData): it clears what the last operation heard from the unit and
// opens the window in which VelCancel takes effect.
struct VelOperation {
    VelOperation();
    ~VelOperation();
    VelOperation(const VelOperation &) = delete;
    VelOperation &operator=(const VelOperation &) = delete;
};

// True once VelCancel has asked the operation in progress to stop. The first
// call that sees it reports it through the trace hook; from then on the
// operation writes nothing more to the port and returns ERR_FAIL.
bool VelCancelled();

// Line-setting tables, indexed directly by the VelPortSettings selectors.
extern const char *const PortNameTable[2];
extern const platform::DWORD BaudRateTable[5];
extern const platform::BYTE ByteSizeTable[1];
extern const platform::BYTE ParityTable[3];
extern const platform::BYTE StopBitsTable[2];

// True when every selector but PortIndex lies within its table.
bool VelLineSettingsValid(const VelPortSettings *settings);

// Opens the named device on the session the call runs on and configures it
// (the steps of VelOpen after its checks). 0 or ERR_FAIL; after a failure
// past the device's open the port stays open, not configured.
std::int32_t VelOpenPort(const char *name, const VelPortSettings *settings);

// Sets the port's total read timeout to ms plus 1 ms per byte asked, keeping
// the write timeouts and the read interval. Failures go unnoticed.
void VelSetReadTimeout(std::int32_t ms);

// The trace hook: every line of text the library reports arrives here.
void VelTrace(const char *text);

// Reads (and so clears) the line errors the port has gathered; run after every
// write. tag names the write just made.
void VelCheckWriteError(const char *tag);

// Reports the line settings found at open as 28 trace lines.
void VelDumpDcb(const platform::DCB *dcb);

// The bodies of the exported operations, run on the session bound to the
// calling thread. Each exported operation exists twice, as the legacy call on
// the default session and as the session form; both bind their session and
// run the body here, and the library's own code calls these bodies, so that
// an operation that runs another stays on its session.
namespace bound {
std::int32_t Open(const VelPortSettings *settings);
std::int32_t Close();
std::int32_t SetTimeOut(std::int32_t milliseconds);
std::int32_t Retry(std::int32_t attempts);
std::int32_t OverRunCnt(std::int32_t *count);
std::int32_t SendData(const std::int32_t *type, const std::int32_t *length, const void *data);
std::int32_t SendString(const std::int32_t *length, const void *data);
std::int32_t ReceiveData(std::int32_t *type, std::int32_t *length, void *buffer);
std::int32_t SendCommand(const char *command, char *answer);
std::int32_t SendCommandOver(const char *command, char *answer, std::int32_t *length);
std::int32_t SendCommandOverN(const char *command, char *answer, std::int32_t capacity,
                              std::int32_t *length);
std::int32_t Reset();
std::int32_t GetWaveData(std::int32_t first, std::int32_t second, std::int32_t third,
                         std::int32_t capacity, void *buffer);
std::int32_t GetEventData(std::int32_t capacity, void *buffer);
std::int32_t Download(const char *path);
std::int32_t FileRead(const char *path);
std::int32_t SetTraceHook(VelTraceHook hook, void *context);
std::int32_t SetProgressHook(VelProgressHook hook, void *context);
std::int32_t LastUnitError(std::int32_t *number);
} // namespace bound

// Binds a session to the calling thread for one exported call: the default
// session (no argument) or the one a session handle names. The call runs
// only when Bound(); otherwise Refusal() is its result: ERR_FAIL for a null,
// closed or unknown handle, ERR_SESSION_BUSY when another call holds the
// session. A call made while the same session is already bound on this
// thread (from a hook, or an operation that runs another) runs within it.
class VelCall {
  public:
    VelCall();
    explicit VelCall(VelSession *session);
    ~VelCall();
    VelCall(const VelCall &) = delete;
    VelCall &operator=(const VelCall &) = delete;

    bool Bound() const { return refusal_ == DONE; }
    std::int32_t Refusal() const { return refusal_; }

  private:
    void Bind(VelSessionState *state, std::uint32_t slot, std::uint32_t generation);

    VelSessionState *previous_ = nullptr;
    VelSessionState *state_ = nullptr;
    bool held_ = false;
    std::int32_t refusal_ = ERR_FAIL;
};

#endif

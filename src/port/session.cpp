// Sessions: one unit's line each, any number of them in one process.
//
// Every value the library keeps between calls lives in a VelSessionState
// (port.h). The legacy operations use the built-in default session; the
// session forms name one by its handle. An exported call binds its session
// to the calling thread for its duration (VelCall), and the library's code
// reaches the state through VelPort() alone, so the logic of the block link
// and of the command layer is the same for both and never says which session
// it runs on. Different sessions share nothing on the data path: no lock is
// taken around an exchange.
//
// Handles. A session handle is no pointer: it holds the index of a slot of a
// fixed table and the slot's generation at the open, which every close moves
// on. A handle of a closed session therefore names no session, also once its
// slot has been reused, and gives ERR_FAIL without touching anything. What
// cannot be told: a handle of a slot that has since been opened and closed
// 2^22 times (its generation has come round again), and a value that merely
// looks like a handle of an open session (made up, or taken from another
// process); both then act on that session.
//
// Busy. A session is used by one call at a time. Each call takes the
// session's busy flag with one atomic exchange when it starts and gives it
// back when it returns; a call that finds it taken returns ERR_SESSION_BUSY
// at once and changes nothing. Calls made on the thread that already holds
// the session (from one of its hooks, or an operation that runs another) run
// within the call that holds it. Cancels take no flag: they only move the
// session's atomic cancel word.
#include "link/link.h"
#include "port/port.h"

#include "vellink.h"

#include <cstdio>
#include <cstring>

using namespace platform;

namespace {

constexpr std::uintptr_t SLOT_BITS = 10;
constexpr std::uint32_t GENERATION_MASK = 0x3fffffu;
static_assert(VEL_MAX_SESSIONS < (1u << SLOT_BITS), "slot numbers fit their bits");

struct Slot {
    // Moves on at every open and every close, never 0 for an open session.
    std::atomic<std::uint32_t> generation{0};
    // A session lives here, under the generation above.
    std::atomic<bool> open{false};
    VelSessionState state;
};

VelSessionState DefaultSession;
Slot Slots[VEL_MAX_SESSIONS];

// The session the call in progress on this thread runs on; null: the default.
thread_local VelSessionState *BoundState = nullptr;

VelSession *MakeHandle(std::size_t slot, std::uint32_t generation) {
    const std::uintptr_t value = (static_cast<std::uintptr_t>(generation) << SLOT_BITS) |
                                 static_cast<std::uintptr_t>(slot + 1);
    return reinterpret_cast<VelSession *>(value);
}

// The slot a handle names while its session is open, or null. Reads only
// atomics, so it may run on any thread and in a signal handler.
Slot *Lookup(const VelSession *session, std::uint32_t *generation = nullptr) {
    const std::uintptr_t value = reinterpret_cast<std::uintptr_t>(session);
    const std::uintptr_t low = value & ((std::uintptr_t{1} << SLOT_BITS) - 1);
    if (low == 0 || low > VEL_MAX_SESSIONS) {
        return nullptr;
    }
    const std::uintptr_t high = value >> SLOT_BITS;
    Slot &slot = Slots[low - 1];
    const std::uint32_t current = slot.generation.load(std::memory_order_acquire);
    if (high != current || !slot.open.load(std::memory_order_acquire)) {
        return nullptr;
    }
    if (generation != nullptr) {
        *generation = current;
    }
    return &slot;
}

std::uint32_t NextGeneration(std::uint32_t generation) {
    const std::uint32_t next = (generation + 1) & GENERATION_MASK;
    return next != 0 ? next : 1;
}

// A fresh session: the values the default session has when the library is
// loaded. The flags that other threads read are left to their owners.
void ResetState(VelSessionState &s) {
    static_cast<VelSessionValues &>(s) = VelSessionValues{};
    s.WakePort.store(INVALID_HANDLE_VALUE);
    s.Cancel.store(CANCEL_IDLE);
}

bool TakeBusy(VelSessionState &s) {
    bool expected = false;
    return s.Busy.compare_exchange_strong(expected, true, std::memory_order_acquire);
}

void GiveBusy(VelSessionState &s) {
    s.Busy.store(false, std::memory_order_release);
}

// Binds a state to this thread for a scope, without the busy flag (the
// caller holds it).
struct Binding {
    explicit Binding(VelSessionState &s) : previous(BoundState) { BoundState = &s; }
    ~Binding() { BoundState = previous; }
    Binding(const Binding &) = delete;
    Binding &operator=(const Binding &) = delete;
    VelSessionState *previous;
};

// ---- port names --------------------------------------------------------------

bool StartsWith(const char *text, const char *prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The same, with the letters of prefix (lower case) matched in either case:
// a URL's scheme is not case-sensitive, and the transport reads it so too.
bool StartsWithAnyCase(const char *text, const char *prefix) {
    for (std::size_t i = 0; prefix[i] != '\0'; ++i) {
        const char c =
            text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

// Decimal digits without a leading zero, from 1 to max; false otherwise.
bool Number(const char *digits, std::size_t count, long max, long *value) {
    if (count == 0 || count > 5 || digits[0] == '0') {
        return false;
    }
    long n = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (digits[i] < '0' || digits[i] > '9') {
            return false;
        }
        n = n * 10 + (digits[i] - '0');
    }
    if (n > max) {
        return false;
    }
    *value = n;
    return true;
}

// The device name to hand to the backend's open for a session's port name,
// or the result code that refuses it. "COM1" to "COM256" (any case) go as
// "COMn"; a device path (beginning with "/", or "\\.\" for a Windows device)
// and the network forms go as given, the latter intact for the network
// transport, which the backend's open hands them to.
std::int32_t ResolvePortName(const char *name, char (&com)[8], const char **device) {
    if (name == nullptr || name[0] == '\0') {
        return ERR_PORT_NAME;
    }
    if ((name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') &&
        (name[2] == 'M' || name[2] == 'm')) {
        long number = 0;
        if (!Number(name + 3, std::strlen(name + 3), 256, &number)) {
            return ERR_PORT_NAME;
        }
        std::snprintf(com, sizeof com, "COM%ld", number);
        *device = com;
        return DONE;
    }
    if (name[0] == '/' || StartsWith(name, "\\\\.\\")) {
        const std::size_t prefix = name[0] == '/' ? 1 : 4;
        if (name[prefix] == '\0') {
            return ERR_PORT_NAME;
        }
        *device = name;
        return DONE;
    }
    // The network forms are the transport's to judge, with codes of its own.
    if (!StartsWithAnyCase(name, "socket://") && !StartsWithAnyCase(name, "rfc2217://")) {
        return ERR_PORT_NAME;
    }
    if (!platform::OpensNetworkNames()) {
        return ERR_NOT_SUPPORTED;
    }
    *device = name;
    return DONE;
}

} // namespace

VelSessionState &VelPort() {
    VelSessionState *bound = BoundState;
    return bound != nullptr ? *bound : DefaultSession;
}

// ---- binding -------------------------------------------------------------------

VelCall::VelCall() {
    Bind(&DefaultSession, 0, 0);
}

VelCall::VelCall(VelSession *session) {
    std::uint32_t generation = 0;
    Slot *slot = Lookup(session, &generation);
    if (slot == nullptr) {
        refusal_ = ERR_FAIL;
        return;
    }
    Bind(&slot->state, static_cast<std::uint32_t>(slot - Slots) + 1, generation);
}

void VelCall::Bind(VelSessionState *state, std::uint32_t slot, std::uint32_t generation) {
    if (BoundState == state) {
        // Already this thread's: a call from within the call that holds it.
        refusal_ = DONE;
        return;
    }
    if (!TakeBusy(*state)) {
        refusal_ = ERR_SESSION_BUSY;
        return;
    }
    // Closed between the look-up and the flag: the handle is stale now.
    if (slot != 0 && (Slots[slot - 1].generation.load(std::memory_order_acquire) != generation ||
                      !Slots[slot - 1].open.load(std::memory_order_acquire))) {
        GiveBusy(*state);
        refusal_ = ERR_FAIL;
        return;
    }
    held_ = true;
    state_ = state;
    previous_ = BoundState;
    BoundState = state;
    refusal_ = DONE;
}

VelCall::~VelCall() {
    if (held_) {
        BoundState = previous_;
        GiveBusy(*state_);
    }
}

// ---- operations and their cancel ------------------------------------------------

VelOperation::VelOperation() {
    VelSessionState &s = VelPort();
    if (s.OperationDepth++ == 0) {
        s.UnitErrorSeen = false;
        s.UnitErrorNumber = 0;
        s.CancelTraced = false;
        platform::BeginCancellable(s.Cancel, s.PortHandle);
    }
}

VelOperation::~VelOperation() {
    VelSessionState &s = VelPort();
    if (--s.OperationDepth == 0) {
        platform::EndCancellable(s.Cancel);
    }
}

bool VelCancelled() {
    VelSessionState &s = VelPort();
    if (!platform::CancelRequestedIn(s.Cancel)) {
        return false;
    }
    if (!s.CancelTraced) {
        s.CancelTraced = true;
        // The operation now ends for the cancel, whatever the unit said
        // before it.
        s.UnitErrorSeen = false;
        s.UnitErrorNumber = 0;
        // The unit may still act on a frame written before the cancel: an
        // ACK and an answer block can be on their way. The next send lets
        // them pass first, or it would take them for its own answer.
        s.CancelLeftLine = true;
        VelTrace("VelCancel: operation cancelled");
    }
    return true;
}

namespace platform {
bool CancelRequested() {
    return CancelRequestedIn(VelPort().Cancel);
}
} // namespace platform

namespace {
std::int32_t Cancel(VelSessionState &s) {
    // Nothing here but the atomic request and the backend's wake: this runs
    // in signal handlers and on other threads.
    return platform::RequestCancel(s.Cancel, s.WakePort.load()) ? DONE : 1;
}
} // namespace

extern "C" VEL_API std::int32_t VEL_CALL VelCancel(void) {
    return Cancel(DefaultSession);
}

extern "C" VEL_API std::int32_t VEL_CALL VelSessionCancel(VelSession *session) {
    Slot *slot = Lookup(session);
    return slot != nullptr ? Cancel(slot->state) : ERR_FAIL;
}

// ---- opening and closing sessions -----------------------------------------------

extern "C" VEL_API std::int32_t VEL_CALL VelSessionOpen(const char *port,
                                                        const VelPortSettings *settings,
                                                        VelSession **session) {
    if (session != nullptr) {
        *session = nullptr;
    }
    if (session == nullptr || settings == nullptr) {
        return ERR_FAIL;
    }
    char com[8];
    const char *device = nullptr;
    const std::int32_t named = ResolvePortName(port, com, &device);
    if (named != DONE) {
        return named;
    }
    if (!VelLineSettingsValid(settings)) {
        return ERR_FAIL;
    }
    for (std::size_t i = 0; i < VEL_MAX_SESSIONS; ++i) {
        Slot &slot = Slots[i];
        if (slot.open.load(std::memory_order_acquire) || !TakeBusy(slot.state)) {
            continue;
        }
        if (slot.open.load(std::memory_order_acquire)) {
            GiveBusy(slot.state);
            continue;
        }
        VelSessionState &s = slot.state;
        ResetState(s);
        std::int32_t result = ERR_FAIL;
        {
            const Binding binding(s);
            const VelOperation operation;
            result = VelOpenPort(device, settings);
            if (result != DONE) {
                bound::Close();
            }
        }
        if (result == DONE) {
            const std::uint32_t generation =
                NextGeneration(slot.generation.load(std::memory_order_relaxed));
            slot.generation.store(generation, std::memory_order_release);
            slot.open.store(true, std::memory_order_release);
            *session = MakeHandle(i, generation);
        }
        GiveBusy(s);
        return result;
    }
    return ERR_FAIL; // every slot in use
}

extern "C" VEL_API std::int32_t VEL_CALL VelSessionClose(VelSession *session) {
    Slot *slot = Lookup(session);
    if (slot == nullptr) {
        return ERR_FAIL;
    }
    VelSessionState &s = slot->state;
    if (BoundState == &s || !TakeBusy(s)) {
        // In use, by another thread or by the call whose hook this is.
        return ERR_SESSION_BUSY;
    }
    if (Lookup(session) != slot) {
        GiveBusy(s);
        return ERR_FAIL;
    }
    {
        const Binding binding(s);
        bound::Close();
    }
    // Every handle of it goes stale before the slot can be taken again.
    slot->open.store(false, std::memory_order_release);
    slot->generation.store(NextGeneration(slot->generation.load(std::memory_order_relaxed)),
                           std::memory_order_release);
    GiveBusy(s);
    return DONE;
}

// ---- the session forms --------------------------------------------------------

extern "C" VEL_API std::int32_t VEL_CALL VelSessionSetTimeOut(VelSession *session,
                                                              std::int32_t milliseconds) {
    const VelCall call(session);
    return call.Bound() ? bound::SetTimeOut(milliseconds) : call.Refusal();
}

extern "C" VEL_API std::int32_t VEL_CALL VelSessionRetry(VelSession *session,
                                                         std::int32_t attempts) {
    const VelCall call(session);
    return call.Bound() ? bound::Retry(attempts) : call.Refusal();
}

extern "C" VEL_API std::int32_t VEL_CALL VelSessionOverRunCnt(VelSession *session,
                                                              std::int32_t *count) {
    const VelCall call(session);
    return call.Bound() ? bound::OverRunCnt(count) : call.Refusal();
}

extern "C" VEL_API std::int32_t VEL_CALL VelSessionSendData(VelSession *session,
                                                            const std::int32_t *type,
                                                            const std::int32_t *length,
                                                            const void *data) {
    const VelCall call(session);
    return call.Bound() ? bound::SendData(type, length, data) : call.Refusal();
}

extern "C" VEL_API std::int32_t VEL_CALL VelSessionSendString(VelSession *session,
                                                              const std::int32_t *length,
                                                              const void *data) {
    const VelCall call(session);
    return call.Bound() ? bound::SendString(length, data) : call.Refusal();
}

extern "C" VEL_API std::int32_t VEL_CALL VelSessionReceiveData(VelSession *session,
                                                               std::int32_t *type,
                                                               std::int32_t *length, void *buffer) {
    const VelCall call(session);
    return call.Bound() ? bound::ReceiveData(type, length, buffer) : call.Refusal();
}

extern "C" VEL_API std::int32_t VEL_CALL VelSessionSendCommand(VelSession *session,
                                                               const char *command, char *answer) {
    const VelCall call(session);
    return call.Bound() ? bound::SendCommand(command, answer) : call.Refusal();
}

extern "C" VEL_API std::int32_t VEL_CALL VelSessionSendCommandOver(VelSession *session,
                                                                   const char *command,
                                                                   char *answer,
                                                                   std::int32_t *length) {
    const VelCall call(session);
    return call.Bound() ? bound::SendCommandOver(command, answer, length) : call.Refusal();
}

extern "C" VEL_API std::int32_t VEL_CALL VelSessionSendCommandOverN(VelSession *session,
                                                                    const char *command,
                                                                    char *answer,
                                                                    std::int32_t capacity,
                                                                    std::int32_t *length) {
    const VelCall call(session);
    return call.Bound() ? bound::SendCommandOverN(command, answer, capacity, length)
                        : call.Refusal();
}

extern "C" VEL_API std::int32_t VEL_CALL VelSessionReset(VelSession *session) {
    const VelCall call(session);
    return call.Bound() ? bound::Reset() : call.Refusal();
}

extern "C" VEL_API std::int32_t VEL_CALL
VelSessionGetWaveData(VelSession *session, std::int32_t first, std::int32_t second,
                      std::int32_t third, std::int32_t capacity, void *buffer) {
    const VelCall call(session);
    return call.Bound() ? bound::GetWaveData(first, second, third, capacity, buffer)
                        : call.Refusal();
}

extern "C" VEL_API std::int32_t VEL_CALL VelSessionGetEventData(VelSession *session,
                                                                std::int32_t capacity,
                                                                void *buffer) {
    const VelCall call(session);
    return call.Bound() ? bound::GetEventData(capacity, buffer) : call.Refusal();
}

extern "C" VEL_API std::int32_t VEL_CALL VelSessionDownload(VelSession *session, const char *path) {
    const VelCall call(session);
    return call.Bound() ? bound::Download(path) : call.Refusal();
}

extern "C" VEL_API std::int32_t VEL_CALL VelSessionFileRead(VelSession *session, const char *path) {
    const VelCall call(session);
    return call.Bound() ? bound::FileRead(path) : call.Refusal();
}

extern "C" VEL_API std::int32_t VEL_CALL VelSessionSetTraceHook(VelSession *session,
                                                                VelTraceHook hook, void *context) {
    const VelCall call(session);
    return call.Bound() ? bound::SetTraceHook(hook, context) : call.Refusal();
}

extern "C" VEL_API std::int32_t VEL_CALL VelSessionSetProgressHook(VelSession *session,
                                                                   VelProgressHook hook,
                                                                   void *context) {
    const VelCall call(session);
    return call.Bound() ? bound::SetProgressHook(hook, context) : call.Refusal();
}

extern "C" VEL_API std::int32_t VEL_CALL VelSessionLastUnitError(VelSession *session,
                                                                 std::int32_t *number) {
    const VelCall call(session);
    return call.Bound() ? bound::LastUnitError(number) : call.Refusal();
}

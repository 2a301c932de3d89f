// The one seam between the library's logic and the operating system.
//
// The logic needs a handful of serial-port operations with the behaviour of
// the Windows communications interface. They are declared here in namespace
// platform and provided by exactly one backend, chosen at link time:
//
//   win32/   forwards to KERNEL32 (the types are the system's own)
//   posix/   termios, poll and TIOCGICOUNT
//   sim/     a simulated line with a scripted peer and a virtual clock
//
// Nothing else in the library touches the operating system for the port.
#ifndef VELLINK_PLATFORM_H
#define VELLINK_PLATFORM_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h makes the comm constants macros, which would turn platform::CE_FRAME
// into platform::0x0008. They are constants of namespace platform below, with
// the system's values, so that code names them the same way on every platform.
#undef INVALID_HANDLE_VALUE
#undef GENERIC_READ
#undef GENERIC_WRITE
#undef OPEN_EXISTING
#undef EV_ERR
#undef PURGE_TXABORT
#undef PURGE_RXABORT
#undef PURGE_TXCLEAR
#undef PURGE_RXCLEAR
#undef CE_RXOVER
#undef CE_OVERRUN
#undef CE_RXPARITY
#undef CE_FRAME
#undef CE_BREAK
#undef CBR_9600
#undef CBR_19200
#undef CBR_38400
#undef CBR_57600
#undef CBR_115200
#undef NOPARITY
#undef ODDPARITY
#undef EVENPARITY
#undef ONESTOPBIT
#undef ONE5STOPBITS
#undef TWOSTOPBITS
#endif

namespace platform {

#if defined(_WIN32)

using ::BOOL;
using ::BYTE;
using ::COMMTIMEOUTS;
using ::DCB;
using ::DWORD;
using ::HANDLE;
using ::WORD;

#else

using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using BYTE = std::uint8_t;
using BOOL = std::int32_t;
using HANDLE = void *;

constexpr BOOL FALSE = 0;
constexpr BOOL TRUE = 1;

struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
};

// The line settings, laid out as the Windows record: two 32-bit values, a
// 32-bit word of fourteen bit-fields from bit 0 upwards, three 16-bit values,
// three unsigned bytes, five signed characters and a final 16-bit value.
struct DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    signed char XonChar;
    signed char XoffChar;
    signed char ErrorChar;
    signed char EofChar;
    signed char EvtChar;
    WORD wReserved1;
};

static_assert(sizeof(DWORD) == 4, "DWORD is 32 bits");
static_assert(sizeof(COMMTIMEOUTS) == 20, "COMMTIMEOUTS is five DWORDs");
static_assert(sizeof(DCB) == 28, "DCB is 28 bytes");

#endif

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD OPEN_EXISTING = 3;

constexpr DWORD EV_ERR = 0x0080;

constexpr DWORD PURGE_TXABORT = 0x0001;
constexpr DWORD PURGE_RXABORT = 0x0002;
constexpr DWORD PURGE_TXCLEAR = 0x0004;
constexpr DWORD PURGE_RXCLEAR = 0x0008;

constexpr DWORD CE_RXOVER = 0x0001;
constexpr DWORD CE_OVERRUN = 0x0002;
constexpr DWORD CE_RXPARITY = 0x0004;
constexpr DWORD CE_FRAME = 0x0008;
constexpr DWORD CE_BREAK = 0x0010;

constexpr DWORD CBR_9600 = 9600;
constexpr DWORD CBR_19200 = 19200;
constexpr DWORD CBR_38400 = 38400;
constexpr DWORD CBR_57600 = 57600;
constexpr DWORD CBR_115200 = 115200;

constexpr BYTE NOPARITY = 0;
constexpr BYTE ODDPARITY = 1;
constexpr BYTE EVENPARITY = 2;

constexpr BYTE ONESTOPBIT = 0;
constexpr BYTE ONE5STOPBITS = 1;
constexpr BYTE TWOSTOPBITS = 2;

// The comm operations, with the Windows signatures (security attributes,
// overlapped records and the comm status record are untyped here: the
// library always passes null for them). Call them qualified, as
// platform::ReadFile: on Windows the system's functions of the same names are
// global too, and an unqualified call with a DCB or COMMTIMEOUTS argument
// finds both through argument-dependent lookup.
HANDLE CreateFileA(const char *name, DWORD access, DWORD share, void *security, DWORD disposition,
                   DWORD flags, HANDLE templateFile);
BOOL CloseHandle(HANDLE handle);
BOOL SetCommMask(HANDLE handle, DWORD mask);
BOOL SetupComm(HANDLE handle, DWORD inQueue, DWORD outQueue);
BOOL PurgeComm(HANDLE handle, DWORD flags);
BOOL GetCommTimeouts(HANDLE handle, COMMTIMEOUTS *timeouts);
BOOL SetCommTimeouts(HANDLE handle, COMMTIMEOUTS *timeouts);
BOOL GetCommState(HANDLE handle, DCB *dcb);
BOOL SetCommState(HANDLE handle, DCB *dcb);
BOOL ReadFile(HANDLE handle, void *buffer, DWORD toRead, DWORD *read, void *overlapped);
BOOL WriteFile(HANDLE handle, const void *buffer, DWORD toWrite, DWORD *written, void *overlapped);
BOOL ClearCommError(HANDLE handle, DWORD *errors, void *status);

// Called by the library just before CreateFileA with its reply timeout:
// the bound of opening a port that has to connect first (a network port),
// which CreateFileA itself has no argument for. Clears OpenFailure.
void BeginOpen(std::int32_t replyTimeoutMs);

// After a failed CreateFileA or SetCommState of that open, on the same
// thread: the cause as a VEL_ERR_NET_ code of vellink.h, or 0 when it has
// none of its own (every failure of a serial port, and a cancel).
std::int32_t OpenFailure();

// A monotonic clock in milliseconds (virtual in the simulation), used only to
// bound the drain and the STX hunt. The form with a port is the clock of the
// line behind it: the machine's own on a real port, that line's own virtual
// clock in the simulation, where every line keeps time of its own.
std::uint64_t MonotonicMs();
std::uint64_t MonotonicMs(HANDLE port);

// ---- Cancelling the call in progress on one session -----------------------
//
// A cancel may come from a signal handler or from another thread while the
// library waits on a port, so each session's request is one lock-free atomic
// word (the state machine on it is shared by every backend, cancel.cpp). The
// backend's part is the wake: the waits on a port must end at once when the
// cancel of the session that owns it is requested, and ReadFile then returns
// FALSE. Only that port's waits wake: another session's call goes on.

// The cancel word of one session: CANCEL_IDLE outside its operations.
using CancelWord = std::atomic<int>;
constexpr int CANCEL_IDLE = 0;

// Marks the start and the end of an operation that may be cancelled, on the
// port the session holds (INVALID_HANDLE_VALUE: none). Only between the two
// does RequestCancel take effect; outside them a request is dropped. Called
// on the operation's own thread.
void BeginCancellable(CancelWord &word, HANDLE port);
void EndCancellable(CancelWord &word);

// Asks the operation in progress on the session of `word` to stop and wakes
// the waits on its port. Async-signal-safe. True when an operation was in
// progress.
bool RequestCancel(CancelWord &word, HANDLE port);

// True once RequestCancel has been called during the operation in progress on
// the calling thread's session. Provided by the library's session layer: the
// backends ask it between and during their waits.
bool CancelRequested();

// True when `word` holds a cancel request (cancel.cpp).
bool CancelRequestedIn(const CancelWord &word);

// For a program that links a backend without the library (the backends' own
// tests and benchmarks, backend_alone.cpp): one cancel word for the whole
// program, which CancelRequested reads there. No wake: the waits that look at
// the cancel between slices see it.
void BeginCancellable();
void EndCancellable();
bool RequestCancel();

// The size of a host file as the file system reports it; false if unknown.
// Needs only the C runtime, so it is shared by every backend (filesize.cpp).
bool HostFileSize(const char *path, std::int64_t *size);

// Opens a host file for binary reading if it is a regular file; null when it
// is missing, cannot be opened, or is anything else (a directory, a FIFO, a
// device). Never blocks. Shared by every backend too (filesize.cpp).
std::FILE *OpenHostFile(const char *path);

// The host file VelFileRead writes. OpenTargetFile opens it for binary
// writing without emptying it and never blocks: a regular file (created when
// create is true and it is missing), a FIFO only while a reader has it open
// (else null at once, where a plain open would wait for one), a character
// device; null for anything else, a missing file when create is false, or a
// failed open. EmptyTargetFile empties a regular file and leaves a FIFO or a
// device as it is. TargetFileCreatable tells whether a missing file could
// be created: its folder exists and may be written. Shared by every backend
// (filesize.cpp).
std::FILE *OpenTargetFile(const char *path, bool create);
bool EmptyTargetFile(std::FILE *file);
bool TargetFileCreatable(const char *path);

// Backend: ends every wait on `port` now in progress or about to begin, until
// ClearWake for that port. Async-signal-safe, and callable from any thread
// while the port's own thread waits on it; a handle that is no longer open
// is ignored.
void WakeWaits(HANDLE port);
// Backend: undoes WakeWaits on `port` before a new operation starts.
void ClearWake(HANDLE port);

// Backend: true when its CreateFileA opens the network forms of a port name
// ("socket://HOST:PORT", "rfc2217://HOST:PORT"). Without them such a name is
// refused with a result code of its own before the backend is asked.
bool OpensNetworkNames();

} // namespace platform

#endif

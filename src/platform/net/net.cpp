// Network ports on POSIX sockets and Winsock. See net.h.
//
// What the library relies on, and how it is kept here:
//
// - Bounded waits. Sockets are non-blocking, and every wait is a poll (POSIX)
//   or select (Winsock) against a deadline computed from the handle's
//   COMMTIMEOUTS, as the serial backends do, in slices of SLICE_MS that look
//   at the cancel between them: a cancel ends any wait within a slice.
// - A connection that breaks fails the call in progress at once (a reset, an
//   end of stream) or at its deadline (a server that no longer answers), and
//   every later call on the handle at once, until it is closed. Keepalive is
//   on, so that even an idle connection to a host that has gone is found.
// - Latency. TCP_NODELAY: a block is answered before the next goes, so a
//   send delay would be paid at every exchange. Negotiation bytes that a call
//   queues go out with the next data, in one segment.
// - A write is complete once the kernel has taken its bytes, as it is once a
//   serial driver's queue has; nothing is kept back here.
// - Name resolution has no timeout of its own (getaddrinfo may wait for a
//   dead DNS server for a long time), so a name that is not an address is
//   resolved on a thread made for it at open, which the open waits for until
//   its bound or a cancel. A resolver that hangs keeps its thread and its
//   small record until it returns; they are freed by whichever of the two
//   sides finishes last. Addresses are taken as they are, without a thread.
//
// Handles index a fixed table of connections and carry the slot's
// generation, so a handle that was closed stays invalid after its slot is
// reused. Their low byte (0xC3) is neither a POSIX backend handle's (1..8)
// nor a Windows kernel handle's (a multiple of four).
#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h: the keepalive times.
#include <mstcpip.h>
#endif

#include "platform/net/net.h"
#include "platform/net/telnet.h"
#include "platform/net/url.h"

#include "vellink.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#if !defined(_WIN32)
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace platform {

namespace {

#if defined(_WIN32)
using Socket = SOCKET;
constexpr Socket NO_SOCKET = INVALID_SOCKET;
#else
using Socket = int;
constexpr Socket NO_SOCKET = -1;
#endif

// The failure of the last open on this thread, a VEL_ERR_NET_ code, or 0
// when it has none of its own; and the bound of opening.
thread_local std::int32_t LastOpenFailure = 0;
thread_local std::int32_t OpenBoundMs = 0;

} // namespace

void BeginOpen(std::int32_t replyTimeoutMs) {
    LastOpenFailure = 0;
    OpenBoundMs = replyTimeoutMs;
}

std::int32_t OpenFailure() {
    return LastOpenFailure;
}

namespace net {

namespace {

constexpr DWORD MAXDWORD_VALUE = 0xffffffffu;
constexpr std::int64_t NS_PER_MS = 1000000;
constexpr std::int64_t SLICE_MS = 20;
// A reply timeout of 0 (the library's initial value) would end every
// connect before it began; below this the open takes this.
constexpr std::int64_t MIN_OPEN_MS = 1000;

// A handle: the tag in its low byte, the slot in the next six bits, the
// slot's generation above (18 bits, so that it fits a 32-bit pointer).
constexpr std::size_t MAX_CONNECTIONS = 64;
constexpr std::uintptr_t TAG = 0xC3;
constexpr std::uintptr_t TAG_MASK = 0xFF;
constexpr unsigned SLOT_SHIFT = 8;
constexpr unsigned GENERATION_SHIFT = 14;
constexpr std::uint32_t GENERATION_MASK = 0x3ffffu;

constexpr std::size_t RAW_SIZE = 4096;
constexpr std::size_t DATA_SIZE = 2 * RAW_SIZE;
constexpr std::size_t SEND_SIZE = 2048;

enum WaitResult { W_READY = 1, W_DEADLINE = 0, W_ERROR = -1, W_CANCELLED = -2 };

struct Connection {
    bool open;
    std::uint32_t generation;
    Socket socket;
    bool rfc2217;
    // The connection broke: every call fails until the handle is closed.
    bool broken;
    std::int64_t openBoundMs;
    COMMTIMEOUTS timeouts;
    DCB dcb;
    // Line errors not yet taken by ClearCommError.
    DWORD errors;
    Telnet telnet;
    std::uint8_t raw[RAW_SIZE];
    // Received data not yet read: data[dataStart..dataEnd).
    std::uint8_t data[DATA_SIZE];
    std::size_t dataStart;
    std::size_t dataEnd;
    std::uint8_t send[SEND_SIZE];
};

static_assert((MAX_CONNECTIONS & (MAX_CONNECTIONS - 1)) == 0 && MAX_CONNECTIONS <= 64,
              "the slot takes six bits of a handle");
Connection Connections[MAX_CONNECTIONS];
// A slot is claimed for the whole of an open, which may take seconds, so
// that opens on other threads (of other sessions) never pick the same one.
std::atomic<bool> Claimed[MAX_CONNECTIONS];

std::int64_t NowNs() {
#if defined(_WIN32)
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter;
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&counter);
    const std::int64_t f = frequency.QuadPart;
    const std::int64_t c = counter.QuadPart;
    return c / f * 1000000000 + c % f * 1000000000 / f;
#else
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
#endif
}

std::int64_t DeadlineAfter(std::int64_t start, std::uint64_t ms) {
    constexpr std::uint64_t LIMIT_MS = std::uint64_t{1} << 42;
    return start + static_cast<std::int64_t>(ms < LIMIT_MS ? ms : LIMIT_MS) * NS_PER_MS;
}

void SleepMs(int ms) {
#if defined(_WIN32)
    ::Sleep(static_cast<DWORD>(ms));
#else
    timespec ts{0, static_cast<long>(ms) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
#endif
}

int LastSocketError() {
#if defined(_WIN32)
    return ::WSAGetLastError();
#else
    return errno;
#endif
}

bool WouldBlock(int error) {
#if defined(_WIN32)
    return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS;
#else
    return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS || error == EINTR;
#endif
}

// The cause of a failed connect or of a broken connection.
std::int32_t CauseOf(int error) {
#if defined(_WIN32)
    switch (error) {
    case WSAECONNREFUSED:
        return VEL_ERR_NET_REFUSED;
    case WSAETIMEDOUT:
        return VEL_ERR_NET_TIMEOUT;
    case WSAECONNRESET:
    case WSAECONNABORTED:
        return VEL_ERR_NET_RESET;
    default:
        return VEL_ERR_NET_UNREACHABLE;
    }
#else
    switch (error) {
    case ECONNREFUSED:
        return VEL_ERR_NET_REFUSED;
    case ETIMEDOUT:
        return VEL_ERR_NET_TIMEOUT;
    case ECONNRESET:
    case EPIPE:
        return VEL_ERR_NET_RESET;
    default:
        return VEL_ERR_NET_UNREACHABLE;
    }
#endif
}

void CloseSocket(Socket s) {
#if defined(_WIN32)
    ::closesocket(s);
#else
    ::close(s);
#endif
}

bool MakeNonBlocking(Socket s) {
#if defined(_WIN32)
    u_long on = 1;
    return ::ioctlsocket(s, FIONBIO, &on) == 0;
#else
    const int flags = fcntl(s, F_GETFL);
    return flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
#endif
}

void TuneSocket(Socket s) {
    int on = 1;
    const char *value = reinterpret_cast<const char *>(&on);
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, value, sizeof on);
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, value, sizeof on);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
    // A host that has gone is found after about 20 s of silence rather than
    // the system's two hours.
    int idle = 10;
    int interval = 3;
    int count = 3;
    setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#elif defined(_WIN32)
    // The same times, in milliseconds, in the one call that sets them on
    // every version of Windows; the number of probes is the system's.
    tcp_keepalive times{1, 10000, 3000};
    DWORD returned = 0;
    ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &times, sizeof times, nullptr, 0, &returned, nullptr,
               nullptr);
#endif
}

// Waits until s is readable (or writable) or the deadline (-1: none) has
// passed, in slices that look at the cancel when cancellable.
WaitResult WaitSocket(Socket s, bool forWrite, std::int64_t deadline, bool cancellable = true) {
    for (;;) {
        if (cancellable && CancelRequested()) {
            return W_CANCELLED;
        }
        std::int64_t ms = SLICE_MS;
        if (deadline >= 0) {
            const std::int64_t left = deadline - NowNs();
            if (left <= 0) {
                return W_DEADLINE;
            }
            const std::int64_t leftMs = (left + NS_PER_MS - 1) / NS_PER_MS;
            ms = leftMs < SLICE_MS ? leftMs : SLICE_MS;
        }
#if defined(_WIN32)
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        fd_set failed;
        FD_ZERO(&failed);
        FD_SET(s, &failed);
        timeval tv{0, static_cast<long>(ms * 1000)};
        const int ready =
            ::select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, &failed, &tv);
        if (ready < 0) {
            return W_ERROR;
        }
        if (ready > 0) {
            return W_READY;
        }
#else
        pollfd entry{s, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
        const int ready = poll(&entry, 1, static_cast<int>(ms));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return W_ERROR;
        }
        if (ready > 0) {
            // An error or a hang-up shows in the recv or send that follows.
            return W_READY;
        }
#endif
    }
}

// ---- Name resolution -------------------------------------------------------

struct Lookup {
    // The opener and the resolver's thread: the last one frees the record.
    std::atomic<int> refs;
    std::atomic<bool> done;
    int error;
    addrinfo *result;
    char host[HOST_SIZE];
    char service[6];
};

void Release(Lookup *lookup) {
    if (lookup->refs.fetch_sub(1) == 1) {
        if (lookup->result != nullptr) {
            freeaddrinfo(lookup->result);
        }
        std::free(lookup);
    }
}

void Resolve(Lookup *lookup) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    lookup->error = getaddrinfo(lookup->host, lookup->service, &hints, &lookup->result);
    if (lookup->error != 0) {
        lookup->result = nullptr;
    }
    lookup->done.store(true);
}

#if defined(_WIN32)
DWORD WINAPI ResolverThread(LPVOID argument) {
    Lookup *lookup = static_cast<Lookup *>(argument);
    // Winsock stays loaded for this thread even when the open that started
    // it has given up and cleaned up its own use.
    WSADATA wsa;
    const bool started = ::WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
    Resolve(lookup);
    Release(lookup);
    if (started) {
        ::WSACleanup();
    }
    return 0;
}
#else
void *ResolverThread(void *argument) {
    Lookup *lookup = static_cast<Lookup *>(argument);
    Resolve(lookup);
    Release(lookup);
    return nullptr;
}
#endif

bool StartThread(Lookup *lookup) {
#if defined(_WIN32)
    HANDLE thread = ::CreateThread(nullptr, 64 * 1024, ResolverThread, lookup, 0, nullptr);
    if (thread == nullptr) {
        return false;
    }
    ::CloseHandle(thread);
    return true;
#else
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return false;
    }
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, ResolverThread, lookup) == 0;
    pthread_attr_destroy(&attributes);
    return started;
#endif
}

// The addresses of url, or null with *failure set (a VEL_ERR_NET_ code, or 0
// for a cancel). The caller frees them with Release(*owner).
addrinfo *Addresses(const Url &url, std::int64_t deadline, Lookup **owner, std::int32_t *failure) {
    Lookup *lookup = static_cast<Lookup *>(std::calloc(1, sizeof(Lookup)));
    if (lookup == nullptr) {
        *failure = VEL_ERR_NET_NAME;
        return nullptr;
    }
    new (&lookup->refs) std::atomic<int>(1);
    new (&lookup->done) std::atomic<bool>(false);
    std::memcpy(lookup->host, url.host, sizeof lookup->host);
    std::memcpy(lookup->service, url.service, sizeof lookup->service);
    // An address needs no resolver, and no thread.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    if (getaddrinfo(url.host, url.service, &hints, &lookup->result) == 0) {
        *owner = lookup;
        return lookup->result;
    }
    lookup->result = nullptr;
    lookup->refs.store(2);
    if (!StartThread(lookup)) {
        lookup->refs.store(1);
        Resolve(lookup);
    }
    int pause = 1;
    while (!lookup->done.load()) {
        if (CancelRequested() || NowNs() >= deadline) {
            *failure = CancelRequested() ? 0 : VEL_ERR_NET_TIMEOUT;
            Release(lookup);
            return nullptr;
        }
        SleepMs(pause);
        pause = pause < 8 ? pause * 2 : 8;
    }
    if (lookup->error != 0 || lookup->result == nullptr) {
        *failure = VEL_ERR_NET_NAME;
        Release(lookup);
        return nullptr;
    }
    *owner = lookup;
    return lookup->result;
}

// Connects to the first address that takes the connection.
Socket Connect(const addrinfo *addresses, std::int64_t deadline, std::int32_t *failure) {
    std::int32_t cause = VEL_ERR_NET_UNREACHABLE;
    for (const addrinfo *a = addresses; a != nullptr; a = a->ai_next) {
        Socket s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == NO_SOCKET) {
            continue;
        }
#if !defined(_WIN32)
        fcntl(s, F_SETFD, FD_CLOEXEC);
#endif
        if (!MakeNonBlocking(s)) {
            CloseSocket(s);
            continue;
        }
        int error = 0;
        if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
            error = LastSocketError();
            if (WouldBlock(error)) {
                const WaitResult waited = WaitSocket(s, true, deadline);
                if (waited != W_READY) {
                    CloseSocket(s);
                    *failure = waited == W_CANCELLED ? 0 : VEL_ERR_NET_TIMEOUT;
                    return NO_SOCKET;
                }
                int soError = 0;
                socklen_t length = sizeof soError;
                getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&soError), &length);
                error = soError;
            }
        }
        if (error == 0) {
            TuneSocket(s);
            return s;
        }
        CloseSocket(s);
        const std::int32_t here = CauseOf(error);
        // A refusal tells more than an unreachable address of another family.
        if (cause != VEL_ERR_NET_REFUSED) {
            cause = here;
        }
    }
    *failure = cause;
    return NO_SOCKET;
}

// ---- The connection ---------------------------------------------------------

HANDLE MakeHandle(std::size_t slot, std::uint32_t generation) {
    return reinterpret_cast<HANDLE>((static_cast<std::uintptr_t>(generation) << GENERATION_SHIFT) |
                                    (static_cast<std::uintptr_t>(slot) << SLOT_SHIFT) | TAG);
}

Connection *Find(HANDLE handle) {
    const std::uintptr_t value = reinterpret_cast<std::uintptr_t>(handle);
    if ((value & TAG_MASK) != TAG) {
        return nullptr;
    }
    const std::size_t slot = (value >> SLOT_SHIFT) & (MAX_CONNECTIONS - 1);
    Connection &c = Connections[slot];
    if (!c.open || (value >> GENERATION_SHIFT) != c.generation) {
        return nullptr;
    }
    return &c;
}

void Break(Connection &c) {
    c.broken = true;
}

// Sends what is queued for the server without waiting: the answers to its
// negotiations. What does not go now goes before the next data.
void FlushControl(Connection &c) {
    while (!c.broken && c.telnet.controlLength != 0) {
#if defined(_WIN32)
        const int n = ::send(c.socket, reinterpret_cast<const char *>(c.telnet.control),
                             static_cast<int>(c.telnet.controlLength), 0);
#else
        const ssize_t n = ::send(c.socket, c.telnet.control, c.telnet.controlLength, MSG_NOSIGNAL);
#endif
        if (n > 0) {
            TelnetSent(c.telnet, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && WouldBlock(LastSocketError())) {
            return;
        }
        Break(c);
    }
}

// Takes whatever the socket holds now into the data buffer, through the
// Telnet decoder for rfc2217://. False when the connection broke; *got tells
// whether anything came.
bool Receive(Connection &c, bool *got) {
    *got = false;
    if (c.dataStart != 0) {
        std::memmove(c.data, c.data + c.dataStart, c.dataEnd - c.dataStart);
        c.dataEnd -= c.dataStart;
        c.dataStart = 0;
    }
    const std::size_t room = DATA_SIZE - c.dataEnd;
    if (room == 0) {
        return true;
    }
    const std::size_t ask = room < RAW_SIZE ? room : RAW_SIZE;
    std::uint8_t *target = c.rfc2217 ? c.raw : c.data + c.dataEnd;
#if defined(_WIN32)
    const int n = ::recv(c.socket, reinterpret_cast<char *>(target), static_cast<int>(ask), 0);
#else
    const ssize_t n = ::recv(c.socket, target, ask, 0);
#endif
    if (n == 0) {
        Break(c);
        return false;
    }
    if (n < 0) {
        if (WouldBlock(LastSocketError())) {
            return true;
        }
        Break(c);
        return false;
    }
    *got = true;
    if (c.rfc2217) {
        c.dataEnd += TelnetDecode(c.telnet, c.raw, static_cast<std::size_t>(n), c.data + c.dataEnd);
        if (c.telnet.lineErrors != 0) {
            const std::uint8_t line = c.telnet.lineErrors;
            c.telnet.lineErrors = 0;
            c.errors |= ((line & LINE_OVERRUN) != 0 ? CE_OVERRUN : 0) |
                        ((line & LINE_PARITY) != 0 ? CE_RXPARITY : 0) |
                        ((line & LINE_FRAMING) != 0 ? CE_FRAME : 0) |
                        ((line & LINE_BREAK) != 0 ? CE_BREAK : 0);
        }
        FlushControl(c);
    } else {
        c.dataEnd += static_cast<std::size_t>(n);
    }
    return !c.broken;
}

// Sends n bytes as they are (already encoded) until the deadline. Returns
// the bytes the kernel took.
std::size_t SendAll(Connection &c, const std::uint8_t *bytes, std::size_t n,
                    std::int64_t deadline) {
    std::size_t done = 0;
    while (done < n && !c.broken) {
#if defined(_WIN32)
        const int sent = ::send(c.socket, reinterpret_cast<const char *>(bytes + done),
                                static_cast<int>(n - done), 0);
#else
        const ssize_t sent = ::send(c.socket, bytes + done, n - done, MSG_NOSIGNAL);
#endif
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && WouldBlock(LastSocketError())) {
            // A frame being written is finished even after a cancel, as on
            // the serial line: half a frame would only confuse the unit.
            if (WaitSocket(c.socket, true, deadline, false) != W_READY) {
                // The server takes nothing for the whole write timeout: a
                // stream cut in the middle cannot be trusted again.
                Break(c);
            }
            continue;
        }
        Break(c);
    }
    return done;
}

// Waits until pred holds, taking in what arrives, until the deadline.
template <typename Pred> WaitResult Await(Connection &c, std::int64_t deadline, Pred pred) {
    FlushControl(c);
    while (!pred()) {
        if (c.broken) {
            return W_ERROR;
        }
        const WaitResult w = WaitSocket(c.socket, false, deadline);
        if (w != W_READY) {
            return w;
        }
        bool got = false;
        if (!Receive(c, &got)) {
            return W_ERROR;
        }
    }
    return W_READY;
}

std::int64_t OpenDeadline(const Connection &c) {
    return DeadlineAfter(NowNs(), static_cast<std::uint64_t>(c.openBoundMs));
}

void Fail(std::int32_t code) {
    LastOpenFailure = code;
}

void Shut(Connection &c) {
    CloseSocket(c.socket);
    c.socket = NO_SOCKET;
    c.open = false;
    Claimed[&c - Connections].store(false);
#if defined(_WIN32)
    ::WSACleanup();
#endif
}

} // namespace

bool IsNetHandle(HANDLE handle) {
    return (reinterpret_cast<std::uintptr_t>(handle) & TAG_MASK) == TAG &&
           handle != INVALID_HANDLE_VALUE;
}

HANDLE Open(const char *name) {
    Url url{};
    switch (ParseUrl(name, &url)) {
    case URL_OK:
        break;
    case URL_UNKNOWN_SCHEME:
        Fail(VEL_ERR_NET_SCHEME);
        return INVALID_HANDLE_VALUE;
    case URL_NO_PORT:
    case URL_BAD_PORT:
        Fail(VEL_ERR_NET_PORT);
        return INVALID_HANDLE_VALUE;
    default:
        Fail(VEL_ERR_NET_URL);
        return INVALID_HANDLE_VALUE;
    }
    std::size_t slot = 0;
    for (; slot < MAX_CONNECTIONS; ++slot) {
        bool expected = false;
        if (Claimed[slot].compare_exchange_strong(expected, true)) {
            break;
        }
    }
    if (slot == MAX_CONNECTIONS) {
        return INVALID_HANDLE_VALUE;
    }
    // A negative reply timeout is a long one, as it is for the reads.
    std::int64_t bound = static_cast<std::int64_t>(static_cast<DWORD>(OpenBoundMs));
    if (bound < MIN_OPEN_MS) {
        bound = MIN_OPEN_MS;
    }
    const std::int64_t deadline = DeadlineAfter(NowNs(), static_cast<std::uint64_t>(bound));
#if defined(_WIN32)
    WSADATA wsa;
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        Fail(VEL_ERR_NET_UNREACHABLE);
        Claimed[slot].store(false);
        return INVALID_HANDLE_VALUE;
    }
#endif
    std::int32_t failure = 0;
    Lookup *owner = nullptr;
    const addrinfo *addresses = Addresses(url, deadline, &owner, &failure);
    Socket s = NO_SOCKET;
    if (addresses != nullptr) {
        s = Connect(addresses, deadline, &failure);
        Release(owner);
    }
    if (s == NO_SOCKET) {
        Fail(failure);
        Claimed[slot].store(false);
#if defined(_WIN32)
        ::WSACleanup();
#endif
        return INVALID_HANDLE_VALUE;
    }
    Connection &c = Connections[slot];
    c.generation = (c.generation + 1) & GENERATION_MASK;
    if (c.generation == 0) {
        c.generation = 1;
    }
    c.socket = s;
    c.rfc2217 = url.scheme == SCHEME_RFC2217;
    c.broken = false;
    c.openBoundMs = bound;
    c.timeouts = COMMTIMEOUTS{};
    c.dcb = DCB{};
    c.dcb.DCBlength = sizeof(DCB);
    c.dcb.fBinary = 1;
    c.dcb.ByteSize = 8;
    c.errors = 0;
    c.dataStart = 0;
    c.dataEnd = 0;
    TelnetInit(c.telnet, c.rfc2217);
    c.open = true;
    if (c.rfc2217) {
        bool heard = false;
        const WaitResult w = Await(c, deadline, [&c, &heard] {
            heard = heard || c.telnet.negotiations != 0 || c.dataEnd != 0;
            return c.telnet.comPortAccepted || c.telnet.comPortRefused;
        });
        if (w != W_READY || c.telnet.comPortRefused) {
            // Nothing at all from the server is a timeout (a raw TCP server
            // says nothing to Telnet); one that talks but never takes the
            // option up refuses it.
            Fail(w == W_CANCELLED                   ? 0
                 : w == W_ERROR                     ? VEL_ERR_NET_RESET
                 : c.telnet.comPortRefused || heard ? VEL_ERR_NET_OPTION
                                                    : VEL_ERR_NET_TIMEOUT);
            Shut(c);
            return INVALID_HANDLE_VALUE;
        }
        // Line errors are reported as they happen.
        const std::uint8_t mask = LINE_ERRORS;
        TelnetComPort(c.telnet, CPO_SET_LINESTATE_MASK, &mask, 1);
        FlushControl(c);
    }
    return MakeHandle(slot, c.generation);
}

BOOL Close(HANDLE handle) {
    Connection *c = Find(handle);
    if (c == nullptr) {
        return FALSE;
    }
    Shut(*c);
    return TRUE;
}

BOOL SetCommMask(HANDLE handle, DWORD) {
    return Find(handle) != nullptr ? TRUE : FALSE;
}

BOOL SetupComm(HANDLE handle, DWORD, DWORD) {
    return Find(handle) != nullptr ? TRUE : FALSE;
}

BOOL PurgeComm(HANDLE handle, DWORD flags) {
    Connection *c = Find(handle);
    constexpr DWORD KNOWN = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
    if (c == nullptr || (flags & ~KNOWN) != 0) {
        return FALSE;
    }
    if ((flags & PURGE_RXCLEAR) != 0) {
        // What has arrived so far goes; Telnet commands among it are still
        // answered. The server's buffer of the line's bytes goes too. Its
        // buffer towards the unit is left alone: a write here is complete
        // once taken, and throwing it away there would drop what the
        // library has already written (the ACK just sent, say).
        bool got = true;
        for (int rounds = 0; got && rounds < 64 && !c->broken; ++rounds) {
            c->dataStart = c->dataEnd = 0;
            Receive(*c, &got);
        }
        c->dataStart = c->dataEnd = 0;
        if (c->rfc2217) {
            const std::uint8_t which = CPO_PURGE_RECEIVE;
            // Queued: it goes in one segment with the frame that follows.
            TelnetComPort(c->telnet, CPO_PURGE_DATA, &which, 1);
        }
    }
    return TRUE;
}

BOOL GetCommTimeouts(HANDLE handle, COMMTIMEOUTS *timeouts) {
    Connection *c = Find(handle);
    if (c == nullptr || timeouts == nullptr) {
        return FALSE;
    }
    *timeouts = c->timeouts;
    return TRUE;
}

BOOL SetCommTimeouts(HANDLE handle, COMMTIMEOUTS *timeouts) {
    Connection *c = Find(handle);
    if (c == nullptr || timeouts == nullptr) {
        return FALSE;
    }
    c->timeouts = *timeouts;
    return TRUE;
}

BOOL GetCommState(HANDLE handle, DCB *dcb) {
    Connection *c = Find(handle);
    if (c == nullptr || dcb == nullptr) {
        return FALSE;
    }
    *dcb = c->dcb;
    return TRUE;
}

namespace {

struct Setting {
    std::uint8_t command;
    std::int32_t refused;
};

const Setting Settings[] = {
    {CPO_SET_BAUDRATE, VEL_ERR_NET_BAUD},
    {CPO_SET_DATASIZE, VEL_ERR_NET_DATASIZE},
    {CPO_SET_PARITY, VEL_ERR_NET_PARITY},
    {CPO_SET_STOPSIZE, VEL_ERR_NET_STOPSIZE},
};

// The RFC 2217 values of the record's parity and stop bits, by their codes.
const std::uint8_t ParityValues[] = {CPO_PARITY_NONE, CPO_PARITY_ODD, CPO_PARITY_EVEN,
                                     CPO_PARITY_MARK, CPO_PARITY_SPACE};
const std::uint8_t StopValues[] = {CPO_STOP_1, CPO_STOP_15, CPO_STOP_2};

} // namespace

BOOL SetCommState(HANDLE handle, DCB *dcb) {
    Connection *c = Find(handle);
    if (c == nullptr || dcb == nullptr || c->broken) {
        return FALSE;
    }
    if (dcb->BaudRate == 0 || dcb->ByteSize < 5 || dcb->ByteSize > 8 || dcb->Parity > 4 ||
        dcb->StopBits > 2) {
        return FALSE;
    }
    if (!c->rfc2217) {
        // The server's line keeps the server's settings.
        c->dcb = *dcb;
        return TRUE;
    }
    const std::uint32_t wanted[4] = {dcb->BaudRate, dcb->ByteSize, ParityValues[dcb->Parity],
                                     StopValues[dcb->StopBits]};
    const std::uint8_t baud[4] = {static_cast<std::uint8_t>(dcb->BaudRate >> 24),
                                  static_cast<std::uint8_t>(dcb->BaudRate >> 16),
                                  static_cast<std::uint8_t>(dcb->BaudRate >> 8),
                                  static_cast<std::uint8_t>(dcb->BaudRate)};
    TelnetComPort(c->telnet, CPO_SET_BAUDRATE, baud, 4);
    for (int i = 1; i < 4; ++i) {
        const std::uint8_t value = static_cast<std::uint8_t>(wanted[i]);
        TelnetComPort(c->telnet, Settings[i].command, &value, 1);
    }
    const WaitResult w = Await(*c, OpenDeadline(*c), [c] {
        for (const Setting &s : Settings) {
            if (!TelnetAnswer(c->telnet, s.command, nullptr)) {
                return false;
            }
        }
        return true;
    });
    if (w == W_CANCELLED) {
        return FALSE;
    }
    if (w == W_ERROR) {
        Fail(VEL_ERR_NET_RESET);
        return FALSE;
    }
    // The first setting the server did not answer, or answered with another
    // value than the one asked for.
    for (int i = 0; i < 4; ++i) {
        std::uint32_t value = 0;
        if (!TelnetAnswer(c->telnet, Settings[i].command, &value) || value != wanted[i]) {
            Fail(Settings[i].refused);
            return FALSE;
        }
    }
    c->dcb = *dcb;
    return TRUE;
}

BOOL ReadFile(HANDLE handle, void *buffer, DWORD toRead, DWORD *read) {
    DWORD ignored = 0;
    DWORD &got = read != nullptr ? *read : ignored;
    got = 0;
    Connection *c = Find(handle);
    if (c == nullptr || (buffer == nullptr && toRead != 0)) {
        return FALSE;
    }
    if (toRead == 0) {
        return TRUE;
    }
    const COMMTIMEOUTS &t = c->timeouts;
    const std::int64_t start = NowNs();
    const bool takeWhatIsThere = t.ReadIntervalTimeout == MAXDWORD_VALUE &&
                                 t.ReadTotalTimeoutMultiplier == 0 &&
                                 t.ReadTotalTimeoutConstant == 0;
    const std::uint64_t total = static_cast<std::uint64_t>(toRead) * t.ReadTotalTimeoutMultiplier +
                                t.ReadTotalTimeoutConstant;
    const std::int64_t deadline = takeWhatIsThere ? start
                                  : total != 0    ? DeadlineAfter(start, total)
                                                  : -1;
    std::uint8_t *bytes = static_cast<std::uint8_t *>(buffer);
    bool waited = false;
    for (;;) {
        const std::size_t have = c->dataEnd - c->dataStart;
        if (have != 0) {
            const std::size_t take = have < toRead - got ? have : toRead - got;
            std::memcpy(bytes + got, c->data + c->dataStart, take);
            c->dataStart += take;
            got += static_cast<DWORD>(take);
            if (got == toRead) {
                return TRUE;
            }
        }
        if (c->broken) {
            return FALSE;
        }
        // What is in the socket already is taken without a wait first.
        if (!waited) {
            waited = true;
            bool arrived = false;
            if (!Receive(*c, &arrived)) {
                continue;
            }
            if (arrived) {
                continue;
            }
        }
        const WaitResult w = WaitSocket(c->socket, false, deadline);
        if (w == W_CANCELLED || w == W_ERROR) {
            return FALSE;
        }
        if (w == W_DEADLINE) {
            return TRUE;
        }
        bool arrived = false;
        Receive(*c, &arrived);
    }
}

BOOL WriteFile(HANDLE handle, const void *buffer, DWORD toWrite, DWORD *written) {
    DWORD ignored = 0;
    DWORD &done = written != nullptr ? *written : ignored;
    done = 0;
    Connection *c = Find(handle);
    if (c == nullptr || (buffer == nullptr && toWrite != 0) || c->broken) {
        return FALSE;
    }
    const COMMTIMEOUTS &t = c->timeouts;
    const std::uint64_t total =
        static_cast<std::uint64_t>(toWrite) * t.WriteTotalTimeoutMultiplier +
        t.WriteTotalTimeoutConstant;
    const std::int64_t deadline = total != 0 ? DeadlineAfter(NowNs(), total) : -1;
    const std::uint8_t *bytes = static_cast<const std::uint8_t *>(buffer);
    if (!c->rfc2217) {
        done = static_cast<DWORD>(SendAll(*c, bytes, toWrite, deadline));
        return c->broken ? FALSE : TRUE;
    }
    // Queued negotiation first, then the data with each IAC doubled, in
    // pieces of the send buffer; the first piece shares it with the queue.
    while (!c->broken) {
        std::size_t n = 0;
        if (c->telnet.controlLength != 0 && c->telnet.controlLength <= SEND_SIZE / 2) {
            n = c->telnet.controlLength;
            std::memcpy(c->send, c->telnet.control, n);
            c->telnet.controlLength = 0;
        } else if (c->telnet.controlLength != 0) {
            SendAll(*c, c->telnet.control, c->telnet.controlLength, deadline);
            c->telnet.controlLength = 0;
        }
        const std::size_t control = n;
        std::size_t used = 0;
        n += TelnetEncode(bytes + done, toWrite - done, c->send + n, SEND_SIZE - n, &used);
        const std::size_t sent = SendAll(*c, c->send, n, deadline);
        if (sent < n) {
            // Only input bytes sent whole count as written.
            std::size_t encoded = control;
            std::size_t whole = 0;
            while (whole < used && encoded + (bytes[done + whole] == IAC ? 2 : 1) <= sent) {
                encoded += bytes[done + whole] == IAC ? 2 : 1;
                ++whole;
            }
            done += static_cast<DWORD>(whole);
            break;
        }
        done += static_cast<DWORD>(used);
        if (done == toWrite) {
            break;
        }
    }
    return c->broken ? FALSE : TRUE;
}

BOOL ClearCommError(HANDLE handle, DWORD *errors) {
    if (errors != nullptr) {
        *errors = 0;
    }
    Connection *c = Find(handle);
    if (c == nullptr) {
        return FALSE;
    }
    if (errors != nullptr) {
        *errors = c->errors;
    }
    c->errors = 0;
    return TRUE;
}

} // namespace net
} // namespace platform

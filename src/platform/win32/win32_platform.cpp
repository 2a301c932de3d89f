// The Windows backend: each operation of the seam is the KERNEL32 function of
// the same name. The seam keeps the security attributes, the overlapped
// records and the comm status record untyped (the library always passes null
// for them), so only those pointers need a cast here.
#include "platform/net/net.h"
#include "platform/net/url.h"
#include "platform/platform.h"
#include "platform/win32/port_name.h"

#include <cstdlib>

namespace platform {

// COM1 and COM2 may be re-pointed at another port (port_name.h); the
// variables are read at each open. The further ports of a session's name,
// COM3 to COM256, are opened as \\.\COMn, the spelling CreateFileA needs
// above COM9.
HANDLE CreateFileA(const char *name, DWORD access, DWORD share, void *security, DWORD disposition,
                   DWORD flags, HANDLE templateFile) {
    const char *variable = PortVariable(name);
    // socket:// and rfc2217:// (named, or the value of the variable) are the
    // network transport's (net/net.h), and so are the handles it returns,
    // in every operation below.
    const char *value = variable != nullptr ? std::getenv(variable) : nullptr;
    const char *network = value != nullptr && value[0] != '\0' ? value : name;
    if (disposition == OPEN_EXISTING && net::IsNetworkName(network)) {
        return net::Open(network);
    }
    char buffer[PORT_PATH_SIZE];
    const char *path =
        PortPath(name, variable != nullptr ? std::getenv(variable) : nullptr, buffer);
    if (path != nullptr && variable == nullptr) {
        path = NumberedPortPath(name, buffer);
    }
    if (path == nullptr) {
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return ::CreateFileA(path, access, share, static_cast<LPSECURITY_ATTRIBUTES>(security),
                         disposition, flags, templateFile);
}

BOOL CloseHandle(HANDLE handle) {
    if (net::IsNetHandle(handle)) {
        return net::Close(handle);
    }
    return ::CloseHandle(handle);
}

BOOL SetCommMask(HANDLE handle, DWORD mask) {
    if (net::IsNetHandle(handle)) {
        return net::SetCommMask(handle, mask);
    }
    return ::SetCommMask(handle, mask);
}

BOOL SetupComm(HANDLE handle, DWORD inQueue, DWORD outQueue) {
    if (net::IsNetHandle(handle)) {
        return net::SetupComm(handle, inQueue, outQueue);
    }
    return ::SetupComm(handle, inQueue, outQueue);
}

BOOL PurgeComm(HANDLE handle, DWORD flags) {
    if (net::IsNetHandle(handle)) {
        return net::PurgeComm(handle, flags);
    }
    return ::PurgeComm(handle, flags);
}

BOOL GetCommTimeouts(HANDLE handle, COMMTIMEOUTS *timeouts) {
    if (net::IsNetHandle(handle)) {
        return net::GetCommTimeouts(handle, timeouts);
    }
    return ::GetCommTimeouts(handle, timeouts);
}

BOOL SetCommTimeouts(HANDLE handle, COMMTIMEOUTS *timeouts) {
    if (net::IsNetHandle(handle)) {
        return net::SetCommTimeouts(handle, timeouts);
    }
    return ::SetCommTimeouts(handle, timeouts);
}

BOOL GetCommState(HANDLE handle, DCB *dcb) {
    if (net::IsNetHandle(handle)) {
        return net::GetCommState(handle, dcb);
    }
    return ::GetCommState(handle, dcb);
}

BOOL SetCommState(HANDLE handle, DCB *dcb) {
    if (net::IsNetHandle(handle)) {
        return net::SetCommState(handle, dcb);
    }
    return ::SetCommState(handle, dcb);
}

namespace {

// A read that may wait longer than this waits in slices of it, looking at the
// cancel between them: a synchronous ReadFile on a comm port cannot be woken
// from outside, except by CancelSynchronousIo on the reading thread, which
// misses a read that starts just after it. A slice bounds how long a cancel
// waits, at the price of one SetCommTimeouts per slice.
constexpr DWORD SLICE_MS = 20;
constexpr DWORD MAXDWORD_VALUE = 0xffffffffu;

// Microseconds on the performance counter: GetTickCount64 moves in steps of
// about 16 ms, too coarse to end the last slice where the read would have.
std::uint64_t NowUs() {
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter;
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&counter);
    const std::uint64_t f = static_cast<std::uint64_t>(frequency.QuadPart);
    const std::uint64_t c = static_cast<std::uint64_t>(counter.QuadPart);
    return c / f * 1000000 + c % f * 1000000 / f;
}

} // namespace

BOOL ReadFile(HANDLE handle, void *buffer, DWORD toRead, DWORD *read, void *overlapped) {
    if (net::IsNetHandle(handle)) {
        return net::ReadFile(handle, buffer, toRead, read);
    }
    COMMTIMEOUTS t{};
    if (overlapped != nullptr || toRead == 0 || !::GetCommTimeouts(handle, &t) ||
        t.ReadIntervalTimeout != 0 || t.ReadTotalTimeoutMultiplier == MAXDWORD_VALUE) {
        // Not a plain timed read (or no comm port): as the system does it.
        if (CancelRequested()) {
            if (read != nullptr) {
                *read = 0;
            }
            ::SetLastError(ERROR_OPERATION_ABORTED);
            return FALSE;
        }
        return ::ReadFile(handle, buffer, toRead, read, static_cast<LPOVERLAPPED>(overlapped));
    }
    // Without a total timeout the read waits for all bytes for ever.
    const std::uint64_t total = static_cast<std::uint64_t>(toRead) * t.ReadTotalTimeoutMultiplier +
                                t.ReadTotalTimeoutConstant;
    const bool forever = total == 0;
    const std::uint64_t deadline = NowUs() + total * 1000;
    std::uint8_t *bytes = static_cast<std::uint8_t *>(buffer);
    DWORD got = 0;
    BOOL result = TRUE;
    bool sliced = false;
    for (;;) {
        if (CancelRequested()) {
            ::SetLastError(ERROR_OPERATION_ABORTED);
            result = FALSE;
            break;
        }
        const std::uint64_t now = NowUs();
        // Rounded up: a read that ends early is only followed by another.
        const std::uint64_t left =
            forever ? SLICE_MS : (deadline > now ? (deadline - now + 999) / 1000 : 0);
        const DWORD slice = static_cast<DWORD>(left < SLICE_MS ? left : SLICE_MS);
        // The last slice of a short read is the read itself: nothing to change.
        if (sliced || slice < left || forever) {
            COMMTIMEOUTS s = t;
            s.ReadTotalTimeoutMultiplier = 0;
            // A constant of 0 with no multiplier would wait for ever; the
            // shortest wait there is is one millisecond.
            s.ReadTotalTimeoutConstant = slice > 0 ? slice : 1;
            ::SetCommTimeouts(handle, &s);
            sliced = true;
        }
        DWORD n = 0;
        result = ::ReadFile(handle, bytes + got, toRead - got, &n, nullptr);
        got += n;
        if (!result || got == toRead || (!forever && NowUs() >= deadline)) {
            break;
        }
    }
    if (sliced) {
        ::SetCommTimeouts(handle, &t);
    }
    if (read != nullptr) {
        *read = got;
    }
    return result;
}

BOOL WriteFile(HANDLE handle, const void *buffer, DWORD toWrite, DWORD *written, void *overlapped) {
    if (net::IsNetHandle(handle)) {
        return net::WriteFile(handle, buffer, toWrite, written);
    }
    return ::WriteFile(handle, buffer, toWrite, written, static_cast<LPOVERLAPPED>(overlapped));
}

BOOL ClearCommError(HANDLE handle, DWORD *errors, void *status) {
    if (net::IsNetHandle(handle)) {
        return net::ClearCommError(handle, errors);
    }
    return ::ClearCommError(handle, errors, static_cast<LPCOMSTAT>(status));
}

std::uint64_t MonotonicMs() {
    return ::GetTickCount64();
}

std::uint64_t MonotonicMs(HANDLE) {
    return ::GetTickCount64();
}

// Reads wait in slices and look at the cancel of the reading thread's
// session between them (ReadFile above); there is nothing to wake.
void WakeWaits(HANDLE) {}

void ClearWake(HANDLE) {}

bool OpensNetworkNames() {
    return true; // net/net.h
}

} // namespace platform

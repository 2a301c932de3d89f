// The Windows backend: each operation of the seam is the KERNEL32 function of
// the same name. The seam keeps the security attributes, the overlapped
// records and the comm status record untyped (the library always passes null
// for them), so only those pointers need a cast here.
#include "platform/platform.h"
#include "platform/win32/port_name.h"

#include <cstdlib>

namespace platform {

// COM1 and COM2 may be re-pointed at another port (port_name.h); the
// variables are read at each open.
HANDLE CreateFileA(const char *name, DWORD access, DWORD share, void *security, DWORD disposition,
                   DWORD flags, HANDLE templateFile) {
    const char *variable = PortVariable(name);
    char buffer[PORT_PATH_SIZE];
    const char *path =
        PortPath(name, variable != nullptr ? std::getenv(variable) : nullptr, buffer);
    if (path == nullptr) {
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return ::CreateFileA(path, access, share, static_cast<LPSECURITY_ATTRIBUTES>(security),
                         disposition, flags, templateFile);
}

BOOL CloseHandle(HANDLE handle) {
    return ::CloseHandle(handle);
}

BOOL SetCommMask(HANDLE handle, DWORD mask) {
    return ::SetCommMask(handle, mask);
}

BOOL SetupComm(HANDLE handle, DWORD inQueue, DWORD outQueue) {
    return ::SetupComm(handle, inQueue, outQueue);
}

BOOL PurgeComm(HANDLE handle, DWORD flags) {
    return ::PurgeComm(handle, flags);
}

BOOL GetCommTimeouts(HANDLE handle, COMMTIMEOUTS *timeouts) {
    return ::GetCommTimeouts(handle, timeouts);
}

BOOL SetCommTimeouts(HANDLE handle, COMMTIMEOUTS *timeouts) {
    return ::SetCommTimeouts(handle, timeouts);
}

BOOL GetCommState(HANDLE handle, DCB *dcb) {
    return ::GetCommState(handle, dcb);
}

BOOL SetCommState(HANDLE handle, DCB *dcb) {
    return ::SetCommState(handle, dcb);
}

BOOL ReadFile(HANDLE handle, void *buffer, DWORD toRead, DWORD *read, void *overlapped) {
    return ::ReadFile(handle, buffer, toRead, read, static_cast<LPOVERLAPPED>(overlapped));
}

BOOL WriteFile(HANDLE handle, const void *buffer, DWORD toWrite, DWORD *written, void *overlapped) {
    return ::WriteFile(handle, buffer, toWrite, written, static_cast<LPOVERLAPPED>(overlapped));
}

BOOL ClearCommError(HANDLE handle, DWORD *errors, void *status) {
    return ::ClearCommError(handle, errors, static_cast<LPCOMSTAT>(status));
}

std::uint64_t MonotonicMs() {
    return ::GetTickCount64();
}

// A cancel takes effect between the reads and writes of the block link.
void WakeWaits() {}

void ClearWake() {}

} // namespace platform

// Placeholder backend: every operation fails cleanly.
#include "platform/platform.h"

namespace platform {
HANDLE CreateFileA(const char *, DWORD, DWORD, void *, DWORD, DWORD, HANDLE) {
    return INVALID_HANDLE_VALUE;
}
BOOL CloseHandle(HANDLE) { return FALSE; }
BOOL SetCommMask(HANDLE, DWORD) { return FALSE; }
BOOL SetupComm(HANDLE, DWORD, DWORD) { return FALSE; }
BOOL PurgeComm(HANDLE, DWORD) { return FALSE; }
BOOL GetCommTimeouts(HANDLE, COMMTIMEOUTS *) { return FALSE; }
BOOL SetCommTimeouts(HANDLE, COMMTIMEOUTS *) { return FALSE; }
BOOL GetCommState(HANDLE, DCB *) { return FALSE; }
BOOL SetCommState(HANDLE, DCB *) { return FALSE; }
BOOL ReadFile(HANDLE, void *, DWORD, DWORD *read, void *) {
    *read = 0;
    return FALSE;
}
BOOL WriteFile(HANDLE, const void *, DWORD, DWORD *written, void *) {
    *written = 0;
    return FALSE;
}
BOOL ClearCommError(HANDLE, DWORD *errors, void *) {
    *errors = 0;
    return FALSE;
}
std::uint64_t MonotonicMs() { return 0; }
} // namespace platform

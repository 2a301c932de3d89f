// See interrupt.h.
#include "interrupt.h"

#include "vellink.h"

#include <atomic>
#include <csignal>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <signal.h>
#endif

namespace velctl {

namespace {

volatile std::sig_atomic_t Flag = 0;

// Read by the signal handler: lock-free atomics, no lock.
std::atomic<VelSession *> Sessions[VEL_MAX_SESSIONS];

void CancelAll() {
    VelCancel();
    for (auto &slot : Sessions) {
        VelSession *session = slot.load();
        if (session != nullptr) {
            VelSessionCancel(session);
        }
    }
}

#if defined(_WIN32)

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        if (Flag != 0) {
            return FALSE; // the second one: the default handler ends the process
        }
        Flag = 1;
        CancelAll();
        return TRUE;
    default:
        return FALSE;
    }
}

#else

void OnSignal(int number) {
    Flag = 1;
    CancelAll();
    // The next one ends the program: a call that does not stop must not
    // leave the user without a way out.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(number, &fallback, nullptr);
}

#endif

} // namespace

void InstallInterruptHandlers() {
#if defined(_WIN32)
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
}

void RememberSession(VelSession *session) {
    for (auto &slot : Sessions) {
        VelSession *empty = nullptr;
        if (slot.compare_exchange_strong(empty, session)) {
            break;
        }
    }
    if (Flag != 0) {
        VelSessionCancel(session); // the interrupt came while it was opening
    }
}

void ForgetSession(VelSession *session) {
    for (auto &slot : Sessions) {
        VelSession *mine = session;
        if (slot.compare_exchange_strong(mine, nullptr)) {
            break;
        }
    }
}

bool WasInterrupted() {
    return Flag != 0;
}

void ThrowIfInterrupted() {
    if (Flag != 0) {
        throw Interrupted{};
    }
}

} // namespace velctl

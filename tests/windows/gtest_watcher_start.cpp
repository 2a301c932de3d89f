// Part of every Windows test program (an interface source of gtest_main in
// the cross builds): GoogleTest's watcher thread for the main thread is
// started, and seen running, before the first test.
//
// On Windows GoogleTest keeps per-thread values in a registry that starts a
// watcher thread for a thread the first time that thread reports a result (a
// skip, SUCCEED(), a failure); the watcher frees the values when the thread
// ends. A test that skips at once then returned from main while that thread
// was still starting, and 32-bit Wine 8 kills a process that exits during a
// thread's start with SIGSEGV: the new thread takes the terminate signal
// before its Unix side is set up, and its signal handler faults (about one
// start in 5,000 of the 32-bit suites). Here the main thread's first report
// is made before the tests, and the program waits until the watcher has
// passed its thread-attach notification (a TLS callback), by which time
// Wine has set the thread up; later reports on the main thread reuse it.
#if defined(_WIN32)

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>

namespace {

HANDLE threadStarted = nullptr;

void NTAPI OnThreadEvent(PVOID, DWORD reason, PVOID) {
    if (reason == DLL_THREAD_ATTACH && threadStarted != nullptr) {
        SetEvent(threadStarted);
    }
}

class WatcherStarted : public ::testing::Environment {
  public:
    void SetUp() override {
        threadStarted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (threadStarted == nullptr) {
            return;
        }
        {
            // Taking the main thread's reporter starts its watcher thread.
            ::testing::TestPartResultArray ignored;
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                &ignored);
        }
        // A minute is far beyond any start; past it the tests run anyway.
        if (WaitForSingleObject(threadStarted, 60000) != WAIT_OBJECT_0) {
            std::fprintf(stderr, "GoogleTest's watcher thread was not seen starting\n");
        }
        HANDLE event = threadStarted;
        threadStarted = nullptr;
        CloseHandle(event);
    }
};

[[maybe_unused]] const ::testing::Environment *const registered =
    ::testing::AddGlobalTestEnvironment(new WatcherStarted);

} // namespace

// The TLS callback, called in each new thread once the loader has set it up
// (the mingw-w64 runtime's TLS directory calls every .CRT$XL? entry).
extern "C" __attribute__((section(".CRT$XLV"), used))
const PIMAGE_TLS_CALLBACK vel_watcher_tls_callback = OnThreadEvent;

#endif

/* A Windows application of the release archive, in C and without any C
 * runtime: it includes vellink.h only and has an entry point of its own, so
 * that it links with Microsoft's linker (lld-link /nodefaultlib) where
 * neither Microsoft's runtime nor its system libraries are at hand, as well
 * as with mingw-w64. Run where COM1 reaches the emulated unit, it makes one
 * session:
 *
 *   the operations' plain results before a port is open, VelOpen with a
 *   __stdcall trace hook set (32-bit: a wrong calling convention on either
 *   side would unbalance the stack), a command, the event table, the
 *   measurement file into client.sor in the current directory, VelClose.
 *
 * The exit status is 0, or the number of the step that failed. */
#include "vellink.h"

static int32_t trace_lines;

static void VEL_CALL count_trace(const char *line, void *context) {
    if (line != 0 && context == &trace_lines) {
        ++trace_lines;
    }
}

int client_main(void) {
    int32_t overruns = -1;
    if (VelSetTimeOut(2000) != 0 || VelRetry(3) != 0) {
        return 10;
    }
    if (VelOverRunCnt(&overruns) != 0 || overruns != 0) {
        return 11;
    }
    {
        VelPortSettings bad = {0, 9, 0, 0, 0}; /* no such speed: refused */
        if (VelOpen(&bad) != -1) {
            return 12;
        }
    }
    if (VelSetTraceHook(count_trace, &trace_lines) != 0) {
        return 13;
    }
    {
        VelPortSettings port = {0, 4, 0, 0, 0}; /* COM1, 115200, 8N1 */
        if (VelOpen(&port) != 0) {
            return 14;
        }
    }
    if (trace_lines == 0) { /* the settings found on the port are traced */
        return 15;
    }
    {
        char answer[260];
        if (VelSendCommand("MED 0", answer) != 0) {
            return 16;
        }
    }
    {
        static unsigned char events[4096];
        if (VelGetEventData((int32_t)sizeof events, events) != 0) {
            return 17;
        }
    }
    if (VelFileRead("client.sor") != 0) {
        return 18;
    }
    if (VelClose() != 0) {
        return 19;
    }
    return 0;
}

#if defined(__MINGW32__)
int main(void) {
    return client_main();
}
#endif

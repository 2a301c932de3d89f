/* A tiny application of the installed library, as a user would write it:
 * C, vellink.h and -lvellink only. It opens COM1 (VELLINK_COM1 names the
 * device), sends one command, fetches the measurement file into the host
 * file named on its command line, and closes the port.
 *
 *   consumer OUTPUT.sor
 *
 * Exits 0 when every step succeeded, 1 otherwise (the failed step is named). */
#include <stdio.h>
#include <string.h>

#include "vellink.h"

#if VELLINK_VERSION_NUMBER < 0x000100
#error "vellink 0.1.0 or newer is needed"
#endif

static int fail(const char *step, long rc) {
    fprintf(stderr, "consumer: %s returned %ld\n", step, rc);
    VelClose();
    return 1;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: consumer OUTPUT.sor\n");
        return 2;
    }
    VelPortSettings port = {0, 4, 0, 0, 0}; /* COM1, 115200, 8N1 */
    int32_t rc = VelOpen(&port);
    if (rc != 0) {
        return fail("VelOpen", rc);
    }
    VelSetTimeOut(2000);
    VelRetry(3);
    char answer[260];
    memset(answer, 0, sizeof answer);
    rc = VelSendCommand("MED 0", answer);
    if (rc != 0) {
        return fail("VelSendCommand", rc);
    }
    rc = VelFileRead(argv[1]);
    if (rc != 0) {
        return fail("VelFileRead", rc);
    }
    rc = VelClose();
    if (rc != 0) {
        fprintf(stderr, "consumer: VelClose returned %ld\n", (long)rc);
        return 1;
    }
    printf("consumer: vellink %s: open, command, measurement file, close\n", VELLINK_VERSION);
    return 0;
}

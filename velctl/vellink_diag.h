/*
 * libvellink-diag: what velctl says when a port does not open or the unit
 * does not answer, for other front ends (the Python package loads it).
 *
 * The library itself reports every failed VelOpen as -1 and a silent unit as
 * -1: it has no words, and it keeps no files, processes or groups in mind.
 * This small library looks at the device the way the library opens it (the
 * file, an exclusive open, the lock, the terminal settings, who holds it) and
 * reads the library's trace lines of a failed call, and writes the same
 * sentences velctl prints, so that every front end explains a failure alike.
 * It does not talk to the port beyond one open and close of the device after
 * a failed VelOpen, and it does not link the vellink library.
 *
 * Linux only; texts are UTF-8 (in practice ASCII plus device names).
 */
#ifndef VELLINK_DIAG_H
#define VELLINK_DIAG_H

#include <stdint.h>

#if defined(__GNUC__)
#define VEL_DIAG_API __attribute__((visibility("default")))
#else
#define VEL_DIAG_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The causes of an open failure. */
enum {
    VEL_DIAG_UNKNOWN = 0,       /* what the system said is in the message */
    VEL_DIAG_NO_DEVICE = 1,     /* nothing at that path, or no device behind it */
    VEL_DIAG_NOT_SERIAL = 2,    /* a file, a directory, a device that is no terminal */
    VEL_DIAG_NO_PERMISSION = 3, /* the user may not open it */
    VEL_DIAG_IN_USE = 4,        /* another program holds it */
    VEL_DIAG_SETTINGS = 5,      /* it opened, but the driver refused the line settings */
};

/* Whose words the hints use: velctl's options or the Python package's. */
enum { VEL_DIAG_VELCTL = 0, VEL_DIAG_PYTHON = 1 };

/* The operations whose failures differ. */
enum {
    VEL_DIAG_OPEN = 0,
    VEL_DIAG_RESET = 1,
    VEL_DIAG_COMMAND = 2,  /* VelSendCommand */
    VEL_DIAG_QUERY = 3,    /* VelSendCommandOver(N) */
    VEL_DIAG_EVENTS = 4,   /* VelGetEventData */
    VEL_DIAG_WAVE = 5,     /* VelGetWaveData */
    VEL_DIAG_DOWNLOAD = 6, /* VelDownload */
    VEL_DIAG_FILEREAD = 7, /* VelFileRead */
    VEL_DIAG_RAW = 8,      /* VelSendString */
};

enum { VEL_DIAG_HOLDERS = 8 };

typedef struct VelDiagOpenResult {
    int32_t cause;      /* VEL_DIAG_NO_DEVICE ... */
    char message[2048]; /* the whole sentence: "cannot open COM1 (/dev/ttyUSB0): ..." */
    char group[64];     /* VEL_DIAG_NO_PERMISSION: the device's group ("dialout") */
    char fix[512];      /* VEL_DIAG_NO_PERMISSION: what to do about it */
    int32_t holders;    /* VEL_DIAG_IN_USE: the processes known to hold it (up to 8) */
    int32_t pids[VEL_DIAG_HOLDERS];
    char commands[VEL_DIAG_HOLDERS][64];
} VelDiagOpenResult;

/* After VelOpen or VelSessionOpen returned -1 (and the port was closed): why.
 * port_name the name as the caller gave it ("COM1" to "COM256" in capitals,
 * or a device path, which is then device too); device the path the library
 * opened; device_named nonzero when the caller chose it (a path, a COMn
 * above COM2, or VELLINK_COMn set), zero for the default /dev/ttyS0 or
 * /dev/ttyS1 of COM1 or COM2; line the settings asked for ("9600 8N1").
 * Returns out->cause, or -1 for a null pointer. */
VEL_DIAG_API int32_t VelDiagOpen(const char *port_name, const char *device, int32_t device_named,
                                 const char *line, int32_t frontend, VelDiagOpenResult *out);

/* What the library's trace showed of the line during one call. */
typedef struct VelDiagEvents {
    int32_t silences;    /* waits that ended with nothing at all */
    int32_t line_errors; /* framing, parity or over-run errors the port flagged */
    int32_t garbled;     /* bytes that were no readable frame */
    int32_t unit_naks;   /* the unit answered a block with NAK */
} VelDiagEvents;

/* Counts one trace line of the library (as the trace hook got it). */
VEL_DIAG_API void VelDiagNoteTrace(VelDiagEvents *events, const char *line);

typedef struct VelDiagCall {
    int32_t operation;      /* VEL_DIAG_RESET ... */
    int32_t result;         /* what the library returned */
    const char *port_name;  /* "COM1", or a device path (as for VelDiagOpen) */
    const char *device;     /* the path behind it; may be null */
    int32_t device_named;   /* VELLINK_COMn named the device */
    const char *line;       /* "9600 8N1" */
    const char *text;       /* the command or query sent; may be null */
    const char *file;       /* the host file of a transfer; may be null */
    int32_t timeout_ms;     /* the reply timeout in use */
    int32_t retries;        /* the attempts of a command */
    int64_t capacity;       /* the room of a multi-block read */
    int32_t has_unit_error; /* VelLastUnitError returned 1 */
    int32_t unit_error;     /* ... and this number */
    VelDiagEvents events;
    int32_t frontend;
} VelDiagCall;

/* Writes velctl's message for a failed call into message (NUL-terminated,
 * cut to capacity) and returns velctl's exit status for it (4: no answer,
 * 5: the unit refused, ...), or -1 for a null pointer. */
VEL_DIAG_API int32_t VelDiagDescribe(const VelDiagCall *call, char *message, int32_t capacity);

/* A multi-block read's block lengths, as VelDiagRecordBlocks keeps them. */
typedef struct VelDiagBlocks {
    int64_t bytes;    /* the running byte count of the last report */
    int32_t blocks;   /* the blocks reported */
    int32_t capacity; /* the room in lengths */
    int32_t *lengths; /* each block's length, for the first `capacity` blocks */
} VelDiagBlocks;

/* A progress hook (a VelProgressHook, context a VelDiagBlocks) that keeps
 * each block's length of VelGetWaveData and VelGetEventData and does nothing
 * else. The multi-block reads place block n at offset 256 n without saying
 * how long it was, so a front end needs the lengths; a hook of its own would
 * run on the link's path between two blocks, and Python's waits there for the
 * interpreter's lock while other threads hold it. A front end sets this one
 * when nobody asked to see the progress and reads the lengths once the call
 * has returned. */
VEL_DIAG_API void VelDiagRecordBlocks(const void *report, void *context);

/* The longest the operation waits for a unit that stays silent, in ms. */
VEL_DIAG_API int64_t VelDiagSilentWaitMs(int32_t operation, int32_t timeout_ms, int32_t retries);

#ifdef __cplusplus
}
#endif

#endif /* VELLINK_DIAG_H */

/*
 * vellink: host-side driver for an OTDR measuring module on an RS-232 line.
 *
 * The library talks to measuring units in framed blocks, one unit on each
 * line: the operations below drive one on a built-in default session (COM1
 * or COM2), and sessions (VelSession, at the end of this header) drive any
 * number of them at once, on any port by its name:
 *
 *   STX | LEN high | LEN low | type | LEN data bytes | ETX | BCC
 *
 * where LEN is 0..256 and BCC is the XOR of LEN high through ETX. Every block
 * is answered by the side that received it with one ACK (0x06) or NAK (0x15).
 *
 * Every operation is synchronous: it runs to its end on the caller's thread,
 * blocking on the serial port within the timeouts described below, and
 * returns a signed 32-bit result. All state belongs to a session; there are
 * no locks, and a session is used from one thread at a time (a call that
 * overlaps another on the same session returns ERR_SESSION_BUSY). Different
 * sessions may run on different threads at once. The one exception is
 * VelCancel (VelSessionCancel), which another thread or a signal handler may
 * call to stop the operation in progress.
 *
 * FIRST CALLS. The library starts with a reply timeout of 0 and a retry count
 * of 0: each wait for a reply byte then lasts about 1 ms and VelSendCommand
 * tries once, so every command fails with -1 at once, whatever the unit does.
 * Call VelSetTimeOut (a few seconds, say 2000) and VelRetry (say 2, as
 * velctl) before the first exchange; both keep their values across VelClose
 * and VelOpen.
 *
 * HOW LONG A CALL WAITS. With T the reply timeout (VelSetTimeOut) and R the
 * attempts (VelRetry; 1 when below 2), a unit that stays silent holds:
 *   VelSendCommand                      R x 5(T+1) + (R-1) x (min(T,10000)+100) ms
 *   VelSendCommandOver(N), VelGetWaveData, VelGetEventData, VelDownload,
 *   VelFileRead (to the first answer)   5(T+1) ms
 *   VelReset                            2(T+1) + 3 x 300001 ms (about 15 minutes)
 *   VelSendData                         2(T+1) ms;  VelReceiveData  3(T+1) ms
 * Each exchange writes its block, waits T+1 for the acknowledgement, writes it
 * once more and waits again, then waits T+1 for the answer block three times
 * (answering each silence with NAK); before another attempt of a command the
 * line must be silent for min(T, 10000) + 100 ms, so that a late copy of an
 * answer is not taken for the next one. So T=2000 and R=3 report a silent
 * unit after 34.2 s, R=2 after 22.1 s. Once the unit answers, each further
 * block of an answer may wait as long again; a download waits up to 300000
 * ms for each of the unit's three status reports. A line that keeps sending
 * bytes extends a wait by at most VEL_DRAIN_LIMIT_MS (a busy line drained)
 * or T + VEL_HUNT_EXTRA_MS (a hunt for a frame's start). VelCancel ends any
 * wait at once.
 *
 * Port names. On Windows "COM1" and "COM2" are the system's own ports,
 * unless the environment variable VELLINK_COM1 or VELLINK_COM2 names another
 * port ("COM7", "COM12": a USB adapter usually has a number above 2), which
 * is opened as \\.\COMn; a value that is no port name makes VelOpen fail.
 * On Linux they are /dev/ttyS0 and /dev/ttyS1, unless the variable names
 * another device (a USB adapter such as /dev/ttyUSB0, a
 * /dev/serial/by-id/... link, or a pseudo-terminal). The variables are read
 * at each VelOpen.
 *
 * Addresses. Where an operation needs an address (a record, a buffer, a
 * text, a place for a result), a null pointer gives -1 before the port is
 * touched and nothing is written; each operation below says which of its
 * pointers may be null.
 */
#ifndef VELLINK_H
#define VELLINK_H

#include <stdint.h>

/* The version of this header and of the library built with it. The major
 * number changes with every change that breaks an application built against
 * an older one (it is the Linux soname's number: libvellink.so.0); the minor
 * number grows with additions. VELLINK_VERSION_NUMBER compares as a number:
 * 0x000100 is 0.1.0. */
#define VELLINK_VERSION_MAJOR 0
#define VELLINK_VERSION_MINOR 2
#define VELLINK_VERSION_PATCH 0
#define VELLINK_VERSION "0.2.0"
#define VELLINK_VERSION_NUMBER                                                                     \
    ((VELLINK_VERSION_MAJOR << 16) | (VELLINK_VERSION_MINOR << 8) | VELLINK_VERSION_PATCH)

#if defined(_WIN32) && !defined(_WIN64)
#define VEL_CALL __stdcall
#else
#define VEL_CALL
#endif

#if defined(_WIN32)
#if defined(VELLINK_BUILDING)
#define VEL_API __declspec(dllexport)
#else
#define VEL_API
#endif
#elif defined(__GNUC__)
#define VEL_API __attribute__((visibility("default")))
#else
#define VEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Names -------------------------------------------------------------- */

/* Every constant has a VEL_-prefixed name. The result codes and block types
 * also have their short names (DONE, TIMEOUT, SND_CMD_LAST, ...), which
 * earlier callers use. An application whose own macros or names clash with
 * those defines VELLINK_NO_SHORT_NAMES before it includes this header, and
 * gets the VEL_ names only:
 *
 *   #define VELLINK_NO_SHORT_NAMES
 *   #include "vellink.h"
 */

/* ---- Result codes ------------------------------------------------------ */

enum {
    VEL_DONE = 0,               /* success */
    VEL_ERR_FAIL = -1,          /* port not usable, link failure, unexpected answer */
    VEL_ERR_FILE_OPEN = -2,     /* a host file could not be opened */
    VEL_TIMEOUT = -14,          /* block link only: short read or other line error */
    VEL_ERR_RCV_NAK3 = -17,     /* the receiver wrote its third NAK and gave up */
    VEL_ERR_ANSWER_WRITE = -20, /* an ACK/NAK byte was not written as one byte */
    VEL_ERR_WRITE = -25,        /* writing to the port failed */
    VEL_ERR_SND_NAK3 = -26,     /* the unit answered a block with its third NAK */
    VEL_ERR_FILE_WRITE = -27,   /* a host file took fewer bytes than written */
    VEL_ERR_FILE_READ = -29,    /* reading a host file failed before its end */
    VEL_ERR_FILE_CLOSE = -30,   /* closing a host file failed */
    VEL_ERR_OVERRUN = -100,     /* block link only: receive over-run */
    VEL_ERR_PARITY = -101,      /* block link only: parity error */
    VEL_ERR_FRAME = -102,       /* framing error */
    /* The answer did not fit the caller's capacity (VelSendCommandOverN). It lies
     * outside the signed 16-bit range of unit error numbers. */
    VEL_ERR_NO_ROOM = -32769,
    /* Sessions (VelSessionOpen and the session forms). These lie outside the
     * signed 16-bit range of unit error numbers too. */
    VEL_ERR_SESSION_BUSY = -32770,  /* another call holds the session; nothing done */
    VEL_ERR_PORT_NAME = -32771,     /* empty, unknown or malformed port name */
    VEL_ERR_NOT_SUPPORTED = -32772, /* a port name form this build cannot open */
#if !defined(VELLINK_NO_SHORT_NAMES)
    /* The short names (see Names above). */
    DONE = VEL_DONE,
    ERR_FAIL = VEL_ERR_FAIL,
    ERR_FILE_OPEN = VEL_ERR_FILE_OPEN,
    TIMEOUT = VEL_TIMEOUT,
    ERR_RCV_NAK3 = VEL_ERR_RCV_NAK3,
    ERR_ANSWER_WRITE = VEL_ERR_ANSWER_WRITE,
    ERR_WRITE = VEL_ERR_WRITE,
    ERR_SND_NAK3 = VEL_ERR_SND_NAK3,
    ERR_FILE_WRITE = VEL_ERR_FILE_WRITE,
    ERR_FILE_READ = VEL_ERR_FILE_READ,
    ERR_FILE_CLOSE = VEL_ERR_FILE_CLOSE,
    ERR_OVERRUN = VEL_ERR_OVERRUN,
    ERR_PARITY = VEL_ERR_PARITY,
    ERR_FRAME = VEL_ERR_FRAME,
    ERR_NO_ROOM = VEL_ERR_NO_ROOM,
    ERR_SESSION_BUSY = VEL_ERR_SESSION_BUSY,
    ERR_PORT_NAME = VEL_ERR_PORT_NAME,
    ERR_NOT_SUPPORTED = VEL_ERR_NOT_SUPPORTED,
#endif
};

/* Why VelOpen failed on a network port (socket://HOST:PORT or
 * rfc2217://HOST:PORT, see VelOpen). Other ports fail with -1 as ever. */
enum {
    VEL_ERR_NET_URL = -200,         /* not a well-formed name: no host, or text after the port */
    VEL_ERR_NET_SCHEME = -201,      /* a scheme other than socket:// and rfc2217:// */
    VEL_ERR_NET_PORT = -202,        /* no port, or one outside 1..65535 */
    VEL_ERR_NET_NAME = -203,        /* the host name was not found */
    VEL_ERR_NET_REFUSED = -204,     /* the server refused the connection */
    VEL_ERR_NET_UNREACHABLE = -205, /* no route to the host, or no address could be used */
    VEL_ERR_NET_TIMEOUT = -206,     /* no name, connection or answer within the bound */
    VEL_ERR_NET_RESET = -207,       /* the server closed or reset the connection while opening */
    VEL_ERR_NET_OPTION = -208,      /* rfc2217://: the server refused the COM-PORT-OPTION */
    VEL_ERR_NET_BAUD = -209,        /* rfc2217://: the server refused the baud rate */
    VEL_ERR_NET_DATASIZE = -210,    /* rfc2217://: ... the data size */
    VEL_ERR_NET_PARITY = -211,      /* rfc2217://: ... the parity */
    VEL_ERR_NET_STOPSIZE = -212,    /* rfc2217://: ... the stop bits */
};

/* ---- Block types (one byte on the wire) -------------------------------- */

enum {
    VEL_SND_CMD_CONTINUE = 0,  /* host to unit: a file block, more follow */
    VEL_SND_CMD_LAST = 1,      /* host to unit: a plain command, or the last file block */
    VEL_SND_CMD_QUERY = 3,     /* host to unit: a query the unit answers with data */
    VEL_SND_CMD_NEXT = 4,      /* host to unit: send the next answer block (no data) */
    VEL_RCV_DATA_CONTINUE = 6, /* unit to host: answer data, more follow */
    VEL_RCV_DATA_LAST = 7,     /* unit to host: the last or only answer data */
    VEL_RCV_CMD_OK = 8,        /* unit to host: command or file block accepted */
    VEL_RCV_CMD_ERROR = 9,     /* unit to host: refused; data hold the decimal error number */
    VEL_RCV_STATUS = 10,       /* unit to host: download progress, first data byte 1, 2, 3 */
#if !defined(VELLINK_NO_SHORT_NAMES)
    SND_CMD_CONTINUE = VEL_SND_CMD_CONTINUE,
    SND_CMD_LAST = VEL_SND_CMD_LAST,
    SND_CMD_QUERY = VEL_SND_CMD_QUERY,
    SND_CMD_NEXT = VEL_SND_CMD_NEXT,
    RCV_DATA_CONTINUE = VEL_RCV_DATA_CONTINUE,
    RCV_DATA_LAST = VEL_RCV_DATA_LAST,
    RCV_CMD_OK = VEL_RCV_CMD_OK,
    RCV_CMD_ERROR = VEL_RCV_CMD_ERROR,
    RCV_STATUS = VEL_RCV_STATUS,
#endif
};

/* Sizes. One block carries at most VEL_BLOCK_DATA_MAX data bytes; the buffer
 * of VelSendCommand and VelReceiveData must hold VEL_ANSWER_SIZE bytes (the
 * data and the four zero bytes after them). */
enum {
    VEL_BLOCK_DATA_MAX = 256,
    VEL_ANSWER_SIZE = 260,
};

/* Bounds that keep a babbling or dribbling line from holding the caller. */
/* The sender's drain of a busy line gives up after this much continuous traffic. */
enum {
    VEL_DRAIN_LIMIT_MS = 10000,
    /* One hunt for STX is treated as a timeout (and answered with NAK) once it has
     * dropped this many bytes, or once it has lasted the reply timeout plus
     * VEL_HUNT_EXTRA_MS. */
    VEL_HUNT_LIMIT_BYTES = 65536,
    VEL_HUNT_EXTRA_MS = 10000,
};

/* ---- Port settings ------------------------------------------------------ */

/* The values of the five selectors. A record of zeros is COM1 at 9600 bit/s,
 * 8 data bits, no parity, one stop bit. */
enum {
    VEL_COM1 = 0,
    VEL_COM2 = 1,
    VEL_BAUD_9600 = 0,
    VEL_BAUD_19200 = 1,
    VEL_BAUD_38400 = 2,
    VEL_BAUD_57600 = 3,
    VEL_BAUD_115200 = 4,
    VEL_BYTE_SIZE_8 = 0,
    VEL_PARITY_NONE = 0,
    VEL_PARITY_EVEN = 1,
    VEL_PARITY_ODD = 2,
    VEL_STOP_BITS_1 = 0,
    VEL_STOP_BITS_2 = 1,
};

/* Five selectors, each an index into a constant table. */
typedef struct VelPortSettings {
    int32_t PortIndex;     /* VEL_COM1, VEL_COM2 */
    int32_t BaudIndex;     /* VEL_BAUD_9600 ... VEL_BAUD_115200 */
    int32_t ByteSizeIndex; /* VEL_BYTE_SIZE_8 (the only choice) */
    int32_t ParityIndex;   /* VEL_PARITY_NONE, _EVEN, _ODD */
    int32_t StopBitsIndex; /* VEL_STOP_BITS_1, VEL_STOP_BITS_2 */
} VelPortSettings;

/* ---- Serial port -------------------------------------------------------- */

/* Opens and configures the port. An open port is closed first (also when the
 * same port is asked for again). Opens exclusively, sets 4096-byte queues,
 * discards anything pending, sets write timeouts of 30000 ms + 1 ms per byte,
 * and sets speed, data bits, parity and stop bits; everything else (flow
 * control, special characters) stays as the port had it. The settings found
 * on the port are reported through the trace hook. A selector outside its
 * table, or a null settings pointer, is refused before the port is touched.
 * Returns 0, or -1 on any failure (a network port: the codes below). A
 * failure after the device was opened leaves it open but not configured; VelClose or the next
 * VelOpen closes it.
 *
 * Why it failed: right after a -1, errno (Linux) or GetLastError() (Windows)
 * holds the system's code of the step that failed, before any other call
 * changes it. On Linux: ENOENT (no such device; also for a value of
 * VELLINK_COM1/2 that names nothing), EACCES or EPERM (no permission),
 * EWOULDBLOCK (another program holds the port's lock), EBUSY (the terminal's
 * exclusive flag: another program has it open), ENOTTY (not a terminal),
 * ENXIO or EIO (no device answers behind the name), EINVAL (settings
 * refused). On Windows: ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED (on a comm
 * port: in use by another program), or the code of the comm call that
 * failed. A selector outside its table or a null settings pointer sets
 * neither. velctl and the Python package turn these into a sentence with the
 * fix; their diagnosis is libvellink-diag (see docs/api.md).
 *
 * Network ports. A port name (on Linux and Windows alike: the value of
 * VELLINK_COM1 or VELLINK_COM2) of the form socket://HOST:PORT or
 * rfc2217://HOST:PORT connects to a serial device server over TCP instead,
 * HOST being a name, an IPv4 address or an IPv6 address in brackets ([::1]).
 * socket:// is a plain byte stream: the server's line keeps the server's
 * settings (the record is still checked). rfc2217:// speaks Telnet with the
 * COM-PORT-OPTION of RFC 2217: the baud rate, data size, parity and stop
 * bits of the record are set on the server, which must confirm each; the
 * server's purge of its receive buffer goes with each purge here, and its
 * reports of over-runs count into VelOverRunCnt. Connecting (the name
 * resolved, the connection made, for rfc2217:// the option negotiated) takes
 * at most the reply timeout (at least 1000 ms; a negative one waits long),
 * and so does setting the line on an rfc2217:// server; VelCancel ends both
 * (on a network port every wait looks at the cancel at least every 20 ms).
 * The failures of these steps return the VEL_ERR_NET_ codes above; a cancel
 * -1. Once open, a connection that breaks makes the call in progress fail
 * with -1 (at once for a reset, within its reply timeout for a server that
 * goes silent), and every later call too until the port is opened again.
 * Telnet and raw TCP are cleartext and have no authentication: reach a
 * device server through an SSH tunnel rather than across an open network.
 * The library never listens on a port. */
VEL_API int32_t VEL_CALL VelOpen(const VelPortSettings *settings);

/* Closes the port if one is open. Always 0. */
VEL_API int32_t VEL_CALL VelClose(void);

/* Stores the reply timeout in milliseconds: the bound of each wait for the
 * unit's ACK/NAK and of each read of a block (plus 1 ms per byte asked).
 * Touches only the stored value; it survives VelClose/VelOpen. Always 0.
 * The initial value is 0: about 1 ms for each reply byte (see FIRST CALLS).
 * Each wait takes the value as unsigned 32 bits, so a negative one waits very
 * long: -1 (the Windows "infinite") about 49.7 days, until the unit answers
 * or VelCancel ends the wait. Note that VelReset and VelDownload set it to
 * 300000 and leave it so. */
VEL_API int32_t VEL_CALL VelSetTimeOut(int32_t milliseconds);

/* Stores the number of attempts VelSendCommand makes; the initial 0 (like 1
 * or any value below it) makes one attempt. Always 0. */
VEL_API int32_t VEL_CALL VelRetry(int32_t attempts);

/* Writes the number of receive over-runs seen since the library was loaded.
 * The count is never reset. Returns 0, or -1 for a null count. */
VEL_API int32_t VEL_CALL VelOverRunCnt(int32_t *count);

/* ---- Block link ---------------------------------------------------------- */

/* Sends one block and waits for the unit's ACK/NAK (up to the reply timeout
 * + 1 ms for each). Resends after a NAK (the third NAK gives -26), resends
 * once after a missing or damaged answer, and after a second one writes a NAK
 * of its own and returns 0. Before a resend after a NAK the line is listened
 * to for twice the longest time the unit has taken to answer a frame, plus
 * 20 ms (at least 100 ms, at most the reply timeout): a unit
 * that refused the frame stays silent, so an ACK that follows the NAK shows
 * the NAK was noise on the line, and the call returns 0 without sending the
 * frame again (the unit would act on it twice); anything else but silence or
 * a second NAK returns 0 with the exchange in doubt. A length outside
 * 0..256, a null type or length, or null data with a length above 0 are
 * refused with -1 before anything is written. After an exchange whose answer may be followed by a
 * copy of it (an answer read that failed here, or a NAK of VelReceiveData on a silent line), the
 * next call first waits until the line has been silent for the reply timeout + 100 ms (at most 10
 * s), dropping what comes, so that the copy is not taken for the new block's answer; never on a
 * clean line. Returns 0, -1 (also when cancelled, see VelCancel), -25 or -26. */
VEL_API int32_t VEL_CALL VelSendData(const int32_t *type, const int32_t *length, const void *data);

/* Writes length bytes to the port as they are: no frame, no answer.
 * Returns 0; -1 for a negative count, a null length, or null data with a
 * count above 0 (nothing is written), or once cancelled; -25 when the write
 * fails. */
VEL_API int32_t VEL_CALL VelSendString(const int32_t *length, const void *data);

/* Receives one block, answering it with ACK, or with NAK and waiting for the
 * block again (three NAKs give -17). buffer must hold VEL_ANSWER_SIZE (260)
 * bytes: on 0 it
 * holds the data followed by four zero bytes, and *type and *length are set.
 * Each block is awaited for up to the reply timeout, plus 1 ms per byte.
 * Returns 0, -17, -20, -25 or -102; -1 when any of the three pointers is
 * null (nothing is read), or when cancelled (see VelCancel: no ACK or NAK
 * goes out then). */
VEL_API int32_t VEL_CALL VelReceiveData(int32_t *type, int32_t *length, void *buffer);

/* ---- Commands ------------------------------------------------------------ */

/* Sends one command (at most VEL_BLOCK_DATA_MAX bytes) and takes one answer
 * block into answer (at least VEL_ANSWER_SIZE bytes, NUL-terminated on
 * success). A text whose first
 * blank-delimited word ends in '?' goes as a query. A failed exchange is
 * repeated up to the retry count. Returns 0, -1 (also for a null command or
 * answer), or the unit's error number (a nonzero signed 16-bit value; an
 * error report reading 0 gives -1). */
VEL_API int32_t VEL_CALL VelSendCommand(const char *command, char *answer);

/* Sends one command (a query if it contains '?') and gathers an answer of any
 * number of blocks into answer, NUL-terminated, storing its length. No
 * capacity is known: the caller must provide room for the whole answer.
 * Prefer VelSendCommandOverN. Returns 0, -1 (also when any pointer is null)
 * or the unit's error number. */
VEL_API int32_t VEL_CALL VelSendCommandOver(const char *command, char *answer, int32_t *length);

/* As VelSendCommandOver, but writes at most capacity bytes, NUL included.
 * An answer that does not fit is still read to its end; what fits is kept
 * NUL-terminated, its length stored, and ERR_NO_ROOM returned. A null
 * command or length, or a null answer with a capacity above 0, gives -1. */
VEL_API int32_t VEL_CALL VelSendCommandOverN(const char *command, char *answer, int32_t capacity,
                                             int32_t *length);

/* Sends "RST" and waits for the answer with a reply timeout of 300000 ms,
 * which stays in force afterwards once "RST" was delivered.
 * Returns 0, -1 or the unit's error number. */
VEL_API int32_t VEL_CALL VelReset(void);

/* ---- Multi-block reads --------------------------------------------------- */

/* The frames carry no block numbers, so an operation of several blocks
 * returns -1 rather than go on once an exchange is in doubt: a block that had
 * to be sent again after its answer was lost or damaged (the unit may have
 * taken it twice), one whose NAK was followed by other bytes than an ACK, or
 * one that came after a NAK on a silent line or after two NAKs without a
 * whole frame (a copy of it may still be coming). These two reads and
 * VelSendCommandOver/N do not ask for a further block then (an answer of one
 * block is taken as a plain command's is); VelDownload fails at a file block
 * in doubt, VelFileRead at any exchange of the file's query and answer in
 * doubt. The commands that only prepare a transfer ("DWNLD", and "MED 0",
 * "SVF 2", "SAV KOBALT.SOR") are taken as plain commands are: carried out
 * twice they leave the unit as once, and the next block waits for a quiet
 * line first, so that a copy of their answer passes. */

/* Reads waveform data with the query "DAT? a,b,c". Block n of the answer is
 * placed at offset n * 256 of buffer when it fits whole within capacity;
 * blocks that do not fit are read and dropped. Returns 0, -1 or the unit's
 * error number; a null buffer is refused with -1 when capacity is above 0
 * (with 0 or less nothing is placed and it may be null). */
VEL_API int32_t VEL_CALL VelGetWaveData(int32_t first, int32_t second, int32_t third,
                                        int32_t capacity, void *buffer);

/* Reads the event table with the query "EVENT?", placed as VelGetWaveData;
 * a null buffer likewise. */
VEL_API int32_t VEL_CALL VelGetEventData(int32_t capacity, void *buffer);

/* ---- File transfers ------------------------------------------------------ */

/* Sends a host file to the unit ("DWNLD", then the size and the contents in
 * blocks), then follows the unit's progress reports, waiting up to 300000 ms
 * for each; that reply timeout stays in force afterwards.
 *
 * The file is read through to its end once before "DWNLD" goes out, so that
 * a file that cannot be sent is refused before the unit is involved: -2 for a
 * missing file, one that cannot be opened, anything but a regular file (a
 * directory, a FIFO, a device; nothing blocks) and a file whose content does
 * not match the size the file system reports (the files of /proc and /sys,
 * or one written to while it is read); -29 when reading fails before its end;
 * -1 when it is too large for the 32-bit size field. It is then sent from
 * its start, exactly as it was read.
 *
 * Should the file still fail or change after that (a read error; a file
 * shortened, or rewritten, as a checksum of its content shows), the transfer
 * is ended towards the unit with an empty last block and the host's code is
 * returned (-29; -30 when closing fails), so that the unit's next block is
 * the application's next command again and not the file's last block. The
 * unit then holds less than the size it was told; a unit that checks the
 * size refuses the file, but no frame of the protocol can force a unit to
 * refuse it, and one that does not check may keep the shortened file.
 * A file block whose exchange fails on the line (no answer, an answer of
 * another type, an exchange in doubt; also the file's last block, which the
 * unit may have refused) is followed by the same empty last block, and the
 * call returns -1. So is
 * "DWNLD" itself when its exchange fails, falls in doubt or is cancelled
 * after the frame went out, unless the unit refused it with an error block:
 * the unit may have taken it and be waiting for the file. A unit that was
 * not waiting for a file answers the empty block as an empty command, with
 * an error, which changes nothing.
 *
 * Returns 0 when the unit reports it has finished; 1, 2 or 3 when it stopped
 * reporting at that stage; -1 (also for a null path, before anything is
 * sent), -2, -29, -30, or the unit's error number. */
VEL_API int32_t VEL_CALL VelDownload(const char *path);

/* Has the unit save its measurement file ("MED 0", "SVF 2",
 * "SAV KOBALT.SOR") and uploads it ("FRD? KOBALT.SOR") into the host file at
 * path (created or emptied).
 *
 * The host file is checked before the unit is asked to measure, so that a
 * file that cannot be written costs no measurement: an existing one is
 * opened for writing then (a directory, a FIFO that nobody reads, a file
 * the caller may not write give -2 with nothing sent), a missing one needs
 * a folder that exists and may be written. An existing regular file is
 * emptied only once the unit has saved the measurement, so a call that
 * fails before leaves it as it was. A FIFO with a reader and a character
 * device are written as they are. Opening never blocks. A device that takes
 * no data (/dev/full) can only show it when written to, after the unit has
 * measured: -27 or -30 then.
 *
 * Returns 0, -1 (also for a null path, before anything is sent), -2, -27
 * (file took fewer bytes), -30 (close failed) or the unit's error number. */
VEL_API int32_t VEL_CALL VelFileRead(const char *path);

/* ---- Hooks --------------------------------------------------------------- */

/* Receives every trace line (timeouts, line errors, NAKs, resends, refused
 * frames, the settings found at open). It runs on the caller's thread in the
 * middle of an exchange: it must return quickly and must not call any Vel
 * operation but VelCancel. The line is valid only during the call. */
typedef void(VEL_CALL *VelTraceHook)(const char *line, void *context);

/* Sets the trace hook; a null hook discards the lines again. Always 0. */
VEL_API int32_t VEL_CALL VelSetTraceHook(VelTraceHook hook, void *context);

/* Operations that report progress. */
enum {
    VEL_PROGRESS_WAVE = 1,
    VEL_PROGRESS_EVENT = 2,
    VEL_PROGRESS_DOWNLOAD = 3,
    VEL_PROGRESS_FILEREAD = 4,
};

typedef struct VelProgress {
    int32_t operation; /* VEL_PROGRESS_* */
    int32_t blocks;    /* data blocks moved so far in this call */
    int64_t bytes;     /* data bytes moved so far (file bytes for transfers) */
    int64_t total;     /* a download's file size; -1 where unknown */
    int32_t stage;     /* 0 while blocks move; 1, 2, 3 for a download's status */
} VelProgress;

/* Called once for each block moved by VelGetWaveData, VelGetEventData,
 * VelDownload and VelFileRead, and once for each status report at the end of
 * a download. Same rules as the trace hook: quick, and no Vel calls but
 * VelCancel. */
typedef void(VEL_CALL *VelProgressHook)(const VelProgress *progress, void *context);

/* Sets the progress hook; null (the default) turns reporting off. Always 0. */
VEL_API int32_t VEL_CALL VelSetProgressHook(VelProgressHook hook, void *context);

/* ---- Stopping a call, and telling the unit's errors apart --------------- */

/* Asks the operation in progress to stop. Safe to call from a signal handler
 * (it is async-signal-safe on POSIX), from a Windows console control handler
 * and from any other thread while an operation runs on its own thread.
 *
 * The operation ends soon after and returns -1, with a trace line saying it
 * was cancelled: on Linux every wait of the library wakes at once (the poll
 * set holds a pipe that VelCancel writes to); on Windows reads that may wait
 * longer than 20 ms wait in slices of 20 ms and look at the cancel between
 * them. VelCancel may also be called from the trace and progress hooks.
 * Once the cancel has taken effect nothing more is written to the port: a
 * frame already being written may finish, and a download the unit may have
 * begun (its "DWNLD" went out, and the unit did not refuse it) is first
 * ended towards the unit with one empty closing block, without waiting for
 * the unit's answer. The library stays usable:
 * the next operation runs normally, except that its first send waits until
 * the line has been silent for the quiet window, dropping what arrives, so
 * that a late answer to a frame written before the cancel is not taken for
 * its own. The quiet window is twice the longest turnaround the unit has
 * shown since VelOpen (from a frame to its ACK, from an ACK to the answer
 * block), plus 20 ms, at least 100 ms; before the unit has sent any answer
 * block it is the reply timeout (at most VEL_DRAIN_LIMIT_MS), plus 100 ms. A unit
 * that answers the cancelled frame later than it has ever answered before
 * can still have its answer taken for the next one's.
 *
 * A cancel with nothing in progress is kept for no later call: it is simply
 * dropped. Returns 0 when an operation was in progress and has been asked to
 * stop, 1 when there was none. */
VEL_API int32_t VEL_CALL VelCancel(void);

/* The unit's error numbers share the value space of the library's own codes
 * (a unit error 65534 returns -2, like "host file not opened"). This tells
 * them apart: it returns 1 when the last operation received an error block
 * from the unit, whatever result that operation then returned (a refused
 * download that returns -1, a unit error followed by a host file that failed
 * to close, an error report reading 0), and stores in *number the error
 * number as the unit sent it: before the 16-bit cut, saturated to the 32-bit
 * range. It returns 0 and stores 0 when the last operation received no error
 * block (it succeeded, or failed on the link, on a host file or by a cancel).
 * number may be null. "The last operation" is the last call of any operation
 * that talks to the port; the setters and this call do not count. */
VEL_API int32_t VEL_CALL VelLastUnitError(int32_t *number);

/* ---- Sessions: several units in one process ---------------------------- */

/* A session is one unit's line: its port, reply timeout, retry count,
 * counters, the block link's state, hooks, cancel and last unit error. Each
 * operation above has a session form, named VelSession followed by the
 * operation's name and taking the session first; it does exactly what the
 * operation does, on that session alone. The operations above use a
 * built-in default session, which VelOpen opens; it lives as long as the
 * library and is no VelSession.
 *
 * Threads. Different sessions may be used from different threads at the
 * same time: they share nothing while they talk to their units, and no lock
 * is taken around an exchange. One session is used by one thread at a time:
 * a call that overlaps another call on the same session returns
 * ERR_SESSION_BUSY at once and changes nothing (this holds for the default
 * session too). Hooks run on the thread of the call that reports, with the
 * context set for that session; a hook may call VelSessionCancel for any
 * session. VelSessionCancel is the one call that may always overlap.
 *
 * Handles. A null session gives -1. So does a session that has been closed,
 * without touching anything, also when a new session has been opened since:
 * handles are numbered, not addresses. What cannot be told: a handle of a
 * session closed more than about four million opens ago (its number may come
 * round again), and a value that was never a handle but happens to equal the
 * handle of an open session; both act on that session.
 *
 * At most VEL_MAX_SESSIONS sessions are open at a time, besides the default
 * one. The memory of every session is part of the library: opening one
 * allocates nothing. */
typedef struct VelSession VelSession;

enum { VEL_MAX_SESSIONS = 256 };

/* Opens a session on the named port with the line settings of settings
 * (whose PortIndex is ignored), as VelOpen opens its port, and stores the new
 * session in *session (null on any failure). Port names:
 *   "COM1" to "COM256" (any case, no leading zero). On Windows the system's
 *   port of that number (\\.\COMn); "COM1" and "COM2" follow VELLINK_COM1
 *   and VELLINK_COM2 as for VelOpen. On Linux "COM1" and "COM2" are what
 *   VelOpen opens (/dev/ttyS0, /dev/ttyS1 or the variables' devices), and
 *   "COMn" above them is /dev/ttyS(n-1), the numbering of the serial driver.
 *   A device path: a name beginning with "/" (/dev/ttyUSB0,
 *   /dev/serial/by-id/..., a pseudo-terminal) or, on Windows, with "\\.\".
 *   "socket://HOST:PORT" and "rfc2217://HOST:PORT" (the scheme in any
 *   case), a port on a serial device server, opened as VelOpen describes
 *   under Network ports; its failures (a malformed address among them)
 *   return the VEL_ERR_NET_ codes.
 *   A build without the network transport returns ERR_NOT_SUPPORTED.
 * An empty, unknown or malformed name gives ERR_PORT_NAME and opens nothing.
 * The port is opened exclusively: a device that another session (or another
 * program) holds is refused with -1, as is a port that is absent, refuses a
 * setting, or when VEL_MAX_SESSIONS are open. A failed open leaves nothing
 * open. A null settings or session pointer gives -1. Right after a -1 from
 * the port itself, errno or GetLastError() holds the system's cause, as
 * VelOpen describes.
 *
 * The new session starts as the default session does when the library is
 * loaded: reply timeout 0 and retry count 0 (see FIRST CALLS), no hooks.
 * The settings found on the port at the open are therefore reported to no
 * trace hook. Returns 0 or one of the codes above. */
VEL_API int32_t VEL_CALL VelSessionOpen(const char *port, const VelPortSettings *settings,
                                        VelSession **session);

/* Closes the session's port and ends the session: its handle is no longer
 * valid. Returns 0; -1 for a null or closed session; ERR_SESSION_BUSY while
 * a call runs on it (also from that call's own hooks), which is then left
 * open. */
VEL_API int32_t VEL_CALL VelSessionClose(VelSession *session);

/* The session forms. Each returns what the operation of the same name
 * returns, and besides -1 for a null or closed session and ERR_SESSION_BUSY
 * for a call that overlaps another one on the same session. */
VEL_API int32_t VEL_CALL VelSessionSetTimeOut(VelSession *session, int32_t milliseconds);
VEL_API int32_t VEL_CALL VelSessionRetry(VelSession *session, int32_t attempts);
/* The over-runs since the session was opened. */
VEL_API int32_t VEL_CALL VelSessionOverRunCnt(VelSession *session, int32_t *count);
VEL_API int32_t VEL_CALL VelSessionSendData(VelSession *session, const int32_t *type,
                                            const int32_t *length, const void *data);
VEL_API int32_t VEL_CALL VelSessionSendString(VelSession *session, const int32_t *length,
                                              const void *data);
VEL_API int32_t VEL_CALL VelSessionReceiveData(VelSession *session, int32_t *type, int32_t *length,
                                               void *buffer);
VEL_API int32_t VEL_CALL VelSessionSendCommand(VelSession *session, const char *command,
                                               char *answer);
VEL_API int32_t VEL_CALL VelSessionSendCommandOver(VelSession *session, const char *command,
                                                   char *answer, int32_t *length);
VEL_API int32_t VEL_CALL VelSessionSendCommandOverN(VelSession *session, const char *command,
                                                    char *answer, int32_t capacity,
                                                    int32_t *length);
VEL_API int32_t VEL_CALL VelSessionReset(VelSession *session);
VEL_API int32_t VEL_CALL VelSessionGetWaveData(VelSession *session, int32_t first, int32_t second,
                                               int32_t third, int32_t capacity, void *buffer);
VEL_API int32_t VEL_CALL VelSessionGetEventData(VelSession *session, int32_t capacity,
                                                void *buffer);
VEL_API int32_t VEL_CALL VelSessionDownload(VelSession *session, const char *path);
VEL_API int32_t VEL_CALL VelSessionFileRead(VelSession *session, const char *path);
/* The session's hooks: called only for that session's calls, with this
 * context. */
VEL_API int32_t VEL_CALL VelSessionSetTraceHook(VelSession *session, VelTraceHook hook,
                                                void *context);
VEL_API int32_t VEL_CALL VelSessionSetProgressHook(VelSession *session, VelProgressHook hook,
                                                   void *context);
/* Asks the call in progress on this session to stop, as VelCancel does for
 * the default session; no other session's call is touched. Safe in a signal
 * handler and on any thread. Returns 0 when a call was in progress, 1 when
 * none was, -1 for a null or closed session. */
VEL_API int32_t VEL_CALL VelSessionCancel(VelSession *session);
/* What the session's last operation heard from its unit (VelLastUnitError). */
VEL_API int32_t VEL_CALL VelSessionLastUnitError(VelSession *session, int32_t *number);

#ifdef __cplusplus
}
#endif

#endif /* VELLINK_H */

// Port state and the serial-port subsystem's internal operations.
#ifndef VELLINK_PORT_H
#define VELLINK_PORT_H

#include "platform/platform.h"

#include <cstdint>

// Module-wide port state: one set per process, shared by every operation.
extern platform::HANDLE PortHandle; // the open port, or INVALID_HANDLE_VALUE
extern std::int32_t ReplyTimeout;   // ms, bound of each wait for the unit
extern std::int32_t RetryLimit;     // attempts of VelSendCommand
extern std::int16_t NakCount;       // NAKs written by the current receive
extern std::int32_t OverRunCount;   // receive over-runs since load; only grows
extern std::int32_t ReadLength;     // byte count of the next fixed-size raw read
extern const char EmptyData[];      // the data of SND_CMD_NEXT blocks

// What the last operation heard from the unit: set by the command layer for
// every error block it receives, cleared as each operation starts.
extern bool UnitErrorSeen;           // an error block came in
extern std::int32_t UnitErrorNumber; // its number before the 16-bit cut

// Marks one exported operation that talks to the port, from its entry to its
// return. Only the outermost mark of nested ones counts (VelReset runs
// VelSendData): it clears what the last operation heard from the unit and
// opens the window in which VelCancel takes effect.
struct VelOperation {
    VelOperation();
    ~VelOperation();
    VelOperation(const VelOperation &) = delete;
    VelOperation &operator=(const VelOperation &) = delete;
};

// True once VelCancel has asked the operation in progress to stop. The first
// call that sees it reports it through the trace hook; from then on the
// operation writes nothing more to the port and returns ERR_FAIL.
bool VelCancelled();

// Line-setting tables, indexed directly by the VelPortSettings selectors.
extern const char *const PortNameTable[2];
extern const platform::DWORD BaudRateTable[5];
extern const platform::BYTE ByteSizeTable[1];
extern const platform::BYTE ParityTable[3];
extern const platform::BYTE StopBitsTable[2];

// Sets the port's total read timeout to ms plus 1 ms per byte asked, keeping
// the write timeouts and the read interval. Failures go unnoticed.
void VelSetReadTimeout(std::int32_t ms);

// The trace hook: every line of text the library reports arrives here.
void VelTrace(const char *text);

// Reads (and so clears) the line errors the port has gathered; run after every
// write. tag names the write just made.
void VelCheckWriteError(const char *tag);

// Reports the line settings found at open as 28 trace lines.
void VelDumpDcb(const platform::DCB *dcb);

#endif

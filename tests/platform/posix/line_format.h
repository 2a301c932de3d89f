// Setting the port's speed and character format from a test, as the library
// sets it.
#ifndef VELLINK_TESTS_POSIX_LINE_FORMAT_H
#define VELLINK_TESTS_POSIX_LINE_FORMAT_H

#include "platform/platform.h"

namespace vtest {

// The port at baud, 8 data bits, parity and stop bits: its record read, those
// four fields changed, the record written back, so every other field stays as
// the port had it. False when either call fails. *record, when given, holds
// the record as it was written.
inline bool SetFormat(platform::HANDLE port, platform::DWORD baud, platform::BYTE parity,
                      platform::BYTE stopBits, platform::DCB *record = nullptr) {
    platform::DCB local{};
    platform::DCB &dcb = record != nullptr ? *record : local;
    if (!platform::GetCommState(port, &dcb)) {
        return false;
    }
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.Parity = parity;
    dcb.StopBits = stopBits;
    return platform::SetCommState(port, &dcb) != 0;
}

} // namespace vtest

#endif

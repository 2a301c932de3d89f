/*
 * Parses the decimal number that opens a unit's error block. VelUnitError stores the full 32-bit
 * value in shared state and returns only its low 16 bits, signed; LastUnitError later hands out
 * the stored value.
 */
#include "port/port.h"
#include "unit/unit.h"

#include "vellink.h"

namespace {
bool IsSpace(std::uint8_t c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
} // namespace

// Reads within length, so data needs no NUL. Parsing stops at the first non-digit; without digits
// the result is 0.
std::int32_t VelFullErrorNumber(const std::uint8_t *data, std::int32_t length) {
    std::int32_t i = 0;
    while (i < length && IsSpace(data[i])) {
        ++i;
    }
    bool negative = false;
    if (i < length && (data[i] == '+' || data[i] == '-')) {
        negative = data[i] == '-';
        ++i;
    }
    // Accumulated on the magnitude with saturation, so the result does not
    // depend on the width of the platform's long.
    const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
    std::int64_t value = 0;
    while (i < length && data[i] >= '0' && data[i] <= '9') {
        value = value * 10 + (data[i] - '0');
        // Clamped at every digit, so the next multiplication by ten cannot overflow 64 bits.
        if (value > limit) {
            value = limit;
        }
        ++i;
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

// 70000 gives 4464, 40000 gives -25536.
std::int32_t VelErrorNumber(const std::uint8_t *data, std::int32_t length) {
    const std::uint32_t full = static_cast<std::uint32_t>(VelFullErrorNumber(data, length));
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(full & 0xFFFF));
}

void VelNoteUnitError(const std::uint8_t *data, std::int32_t length) {
    UnitErrorSeen = true;
    UnitErrorNumber = VelFullErrorNumber(data, length);
}

std::int32_t VelUnitError(const std::uint8_t *data, std::int32_t length) {
    VelNoteUnitError(data, length);
    const std::int32_t number = VelErrorNumber(data, length);
    // Text without digits, or 65536, leaves 0 here, so the failure gets ERR_FAIL instead.
    return number == 0 ? ERR_FAIL : number;
}

std::int32_t bound::LastUnitError(std::int32_t *number) {
    // A null number just asks whether an error was noted.
    if (number != nullptr) {
        *number = UnitErrorSeen ? UnitErrorNumber : 0;
    }
    return UnitErrorSeen ? 1 : 0;
}

extern "C" VEL_API std::int32_t VEL_CALL VelLastUnitError(std::int32_t *number) {
    const VelCall call;
    return call.Bound() ? bound::LastUnitError(number) : call.Refusal();
}

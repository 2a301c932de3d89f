// The reader of the unit's error number against a reference computed the way
// a C runtime with a 32-bit long reads it: strtol (saturating at the 32-bit
// range), then the low 16 bits widened with their sign. The input is the data
// of an error block, any bytes, NULs included.
#include "script.h"

#include "unit/unit.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // Exactly the data, in a buffer of their own, so a read past them traps.
    const std::vector<std::uint8_t> block(data, data + size);
    const std::int32_t length = static_cast<std::int32_t>(size);
    const std::int32_t got = VelErrorNumber(block.data(), length);
    const std::int32_t want = fuzz::ReferenceErrorNumber(block.data(), length);
    if (got != want) {
        fuzz::Fail("VelErrorNumber differs from the reference", got);
    }
    // The result an operation reports: the number, or -1 for one reading 0.
    const std::int32_t reported = VelUnitError(block.data(), length);
    if (reported != (want == 0 ? -1 : want)) {
        fuzz::Fail("VelUnitError differs from the reference", reported);
    }
    return 0;
}

// VelSendData against any answer the unit may give: ACK, NAK, other bytes,
// silence, line errors, a line that keeps babbling through the drain, failed
// or short writes, any block type and any length (also outside 0..256).
//
// Input: one byte of settings (bits 0-2 the reply timeout, bit 7 a port that
// is not open), the block type (4 bytes, big-endian), the length (2 bytes:
// top bit clear gives 0..299, set gives the value as a signed 16-bit number),
// the data (as many bytes as the length, at most 300), then the unit's
// script (script.h).
//
// Checked: the result is one of 0, -1, -25, -26; a length outside 0..256 is
// refused with -1 before anything is written; the data are never read past
// their length (guarded); every frame written is the block's exact encoding,
// at most four times, and the only other write is the sender's own NAK, last;
// the call ends within a bounded number of platform calls and virtual time.
#include "script.h"

#include "sim/sim.h"
#include "vellink.h"

#include <algorithm>
#include <cstring>

using namespace fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Input in(data, size);
    const CallSettings settings = SettingsFrom(in.Byte());
    const std::int32_t type = in.I32();
    const std::uint16_t rawLength = in.U16();
    const std::int32_t length =
        (rawLength & 0x8000) == 0 ? rawLength % 300 : static_cast<std::int16_t>(rawLength);
    const std::size_t dataSize = static_cast<std::size_t>(std::clamp(length, 0, 300));
    GuardedBuffer payload(dataSize);
    for (std::size_t i = 0; i < dataSize; ++i) {
        payload.data()[i] = in.Byte();
    }
    ScriptedUnit unit(in);
    StartCall(unit, settings, 1, 20000);

    const auto [result, elapsed] =
        TimedCall("VelSendData", [&] { return VelSendData(&type, &length, payload.data()); });
    payload.CheckGuards();

    Expect(result == 0 || result == -1 || result == -25 || result == -26,
           "VelSendData result outside 0, -1, -25, -26", result);
    const bool inRange = length >= 0 && length <= 256;
    if (!inRange) {
        Expect(result == -1, "a length outside 0..256 not refused", length);
        Expect(HostWrites() == 0, "a refused block still wrote", length);
        return 0;
    }
    Expect(result != -1, "a length inside 0..256 refused", length);
    Expect(elapsed <= SendBoundMs(settings.replyTimeout), "VelSendData took too long (virtual ms)",
           static_cast<long long>(elapsed));
    if (!settings.open) {
        Expect(result == -25, "closed port: expected -25", result);
    }

    const Bytes frame = Frame(static_cast<std::uint8_t>(type & 0xFF),
                              Bytes(payload.data(), payload.data() + length));
    std::size_t frames = 0;
    bool ownNak = false;
    const sim::Call *lastWrite = nullptr;
    for (const sim::Call &c : sim::Log()) {
        if (c.op != sim::Op::WriteFile) {
            continue;
        }
        Expect(!ownNak, "a write after the sender's own NAK");
        lastWrite = &c;
        if (c.arg == frame.size()) {
            ++frames;
            Expect(c.bytes.size() <= frame.size() &&
                       std::equal(c.bytes.begin(), c.bytes.end(), frame.begin()),
                   "a frame written that is not the block's encoding");
        } else {
            Expect(c.arg == 1, "a write that is neither the frame nor one byte", c.arg);
            Expect(c.bytes.empty() || c.bytes[0] == 0x15, "a one-byte write other than NAK",
                   c.bytes.empty() ? -1 : c.bytes[0]);
            ownNak = true;
        }
    }
    Expect(frames <= 4, "the frame written more than four times", static_cast<long long>(frames));
    if (result == -26) {
        Expect(frames >= 3 && !ownNak, "-26 without three sends of the frame",
               static_cast<long long>(frames));
    }
    if (result == -25) {
        Expect(lastWrite != nullptr && !lastWrite->ok, "-25 without a failed write");
    }
    return 0;
}

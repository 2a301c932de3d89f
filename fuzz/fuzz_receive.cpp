// VelReceiveData against anything the unit may send: any bytes at any pace,
// line errors, failed or short answer writes, a port that is not open.
//
// Input: one byte of settings (bits 0-2 the reply timeout, bit 7 a port that
// is not open), then the unit's script (script.h).
//
// Checked: the caller's 260-byte buffer is never written outside; the result
// is one of 0, -17, -20, -25, -102; the call ends within a bounded number of
// platform calls and of virtual time; at most three answers are written; a
// block reported good was sent whole and intact by the unit, and comes back
// with its data at the front followed by four zero bytes.
#include "script.h"

#include "sim/sim.h"
#include "vellink.h"

#include <cstring>

using namespace fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Input in(data, size);
    const CallSettings settings = SettingsFrom(in.Byte());
    ScriptedUnit unit(in);
    StartCall(unit, settings, 1, 20000);

    GuardedBuffer buffer(260);
    std::int32_t type = 0x5A5A5A5A;
    std::int32_t length = 0x5A5A5A5A;
    const auto [result, elapsed] =
        TimedCall("VelReceiveData", [&] { return VelReceiveData(&type, &length, buffer.data()); });

    buffer.CheckGuards();
    Expect(result == 0 || result == -17 || result == -20 || result == -25 || result == -102,
           "VelReceiveData result outside 0, -17, -20, -25, -102", result);
    Expect(elapsed <= ReceiveBoundMs(settings.replyTimeout),
           "VelReceiveData took too long (virtual ms)", static_cast<long long>(elapsed));
    if (!settings.open) {
        Expect(result == -20, "closed port: expected -20", result);
    }

    std::size_t naks = 0;
    std::size_t acks = 0;
    std::size_t writes = 0;
    for (const sim::Call &c : sim::Log()) {
        if (c.op != sim::Op::WriteFile) {
            continue;
        }
        ++writes;
        Expect(c.arg == 1, "an answer write of more than one byte", c.arg);
        if (!c.bytes.empty()) {
            Expect(c.bytes[0] == 0x06 || c.bytes[0] == 0x15, "an answer byte other than ACK/NAK",
                   c.bytes[0]);
            naks += c.bytes[0] == 0x15 ? 1 : 0;
            acks += c.bytes[0] == 0x06 ? 1 : 0;
        }
    }
    Expect(writes <= 3, "more than three answers written", static_cast<long long>(writes));
    Expect(acks <= 1, "more than one ACK written", static_cast<long long>(acks));
    if (result == -17) {
        Expect(naks == 3, "-17 without three NAKs written", static_cast<long long>(naks));
    }

    if (result == 0) {
        Expect(acks == 1, "a block reported good without its ACK written");
        Expect(length >= 0 && length <= 256, "reported length outside 0..256", length);
        Expect(type >= -128 && type <= 127, "reported type outside a signed byte", type);
        const std::uint8_t *b = buffer.data();
        for (int i = 0; i < 4; ++i) {
            Expect(b[length + i] == 0, "data not followed by four zero bytes", i);
        }
        const Bytes got(b, b + length);
        bool sent = false;
        for (const Block &f : FramesIn(unit.Stream())) {
            if (f.type == static_cast<std::uint8_t>(type) && f.data == got) {
                sent = true;
                break;
            }
        }
        Expect(sent, "a block reported good that the unit never sent intact", length);
    }
    return 0;
}

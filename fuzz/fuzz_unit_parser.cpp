// The emulated unit's side of the line against anything a host may write:
// any bytes, split across writes at any points, with pauses long enough for
// its timers, and hosts that hang up mid-exchange.
//
// Input: two bytes of settings (byte 0: bits 0-1 the frames to NAK first,
// bits 2-4 the frames after which the unit falls silent (7: never), bit 5 one
// resend after silence; byte 1: its frame and answer timeouts, 10 ms steps),
// then chunks: a pause (byte: 10 ms steps; 255: the host hangs up), a length
// byte and that many bytes the host writes.
//
// Checked: the model never crashes or touches memory it does not own; what
// the unit sends is only ACK, NAK and well-formed frames of at most 256 data
// bytes; every frame it took from the host is one the host really wrote
// intact; its timers always run out (the unit never keeps itself busy).
#include "frame_codec.h"
#include "script.h"
#include "unit_model.h"

#include <cstdint>
#include <vector>

using namespace fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Input in(data, size);
    const std::uint8_t a = in.Byte();
    const std::uint8_t b = in.Byte();
    velunit::UnitConfig config;
    config.nakFirst = a & 3;
    const int silent = (a >> 2) & 7;
    config.silentAfter = silent == 7 ? -1 : silent;
    config.timeoutResends = (a >> 5) & 1;
    config.frameTimeoutMs = 10 + 10 * static_cast<std::uint64_t>(b % 50);
    config.ackTimeoutMs = 20 + 10 * static_cast<std::uint64_t>(b / 50);
    velunit::UnitModel unit(config);

    std::uint64_t now = 0;
    Bytes hostStream;
    Bytes unitStream;
    std::vector<velunit::Output> out;
    // Runs every timer due by `until`; a timer that never stops is a finding.
    auto runTimers = [&](std::uint64_t until) {
        for (int i = 0;; ++i) {
            const auto next = unit.NextDeadline();
            if (!next || *next > until) {
                return;
            }
            Expect(i < 10000, "the unit's timers never run out");
            now = std::max(now, *next);
            unit.Tick(now, out);
        }
    };
    while (!in.Empty()) {
        const std::uint8_t pause = in.Byte();
        if (pause == 255) {
            unit.HostGone();
            continue;
        }
        runTimers(now + 10 * static_cast<std::uint64_t>(pause));
        now += 10 * static_cast<std::uint64_t>(pause);
        const std::size_t n = in.Byte();
        Bytes chunk;
        for (std::size_t i = 0; i < n && !in.Empty(); ++i) {
            chunk.push_back(in.Byte());
        }
        hostStream.insert(hostStream.end(), chunk.begin(), chunk.end());
        unit.OnHostBytes(now, chunk.data(), chunk.size(), out);
    }
    runTimers(UINT64_MAX);

    for (const velunit::Output &o : out) {
        Expect(!o.bytes.empty(), "the unit sent an empty output");
        unitStream.insert(unitStream.end(), o.bytes.begin(), o.bytes.end());
    }
    for (const velunit::Token &t : velunit::Tokenize(unitStream)) {
        Expect(t.kind == velunit::Token::Kind::Ack || t.kind == velunit::Token::Kind::Nak ||
                   t.kind == velunit::Token::Kind::Frame,
               "the unit sent something other than ACK, NAK or a well-formed frame",
               static_cast<long long>(t.kind));
        Expect(t.data.size() <= 256, "the unit sent a block of more than 256 data bytes",
               static_cast<long long>(t.data.size()));
    }
    const std::vector<Block> written = FramesIn(hostStream);
    for (const velunit::HostFrame &f : unit.received()) {
        bool found = false;
        for (const Block &w : written) {
            if (w.type == f.type && w.data == f.data) {
                found = true;
                break;
            }
        }
        Expect(found, "the unit took a frame the host never wrote intact",
               static_cast<long long>(f.data.size()));
    }
    return 0;
}

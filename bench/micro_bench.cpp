// The hot pure functions of the block link and the command layer, in bytes
// per second: the check character over a block, a frame built for sending,
// the check of a received frame, and reading a unit error number.
#include "link/link.h"
#include "unit/unit.h"
#include "vellink.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace {

// A deterministic block of data bytes with every value, STX and ETX included.
std::array<std::uint8_t, 512> Pattern() {
    std::array<std::uint8_t, 512> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return bytes;
}

void BM_CalcBcc(benchmark::State &state) {
    const auto bytes = Pattern();
    const std::int32_t count = static_cast<std::int32_t>(state.range(0));
    std::uint8_t bcc = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bytes.data());
        VelCalcBcc(&bcc, &count, bytes.data());
        benchmark::DoNotOptimize(bcc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * count);
}
// 4: an empty block (SND_CMD_NEXT); 260: a full block of 256 data bytes.
BENCHMARK(BM_CalcBcc)->Arg(4)->Arg(19)->Arg(260);

void BM_BuildFrame(benchmark::State &state) {
    const auto data = Pattern();
    const std::int32_t length = static_cast<std::int32_t>(state.range(0));
    std::uint8_t frame[FRAME_BUFFER];
    for (auto _ : state) {
        benchmark::DoNotOptimize(data.data());
        const std::int32_t n = VelBuildFrame(frame, RCV_DATA_CONTINUE, length, data.data());
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            (length + FRAME_OVERHEAD));
}
BENCHMARK(BM_BuildFrame)->Arg(0)->Arg(256);

void BM_FrameBccMatches(benchmark::State &state) {
    const auto data = Pattern();
    const std::int32_t length = static_cast<std::int32_t>(state.range(0));
    // The receiver's view: LEN high, LEN low, type, data, ETX.
    std::uint8_t frame[FRAME_BUFFER];
    const std::int32_t n = VelBuildFrame(frame, RCV_DATA_CONTINUE, length, data.data());
    const std::uint8_t bcc = frame[n - 1];
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame);
        const bool ok = VelFrameBccMatches(frame + 1, length, bcc);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (length + 4));
}
BENCHMARK(BM_FrameBccMatches)->Arg(0)->Arg(256);

void BM_ErrorNumber(benchmark::State &state) {
    // The texts a unit sends: short numbers, a signed one with blanks, and
    // one long enough to saturate.
    static const struct {
        const char *name;
        const char *text;
    } cases[] = {{"one digit", "7"},
                 {"blanks and sign", "  -32768"},
                 {"sign and line end", "+12345\r\n"},
                 {"saturating", "99999999999999999999"}};
    const auto &c = cases[state.range(0)];
    const std::int32_t length = static_cast<std::int32_t>(std::strlen(c.text));
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(c.text);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bytes);
        const std::int32_t number = VelErrorNumber(bytes, length);
        benchmark::DoNotOptimize(number);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * length);
    state.SetLabel(c.name);
}
BENCHMARK(BM_ErrorNumber)->DenseRange(0, 3);

} // namespace

BENCHMARK_MAIN();

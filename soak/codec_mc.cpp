// How often does damage on the line get past the block check? A Monte-Carlo
// run over the library's own receiver on the simulated line: random blocks,
// each byte on its way lost with one chance and else damaged (one bit
// flipped) with another, the same noise the emulated unit puts on its line.
// Each damaged block is fed to VelReceiveData once, and the outcome is
// counted: refused (NAK), accepted intact, or accepted with wrong content.
//
// A block accepted with wrong content is only excusable when the bytes on
// the wire really form a well-formed frame with that content (the XOR check
// cannot see two flips of the same bit); anything else is a finding and the
// program exits 1.
//
//   vel_codec_mc [--trials N] [--seed S] CORRUPT:DROP ...
//
// Prints one table row per level (markdown).
#include "frame_codec.h"
#include "link/link.h"
#include "port/port.h"
#include "sim/sim.h"
#include "vellink.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Encode(std::uint8_t type, const Bytes &data) {
    return velunit::EncodeFrame(type, data);
}

// True when wire holds, at some offset, a well-formed frame of this content.
bool WireHoldsFrame(const Bytes &wire, std::uint8_t type, const Bytes &data) {
    const Bytes want = Encode(type, data);
    if (want.size() > wire.size()) {
        return false;
    }
    for (std::size_t i = 0; i + want.size() <= wire.size(); ++i) {
        if (std::equal(want.begin(), want.end(), wire.begin() + static_cast<long>(i))) {
            return true;
        }
    }
    return false;
}

struct Level {
    double corrupt = 0;
    double drop = 0;
};

struct Tally {
    std::uint64_t trials = 0;
    std::uint64_t damaged = 0;  // at least one byte lost or changed
    std::uint64_t refused = 0;  // the receiver did not accept it
    std::uint64_t intact = 0;   // accepted with the content sent
    std::uint64_t wrong = 0;    // accepted with other content
    std::uint64_t findings = 0; // accepted wrong content that was no frame on the wire
};

Tally Run(const Level &level, std::uint64_t trials, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    static const std::uint8_t kTypes[] = {6, 7, 8, 9, 10};

    VelClose();
    sim::Reset();
    VelSetTimeOut(50);
    const VelPortSettings settings{0, 0, 0, 0, 0};
    if (VelOpen(&settings) != 0) {
        std::fprintf(stderr, "codec_mc: VelOpen on the simulated line failed\n");
        std::exit(2);
    }
    Tally t;
    std::uint8_t buffer[300];
    for (std::uint64_t n = 0; n < trials; ++n) {
        // Mostly full blocks, as a long answer is; the rest of any length.
        const std::size_t length = (rng() & 1) != 0 ? 256 : rng() % 256;
        Bytes data(length);
        for (auto &b : data) {
            b = static_cast<std::uint8_t>(rng());
        }
        const std::uint8_t type = kTypes[rng() % 5];
        const Bytes sent = Encode(type, data);
        Bytes wire;
        wire.reserve(sent.size());
        for (std::uint8_t b : sent) {
            if (chance(rng) < level.drop) {
                continue;
            }
            if (chance(rng) < level.corrupt) {
                b = static_cast<std::uint8_t>(b ^ (1u << (rng() % 8)));
            }
            wire.push_back(b);
        }
        ++t.trials;
        const bool damaged = wire != sent;
        t.damaged += damaged ? 1 : 0;

        // One attempt: the block once, then silence (the receiver's later
        // attempts time out on the virtual clock at no cost).
        sim::ClearLog();
        sim::Deliver(wire);
        std::int32_t gotType = 0;
        std::int32_t gotLength = 0;
        const std::int32_t result = VelReceiveData(&gotType, &gotLength, buffer);
        sim::Advance(1000);
        platform::PurgeComm(PortHandle, platform::PURGE_RXCLEAR);
        if (result != DONE) {
            ++t.refused;
            continue;
        }
        const Bytes got(buffer, buffer + gotLength);
        if (static_cast<std::uint8_t>(gotType) == type && got == data) {
            ++t.intact;
            continue;
        }
        ++t.wrong;
        if (!WireHoldsFrame(wire, static_cast<std::uint8_t>(gotType), got)) {
            ++t.findings;
            std::fprintf(stderr, "codec_mc: accepted a block that is no frame on the wire\n");
        }
    }
    VelClose();
    return t;
}

bool ParseLevel(const char *text, Level *level) {
    char *end = nullptr;
    level->corrupt = std::strtod(text, &end);
    if (end == text || *end != ':') {
        return false;
    }
    const char *drop = end + 1;
    level->drop = std::strtod(drop, &end);
    return end != drop && *end == '\0';
}

} // namespace

int main(int argc, char **argv) {
    std::uint64_t trials = 100000;
    std::uint64_t seed = 1;
    std::vector<Level> levels;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--trials" && i + 1 < argc) {
            trials = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--seed" && i + 1 < argc) {
            seed = std::strtoull(argv[++i], nullptr, 10);
        } else {
            Level level;
            if (!ParseLevel(argv[i], &level)) {
                std::fprintf(stderr,
                             "usage: vel_codec_mc [--trials N] [--seed S] CORRUPT:DROP ...\n");
                return 2;
            }
            levels.push_back(level);
        }
    }
    if (levels.empty()) {
        levels = {{0, 0}, {1e-4, 0}, {1e-3, 0}, {1e-2, 0}, {1e-3, 1e-4}};
    }
    std::printf("| corrupt | drop | blocks | damaged | refused | accepted intact | accepted wrong "
                "| wrong per damaged block | wrong per block |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    std::uint64_t findings = 0;
    for (const Level &level : levels) {
        const Tally t = Run(level, trials, seed);
        findings += t.findings;
        std::printf(
            "| %g | %g | %llu | %llu | %llu | %llu | %llu | %.2e | %.2e |\n", level.corrupt,
            level.drop, static_cast<unsigned long long>(t.trials),
            static_cast<unsigned long long>(t.damaged), static_cast<unsigned long long>(t.refused),
            static_cast<unsigned long long>(t.intact), static_cast<unsigned long long>(t.wrong),
            t.damaged != 0 ? static_cast<double>(t.wrong) / static_cast<double>(t.damaged) : 0.0,
            static_cast<double>(t.wrong) / static_cast<double>(t.trials));
        std::fflush(stdout);
    }
    if (findings != 0) {
        std::fprintf(stderr, "codec_mc: %llu accepted blocks were not frames on the wire\n",
                     static_cast<unsigned long long>(findings));
        return 1;
    }
    return 0;
}

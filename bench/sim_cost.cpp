// One transfer of a given number of full blocks on the simulated line, for
// counting the instructions the library spends per block with callgrind:
//
//   bench_sim_cost fileread BLOCKS   VelFileRead of a file of BLOCKS blocks
//   bench_sim_cost wave BLOCKS       VelGetWaveData of BLOCKS blocks
//   bench_sim_cost download BLOCKS   VelDownload of a file of BLOCKS blocks
//
// The unit is a small scripted peer inside the simulated WriteFile, so its
// work (and the simulated line's) falls inside the platform calls, which
// bench/run leaves out of the count. Everything here runs on the virtual
// clock: no byte waits.
#include "frame_codec.h"
#include "link/link.h"
#include "sim/sim.h"
#include "vellink.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Frame(std::uint8_t type, const Bytes &data) {
    return velunit::EncodeFrame(type, data);
}

// The unit's side: takes the host's frames (ACK and NAK bytes between them
// are ignored) and answers each with ACK and its answer block at once.
struct Unit {
    Bytes answer;           // the data of the answer under way
    std::size_t offset = 0; // the next block's start in it
    Bytes partial;          // a host frame being taken in
    bool downloading = false;

    void OnHostBytes(const std::uint8_t *data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            if (partial.empty() && data[i] != STX) {
                continue;
            }
            partial.push_back(data[i]);
            if (partial.size() >= 4) {
                const std::size_t length = partial[1] * 256u + partial[2];
                if (partial.size() == length + 6) {
                    OnFrame(partial[3], Bytes(partial.begin() + 4, partial.end() - 2));
                    partial.clear();
                }
            }
        }
    }

    void Send(std::uint8_t type, const Bytes &data) {
        Bytes out{ACK};
        const Bytes f = Frame(type, data);
        out.insert(out.end(), f.begin(), f.end());
        sim::Deliver(out);
    }

    void NextAnswerBlock() {
        const std::size_t n = answer.size() - offset < 256 ? answer.size() - offset : 256;
        const Bytes block(answer.begin() + static_cast<long>(offset),
                          answer.begin() + static_cast<long>(offset + n));
        offset += n;
        Send(offset < answer.size() ? RCV_DATA_CONTINUE : RCV_DATA_LAST, block);
    }

    void OnFrame(std::uint8_t type, const Bytes &data) {
        const std::string text(data.begin(), data.end());
        if (type == SND_CMD_NEXT) {
            NextAnswerBlock();
        } else if (type == SND_CMD_QUERY) {
            offset = 0;
            NextAnswerBlock();
        } else if (downloading && type == SND_CMD_LAST) {
            downloading = false;
            Bytes out{ACK};
            for (const Bytes &f : {Frame(RCV_CMD_OK, {}), Frame(RCV_STATUS, {1}),
                                   Frame(RCV_STATUS, {2}), Frame(RCV_STATUS, {3})}) {
                out.insert(out.end(), f.begin(), f.end());
            }
            sim::Deliver(out);
        } else {
            downloading = downloading || text == "DWNLD";
            Send(RCV_CMD_OK, {});
        }
    }
};

Unit TheUnit;

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s fileread|wave|download BLOCKS\n", argv[0]);
        return 2;
    }
    const std::string op = argv[1];
    const long blocks = std::strtol(argv[2], nullptr, 10);
    if (blocks < 1 || blocks > 4096) {
        std::fprintf(stderr, "BLOCKS must be 1 to 4096\n");
        return 2;
    }
    sim::Reset();
    sim::SetPeer(
        [](const std::uint8_t *data, std::size_t size) { TheUnit.OnHostBytes(data, size); });
    VelSetTimeOut(1000);
    const VelPortSettings settings{0, 4, 0, 0, 0};
    if (VelOpen(&settings) != DONE) {
        std::fprintf(stderr, "VelOpen failed on the simulated line\n");
        return 1;
    }
    // The answer is BLOCKS full blocks. A measurement file's answer starts
    // with its 4-byte size field; so does a downloaded file's first block.
    const std::size_t bytes = static_cast<std::size_t>(blocks) * 256;
    TheUnit.answer.assign(bytes, 0);
    for (std::size_t i = 0; i < bytes; ++i) {
        TheUnit.answer[i] = static_cast<std::uint8_t>(i * 31 + 7);
    }
    const char *path = "bench_sim_cost.tmp";
    std::int32_t result = ERR_FAIL;
    if (op == "fileread") {
        result = VelFileRead(path);
    } else if (op == "wave") {
        static std::uint8_t buffer[4096 * 256];
        result = VelGetWaveData(0, static_cast<std::int32_t>(bytes / 2), 1,
                                static_cast<std::int32_t>(sizeof buffer), buffer);
    } else if (op == "download") {
        std::FILE *f = std::fopen(path, "wb");
        if (f == nullptr || std::fwrite(TheUnit.answer.data(), 1, bytes - 4, f) != bytes - 4 ||
            std::fclose(f) != 0) {
            std::fprintf(stderr, "cannot write %s\n", path);
            return 1;
        }
        result = VelDownload(path);
    } else {
        std::fprintf(stderr, "unknown operation %s\n", op.c_str());
        return 2;
    }
    VelClose();
    std::remove(path);
    if (result != DONE) {
        std::fprintf(stderr, "%s returned %ld\n", op.c_str(), static_cast<long>(result));
        return 1;
    }
    return 0;
}

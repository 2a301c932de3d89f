// The measurement-file reader on arbitrary bytes: it must refuse or read
// every input without reading outside it, and what it reads must agree with
// the bytes it was given.
#include "sor.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const sor::ReadResult r = sor::Read(data, size);
    if (!r.ok()) {
        if (r.error.empty()) {
            std::abort(); // a refusal always says why
        }
        return 0;
    }
    const sor::File &f = r.file;
    for (const sor::Block &b : f.blocks) {
        if (b.offset + b.size > size) {
            std::abort(); // a listed block outside the file was accepted
        }
    }
    std::size_t points = 0;
    if (f.data) {
        for (const sor::ScaledPoints &s : f.data->traces) {
            points += s.points.size();
        }
        if (points * 2 > size) {
            std::abort(); // more points than the file has bytes for
        }
    }
    if (f.keyEvents && f.fixed) {
        const double index = sor::GroupIndex(*f.fixed);
        for (const sor::Event &e : f.keyEvents->events) {
            const double km = sor::DistanceKm(e.time, index);
            if (index > 0 && !std::isfinite(km)) {
                std::abort();
            }
            if (sor::EventKind(e).empty()) {
                std::abort();
            }
        }
    }
    return 0;
}

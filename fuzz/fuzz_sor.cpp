// The measurement-file reader on arbitrary bytes: it must refuse or read
// every input without reading outside it, and what it reads must agree with
// the bytes it was given.
//
// The comparison too, on two inputs: the bytes are split where a second
// version-2 file begins ("Map\0" again; the seeds are pairs of files one
// after the other). Both ways round it must come back, and any readable file
// compared with itself must show no change.
#include "compare.h"
#include "json.h"
#include "sor.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void CheckFile(const std::uint8_t *data, std::size_t size, const sor::ReadResult &r) {
    if (!r.ok()) {
        if (r.error.empty()) {
            std::abort(); // a refusal always says why
        }
        return;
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
    (void)data;
}

void CheckComparison(const sor::Comparison &c) {
    if (!c.ok && c.error.empty()) {
        std::abort(); // a comparison that cannot be made says why
    }
    if (c.km.size() != c.deviationDb.size() && !c.deviationDb.empty()) {
        std::abort();
    }
    for (std::size_t i = 0; i < c.changes.size(); ++i) {
        if (c.changes[i].number != static_cast<int>(i + 1)) {
            std::abort(); // the table's numbers are 1, 2, ...
        }
    }
    if (sor::ComparisonJson(c, "a", "b").empty()) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const sor::ReadResult whole = sor::Read(data, size);
    CheckFile(data, size, whole);
    if (whole.ok()) {
        const sor::Comparison self = sor::Compare(whole.file, whole.file);
        CheckComparison(self);
        if (self.ok && self.changed()) {
            std::abort(); // a file against itself shows a change
        }
    }

    // The second file, where a second Map begins.
    std::size_t split = 0;
    for (std::size_t i = 4; i + 4 <= size; ++i) {
        if (std::memcmp(data + i, "Map\0", 4) == 0) {
            split = i;
            break;
        }
    }
    if (split == 0) {
        return 0;
    }
    const sor::ReadResult a = sor::Read(data, split);
    const sor::ReadResult b = sor::Read(data + split, size - split);
    CheckFile(data, split, a);
    CheckFile(data + split, size - split, b);
    if (a.ok() && b.ok()) {
        CheckComparison(sor::Compare(a.file, b.file));
        CheckComparison(sor::Compare(b.file, a.file));
    }
    return 0;
}

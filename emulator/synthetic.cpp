#include "synthetic.h"

#include <cstdio>
#include <string>

namespace velunit {

namespace {

constexpr std::int64_t kFirstEvent = 500;
constexpr std::int64_t kEventSpacing = 700;
constexpr std::int64_t kLaunchLevel = 60000;
constexpr std::int64_t kSlopePerPoint = 2;
constexpr std::int64_t kPeakHeight = 8000;
constexpr std::int64_t kPeakWidth = 3;
constexpr std::int64_t kFloor = 1500;
// One trace point is half a metre of fibre.
constexpr double kKmPerPoint = 0.0005;

// A fixed scramble of x: the trace's noise.
std::uint32_t Hash(std::int64_t x) {
    std::uint64_t z = static_cast<std::uint64_t>(x) + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return static_cast<std::uint32_t>(z ^ (z >> 31));
}

bool Reflective(int k, int events) {
    return k == events - 1 || k % 3 == 0;
}

// Step loss of event k in trace units (100 units are 0.1 dB in the table).
std::int64_t StepLoss(int k) {
    return 150 + 37 * (k % 5);
}

int Clamp(int events) {
    return events < 1 ? 1 : events;
}

} // namespace

std::int64_t EventPosition(int k) {
    return kFirstEvent + kEventSpacing * k;
}

std::uint16_t TracePoint(std::int64_t x, int events) {
    events = Clamp(events);
    if (x < 0) {
        return 0;
    }
    const std::int64_t end = EventPosition(events - 1);
    if (x > end + kPeakWidth) {
        return static_cast<std::uint16_t>(kFloor + Hash(x) % 400);
    }
    std::int64_t level = kLaunchLevel - kSlopePerPoint * x;
    for (int k = 0; k < events; ++k) {
        const std::int64_t p = EventPosition(k);
        if (p > x + kPeakWidth) {
            break;
        }
        if (p <= x) {
            level -= StepLoss(k);
        }
        const std::int64_t d = x > p ? x - p : p - x;
        if (Reflective(k, events) && d < kPeakWidth) {
            level += kPeakHeight - 2000 * d;
        }
    }
    level += static_cast<std::int64_t>(Hash(x) % 64);
    if (level < 0) {
        level = 0;
    }
    if (level > 65535) {
        level = 65535;
    }
    return static_cast<std::uint16_t>(level);
}

Bytes Waveform(std::int64_t start, std::int64_t count, std::int64_t step, int events) {
    if (step < 1) {
        step = 1;
    }
    Bytes out;
    if (count <= 0) {
        return out;
    }
    out.reserve(static_cast<std::size_t>(count) * 2);
    for (std::int64_t i = 0; i < count; ++i) {
        const std::uint16_t v = TracePoint(start + i * step, events);
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v & 0xff));
    }
    return out;
}

Bytes EventTable(int events) {
    events = Clamp(events);
    std::string text = "N,TYPE,DIST_KM,LOSS_DB,REFL_DB\n";
    char line[80];
    for (int k = 0; k < events; ++k) {
        const char type = k == events - 1 ? 'E' : (Reflective(k, events) ? 'R' : 'N');
        const double km = static_cast<double>(EventPosition(k)) * kKmPerPoint;
        const double loss = static_cast<double>(StepLoss(k)) / 1000.0;
        const double refl = Reflective(k, events) ? -45.0 - (k % 7) * 1.5 : 0.0;
        std::snprintf(line, sizeof line, "%02d,%c,%.3f,%.3f,%.1f\n", k + 1, type, km, loss, refl);
        text += line;
    }
    return Bytes(text.begin(), text.end());
}

Bytes MeasurementFile(int events, std::int64_t points) {
    events = Clamp(events);
    if (points < 0) {
        points = 0;
    }
    const std::string magic = "VELUNIT-MEAS";
    Bytes file(magic.begin(), magic.end());
    auto put = [&file](std::uint64_t value, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) {
            file.push_back(static_cast<std::uint8_t>((value >> (8 * i)) & 0xff));
        }
    };
    put(1, 2);
    put(static_cast<std::uint64_t>(events), 2);
    put(static_cast<std::uint64_t>(points), 4);
    const Bytes trace = Waveform(0, points, 1, events);
    file.insert(file.end(), trace.begin(), trace.end());
    const Bytes table = EventTable(events);
    file.insert(file.end(), table.begin(), table.end());
    return file;
}

} // namespace velunit

#include "synthetic.h"

#include <cmath>
#include <cstdio>
#include <limits>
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
// The fibre's group index, x 100000 as the measurement file keeps it.
constexpr std::uint32_t kGroupIndex = 146800;
// Light in vacuum, km per 100 ps (the time unit of the measurement file).
constexpr double kKmPer100ps = 1e-4 * 0.299792458;
// The propagation time of one trace point, in 100 ps.
constexpr double kTimePerPoint = kKmPerPoint * (kGroupIndex / 100000.0) / kKmPer100ps;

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

std::vector<SyntheticEvent> Events(int events) {
    events = Clamp(events);
    std::vector<SyntheticEvent> list;
    for (int k = 0; k < events; ++k) {
        SyntheticEvent e;
        e.number = k + 1;
        e.type = k == events - 1 ? 'E' : (Reflective(k, events) ? 'R' : 'N');
        e.position = EventPosition(k);
        e.km = static_cast<double>(e.position) * kKmPerPoint;
        e.lossMilliDb = static_cast<std::int32_t>(StepLoss(k));
        e.reflectanceMilliDb = Reflective(k, events) ? -45000 - (k % 7) * 1500 : 0;
        list.push_back(e);
    }
    return list;
}

Bytes EventTable(int events) {
    std::string text = "N,TYPE,DIST_KM,LOSS_DB,REFL_DB\n";
    char line[80];
    for (const SyntheticEvent &e : Events(events)) {
        std::snprintf(line, sizeof line, "%02d,%c,%.3f,%.3f,%.1f\n", e.number, e.type, e.km,
                      e.lossMilliDb / 1000.0, e.reflectanceMilliDb / 1000.0);
        text += line;
    }
    return Bytes(text.begin(), text.end());
}

std::int64_t MeasurementStep(int events, std::int64_t points) {
    events = Clamp(events);
    if (points <= 0) {
        return 1;
    }
    const std::int64_t end = EventPosition(events - 1);
    const std::int64_t cover = end + end / 10 + 50;
    for (std::int64_t step : {1, 2, 4, 5, 10, 20, 25, 50, 100}) {
        if (step * points >= cover) {
            return step;
        }
    }
    return (cover / points + 99) / 100 * 100;
}

namespace {

template <typename T> T Saturate(double value) {
    const double lo = static_cast<double>(std::numeric_limits<T>::min());
    const double hi = static_cast<double>(std::numeric_limits<T>::max());
    return static_cast<T>(std::llround(value < lo ? lo : (value > hi ? hi : value)));
}

// The propagation time to trace point x, in 100 ps.
std::int32_t TimeOf(std::int64_t x) {
    return Saturate<std::int32_t>(static_cast<double>(x) * kTimePerPoint);
}

} // namespace

SorMeasurement SyntheticMeasurement(int events, std::int64_t points) {
    events = Clamp(events);
    if (points < 0) {
        points = 0;
    }
    const std::int64_t step = MeasurementStep(events, points);
    const std::vector<SyntheticEvent> list = Events(events);
    const std::int64_t end = list.back().position;

    SorMeasurement m;
    m.cableId = "CABLE-01";
    m.fibreId = "FIBRE-" + std::to_string(events);
    m.nominalWavelength = 1550;
    m.locationA = "EXCHANGE A";
    m.locationB = "CABINET B";
    m.buildCondition = "CC";
    m.operatorName = "velunit";
    m.comment = "synthetic fibre";

    m.supplier = "vellink";
    m.otdr = "velunit";
    m.otdrSerial = "VU-0001";
    m.module = "OTDR-1550";
    m.moduleSerial = "M-0001";
    m.software = "1.0";
    m.other = "emulated unit";

    m.dateTime = 1767225600; // 2026-01-01 00:00:00 UTC
    m.distanceUnit = "mt";
    m.wavelength = 15500;
    m.pulseWidth = 100;
    m.dataSpacing = Saturate<std::uint32_t>(static_cast<double>(step) * 10000.0 * kTimePerPoint);
    m.groupIndex = kGroupIndex;
    m.backscatter = 810;
    m.averages = 12000;
    m.averagingTime = 300;
    m.range = Saturate<std::uint32_t>(static_cast<double>(m.dataSpacing) *
                                      static_cast<double>(points) / 10000.0);
    // Distances in the file's unit, metres.
    m.rangeDistance =
        Saturate<std::int32_t>(static_cast<double>(points * step) * kKmPerPoint * 1000.0);
    m.noiseFloor = static_cast<std::uint16_t>(65535 - (kFloor + 400));
    m.noiseFloorScale = 1000;
    m.lossThreshold = 50;
    m.reflectanceThreshold = 65000;
    m.endThreshold = 3000;
    m.traceType = "ST";

    // The events, with the ends of the fits either side of each and, for a
    // reflective one, its peak.
    constexpr std::int64_t kMargin = 20;
    const auto slope = static_cast<std::int16_t>(kSlopePerPoint / kKmPerPoint);
    double lossTo = 0;    // one-way loss from the start to the event, dB
    double reflected = 0; // reflected power relative to the launch
    for (std::size_t i = 0; i < list.size(); ++i) {
        const SyntheticEvent &e = list[i];
        const bool last = i + 1 == list.size();
        const std::int64_t previous = i == 0 ? 0 : list[i - 1].position;
        SorEvent s;
        s.time = static_cast<std::uint32_t>(TimeOf(e.position));
        s.slope = slope;
        s.loss = static_cast<std::int16_t>(e.lossMilliDb);
        s.reflectance = e.reflectanceMilliDb;
        s.code =
            std::string(1, e.reflectanceMilliDb != 0 ? '1' : '0') + (last ? 'E' : 'F') + "9999";
        s.markers[0] = TimeOf(previous + kMargin);
        s.markers[1] = TimeOf(e.position - kMargin);
        s.markers[2] = last ? 0 : TimeOf(e.position + kMargin);
        s.markers[3] = last ? 0 : TimeOf(list[i + 1].position - kMargin);
        s.markers[4] = e.reflectanceMilliDb != 0 ? TimeOf(e.position) : 0;
        m.events.push_back(s);

        lossTo += static_cast<double>(kSlopePerPoint * (e.position - previous)) / 1000.0;
        if (e.reflectanceMilliDb != 0) {
            reflected += std::pow(10.0, (e.reflectanceMilliDb / 1000.0 - 2 * lossTo) / 10.0);
        }
        if (!last) {
            lossTo += e.lossMilliDb / 1000.0;
        }
    }
    m.endToEndLoss = Saturate<std::int32_t>(lossTo * 1000.0);
    m.endToEndMarkers[0] = 0;
    m.endToEndMarkers[1] = TimeOf(end);
    m.returnLoss = Saturate<std::uint16_t>(-10.0 * std::log10(reflected) * 1000.0);
    m.returnLossMarkers[0] = 0;
    m.returnLossMarkers[1] = TimeOf(end);

    m.points.reserve(static_cast<std::size_t>(points));
    for (std::int64_t i = 0; i < points; ++i) {
        m.points.push_back(static_cast<std::uint16_t>(65535 - TracePoint(i * step, events)));
    }
    m.scaleFactor = 1000;
    return m;
}

Bytes MeasurementFile(int events, std::int64_t points) {
    return WriteSor(SyntheticMeasurement(events, points));
}

} // namespace velunit

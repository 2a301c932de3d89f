#include "synthetic.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace velunit {

namespace {

constexpr std::int64_t kFirstEvent = 500;
constexpr std::int64_t kEventSpacing = 700;
// One trace point is half a metre of fibre.
constexpr double kKmPerPoint = 0.0005;
// The fibre's group index, x 100000 as the measurement file keeps it.
constexpr std::uint32_t kGroupIndex = 146800;
// Light in vacuum, km per 100 ps (the time unit of the measurement file).
constexpr double kKmPer100ps = 1e-4 * 0.299792458;
// The propagation time of one trace point, in 100 ps.
constexpr double kTimePerPoint = kKmPerPoint * (kGroupIndex / 100000.0) / kKmPer100ps;

// The pulse, 100 ns: 10.2 m of fibre there and back, 20 trace points. An
// event's step and a reflection's peak are that wide.
constexpr std::uint16_t kPulseNs = 100;
constexpr std::int64_t kPulsePoints = 20;
// The backscatter at the start of the fibre and the level at which the noise
// is as strong as the signal, both in dB on the unit's 0 to 65.535 dB scale
// (the display's 5 log10 of the power): 22 dB of measuring range.
constexpr double kLaunchDb = 50.0;
constexpr double kNoiseDb = 28.0;
// The end of a broken fibre reflects, though less than a polished connector.
constexpr double kBreakReflectanceDb = -32.0;

// Attenuation and backscatter coefficient (for a 1 ns pulse) of standard
// single-mode fibre; a bend loses more the longer the wavelength.
struct Band {
    int nm;
    double dbPerKm;
    double backscatterDb;
    double bendFactor; // against 1550 nm
};
constexpr Band kBands[] = {
    {1310, 0.33, -79.4, 0.3}, {1383, 0.31, -80.0, 0.45}, {1490, 0.21, -81.0, 0.75},
    {1550, 0.19, -81.7, 1.0}, {1625, 0.20, -82.2, 1.6},
};

const Band &BandOf(int nm) {
    for (const Band &b : kBands) {
        if (b.nm == nm) {
            return b;
        }
    }
    return kBands[3];
}

// A fixed scramble of x: the trace's noise.
std::uint32_t Hash(std::uint64_t x) {
    std::uint64_t z = x + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return static_cast<std::uint32_t>(z ^ (z >> 31));
}

bool Reflective(int k, int events) {
    return k == events - 1 || k % 3 == 0;
}

// Step loss of the fibre's own event k, in 0.001 dB.
std::int32_t StepLoss(int k) {
    return 150 + 37 * (k % 5);
}

std::int32_t OwnReflectance(int k, int events) {
    return Reflective(k, events) ? -45000 - (k % 7) * 1500 : 0;
}

int Clamp(int events) {
    return events < 1 ? 1 : (events > 999 ? 999 : events);
}

std::int64_t PointOf(double km) {
    return static_cast<std::int64_t>(std::llround(km / kKmPerPoint));
}

// Where the fibre as laid ends (its own events or its given length): the
// instrument's range is set for it, whatever happened to the fibre since.
std::int64_t NominalEnd(const Fibre &fibre) {
    return fibre.lengthKm > 0 ? std::max<std::int64_t>(PointOf(fibre.lengthKm), 1)
                              : EventPosition(Clamp(fibre.events) - 1);
}

// The fibre worked out once for a run of points.
struct Layout {
    std::vector<SyntheticEvent> events; // the last one is the end
    std::vector<double> lossBefore;     // dB lost before each event's step
    std::vector<double> peak;           // each event's reflection against the backscatter
    double dbPerPoint = 0;
    double backscatterDb = 0;
    std::int64_t end = 0;
    std::uint64_t seed = 0;
};

// A reflection's power against the backscatter of the pulse just before it.
double PeakRatio(double reflectanceDb, double backscatterDb) {
    if (reflectanceDb >= 0) {
        return 0;
    }
    return std::pow(10.0, (reflectanceDb - backscatterDb - 10.0 * std::log10(kPulseNs)) / 10.0);
}

Layout LayOut(const Fibre &fibre) {
    const int n = Clamp(fibre.events);
    const Band &band = BandOf(fibre.wavelengthNm);
    Layout l;
    l.dbPerPoint = band.dbPerKm * kKmPerPoint;
    l.backscatterDb = band.backscatterDb;
    l.seed = static_cast<std::uint64_t>(fibre.noiseSeed) * 0x100000001b3ull;

    std::int64_t end = NominalEnd(fibre);
    std::int32_t endLoss = StepLoss(n - 1);
    std::int32_t endReflectance = OwnReflectance(n - 1, n);
    const std::int64_t broken = fibre.breakKm > 0 ? PointOf(fibre.breakKm) : -1;
    if (broken >= 0 && broken < end) {
        end = std::max<std::int64_t>(broken, 1);
        endLoss = 0;
        endReflectance = static_cast<std::int32_t>(kBreakReflectanceDb * 1000);
    }

    std::vector<SyntheticEvent> list;
    // Its own events; a fibre made longer keeps its old end as a connector.
    for (int k = 0; k < n; ++k) {
        const std::int64_t p = EventPosition(k);
        if (p >= end) {
            break;
        }
        SyntheticEvent e;
        e.position = p;
        e.lossMilliDb = StepLoss(k);
        e.reflectanceMilliDb = OwnReflectance(k, n);
        e.type = e.reflectanceMilliDb != 0 ? 'R' : 'N';
        list.push_back(e);
    }
    for (const FibreChange &c : fibre.changes) {
        const std::int64_t p = PointOf(c.km);
        if (p <= 0 || p >= end) {
            continue; // not on the fibre
        }
        SyntheticEvent e;
        e.position = p;
        const double loss =
            c.kind == FibreChange::Kind::Bend ? c.lossDb * band.bendFactor : c.lossDb;
        e.lossMilliDb = static_cast<std::int32_t>(std::lround(loss * 1000));
        e.reflectanceMilliDb = c.kind == FibreChange::Kind::Connector
                                   ? static_cast<std::int32_t>(std::lround(c.reflectanceDb * 1000))
                                   : 0;
        e.type = e.reflectanceMilliDb != 0 ? 'R' : 'N';
        bool replaced = false;
        if (c.kind == FibreChange::Kind::Connector) {
            for (SyntheticEvent &own : list) {
                if (std::llabs(own.position - p) <= 4) {
                    own.lossMilliDb = e.lossMilliDb;
                    own.reflectanceMilliDb = e.reflectanceMilliDb;
                    own.type = e.type;
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) {
            list.push_back(e);
        }
    }
    std::stable_sort(
        list.begin(), list.end(),
        [](const SyntheticEvent &a, const SyntheticEvent &b) { return a.position < b.position; });
    SyntheticEvent last;
    last.position = end;
    last.type = 'E';
    last.lossMilliDb = endLoss;
    last.reflectanceMilliDb = endReflectance;
    list.push_back(last);

    double lost = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        list[i].number = static_cast<int>(i + 1);
        list[i].km = static_cast<double>(list[i].position) * kKmPerPoint;
        l.lossBefore.push_back(lost);
        l.peak.push_back(PeakRatio(list[i].reflectanceMilliDb / 1000.0, l.backscatterDb));
        lost += list[i].lossMilliDb / 1000.0;
    }
    l.events = std::move(list);
    l.end = end;
    return l;
}

// The backscatter level at x in dB, the losses of the events before it
// spread over the pulse.
double Backscatter(const Layout &l, std::int64_t x, std::size_t after) {
    // `after`: the index of the first event past x.
    double level = kLaunchDb - l.dbPerPoint * static_cast<double>(x);
    std::size_t i = after;
    while (i > 0) {
        const SyntheticEvent &e = l.events[i - 1];
        const std::int64_t d = x - e.position;
        if (d >= kPulsePoints) {
            break;
        }
        --i;
    }
    // Events before i are wholly passed, those from i to after are in their
    // step. (Called up to the end only, so i is an event's index.)
    level -= l.lossBefore[i];
    for (std::size_t k = i; k < after; ++k) {
        const double d = static_cast<double>(x - l.events[k].position);
        level -= l.events[k].lossMilliDb / 1000.0 * std::min(1.0, std::max(0.0, d / kPulsePoints));
    }
    return level;
}

// A reflection's shape: the pulse's width at full height, then a tail half
// as long.
double PeakShape(std::int64_t d) {
    if (d < 0) {
        return 0;
    }
    if (d < kPulsePoints) {
        return 1;
    }
    const double tail = kPulsePoints / 2.0;
    const double f = 1.0 - static_cast<double>(d - kPulsePoints) / tail;
    return f > 0 ? f : 0;
}

std::uint16_t Level(const Layout &l, std::int64_t x) {
    if (x < 0) {
        return 0;
    }
    const auto firstPast =
        std::upper_bound(l.events.begin(), l.events.end(), x,
                         [](std::int64_t v, const SyntheticEvent &e) { return v < e.position; });
    const auto after = static_cast<std::size_t>(firstPast - l.events.begin());
    // Power on the display's scale: 5 log10 of it is the level in dB.
    double power = 0;
    if (x <= l.end) {
        power = std::pow(10.0, Backscatter(l, x, after) / 5.0);
    }
    const std::int64_t reach = kPulsePoints + kPulsePoints / 2;
    for (std::size_t k = after; k > 0; --k) {
        const SyntheticEvent &e = l.events[k - 1];
        if (x - e.position > reach) {
            break;
        }
        if (l.peak[k - 1] > 0) {
            const double before = Backscatter(l, e.position, k - 1);
            power += std::pow(10.0, before / 5.0) * l.peak[k - 1] * PeakShape(x - e.position);
        }
    }
    // Noise of a constant power: it shows more as the signal falls, and past
    // the end it is all there is.
    const std::uint32_t h = Hash(static_cast<std::uint64_t>(x) ^ l.seed);
    const double g = ((h & 0x3ff) + ((h >> 10) & 0x3ff) + ((h >> 20) & 0x3ff)) / 1023.0 - 1.5;
    const double sigma = std::pow(10.0, kNoiseDb / 5.0);
    const double v = std::max(std::fabs(power + sigma * g), sigma * 0.01);
    const double db = 5.0 * std::log10(v);
    const long level = std::lround(db * 1000.0);
    return static_cast<std::uint16_t>(level < 0 ? 0 : (level > 65535 ? 65535 : level));
}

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

bool KnownWavelength(int nm) {
    for (const Band &b : kBands) {
        if (b.nm == nm) {
            return true;
        }
    }
    return false;
}

std::int64_t EventPosition(int k) {
    return kFirstEvent + kEventSpacing * k;
}

std::uint16_t TracePoint(std::int64_t x, const Fibre &fibre) {
    return Level(LayOut(fibre), x);
}

std::uint16_t TracePoint(std::int64_t x, int events) {
    Fibre f;
    f.events = events;
    return TracePoint(x, f);
}

Bytes Waveform(std::int64_t start, std::int64_t count, std::int64_t step, const Fibre &fibre) {
    if (step < 1) {
        step = 1;
    }
    Bytes out;
    if (count <= 0) {
        return out;
    }
    const Layout l = LayOut(fibre);
    out.reserve(static_cast<std::size_t>(count) * 2);
    for (std::int64_t i = 0; i < count; ++i) {
        const std::uint16_t v = Level(l, start + i * step);
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v & 0xff));
    }
    return out;
}

Bytes Waveform(std::int64_t start, std::int64_t count, std::int64_t step, int events) {
    Fibre f;
    f.events = events;
    return Waveform(start, count, step, f);
}

std::vector<SyntheticEvent> Events(const Fibre &fibre) {
    return LayOut(fibre).events;
}

std::vector<SyntheticEvent> Events(int events) {
    Fibre f;
    f.events = events;
    return Events(f);
}

Bytes EventTable(const Fibre &fibre) {
    std::string text = "N,TYPE,DIST_KM,LOSS_DB,REFL_DB\n";
    char line[80];
    for (const SyntheticEvent &e : Events(fibre)) {
        std::snprintf(line, sizeof line, "%02d,%c,%.3f,%.3f,%.1f\n", e.number, e.type, e.km,
                      e.lossMilliDb / 1000.0, e.reflectanceMilliDb / 1000.0);
        text += line;
    }
    return Bytes(text.begin(), text.end());
}

Bytes EventTable(int events) {
    Fibre f;
    f.events = events;
    return EventTable(f);
}

std::int64_t MeasurementStep(const Fibre &fibre, std::int64_t points) {
    if (points <= 0) {
        return 1;
    }
    const std::int64_t end = NominalEnd(fibre);
    const std::int64_t cover = end + end / 10 + 50;
    for (std::int64_t step : {1, 2, 4, 5, 10, 20, 25, 50, 100}) {
        if (step * points >= cover) {
            return step;
        }
    }
    return (cover / points + 99) / 100 * 100;
}

std::int64_t MeasurementStep(int events, std::int64_t points) {
    Fibre f;
    f.events = events;
    return MeasurementStep(f, points);
}

SorMeasurement SyntheticMeasurement(const Fibre &fibre, std::int64_t points) {
    if (points < 0) {
        points = 0;
    }
    const std::int64_t step = MeasurementStep(fibre, points);
    const Layout layout = LayOut(fibre);
    const std::vector<SyntheticEvent> &list = layout.events;
    const std::int64_t end = list.back().position;
    const Band &band = BandOf(fibre.wavelengthNm);

    SorMeasurement m;
    m.cableId = "CABLE-01";
    m.fibreId = "FIBRE-" + std::to_string(Clamp(fibre.events));
    m.nominalWavelength = static_cast<std::uint16_t>(band.nm);
    m.locationA = "EXCHANGE A";
    m.locationB = "CABINET B";
    m.buildCondition = "CC";
    m.operatorName = "velunit";
    m.comment = "synthetic fibre";

    m.supplier = "vellink";
    m.otdr = "velunit";
    m.otdrSerial = "VU-0001";
    m.module = "OTDR-" + std::to_string(band.nm);
    m.moduleSerial = "M-0001";
    m.software = "1.0";
    m.other = "emulated unit";

    m.dateTime = 1767225600; // 2026-01-01 00:00:00 UTC
    m.distanceUnit = "mt";
    m.wavelength = static_cast<std::uint16_t>(band.nm * 10);
    m.pulseWidth = kPulseNs;
    m.dataSpacing = Saturate<std::uint32_t>(static_cast<double>(step) * 10000.0 * kTimePerPoint);
    m.groupIndex = kGroupIndex;
    m.backscatter = static_cast<std::uint16_t>(std::lround(-band.backscatterDb * 10));
    m.averages = 12000;
    m.averagingTime = 300;
    m.range = Saturate<std::uint32_t>(static_cast<double>(m.dataSpacing) *
                                      static_cast<double>(points) / 10000.0);
    // Distances in the file's unit, metres.
    m.rangeDistance =
        Saturate<std::int32_t>(static_cast<double>(points * step) * kKmPerPoint * 1000.0);
    m.noiseFloor = static_cast<std::uint16_t>(65535 - std::lround(kNoiseDb * 1000));
    m.noiseFloorScale = 1000;
    m.lossThreshold = 50;
    m.reflectanceThreshold = 65000;
    m.endThreshold = 3000;
    m.traceType = "ST";

    // The events, with the ends of the fits either side of each and, for a
    // reflective one, its peak.
    constexpr std::int64_t kMargin = 20;
    const auto slope = static_cast<std::int16_t>(std::lround(band.dbPerKm * 1000));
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

        lossTo += band.dbPerKm * static_cast<double>(e.position - previous) * kKmPerPoint;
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
    m.returnLoss =
        reflected > 0 ? Saturate<std::uint16_t>(-10.0 * std::log10(reflected) * 1000.0) : 0;
    m.returnLossMarkers[0] = 0;
    m.returnLossMarkers[1] = TimeOf(end);

    m.points.reserve(static_cast<std::size_t>(points));
    for (std::int64_t i = 0; i < points; ++i) {
        m.points.push_back(static_cast<std::uint16_t>(65535 - Level(layout, i * step)));
    }
    m.scaleFactor = 1000;
    return m;
}

SorMeasurement SyntheticMeasurement(int events, std::int64_t points) {
    Fibre f;
    f.events = events;
    return SyntheticMeasurement(f, points);
}

Bytes MeasurementFile(const Fibre &fibre, std::int64_t points) {
    return WriteSor(SyntheticMeasurement(fibre, points));
}

Bytes MeasurementFile(int events, std::int64_t points) {
    Fibre f;
    f.events = events;
    return MeasurementFile(f, points);
}

} // namespace velunit

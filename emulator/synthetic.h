// The emulated unit's measurement: a deterministic synthetic fibre trace, its
// event table and a measurement file built from both. Everything is computed
// from the arguments alone, so a test can recompute what the unit sent.
//
// The fibre is drawn as an instrument shows one: the backscatter falls with
// the fibre's attenuation at the measuring wavelength (0.19 dB/km at 1550 nm,
// 0.33 dB/km at 1310 nm), a splice or bend is a step down as wide as the
// pulse, a connector adds a reflection peak whose height follows from its
// reflectance and the backscatter coefficient, the noise grows as the signal
// nears the noise level, and past the fibre's end only noise is left. The
// fibre can be changed (a break, a new splice or bend, a connector, another
// length), so that a monitoring host has something to find.
#ifndef VELUNIT_SYNTHETIC_H
#define VELUNIT_SYNTHETIC_H

#include "frame_codec.h"
#include "sor_writer.h"

#include <cstdint>
#include <vector>

namespace velunit {

// A change made to the fibre.
struct FibreChange {
    enum class Kind {
        Splice,    // a non-reflective step loss
        Bend,      // a non-reflective loss that grows with the wavelength (given at 1550 nm)
        Connector, // a loss and a reflection; at a connector of the fibre's own it replaces it
    };
    Kind kind = Kind::Splice;
    double km = 0;
    double lossDb = 0;
    double reflectanceDb = 0; // connectors: below 0 (e.g. -45)
};

struct Fibre {
    int events = 24;                   // its own events; the last one is its end
    std::uint16_t wavelengthNm = 1550; // 1310, 1383, 1490, 1550 or 1625
    double lengthKm = 0;               // 0: where its own last event puts the end
    double breakKm = 0;                // 0: none; else it is broken (and ends) there
    std::vector<FibreChange> changes;
    std::uint32_t noiseSeed = 0; // another seed: another measurement of the same fibre
};

// Whether the wavelength is one the synthetic fibre knows.
bool KnownWavelength(int nm);

// The synthetic fibre's own event k (of `events`; the last one is the end of
// an unchanged fibre) lies at trace point EventPosition(k).
std::int64_t EventPosition(int k);

// The trace level at point x, 0 to 65535 (0.001 dB steps): 0 before the
// launch (x < 0), then the backscatter with the fibre's events, noise, and
// past the fibre's end the noise alone.
std::uint16_t TracePoint(std::int64_t x, const Fibre &fibre);
std::uint16_t TracePoint(std::int64_t x, int events);

// The answer to "DAT? start,count,step": count points, at start, start + step,
// ... (a step below 1 counts as 1), each as 2 bytes, most significant first.
Bytes Waveform(std::int64_t start, std::int64_t count, std::int64_t step, const Fibre &fibre);
Bytes Waveform(std::int64_t start, std::int64_t count, std::int64_t step, int events);

// The answer to "EVENT?": an ASCII table, a header line and one line per
// event, each ended by LF:
//   N,TYPE,DIST_KM,LOSS_DB,REFL_DB
//   01,R,0.250,0.150,-45.0
// TYPE is R for a reflective event, N for a non-reflective one, E for the end.
Bytes EventTable(const Fibre &fibre);
Bytes EventTable(int events);

// One event of the synthetic fibre, as the event table gives it.
struct SyntheticEvent {
    int number = 0;            // 1, 2, ...
    char type = 'N';           // R reflective, N non-reflective, E the fibre's end
    std::int64_t position = 0; // trace point
    double km = 0;             // distance
    std::int32_t lossMilliDb = 0;
    std::int32_t reflectanceMilliDb = 0; // 0 for a non-reflective event
};
std::vector<SyntheticEvent> Events(const Fibre &fibre);
std::vector<SyntheticEvent> Events(int events);

// The trace points between two samples of the measurement file: the smallest
// of 1, 2, 4, 5, 10, 20, 25, 50, 100 or a larger multiple of 100 with which
// `points` samples cover the fibre and a tenth more. The fibre's own events
// lie at multiples of 100, so up to 100 each falls on a sample.
std::int64_t MeasurementStep(const Fibre &fibre, std::int64_t points);
std::int64_t MeasurementStep(int events, std::int64_t points);

// The unit's measurement as an SR-4731 version 2 file: the event table of
// Events(fibre), and `points` samples of the trace, Waveform(0, points,
// MeasurementStep(fibre, points), fibre), each as 65535 - level (the trace
// is in 0.001 dB, so a point is dB x 1000 below the top of the scale). One
// trace point is half a metre of fibre of group index 1.468; the pulse is
// 100 ns. The date is fixed (2026-01-01 00:00 UTC), so that the file depends
// on the arguments alone.
SorMeasurement SyntheticMeasurement(const Fibre &fibre, std::int64_t points);
SorMeasurement SyntheticMeasurement(int events, std::int64_t points);
Bytes MeasurementFile(const Fibre &fibre, std::int64_t points);
Bytes MeasurementFile(int events, std::int64_t points);

} // namespace velunit

#endif

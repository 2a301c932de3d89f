// The emulated unit's measurement: a deterministic synthetic fibre trace, its
// event table and a measurement file built from both. Everything is computed
// from the arguments alone, so a test can recompute what the unit sent.
#ifndef VELUNIT_SYNTHETIC_H
#define VELUNIT_SYNTHETIC_H

#include "frame_codec.h"
#include "sor_writer.h"

#include <cstdint>
#include <vector>

namespace velunit {

// The synthetic fibre has `events` events (at least 1; the last one is the
// fibre's end). Event k lies at trace point EventPosition(k).
std::int64_t EventPosition(int k);

// The trace level at point x, 0 to 65535: 0 before the launch (x < 0), a
// falling slope with a step loss at each event and a reflection peak at the
// reflective ones, a little deterministic noise, and the noise floor past the
// fibre's end.
std::uint16_t TracePoint(std::int64_t x, int events);

// The answer to "DAT? start,count,step": count points, at start, start + step,
// ... (a step below 1 counts as 1), each as 2 bytes, most significant first.
Bytes Waveform(std::int64_t start, std::int64_t count, std::int64_t step, int events);

// The answer to "EVENT?": an ASCII table, a header line and one line per
// event, each ended by LF:
//   N,TYPE,DIST_KM,LOSS_DB,REFL_DB
//   01,R,0.250,0.150,-45.0
// TYPE is R for a reflective event, N for a non-reflective one, E for the end.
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
std::vector<SyntheticEvent> Events(int events);

// The trace points between two samples of the measurement file: the smallest
// of 1, 2, 4, 5, 10, 20, 25, 50, 100 or a larger multiple of 100 with which
// `points` samples cover the fibre and a tenth more. Every event lies at a
// multiple of 100, so up to 100 each falls on a sample (and its reflection
// peak shows); above it, which needs fewer than a hundredth of the fibre's
// points, only some do.
std::int64_t MeasurementStep(int events, std::int64_t points);

// The unit's measurement as an SR-4731 version 2 file: the event table of
// Events(events), and `points` samples of the trace, Waveform(0, points,
// MeasurementStep(events, points), events), each as 65535 - level (the trace
// is in 0.001 dB, so a point is dB x 1000 below the top of the scale). One
// trace point is half a metre of fibre of group index 1.468 at 1550 nm. The
// date is fixed (2026-01-01 00:00 UTC), so that the file depends on the
// arguments alone.
SorMeasurement SyntheticMeasurement(int events, std::int64_t points);
Bytes MeasurementFile(int events, std::int64_t points);

} // namespace velunit

#endif

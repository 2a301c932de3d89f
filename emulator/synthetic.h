// The emulated unit's measurement: a deterministic synthetic fibre trace, its
// event table and a measurement file built from both. Everything is computed
// from the arguments alone, so a test can recompute what the unit sent.
#ifndef VELUNIT_SYNTHETIC_H
#define VELUNIT_SYNTHETIC_H

#include "frame_codec.h"

#include <cstdint>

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

// The unit's own measurement file, when none is given: a small container of
// the unit's making (not a standard trace file):
//   "VELUNIT-MEAS" (12 bytes), version 1 (2 bytes), event count (2 bytes),
//   point count (4 bytes), then the points as Waveform(0, points, 1, events),
//   then the event table. Numbers are big-endian.
Bytes MeasurementFile(int events, std::int64_t points);

} // namespace velunit

#endif

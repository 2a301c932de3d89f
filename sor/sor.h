// A reader of OTDR measurement files (Telcordia SR-4731, versions 1 and 2),
// the .SOR files the unit stores and VelFileRead brings to the host.
//
// It takes the file from bytes and never reads outside them: every length and
// count in the file is checked against the bytes there are, and a file that is
// short or whose lengths lie is refused with a message that says where. What
// it does not know it keeps and steps over: blocks of other names (the ones
// instruments add of their own) are listed by name, revision and size, and
// bytes a known block holds past its known fields are skipped. The checksum
// never decides whether a file is read; it is reported as matching, not
// matching or absent.
//
// It is host-side code apart from the driver (which never links it), and
// written apart from the emulated unit's writer, so that the two check each
// other.
#ifndef VELLINK_SOR_H
#define VELLINK_SOR_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sor {

// One block as the Map lists it.
struct Block {
    std::string name;
    std::uint16_t revision = 0;
    std::uint32_t size = 0;   // bytes, its name included (version 2)
    std::uint64_t offset = 0; // from the start of the file
    bool known = false;       // one this reader takes apart
};

struct GeneralParams {
    std::string language; // 2 characters
    std::string cableId;
    std::string fibreId;
    std::optional<std::uint16_t> fibreType; // version 2 only (652 for G.652)
    std::uint16_t nominalWavelength = 0;    // nm
    std::string locationA;
    std::string locationB;
    std::string cableCode;
    std::string buildCondition; // BC, CC, RC or OT
    std::int32_t userOffset = 0;
    std::optional<std::int32_t> userOffsetDistance; // version 2 only
    std::string operatorName;
    std::string comment;
};

struct SupplierParams {
    std::string supplier;
    std::string otdr;
    std::string otdrSerial;
    std::string module;
    std::string moduleSerial;
    std::string software;
    std::string other;
};

struct PulseWidth {
    std::uint16_t ns = 0;
    std::uint32_t dataSpacing = 0; // the time of 10000 points, in 100 ps
    std::uint32_t points = 0;
};

struct FixedParams {
    std::uint32_t dateTime = 0;   // Unix seconds
    std::string distanceUnit;     // mt, km or ft
    std::uint16_t wavelength = 0; // 0.1 nm
    std::int32_t acquisitionOffset = 0;
    std::optional<std::int32_t> acquisitionOffsetDistance; // version 2 only
    std::vector<PulseWidth> pulseWidths;
    std::uint32_t groupIndex = 0;  // x 100000
    std::uint16_t backscatter = 0; // x -0.1 dB
    std::uint32_t averages = 0;
    std::optional<std::uint16_t> averagingTime; // 0.1 s; version 2 only
    std::uint32_t range = 0;                    // 100 ps
    std::optional<std::int32_t> rangeDistance;  // version 2 only
    std::int32_t frontPanelOffset = 0;
    std::uint16_t noiseFloor = 0; // -dB x 1000
    std::int16_t noiseFloorScale = 0;
    std::uint16_t powerOffset = 0;
    std::uint16_t lossThreshold = 0;                   // dB x 1000
    std::uint16_t reflectanceThreshold = 0;            // -dB x 1000
    std::uint16_t endThreshold = 0;                    // dB x 1000
    std::string traceType;                             // version 2 only ("ST")
    std::optional<std::array<std::int32_t, 4>> window; // version 2 only
};

struct Event {
    std::uint16_t number = 0;
    std::uint32_t time = 0;                             // propagation time, 100 ps
    std::int16_t slope = 0;                             // lead-in attenuation, dB/km x 1000
    std::int16_t loss = 0;                              // dB x 1000
    std::int32_t reflectance = 0;                       // dB x 1000
    std::string code;                                   // 6 characters: 0/1, F/A/M/E, ...
    std::string technique;                              // 2 characters
    std::optional<std::array<std::int32_t, 5>> markers; // version 2 only
    std::string comment;
};

struct KeyEvents {
    std::vector<Event> events;
    std::int32_t endToEndLoss = 0; // dB x 1000
    std::array<std::int32_t, 2> endToEndMarkers = {};
    std::uint16_t returnLoss = 0; // optical return loss, dB x 1000
    std::array<std::int32_t, 2> returnLossMarkers = {};
};

// The points under one scale factor: dB x 1000 x scale / 1000 below the top
// of the scale (larger is lower power).
struct ScaledPoints {
    std::uint16_t scaleFactor = 1000;
    std::vector<std::uint16_t> points;
};

struct DataPoints {
    std::uint32_t count = 0; // as the block's head gives it
    std::vector<ScaledPoints> traces;
};

enum class ChecksumState {
    Absent,       // no Cksum block, or one too short for its value
    Matches,      // the stored value is one of the two readings below
    DoesNotMatch, // it is neither
};

struct Checksum {
    ChecksumState state = ChecksumState::Absent;
    std::uint16_t stored = 0;
    // CRC-16 (0x1021, from 0xFFFF) of every byte before the stored value ...
    std::uint16_t wholeFile = 0;
    // ... and of the blocks before the Cksum block (its name left out).
    std::uint16_t blocksOnly = 0;
};

struct File {
    int version = 0;               // 1 or 2
    std::uint16_t mapRevision = 0; // 100 for 1.00, 200 for 2.00
    std::uint64_t size = 0;        // bytes
    std::vector<Block> blocks;     // the Map's list, the Map first
    std::optional<GeneralParams> general;
    std::optional<SupplierParams> supplier;
    std::optional<FixedParams> fixed;
    std::optional<KeyEvents> keyEvents;
    std::optional<DataPoints> data;
    Checksum checksum;
    std::vector<std::string> notes; // oddities that did not stop the reading
};

struct ReadResult {
    enum class Failure {
        None,
        Open,   // the host file could not be opened or read
        Format, // the bytes are not a readable measurement file
    };
    Failure failure = Failure::None;
    std::string error; // one line, when failure != None
    File file;
    bool ok() const { return failure == Failure::None; }
};

ReadResult Read(const std::uint8_t *data, std::size_t size);
ReadResult ReadFile(const std::string &path);

// CRC-16, polynomial 0x1021, initial value 0xFFFF, no reflection, no final XOR.
std::uint16_t Crc16(const std::uint8_t *data, std::size_t size);

// ---- units ----------------------------------------------------------------

// The group index (1.468 for a stored 146800); 0 when the file has none.
double GroupIndex(const FixedParams &fixed);
// Kilometres of fibre for a propagation time in 100 ps: time x 1e-4 x
// 0.299792458 / group index. NaN when the group index is 0.
double DistanceKm(double time, double groupIndex);
// The distance between two points of the first pulse width; NaN when there
// is none or no group index.
double PointSpacingKm(const FixedParams &fixed);
// A point's level in dB below the top of the scale.
double LevelDb(std::uint16_t value, std::uint16_t scaleFactor);

// The event's kind from its code: "reflective" or "non-reflective", with
// " (added)" or " (moved)" when the user placed or moved it; the fibre's end
// is "end of fibre, reflective" (or non-reflective).
std::string EventKind(const Event &event);

} // namespace sor

#endif

// The unit's writer of measurement files: Telcordia SR-4731 OTDR data,
// version 2 (revision 2.00).
//
// The file is a Map block and the blocks it lists, in this order: GenParams,
// SupParams, FxdParams, KeyEvents, DataPts, any extra blocks, Cksum. Every
// block starts with its name (a NUL-terminated string); numbers are
// little-endian; strings are NUL-terminated, the fixed-size codes (language,
// distance unit, ...) are not. The checksum is a CRC-16 (polynomial 0x1021,
// initial value 0xFFFF, no reflection, no final XOR) of every byte of the file
// before the checksum value, "Cksum\0" included.
//
// This is the emulated unit's own code, written from the format alone: the
// host-side reader in sor/ is kept apart from it so that each checks the other.
#ifndef VELUNIT_SOR_WRITER_H
#define VELUNIT_SOR_WRITER_H

#include "frame_codec.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velunit {

// One entry of the event table (KeyEvents).
struct SorEvent {
    std::uint32_t time = 0;       // propagation time, in 100 ps
    std::int16_t slope = 0;       // attenuation of the fibre before it, dB/km x 1000
    std::int16_t loss = 0;        // dB x 1000
    std::int32_t reflectance = 0; // dB x 1000 (0: not reflective)
    std::string code = "0F9999";  // 6 characters
    std::string technique = "LS"; // 2 characters
    std::int32_t markers[5] = {}; // lead-in and lead-out fit ends, the peak (100 ps)
    std::string comment;
};

// A block of the writer's caller, placed after DataPts (an instrument's own).
struct SorExtraBlock {
    std::string name;
    std::uint16_t revision = 200;
    Bytes body; // what follows the block's name
};

struct SorMeasurement {
    // GenParams
    std::string language = "EN";
    std::string cableId;
    std::string fibreId;
    std::uint16_t fibreType = 652;
    std::uint16_t nominalWavelength = 1550; // nm
    std::string locationA;
    std::string locationB;
    std::string cableCode;
    std::string buildCondition = "CC";
    std::int32_t userOffset = 0;
    std::int32_t userOffsetDistance = 0;
    std::string operatorName;
    std::string comment;

    // SupParams
    std::string supplier;
    std::string otdr;
    std::string otdrSerial;
    std::string module;
    std::string moduleSerial;
    std::string software;
    std::string other;

    // FxdParams (one pulse width)
    std::uint32_t dateTime = 0;      // Unix seconds
    std::string distanceUnit = "mt"; // mt, km or ft
    std::uint16_t wavelength = 0;    // 0.1 nm
    std::int32_t acquisitionOffset = 0;
    std::int32_t acquisitionOffsetDistance = 0;
    std::uint16_t pulseWidth = 0;  // ns
    std::uint32_t dataSpacing = 0; // time of 10000 points, 100 ps
    std::uint32_t groupIndex = 0;  // x 100000
    std::uint16_t backscatter = 0; // x -0.1 dB
    std::uint32_t averages = 0;
    std::uint16_t averagingTime = 0; // 0.1 s
    std::uint32_t range = 0;         // 100 ps
    std::int32_t rangeDistance = 0;
    std::int32_t frontPanelOffset = 0;
    std::uint16_t noiseFloor = 0; // -dB x 1000
    std::int16_t noiseFloorScale = 1000;
    std::uint16_t powerOffset = 0;
    std::uint16_t lossThreshold = 0;        // dB x 1000
    std::uint16_t reflectanceThreshold = 0; // -dB x 1000
    std::uint16_t endThreshold = 0;         // dB x 1000
    std::string traceType = "ST";
    std::int32_t window[4] = {};

    // KeyEvents
    std::vector<SorEvent> events;
    std::int32_t endToEndLoss = 0; // dB x 1000
    std::int32_t endToEndMarkers[2] = {};
    std::uint16_t returnLoss = 0; // optical return loss, dB x 1000
    std::int32_t returnLossMarkers[2] = {};

    // DataPts: one scale factor; each point dB x 1000 below the top of the
    // scale (larger is lower power).
    std::vector<std::uint16_t> points;
    std::uint16_t scaleFactor = 1000;

    std::vector<SorExtraBlock> extraBlocks;
};

// The whole file.
Bytes WriteSor(const SorMeasurement &measurement);

// CRC-16, polynomial 0x1021, initial value 0xFFFF, no reflection, no final XOR.
std::uint16_t SorCrc16(const std::uint8_t *data, std::size_t size);

} // namespace velunit

#endif

/*
 * Serialises a SorMeasurement into a complete file image in memory. Each block is first built on
 * its own, through Out, because the Map at the front must state the sizes of blocks that come
 * after it. WriteSor then writes the Map, appends the finished blocks in the same order and closes
 * with a CRC over everything before it. The field lists passed to Put are the file layout, so
 * their order must not change.
 */
#include "sor_writer.h"

#include <initializer_list>
#include <variant>

namespace velunit {

namespace {

constexpr std::uint16_t kRevision = 200;

// A block under construction: little-endian numbers and strings.
class Out {
  public:
    void U8(std::uint8_t v) { bytes_.push_back(v); }
    void U16(std::uint16_t v) { Little(v, 2); }
    // The cast keeps the two's complement bits: -2 is written as FE FF.
    void I16(std::int16_t v) { Little(static_cast<std::uint16_t>(v), 2); }
    void U32(std::uint32_t v) { Little(v, 4); }
    void I32(std::int32_t v) { Little(static_cast<std::uint32_t>(v), 4); }
    // A NUL-terminated string.
    void Str(const std::string &s) {
        bytes_.insert(bytes_.end(), s.begin(), s.end());
        bytes_.push_back(0);
    }
    // A fixed-size code: cut or padded with blanks to n characters.
    void Code(const std::string &s, std::size_t n) {
        // Exactly n bytes result whatever the string's length, so the fields after it keep their
        // place: "m" with n = 2 becomes "m" and a blank.
        for (std::size_t i = 0; i < n; ++i) {
            bytes_.push_back(static_cast<std::uint8_t>(i < s.size() ? s[i] : ' '));
        }
    }
    void Raw(const Bytes &b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
    const Bytes &bytes() const { return bytes_; }

  private:
    // Lowest byte first: 0x1234 with n = 2 gives 34 12.
    void Little(std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) {
            bytes_.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xff));
        }
    }
    Bytes bytes_;
};

struct NamedBlock {
    std::string name;
    std::uint16_t revision;
    Bytes bytes; // the whole block, its name first
};

// The block of that name: its name, then what `write` puts after it.
template <typename Write>
NamedBlock MakeBlock(const std::string &name, std::uint16_t revision, Write write) {
    Out o;
    // With the name inside, the size of bytes() is the full block size that the Map lists.
    o.Str(name);
    write(o);
    return {name, revision, o.bytes()};
}

using M = SorMeasurement;

// A fixed-size code of the measurement's.
struct Code {
    // A pointer to member, so the field lists can name a code without having a measurement at
    // hand.
    std::string M::*text;
    std::size_t size;
};

// One field of the measurement as a block holds it: a number in its own width,
// a NUL-terminated string, or a fixed-size code.
using Field = std::variant<std::uint16_t M::*, std::int16_t M::*, std::uint32_t M::*,
                           std::int32_t M::*, std::string M::*, Code>;

// The overload follows from the member's declared type, so changing a type in SorMeasurement also
// changes the width written to the file.
struct FieldWriter {
    Out &o;
    const M &m;
    void operator()(std::uint16_t M::*p) const { o.U16(m.*p); }
    void operator()(std::int16_t M::*p) const { o.I16(m.*p); }
    void operator()(std::uint32_t M::*p) const { o.U32(m.*p); }
    void operator()(std::int32_t M::*p) const { o.I32(m.*p); }
    void operator()(std::string M::*p) const { o.Str(m.*p); }
    void operator()(const Code &c) const { o.Code(m.*c.text, c.size); }
};

// Writes the fields, in the order given (the file's).
void Put(Out &o, const M &m, std::initializer_list<Field> fields) {
    for (const Field &field : fields) {
        std::visit(FieldWriter{o, m}, field);
    }
}

void GenParams(Out &o, const SorMeasurement &m) {
    // Codes need the Code wrapper; a bare string member would be written with a NUL and shift all
    // that follows.
    Put(o, m,
        {Code{&M::language, 2}, &M::cableId, &M::fibreId, &M::fibreType, &M::nominalWavelength,
         &M::locationA, &M::locationB, &M::cableCode, Code{&M::buildCondition, 2}, &M::userOffset,
         &M::userOffsetDistance, &M::operatorName, &M::comment});
}

void SupParams(Out &o, const SorMeasurement &m) {
    Put(o, m,
        {&M::supplier, &M::otdr, &M::otdrSerial, &M::module, &M::moduleSerial, &M::software,
         &M::other});
}

void FxdParams(Out &o, const SorMeasurement &m) {
    Put(o, m,
        {&M::dateTime, Code{&M::distanceUnit, 2}, &M::wavelength, &M::acquisitionOffset,
         &M::acquisitionOffsetDistance});
    // This count announces how many pulse widths, spacings and point counts follow; one of each is
    // written below.
    o.U16(1); // pulse widths
    Put(o, m, {&M::pulseWidth, &M::dataSpacing});
    // Taken from the points themselves, as in DataPts, so the two blocks agree.
    o.U32(static_cast<std::uint32_t>(m.points.size()));
    Put(o, m,
        {&M::groupIndex, &M::backscatter, &M::averages, &M::averagingTime, &M::range,
         &M::rangeDistance, &M::frontPanelOffset, &M::noiseFloor, &M::noiseFloorScale,
         &M::powerOffset, &M::lossThreshold, &M::reflectanceThreshold, &M::endThreshold,
         Code{&M::traceType, 2}});
    for (std::int32_t w : m.window) {
        o.I32(w);
    }
}

void KeyEvents(Out &o, const SorMeasurement &m) {
    o.U16(static_cast<std::uint16_t>(m.events.size()));
    // Events are numbered from 1 by their place in the vector, so the caller must supply them in
    // the order wanted.
    std::uint16_t number = 0;
    for (const SorEvent &e : m.events) {
        o.U16(++number);
        o.U32(e.time);
        o.I16(e.slope);
        o.I16(e.loss);
        o.I32(e.reflectance);
        o.Code(e.code, 6);
        o.Code(e.technique, 2);
        for (std::int32_t marker : e.markers) {
            o.I32(marker);
        }
        o.Str(e.comment);
    }
    // The end-to-end and return loss figures stand once, after the last event, and are written
    // even if there are no events.
    o.I32(m.endToEndLoss);
    o.I32(m.endToEndMarkers[0]);
    o.I32(m.endToEndMarkers[1]);
    o.U16(m.returnLoss);
    o.I32(m.returnLossMarkers[0]);
    o.I32(m.returnLossMarkers[1]);
}

void DataPts(Out &o, const SorMeasurement &m) {
    const auto count = static_cast<std::uint32_t>(m.points.size());
    o.U32(count);
    o.U16(1); // scale factors
    // The total above is repeated as the count for the single scale factor, since all points share
    // it.
    o.U32(count);
    o.U16(m.scaleFactor);
    for (std::uint16_t p : m.points) {
        o.U16(p);
    }
}

// The blocks of the measurement, in the order of the file.
const struct {
    // Serves both as the string that opens the block and as its name in the Map.
    const char *name;
    void (*write)(Out &, const SorMeasurement &);
} kBlocks[] = {
    {"GenParams", GenParams}, {"SupParams", SupParams}, {"FxdParams", FxdParams},
    {"KeyEvents", KeyEvents}, {"DataPts", DataPts},
};

} // namespace

std::uint16_t SorCrc16(const std::uint8_t *data, std::size_t size) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        // The byte enters at the top of the register because bits are taken highest first. Empty
        // input returns 0xFFFF; the ASCII digits "123456789" give 0x29B1.
        crc = static_cast<std::uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

Bytes WriteSor(const SorMeasurement &m) {
    std::vector<NamedBlock> blocks;
    for (const auto &block : kBlocks) {
        // The lambda captures by reference, which holds because MakeBlock runs it before
        // returning.
        blocks.push_back(MakeBlock(block.name, kRevision, [&](Out &o) { block.write(o, m); }));
    }
    for (const SorExtraBlock &extra : m.extraBlocks) {
        blocks.push_back(MakeBlock(extra.name, extra.revision, [&](Out &o) { o.Raw(extra.body); }));
    }
    // The checksum block's size is known before its value: its name and 2 bytes.
    const std::string cksum = "Cksum";
    // "Cksum" is 5 characters, plus the NUL and the 2-byte value: 8.
    const std::uint32_t cksumSize = static_cast<std::uint32_t>(cksum.size() + 1 + 2);

    // The Map: its own head, then one entry per other block.
    std::uint32_t mapSize = 4 + 2 + 4 + 2;
    // The head's 12 bytes are "Map" with its NUL, revision, size and entry count. An entry is a
    // name with its NUL, a revision and a size, so GenParams takes 10 + 2 + 4 = 16. Without extra
    // blocks the Map comes to 102 bytes. This sum must match what is written below.
    for (const NamedBlock &b : blocks) {
        mapSize += static_cast<std::uint32_t>(b.name.size() + 1 + 2 + 4);
    }
    mapSize += static_cast<std::uint32_t>(cksum.size() + 1 + 2 + 4);

    Out file;
    file.Str("Map");
    file.U16(kRevision);
    file.U32(mapSize);
    // Five standard blocks and no extras give 7.
    file.U16(static_cast<std::uint16_t>(blocks.size() + 2)); // the Map and Cksum too
    for (const NamedBlock &b : blocks) {
        file.Str(b.name);
        file.U16(b.revision);
        file.U32(static_cast<std::uint32_t>(b.bytes.size()));
    }
    file.Str(cksum);
    file.U16(kRevision);
    file.U32(cksumSize);
    // Same order as the entries above, so a block's offset is the sum of the sizes listed before
    // it.
    for (const NamedBlock &b : blocks) {
        file.Raw(b.bytes);
    }
    // Appended before the CRC is computed, because the checksum covers this name too.
    file.Str(cksum);
    Bytes bytes = file.bytes();
    const std::uint16_t crc = SorCrc16(bytes.data(), bytes.size());
    // Low byte first, like the file's other numbers; added by hand since the CRC must not cover
    // itself.
    bytes.push_back(static_cast<std::uint8_t>(crc & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
    return bytes;
}

} // namespace velunit

// A version-1 measurement file built byte by byte, as an older instrument
// writes it: no block names at the heads of blocks, the shorter blocks of
// that version, and a block of the instrument's own before the standard ones.
// Shared by the reader's tests and velctl's.
#ifndef SOR_TESTS_VERSION_ONE_H
#define SOR_TESTS_VERSION_ONE_H

#include "sor.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sor_test {

using Bytes = std::vector<std::uint8_t>;

// Little-endian fields, written out by hand.
class Builder {
  public:
    Builder &U16(unsigned v) { return Put(v, 2); }
    Builder &U32(std::uint32_t v) { return Put(v, 4); }
    Builder &I16(int v) { return Put(static_cast<std::uint16_t>(v), 2); }
    Builder &I32(std::int32_t v) { return Put(static_cast<std::uint32_t>(v), 4); }
    Builder &Str(const std::string &s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        bytes.push_back(0);
        return *this;
    }
    Builder &Code(const std::string &s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    Builder &Raw(const Bytes &b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    Bytes bytes;

  private:
    Builder &Put(std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
        return *this;
    }
};

struct V1Block {
    std::string name;
    Bytes body;
};

// A version-1 file of the given blocks (Cksum appended, its value
// `checksum`, or the right one when none is given).
inline Bytes VersionOne(const std::vector<V1Block> &blocks,
                        std::optional<std::uint16_t> checksum = {}) {
    std::uint32_t mapSize = 2 + 4 + 2;
    for (const V1Block &b : blocks) {
        mapSize += static_cast<std::uint32_t>(b.name.size() + 1 + 6);
    }
    mapSize += 6 + 6;
    Builder f;
    f.U16(100).U32(mapSize).U16(static_cast<unsigned>(blocks.size() + 2));
    for (const V1Block &b : blocks) {
        f.Str(b.name).U16(100).U32(static_cast<std::uint32_t>(b.body.size()));
    }
    f.Str("Cksum").U16(100).U32(2);
    for (const V1Block &b : blocks) {
        f.Raw(b.body);
    }
    const std::uint16_t crc = sor::Crc16(f.bytes.data(), f.bytes.size());
    f.U16(checksum.value_or(crc));
    return f.bytes;
}

inline std::vector<V1Block> VersionOneBlocks() {
    Builder gen;
    gen.Code("EN").Str("CABLE 9").Str("F7").U16(1310).Str("POP 1").Str("HUT 4").Str("").Code("BC");
    gen.I32(-20).Str("J. Splicer").Str("after repair");
    Builder sup;
    sup.Str("ACME LAB").Str("TESTER").Str("S1").Str("MOD").Str("MS1").Str("3.2").Str("");
    Builder fxd;
    fxd.U32(1700000000).Code("km").U16(13100).I32(0);
    fxd.U16(1).U16(30).U32(500000).U32(4); // one pulse width of 30 ns, 4 points
    fxd.U32(146750).U16(790).U32(600).U32(2000000).I32(0);
    fxd.U16(60000).I16(1000).U16(0).U16(20).U16(60000).U16(5000);
    Builder key;
    key.U16(2);
    key.U16(1).U32(40000).I16(350).I16(120).I32(-52000).Code("1F9999").Code("LS").Str("conn");
    key.U16(2).U32(90000).I16(340).I16(-80).I32(0).Code("0E9999").Code("LS").Str("");
    key.I32(2100).I32(0).I32(90000).U16(41000).I32(0).I32(90000);
    Builder data;
    data.U32(4).U16(1).U32(4).U16(1000).U16(1000).U16(2000).U16(2500).U16(40000);
    return {{"Vendor1", {1, 2, 3, 4, 5}}, // an instrument's own, before the standard ones
            {"GenParams", gen.bytes},     {"SupParams", sup.bytes}, {"FxdParams", fxd.bytes},
            {"KeyEvents", key.bytes},     {"DataPts", data.bytes}};
}

} // namespace sor_test

#endif

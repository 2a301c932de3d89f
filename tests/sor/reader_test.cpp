// The measurement-file reader against files it did not write: the emulated
// unit's (its own writer, in emulator/) and files built here byte by byte.
#include "sor.h"
#include "version_one.h"

#include "synthetic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using sor_test::Builder;
using sor_test::Bytes;
using sor_test::VersionOne;
using sor_test::VersionOneBlocks;

// Overwrites two bytes in place, low byte first, as the file stores its numbers: 60000 (0xEA60)
// becomes 60 EA. Higher bits of v are dropped. The vector does not grow, so at + 1 must lie inside
// it.
void PutU16(Bytes &b, std::size_t at, unsigned v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void PutU32(Bytes &b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}
// The inverse of PutU32. Each byte is widened to unsigned before its shift; as an int, a top byte
// of 0x80 or more would be shifted into the sign bit.
std::uint32_t GetU32(const Bytes &b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(b[at + 3]) << 24;
}

sor::ReadResult ReadBytes(const Bytes &b) {
    return sor::Read(b.data(), b.size());
}

// The pointer leads into f.blocks, so it is good only while f lives and its list is unchanged.
// Null means that no block has the name; of two with the same name the first is found.
const sor::Block *FindBlock(const sor::File &f, const std::string &name) {
    for (const sor::Block &b : f.blocks) {
        if (b.name == name) {
            return &b;
        }
    }
    return nullptr;
}

// How a file that reads is laid out at its end: where its Cksum block starts
// (0 where it has none, a failure here) and how many blocks its Map lists.
struct Tail {
    std::size_t cksumAt = 0;
    std::size_t blocks = 0;
};
// Copies the numbers out, because the block pointer dies with the local result. A missing Cksum
// block gives offset 0, which no real one can have since the Map comes first; callers assert on
// that before cutting or patching at the offset.
Tail TailOf(const Bytes &file) {
    const sor::ReadResult r = ReadBytes(file);
    EXPECT_TRUE(r.ok()) << r.error;
    const sor::Block *cksum = FindBlock(r.file, "Cksum");
    EXPECT_NE(cksum, nullptr);
    return {cksum != nullptr ? static_cast<std::size_t>(cksum->offset) : 0, r.file.blocks.size()};
}

// The expected values are those that VersionOneBlocks puts into the file. The ASSERTs guard what
// is dereferenced or indexed next; the rest are EXPECTs, so one run shows all the fields that
// differ.
TEST(VersionOne, EveryBlockIsReadAndTheForeignOneKeptByNameAndSize) {
    const Bytes file = VersionOne(VersionOneBlocks());
    const sor::ReadResult r = ReadBytes(file);
    ASSERT_TRUE(r.ok()) << r.error;
    const sor::File &f = r.file;
    EXPECT_EQ(f.version, 1);
    EXPECT_EQ(f.mapRevision, 100);
    ASSERT_EQ(f.blocks.size(), 8u);
    EXPECT_EQ(f.blocks[1].name, "Vendor1");
    EXPECT_FALSE(f.blocks[1].known);
    // In version 1 the size covers the body alone: the name "Vendor1" with its NUL would already
    // take 8 bytes. In version 2 the name is counted, as the LabNotes test below shows.
    EXPECT_EQ(f.blocks[1].size, 5u);

    ASSERT_TRUE(f.general);
    EXPECT_EQ(f.general->cableId, "CABLE 9");
    EXPECT_EQ(f.general->fibreId, "F7");
    // Fields that version 1 does not have must come back as absent, not as zero, which would pass
    // for a measured value. The same holds for the offset distance, averaging time, range
    // distance, window and event markers below.
    EXPECT_FALSE(f.general->fibreType);
    EXPECT_EQ(f.general->nominalWavelength, 1310);
    EXPECT_EQ(f.general->buildCondition, "BC");
    EXPECT_EQ(f.general->userOffset, -20);
    EXPECT_FALSE(f.general->userOffsetDistance);
    EXPECT_EQ(f.general->operatorName, "J. Splicer");
    EXPECT_EQ(f.general->comment, "after repair");

    ASSERT_TRUE(f.supplier);
    EXPECT_EQ(f.supplier->supplier, "ACME LAB");
    EXPECT_EQ(f.supplier->software, "3.2");

    ASSERT_TRUE(f.fixed);
    EXPECT_EQ(f.fixed->distanceUnit, "km");
    // This wavelength is in tenths of a nanometre, the nominal one above in whole nanometres:
    // 13100 and 1310 are the same light.
    EXPECT_EQ(f.fixed->wavelength, 13100);
    ASSERT_EQ(f.fixed->pulseWidths.size(), 1u);
    EXPECT_EQ(f.fixed->pulseWidths[0].ns, 30);
    EXPECT_EQ(f.fixed->pulseWidths[0].points, 4u);
    // The index is stored times 100000, so this is 1.46750.
    EXPECT_EQ(f.fixed->groupIndex, 146750u);
    EXPECT_EQ(f.fixed->averages, 600u);
    EXPECT_FALSE(f.fixed->averagingTime);
    EXPECT_EQ(f.fixed->range, 2000000u);
    EXPECT_FALSE(f.fixed->rangeDistance);
    EXPECT_EQ(f.fixed->endThreshold, 5000);
    EXPECT_EQ(f.fixed->traceType, "");
    EXPECT_FALSE(f.fixed->window);

    ASSERT_TRUE(f.keyEvents);
    ASSERT_EQ(f.keyEvents->events.size(), 2u);
    const sor::Event &e1 = f.keyEvents->events[0];
    EXPECT_EQ(e1.time, 40000u);
    EXPECT_EQ(e1.loss, 120);
    EXPECT_EQ(e1.reflectance, -52000);
    EXPECT_EQ(e1.comment, "conn");
    EXPECT_FALSE(e1.markers);
    EXPECT_EQ(sor::EventKind(e1), "reflective");
    // A negative loss, an apparent gain, has to keep its sign; read as unsigned 16 bits, -80 would
    // come out as 65456.
    EXPECT_EQ(f.keyEvents->events[1].loss, -80);
    EXPECT_EQ(sor::EventKind(f.keyEvents->events[1]), "end of fibre, non-reflective");
    EXPECT_EQ(f.keyEvents->endToEndLoss, 2100);
    EXPECT_EQ(f.keyEvents->returnLoss, 41000);
    EXPECT_EQ(f.keyEvents->returnLossMarkers[1], 90000);

    ASSERT_TRUE(f.data);
    ASSERT_EQ(f.data->traces.size(), 1u);
    // 40000 is beyond the signed 16-bit range, so this also shows that points are read as
    // unsigned.
    EXPECT_EQ(f.data->traces[0].points, (std::vector<std::uint16_t>{1000, 2000, 2500, 40000}));
    EXPECT_EQ(f.checksum.state, sor::ChecksumState::Matches);
    // A block the reader does not know is no reason for a note.
    EXPECT_TRUE(f.notes.empty());
}

TEST(VersionOne, AChecksumNoReadingReproducesIsReportedNotRefused) {
    const Bytes good = VersionOne(VersionOneBlocks());
    const std::uint16_t right =
        static_cast<std::uint16_t>(good[good.size() - 2] | good[good.size() - 1] << 8);
    // The same blocks with another stored checksum. The XOR with a nonzero value makes certain
    // that it differs from the right one.
    const Bytes file = VersionOne(VersionOneBlocks(), static_cast<std::uint16_t>(right ^ 0x5a5a));
    const sor::ReadResult r = ReadBytes(file);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.file.checksum.state, sor::ChecksumState::DoesNotMatch);
    EXPECT_EQ(r.file.checksum.stored, right ^ 0x5a5a);
    // The computed value is still the right one although the stored bytes changed, so the checksum
    // is taken without the two bytes that hold it.
    EXPECT_EQ(r.file.checksum.wholeFile, right);
    // A wrong checksum must not cost the reader the contents: the events are still there.
    ASSERT_TRUE(r.file.keyEvents);
    EXPECT_EQ(r.file.keyEvents->events.size(), 2u);
}

// ---- the emulated unit's files ---------------------------------------------

constexpr int kEvents = 7;
constexpr std::int64_t kPoints = 900;

// The file is held against the functions that produce the unit's own answers, called with the same
// event and point counts. Those counts also determine the sample step, so the file and the
// expected values must use the same pair.
TEST(UnitFile, ReadsAsTheSameMeasurementTheUnitAnswersWith) {
    const Bytes file = velunit::MeasurementFile(kEvents, kPoints);
    const sor::ReadResult r = ReadBytes(file);
    ASSERT_TRUE(r.ok()) << r.error;
    const sor::File &f = r.file;
    EXPECT_EQ(f.version, 2);
    EXPECT_EQ(f.mapRevision, 200);
    std::vector<std::string> names;
    for (const sor::Block &b : f.blocks) {
        names.push_back(b.name);
        EXPECT_TRUE(b.known) << b.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Map", "GenParams", "SupParams", "FxdParams",
                                               "KeyEvents", "DataPts", "Cksum"}));
    EXPECT_TRUE(f.notes.empty()) << f.notes.front();
    EXPECT_EQ(f.checksum.state, sor::ChecksumState::Matches);
    EXPECT_EQ(f.checksum.stored, f.checksum.wholeFile);

    // Every part dereferenced below is required here, so a missing one ends the test instead of
    // being read through.
    ASSERT_TRUE(f.general && f.supplier && f.fixed && f.keyEvents && f.data);
    EXPECT_EQ(f.general->fibreType, 652);
    EXPECT_EQ(f.general->nominalWavelength, 1550);
    EXPECT_EQ(f.fixed->groupIndex, 146800u);
    ASSERT_EQ(f.fixed->pulseWidths.size(), 1u);
    EXPECT_EQ(f.fixed->pulseWidths[0].points, static_cast<std::uint32_t>(kPoints));

    // The events of the unit's event table, at the same distances.
    const std::vector<velunit::SyntheticEvent> table = velunit::Events(kEvents);
    ASSERT_EQ(f.keyEvents->events.size(), table.size());
    const double index = sor::GroupIndex(*f.fixed);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const sor::Event &e = f.keyEvents->events[i];
        EXPECT_EQ(e.number, table[i].number);
        // Half a metre is ample: times are whole units of 100 ps, about 2 cm of fibre each at this
        // index, so rounding alone cannot reach it.
        EXPECT_NEAR(sor::DistanceKm(e.time, index), table[i].km, 0.0005) << i;
        EXPECT_EQ(e.loss, table[i].lossMilliDb);
        EXPECT_EQ(e.reflectance, table[i].reflectanceMilliDb);
        const std::string kind = sor::EventKind(e);
        if (table[i].type == 'E') {
            // rfind with position 0 tests for a prefix. The end event's kind goes on to say
            // whether it reflects, and that part is left open here.
            EXPECT_EQ(kind.rfind("end of fibre", 0), 0u) << kind;
        } else {
            EXPECT_EQ(kind, table[i].type == 'R' ? "reflective" : "non-reflective");
        }
    }

    // The trace the unit answers DAT? with, sampled at the file's spacing.
    const std::int64_t step = velunit::MeasurementStep(kEvents, kPoints);
    // The step counts in units of 0.5 m, hence the factor 0.0005 to get kilometres.
    EXPECT_NEAR(sor::PointSpacingKm(*f.fixed), static_cast<double>(step) * 0.0005, 1e-7);
    ASSERT_EQ(f.data->traces.size(), 1u);
    const std::vector<std::uint16_t> &points = f.data->traces[0].points;
    ASSERT_EQ(points.size(), static_cast<std::size_t>(kPoints));
    const Bytes wave = velunit::Waveform(0, kPoints, step, kEvents);
    for (std::size_t i = 0; i < points.size(); ++i) {
        // The unit's waveform has the high byte first, the opposite of the file's order, so the
        // bytes are joined by hand.
        const unsigned level = static_cast<unsigned>(wave[2 * i] << 8 | wave[2 * i + 1]);
        // The file counts downwards from the top level while the unit's answer counts upwards: a
        // level of 60000 is stored as 5535.
        ASSERT_EQ(points[i], 65535 - level) << i;
    }
    // The whole fibre is on the trace.
    EXPECT_GT(static_cast<double>(kPoints) * sor::PointSpacingKm(*f.fixed), table.back().km);
}

TEST(UnitFile, AForeignBlockIsKeptByNameAndSizeAndStepsAside) {
    velunit::SorMeasurement m = velunit::SyntheticMeasurement(3, 100);
    m.extraBlocks.push_back({"LabNotes", 300, Bytes(37, 0xEE)});
    const sor::ReadResult r = ReadBytes(velunit::WriteSor(m));
    ASSERT_TRUE(r.ok()) << r.error;
    const sor::Block *notes = FindBlock(r.file, "LabNotes");
    ASSERT_NE(notes, nullptr);
    EXPECT_FALSE(notes->known);
    EXPECT_EQ(notes->revision, 300);
    EXPECT_EQ(notes->size, 37u + 9u); // its name, then its body
    // The checksum must still match with the foreign block in place, so its bytes have to be
    // counted although they are not understood.
    EXPECT_EQ(r.file.checksum.state, sor::ChecksumState::Matches);
    ASSERT_TRUE(r.file.data);
    // at() throws on an empty list, which fails the test cleanly where [] would be undefined.
    EXPECT_EQ(r.file.data->traces.at(0).points.size(), 100u);
}

TEST(UnitFile, TheChecksumOfTheBlocksAloneMatchesToo) {
    Bytes file = velunit::MeasurementFile(3, 100);
    const Tail tail = TailOf(file);
    ASSERT_GT(tail.cksumAt, 0u);
    // Covers the bytes ahead of the Cksum block and none of that block, the second way of
    // computing the checksum that the reader accepts.
    const std::uint16_t blocks = sor::Crc16(file.data(), tail.cksumAt);
    // The checksum is the last two bytes of the file, because the Cksum block comes last.
    PutU16(file, file.size() - 2, blocks);
    const sor::ReadResult r = ReadBytes(file);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.file.checksum.state, sor::ChecksumState::Matches);
    EXPECT_EQ(r.file.checksum.stored, r.file.checksum.blocksOnly);
    // If the two ways gave the same number, the match above would not show which of them was
    // accepted.
    EXPECT_NE(r.file.checksum.blocksOnly, r.file.checksum.wholeFile);

    // One flipped bit of the stored value, and it fits neither way of computing it.
    file[file.size() - 1] ^= 0x80;
    EXPECT_EQ(ReadBytes(file).file.checksum.state, sor::ChecksumState::DoesNotMatch);
}

TEST(UnitFile, WithoutACksumBlockTheChecksumIsAbsent) {
    // Map entry count one lower and the Cksum block dropped: a valid file.
    Bytes file = velunit::MeasurementFile(2, 50);
    const Tail tail = TailOf(file);
    ASSERT_GT(tail.cksumAt, 0u);
    file.resize(tail.cksumAt);
    // The block count sits at offset 10, after the name "Map" with its NUL (4 bytes), the revision
    // (2) and the Map's size (4). It has to go down with the cut, or the Map would still list a
    // block that is no longer there.
    PutU16(file, 10, static_cast<unsigned>(tail.blocks - 1));
    const sor::ReadResult r = ReadBytes(file);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.file.checksum.state, sor::ChecksumState::Absent);
    // The Map still holds the Cksum entry, now unused: noted, not refused.
    EXPECT_FALSE(r.file.notes.empty());
}

TEST(UnitFile, EveryCutShortCopyIsRefusedWithoutReadingPastItsEnd) {
    const Bytes file = velunit::MeasurementFile(2, 40);
    // Stops one byte short of the whole file, which would be read. The cut just before the Cksum
    // block is refused too, unlike in the test above, because the block count is left as it was.
    for (std::size_t n = 0; n < file.size(); ++n) {
        // A copy of exactly n bytes, so that a read past it is caught by the
        // sanitizers.
        const std::vector<std::uint8_t> cut(file.begin(),
                                            file.begin() + static_cast<std::ptrdiff_t>(n));
        // data() of an empty vector may or may not be null, so the empty case passes null
        // outright: the reader must take a null pointer with size 0.
        const sor::ReadResult r = sor::Read(cut.empty() ? nullptr : cut.data(), cut.size());
        ASSERT_FALSE(r.ok()) << n;
        ASSERT_EQ(r.failure, sor::ReadResult::Failure::Format) << n;
        ASSERT_FALSE(r.error.empty()) << n;
    }
}

// Files whose lengths or counts claim more than there is.
struct LieCase {
    const char *name;
    // Changes the unit's file; given it and its block list.
    std::function<void(Bytes &, const sor::File &)> lie;
    // A fragment is enough to show which check refused the file, and leaves the rest of the
    // wording free.
    const char *said; // part of the message
};

class Lies : public ::testing::TestWithParam<LieCase> {};

// The offset is that of the block's name, so a field's place counts the name and its NUL:
// "KeyEvents" takes 10 bytes and its event count follows at + 10. The block must exist, as there
// is no check for null.
std::size_t At(const sor::File &f, const char *block) {
    return static_cast<std::size_t>(FindBlock(f, block)->offset);
}

TEST_P(Lies, AreRefusedWithAMessageThatSaysWhere) {
    Bytes file = velunit::MeasurementFile(3, 60);
    // The block list is taken from the untouched file, because after the lie the file no longer
    // reads and could not give any offsets.
    const sor::ReadResult first = ReadBytes(file);
    ASSERT_TRUE(first.ok());
    GetParam().lie(file, first.file);
    const sor::ReadResult r = ReadBytes(file);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure, sor::ReadResult::Failure::Format);
    EXPECT_NE(r.error.find(GetParam().said), std::string::npos) << r.error;
}

// Each row spoils one thing, so that the message can be tied to one check. The file has 3 events:
// a count of 4000 is refused as a count, while 4 is just one too many and is expected to be
// refused with a message naming the block. The last row alters the name in the block itself and
// leaves the Map's copy alone.
INSTANTIATE_TEST_SUITE_P(
    Reader, Lies,
    ::testing::Values(
        LieCase{"NotAMeasurementFile",
                [](Bytes &b, const sor::File &) { std::memcpy(b.data(), "VELU", 4); },
                "not a measurement file"},
        LieCase{"MapSizeBeyondTheFile",
                [](Bytes &b, const sor::File &) {
                    PutU32(b, 6, static_cast<std::uint32_t>(b.size() + 1));
                },
                "the file has"},
        LieCase{"MoreBlocksThanTheMapHolds",
                [](Bytes &b, const sor::File &) { PutU16(b, 10, 60000); }, "lists 60000 blocks"},
        LieCase{"ABlockLongerThanTheFile",
                [](Bytes &b, const sor::File &) {
                    // The DataPts entry: "DataPts\0", revision, then its size.
                    const char name[] = "DataPts";
                    // The search finds the Map's entry and not the block, since the Map comes
                    // first. From there the name with its NUL takes 8 bytes and the revision 2,
                    // which puts the size at + 10.
                    const std::size_t at = static_cast<std::size_t>(
                        std::search(b.begin(), b.end(), name, name + 7) - b.begin());
                    PutU32(b, at + 10, GetU32(b, at + 10) + 1000);
                },
                "runs past the end of the file"},
        LieCase{"MoreEventsThanTheBlockHolds",
                [](Bytes &b, const sor::File &f) { PutU16(b, At(f, "KeyEvents") + 10, 4000); },
                "lists 4000 events"},
        LieCase{"OneEventMoreThanThereIs",
                [](Bytes &b, const sor::File &f) { PutU16(b, At(f, "KeyEvents") + 10, 4); },
                "KeyEvents block"},
        LieCase{"MorePointsThanTheBlockHolds",
                [](Bytes &b, const sor::File &f) { PutU32(b, At(f, "DataPts") + 14, 0xFFFFFFFFu); },
                "4294967295 points"},
        LieCase{"MorePulseWidthsThanTheBlockHolds",
                [](Bytes &b, const sor::File &f) { PutU16(b, At(f, "FxdParams") + 26, 9000); },
                "9000 pulse widths"},
        LieCase{"AStringWithoutItsEnd",
                [](Bytes &b, const sor::File &f) {
                    // The SupParams strings without their NULs.
                    const sor::Block *s = FindBlock(f, "SupParams");
                    // Starts after the block's own name and its NUL, 10 bytes, so the name check
                    // still passes. With all later zeros replaced, no string in the block has an
                    // end, and the reader must stop at the block's edge.
                    for (std::size_t i = s->offset + 10; i < s->offset + s->size; ++i) {
                        if (b[i] == 0) {
                            b[i] = 'x';
                        }
                    }
                },
                "closing NUL"},
        LieCase{"ABlockWithoutItsName",
                [](Bytes &b, const sor::File &f) { b[At(f, "GenParams")] = 'g'; },
                "does not start with its name"}),
    [](const ::testing::TestParamInfo<LieCase> &info) { return std::string(info.param.name); });

TEST(Units, DistancesFollowTheGroupIndex) {
    // 12242 x 100 ps at 1.468 is a quarter of a kilometre.
    EXPECT_NEAR(sor::DistanceKm(12242, 1.468), 0.25, 1e-5);
    // The same time at index 1.0 gives 1.468 times the distance, 0.367 km: a higher index means
    // slower light and a shorter way.
    EXPECT_NEAR(sor::DistanceKm(12242, 1.0), 0.367, 1e-3);
    // An index of zero would divide by zero; the answer is NaN, which cannot be mistaken for a
    // distance.
    EXPECT_TRUE(std::isnan(sor::DistanceKm(1000, 0)));
    // The level is the stored value times the scale over a million: 12345 x 1000 gives 12.345 dB,
    // and twice the scale gives twice the level.
    EXPECT_DOUBLE_EQ(sor::LevelDb(12345, 1000), 12.345);
    EXPECT_DOUBLE_EQ(sor::LevelDb(12345, 2000), 24.69);
}

TEST(Crc16, IsTheUsualCheckValueAndAgreesWithTheUnitsOwn) {
    const std::string text = "123456789";
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(text.data());
    // 0x29B1 is the published check value of CRC-16 with polynomial 0x1021 and start value 0xFFFF.
    // It ties the function to something outside this program; the reader and the writer could
    // otherwise agree on the same wrong sum.
    EXPECT_EQ(sor::Crc16(bytes, text.size()), 0x29B1);
    const Bytes file = velunit::MeasurementFile(4, 80);
    // Runs over the whole file, stored checksum included. That is not the sum the file carries,
    // but any bytes will do to compare the two functions.
    EXPECT_EQ(sor::Crc16(file.data(), file.size()), velunit::SorCrc16(file.data(), file.size()));
}

} // namespace

// The comparison on measurements of one emulated fibre, changed in known ways:
// each change must be found as what it is, where it is (within one sample
// spacing), and nothing must be found where nothing changed.
#include "compare.h"
#include "sor.h"
#include "version_one.h"

#include "sor_writer.h"
#include "synthetic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using velunit::Fibre;
using velunit::FibreChange;
using Kind = FibreChange::Kind;

// A failed read is reported with EXPECT, not ASSERT, because a function that returns a value
// cannot use ASSERT; the caller then goes on with whatever the result holds. Measure passes a
// temporary, so the File is used after the bytes it was read from are gone.
sor::File Read(const velunit::Bytes &bytes) {
    const sor::ReadResult r = sor::Read(bytes.data(), bytes.size());
    EXPECT_TRUE(r.ok()) << r.error;
    return r.file;
}

// Goes the whole way through the writer and the reader, so the comparison sees what a file would
// give it. The edit runs before WriteSor, so the file is written from the edited values.
sor::File Measure(const Fibre &fibre, std::int64_t points = 2000,
                  const std::function<void(velunit::SorMeasurement &)> &edit = {}) {
    velunit::SorMeasurement m = velunit::SyntheticMeasurement(fibre, points);
    if (edit) {
        edit(m);
    }
    return Read(velunit::WriteSor(m));
}

// The seed is the one thing that differs between two plain fibres: equal seeds give equal fibres,
// other seeds must still compare as unchanged.
Fibre Plain(std::uint32_t seed = 0) {
    Fibre f;
    f.noiseSeed = seed;
    return f;
}

// The default seed differs from Plain's, so a change has to be found through differing noise as
// well.
Fibre With(FibreChange change, std::uint32_t seed = 1) {
    Fibre f = Plain(seed);
    f.changes.push_back(change);
    return f;
}

// The same fibre as another instrument writes it: another group index (every
// time scaled to the same distances) and the trace starting 200 m out.
void AnotherInstrument(velunit::SorMeasurement &m) {
    const double ratio = 1.5 / 1.468;
    const auto scaled = [ratio](auto &time) {
        time = static_cast<std::remove_reference_t<decltype(time)>>(std::llround(time * ratio));
    };
    m.groupIndex = 150000;
    for (velunit::SorEvent &e : m.events) {
        scaled(e.time);
        for (std::int32_t &marker : e.markers) {
            scaled(marker);
        }
    }
    scaled(m.dataSpacing);
    scaled(m.range);
    constexpr int kDropped = 40; // 5 m apart
    m.points.erase(m.points.begin(), m.points.begin() + kDropped);
    m.acquisitionOffset = static_cast<std::int32_t>(std::llround(m.dataSpacing / 1e4 * kDropped));
}

// The flags default to false and the test compares them in every row, so a new, vanished or
// moved-end change must come with both flags down.
struct Expected {
    sor::ChangeKind kind;
    double km;
    bool lossChanged = false;
    bool reflectanceChanged = false;
};

struct Case {
    const char *name;
    std::function<sor::File()> reference;
    std::function<sor::File()> current;
    std::vector<Expected> changes;
    // Where the deviation first exceeds its threshold; NaN: nowhere.
    double firstDeviationKm;
    // The warning that says the comparison is weak (nullptr: none).
    const char *warning = nullptr;
    // The levels differ along all the fibre (another wavelength's
    // attenuation): the offset and the first deviation are not pinned.
    bool levelsDiffer = false;
};

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

std::vector<Case> Cases() {
    // The plain fibre: 24 events from 0.25 km every 0.35 km, the end at 8.3 km.
    return {
        {"identical", [] { return Measure(Plain()); }, [] { return Measure(Plain()); }, {}, kNone},
        {"noise only",
         [] { return Measure(Plain(0)); },
         [] { return Measure(Plain(5)); },
         {},
         kNone},
        {"another sample spacing",
         [] { return Measure(Plain()); },
         [] { return Measure(Plain(2), 4000); }, // 2.5 m against 5 m
         {},
         kNone},
        {"a break",
         [] { return Measure(Plain()); },
         [] {
             Fibre f = Plain(3);
             f.breakKm = 3.42;
             return Measure(f);
         },
         {{sor::ChangeKind::EndMoved, 3.42}},
         3.42},
        {"a break, written by another instrument",
         [] { return Measure(Plain()); },
         [] {
             Fibre f = Plain(3);
             f.breakKm = 3.42;
             return Measure(f, 2000, AnotherInstrument);
         },
         {{sor::ChangeKind::EndMoved, 3.42}},
         3.42},
        {"a new splice loss",
         [] { return Measure(Plain()); },
         [] {
             return Measure(With({Kind::Splice, 2.05, 0.35, 0}));
         },
         {{sor::ChangeKind::New, 2.05}},
         2.05},
        {"a bend, the launch level 1.5 dB higher",
         [] { return Measure(Plain()); },
         [] {
             return Measure(With({Kind::Bend, 5.3, 0.8, 0}), 2000, [](velunit::SorMeasurement &m) {
                 for (std::uint16_t &p : m.points) {
                     p = static_cast<std::uint16_t>(p > 1500 ? p - 1500 : 0);
                 }
             });
         },
         {{sor::ChangeKind::New, 5.3}},
         5.3},
        {"a connector worse by 0.5 dB",
         [] { return Measure(Plain()); },
         [] {
             return Measure(With({Kind::Connector, 1.3, 0.761, -49.5}));
         }, // was 0.261
         {{sor::ChangeKind::Changed, 1.3, true, false}},
         1.3},
        {"a reflectance change",
         [] { return Measure(Plain()); },
         [] {
             return Measure(With({Kind::Connector, 2.35, 0.187, -40.0}));
         }, // was -54.0
         {{sor::ChangeKind::Changed, 2.35, false, true}},
         kNone},
        {"a vanished event (a splice made again)",
         [] {
             return Measure(With({Kind::Splice, 4.62, 0.4, 0}, 0));
         },
         [] { return Measure(Plain(4)); },
         {{sor::ChangeKind::Vanished, 4.62}},
         4.62},
        {"different wavelengths",
         [] { return Measure(Plain()); },
         [] {
             Fibre f = Plain(6);
             f.wavelengthNm = 1310;
             return Measure(f);
         },
         {},
         kNone,
         "different wavelengths",
         true},
        {"different pulse widths",
         [] { return Measure(Plain()); },
         [] {
             return Measure(Plain(7), 2000, [](velunit::SorMeasurement &m) { m.pulseWidth = 300; });
         },
         {},
         kNone,
         "different pulse widths"},
        {"different ranges",
         [] { return Measure(Plain()); },
         [] { return Measure(Plain(8), 2000, [](velunit::SorMeasurement &m) { m.range /= 2; }); },
         {},
         kNone,
         "different ranges"},
    };
}

// GoogleTest finds this by argument-dependent lookup; without it a failure would print the raw
// bytes of the struct.
void PrintTo(const Case &c, std::ostream *out) {
    *out << c.name;
}

class CompareTable : public ::testing::TestWithParam<Case> {};

TEST_P(CompareTable, FindsWhatChangedWhereItIs) {
    const Case &t = GetParam();
    const sor::File reference = t.reference();
    const sor::File current = t.current();
    const sor::Comparison c = sor::Compare(reference, current);
    ASSERT_TRUE(c.ok) << c.error;
    const double spacing =
        std::max(sor::PointSpacingKm(*reference.fixed), sor::PointSpacingKm(*current.fixed));

    ASSERT_EQ(c.changes.size(), t.changes.size());
    for (std::size_t i = 0; i < t.changes.size(); ++i) {
        const sor::Change &got = c.changes[i];
        const Expected &want = t.changes[i];
        EXPECT_EQ(got.number, static_cast<int>(i + 1));
        EXPECT_EQ(got.kind, want.kind) << sor::ChangeName(got.kind);
        EXPECT_NEAR(got.km, want.km, spacing);
        EXPECT_EQ(got.lossChanged, want.lossChanged);
        EXPECT_EQ(got.reflectanceChanged, want.reflectanceChanged);
    }
    if (std::isnan(t.firstDeviationKm)) {
        if (!t.levelsDiffer) {
            EXPECT_TRUE(std::isnan(c.firstDeviationKm)) << c.firstDeviationKm;
        }
    } else {
        EXPECT_NEAR(c.firstDeviationKm, t.firstDeviationKm, spacing);
    }
    // A level that differs overall is taken out by the offset, not left as a
    // deviation: the launch level of the bend's case is 1.5 dB up.
    if (!t.levelsDiffer) {
        EXPECT_NEAR(c.offsetDb, std::string(t.name).find("1.5 dB") != std::string::npos ? -1.5 : 0,
                    0.02);
    }
    if (t.warning != nullptr) {
        ASSERT_EQ(c.warnings.size(), 1u);
        EXPECT_NE(c.warnings[0].find(t.warning), std::string::npos) << c.warnings[0];
    } else {
        EXPECT_TRUE(c.warnings.empty()) << c.warnings[0];
    }
    EXPECT_EQ(c.changed(), !t.changes.empty() || t.levelsDiffer) << t.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, CompareTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             // GoogleTest wants letters and digits in these names, so "a break"
                             // becomes "abreak". Row names must stay distinct after the other
                             // characters are dropped.
                             std::string name;
                             for (const char *p = info.param.name; *p != '\0'; ++p) {
                                 if (std::isalnum(static_cast<unsigned char>(*p))) {
                                     name += *p;
                                 }
                             }
                             return name;
                         });

TEST(Compare, ABreakTellsWhereTheFibreNowEndsAndCountsTheEventsPastIt) {
    Fibre broken = Plain(1);
    broken.breakKm = 3.42;
    const sor::Comparison c = sor::Compare(Measure(Plain()), Measure(broken));
    ASSERT_TRUE(c.ok);
    EXPECT_TRUE(c.endMoved);
    // Both ends are held to 1 m, tighter than the 5 m between samples.
    EXPECT_NEAR(c.currentEndKm, 3.42, 1e-3);
    EXPECT_NEAR(c.referenceEndKm, 8.3, 1e-3);
    // Own events at 3.75, 4.10, ... 7.95 km: 13 of them lie past the break.
    EXPECT_EQ(c.pastCurrentEnd, 13);
    EXPECT_TRUE(c.lossChanged);
    // The loss up to the break is smaller than the loss of the whole fibre, so a broken fibre
    // shows a lower total, not a higher one.
    EXPECT_LT(c.currentLossDb, c.referenceLossDb - 3);
}

TEST(Compare, TheThresholdsAreOptions) {
    const sor::File reference = Measure(Plain());
    const sor::File current = Measure(With({Kind::Connector, 1.3, 0.561, -49.5})); // +0.3 dB
    EXPECT_EQ(sor::Compare(reference, current).changes.size(), 1u);
    sor::CompareOptions lenient;
    // Both thresholds go up to 0.5 dB, because the extra 0.3 dB appears twice: in the connector's
    // loss and as a step in the trace.
    lenient.lossThresholdDb = 0.5;
    lenient.deviationThresholdDb = 0.5;
    const sor::Comparison c = sor::Compare(reference, current, lenient);
    EXPECT_TRUE(c.changes.empty());
    EXPECT_FALSE(c.changed());
    // An event placed 5 m further by the current file's analysis is the same
    // event within the default tolerance (15 m here), two events within 2 m.
    const sor::File moved = Measure(Plain(), 2000, [](velunit::SorMeasurement &m) {
        // Event 5 lies at 0.25 + 5 x 0.35 = 2.00 km and moves to 2.005 km. The trace points stay
        // as they were, so the event table alone differs.
        m.events[5].time += 245; // 5.0 m of fibre of group index 1.468
    });
    EXPECT_TRUE(sor::Compare(reference, moved).changes.empty());
    sor::CompareOptions tight;
    tight.toleranceKm = 0.002;
    const sor::Comparison c2 = sor::Compare(reference, moved, tight);
    // Under a 2 m tolerance the pair no longer matches and the one event is told twice, ordered by
    // distance: vanished at 2.000 km, new at 2.005 km.
    ASSERT_EQ(c2.changes.size(), 2u);
    EXPECT_EQ(c2.changes[0].kind, sor::ChangeKind::Vanished);
    EXPECT_EQ(c2.changes[1].kind, sor::ChangeKind::New);
    EXPECT_NEAR(c2.changes[1].km - c2.changes[0].km, 0.005, 1e-4);
}

// Files of other instruments: blocks of their own, checksums that do not
// match, version-1 files without the optional fields. Each compared with
// itself shows no change.
TEST(Compare, AnyReadableFileAgainstItselfShowsNoChange) {
    std::vector<std::pair<std::string, velunit::Bytes>> files;
    velunit::SorMeasurement m = velunit::SyntheticMeasurement(Plain(), 500);
    m.extraBlocks.push_back({"LabNotes", 300, velunit::Bytes(37, 0xEE)});
    files.push_back({"other blocks", velunit::WriteSor(m)});
    velunit::Bytes bad = velunit::MeasurementFile(Plain(), 800);
    // An XOR with a nonzero value is sure to change the byte, whatever the checksum was.
    bad.back() ^= 0x5A; // the stored checksum
    files.push_back({"checksum does not match", bad});
    const sor_test::Bytes one = sor_test::VersionOne(sor_test::VersionOneBlocks());
    files.push_back({"version 1", velunit::Bytes(one.begin(), one.end())});
    files.push_back({"one event", velunit::MeasurementFile(1, 300)});
    files.push_back({"no points", velunit::MeasurementFile(5, 0)});
    for (const auto &[name, bytes] : files) {
        const sor::File f = Read(bytes);
        const sor::Comparison c = sor::Compare(f, f);
        ASSERT_TRUE(c.ok) << name << ": " << c.error;
        EXPECT_FALSE(c.changed()) << name;
        EXPECT_TRUE(c.changes.empty()) << name;
        // The file without points and the version-1 file may draw a warning, but even they must
        // not count as changed.
        EXPECT_TRUE(c.warnings.empty() || name == "no points" || name == "version 1")
            << name << ": " << c.warnings[0];
    }
    // Confirms that the spoiled file really reads as a mismatch, so the loop above did compare
    // one.
    const sor::File f = Read(bad);
    EXPECT_EQ(f.checksum.state, sor::ChecksumState::DoesNotMatch);
}

} // namespace

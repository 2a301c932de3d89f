// The synthetic measurement: the properties a reader of the unit's answers
// can rely on.
#include "sor_writer.h"
#include "synthetic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace velunit {
namespace {

// A newline at the end of the text adds no empty last line, so the count is that of the rows.
// Empty input gives no lines.
std::vector<std::string> Lines(const Bytes &b) {
    std::vector<std::string> lines;
    std::istringstream in(std::string(b.begin(), b.end()));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(EventTable, HasAHeaderAndOneLinePerEventEndingWithTheFibreEnd) {
    for (int events : {1, 5, 24}) {
        const std::vector<std::string> lines = Lines(EventTable(events));
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(events) + 1);
        EXPECT_EQ(lines[0], "N,TYPE,DIST_KM,LOSS_DB,REFL_DB");
        // Numbers below 10 are padded to two digits, so the prefix is five characters either way:
        // "05,E," for 5 events and "24,E," for 24.
        EXPECT_EQ(lines.back().substr(0, 5),
                  (events < 10 ? "0" : "") + std::to_string(events) + ",E,");
        for (std::size_t i = 1; i < lines.size(); ++i) {
            int n = 0;
            char type = 0;
            double km = 0, loss = 0, refl = 0;
            ASSERT_EQ(
                std::sscanf(lines[i].c_str(), "%d,%c,%lf,%lf,%lf", &n, &type, &km, &loss, &refl), 5)
                << lines[i];
            EXPECT_EQ(n, static_cast<int>(i));
            // Positions count points of 0.5 m, so position 1200 is 0.6 km. The table numbers
            // events from 1 and EventPosition from 0, hence n - 1.
            EXPECT_NEAR(km, static_cast<double>(EventPosition(n - 1)) * 0.0005, 1e-9);
        }
    }
}

TEST(Trace, FallsAlongTheFibreWithPeaksAtReflectiveEventsAndNoisePastTheEnd) {
    constexpr int kEvents = 6;
    EXPECT_EQ(TracePoint(-1, kEvents), 0);
    // Falls between events by the fibre's attenuation: 0.19 dB/km at 1550 nm,
    // 0.057 dB over these 300 m (noise of a few 0.001 dB aside).
    const int fall = TracePoint(560, kEvents) - TracePoint(1160, kEvents);
    // Trace values are thousandths of a dB, larger meaning a stronger signal. The two samples are
    // 600 points of 0.5 m apart, which gives the 300 m.
    EXPECT_NEAR(fall, 57, 8);
    // Event 0 is reflective: a peak as wide as the pulse (20 points), well
    // above both sides.
    const std::int64_t p0 = EventPosition(0);
    EXPECT_GT(TracePoint(p0 + 5, kEvents), TracePoint(p0 - 20, kEvents) + 4000);
    EXPECT_GT(TracePoint(p0 + 5, kEvents), TracePoint(p0 + 40, kEvents) + 4000);
    // Event 1 is not: a step down by its loss (0.187 dB) over the pulse, no peak.
    const std::int64_t p1 = EventPosition(1);
    // One sample lies just before the event and the other just past its 20-point pulse, so the
    // whole step falls between them.
    EXPECT_NEAR(TracePoint(p1 - 2, kEvents) - TracePoint(p1 + 22, kEvents), 187 + 4, 8);
    // Past the end only noise is left, far below the backscatter.
    const std::int64_t end = EventPosition(kEvents - 1);
    // Starting 40 points on leaves out the pulse of the end event itself, which is 20 points wide.
    for (std::int64_t x = end + 40; x < end + 400; ++x) {
        EXPECT_LT(TracePoint(x, kEvents), TracePoint(end - 5, kEvents) - 10000) << x;
    }
}

TEST(Trace, ChangesWithTheFibre) {
    Fibre f;
    f.events = 6;
    const std::int64_t at = 1200; // 0.6 km, between events 1 and 2
    Fibre spliced = f;
    // The splice sits at 0.6 km, which is position 1200, and loses 0.5 dB. Before it the trace
    // must be identical to the last digit; 30 points on, past the pulse, it must lie 500 lower.
    // Both fibres share a noise seed, so a tolerance of 2 is enough.
    spliced.changes.push_back({FibreChange::Kind::Splice, 0.6, 0.5, 0});
    EXPECT_EQ(TracePoint(at - 10, spliced), TracePoint(at - 10, f));
    EXPECT_NEAR(TracePoint(at + 30, f) - TracePoint(at + 30, spliced), 500, 2);
    // A bend loses less at 1310 nm than at 1550 nm.
    Fibre bent = f;
    bent.changes.push_back({FibreChange::Kind::Bend, 0.6, 1.0, 0});
    Fibre bent1310 = bent;
    bent1310.wavelengthNm = 1310;
    const std::vector<SyntheticEvent> e1550 = Events(bent);
    const std::vector<SyntheticEvent> e1310 = Events(bent1310);
    // The bend falls between events 1 and 2 and so takes index 2 in the list; its 1.0 dB is 1000
    // thousandths.
    EXPECT_EQ(e1550[2].lossMilliDb, 1000);
    EXPECT_LT(e1310[2].lossMilliDb, 500);
    // A break ends the fibre there: the events past it are gone.
    Fibre broken = f;
    broken.breakKm = 0.9;
    const std::vector<SyntheticEvent> left = Events(broken);
    // Events 0 and 1 remain, and the break itself becomes the end event, at 0.9 / 0.0005 = 1800.
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left.back().type, 'E');
    EXPECT_EQ(left.back().position, 1800);
    EXPECT_LT(TracePoint(1900, broken), TracePoint(1900, f) - 10000);
    // Another seed is another measurement: other noise, the same fibre.
    Fibre again = f;
    again.noiseSeed = 7;
    EXPECT_EQ(Events(again).size(), Events(f).size());
    int differ = 0;
    for (std::int64_t x = 0; x < 2000; x += 10) {
        // Counts the samples that differ. The bound below keeps each difference within 0.03 dB,
        // and the final check fails if the seed has no effect at all.
        differ += TracePoint(x, again) != TracePoint(x, f);
        EXPECT_NEAR(TracePoint(x, again), TracePoint(x, f), 30) << x;
    }
    EXPECT_GT(differ, 0);
}

// The mean level over [from, to), and the scatter of one point against the
// next there (the noise: the backscatter itself hardly changes in a point).
double MeanLevel(const Fibre &f, std::int64_t from, std::int64_t to) {
    double sum = 0;
    for (std::int64_t x = from; x < to; ++x) {
        sum += TracePoint(x, f);
    }
    return sum / static_cast<double>(to - from);
}

double Scatter(const Fibre &f, std::int64_t from, std::int64_t to) {
    double sum = 0;
    for (std::int64_t x = from; x + 1 < to; ++x) {
        const double d = static_cast<double>(TracePoint(x + 1, f)) - TracePoint(x, f);
        sum += d * d;
    }
    return std::sqrt(sum / static_cast<double>(to - from - 1));
}

TEST(Trace, FallsAsRealFibreDoesAtEachWavelengthItsNoiseGrowingAlongIt) {
    // Between the fibre's first two events (0.25 and 0.60 km), 0.295 km apart
    // from one mean to the other.
    const struct {
        std::uint16_t nm;
        double dbPerKm;
    } bands[] = {{1310, 0.33}, {1383, 0.31}, {1490, 0.21}, {1550, 0.19}, {1625, 0.20}};
    for (const auto &b : bands) {
        Fibre f;
        f.wavelengthNm = b.nm;
        const double fall = (MeanLevel(f, 540, 590) - MeanLevel(f, 1130, 1180)) / 1000.0;
        EXPECT_NEAR(fall / 0.295, b.dbPerKm, 0.01) << b.nm << " nm";
    }
    // The noise shows more as the signal falls towards the noise level: near
    // the end of the 8.3 km fibre several times what it is near the start.
    const Fibre f;
    EXPECT_GT(Scatter(f, 16000, 16500), 3 * Scatter(f, 600, 1100));
}

TEST(Events, FollowTheFibresLengthAndAConnectorMadeOverAnOwnOne) {
    Fibre longer;
    longer.lengthKm = 10;
    const std::vector<SyntheticEvent> l = Events(longer);
    ASSERT_EQ(l.size(), 25u);
    EXPECT_EQ(l.back().type, 'E');
    EXPECT_DOUBLE_EQ(l.back().km, 10.0);
    // Its old end is now a connector on the way.
    EXPECT_EQ(l[23].type, 'R');
    EXPECT_DOUBLE_EQ(l[23].km, 8.3);

    Fibre shorter;
    shorter.lengthKm = 5;
    const std::vector<SyntheticEvent> s = Events(shorter);
    ASSERT_EQ(s.size(), 15u); // 0.25 to 4.80 km, then the end
    EXPECT_DOUBLE_EQ(s.back().km, 5.0);
    EXPECT_EQ(s.back().type, 'E');
    // Past its end (5.2 km: trace point 10400) only noise.
    EXPECT_LT(TracePoint(10400, shorter), TracePoint(10400, Fibre{}) - 10000);

    // A connector where the fibre has one of its own (1.3 km) replaces it.
    Fibre remade;
    remade.changes.push_back({FibreChange::Kind::Connector, 1.3, 0.761, -49.5});
    const std::vector<SyntheticEvent> r = Events(remade);
    ASSERT_EQ(r.size(), Events(Fibre{}).size());
    EXPECT_EQ(r[3].type, 'R');
    EXPECT_DOUBLE_EQ(r[3].km, 1.3);
    EXPECT_EQ(r[3].lossMilliDb, 761);
    EXPECT_EQ(r[3].reflectanceMilliDb, -49500);
}

TEST(Waveform, IsTheTraceAtStartPlusStepBigEndian) {
    const Bytes w = Waveform(10, 4, 5, 24);
    ASSERT_EQ(w.size(), 8u);
    for (int i = 0; i < 4; ++i) {
        // The samples are points 10, 15, 20 and 25, each stored high byte first.
        const std::uint16_t v = TracePoint(10 + 5 * i, 24);
        EXPECT_EQ(w[2 * i], v >> 8);
        EXPECT_EQ(w[2 * i + 1], v & 0xff);
    }
    EXPECT_EQ(Waveform(10, 4, 0, 24), Waveform(10, 4, 1, 24)); // a step below 1 is 1
}

// Low byte first, so C8 00 reads as 200. Using at() makes a file that is too short throw and fail
// the test instead of reading past its end.
unsigned U16(const Bytes &b, std::size_t at) {
    return static_cast<unsigned>(b.at(at) | b.at(at + 1) << 8);
}
std::uint32_t U32(const Bytes &b, std::size_t at) {
    return U16(b, at) | static_cast<std::uint32_t>(U16(b, at + 2)) << 16;
}
// Reads up to the terminating zero, which must lie inside b.
std::string CString(const Bytes &b, std::size_t at) {
    return std::string(reinterpret_cast<const char *>(b.data() + at));
}

TEST(MeasurementFile, IsAVersionTwoFileWhoseMapListsItsBlocksInOrder) {
    const Bytes f = MeasurementFile(3, 50);
    ASSERT_GE(f.size(), 12u);
    EXPECT_EQ(CString(f, 0), "Map");
    EXPECT_EQ(U16(f, 4), 200u);
    const std::uint32_t mapSize = U32(f, 6);
    const unsigned count = U16(f, 10);
    // The count includes the map itself, so six entries follow and the loop starts at 1.
    ASSERT_EQ(count, 7u);
    std::size_t entry = 12;
    // The map is the first block, so the next one starts where the map ends. From here entry walks
    // the list while block walks the contents, and both must end exactly on their limits.
    std::size_t block = mapSize;
    std::vector<std::string> names;
    for (unsigned i = 1; i < count; ++i) {
        const std::string name = CString(f, entry);
        names.push_back(name);
        // An entry is the name with its zero, a two-byte version and a four-byte size. "GenParams"
        // takes 10 + 6 = 16 bytes, so the second entry starts at 28; the six entries take 90 bytes
        // and end at 102.
        entry += name.size() + 1;
        EXPECT_EQ(U16(f, entry), 200u) << name;
        const std::uint32_t size = U32(f, entry + 2);
        entry += 6;
        // Each block starts with its own name.
        EXPECT_EQ(CString(f, block), name);
        block += size;
    }
    EXPECT_EQ(entry, mapSize);
    EXPECT_EQ(block, f.size());
    EXPECT_EQ(names, (std::vector<std::string>{"GenParams", "SupParams", "FxdParams", "KeyEvents",
                                               "DataPts", "Cksum"}));
}

TEST(MeasurementFile, EndsWithTheChecksumOfEverythingBeforeIt) {
    const Bytes f = MeasurementFile(5, 120);
    // The last block is eight bytes: the name with its zero takes six and the sum two. The sum
    // covers the block's name as well.
    EXPECT_EQ(CString(f, f.size() - 8), "Cksum");
    EXPECT_EQ(U16(f, f.size() - 2), SorCrc16(f.data(), f.size() - 2));
    const std::string check = "123456789";
    // The well-known check value of CRC-16/CCITT-FALSE. It ties the function to the standard; the
    // comparison above would also pass if writer and test shared a wrong sum.
    EXPECT_EQ(SorCrc16(reinterpret_cast<const std::uint8_t *>(check.data()), check.size()), 0x29B1);
}

TEST(MeasurementFile, HoldsTheTraceSampledAtItsStepAndTheEventTable) {
    const SorMeasurement m = SyntheticMeasurement(4, 300);
    const std::int64_t step = MeasurementStep(4, 300);
    ASSERT_EQ(m.points.size(), 300u);
    const Bytes w = Waveform(0, 300, step, 4);
    for (std::size_t i = 0; i < m.points.size(); ++i) {
        // The file stores the trace inverted, so a stronger signal is a smaller number: 60000 on
        // the line becomes 5535 in the file.
        ASSERT_EQ(m.points[i], 65535 - (w[2 * i] << 8 | w[2 * i + 1])) << i;
    }
    const std::vector<SyntheticEvent> table = Events(4);
    ASSERT_EQ(m.events.size(), table.size());
    // Times count units of 0.1 ns, each about 0.00002 km of fibre, so rounding to a whole unit
    // stays well within the tolerance below. An event at 0.6 km has a time of about 29380.
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(m.events[i].loss, table[i].lossMilliDb);
        EXPECT_EQ(m.events[i].reflectance, table[i].reflectanceMilliDb);
        EXPECT_EQ(m.events[i].code[0], table[i].type == 'N' ? '0' : '1');
        EXPECT_EQ(m.events[i].code[1], table[i].type == 'E' ? 'E' : 'F');
        // time x 1e-4 x c / 1.468 is the event's distance.
        EXPECT_NEAR(m.events[i].time * 1e-4 * 0.299792458 / 1.468, table[i].km, 1e-4);
    }
    // Carries the checks on the structure over to the file itself, byte for byte.
    EXPECT_EQ(WriteSor(m), MeasurementFile(4, 300));
}

struct StepCase {
    int events;
    std::int64_t points;
};

class Step : public ::testing::TestWithParam<StepCase> {};

TEST_P(Step, CoversTheFibreAndPutsTheEventsOnSamples) {
    const auto [events, points] = GetParam();
    const std::int64_t step = MeasurementStep(events, points);
    ASSERT_GE(step, 1);
    // The samples must reach past the last event, or the fibre's end would be missing from the
    // measurement.
    EXPECT_GT(step * points, EventPosition(events - 1));
    // With 24 events on 7 points the last event lies past position 1200, so the step must exceed
    // 171 and is then a multiple of 100. Up to 100, the step has to divide each event's position.
    if (step > 100) {
        EXPECT_EQ(step % 100, 0);
        return; // too few points for every event to fall on one
    }
    for (int k = 0; k < events; ++k) {
        EXPECT_EQ(EventPosition(k) % step, 0) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Synthetic, Step,
                         ::testing::Values(StepCase{1, 2000}, StepCase{24, 2000}, StepCase{3, 50},
                                           StepCase{24, 7}, StepCase{999, 1000},
                                           StepCase{2, 100000}),
                         [](const ::testing::TestParamInfo<StepCase> &info) {
                             // GoogleTest allows only letters, digits and underscores here and
                             // needs distinct names, as in "24Events7Points".
                             return std::to_string(info.param.events) + "Events" +
                                    std::to_string(info.param.points) + "Points";
                         });

} // namespace
} // namespace velunit

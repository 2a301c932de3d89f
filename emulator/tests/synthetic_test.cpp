// The synthetic measurement: the properties a reader of the unit's answers
// can rely on.
#include "synthetic.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace velunit {
namespace {

// Splits the table at its LFs. The closing LF adds no empty line, so a table of 5 events comes
// back as 6 lines, header first.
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
        // Must be an ASSERT: the checks below index lines[0] and lines.back(), which need a
        // non-empty vector.
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(events) + 1);
        EXPECT_EQ(lines[0], "N,TYPE,DIST_KM,LOSS_DB,REFL_DB");
        // Numbers are padded to two digits, so five characters hold number and type either way:
        // "05,E," for 5 events, "24,E," for 24.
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
            // The table counts events from 1, EventPosition from 0. A trace point is 0.0005 km, so
            // an event at point 500 must read 0.250. The tight tolerance works because positions
            // at multiples of 100 points are multiples of 0.05 km, which three decimals hold
            // exactly.
            EXPECT_NEAR(km, static_cast<double>(EventPosition(n - 1)) * 0.0005, 1e-9);
        }
    }
}

TEST(Trace, FallsAlongTheFibreWithPeaksAtReflectiveEventsAndAFloorPastTheEnd) {
    constexpr int kEvents = 6;
    EXPECT_EQ(TracePoint(-1, kEvents), 0);
    // Falls between events.
    EXPECT_GT(TracePoint(100, kEvents), TracePoint(400, kEvents));
    // Event 0 is reflective: a peak well above both sides.
    const std::int64_t p0 = EventPosition(0);
    // 4000 levels are 4 dB, and 20 points are 10 m of fibre. The sum is an int, so it cannot wrap
    // at 65535.
    EXPECT_GT(TracePoint(p0, kEvents), TracePoint(p0 - 20, kEvents) + 4000);
    EXPECT_GT(TracePoint(p0, kEvents), TracePoint(p0 + 20, kEvents) + 4000);
    // Event 1 is not: a step down, no peak.
    const std::int64_t p1 = EventPosition(1);
    EXPECT_LT(TracePoint(p1 + 5, kEvents), TracePoint(p1 - 5, kEvents));
    // Past the end only the floor is left.
    const std::int64_t end = EventPosition(kEvents - 1);
    // Noise differs from point to point, so 190 points are checked, not one; the limit is 2 dB
    // above the bottom of the scale.
    for (std::int64_t x = end + 10; x < end + 200; ++x) {
        EXPECT_LT(TracePoint(x, kEvents), 2000) << x;
    }
}

TEST(Waveform, IsTheTraceAtStartPlusStepBigEndian) {
    const Bytes w = Waveform(10, 4, 5, 24);
    ASSERT_EQ(w.size(), 8u);
    for (int i = 0; i < 4; ++i) {
        // The samples are points 10, 15, 20 and 25; a level of 0x1234 would be sent as 0x12, 0x34.
        const std::uint16_t v = TracePoint(10 + 5 * i, 24);
        EXPECT_EQ(w[2 * i], v >> 8);
        EXPECT_EQ(w[2 * i + 1], v & 0xff);
    }
    EXPECT_EQ(Waveform(10, 4, 0, 24), Waveform(10, 4, 1, 24)); // a step below 1 is 1
}

TEST(MeasurementFile, StartsWithItsHeaderAndHoldsTraceAndTable) {
    const Bytes f = MeasurementFile(3, 50);
    ASSERT_GE(f.size(), 20u);
    EXPECT_EQ(std::string(f.begin(), f.begin() + 12), "VELUNIT-MEAS");
    EXPECT_EQ(f[13], 1);  // version
    EXPECT_EQ(f[15], 3);  // events
    EXPECT_EQ(f[19], 50); // points
    const Bytes trace = Waveform(0, 50, 1, 3);
    const Bytes table = EventTable(3);
    ASSERT_EQ(f.size(), 20 + trace.size() + table.size());
    EXPECT_TRUE(std::equal(trace.begin(), trace.end(), f.begin() + 20));
    EXPECT_TRUE(std::equal(table.begin(), table.end(), f.begin() + 20 + 100));
}

} // namespace
} // namespace velunit

// velctl's views of a measurement file: the summary and event table, the
// JSON, and the picture's ticks and trace.
#include "sor_diff.h"
#include "sor_view.h"
#include "svg_plot.h"

#include "synthetic.h"
#include "version_one.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace velctl {
namespace {

// A file that fails to parse is reported with the reader's error text, but the check does not stop
// the test: a fatal assertion needs a function returning void, and this one returns the file. The
// caller goes on with whatever the reader left in r.file, so further failures may follow the
// first.
sor::File Read(const velunit::Bytes &bytes) {
    const sor::ReadResult r = sor::Read(bytes.data(), bytes.size());
    EXPECT_TRUE(r.ok()) << r.error;
    return r.file;
}

// Only text ended by a newline counts as a line: "a\n\nb" gives "a" and "", and the "b" is
// dropped. Empty lines keep their place, which the comparisons by index rely on.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

TEST(SorSummary, ShowsTheSettingsAndOneRowPerEvent) {
    const std::string text = SorSummary(Read(velunit::MeasurementFile(5, 400)), "m.sor");
    const std::vector<std::string> lines = Lines(text);
    ASSERT_FALSE(lines.empty());
    // A search backwards from position 0 can match only at the start, so this tests for a prefix.
    // The rest of the line is left open.
    EXPECT_EQ(lines[0].rfind("m.sor: SR-4731 version 2 (revision 2.00), ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("checksum matches"), std::string::npos);
    for (const char *want :
         {"  Supplier      vellink ", "OTDR       velunit (serial VU-0001)",
          "  Cable ID      CABLE-01 ", "Fibre ID   FIBRE-5 (G.652)", "  Wavelength    1550.0 nm ",
          "Pulse      100 ns", "  Points        400 at 5.000 m ", "Averages   12000 (30.0 s)",
          "  Date          2026-01-01 00:00:00 UTC"}) {
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    }
    // The event table: a heading and the unit's five events.
    std::vector<std::string> rows;
    for (const std::string &line : lines) {
        // The whole line must match: at least two spaces, a number, distance, loss, then a
        // reflectance that is negative or a lone dash, then the kind. The heading and the settings
        // start with a word and so drop out.
        if (std::regex_match(line,
                             std::regex("  +[0-9]+  +[0-9.]+  +-?[0-9.]+  +(-|-[0-9.]+)  .*"))) {
            rows.push_back(line);
        }
    }
    // Stops the test here on a wrong count, because the rows are indexed up to 4 below.
    ASSERT_EQ(rows.size(), 5u) << text;
    EXPECT_EQ(rows[0], "      1          0.250      0.150             -45.0  reflective");
    EXPECT_EQ(rows[1], "      2          0.600      0.187                 -  non-reflective");
    EXPECT_EQ(rows[4],
              "      5          1.650      0.298             -51.0  end of fibre, reflective");
}

TEST(SorSummary, LaysOutFieldsOfAnyLength) {
    velunit::SorMeasurement m = velunit::SyntheticMeasurement(3, 100);
    m.module = "OTDR MODULE 1550/1625 nm SINGLE-MODE WITH FILTERED PORT";
    m.moduleSerial = "SN-2026-000004711-A";
    m.otdrSerial = "  \t "; // padding only: no serial
    m.cableId = std::string(300, 'C');
    const std::string text = SorSummary(Read(velunit::WriteSor(m)), "long.sor");
    // A serial of blanks printed as it is would put a second space after "(serial". The module's
    // real serial starts with a letter, so it does not trip this.
    EXPECT_EQ(text.find("(serial  "), std::string::npos) << text;
    EXPECT_NE(text.find("OTDR       velunit\n"), std::string::npos) << text;
    EXPECT_NE(text.find(m.cableId), std::string::npos); // not cut short
    // Every second pair starts in one column, whatever the first values'
    // lengths: a value too long for its column takes its line.
    std::size_t column = std::string::npos;
    for (const std::string &line : Lines(text)) {
        // The two spaces after each label matter: the module's own name begins with "OTDR MODULE",
        // and a search for "OTDR" with one space would take that value for a label.
        for (const char *label : {"OTDR  ", "Software  ", "Fibre ID  ", "Pulse  ", "Index  "}) {
            const std::size_t at = line.find(label);
            if (at == std::string::npos) {
                continue;
            }
            // The first label found sets the column, and the others are held to it, so the test
            // does not fix the column's number.
            if (column == std::string::npos) {
                column = at;
            }
            EXPECT_EQ(at, column) << line << "\n" << text;
        }
    }
    // Without a single label found, the loop above would have compared nothing and passed.
    EXPECT_NE(column, std::string::npos);
    EXPECT_NE(text.find("  Module        " + m.module + " (serial " + m.moduleSerial + ")\n"),
              std::string::npos)
        << text;
}

TEST(SorSummary, OfAVersionOneFileLeavesOutWhatThatVersionDoesNotHold) {
    const sor_test::Bytes bytes = sor_test::VersionOne(sor_test::VersionOneBlocks());
    const std::string text = SorSummary(Read(bytes), "old.sor");
    // The entries that end in a newline show what is absent: no fibre type in brackets after "F7"
    // and no averaging time after "600", both of which the version 2 summary prints.
    for (const char *want :
         {"old.sor: SR-4731 version 1 (revision 1.00), ", "checksum matches", "Fibre ID   F7\n",
          "Wavelength    1310.0 nm ", "Pulse      30 ns", "Averages   600\n",
          "  Other blocks: Vendor1 (5 bytes)\n",
          "      2          1.839     -0.080                 -  end of fibre, non-reflective"}) {
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    }
}

TEST(SorSummary, NamesForeignBlocksAndNotes) {
    velunit::SorMeasurement m = velunit::SyntheticMeasurement(2, 50);
    // The summary counts the whole block as stored: 7 bytes of content, 8 letters of name and the
    // name's closing zero make the 16 expected below.
    m.extraBlocks.push_back({"LabNotes", 200, velunit::Bytes(7, 1)});
    sor::File file = Read(velunit::WriteSor(m));
    // Added by hand after reading, so the test needs no file that makes the reader write a note.
    file.notes.push_back("something odd");
    const std::string text = SorSummary(file, "x.sor");
    EXPECT_NE(text.find("  Other blocks: LabNotes (16 bytes)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  note: something odd\n"), std::string::npos) << text;
}

TEST(SorJson, EscapesStringsAndGivesEveryPoint) {
    velunit::SorMeasurement m = velunit::SyntheticMeasurement(2, 30);
    m.comment = "say \"hi\"\\\x01";
    const std::string json = SorJson(Read(velunit::WriteSor(m)), "a.sor");
    EXPECT_NE(json.find("\"comment\":\"say \\\"hi\\\"\\\\\\u0001\""), std::string::npos) << json;
    const std::size_t points = json.find("\"points\":[");
    ASSERT_NE(points, std::string::npos);
    // The first closing bracket ends the list only as long as the points hold no arrays of their
    // own.
    const std::size_t end = json.find(']', points);
    const std::string list = json.substr(points, end - points);
    // 30 points of one number each are parted by 29 commas; a trailing comma or a lost point would
    // change the count.
    EXPECT_EQ(std::count(list.begin(), list.end(), ','), 29);
    EXPECT_NE(json.find("\"distanceKm\":0.250004"), std::string::npos) << json;
    EXPECT_NE(json.find("\"checksum\":{\"state\":\"matches\""), std::string::npos);
    EXPECT_EQ(json.back(), '\n');
}

// The count wanted is a guide and not a promise: 10 wanted over 0 to 10 gives 11 ticks, and 8
// wanted over -66.5 to 2.1 gives 7.
struct TickCase {
    double lo, hi;
    int wanted;
    std::vector<double> ticks;
};

class PlotTicks : public ::testing::TestWithParam<TickCase> {};

TEST_P(PlotTicks, AreRoundAndCoverTheRange) {
    const std::vector<double> got = Ticks(GetParam().lo, GetParam().hi, GetParam().wanted);
    ASSERT_EQ(got.size(), GetParam().ticks.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Compared with a tolerance, since multiples of a step such as 0.2 have no exact binary
        // value.
        EXPECT_NEAR(got[i], GetParam().ticks[i], 1e-9) << i;
    }
}

// Ticks are multiples of a round step that lie inside the range. For -66.5 to 2.1 an even split
// into 8 would be 8.575; the step expected is 10, from -60 up to 0. A range of no width, 1 to 1,
// has no ticks.
INSTANTIATE_TEST_SUITE_P(
    Plot, PlotTicks,
    ::testing::Values(TickCase{0, 10, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
                      TickCase{-66.5, 2.1, 8, {-60, -50, -40, -30, -20, -10, 0}},
                      TickCase{0, 0.9, 5, {0, 0.2, 0.4, 0.6, 0.8}}, TickCase{1, 1, 5, {}}));

// The "x,y" pairs of the picture's polyline.
std::vector<std::pair<double, double>> Polyline(const std::string &svg) {
    std::vector<std::pair<double, double>> points;
    const std::size_t at = svg.find("<polyline");
    // No polyline gives an empty list, not a failure; the caller's checks on the size decide.
    if (at == std::string::npos) {
        return points;
    }
    // The search starts at the polyline, so another element's attribute is not taken. The 8 skips
    // the characters of points=" up to the first number.
    const std::size_t from = svg.find("points=\"", at) + 8;
    const std::string list = svg.substr(from, svg.find('"', from) - from);
    std::istringstream in(list);
    for (std::string pair; in >> pair;) {
        const std::size_t comma = pair.find(',');
        points.push_back({std::stod(pair.substr(0, comma)), std::stod(pair.substr(comma + 1))});
    }
    return points;
}

TEST(PlotSvg, KeepsANarrowPeakAmongManyPointsAndNumbersTheEvents) {
    Plot plot;
    // The level falls steadily from -5 to about -35 dB over 10 km, except for one sample at 6.1234
    // km, where -1 replaces about -23.4. Thinning that took every n-th point, or an average, could
    // lose it.
    for (int i = 0; i < 100000; ++i) {
        plot.km.push_back(i * 0.0001);
        plot.db.push_back(i == 61234 ? -1.0 : -5.0 - i * 0.0003);
    }
    plot.events = {{1, 2.5, false}, {2, 6.1234, true}};
    const std::string svg = PlotSvg(plot);
    const auto points = Polyline(svg);
    // At most two points per column of the plot.
    EXPECT_LE(points.size(), 2u * 900u);
    // The lower bound keeps the upper one from being met by a trace thinned to almost nothing.
    EXPECT_GE(points.size(), 800u);
    // The peak is the highest point drawn (smallest y).
    double top = 1e9;
    for (const auto &p : points) {
        top = std::min(top, p.second);
    }
    // The peak is 4 dB above this first point, about 44 pixels at the scale given below, so the
    // limit of 40 leaves a little slack.
    const double startY = points.front().second; // -5 dB at the start
    // 4 dB of about 37 on 404 pixels.
    EXPECT_LT(top, startY - 40) << "the 4 dB peak must stand out";
    for (const char *label :
         {">1</text>", ">2</text>", ">distance (km)</text>", ">level (dB)</text>"}) {
        EXPECT_NE(svg.find(label), std::string::npos) << label;
    }
}

TEST(PlotSvg, AnEmptyTraceSaysSo) {
    Plot plot;
    // The title holds characters that markup reserves; written unescaped, they would break the
    // picture's XML. It must appear even when there is no trace to draw.
    plot.title = "a <title> & more";
    const std::string svg = PlotSvg(plot);
    EXPECT_NE(svg.find("no trace points"), std::string::npos);
    EXPECT_NE(svg.find("a &lt;title&gt; &amp; more"), std::string::npos);
    EXPECT_EQ(svg.find("<polyline"), std::string::npos);
}

TEST(PlotOfWave, PlacesPointsByTheirTracePositions) {
    // Start, count and step in trace points, at 0.5 m per point: the first lies at 100 * 0.5 = 50
    // m, the third at (100 + 2 * 10) * 0.5 = 60 m.
    const std::int32_t args[3] = {100, 3, 10};
    // Two bytes per point, high byte first, in thousandths of a dB below 65535. Only the last
    // point tells the byte order: 0x3A98 is 15000, giving -50.535 dB, while the other two read the
    // same either way.
    const std::vector<std::uint8_t> answer = {0xFF, 0xFF, 0x00, 0x00, 0x3A, 0x98};
    const Plot plot = PlotOfWave(answer, args, 0.5);
    ASSERT_EQ(plot.km.size(), 3u);
    EXPECT_DOUBLE_EQ(plot.km[0], 0.05);
    EXPECT_DOUBLE_EQ(plot.km[2], 0.06);
    EXPECT_DOUBLE_EQ(plot.db[0], 0.0);
    EXPECT_DOUBLE_EQ(plot.db[1], -65.535);
    EXPECT_DOUBLE_EQ(plot.db[2], (15000 - 65535) / 1000.0);
}

// The comparison in words: the break's table row and the lines under it, and
// a file against itself, which says there is nothing.
TEST(SorDiffText, TellsWhatChangedAndWhereOrThatNothingDid) {
    const sor::File reference = Read(velunit::MeasurementFile(velunit::Fibre{}, 2000));
    velunit::Fibre broken;
    broken.breakKm = 3.42;
    // Another seed gives the two traces different noise, so the comparison has to find the break
    // among small differences everywhere.
    broken.noiseSeed = 2;
    const sor::File current = Read(velunit::MeasurementFile(broken, 2000));
    const std::vector<std::string> lines =
        Lines(DiffText(sor::Compare(reference, current), "ref.sor", "cur.sor"));
    // A line ending in '*': its start only (the alignment's figures come from
    // the noise).
    const std::vector<std::string> want = {
        "Reference  ref.sor  1550.0 nm, 100 ns, range 10.000 km, 2000 points at 5.000 m",
        "Current    cur.sor  1550.0 nm, 100 ns, range 10.000 km, 2000 points at 5.000 m",
        "Levels aligned by *",
        "",
        "  #  Change     Distance (km)  Loss (dB)  Reference  Reflectance (dB)  Reference  Kind",
        "  1  fibre end          3.420          -          -             -32.0      -48.0  end of "
        "fibre, reflective",
        "",
        "  Fibre ends at 3.420 km, reference 8.300 km: moved 4.880 km nearer; 13 reference "
        "events past the end not compared",
    };
    // More lines must follow the expected ones, as the deviation and the closing count are checked
    // apart; it also keeps the indexing below in range.
    ASSERT_GT(lines.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        // The empty check comes first because back() on an empty string is undefined.
        if (!want[i].empty() && want[i].back() == '*') {
            EXPECT_EQ(lines[i].rfind(want[i].substr(0, want[i].size() - 1), 0), 0u) << lines[i];
        } else {
            EXPECT_EQ(lines[i], want[i]) << i;
        }
    }
    // The break counts as one change; the 13 events lost behind it add nothing.
    EXPECT_EQ(lines.back(), "1 change beyond the thresholds");
    bool firstDeviation = false;
    for (const std::string &line : lines) {
        // Once set, the flag stays set, so the line may stand anywhere. The figures after "(change
        // 1): " are not compared.
        firstDeviation = firstDeviation ||
                         line.rfind("  The traces first deviate by more than 0.30 dB at 3.420 km "
                                    "(change 1): ",
                                    0) == 0;
    }
    EXPECT_TRUE(firstDeviation);

    const std::string same = DiffText(sor::Compare(reference, reference), "ref.sor", "ref.sor");
    // The newlines at both ends pin whole lines: the fibre end line, for one, must stop after the
    // reference distance, with no "moved" part.
    for (const char *line :
         {"\n  No event changed.\n", "\n  Fibre ends at 8.300 km, reference 8.300 km\n",
          "\n  The traces deviate by no more than 0.30 dB\n",
          "\nNo change beyond the thresholds\n"}) {
        EXPECT_NE(same.find(line), std::string::npos) << line << same;
    }
}

} // namespace
} // namespace velctl

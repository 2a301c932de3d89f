// The trace picture. See svg_plot.h.
#include "svg_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

namespace velctl {

namespace {

// Builds SVG pictures as strings, in two stages. PlotOfFile and PlotOfWave reduce a measurement
// file or a waveform answer to a Plot of points, titles and events, which PlotSvg draws; DiffSvg
// draws a comparison that its caller has already filled in. Both drawing functions fit the axes to
// the data first, then map km and dB to picture coordinates through small lambdas, and append
// elements to one string. Later elements lie on top of earlier ones, so the order of the appends
// matters. No state is kept between calls.
constexpr double kWidth = 960;
constexpr double kHeight = 540;
// Margins around the plot area, which hold the titles, tick labels and event numbers. PlotSvg's
// area is thus 960 - 72 - 24 = 864 wide and 540 - 78 - 58 = 404 high.
constexpr double kLeft = 72;
constexpr double kRight = 24;
constexpr double kTop = 78;
constexpr double kBottom = 58;

// Coordinates get one decimal, a tenth of a unit, which keeps long point lists short. snprintf
// cuts the text to the buffer instead of overrunning it.
std::string Num(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

// A tick label with as many decimals as the tick spacing needs.
std::string Label(double v, double spacing) {
    int decimals = 0;
    // Looks for the smallest power of ten that makes the spacing whole: 0.5 is not whole but 5 is,
    // so one decimal; 0.02 needs two. The tolerance absorbs binary rounding, and the limit of 6
    // ends the search for a spacing that never becomes whole.
    while (decimals < 6 && std::fabs(spacing * std::pow(10.0, decimals) -
                                     std::round(spacing * std::pow(10.0, decimals))) > 1e-6) {
        ++decimals;
    }
    char text[32];
    // A tick a hair below zero, such as -1e-17, would otherwise be printed as "-0".
    std::snprintf(text, sizeof text, "%.*f", decimals, std::fabs(v) < 1e-12 ? 0.0 : v);
    return text;
}

// Titles carry file names and cable ids, which may hold markup characters. Bytes from 0x80 up pass
// unchanged, so UTF-8 survives; the cast to unsigned keeps them from counting as below 0x20 where
// char is signed.
std::string Escape(const std::string &s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            // Control characters have no place in XML text.
            out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
        }
    }
    return out;
}

// Only text is escaped. anchor and extra go into the tag as they are, so extra must begin with a
// space and hold finished attributes. y is the baseline of the text, not its middle.
std::string Text(double x, double y, const std::string &text, const char *anchor,
                 const char *extra = "") {
    return "<text x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" text-anchor=\"" + anchor + "\"" +
           extra + ">" + Escape(text) + "</text>\n";
}

// style is put into the tag unescaped and must be complete attributes.
std::string Line(double x1, double y1, double x2, double y2, const char *style) {
    return "<line x1=\"" + Num(x1) + "\" y1=\"" + Num(y1) + "\" x2=\"" + Num(x2) + "\" y2=\"" +
           Num(y2) + "\" " + style + "/>\n";
}

// The level of the trace at a distance: the nearest point's.
double LevelAt(const Plot &plot, double km) {
    // The binary search needs km in increasing order. It finds the first point not before the
    // distance; the test below then steps back if the point on the left is nearer. With points at
    // 0, 1 and 2, a distance of 1.4 finds 2 and steps back to 1; 1.5 is a tie and stays at 2.
    const auto it = std::lower_bound(plot.km.begin(), plot.km.end(), km);
    std::size_t i = static_cast<std::size_t>(it - plot.km.begin());
    if (i == plot.km.size()) {
        // A distance past the end takes the last point's level. This needs at least one point,
        // which PlotSvg ensures by returning early for an empty trace.
        i = plot.km.size() - 1;
    } else if (i > 0 && km - plot.km[i - 1] < plot.km[i] - km) {
        --i;
    }
    return plot.db[i];
}

} // namespace

std::vector<double> Ticks(double lo, double hi, int wanted) {
    std::vector<double> ticks;
    // Written as !(hi > lo) so that NaN is refused too. The result is then empty, and callers must
    // not take front() or back() without a check.
    if (!(hi > lo) || wanted < 1 || !std::isfinite(lo) || !std::isfinite(hi)) {
        return ticks;
    }
    const double raw = (hi - lo) / wanted;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    double step = power;
    // Takes the first step of 1, 2, 5 or 10 times the power of ten that is not below the raw
    // spacing. For 0 to 43 with 10 wanted, raw is 4.3 and power 1, so the step is 5 and the ticks
    // run 0, 5, ... 40. The 10 covers raw spacings above 5 times the power.
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        step = m * power;
        if (step >= raw) {
            break;
        }
    }
    // The small slack at both ends keeps a tick that falls on lo or hi from being lost to
    // rounding, which also builds up as t is summed.
    for (double t = std::ceil(lo / step - 1e-9) * step; t <= hi + step * 1e-9; t += step) {
        // Summing steps from a negative start may miss zero by a rounding error; such a value is
        // made exactly 0.
        ticks.push_back(std::fabs(t) < step * 1e-9 ? 0.0 : t);
    }
    return ticks;
}

namespace {

// The start of a picture as wide as every picture here and `height` high:
// a white page, the title and the line under it.
std::string Head(double height, const std::string &title, const std::string &subtitle) {
    // The svg element is left open here: the caller appends its content and must close it.
    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      Num(kWidth) + "\" height=\"" + Num(height) + "\" viewBox=\"0 0 " +
                      Num(kWidth) + " " + Num(height) +
                      "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg += Text(kLeft, 24, title, "start", " font-size=\"16\" font-weight=\"bold\"");
    svg += Text(kLeft, 42, subtitle, "start", " fill=\"#444\"");
    return svg;
}

// The row of each mark's number, from left to right: a number closer than
// 18 px to the one before goes on the other row, so that the two do not
// overlap.
struct LabelRows {
    // Far to the left of any picture, so that the first mark gets row 0.
    double lastX = -1e9;
    int row = 0;
    int Next(double x) {
        // Expects marks from left to right. Marks at 100, 110 and 125 get rows 0, 1 and 0, as each
        // is closer than 18 to the one before; a next one at 150 starts again at row 0.
        row = x - lastX < 18 ? 1 - row : 0;
        lastX = x;
        return row;
    }
};

// Grid, ticks and frame of one panel.
template <typename FX, typename FY>
std::string Frame(double left, double top, double w, double h, const std::vector<double> &xTicks,
                  const std::vector<double> &yTicks, FX X, FY Y, bool xLabels) {
    std::string svg;
    // With fewer than two ticks there is no spacing to measure; 1 gives labels without decimals.
    const double xSpacing = xTicks.size() > 1 ? xTicks[1] - xTicks[0] : 1;
    for (double t : xTicks) {
        svg += Line(X(t), top, X(t), top + h, "stroke=\"#e4e4e4\"");
        svg += Line(X(t), top + h, X(t), top + h + 5, "stroke=\"black\"");
        // The grid and tick marks are drawn either way; DiffSvg leaves the labels out of its upper
        // panel because the lower one has the same distance axis.
        if (xLabels) {
            svg += Text(X(t), top + h + 19, Label(t, xSpacing), "middle");
        }
    }
    const double ySpacing = yTicks.size() > 1 ? yTicks[1] - yTicks[0] : 1;
    for (double t : yTicks) {
        svg += Line(left, Y(t), left + w, Y(t), "stroke=\"#e4e4e4\"");
        svg += Line(left - 5, Y(t), left, Y(t), "stroke=\"black\"");
        // The 4 moves the baseline down so that the digits sit about level with the tick.
        svg += Text(left - 8, Y(t) + 4, Label(t, ySpacing), "end");
    }
    // Drawn after the grid so that the black frame covers the ends of the grey lines.
    svg += "<rect x=\"" + Num(left) + "\" y=\"" + Num(top) + "\" width=\"" + Num(w) +
           "\" height=\"" + Num(h) + "\" fill=\"none\" stroke=\"black\"/>\n";
    return svg;
}

// The axes of a picture from the range of its points: distance (x) from
// x0 (never an empty range), level (y) with a little room above and below
// and widened to its outer ticks.
void FitAxes(double &x0, double &x1, double &y0, double &y1, std::vector<double> &xTicks,
             std::vector<double> &yTicks) {
    if (!(x1 > x0)) {
        x1 = x0 + 1;
    }
    const double pad = std::max((y1 - y0) * 0.05, 0.5);
    y0 -= pad;
    y1 += pad;
    xTicks = Ticks(x0, x1, 10);
    if (xTicks.size() > 1) {
        // A trace of N points ends a spacing short of N spacings, often just
        // short of a round distance: the axis goes on to it and labels it.
        const double step = xTicks[1] - xTicks[0];
        const double next = xTicks.back() + step;
        if (next - x1 < 0.05 * step) {
            x1 = next;
            xTicks.push_back(next);
        }
    }
    yTicks = Ticks(y0, y1, 8);
    if (!yTicks.empty()) {
        y0 = std::min(y0, yTicks.front());
        y1 = std::max(y1, yTicks.back());
    }
}

} // namespace

// Each block of the file may be absent, and its part of the picture is then left out. Without the
// fixed block there is no subtitle, no trace and no events, since distances depend on its values.
Plot PlotOfFile(const sor::File &file, const std::string &name) {
    Plot plot;
    std::string what = std::filesystem::path(name).filename().string();
    if (file.general) {
        const std::string ids = file.general->cableId + " / " + file.general->fibreId;
        what += "  " + ids;
    }
    plot.title = what;
    if (file.fixed) {
        char text[160];
        const double range = sor::DistanceKm(file.fixed->range, sor::GroupIndex(*file.fixed));
        // The wavelength is held in tenths of a nanometre: 15500 is printed as 1550.0 nm. Only the
        // first pulse width is named, or 0 if there is none, and a range that is not finite is
        // printed as 0.
        std::snprintf(text, sizeof text, "%.1f nm, %u ns, range %.3f km, group index %.5f",
                      file.fixed->wavelength / 10.0,
                      file.fixed->pulseWidths.empty() ? 0u : file.fixed->pulseWidths[0].ns,
                      std::isfinite(range) ? range : 0.0, sor::GroupIndex(*file.fixed));
        plot.subtitle = text;
    }
    // NAN stands for an unknown spacing; the isfinite test below then leaves the trace empty,
    // which PlotSvg draws as a picture without points.
    const double spacing = file.fixed ? sor::PointSpacingKm(*file.fixed) : NAN;
    if (file.data && !file.data->traces.empty() && std::isfinite(spacing)) {
        const sor::ScaledPoints &trace = file.data->traces[0];
        for (std::size_t i = 0; i < trace.points.size(); ++i) {
            // Point i lies i spacings from the start, so the trace begins at 0 km.
            plot.km.push_back(static_cast<double>(i) * spacing);
            // The sign is turned so that a greater LevelDb value is drawn lower.
            plot.db.push_back(-sor::LevelDb(trace.points[i], trace.scaleFactor));
        }
    }
    if (file.keyEvents && file.fixed) {
        for (const sor::Event &e : file.keyEvents->events) {
            const double km = sor::DistanceKm(e.time, sor::GroupIndex(*file.fixed));
            if (std::isfinite(km)) {
                // The first character of the event's code decides: '1' is reflective, anything
                // else or an empty code is not.
                plot.events.push_back({e.number, km, !e.code.empty() && e.code[0] == '1'});
            }
        }
    }
    return plot;
}

// args holds start, count and step. The count appears only in the title; the number of points
// drawn comes from the length of the answer.
Plot PlotOfWave(const std::vector<std::uint8_t> &answer, const std::int32_t (&args)[3],
                double metresPerPoint) {
    Plot plot;
    plot.title = "waveform DAT? " + std::to_string(args[0]) + "," + std::to_string(args[1]) + "," +
                 std::to_string(args[2]);
    char text[96];
    std::snprintf(text, sizeof text, "%zu points, %.2f m per trace point", answer.size() / 2,
                  metresPerPoint);
    plot.subtitle = text;
    // A step below 1 counts as 1, so that the distances keep increasing.
    const double step = args[2] < 1 ? 1.0 : static_cast<double>(args[2]);
    // Testing i + 1 leaves out an odd last byte and copes with an empty answer without unsigned
    // wrap-around.
    for (std::size_t i = 0; i + 1 < answer.size(); i += 2) {
        const double x = static_cast<double>(args[0]) + static_cast<double>(i / 2) * step;
        // The high byte comes first: 0x12 0x34 is 4660, and the line below makes it (4660 - 65535)
        // / 1000 = -60.875 dB. The largest level, 65535, is therefore 0 dB.
        const unsigned level = static_cast<unsigned>(answer[i] << 8 | answer[i + 1]);
        plot.km.push_back(x * metresPerPoint / 1000.0);
        plot.db.push_back((static_cast<double>(level) - 65535.0) / 1000.0);
    }
    return plot;
}

std::string PlotSvg(const Plot &plot) {
    const double plotW = kWidth - kLeft - kRight;
    const double plotH = kHeight - kTop - kBottom;
    std::string svg = Head(kHeight, plot.title, plot.subtitle);
    if (!plot.events.empty()) {
        // What the colours of the event marks mean, on the subtitle's row:
        // the title has its row to itself, however long.
        const double x = kWidth - kRight;
        svg += Text(x - 190, 42, "events:", "end", " fill=\"#444\"");
        svg += Text(x - 112, 42, "reflective", "end", " fill=\"#c0392b\" font-weight=\"bold\"");
        svg += Text(x, 42, "non-reflective", "end", " fill=\"#1f7a3a\" font-weight=\"bold\"");
    }

    if (plot.km.empty()) {
        svg += Line(kLeft, kTop + plotH, kLeft + plotW, kTop + plotH, "stroke=\"black\"");
        svg += Line(kLeft, kTop, kLeft, kTop + plotH, "stroke=\"black\"");
        svg += Text(kLeft + plotW / 2, kTop + plotH / 2, "no trace points", "middle");
        return svg + "</svg>\n";
    }

    // The ranges: every point and every event, with a little room.
    double x0 = 0;
    double x1 = plot.km.back();
    for (const PlotEvent &e : plot.events) {
        x1 = std::max(x1, e.km);
    }
    x0 = std::min(x0, plot.km.front());
    const auto [lowIt, highIt] = std::minmax_element(plot.db.begin(), plot.db.end());
    double y0 = *lowIt;
    double y1 = *highIt;
    std::vector<double> xTicks;
    std::vector<double> yTicks;
    FitAxes(x0, x1, y0, y1, xTicks, yTicks);
    auto X = [&](double km) { return kLeft + (km - x0) / (x1 - x0) * plotW; };
    auto Y = [&](double db) { return kTop + (y1 - db) / (y1 - y0) * plotH; };

    // Grid and ticks.
    svg += Frame(kLeft, kTop, plotW, plotH, xTicks, yTicks, X, Y, true);
    svg += Text(kLeft + plotW / 2, kHeight - 14, "distance (km)", "middle");
    svg += "<text transform=\"translate(18 " + Num(kTop + plotH / 2) +
           ") rotate(-90)\" text-anchor=\"middle\">level (dB)</text>\n";

    // The events: a dashed line down the plot and the number above it.
    LabelRows rows;
    for (const PlotEvent &e : plot.events) {
        const double x = X(e.km);
        const int row = rows.Next(x);
        const char *colour = e.reflective ? "#c0392b" : "#1f7a3a";
        svg += Line(x, kTop, x, kTop + plotH,
                    (std::string("stroke=\"") + colour +
                     "\" stroke-width=\"0.8\" stroke-dasharray=\"3 3\" opacity=\"0.7\"")
                        .c_str());
        const double labelY = kTop - 8 - row * 14;
        svg += Text(x, labelY, std::to_string(e.number), "middle",
                    (std::string(" fill=\"") + colour + "\" font-weight=\"bold\"").c_str());
        svg += "<circle cx=\"" + Num(x) + "\" cy=\"" + Num(Y(LevelAt(plot, e.km))) +
               "\" r=\"3.5\" fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"1.5\"/>\n";
    }

    // The trace: per column of the plot, the lowest and highest point in it,
    // so that a narrow reflection peak stays visible however many points.
    svg += "<polyline fill=\"none\" stroke=\"#1a4f9c\" stroke-width=\"1.2\" "
           "stroke-linejoin=\"round\" points=\"";
    const std::size_t n = plot.km.size();
    const bool thin = n > static_cast<std::size_t>(plotW) * 2;
    std::size_t i = 0;
    while (i < n) {
        if (!thin) {
            svg += Num(X(plot.km[i])) + "," + Num(Y(plot.db[i])) + " ";
            ++i;
            continue;
        }
        const double column = std::floor(X(plot.km[i]));
        std::size_t lo = i;
        std::size_t hi = i;
        std::size_t j = i;
        for (; j < n && std::floor(X(plot.km[j])) == column; ++j) {
            lo = plot.db[j] < plot.db[lo] ? j : lo;
            hi = plot.db[j] > plot.db[hi] ? j : hi;
        }
        for (std::size_t k : {std::min(lo, hi), std::max(lo, hi)}) {
            svg += Num(X(plot.km[k])) + "," + Num(Y(plot.db[k])) + " ";
        }
        i = j;
    }
    svg += "\"/>\n";
    return svg + "</svg>\n";
}

namespace {

// A trace as polylines: per column of the plot, the lowest and highest point
// in it, so that a narrow peak stays visible however many points. A value
// that is not finite (nothing to draw there) breaks the line.
template <typename FX, typename FY>
std::string Polyline(const std::vector<double> &km, const std::vector<double> &db, FX X, FY Y,
                     double columns, const char *style) {
    std::string svg;
    std::string points;
    const auto flush = [&] {
        if (!points.empty()) {
            svg +=
                std::string("<polyline fill=\"none\" ") + style + " points=\"" + points + "\"/>\n";
            points.clear();
        }
    };
    const std::size_t n = std::min(km.size(), db.size());
    const bool thin = n > static_cast<std::size_t>(columns) * 2;
    std::size_t i = 0;
    while (i < n) {
        if (!std::isfinite(db[i])) {
            flush();
            ++i;
            continue;
        }
        if (!thin) {
            points += Num(X(km[i])) + "," + Num(Y(db[i])) + " ";
            ++i;
            continue;
        }
        const double column = std::floor(X(km[i]));
        std::size_t lo = i;
        std::size_t hi = i;
        std::size_t j = i;
        for (; j < n && std::isfinite(db[j]) && std::floor(X(km[j])) == column; ++j) {
            lo = db[j] < db[lo] ? j : lo;
            hi = db[j] > db[hi] ? j : hi;
        }
        for (std::size_t k : {std::min(lo, hi), std::max(lo, hi)}) {
            points += Num(X(km[k])) + "," + Num(Y(db[k])) + " ";
        }
        i = j;
    }
    flush();
    return svg;
}

// Only widens the range, so the values the caller starts with count as part of it. Values that are
// not finite are passed over.
void Extend(const std::vector<double> &v, double &lo, double &hi) {
    for (double x : v) {
        if (std::isfinite(x)) {
            lo = std::min(lo, x);
            hi = std::max(hi, x);
        }
    }
}

} // namespace

std::string DiffSvg(const DiffPlot &plot) {
    constexpr double kDiffHeight = 720;
    constexpr double kTraceTop = 86;
    constexpr double kTraceHeight = 380;
    constexpr double kDevTop = kTraceTop + kTraceHeight + 40;
    constexpr double kDevHeight = 150;
    const double plotW = kWidth - kLeft - kRight;
    const char *const kReference = "#1a4f9c";
    const char *const kCurrent = "#e67e22";
    const char *const kDeviation = "#7d3c98";
    const char *const kDeviationFaint = "#d9c6e3";
    const char *const kMark = "#c0392b";

    std::string svg = Head(kDiffHeight, plot.title, plot.subtitle);
    // The legend, on the subtitle's row at the right: the colours' roles
    // only. The title names both files and has its row to itself, however
    // long their names.
    const double lx = kWidth - kRight;
    svg += Text(lx - 130, 42, "reference", "end",
                (std::string(" fill=\"") + kReference + "\" font-weight=\"bold\"").c_str());
    svg += Text(lx, 42, "current (aligned)", "end",
                (std::string(" fill=\"") + kCurrent + "\" font-weight=\"bold\"").c_str());

    double x0 = 0;
    double x1 = 0;
    Extend(plot.referenceKm, x0, x1);
    Extend(plot.currentKm, x0, x1);
    for (const DiffMark &m : plot.marks) {
        x1 = std::max(x1, m.km);
    }
    double y0 = std::numeric_limits<double>::infinity();
    double y1 = -y0;
    Extend(plot.referenceDb, y0, y1);
    Extend(plot.currentDb, y0, y1);
    if (!(y1 >= y0)) {
        y0 = -1;
        y1 = 0;
    }
    std::vector<double> xTicks;
    std::vector<double> yTicks;
    FitAxes(x0, x1, y0, y1, xTicks, yTicks);
    auto X = [&](double km) { return kLeft + (km - x0) / (x1 - x0) * plotW; };
    auto Y = [&](double db) { return kTraceTop + (y1 - db) / (y1 - y0) * kTraceHeight; };

    // The deviation where the comparison weighed it; elsewhere (at the
    // events, where a coarser sampling alone moves a peak or a step) it is
    // drawn faint behind it.
    std::vector<double> judged = plot.deviationDb;
    if (plot.deviationJudged.size() == judged.size()) {
        for (std::size_t i = 0; i < judged.size(); ++i) {
            if (!plot.deviationJudged[i]) {
                judged[i] = std::numeric_limits<double>::quiet_NaN();
            }
        }
    }
    // Its scale: what the weighed part reaches (at most 20 dB either way),
    // and at least twice the threshold.
    double d0 = -2 * plot.threshold;
    double d1 = 2 * plot.threshold;
    Extend(judged, d0, d1);
    d0 = std::max(d0, -20.0);
    d1 = std::min(d1, 20.0);
    const double room = std::max(0.1, (d1 - d0) * 0.05);
    d0 -= room;
    d1 += room;
    const std::vector<double> dTicks = Ticks(d0, d1, 4);
    if (!dTicks.empty()) {
        d0 = std::min(d0, dTicks.front());
        d1 = std::max(d1, dTicks.back());
    }
    auto D = [&](double db) {
        const double v = std::max(d0, std::min(d1, db));
        return kDevTop + (d1 - v) / (d1 - d0) * kDevHeight;
    };

    svg += Frame(kLeft, kTraceTop, plotW, kTraceHeight, xTicks, yTicks, X, Y, false);
    svg += Frame(kLeft, kDevTop, plotW, kDevHeight, xTicks, dTicks, X, D, true);
    svg += Text(kLeft + plotW / 2, kDiffHeight - 14, "distance (km)", "middle");
    svg += "<text transform=\"translate(18 " + Num(kTraceTop + kTraceHeight / 2) +
           ") rotate(-90)\" text-anchor=\"middle\">level (dB)</text>\n";
    svg += "<text transform=\"translate(18 " + Num(kDevTop + kDevHeight / 2) +
           ") rotate(-90)\" text-anchor=\"middle\">deviation (dB)</text>\n";
    // The threshold either side of 0.
    for (double t : {plot.threshold, -plot.threshold}) {
        svg += Line(kLeft, D(t), kLeft + plotW, D(t),
                    "stroke=\"#999\" stroke-dasharray=\"6 4\" stroke-width=\"0.8\"");
    }
    svg += Line(kLeft, D(0), kLeft + plotW, D(0), "stroke=\"#555\" stroke-width=\"0.8\"");

    // The changes: a dashed line through both panels, the number above.
    LabelRows rows;
    for (const DiffMark &m : plot.marks) {
        const double x = X(m.km);
        const int row = rows.Next(x);
        const std::string dash =
            std::string("stroke=\"") + kMark + "\" stroke-width=\"1\" stroke-dasharray=\"4 3\"";
        svg += Line(x, kTraceTop, x, kTraceTop + kTraceHeight, dash.c_str());
        svg += Line(x, kDevTop, x, kDevTop + kDevHeight, dash.c_str());
        // A vanished event's number in a ring: it is on the reference only.
        svg += "<circle cx=\"" + Num(x) + "\" cy=\"" + Num(kTraceTop - 14 - row * 16) +
               "\" r=\"8\" fill=\"" + (m.vanished ? "white" : kMark) + "\" stroke=\"" + kMark +
               "\" stroke-width=\"1.5\"/>\n";
        svg += Text(x, kTraceTop - 10 - row * 16, std::to_string(m.number), "middle",
                    (std::string(" fill=\"") + (m.vanished ? kMark : "white") +
                     "\" font-weight=\"bold\" font-size=\"11\"")
                        .c_str());
    }
    if (std::isfinite(plot.firstDeviationKm)) {
        const double x = X(plot.firstDeviationKm);
        svg += "<path d=\"M " + Num(x - 6) + " " + Num(kDevTop + kDevHeight + 12) + " L " +
               Num(x + 6) + " " + Num(kDevTop + kDevHeight + 12) + " L " + Num(x) + " " +
               Num(kDevTop + kDevHeight + 2) + " Z\" fill=\"" + kMark + "\"/>\n";
    }

    svg += Polyline(plot.referenceKm, plot.referenceDb, X, Y, plotW,
                    (std::string("stroke=\"") + kReference + "\" stroke-width=\"1.6\"").c_str());
    svg += Polyline(plot.currentKm, plot.currentDb, X, Y, plotW,
                    (std::string("stroke=\"") + kCurrent + "\" stroke-width=\"1.2\"").c_str());
    svg +=
        Polyline(plot.deviationKm, plot.deviationDb, X, D, plotW,
                 (std::string("stroke=\"") + kDeviationFaint + "\" stroke-width=\"0.8\"").c_str());
    svg += Polyline(plot.deviationKm, judged, X, D, plotW,
                    (std::string("stroke=\"") + kDeviation + "\" stroke-width=\"1.4\"").c_str());
    return svg + "</svg>\n";
}

} // namespace velctl

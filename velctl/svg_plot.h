// A trace as a picture: distance in km against level in dB, drawn as an SVG
// that a browser shows as it is (no scripts, no fonts of its own).
#ifndef VELCTL_SVG_PLOT_H
#define VELCTL_SVG_PLOT_H

#include "sor.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velctl {

struct PlotEvent {
    int number = 0;
    double km = 0;
    bool reflective = false;
};

struct Plot {
    std::string title;
    std::string subtitle;
    std::vector<double> km; // one per point, increasing
    std::vector<double> db; // the level of each point (0 at the top of the scale)
    std::vector<PlotEvent> events;
};

// The trace and events of a measurement file (its first scale factor); the
// title names the file by the last part of `name`.
Plot PlotOfFile(const sor::File &file, const std::string &name);

// A waveform answer (DAT? start,count,step): big-endian 16-bit levels in
// 0.001 dB, the unit's trace point being metresPerPoint of fibre.
Plot PlotOfWave(const std::vector<std::uint8_t> &answer, const std::int32_t (&args)[3],
                double metresPerPoint);

// Two traces of one fibre compared: the reference and the current one (its
// level aligned), the deviation along the fibre, and the changes numbered as
// the comparison's table numbers them.
struct DiffMark {
    int number = 0;
    double km = 0;
    bool vanished = false; // drawn on the reference's trace
};

struct DiffPlot {
    std::string title;
    std::string subtitle;
    std::vector<double> referenceKm, referenceDb;
    std::vector<double> currentKm, currentDb;
    std::vector<double> deviationKm, deviationDb;
    // Where the comparison weighed the deviation (one per point; empty: all
    // of it). Elsewhere it is drawn faint and left out of its scale.
    std::vector<char> deviationJudged;
    double threshold = 0;        // drawn either side of 0 in the deviation's panel
    double firstDeviationKm = 0; // NaN: none
    std::vector<DiffMark> marks;
};

std::string DiffSvg(const DiffPlot &plot);

// The picture. An empty trace gives a picture that says so.
std::string PlotSvg(const Plot &plot);

// Round tick values from lo to hi, about `wanted` of them (1, 2 or 5 times a
// power of ten apart).
std::vector<double> Ticks(double lo, double hi, int wanted);

} // namespace velctl

#endif

// velctl sor diff: a measurement compared with its fibre's reference, as a
// table for people, JSON for scripts and a picture of both traces.
#ifndef VELCTL_SOR_DIFF_H
#define VELCTL_SOR_DIFF_H

#include "compare.h"
#include "sor.h"
#include "svg_plot.h"

#include <string>

namespace velctl {

// The comparison in words: the two files, warnings, the alignment, the table
// of changes (numbered as the picture numbers them), the fibre's end, the
// end-to-end loss and the first deviation; the last line says whether
// anything changed.
std::string DiffText(const sor::Comparison &c, const std::string &referenceName,
                     const std::string &currentName);

// The picture's content: both traces, the deviation, the changes.
DiffPlot PlotOfDiff(const sor::Comparison &c, const sor::File &reference,
                    const std::string &referenceName, const sor::File &current,
                    const std::string &currentName);

} // namespace velctl

#endif

// velctl's measurement-file subcommand and the trace pictures of fetch and
// wave.
#ifndef VELCTL_SOR_CMD_H
#define VELCTL_SOR_CMD_H

#include "cli.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velctl {

// velctl sor FILE [--json] [--plot PICTURE]: the exit status.
int RunSor(const Invocation &inv);

// Reads a measurement file and draws its trace into picture; with summary,
// prints the summary first. Complains as `what` and returns the exit status.
int ShowMeasurement(const std::string &what, const std::string &file, bool summary,
                    const std::string &picture);

// Compares two measurement files, prints the comparison and draws both traces
// into picture (none when empty). Complains as `what`; the exit status of sor
// diff (0 no change, 1 changes, else an error).
int ShowDiff(const std::string &what, const std::string &reference, const std::string &current,
             const std::string &picture);

// Draws a waveform answer of DAT? args into picture; the exit status.
int PlotWaveform(const std::vector<std::uint8_t> &answer, const std::int32_t (&args)[3],
                 const std::string &picture);

} // namespace velctl

#endif

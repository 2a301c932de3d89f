// velctl sor, and the pictures of fetch --plot and wave --plot. See sor_cmd.h.
#include "sor_cmd.h"

#include "session.h"
#include "sor.h"
#include "sor_view.h"
#include "svg_plot.h"
#include "velctl.h"

#include <cstdio>

namespace velctl {

namespace {

// The emulated unit's trace point is half a metre of fibre; DAT? counts in
// trace points.
constexpr double kMetresPerTracePoint = 0.5;

int Refused(const std::string &what, const sor::ReadResult &read) {
    Complain(what, read.error);
    return read.failure == sor::ReadResult::Failure::Open ? EXIT_HOST_FILE : EXIT_NOT_SOR;
}

// Writes the picture; the exit status. The note goes to `note` (stdout, or
// stderr when stdout carries JSON).
int WritePicture(const std::string &what, const Plot &plot, const std::string &picture,
                 std::FILE *note) {
    const std::string svg = PlotSvg(plot);
    const std::string problem =
        WriteOutput(picture, reinterpret_cast<const std::uint8_t *>(svg.data()), svg.size());
    if (!problem.empty()) {
        Complain(what, problem);
        return EXIT_HOST_FILE;
    }
    if (picture != "-") {
        std::fprintf(note, "%s: trace drawn in %s (%zu points, %zu events)\n", what.c_str(),
                     picture.c_str(), plot.km.size(), plot.events.size());
    }
    return EXIT_OK;
}

} // namespace

int ShowMeasurement(const std::string &what, const std::string &file, bool summary,
                    const std::string &picture) {
    const sor::ReadResult read = sor::ReadFile(file);
    if (!read.ok()) {
        return Refused(what, read);
    }
    if (summary) {
        std::fputs(SorSummary(read.file, file).c_str(), stdout);
    }
    if (picture.empty()) {
        return EXIT_OK;
    }
    return WritePicture(what, PlotOfFile(read.file, file), picture, stdout);
}

int RunSor(const Invocation &inv) {
    if (!inv.json) {
        return ShowMeasurement("sor", inv.file, true, inv.plot.value_or(""));
    }
    const sor::ReadResult read = sor::ReadFile(inv.file);
    if (!read.ok()) {
        return Refused("sor", read);
    }
    std::fputs(SorJson(read.file, inv.file).c_str(), stdout);
    std::fflush(stdout);
    if (!inv.plot) {
        return EXIT_OK;
    }
    return WritePicture("sor", PlotOfFile(read.file, inv.file), *inv.plot, stderr);
}

int PlotWaveform(const std::vector<std::uint8_t> &answer, const std::int32_t (&args)[3],
                 const std::string &picture) {
    return WritePicture("wave", PlotOfWave(answer, args, kMetresPerTracePoint), picture, stdout);
}

} // namespace velctl

// velctl sor, and the pictures of fetch --plot and wave --plot. See sor_cmd.h.
#include "sor_cmd.h"

#include "compare.h"
#include "json.h"
#include "session.h"
#include "sor.h"
#include "sor_diff.h"
#include "sor_view.h"
#include "svg_plot.h"
#include "velctl.h"

#include <cstdio>

namespace velctl {

namespace {

// The emulated unit's trace point is half a metre of fibre; DAT? counts in
// trace points.
constexpr double kMetresPerTracePoint = 0.5;

// Turns a failed read into a message and an exit status. Only Failure::Open, where the file could
// not be opened, gives EXIT_HOST_FILE; every other failure gives EXIT_NOT_SOR, so a script can
// tell a bad path from bad content.
int Refused(const std::string &what, const sor::ReadResult &read) {
    Complain(what, read.error);
    return read.failure == sor::ReadResult::Failure::Open ? EXIT_HOST_FILE : EXIT_NOT_SOR;
}

// Writes the picture; the exit status. The note goes to `note` (stdout, or
// stderr when stdout carries JSON).
int WritePicture(const std::string &what, const Plot &plot, const std::string &picture,
                 std::FILE *note) {
    const std::string svg = PlotSvg(plot);
    // WriteOutput hands back an empty string on success and the problem otherwise. The SVG is
    // finished in memory first, so drawing is over before the output is touched.
    const std::string problem =
        WriteOutput(picture, reinterpret_cast<const std::uint8_t *>(svg.data()), svg.size());
    if (!problem.empty()) {
        Complain(what, problem);
        return EXIT_HOST_FILE;
    }
    // With "-" the picture itself goes to standard output, and a note would end up in the middle
    // of the SVG.
    if (picture != "-") {
        std::fprintf(note, "%s: trace drawn in %s (%zu points, %zu events)\n", what.c_str(),
                     picture.c_str(), plot.km.size(), plot.events.size());
    }
    return EXIT_OK;
}

} // namespace

// Reads the file once for both the summary and the picture. An empty `picture` means none is
// wanted, which is how RunSor passes a missing --plot.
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

// Both files must be read before anything is compared, and the reference is judged first, so when
// both are bad only the reference is reported.
int RunSorDiff(const Invocation &inv) {
    const sor::ReadResult reference = sor::ReadFile(inv.file);
    if (!reference.ok()) {
        return Refused("sor diff", reference);
    }
    const sor::ReadResult current = sor::ReadFile(inv.current);
    if (!current.ok()) {
        return Refused("sor diff", current);
    }
    sor::CompareOptions options;
    // The option is in metres and the comparison takes kilometres, so 5 becomes 0.005. A negative
    // value means the option was not given and is passed on as a plain -1, not scaled.
    options.toleranceKm = inv.toleranceM >= 0 ? inv.toleranceM / 1000.0 : -1;
    options.lossThresholdDb = inv.lossThresholdDb;
    options.reflectanceThresholdDb = inv.reflectanceThresholdDb;
    options.deviationThresholdDb = inv.deviationThresholdDb;
    const sor::Comparison c = sor::Compare(reference.file, current.file, options);
    if (!c.ok) {
        Complain("sor diff", c.error);
        return EXIT_NOT_SOR;
    }
    std::FILE *note = stdout;
    if (inv.json) {
        std::fputs(sor::ComparisonJson(c, inv.file, inv.current).c_str(), stdout);
        note = stderr;
    } else {
        std::fputs(DiffText(c, reference.file, inv.file, current.file, inv.current).c_str(),
                   stdout);
    }
    // Empties the buffered report before the picture is written, so that the report comes first
    // even where the two share a destination.
    std::fflush(stdout);
    if (inv.plot) {
        const std::string svg =
            DiffSvg(PlotOfDiff(c, reference.file, inv.file, current.file, inv.current));
        const std::string problem =
            WriteOutput(*inv.plot, reinterpret_cast<const std::uint8_t *>(svg.data()), svg.size());
        // A picture that cannot be written outranks the outcome of the comparison: the status is
        // EXIT_HOST_FILE even if changes were found and already printed.
        if (!problem.empty()) {
            Complain("sor diff", problem);
            return EXIT_HOST_FILE;
        }
        if (*inv.plot != "-") {
            std::fprintf(note, "sor diff: both traces drawn in %s (%zu change%s marked)\n",
                         inv.plot->c_str(), c.changes.size(), c.changes.size() == 1 ? "" : "s");
        }
    }
    // Differences have a status of their own, so a script can branch on the result without reading
    // the report.
    return c.changed() ? EXIT_CHANGES : EXIT_OK;
}

int RunSor(const Invocation &inv) {
    if (inv.sorDiff) {
        return RunSorDiff(inv);
    }
    // Without --json the summary path does everything. The JSON path below repeats the read and
    // sends its note to stderr, which keeps stdout parseable.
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

// `args` is a reference to an array of exactly three numbers, so the compiler rejects any other
// length.
int PlotWaveform(const std::vector<std::uint8_t> &answer, const std::int32_t (&args)[3],
                 const std::string &picture) {
    return WritePicture("wave", PlotOfWave(answer, args, kMetresPerTracePoint), picture, stdout);
}

} // namespace velctl

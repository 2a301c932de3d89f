// velctl sor, and the pictures of fetch --plot and wave --plot. See sor_cmd.h.
#include "sor_cmd.h"

#include "compare.h"
#include "json.h"
#include "session.h"
#include "sor.h"
#include "sor_diff.h"
#include "sor_view.h"
#include "svg_plot.h"

#include <cstdio>

namespace velctl {

namespace {

// The emulated unit's trace point is half a metre of fibre; DAT? counts in
// trace points.
constexpr double kMetresPerTracePoint = 0.5;

// Tells a file that could not be opened from one whose content was refused, so that scripts can
// tell the two by the exit status.
int Refused(const std::string &what, const sor::ReadResult &read) {
    Complain(what, read.error);
    return read.failure == sor::ReadResult::Failure::Open ? EXIT_HOST_FILE : EXIT_NOT_SOR;
}

// Writes an SVG picture; the exit status. Unless it went to standard
// output, says so on `note` (stdout, or stderr when stdout carries JSON):
// "WHAT: DRAWN in PICTURE (DETAIL)".
int WriteSvg(const std::string &what, const std::string &svg, const std::string &picture,
             std::FILE *note, const char *drawn, const std::string &detail) {
    // The path "-" is handled in WriteOutput, which returns an empty string on success.
    const std::string problem =
        WriteOutput(picture, reinterpret_cast<const std::uint8_t *>(svg.data()), svg.size());
    if (!problem.empty()) {
        Complain(what, problem);
        return EXIT_HOST_FILE;
    }
    // With the picture on standard output, a note there would end up inside the SVG.
    if (picture != "-") {
        std::fprintf(note, "%s: %s in %s (%s)\n", what.c_str(), drawn, picture.c_str(),
                     detail.c_str());
    }
    return EXIT_OK;
}

// A trace's picture.
int WritePicture(const std::string &what, const Plot &plot, const std::string &picture,
                 std::FILE *note) {
    return WriteSvg(what, PlotSvg(plot), picture, note, "trace drawn",
                    std::to_string(plot.km.size()) + " points, " +
                        std::to_string(plot.events.size()) + " events");
}

} // namespace

int ShowMeasurement(const std::string &what, const std::string &file, bool summary,
                    const std::string &picture) {
    const sor::ReadResult read = sor::ReadFile(file);
    if (!read.ok()) {
        return Refused(what, read);
    }
    // Printed before the picture is tried, so the summary is out even if the picture cannot be
    // written.
    if (summary) {
        std::fputs(SorSummary(read.file, file).c_str(), stdout);
    }
    if (picture.empty()) {
        return EXIT_OK;
    }
    return WritePicture(what, PlotOfFile(read.file, file), picture, stdout);
}

namespace {

// The exit status is settled in order: a file that cannot be read, the reference first, then a
// comparison that cannot be made, then a picture that cannot be written, and only then changes or
// none.
int Diff(const std::string &what, const std::string &referencePath, const std::string &currentPath,
         const sor::CompareOptions &options, bool json, const std::string &picture) {
    const sor::ReadResult reference = sor::ReadFile(referencePath);
    if (!reference.ok()) {
        return Refused(what, reference);
    }
    const sor::ReadResult current = sor::ReadFile(currentPath);
    if (!current.ok()) {
        return Refused(what, current);
    }
    const sor::Comparison c = sor::Compare(reference.file, current.file, options);
    // Both files were read but cannot be compared. This shares its status with a file whose
    // content was refused.
    if (!c.ok) {
        Complain(what, c.error);
        return EXIT_NOT_SOR;
    }
    std::FILE *note = stdout;
    if (json) {
        std::fputs(sor::ComparisonJson(c, referencePath, currentPath).c_str(), stdout);
        // The JSON must stay alone on stdout for a program to parse it, so the picture's note
        // moves to stderr.
        note = stderr;
    } else {
        std::fputs(DiffText(c, referencePath, currentPath).c_str(), stdout);
    }
    // Puts the comparison out before the picture's note or a complaint, which may go to the other
    // stream.
    std::fflush(stdout);
    if (!picture.empty()) {
        const int status = WriteSvg(
            what, DiffSvg(PlotOfDiff(c, reference.file, referencePath, current.file, currentPath)),
            picture, note, "both traces drawn",
            std::to_string(c.changes.size()) + " change" + (c.changes.size() == 1 ? "" : "s") +
                " marked");
        // A failed picture outranks the result, so a caller does not take it for a plain "changes
        // found".
        if (status != EXIT_OK) {
            return status;
        }
    }
    return c.changed() ? EXIT_CHANGES : EXIT_OK;
}

} // namespace

int ShowDiff(const std::string &what, const std::string &reference, const std::string &current,
             const std::string &picture) {
    // Runs with the default thresholds and always as text.
    return Diff(what, reference, current, sor::CompareOptions{}, false, picture);
}

int RunSorDiff(const Invocation &inv) {
    sor::CompareOptions options;
    // Metres to kilometres: 2.5 becomes 0.0025. Any negative value is passed on as -1, while 0
    // stays a real tolerance.
    options.toleranceKm = inv.toleranceM >= 0 ? inv.toleranceM / 1000.0 : -1;
    options.lossThresholdDb = inv.lossThresholdDb;
    options.reflectanceThresholdDb = inv.reflectanceThresholdDb;
    options.deviationThresholdDb = inv.deviationThresholdDb;
    // No --plot becomes an empty path, which Diff takes as no picture.
    return Diff("sor diff", inv.file, inv.current, options, inv.json, inv.plot.value_or(""));
}

int RunSor(const Invocation &inv) {
    if (inv.sorDiff) {
        return RunSorDiff(inv);
    }
    // The text form shares its path with ShowMeasurement. Only the JSON form is handled below.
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
    // The note goes to stderr, as stdout already carries the JSON.
    return WritePicture("sor", PlotOfFile(read.file, inv.file), *inv.plot, stderr);
}

int PlotWaveform(const std::vector<std::uint8_t> &answer, const std::int32_t (&args)[3],
                 const std::string &picture) {
    // At half a metre a point, 2000 points cover 1 km of fibre.
    return WritePicture("wave", PlotOfWave(answer, args, kMetresPerTracePoint), picture, stdout);
}

} // namespace velctl

// The comparison as velctl shows it. See sor_diff.h.
#include "sor_diff.h"

#include "sor_view.h"

#include <cmath>
#include <cstdio>
#include <filesystem>

namespace velctl {

namespace {

// A value that is not finite shows as a dash. One that would round to zero is made exactly 0, so
// -0.0003 prints as "0.000", or "+0.000" when signed, and not as "-0.000".
std::string Db(double v, bool signedValue = false) {
    if (!std::isfinite(v)) {
        return "-";
    }
    return Format(signedValue ? "%+.3f" : "%.3f", std::fabs(v) < 5e-4 ? 0.0 : v);
}

// A reflectance of exactly 0 is taken as none given and shows as a dash, like an absent event.
std::string Reflectance(const sor::EventView &e) {
    return !e.present || e.reflectanceDb == 0 ? "-" : Format("%.1f", e.reflectanceDb);
}

// The end of the fibre gets a dash even if it carries a loss value.
std::string Loss(const sor::EventView &e) {
    return e.present && !e.end ? Db(e.lossDb) : "-";
}

// One file's settings on a line.
std::string SettingsLine(const sor::Settings &x) {
    // A range that is not finite prints as 0.000, whereas an unknown spacing is left out
    // altogether. A spacing of 0.0005 km shows as "0.500 m".
    std::string s = Format("%.1f nm, %u ns, range %.3f km, %u points", x.wavelengthNm, x.pulseNs,
                           std::isfinite(x.rangeKm) ? x.rangeKm : 0.0, x.points);
    if (std::isfinite(x.spacingKm)) {
        s += Format(" at %.3f m", x.spacingKm * 1000.0);
    }
    return s;
}

// Only a Changed entry is described by its quantities, other kinds by their name. The last line
// takes an entry without a loss change to be one of reflectance.
std::string What(const sor::Change &ch) {
    if (ch.kind != sor::ChangeKind::Changed) {
        return sor::ChangeName(ch.kind);
    }
    if (ch.lossChanged && ch.reflectanceChanged) {
        return "loss, reflectance";
    }
    return ch.lossChanged ? "loss" : "reflectance";
}

// Drops the directories to keep the title short: "old/a.sor" becomes "a.sor".
std::string Base(const std::string &path) {
    return std::filesystem::path(path).filename().string();
}

} // namespace

std::string DiffText(const sor::Comparison &c, const std::string &referenceName,
                     const std::string &currentName) {
    std::string out = Columns({{"Reference", referenceName, SettingsLine(c.referenceSettings)},
                               {"Current", currentName, SettingsLine(c.currentSettings)}},
                              "", 0);
    for (const std::string &w : c.warnings) {
        out += "warning: " + w + "\n";
    }
    // The offset and its fitted stretch mean something only when the levels were aligned. The
    // matching tolerance is told either way, in metres: 0.01 km prints as "10.0 m".
    if (c.aligned) {
        out += Format("Levels aligned by %+.3f dB (fitted from %.3f to %.3f km); events matched "
                      "within %.1f m\n",
                      std::fabs(c.offsetDb) < 5e-4 ? 0.0 : c.offsetDb, c.alignFromKm, c.alignToKm,
                      c.thresholds.toleranceKm * 1000.0);
    } else {
        out += Format("Events matched within %.1f m\n", c.thresholds.toleranceKm * 1000.0);
    }

    if (!c.changes.empty()) {
        std::vector<std::vector<std::string>> rows = {{"#", "Change", "Distance (km)", "Loss (dB)",
                                                       "Reference", "Reflectance (dB)", "Reference",
                                                       "Kind"}};
        for (const sor::Change &ch : c.changes) {
            // A vanished event has no current side, so its kind comes from the reference.
            const sor::EventView &shown = ch.current.present ? ch.current : ch.reference;
            rows.push_back({std::to_string(ch.number), What(ch), Format("%.3f", ch.km),
                            Loss(ch.current), Loss(ch.reference), Reflectance(ch.current),
                            Reflectance(ch.reference), shown.kind});
        }
        // The pattern has one character for each of the eight columns: change it together with the
        // header and the rows.
        out += "\n" + Columns(rows, "r.rrrrr.", 2);
    } else {
        out += "\n  No event changed.\n";
    }
    out += "\n";
    // Needs both ends: with one unknown the whole line is left out, including the notes on a move
    // and on events not compared.
    if (std::isfinite(c.currentEndKm) && std::isfinite(c.referenceEndKm)) {
        out +=
            Format("  Fibre ends at %.3f km, reference %.3f km", c.currentEndKm, c.referenceEndKm);
        if (c.endMoved) {
            // The distance is printed without a sign and the word gives the direction: 12.4 km
            // against a reference of 12.9 km reads "moved 0.500 km nearer".
            out += Format(": moved %.3f km %s", std::fabs(c.currentEndKm - c.referenceEndKm),
                          c.currentEndKm < c.referenceEndKm ? "nearer" : "farther");
        }
        if (c.pastCurrentEnd > 0) {
            out += Format("; %d reference event%s past the end not compared", c.pastCurrentEnd,
                          c.pastCurrentEnd == 1 ? "" : "s");
        }
        out += "\n";
    }
    if (std::isfinite(c.currentLossDb) && std::isfinite(c.referenceLossDb)) {
        // Current minus reference, so a plus means more loss than before: 7.5 against 7.2 dB gives
        // "+0.300".
        out += "  End-to-end loss " + Db(c.currentLossDb) + " dB, reference " +
               Db(c.referenceLossDb) + " dB (" + Db(c.currentLossDb - c.referenceLossDb, true) +
               " dB)\n";
    }
    if (std::isfinite(c.firstDeviationKm)) {
        out += Format("  The traces first deviate by more than %.2f dB at %.3f km",
                      c.thresholds.deviationThresholdDb, c.firstDeviationKm);
        // Change numbers start above 0 here: 0 or less means that no listed change goes with the
        // deviation.
        if (c.firstDeviationChange > 0) {
            out += Format(" (change %d)", c.firstDeviationChange);
        }
        out += Format(": %+.2f dB\n", c.firstDeviationDb);
    } else if (c.aligned) {
        out += Format("  The traces deviate by no more than %.2f dB\n",
                      c.thresholds.deviationThresholdDb);
    }
    if (c.changed()) {
        const std::size_t n = c.changes.size();
        // The comparison may count as changed with an empty list, so that case has its own wording
        // without a number.
        out += n > 0 ? Format("\n%zu change%s beyond the thresholds\n", n, n == 1 ? "" : "s")
                     : std::string("\nChanged beyond the thresholds\n");
    } else {
        out += "\nNo change beyond the thresholds\n";
    }
    return out;
}

DiffPlot PlotOfDiff(const sor::Comparison &c, const sor::File &reference,
                    const std::string &referenceName, const sor::File &current,
                    const std::string &currentName) {
    DiffPlot p;
    p.title = Base(currentName) + " against " + Base(referenceName);
    p.subtitle = SettingsLine(c.currentSettings);
    if (!c.warnings.empty()) {
        p.subtitle += "  (see the warnings)";
    }
    sor::TraceOf(reference, p.referenceKm, p.referenceDb);
    sor::TraceOf(current, p.currentKm, p.currentDb);
    // The current trace drawn as aligned.
    for (double &v : p.currentDb) {
        // Shifted by the same offset the text reports, so the two traces lie on one level: a point
        // at 20.0 dB with an offset of +0.5 is drawn at 20.5.
        v += c.offsetDb;
    }
    // The deviation is copied as the comparison holds it, so the offset must not be added to it
    // here.
    p.deviationKm = c.km;
    p.deviationDb = c.deviationDb;
    p.deviationJudged = c.judged;
    p.threshold = c.thresholds.deviationThresholdDb;
    for (const sor::Change &ch : c.changes) {
        // Marks carry the numbers of the table in DiffText, so picture and text can be read side
        // by side. The last field is true for a vanished event.
        p.marks.push_back({ch.number, ch.km, ch.kind == sor::ChangeKind::Vanished});
    }
    p.firstDeviationKm = c.firstDeviationKm;
    return p;
}

} // namespace velctl

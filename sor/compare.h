// Two measurements of one fibre compared: what changed against the fibre's
// reference, and where.
//
// Each trace is put on a distance axis by its own file's parameters (sample
// spacing, group index, acquisition offset), so files of different spacing
// or range compare on the distances they share. The current trace's level is
// aligned to the reference's by an offset fitted on the part of the fibre
// before the first change (an instrument's launch level varies from one
// measurement to the next); what is left is the deviation along the fibre.
// The events of the two tables are matched by distance within a tolerance,
// and the fibre's end is compared on its own: a break shows as the end moved
// towards the instrument.
#ifndef VELLINK_SOR_COMPARE_H
#define VELLINK_SOR_COMPARE_H

#include "sor.h"

#include <string>
#include <vector>

namespace sor {

// The thresholds; defaults in brackets. A value of NaN (the tolerance) or
// below 0 takes the default.
struct CompareOptions {
    // Events of the two files closer than this are one event [the larger
    // sample spacing plus the length of the longer pulse in the fibre].
    double toleranceKm = -1;
    // A matched event whose loss changed by more than this has changed [0.2 dB];
    // the end-to-end loss likewise.
    double lossThresholdDb = -1;
    // ... or whose reflectance changed by more than this [2 dB].
    double reflectanceThresholdDb = -1;
    // The trace deviates where the aligned levels, averaged over a pulse,
    // differ by more than this [0.3 dB].
    double deviationThresholdDb = -1;
};

constexpr double kDefaultLossThresholdDb = 0.2;
constexpr double kDefaultReflectanceThresholdDb = 2.0;
constexpr double kDefaultDeviationThresholdDb = 0.3;

// One event as a file gives it.
struct EventView {
    bool present = false;
    int number = 0; // its number in its file
    double km = 0;
    double lossDb = 0;
    double reflectanceDb = 0; // 0: not reflective
    bool end = false;         // the fibre's end
    std::string kind;         // EventKind()
};

enum class ChangeKind {
    New,      // in the current file only
    Vanished, // in the reference only
    Changed,  // in both, its loss or reflectance beyond its threshold
    EndMoved, // the fibre ends elsewhere
};

struct Change {
    int number = 0; // 1, 2, ... as the table and the picture show it
    ChangeKind kind = ChangeKind::New;
    double km = 0; // where: the current event's distance, the reference's for a vanished one
    EventView reference;
    EventView current;
    bool lossChanged = false;
    bool reflectanceChanged = false;
};

// What a file was taken with (its first pulse width's), as the comparison
// read it; NaN or 0 where the file does not say.
struct Settings {
    double wavelengthNm = 0;
    unsigned pulseNs = 0;
    double rangeKm = 0;
    unsigned points = 0;
    double spacingKm = 0;
};

Settings SettingsOf(const FixedParams &fixed);

struct Comparison {
    bool ok = false;   // false: nothing to compare (error says why)
    std::string error; // one line
    std::vector<std::string> warnings;

    // What each file was taken with (set whenever both have fixed parameters).
    Settings referenceSettings;
    Settings currentSettings;

    // The thresholds used: those given, the defaults in place of any left at
    // -1 (the tolerance 0 when the files give no distances to compare).
    CompareOptions thresholds{0, 0, 0, 0};

    // The level alignment: current + offsetDb is compared with the reference,
    // the offset fitted on alignFromKm to alignToKm.
    bool aligned = false;
    double offsetDb = 0;
    double alignFromKm = 0;
    double alignToKm = 0;

    // The common axis and the deviation on it (current aligned minus
    // reference, dB; below 0: less light than the reference).
    double spacingKm = 0;
    std::vector<double> km;
    std::vector<double> deviationDb;
    // Where the deviation was weighed (1): past the launch, before the
    // fibre's end and outside every event's step and reflection, where a
    // coarser sampling alone makes the traces differ (the event tables
    // judge the events). One per sample of km.
    std::vector<char> judged;

    std::vector<Change> changes;

    // The fibre's end in each file (NaN: not known).
    double referenceEndKm = 0;
    double currentEndKm = 0;
    bool endMoved = false;
    // Reference events past the current end: not compared one by one.
    int pastCurrentEnd = 0;

    // End-to-end losses (NaN: the file has no event table).
    double referenceLossDb = 0;
    double currentLossDb = 0;
    bool lossChanged = false;

    // The first distance where the deviation exceeds its threshold (NaN:
    // nowhere), the deviation there, and the change it belongs to (0: none).
    double firstDeviationKm = 0;
    double firstDeviationDb = 0;
    int firstDeviationChange = 0;

    bool changed() const {
        return !changes.empty() || lossChanged || firstDeviationKm == firstDeviationKm;
    }
};

Comparison Compare(const File &reference, const File &current, const CompareOptions &options = {});

// A file's trace on its own axis: distances (km) and levels (dB, 0 at the top
// of the scale, lower power below). False when it has none (no points, no
// spacing or no group index).
bool TraceOf(const File &file, std::vector<double> &km, std::vector<double> &db);

// The events of a file with their distances, in the file's order.
std::vector<EventView> EventsOf(const File &file);

// The length of the file's first pulse in the fibre, km (NaN: not known).
double PulseLengthKm(const FixedParams &fixed);

const char *ChangeName(ChangeKind kind);

} // namespace sor

#endif

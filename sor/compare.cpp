// Two measurements compared. See compare.h.
#include "compare.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace sor {

namespace {

// Judges a current measurement against a reference in two ways, by event tables and by traces, and
// gathers both results in one Comparison. Compare first checks that distances can be worked out,
// then settles the thresholds, pairs the events, lists and numbers the changes, and after that
// turns to the traces. The trace stage leans on the earlier ones: events mask the samples around
// them, the two ends bound the stretch judged, and the numbered changes give a deviation its
// place. NaN stands for a value that is not known, such as the end of a file without events.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The arguments are doubles, so the formats passed in must use floating conversions even for whole
// numbers such as nanoseconds. A format may ignore b, and text past 159 characters is cut off.
std::string Format(const char *format, double a, double b = 0) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

// A given 0 is kept as a real threshold; a negative, NaN or infinite value takes the fallback.
double Option(double given, double fallback) {
    return given >= 0 && std::isfinite(given) ? given : fallback;
}

// The linear interpolation of a trace at x (its km increasing and evenly
// spaced); NaN outside it.
double At(const std::vector<double> &km, const std::vector<double> &db, double x) {
    const std::size_t n = km.size();
    if (n == 0 || x < km.front() || x > km.back()) {
        return kNaN;
    }
    if (n == 1) {
        return db[0];
    }
    // The step comes from the two end points, so rounding in single samples does not add up. With
    // 11 samples from 0 to 1 km and x = 0.25, the step is 0.1, f is 2.5, i is 2, and the result
    // lies halfway between db[2] and db[3].
    const double step = (km.back() - km.front()) / static_cast<double>(n - 1);
    double f = (x - km.front()) / step;
    std::size_t i = static_cast<std::size_t>(f);
    // At x equal to the last km, i would be n - 1 and db[i + 1] would lie past the end. Stepping
    // back one interval leaves f near 1, which gives the last sample.
    if (i >= n - 1) {
        i = n - 2;
    }
    f -= static_cast<double>(i);
    return db[i] + (db[i + 1] - db[i]) * f;
}

// The fibre's end: the last event coded as the end, else the last event.
double EndOf(const std::vector<EventView> &events) {
    // Searched from the back, so with several events coded as the end the one latest in the table
    // wins, whatever its distance.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (it->end) {
            return it->km;
        }
    }
    // Without a coded end the greatest distance counts, not the last row. NaN marks that no event
    // has been seen yet, and it is also the answer for an empty list.
    double end = kNaN;
    for (const EventView &e : events) {
        end = std::isnan(end) ? e.km : std::max(end, e.km);
    }
    return end;
}

// Takes its own copy, because nth_element reorders the values. For an even count it returns the
// upper of the two middle values: 1, 2, 3, 4 gives 3.
double Median(std::vector<double> v) {
    if (v.empty()) {
        return kNaN;
    }
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

// The index of the first sample from which the smoothed deviation stays
// beyond the threshold for `run` valid samples; n when there is none.
std::size_t FirstBeyond(const std::vector<double> &smooth, const std::vector<char> &valid,
                        double offset, double threshold, std::size_t run) {
    std::size_t start = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < smooth.size(); ++i) {
        // Masked samples neither add to the run nor break it, so a deviation can be followed
        // across an event's zone. Only a valid sample back within the threshold resets the count.
        if (!valid[i]) {
            continue;
        }
        if (std::fabs(smooth[i] - offset) > threshold) {
            if (count == 0) {
                start = i;
            }
            if (++count >= run) {
                return start;
            }
        } else {
            count = 0;
        }
    }
    return smooth.size();
}

} // namespace

// These words are written to the JSON as they stand, so rewording one changes that output as well.
const char *ChangeName(ChangeKind kind) {
    switch (kind) {
    case ChangeKind::New:
        return "new";
    case ChangeKind::Vanished:
        return "vanished";
    case ChangeKind::Changed:
        return "changed";
    case ChangeKind::EndMoved:
        return "fibre end";
    }
    return "?";
}

// Reads the first pulse width alone. Without one, pulseNs and points keep their 0. The wavelength
// is held in tenths of a nanometre: 15500 becomes 1550.0 nm.
Settings SettingsOf(const FixedParams &fixed) {
    Settings s;
    const double index = GroupIndex(fixed);
    s.wavelengthNm = fixed.wavelength / 10.0;
    s.rangeKm = DistanceKm(fixed.range, index);
    s.spacingKm = PointSpacingKm(fixed);
    if (!fixed.pulseWidths.empty()) {
        s.pulseNs = fixed.pulseWidths[0].ns;
        s.points = fixed.pulseWidths[0].points;
    }
    return s;
}

// For example, 100 ns at a group index of 1.5 gives about 0.01 km, or 10 m. The test is written as
// !(index > 0) so that a NaN index is turned away along with zero and negative ones.
double PulseLengthKm(const FixedParams &fixed) {
    const double index = GroupIndex(fixed);
    if (fixed.pulseWidths.empty() || !(index > 0)) {
        return kNaN;
    }
    // There and back: half the distance light covers in the pulse's time.
    return fixed.pulseWidths[0].ns * 1e-9 * 299792.458 / index / 2;
}

// Both vectors are emptied before the checks, so after a failure for want of data or spacing they
// hold nothing from an earlier call. On success they have the same length, one entry per point of
// the first trace.
bool TraceOf(const File &file, std::vector<double> &km, std::vector<double> &db) {
    km.clear();
    db.clear();
    if (!file.fixed || !file.data || file.data->traces.empty()) {
        return false;
    }
    const FixedParams &f = *file.fixed;
    const double spacing = PointSpacingKm(f);
    if (!(spacing > 0) || !std::isfinite(spacing)) {
        return false;
    }
    const double start = DistanceKm(f.acquisitionOffset, GroupIndex(f));
    const ScaledPoints &trace = file.data->traces[0];
    km.resize(trace.points.size());
    db.resize(trace.points.size());
    // The points count downwards from the top of the scale, hence the minus sign below. With a
    // scale factor of 1000, a point of 20000 becomes -20 dB.
    const double scale = trace.scaleFactor / 1e6;
    for (std::size_t i = 0; i < trace.points.size(); ++i) {
        km[i] = start + static_cast<double>(i) * spacing;
        db[i] = -trace.points[i] * scale;
    }
    return !km.empty();
}

// Needs the fixed parameters as well as the event table, since distances depend on the group
// index; without either the list is empty. Losses and reflectances are held in thousandths of a
// dB, so 250 becomes 0.25.
std::vector<EventView> EventsOf(const File &file) {
    std::vector<EventView> list;
    if (!file.keyEvents || !file.fixed) {
        return list;
    }
    const double index = GroupIndex(*file.fixed);
    for (const Event &e : file.keyEvents->events) {
        EventView v;
        v.present = true;
        v.number = e.number;
        v.km = DistanceKm(e.time, index);
        v.lossDb = e.loss / 1000.0;
        v.reflectanceDb = e.reflectance / 1000.0;
        v.end = e.code.size() >= 2 && e.code[1] == 'E';
        v.kind = EventKind(e);
        // Events without a finite distance are dropped here, because the sort and the binary
        // search in Compare need distances that can be ordered.
        if (std::isfinite(v.km)) {
            list.push_back(v);
        }
    }
    return list;
}

// An early return with error set leaves ok false. Later returns set ok even when the trace stage
// could not run: the event results then stand, a warning says why, and aligned stays false.
Comparison Compare(const File &reference, const File &current, const CompareOptions &options) {
    Comparison c;
    c.thresholds.lossThresholdDb = Option(options.lossThresholdDb, kDefaultLossThresholdDb);
    c.thresholds.reflectanceThresholdDb =
        Option(options.reflectanceThresholdDb, kDefaultReflectanceThresholdDb);
    c.thresholds.deviationThresholdDb =
        Option(options.deviationThresholdDb, kDefaultDeviationThresholdDb);
    // Set before the first return, so that a comparison that stops early reports these values as
    // not known rather than as 0, which would read as a real distance or loss.
    c.referenceEndKm = c.currentEndKm = kNaN;
    c.referenceLossDb = c.currentLossDb = kNaN;
    c.firstDeviationKm = c.firstDeviationDb = kNaN;
    if (!reference.fixed || !current.fixed) {
        c.error = std::string(!reference.fixed ? "the reference" : "the current file") +
                  " has no fixed parameters (FxdParams): its distances cannot be worked out";
        return c;
    }
    const FixedParams &rf = *reference.fixed;
    const FixedParams &cf = *current.fixed;
    c.referenceSettings = SettingsOf(rf);
    c.currentSettings = SettingsOf(cf);
    if (!(GroupIndex(rf) > 0) || !(GroupIndex(cf) > 0)) {
        c.error = std::string(!(GroupIndex(rf) > 0) ? "the reference" : "the current file") +
                  " gives no group index: its distances cannot be worked out";
        return c;
    }

    // ---- what makes a comparison weak ----
    if (rf.wavelength != cf.wavelength) {
        c.warnings.push_back(Format("different wavelengths: %.1f nm, reference %.1f nm; losses "
                                    "differ between wavelengths, so their comparison is weak",
                                    cf.wavelength / 10.0, rf.wavelength / 10.0));
    }
    const unsigned rp = rf.pulseWidths.empty() ? 0u : rf.pulseWidths[0].ns;
    const unsigned cp = cf.pulseWidths.empty() ? 0u : cf.pulseWidths[0].ns;
    if (rp != cp) {
        c.warnings.push_back(Format("different pulse widths: %.0f ns, reference %.0f ns; events "
                                    "look different with another pulse, so their comparison is "
                                    "weak",
                                    cp, rp));
    }
    const double rr = DistanceKm(rf.range, GroupIndex(rf));
    const double cr = DistanceKm(cf.range, GroupIndex(cf));
    // A relative slack of a thousandth absorbs small differences in group index or rounding.
    // Ranges of 100 and 100.05 km pass, as the slack is 0.1 km; 100 and 101 km give the warning.
    if (std::fabs(rr - cr) > 0.001 * std::max(rr, cr) + 1e-6) {
        c.warnings.push_back(Format("different ranges: %.3f km, reference %.3f km; only the "
                                    "distances both cover are compared",
                                    cr, rr));
    }

    // ---- the thresholds ----
    const double rs = PointSpacingKm(rf);
    const double cs = PointSpacingKm(cf);
    // The longer pulse and the coarser spacing set the resolution of the pair. An unknown value
    // counts as 0, which leaves the other file's to decide. A spacing of 0.005 km and a pulse of
    // 0.010 km give a default tolerance of 0.015 km.
    double pulse = std::max(std::isfinite(PulseLengthKm(rf)) ? PulseLengthKm(rf) : 0.0,
                            std::isfinite(PulseLengthKm(cf)) ? PulseLengthKm(cf) : 0.0);
    const double coarse = std::max(std::isfinite(rs) ? rs : 0.0, std::isfinite(cs) ? cs : 0.0);
    c.thresholds.toleranceKm = Option(options.toleranceKm, coarse + pulse);
    if (!(c.thresholds.toleranceKm > 0)) {
        c.thresholds.toleranceKm = 0.001; // neither file says: a metre
    }

    // ---- the events ----
    const std::vector<EventView> re = EventsOf(reference);
    const std::vector<EventView> ce = EventsOf(current);
    if (!reference.keyEvents || !current.keyEvents) {
        c.warnings.push_back(
            std::string(!reference.keyEvents ? "the reference" : "the current file") +
            " has no event table: events are not compared");
    } else {
        c.referenceLossDb = reference.keyEvents->endToEndLoss / 1000.0;
        c.currentLossDb = current.keyEvents->endToEndLoss / 1000.0;
        // The 1e-9 keeps a change equal to the threshold from counting through rounding: in
        // doubles, 1.1 - 0.9 comes out slightly above 0.2. The event tests below use the same
        // margin.
        c.lossChanged =
            std::fabs(c.currentLossDb - c.referenceLossDb) > c.thresholds.lossThresholdDb + 1e-9;
    }
    c.referenceEndKm = EndOf(re);
    c.currentEndKm = EndOf(ce);
    // An unknown end on either side never counts as moved.
    c.endMoved = std::isfinite(c.referenceEndKm) && std::isfinite(c.currentEndKm) &&
                 std::fabs(c.referenceEndKm - c.currentEndKm) > c.thresholds.toleranceKm;

    // Pairs within the tolerance, the closest first; the ends among
    // themselves.
    struct Pair {
        double gap;
        std::size_t r, k;
    };
    std::vector<Pair> pairs;
    std::vector<std::size_t> byKm(ce.size());
    for (std::size_t k = 0; k < ce.size(); ++k) {
        byKm[k] = k;
    }
    // Only indices are sorted, so ce keeps its table order, on which the tie rule for equal gaps
    // depends. The sorted view lets each reference event find its candidates by binary search.
    std::stable_sort(byKm.begin(), byKm.end(),
                     [&](std::size_t a, std::size_t b) { return ce[a].km < ce[b].km; });
    for (std::size_t i = 0; i < re.size(); ++i) {
        auto k = std::lower_bound(byKm.begin(), byKm.end(), re[i].km - c.thresholds.toleranceKm,
                                  [&](std::size_t index, double km) { return ce[index].km < km; });
        for (; k != byKm.end() && ce[*k].km <= re[i].km + c.thresholds.toleranceKm; ++k) {
            // A coded end pairs only with another coded end. Otherwise a break next to a former
            // splice could pass for that splice, and the moved end would be lost among ordinary
            // events.
            if (re[i].end == ce[*k].end) {
                pairs.push_back({std::fabs(re[i].km - ce[*k].km), i, *k});
            }
        }
    }
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair &a, const Pair &b) {
        // Equal gaps: the events in the same places of their tables.
        if (a.gap != b.gap) {
            return a.gap < b.gap;
        }
        const std::size_t da = a.r > a.k ? a.r - a.k : a.k - a.r;
        const std::size_t db = b.r > b.k ? b.r - b.k : b.k - b.r;
        return da < db;
    });
    std::vector<int> refMatch(re.size(), -1);
    std::vector<int> curMatch(ce.size(), -1);
    // Each event is used at most once, and the closest pair takes it first. If reference events at
    // 1.000 and 1.010 both lie near a current one at 1.008, the second gets it (gap 0.002) and the
    // first stays unmatched.
    for (const Pair &p : pairs) {
        if (refMatch[p.r] < 0 && curMatch[p.k] < 0) {
            refMatch[p.r] = static_cast<int>(p.k);
            curMatch[p.k] = static_cast<int>(p.r);
        }
    }
    std::vector<Change> found;
    for (std::size_t k = 0; k < ce.size(); ++k) {
        const EventView &e = ce[k];
        if (curMatch[k] >= 0) {
            const EventView &r = re[static_cast<std::size_t>(curMatch[k])];
            Change ch;
            ch.kind = ChangeKind::Changed;
            ch.km = e.km;
            ch.reference = r;
            ch.current = e;
            // The end's loss is what the fibre loses past it: nothing to compare.
            ch.lossChanged =
                !e.end && std::fabs(e.lossDb - r.lossDb) > c.thresholds.lossThresholdDb + 1e-9;
            const bool rRefl = r.reflectanceDb != 0;
            const bool cRefl = e.reflectanceDb != 0;
            // A reflectance of 0 means not reflective, so gaining or losing a reflection counts at
            // any size; the threshold applies only when both events reflect.
            ch.reflectanceChanged =
                rRefl != cRefl || (rRefl && std::fabs(e.reflectanceDb - r.reflectanceDb) >
                                                c.thresholds.reflectanceThresholdDb + 1e-9);
            if (ch.lossChanged || ch.reflectanceChanged) {
                found.push_back(ch);
            }
        } else if (e.end) {
            // An unmatched coded end is listed only if the end really moved or the reference has
            // no events. If the reference merely lacks the code and its last event lies within the
            // tolerance, nothing is reported.
            if (c.endMoved || re.empty()) {
                Change ch;
                ch.kind = ChangeKind::EndMoved;
                ch.km = e.km;
                ch.current = e;
                for (const EventView &r : re) {
                    // Prefers a coded end in the reference, and falls back on the event at the
                    // distance EndOf chose. Comparing doubles for equality works here because that
                    // distance was copied from this same list.
                    if (r.end || (!ch.reference.present && r.km == c.referenceEndKm)) {
                        ch.reference = r;
                    }
                }
                found.push_back(ch);
            }
        } else {
            Change ch;
            ch.kind = ChangeKind::New;
            ch.km = e.km;
            ch.current = e;
            found.push_back(ch);
        }
    }
    for (std::size_t i = 0; i < re.size(); ++i) {
        const EventView &r = re[i];
        if (refMatch[i] >= 0 || r.end) {
            continue;
        }
        // When the current fibre ends at 5 km, a reference event at 8 km is hidden by the shorter
        // fibre rather than gone, so it is counted and not listed as vanished. One unmatched
        // within the tolerance before the end is treated alike.
        if (std::isfinite(c.currentEndKm) && r.km > c.currentEndKm - c.thresholds.toleranceKm) {
            ++c.pastCurrentEnd; // beyond where the fibre now ends
            continue;
        }
        Change ch;
        ch.kind = ChangeKind::Vanished;
        ch.km = r.km;
        ch.reference = r;
        found.push_back(ch);
    }
    if (c.endMoved) {
        bool listed = false;
        for (const Change &ch : found) {
            listed = listed || ch.kind == ChangeKind::EndMoved;
        }
        if (!listed) {
            // The current end is not coded as one: its last event is the end.
            Change ch;
            ch.kind = ChangeKind::EndMoved;
            ch.km = c.currentEndKm;
            for (const EventView &r : re) {
                if (r.km == c.referenceEndKm) {
                    ch.reference = r;
                }
            }
            found.push_back(ch);
        }
    }
    // Numbers follow distance along the fibre, and number - 1 is the index into changes. The
    // lookup at the end of Compare relies on that, so the list must not be reordered afterwards.
    std::stable_sort(found.begin(), found.end(),
                     [](const Change &a, const Change &b) { return a.km < b.km; });
    for (std::size_t i = 0; i < found.size(); ++i) {
        found[i].number = static_cast<int>(i + 1);
    }
    c.changes = std::move(found);

    // ---- the traces ----
    std::vector<double> rk, rd, ck, cd;
    const bool haveRef = TraceOf(reference, rk, rd);
    const bool haveCur = TraceOf(current, ck, cd);
    if (!haveRef || !haveCur) {
        c.warnings.push_back(std::string(!haveRef ? "the reference" : "the current file") +
                             " has no trace: only the event tables are compared");
        c.ok = true;
        return c;
    }
    const double from = std::max(rk.front(), ck.front());
    const double to = std::min(rk.back(), ck.back());
    // The finer spacing is used so that neither trace loses detail. Both spacings are known to be
    // positive and finite here, since TraceOf succeeded for each file.
    c.spacingKm = std::min(rs, cs);
    if (!(to > from)) {
        c.warnings.push_back("the traces share no distances: only the event tables are compared");
        c.ok = true;
        return c;
    }
    // A shared stretch of 1.1 km at 0.25 km spacing gives floor(4.4) + 1 = 5 samples, at 0 to 1.0
    // km from its start.
    const std::size_t n = static_cast<std::size_t>(std::floor((to - from) / c.spacingKm)) + 1;
    c.km.resize(n);
    std::vector<double> d(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = from + static_cast<double>(i) * c.spacingKm;
        c.km[i] = x;
        d[i] = At(ck, cd, x) - At(rk, rd, x);
        // Rounding can put x just outside one trace, where At answers NaN. One NaN would spoil
        // every running sum after it, so it becomes 0.
        if (!std::isfinite(d[i])) {
            d[i] = 0;
        }
    }

    // Where the deviation says something: past the launch, outside every
    // event's step and reflection (where a coarser sampling alone makes
    // differences), and not where both traces are noise past both ends.
    const double zoneBefore = c.thresholds.toleranceKm;
    const double zoneAfter = 1.5 * pulse + c.thresholds.toleranceKm;
    const double launch = 2 * pulse + 2 * coarse;
    const double last = std::max(std::isfinite(c.referenceEndKm) ? c.referenceEndKm : to,
                                 std::isfinite(c.currentEndKm) ? c.currentEndKm : to);
    std::vector<char> valid(n, 1);
    for (std::size_t i = 0; i < n; ++i) {
        valid[i] = c.km[i] >= launch && c.km[i] < last - zoneBefore;
    }
    // The zones as marks where each begins and ends, summed along the axis.
    std::vector<int> zones(n + 1, 0);
    for (const std::vector<EventView> *list : {&re, &ce}) {
        for (const EventView &e : *list) {
            const double lo = (e.km - zoneBefore - from) / c.spacingKm;
            const double hi = (e.km + zoneAfter - from) / c.spacingKm;
            if (hi < 0 || lo > static_cast<double>(n)) {
                continue;
            }
            // With from = 0, a spacing of 0.01, zoneBefore 0.02 and zoneAfter 0.05, an event at
            // 1.005 km gives lo = 98.5 and hi = 105.5. The marks go to 99 and 106, which masks
            // samples 99 to 105. Overlapping zones simply add up.
            const std::size_t a = lo <= 0 ? 0 : static_cast<std::size_t>(std::ceil(lo));
            const std::size_t b =
                hi >= static_cast<double>(n) ? n : static_cast<std::size_t>(std::floor(hi)) + 1;
            if (a < b) {
                ++zones[a];
                --zones[b];
            }
        }
    }
    int inZone = 0;
    for (std::size_t i = 0; i < n; ++i) {
        inZone += zones[i];
        if (inZone > 0) {
            valid[i] = 0;
        }
    }

    // The deviation averaged over a pulse (the measurement's resolution),
    // over the valid samples only.
    const double pulseSamples = pulse / c.spacingKm / 2;
    // Half the averaging window, in samples and at least 1. A pulse of 0.021 km at 0.001 km
    // spacing gives 10, so the window spans 21 samples. The cap at n bounds the value before it is
    // converted.
    const std::size_t half = pulseSamples >= static_cast<double>(n)
                                 ? n
                                 : std::max<std::size_t>(1, static_cast<std::size_t>(pulseSamples));
    // Running totals make each window average a single subtraction, whatever its width. Masked
    // samples add neither to the sum nor to the count, so an event's step does not leak into its
    // neighbours.
    std::vector<double> sum(n + 1, 0);
    std::vector<std::size_t> count(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        sum[i + 1] = sum[i] + (valid[i] ? d[i] : 0);
        count[i + 1] = count[i] + (valid[i] ? 1 : 0);
    }
    std::vector<double> smooth(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t a = i > half ? i - half : 0;
        const std::size_t b = std::min(n, i + half + 1);
        const std::size_t k = count[b] - count[a];
        smooth[i] = k > 0 ? (sum[b] - sum[a]) / static_cast<double>(k) : 0;
    }

    // The offset: first from the start of the fibre, then from all of it
    // before the first change found, and the change sought again with it.
    std::vector<double> lead;
    // At most 64 valid samples give the first guess, near enough to the launch that a change
    // farther along has little chance to shift it.
    for (std::size_t i = 0; i < n && lead.size() < 64; ++i) {
        if (valid[i]) {
            lead.push_back(d[i]);
        }
    }
    if (lead.empty()) {
        c.warnings.push_back("the traces share no stretch of fibre outside the events: their "
                             "levels are not compared");
        c.ok = true;
        return c;
    }
    const std::size_t run = std::max<std::size_t>(2, half);
    double offset = Median(lead);
    std::size_t change = n;
    for (int pass = 0; pass < 2; ++pass) {
        change = FirstBeyond(smooth, valid, offset, c.thresholds.deviationThresholdDb, run);
        std::vector<double> before;
        // The average reaches half samples each way, so the fit stops short of the change it
        // found. With the change at 200 and half = 10, only samples below 180 are fitted. Fewer
        // than 8 valid ones keep the offset already held.
        const std::size_t stop = change > 2 * half ? change - 2 * half : 0;
        for (std::size_t i = 0; i < stop; ++i) {
            if (valid[i]) {
                before.push_back(d[i]);
            }
        }
        if (before.size() < 8) {
            break;
        }
        offset = Median(before);
        c.alignFromKm = kNaN;
        for (std::size_t i = 0; i < stop; ++i) {
            if (valid[i]) {
                if (std::isnan(c.alignFromKm)) {
                    c.alignFromKm = c.km[i];
                }
                c.alignToKm = c.km[i];
            }
        }
    }
    if (std::isnan(c.alignFromKm) || (c.alignFromKm == 0 && c.alignToKm == 0)) {
        c.alignFromKm = c.km.front();
        c.alignToKm = c.km.front();
    }
    // The last search in the loop used the offset from before its final fit, so the place is
    // looked for once more with the offset that is reported.
    change = FirstBeyond(smooth, valid, offset, c.thresholds.deviationThresholdDb, run);
    c.aligned = true;
    // The offset is current minus reference, so its negative is what must be added to the current
    // level. A current trace 0.5 dB too high gives -0.5.
    c.offsetDb = -offset;
    c.judged = valid;
    c.deviationDb.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Past both ends both traces are noise: nothing to say there.
        c.deviationDb[i] = c.km[i] > last + zoneAfter ? kNaN : d[i] - offset;
    }
    if (change < n) {
        c.firstDeviationKm = c.km[change];
        c.firstDeviationDb = smooth[change] - offset;
        // The place to send someone: the change whose event the deviation
        // starts at, when it starts at one.
        double best = std::numeric_limits<double>::infinity();
        for (const Change &ch : c.changes) {
            const double gap = c.firstDeviationKm - ch.km;
            // The deviation can show only after the event's zone, and the averaging and the run
            // may delay it further, hence the long reach behind an event and the short one ahead
            // of it. Of several candidates the nearest wins.
            const double reach = zoneAfter + (static_cast<double>(run + half) + 1) * c.spacingKm;
            if (gap >= -zoneBefore - c.spacingKm && gap <= reach && std::fabs(gap) < best) {
                best = std::fabs(gap);
                c.firstDeviationChange = ch.number;
            }
        }
        if (c.firstDeviationChange > 0) {
            // The distance moves to the change itself, while firstDeviationDb keeps the value
            // measured where the deviation was found.
            c.firstDeviationKm = c.changes[static_cast<std::size_t>(c.firstDeviationChange - 1)].km;
        }
    }
    c.ok = true;
    return c;
}

} // namespace sor

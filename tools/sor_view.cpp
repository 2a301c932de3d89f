// The measurement file in words and as JSON. See sor_view.h.
#include "sor_view.h"

#include "json.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace velctl {

namespace {

// Formats into a fixed buffer: vsnprintf ends the text within 512 bytes, so anything past 511
// characters is cut. Arguments must match the format exactly, which is why strings are passed with
// c_str() and the 64-bit size is cast.
std::string Format(const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// A distance in km, or "-" when it cannot be worked out.
std::string Km(double km) {
    return std::isfinite(km) ? Format("%.3f", km) : "-";
}

// Takes seconds since 1970 and prints UTC, so the result does not depend on the machine's time
// zone: 1000000000 gives "2001-09-09 01:46:40 UTC". A time that cannot be converted gives "?".
std::string Date(std::uint32_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
#if defined(_WIN32)
    // The two platforms differ in argument order and in how failure is told: gmtime_s returns a
    // nonzero error, gmtime_r a null pointer. Both fill the caller's own tm instead of a shared
    // one.
    if (gmtime_s(&tm, &t) != 0) {
        return "?";
    }
#else
    if (gmtime_r(&t, &tm) == nullptr) {
        return "?";
    }
#endif
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

// The checksum's state in the summary's words and in the JSON's.
struct ChecksumNames {
    const char *words;
    const char *json;
};

ChecksumNames Names(const sor::Checksum &c) {
    switch (c.state) {
    case sor::ChecksumState::Matches:
        return {"checksum matches", "matches"};
    case sor::ChecksumState::DoesNotMatch:
        return {"checksum does not match", "does not match"};
    // Leaves the switch for the return below it, which also serves a state the switch does not
    // list.
    case sor::ChecksumState::Absent:
        break;
    }
    return {"no checksum", "absent"};
}

std::string OrDash(const std::string &s) {
    return s.empty() ? "-" : s;
}

// Two label-value pairs on a line, in columns.
std::string Row(const char *a, const std::string &va, const char *b = nullptr,
                const std::string &vb = "") {
    if (b == nullptr) {
        return Format("  %-13s %s\n", a, va.c_str());
    }
    // The widths are minimums. A value longer than its column is printed whole and pushes the rest
    // of the line to the right.
    return Format("  %-13s %-28s %-10s %s\n", a, va.c_str(), b, vb.c_str());
}

} // namespace

// Works in two passes, since a column's width is known only after every row has been seen. With
// align "lr" and indent 2, the rows {"a", "10"} and {"bbb", "5"} get widths 3 and 2 and come out
// as "  a    10" and "  bbb   5". Columns beyond the end of `align` are left-aligned. Widths count
// bytes, not characters.
std::string Columns(const std::vector<std::vector<std::string>> &rows, const std::string &align,
                    int indent) {
    std::vector<std::size_t> width;
    for (const auto &row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            // Rows may differ in length. As i rises by one, a single push is enough to make
            // width[i] exist.
            if (width.size() <= i) {
                width.push_back(0);
            }
            width[i] = std::max(width[i], row[i].size());
        }
    }
    std::string out;
    for (const auto &row : rows) {
        std::string line(static_cast<std::size_t>(indent), ' ');
        for (std::size_t i = 0; i < row.size(); ++i) {
            const bool last = i + 1 == row.size();
            // The first pass made width[i] at least as long as this cell, so the unsigned
            // subtraction cannot wrap.
            const std::string pad(width[i] - row[i].size(), ' ');
            const bool right = i < align.size() && align[i] == 'r';
            line += right ? pad + row[i] : row[i] + (last ? "" : pad);
            if (!last) {
                line += "  ";
            }
        }
        // An empty last cell would leave the two separating blanks, or its own padding, at the end
        // of the line.
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        out += line + "\n";
    }
    return out;
}

// Builds the text from the top down, and a block the file does not have is left out with its rows.
// The revision is stored times one hundred, so 200 prints as 2.00.
std::string SorSummary(const sor::File &f, const std::string &name) {
    std::string out = Format("%s: SR-4731 version %d (revision %u.%02u), %llu bytes, %s\n",
                             name.c_str(), f.version, f.mapRevision / 100u, f.mapRevision % 100u,
                             static_cast<unsigned long long>(f.size), Names(f.checksum).words);
    if (f.supplier) {
        const sor::SupplierParams &s = *f.supplier;
        out += Row("Supplier", OrDash(s.supplier), "OTDR",
                   OrDash(s.otdr) + (s.otdrSerial.empty() ? "" : " (serial " + s.otdrSerial + ")"));
        out += Row("Module",
                   OrDash(s.module) +
                       (s.moduleSerial.empty() ? "" : " (serial " + s.moduleSerial + ")"),
                   "Software", OrDash(s.software));
    }
    if (f.general) {
        const sor::GeneralParams &g = *f.general;
        out += Row("Cable ID", OrDash(g.cableId), "Fibre ID",
                   OrDash(g.fibreId) + (g.fibreType ? Format(" (G.%u)", *g.fibreType) : ""));
        // One known end is enough for the row; the other then shows as "-".
        if (!g.locationA.empty() || !g.locationB.empty()) {
            out += Row("From", OrDash(g.locationA), "To", OrDash(g.locationB));
        }
    }
    // The group index comes from the fixed parameters and is needed again for the event table,
    // which may be present without them. NAN then stands for an unknown index, and Km prints "-"
    // for a distance that is not finite.
    const double index = f.fixed ? sor::GroupIndex(*f.fixed) : NAN;
    if (f.fixed) {
        const sor::FixedParams &x = *f.fixed;
        // Only the first pulse width is shown. An empty list gets a default PulseWidth, so that
        // pw.points below can still be read.
        const sor::PulseWidth pw = x.pulseWidths.empty() ? sor::PulseWidth{} : x.pulseWidths[0];
        // The wavelength is stored in tenths of a nanometre: 15500 prints as 1550.0 nm. The
        // averaging time below is in tenths of a second in the same way.
        out += Row("Wavelength", Format("%.1f nm", x.wavelength / 10.0), "Pulse",
                   x.pulseWidths.empty() ? "-" : Format("%u ns", pw.ns));
        out += Row("Range", Km(sor::DistanceKm(x.range, index)) + " km", "Index",
                   Format("%.5f", index));
        const double spacing = sor::PointSpacingKm(x);
        out += Row("Points",
                   Format("%u", pw.points) +
                       (std::isfinite(spacing) ? Format(" at %.3f m", spacing * 1000.0) : ""),
                   "Averages",
                   Format("%u", x.averages) +
                       (x.averagingTime ? Format(" (%.1f s)", *x.averagingTime / 10.0) : ""));
        out += Row("Date", Date(x.dateTime));
    }
    if (f.general && (!f.general->operatorName.empty() || !f.general->comment.empty())) {
        out +=
            Row("Operator", OrDash(f.general->operatorName), "Comment", OrDash(f.general->comment));
    }

    if (f.keyEvents) {
        const sor::KeyEvents &k = *f.keyEvents;
        out += "\n  Event  Distance (km)  Loss (dB)  Reflectance (dB)  Kind\n";
        for (const sor::Event &e : k.events) {
            // A stored reflectance of 0 is shown as "-", not as 0.0 dB. Other values are
            // thousandths of a dB, so -45000 prints as -45.0; losses use the same scale, and 215
            // prints as 0.215.
            const std::string reflectance =
                e.reflectance == 0 ? "-" : Format("%.1f", e.reflectance / 1000.0);
            out += Format("  %5u  %13s  %9.3f  %16s  %s\n", e.number,
                          Km(sor::DistanceKm(e.time, index)).c_str(), e.loss / 1000.0,
                          reflectance.c_str(), sor::EventKind(e).c_str());
        }
        if (k.events.empty()) {
            out += "  (no events)\n";
        }
        out += Format("\n  End-to-end loss %.3f dB", k.endToEndLoss / 1000.0);
        // The span is the distance between the two markers, not from the start of the trace:
        // markers at 0.010 and 25.010 km give 25.000 km. It is left out when either distance is
        // not finite.
        const double span = sor::DistanceKm(k.endToEndMarkers[1], index) -
                            sor::DistanceKm(k.endToEndMarkers[0], index);
        if (std::isfinite(span)) {
            out += Format(" over %.3f km", span);
        }
        out += Format(", optical return loss %.3f dB\n", k.returnLoss / 1000.0);
    }
    // Gathers the blocks the reader did not recognise, so that the user learns of content the
    // summary does not show.
    std::string others;
    for (const sor::Block &b : f.blocks) {
        if (!b.known) {
            others += Format("%s%s (%u bytes)", others.empty() ? "" : ", ", b.name.c_str(),
                             static_cast<unsigned>(b.size));
        }
    }
    if (!others.empty()) {
        out += "  Other blocks: " + others + "\n";
    }
    for (const std::string &note : f.notes) {
        out += "  note: " + note + "\n";
    }
    return out;
}

std::string SorJson(const sor::File &f, const std::string &name) {
    return sor::FileJson(f, name);
}

} // namespace velctl

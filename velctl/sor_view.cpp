// The measurement file in words and as JSON. See sor_view.h.
#include "sor_view.h"

#include "json.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace velctl {

namespace {

// A distance in km, or "-" when it cannot be worked out.
std::string Km(double km) {
    return std::isfinite(km) ? Format("%.3f", km) : "-";
}

// The checksum's state in the summary's words and in the JSON's.
struct ChecksumNames {
    const char *words;
    const char *json;
};

// Absent leaves the switch instead of returning, so the final return serves it and any value
// outside the cases.
ChecksumNames Names(const sor::Checksum &c) {
    switch (c.state) {
    case sor::ChecksumState::Matches:
        return {"checksum matches", "matches"};
    case sor::ChecksumState::DoesNotMatch:
        return {"checksum does not match", "does not match"};
    case sor::ChecksumState::Absent:
        break;
    }
    return {"no checksum", "absent"};
}

// A field as it is shown: instruments pad with blanks or NULs and put other
// control characters in; those are blanks here, and blanks at either end go.
std::string Clean(const std::string &s) {
    std::string out;
    for (char c : s) {
        // The cast matters where plain char is signed: a byte from 0x80 up, as in UTF-8 text,
        // would be negative there, compare below 0x20 and be blanked.
        out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
    }
    const std::size_t first = out.find_first_not_of(' ');
    // Nothing but blanks, or an empty field; returning here also guarantees that find_last_not_of
    // below finds a character.
    if (first == std::string::npos) {
        return "";
    }
    return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

// Tests the cleaned text, not the raw field, so a field holding only padding shows as "-" too.
std::string OrDash(const std::string &s) {
    const std::string clean = Clean(s);
    return clean.empty() ? "-" : clean;
}

// A name and, when there is one, its serial number.
std::string WithSerial(const std::string &name, const std::string &serial) {
    const std::string clean = Clean(serial);
    return OrDash(name) + (clean.empty() ? "" : " (serial " + clean + ")");
}

// Label-value pairs, one or two a line.
struct Row {
    std::string a, va, b, vb; // b empty: one pair
};

// The rows in columns: the first values as wide as the widest of them, up to
// a limit; a longer one takes its line and its second pair goes below it,
// in the second column, so that every second pair starts in one place.
std::string LayOut(const std::vector<Row> &rows) {
    constexpr std::size_t kLabel = 13;
    constexpr std::size_t kMostValue = 34;
    std::size_t width = 0;
    for (const Row &r : rows) {
        // Only values that have a second pair beside them count, and overlong ones are skipped, so
        // that one long name does not push the second column far to the right.
        if (!r.b.empty() && r.va.size() <= kMostValue) {
            width = std::max(width, r.va.size());
        }
    }
    // The second label column is at least 10 wide and grows to the longest label in use.
    std::size_t label2 = 10;
    for (const Row &r : rows) {
        label2 = std::max(label2, r.b.size());
    }
    auto pad = [](std::string s, std::size_t n) {
        if (s.size() < n) {
            s.append(n - s.size(), ' ');
        }
        return s;
    };
    std::string out;
    for (const Row &r : rows) {
        const std::string first = "  " + pad(r.a, kLabel) + " " + r.va;
        if (r.b.empty()) {
            out += first + "\n";
            continue;
        }
        const std::string second = pad(r.b, label2) + " " + r.vb;
        // Only a value over the limit can be wider than the column. The blanks have the same
        // length as the padded first pair plus its gap: with width 20 both put the second pair
        // after 2 + 13 + 1 + 20 + 2 = 38 characters.
        if (r.va.size() > width) {
            out += first + "\n" + std::string(2 + kLabel + 1 + width + 2, ' ') + second + "\n";
        } else {
            out += pad(first, 2 + kLabel + 1 + width) + "  " + second + "\n";
        }
    }
    return out;
}

} // namespace

// Measures every column over all rows first, then pads each cell to its column's width, with two
// blanks between columns. Rows may differ in length. Widths count bytes, not characters. For
// example, rows {"a", "bb"} and {"ccc", "d"} with align ".r" and no indent give "a    bb" and "ccc
// d".
std::string Columns(const std::vector<std::vector<std::string>> &rows, const std::string &align,
                    int indent) {
    std::vector<std::size_t> width;
    for (const auto &row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            // The index rises by one at a time, so a single push is enough to make room for the
            // cell.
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
            // Cannot wrap below zero, as the first pass made the width at least as large as each
            // cell in the column.
            const std::string pad(width[i] - row[i].size(), ' ');
            // Any letter but 'r', and any column beyond the end of align, means left-aligned.
            const bool right = i < align.size() && align[i] == 'r';
            line += right ? pad + row[i] : row[i] + (last ? "" : pad);
            if (!last) {
                line += "  ";
            }
        }
        // An empty last cell would leave the column gap and earlier padding at the line's end.
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        out += line + "\n";
    }
    return out;
}

// Builds the label pairs as rows for LayOut, then appends the event table, the blocks not known to
// the reader and the notes. Each optional part of the file is tested first, and an absent one just
// drops its rows.
std::string SorSummary(const sor::File &f, const std::string &name) {
    std::string out =
        name + Format(": SR-4731 version %d (revision %u.%02u), %llu bytes, %s\n", f.version,
                      f.mapRevision / 100u, f.mapRevision % 100u,
                      static_cast<unsigned long long>(f.size), Names(f.checksum).words);
    std::vector<Row> rows;
    if (f.supplier) {
        const sor::SupplierParams &s = *f.supplier;
        rows.push_back({"Supplier", OrDash(s.supplier), "OTDR", WithSerial(s.otdr, s.otdrSerial)});
        rows.push_back(
            {"Module", WithSerial(s.module, s.moduleSerial), "Software", OrDash(s.software)});
    }
    if (f.general) {
        const sor::GeneralParams &g = *f.general;
        rows.push_back({"Cable ID", OrDash(g.cableId), "Fibre ID",
                        OrDash(g.fibreId) + (g.fibreType ? Format(" (G.%u)", *g.fibreType) : "")});
        if (!g.locationA.empty() || !g.locationB.empty()) {
            rows.push_back({"From", OrDash(g.locationA), "To", OrDash(g.locationB)});
        }
    }
    // Without fixed parameters there is no index; NAN stands in, and Km shows any distance that
    // does not come out finite as "-".
    const double index = f.fixed ? sor::GroupIndex(*f.fixed) : NAN;
    if (f.fixed) {
        const sor::FixedParams &x = *f.fixed;
        // An empty list gives a default PulseWidth, so that reading its fields below does not
        // touch a missing element.
        const sor::PulseWidth pw = x.pulseWidths.empty() ? sor::PulseWidth{} : x.pulseWidths[0];
        rows.push_back({"Wavelength", Format("%.1f nm", x.wavelength / 10.0), "Pulse",
                        x.pulseWidths.empty() ? "-" : Format("%u ns", pw.ns)});
        rows.push_back(
            {"Range", Km(sor::DistanceKm(x.range, index)) + " km", "Index", Format("%.5f", index)});
        const double spacing = sor::PointSpacingKm(x);
        // Averaging time is in tenths of a second, so 150 adds " (15.0 s)"; it is left out when
        // the file has none.
        rows.push_back({"Points",
                        Format("%u", pw.points) +
                            (std::isfinite(spacing) ? Format(" at %.3f m", spacing * 1000.0) : ""),
                        "Averages",
                        Format("%u", x.averages) +
                            (x.averagingTime ? Format(" (%.1f s)", *x.averagingTime / 10.0) : "")});
        // The empty second label tells LayOut to give the date a line of its own.
        rows.push_back({"Date", sor::Date(x.dateTime), "", ""});
    }
    if (f.general && (!f.general->operatorName.empty() || !f.general->comment.empty())) {
        rows.push_back(
            {"Operator", OrDash(f.general->operatorName), "Comment", OrDash(f.general->comment)});
    }

    out += LayOut(rows);

    if (f.keyEvents) {
        const sor::KeyEvents &k = *f.keyEvents;
        out += "\n  Event  Distance (km)  Loss (dB)  Reflectance (dB)  Kind\n";
        for (const sor::Event &e : k.events) {
            // Losses and reflectances are stored in thousandths of a dB: -14500 prints as "-14.5".
            // Zero is taken as no reflectance.
            const std::string reflectance =
                e.reflectance == 0 ? "-" : Format("%.1f", e.reflectance / 1000.0);
            // The field widths equal the lengths of the header's words (5, 13, 9 and 16), so a
            // change to either needs the other changed too.
            out += Format("  %5u  %13s  %9.3f  %16s  %s\n", e.number,
                          Km(sor::DistanceKm(e.time, index)).c_str(), e.loss / 1000.0,
                          reflectance.c_str(), sor::EventKind(e).c_str());
        }
        if (k.events.empty()) {
            out += "  (no events)\n";
        }
        out += Format("\n  End-to-end loss %.3f dB", k.endToEndLoss / 1000.0);
        // The span is the distance between the two end-to-end markers, and is left out when either
        // cannot be turned into a distance.
        const double span = sor::DistanceKm(k.endToEndMarkers[1], index) -
                            sor::DistanceKm(k.endToEndMarkers[0], index);
        if (std::isfinite(span)) {
            out += Format(" over %.3f km", span);
        }
        out += Format(", optical return loss %.3f dB\n", k.returnLoss / 1000.0);
    }
    std::string others;
    for (const sor::Block &b : f.blocks) {
        if (!b.known) {
            // The separator goes before each entry except the first, so the list has no trailing
            // comma.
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

// Formats into a fixed buffer and returns a copy. vsnprintf keeps the result within it, so text
// beyond 511 characters is cut; long or unbounded strings are better joined outside. Arguments are
// printf-style, so a std::string must be passed by c_str().
std::string Format(const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

} // namespace velctl

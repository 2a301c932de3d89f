// The measurement file in words and as JSON. See sor_view.h.
#include "sor_view.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace velctl {

namespace {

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

std::string Date(std::uint32_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
#if defined(_WIN32)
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
    return Format("  %-13s %-28s %-10s %s\n", a, va.c_str(), b, vb.c_str());
}

// ---- JSON -------------------------------------------------------------------

std::string Quote(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            // Files come from instruments of any locale: bytes outside ASCII
            // are kept as code points of the same value (Latin-1).
            out += Format("\\u%04x", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string Number(double v, const char *format = "%.6g") {
    return std::isfinite(v) ? Format(format, v) : "null";
}

// A JSON object built field by field.
class Object {
  public:
    Object &Raw(const char *key, const std::string &json) {
        text_ += (text_.empty() ? "{" : ",") + Quote(key) + ":" + json;
        return *this;
    }
    Object &Str(const char *key, const std::string &v) { return Raw(key, Quote(v)); }
    Object &Int(const char *key, long long v) { return Raw(key, std::to_string(v)); }
    Object &Real(const char *key, double v, const char *format = "%.6g") {
        return Raw(key, Number(v, format));
    }
    Object &Bool(const char *key, bool v) { return Raw(key, v ? "true" : "false"); }
    std::string Done() const { return text_.empty() ? "{}" : text_ + "}"; }

  private:
    std::string text_;
};

template <typename T, typename F> std::string Array(const T &items, F item) {
    std::string out = "[";
    bool first = true;
    for (const auto &x : items) {
        out += (first ? "" : ",") + item(x);
        first = false;
    }
    return out + "]";
}

template <typename T> std::string Optional(const std::optional<T> &v) {
    return v ? std::to_string(*v) : "null";
}

} // namespace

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
        if (!g.locationA.empty() || !g.locationB.empty()) {
            out += Row("From", OrDash(g.locationA), "To", OrDash(g.locationB));
        }
    }
    const double index = f.fixed ? sor::GroupIndex(*f.fixed) : NAN;
    if (f.fixed) {
        const sor::FixedParams &x = *f.fixed;
        const sor::PulseWidth pw = x.pulseWidths.empty() ? sor::PulseWidth{} : x.pulseWidths[0];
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
    Object root;
    root.Str("file", name).Int("size", static_cast<long long>(f.size)).Int("version", f.version);
    root.Int("mapRevision", f.mapRevision);
    root.Raw("blocks", Array(f.blocks, [](const sor::Block &b) {
                 return Object()
                     .Str("name", b.name)
                     .Int("revision", b.revision)
                     .Int("size", b.size)
                     .Int("offset", static_cast<long long>(b.offset))
                     .Bool("known", b.known)
                     .Done();
             }));
    if (f.general) {
        const sor::GeneralParams &g = *f.general;
        root.Raw("general", Object()
                                .Str("language", g.language)
                                .Str("cableId", g.cableId)
                                .Str("fibreId", g.fibreId)
                                .Raw("fibreType", Optional(g.fibreType))
                                .Int("nominalWavelengthNm", g.nominalWavelength)
                                .Str("locationA", g.locationA)
                                .Str("locationB", g.locationB)
                                .Str("cableCode", g.cableCode)
                                .Str("buildCondition", g.buildCondition)
                                .Int("userOffset", g.userOffset)
                                .Raw("userOffsetDistance", Optional(g.userOffsetDistance))
                                .Str("operator", g.operatorName)
                                .Str("comment", g.comment)
                                .Done());
    }
    if (f.supplier) {
        const sor::SupplierParams &s = *f.supplier;
        root.Raw("supplier", Object()
                                 .Str("supplier", s.supplier)
                                 .Str("otdr", s.otdr)
                                 .Str("otdrSerial", s.otdrSerial)
                                 .Str("module", s.module)
                                 .Str("moduleSerial", s.moduleSerial)
                                 .Str("software", s.software)
                                 .Str("other", s.other)
                                 .Done());
    }
    const double index = f.fixed ? sor::GroupIndex(*f.fixed) : NAN;
    if (f.fixed) {
        const sor::FixedParams &x = *f.fixed;
        Object o;
        o.Int("dateTime", x.dateTime).Str("date", Date(x.dateTime));
        o.Str("distanceUnit", x.distanceUnit);
        o.Int("wavelength", x.wavelength).Real("wavelengthNm", x.wavelength / 10.0, "%.1f");
        o.Int("acquisitionOffset", x.acquisitionOffset);
        o.Raw("acquisitionOffsetDistance", Optional(x.acquisitionOffsetDistance));
        o.Raw("pulseWidths", Array(x.pulseWidths, [index](const sor::PulseWidth &p) {
                  return Object()
                      .Int("ns", p.ns)
                      .Int("dataSpacing", p.dataSpacing)
                      .Int("points", p.points)
                      .Real("spacingM", sor::DistanceKm(p.dataSpacing / 10000.0, index) * 1000.0,
                            "%.6f")
                      .Done();
              }));
        o.Int("groupIndex", x.groupIndex).Real("groupIndexValue", index, "%.5f");
        o.Int("backscatter", x.backscatter).Real("backscatterDb", x.backscatter / -10.0, "%.1f");
        o.Int("averages", x.averages).Raw("averagingTime", Optional(x.averagingTime));
        o.Int("range", x.range).Real("rangeKm", sor::DistanceKm(x.range, index), "%.6f");
        o.Raw("rangeDistance", Optional(x.rangeDistance));
        o.Int("frontPanelOffset", x.frontPanelOffset);
        o.Int("noiseFloor", x.noiseFloor).Int("noiseFloorScale", x.noiseFloorScale);
        o.Int("powerOffset", x.powerOffset);
        o.Int("lossThreshold", x.lossThreshold).Int("reflectanceThreshold", x.reflectanceThreshold);
        o.Int("endThreshold", x.endThreshold).Str("traceType", x.traceType);
        o.Raw("window", x.window
                            ? Array(*x.window, [](std::int32_t v) { return std::to_string(v); })
                            : "null");
        root.Raw("fixed", o.Done());
    }
    if (f.keyEvents) {
        const sor::KeyEvents &k = *f.keyEvents;
        auto markers = [](const auto &list) {
            return Array(list, [](std::int32_t v) { return std::to_string(v); });
        };
        root.Raw("events", Array(k.events, [&](const sor::Event &e) {
                     return Object()
                         .Int("number", e.number)
                         .Int("time", e.time)
                         .Real("distanceKm", sor::DistanceKm(e.time, index), "%.6f")
                         .Int("slope", e.slope)
                         .Int("loss", e.loss)
                         .Real("lossDb", e.loss / 1000.0, "%.3f")
                         .Int("reflectance", e.reflectance)
                         .Real("reflectanceDb", e.reflectance / 1000.0, "%.3f")
                         .Str("code", e.code)
                         .Str("technique", e.technique)
                         .Str("kind", sor::EventKind(e))
                         .Raw("markers", e.markers ? markers(*e.markers) : "null")
                         .Str("comment", e.comment)
                         .Done();
                 }));
        root.Raw("summary", Object()
                                .Int("endToEndLoss", k.endToEndLoss)
                                .Real("endToEndLossDb", k.endToEndLoss / 1000.0, "%.3f")
                                .Raw("endToEndMarkers", markers(k.endToEndMarkers))
                                .Int("returnLoss", k.returnLoss)
                                .Real("returnLossDb", k.returnLoss / 1000.0, "%.3f")
                                .Raw("returnLossMarkers", markers(k.returnLossMarkers))
                                .Done());
    }
    if (f.data) {
        root.Raw("data", Object()
                             .Int("count", f.data->count)
                             .Raw("traces", Array(f.data->traces,
                                                  [](const sor::ScaledPoints &s) {
                                                      return Object()
                                                          .Int("scaleFactor", s.scaleFactor)
                                                          .Raw("points",
                                                               Array(s.points,
                                                                     [](std::uint16_t v) {
                                                                         return std::to_string(v);
                                                                     }))
                                                          .Done();
                                                  }))
                             .Done());
    }
    root.Raw("checksum", Object()
                             .Str("state", Names(f.checksum).json)
                             .Int("stored", f.checksum.stored)
                             .Int("wholeFile", f.checksum.wholeFile)
                             .Int("blocksOnly", f.checksum.blocksOnly)
                             .Done());
    root.Raw("notes", Array(f.notes, [](const std::string &n) { return Quote(n); }));
    return root.Done() + "\n";
}

} // namespace velctl

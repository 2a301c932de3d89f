// Measurement files and their comparison as JSON. See json.h.
#include "json.h"
#include "member.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <type_traits>

namespace sor {

// Writes a parsed measurement file, or the comparison of two, as one line of JSON text ending in a
// newline. FileJson sends the plain text blocks through tables of keys and member pointers, and
// spells out the blocks that need scaling, giving the stored integer beside the value worked out
// from it. Trace points skip the helpers and are appended straight to the output text.
// ComparisonJson only formats what Compare has already decided; apart from the loss difference and
// some unit changes it works nothing out. Blocks a file lacks are left out, while missing single
// values are mostly written as null.
std::string Date(std::uint32_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
#if defined(_WIN32)
    // The two platform calls take their arguments in opposite order and report failure
    // differently: a nonzero code here, a null pointer in the other branch. Both fill the caller's
    // tm, so no static buffer is shared between threads.
    if (gmtime_s(&tm, &t) != 0) {
        return "?";
    }
#else
    if (gmtime_r(&t, &tm) == nullptr) {
        return "?";
    }
#endif
    char text[40];
    // With a four-digit year the text takes 23 characters, well within the buffer.
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

const char *ChecksumName(ChecksumState state) {
    switch (state) {
    case ChecksumState::Matches:
        return "matches";
    case ChecksumState::DoesNotMatch:
        return "does not match";
    // Leaves the switch for the final return, so a value outside the enumeration also reads as
    // absent.
    case ChecksumState::Absent:
        break;
    }
    return "absent";
}

namespace {

// The blocks whose fields go to JSON as they are, one row a member: its key,
// and the field written by the overload of Put for its type.
template <typename Record> struct Member {
    const char *key;
    // Points to an instance of Field made for one member, which lets fields of different types
    // stand in the same table.
    void (*put)(Object &o, const char *key, const Record &r);
};

void Put(Object &o, const char *key, const std::string &v) {
    o.Str(key, v);
}
// Limited to integral types so that it does not compete with the overloads for strings and
// optionals. A double field matches none of them and fails to compile; it would need its own
// overload with a number format.
template <typename T> std::enable_if_t<std::is_integral_v<T>> Put(Object &o, const char *key, T v) {
    o.Int(key, v);
}
template <typename T> void Put(Object &o, const char *key, const std::optional<T> &v) {
    o.Raw(key, Optional(v));
}
// The member pointer is a template argument, so each field gets its own function with the one
// signature the table needs. The field's type then picks the overload of Put.
template <auto M> void Field(Object &o, const char *key, const StructOf<M> &r) {
    Put(o, key, r.*M);
}

// Takes the table by reference to an array, so its length comes from the type and a new row needs
// no count changed. Fields are written in table order.
template <typename Record, std::size_t N>
std::string Members(const Record &r, const Member<Record> (&members)[N]) {
    Object o;
    for (const Member<Record> &m : members) {
        m.put(o, m.key, r);
    }
    return o.Done();
}

// A new field needs one row here. The key is what readers of the JSON see and need not equal the
// member's name, as with operator and operatorName. Values go out as stored, without scaling.
const Member<GeneralParams> kGeneral[] = {
    {"language", Field<&GeneralParams::language>},
    {"cableId", Field<&GeneralParams::cableId>},
    {"fibreId", Field<&GeneralParams::fibreId>},
    {"fibreType", Field<&GeneralParams::fibreType>},
    {"nominalWavelengthNm", Field<&GeneralParams::nominalWavelength>},
    {"locationA", Field<&GeneralParams::locationA>},
    {"locationB", Field<&GeneralParams::locationB>},
    {"cableCode", Field<&GeneralParams::cableCode>},
    {"buildCondition", Field<&GeneralParams::buildCondition>},
    {"userOffset", Field<&GeneralParams::userOffset>},
    {"userOffsetDistance", Field<&GeneralParams::userOffsetDistance>},
    {"operator", Field<&GeneralParams::operatorName>},
    {"comment", Field<&GeneralParams::comment>},
};

const Member<SupplierParams> kSupplier[] = {
    {"supplier", Field<&SupplierParams::supplier>},
    {"otdr", Field<&SupplierParams::otdr>},
    {"otdrSerial", Field<&SupplierParams::otdrSerial>},
    {"module", Field<&SupplierParams::module>},
    {"moduleSerial", Field<&SupplierParams::moduleSerial>},
    {"software", Field<&SupplierParams::software>},
    {"other", Field<&SupplierParams::other>},
};

} // namespace

// With points false the data block is left out altogether, count included; the rest of the text is
// the same.
std::string FileJson(const File &f, const std::string &name, bool points) {
    Object root;
    root.Str("file", name).Int("size", static_cast<long long>(f.size)).Int("version", f.version);
    root.Int("mapRevision", f.mapRevision);
    root.Raw("blocks", Array(f.blocks, [](const Block &b) {
                 return Object()
                     .Str("name", b.name)
                     .Int("revision", b.revision)
                     .Int("size", b.size)
                     .Int("offset", static_cast<long long>(b.offset))
                     .Bool("known", b.known)
                     .Done();
             }));
    if (f.general) {
        root.Raw("general", Members(*f.general, kGeneral));
    }
    if (f.supplier) {
        root.Raw("supplier", Members(*f.supplier, kSupplier));
    }
    // The event table may be there without the fixed parameters. NAN then takes the place of the
    // group index, and the same event code below serves both cases.
    const double index = f.fixed ? GroupIndex(*f.fixed) : NAN;
    if (f.fixed) {
        const FixedParams &x = *f.fixed;
        Object o;
        o.Int("dateTime", x.dateTime).Str("date", Date(x.dateTime));
        o.Str("distanceUnit", x.distanceUnit);
        o.Int("wavelength", x.wavelength).Real("wavelengthNm", x.wavelength / 10.0, "%.1f");
        o.Int("acquisitionOffset", x.acquisitionOffset);
        o.Raw("acquisitionOffsetDistance", Optional(x.acquisitionOffsetDistance));
        o.Raw("pulseWidths", Array(x.pulseWidths, [index](const PulseWidth &p) {
                  return Object()
                      .Int("ns", p.ns)
                      .Int("dataSpacing", p.dataSpacing)
                      .Int("points", p.points)
                      .Real("spacingM", DistanceKm(p.dataSpacing / 10000.0, index) * 1000.0, "%.6f")
                      .Done();
              }));
        o.Int("groupIndex", x.groupIndex).Real("groupIndexValue", index, "%.5f");
        // Stored as a positive number of tenths of a dB below zero: 800 is written as -80.0.
        o.Int("backscatter", x.backscatter).Real("backscatterDb", x.backscatter / -10.0, "%.1f");
        o.Int("averages", x.averages).Raw("averagingTime", Optional(x.averagingTime));
        o.Int("range", x.range).Real("rangeKm", DistanceKm(x.range, index), "%.6f");
        o.Raw("rangeDistance", Optional(x.rangeDistance));
        o.Int("frontPanelOffset", x.frontPanelOffset);
        o.Int("noiseFloor", x.noiseFloor).Int("noiseFloorScale", x.noiseFloorScale);
        o.Int("powerOffset", x.powerOffset);
        o.Int("lossThreshold", x.lossThreshold).Int("reflectanceThreshold", x.reflectanceThreshold);
        o.Int("endThreshold", x.endThreshold).Str("traceType", x.traceType);
        // Unlike a missing block, a missing window keeps its key and is written as null.
        o.Raw("window", x.window
                            ? Array(*x.window, [](std::int32_t v) { return std::to_string(v); })
                            : "null");
        root.Raw("fixed", o.Done());
    }
    if (f.keyEvents) {
        const KeyEvents &k = *f.keyEvents;
        // A generic lambda, because it serves the markers of single events as well as the two
        // lists in the summary, whatever container each uses.
        auto markers = [](const auto &list) {
            return Array(list, [](std::int32_t v) { return std::to_string(v); });
        };
        root.Raw("events", Array(k.events, [&](const Event &e) {
                     return Object()
                         .Int("number", e.number)
                         .Int("time", e.time)
                         .Real("distanceKm", DistanceKm(e.time, index), "%.6f")
                         .Int("slope", e.slope)
                         .Int("loss", e.loss)
                         .Real("lossDb", e.loss / 1000.0, "%.3f")
                         .Int("reflectance", e.reflectance)
                         .Real("reflectanceDb", e.reflectance / 1000.0, "%.3f")
                         .Str("code", e.code)
                         .Str("technique", e.technique)
                         .Str("kind", EventKind(e))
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
    if (f.data && points) {
        // The points are most of the text: written in place, digits by hand.
        std::string &out = root.Open("data");
        std::size_t total = 0;
        for (const ScaledPoints &s : f.data->traces) {
            total += s.points.size();
        }
        // Six characters a point cover five digits and a comma, and the 4096 leaves room for the
        // keys and the blocks after the data. For 30000 points that is 184096 bytes, reserved once
        // instead of growing step by step.
        out.reserve(out.size() + total * 6 + 4096);
        out += "{\"count\":" + std::to_string(f.data->count) + ",\"traces\":[";
        for (std::size_t t = 0; t < f.data->traces.size(); ++t) {
            const ScaledPoints &s = f.data->traces[t];
            out += t == 0 ? "{" : ",{";
            out += "\"scaleFactor\":" + std::to_string(s.scaleFactor) + ",\"points\":[";
            char digits[8 * 1024];
            std::size_t used = 0;
            for (std::size_t i = 0; i < s.points.size(); ++i) {
                // A point adds at most six characters, a comma and five digits. Writing starts
                // only while used is at most 8184, so it ends at 8190 or less, inside the 8192
                // bytes.
                if (used > sizeof digits - 8) {
                    out.append(digits, used);
                    used = 0;
                }
                if (i > 0) {
                    digits[used++] = ',';
                }
                unsigned v = s.points[i];
                // Room for five digits, so a point must not exceed 99999.
                char reversed[5];
                int n = 0;
                // The digits come out lowest first: 1234 is stored as 4321 and copied back in
                // reverse. The test stands at the end of the loop so that a point of 0 still
                // yields one digit.
                do {
                    reversed[n++] = static_cast<char>('0' + v % 10);
                    v /= 10;
                } while (v != 0);
                while (n > 0) {
                    digits[used++] = reversed[--n];
                }
            }
            // Writes what is left since the last flush, which for a short trace is all of it. An
            // empty trace adds nothing and ends as an empty list.
            out.append(digits, used);
            out += "]}";
        }
        out += "]}";
    }
    // Written for every file, with the state first: the numbers beside it tell little when no
    // checksum was found.
    root.Raw("checksum", Object()
                             .Str("state", ChecksumName(f.checksum.state))
                             .Int("stored", f.checksum.stored)
                             .Int("wholeFile", f.checksum.wholeFile)
                             .Int("blocksOnly", f.checksum.blocksOnly)
                             .Done());
    root.Raw("notes", Array(f.notes, [](const std::string &n) { return Quote(n); }));
    std::string text = root.Take();
    text += '\n';
    return text;
}

namespace {

// An event not present becomes null. That is how a new event shows its lacking reference, and a
// vanished one its lacking current side.
std::string EventJson(const EventView &e) {
    if (!e.present) {
        return "null";
    }
    return Object()
        .Int("number", e.number)
        .Real("distanceKm", e.km, "%.6f")
        .Real("lossDb", e.lossDb, "%.3f")
        .Real("reflectanceDb", e.reflectanceDb, "%.3f")
        .Bool("end", e.end)
        .Str("kind", e.kind)
        .Done();
}

} // namespace

// A failed comparison is written with the same keys plus an error, so a reader should look at ok
// before using the rest.
std::string ComparisonJson(const Comparison &c, const std::string &referenceName,
                           const std::string &currentName, bool deviation) {
    Object root;
    root.Str("reference", referenceName).Str("current", currentName);
    root.Bool("ok", c.ok);
    if (!c.ok) {
        root.Str("error", c.error);
    }
    // The test of ok comes first because changed() takes any distance other than NaN as a
    // deviation found, and a Comparison that was never filled in holds 0 there.
    root.Bool("changed", c.ok && c.changed());
    const auto settings = [](const Settings &x) {
        return Object()
            .Real("wavelengthNm", x.wavelengthNm, "%.1f")
            .Int("pulseNs", x.pulseNs)
            .Real("rangeKm", x.rangeKm, "%.6f")
            .Int("points", x.points)
            .Real("spacingM", x.spacingKm * 1000.0, "%.6f")
            .Done();
    };
    root.Raw("settings", Object()
                             .Raw("reference", settings(c.referenceSettings))
                             .Raw("current", settings(c.currentSettings))
                             .Done());
    root.Raw("warnings", Array(c.warnings, [](const std::string &w) { return Quote(w); }));
    // These are the thresholds in force after defaults were applied, not those asked for. A
    // comparison that failed early shows a tolerance of 0.
    root.Raw("thresholds", Object()
                               .Real("toleranceKm", c.thresholds.toleranceKm, "%.6f")
                               .Real("lossDb", c.thresholds.lossThresholdDb, "%.3f")
                               .Real("reflectanceDb", c.thresholds.reflectanceThresholdDb, "%.3f")
                               .Real("deviationDb", c.thresholds.deviationThresholdDb, "%.3f")
                               .Done());
    // Null when the traces were not compared, which keeps that case apart from a fitted offset of
    // 0.
    root.Raw("alignment", c.aligned ? Object()
                                          .Real("offsetDb", c.offsetDb, "%.4f")
                                          .Real("fromKm", c.alignFromKm, "%.6f")
                                          .Real("toKm", c.alignToKm, "%.6f")
                                          .Done()
                                    : "null");
    root.Raw("changes", Array(c.changes, [](const Change &ch) {
                 return Object()
                     .Int("number", ch.number)
                     .Str("change", ChangeName(ch.kind))
                     .Real("distanceKm", ch.km, "%.6f")
                     .Bool("lossChanged", ch.lossChanged)
                     .Bool("reflectanceChanged", ch.reflectanceChanged)
                     .Raw("reference", EventJson(ch.reference))
                     .Raw("current", EventJson(ch.current))
                     .Done();
             }));
    root.Raw("end", Object()
                        .Real("referenceKm", c.referenceEndKm, "%.6f")
                        .Real("currentKm", c.currentEndKm, "%.6f")
                        .Bool("moved", c.endMoved)
                        .Int("referenceEventsPastCurrentEnd", c.pastCurrentEnd)
                        .Done());
    root.Raw("endToEndLoss", Object()
                                 .Real("referenceDb", c.referenceLossDb, "%.3f")
                                 .Real("currentDb", c.currentLossDb, "%.3f")
                                 .Real("changeDb", c.currentLossDb - c.referenceLossDb, "%.3f")
                                 .Bool("changed", c.lossChanged)
                                 .Done());
    // Compare leaves the distance NaN when no deviation was found. The inner null is a separate
    // case: a deviation that starts at none of the listed changes, whose numbers begin at 1.
    root.Raw("firstDeviation", std::isfinite(c.firstDeviationKm)
                                   ? Object()
                                         .Real("distanceKm", c.firstDeviationKm, "%.6f")
                                         .Real("deviationDb", c.firstDeviationDb, "%.3f")
                                         .Raw("change", c.firstDeviationChange > 0
                                                            ? std::to_string(c.firstDeviationChange)
                                                            : "null")
                                         .Done()
                                   : "null");
    // Optional because it writes two numbers for each sample. Once alignment is not null, km and
    // db run in step, entry by entry.
    if (deviation) {
        root.Raw("deviation",
                 Object()
                     .Real("spacingKm", c.spacingKm, "%.9f")
                     .Raw("km", Array(c.km, [](double v) { return Number(v, "%.6f"); }))
                     .Raw("db", Array(c.deviationDb, [](double v) { return Number(v, "%.4f"); }))
                     .Done());
    }
    return root.Done() + "\n";
}

} // namespace sor

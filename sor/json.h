// Measurement files and their comparison as JSON, for scripts: velctl's
// --json and the C interface the Python package reads.
#ifndef VELLINK_SOR_JSON_H
#define VELLINK_SOR_JSON_H

#include "compare.h"
#include "sor.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace sor {

// Everything the reader took from the file, with the distances and levels
// worked out beside the stored values; the points only when `points`.
std::string FileJson(const File &file, const std::string &name, bool points = true);

// The comparison: its thresholds, warnings, alignment, changes, ends and
// losses, and (with `deviation`) the deviation along the common axis.
std::string ComparisonJson(const Comparison &c, const std::string &referenceName,
                           const std::string &currentName, bool deviation = false);

const char *ChecksumName(ChecksumState state);

// A file's time stamp (seconds since 1970) as UTC text; "?" where the
// system cannot tell.
std::string Date(std::uint32_t seconds);

// ---- the pieces ----

inline std::string Quote(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            // Files come from instruments of any locale: bytes outside ASCII
            // are kept as code points of the same value (Latin-1).
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

inline std::string Number(double v, const char *format = "%.6g") {
    if (!std::isfinite(v)) {
        return "null";
    }
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

// A JSON object built field by field.
class Object {
  public:
    Object &Raw(const char *key, const std::string &json) {
        Open(key) += json;
        return *this;
    }
    // The key written; the value is to be appended to what this returns (a
    // large one written in place rather than copied in).
    std::string &Open(const char *key) {
        text_ += text_.empty() ? "{" : ",";
        text_ += Quote(key);
        text_ += ':';
        return text_;
    }
    Object &Str(const char *key, const std::string &v) { return Raw(key, Quote(v)); }
    Object &Int(const char *key, long long v) { return Raw(key, std::to_string(v)); }
    Object &Real(const char *key, double v, const char *format = "%.6g") {
        return Raw(key, Number(v, format));
    }
    Object &Bool(const char *key, bool v) { return Raw(key, v ? "true" : "false"); }
    std::string Done() const { return text_.empty() ? "{}" : text_ + "}"; }
    // The same, the object's text given away (no copy).
    std::string Take() {
        if (text_.empty()) {
            return "{}";
        }
        text_ += '}';
        return std::move(text_);
    }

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

} // namespace sor

#endif

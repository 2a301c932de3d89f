// velctl's small parsers of words. See words.h.
#include "words.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace velctl {

namespace {

// Turns typed words into values: case-blind comparison, a readable list of choices, and parsers
// for integers, sizes, hex bytes and decimals. The parsers judge the whole word and return nullopt
// for anything malformed or out of range; they print nothing, so the message is left to the
// caller. ParseCapacity relies on ParseInteger for its digits and limits, and ParseHexWord on
// HexDigit, whose -1 marks a character that is no hex digit.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

bool SameIgnoringCase(const std::string &a, const char *b) {
    const std::size_t n = std::strlen(b);
    if (a.size() != n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        // tolower is undefined for negative values other than EOF, hence the casts.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string Choices(const char *const *table, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            // Three entries read "a, b or c"; a single one has no separator, and an empty table
            // gives "".
            out += i + 1 == count ? " or " : ", ";
        }
        out += table[i];
    }
    return out;
}

std::optional<std::int64_t> ParseCapacity(const std::string &text, std::int64_t max) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::int64_t scale = 1;
    std::string digits = text;
    const char last = text.back();
    if (last == 'k' || last == 'K') {
        scale = 1024;
        digits.pop_back();
    } else if (last == 'm' || last == 'M') {
        scale = 1024 * 1024;
        digits.pop_back();
    }
    // Dividing the limit first keeps the product within max and free of overflow. With a max of
    // 1000000, "976k" gives 999424 and "977k" is refused; a lone "k" leaves no digits and fails
    // too.
    const auto value = ParseInteger(digits, 1, max / scale);
    if (!value) {
        return std::nullopt;
    }
    return *value * scale;
}

bool LooksLikeNegativeNumber(const std::string &word) {
    // "-5" passes, while "-" and "-1.5" do not.
    if (word.size() < 2 || word[0] != '-') {
        return false;
    }
    for (std::size_t i = 1; i < word.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(word[i]))) {
            return false;
        }
    }
    return true;
}

std::optional<std::int64_t> ParseInteger(const std::string &text, std::int64_t min,
                                         std::int64_t max) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) {
        return std::nullopt;
    }
    // Accumulated as a negative number so that the full int64 range fits.
    std::int64_t value = 0;
    const std::int64_t floor = std::numeric_limits<std::int64_t>::min();
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const int digit = c - '0';
        // Tests before multiplying whether the next digit still fits. At -922337203685477580 an 8
        // reaches exactly the int64 minimum and is accepted; a 9 is refused.
        if (value < (floor + digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 - digit;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so negating it would overflow.
        if (value == floor) {
            return std::nullopt;
        }
        value = -value;
    }
    if (value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

// "0a:ff", "0a-ff" and "0x0aff" all give the bytes 10 and 255.
std::optional<std::vector<std::uint8_t>> ParseHexWord(const std::string &word) {
    std::string digits;
    std::size_t i = 0;
    if (word.size() >= 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        i = 2;
    }
    bool lastWasSeparator = true; // no separator at the start
    for (; i < word.size(); ++i) {
        const char c = word[i];
        if (c == ':' || c == '-') {
            // A separator only between whole pairs.
            if (lastWasSeparator || digits.size() % 2 != 0) {
                return std::nullopt;
            }
            lastWasSeparator = true;
            continue;
        }
        if (HexDigit(c) < 0) {
            return std::nullopt;
        }
        digits += c;
        lastWasSeparator = false;
    }
    // Refuses a bare "0x", half a byte at the end, and a trailing separator.
    if (digits.empty() || digits.size() % 2 != 0 || lastWasSeparator) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t k = 0; k < digits.size(); k += 2) {
        bytes.push_back(
            static_cast<std::uint8_t>(HexDigit(digits[k]) * 16 + HexDigit(digits[k + 1])));
    }
    return bytes;
}

std::optional<double> ParseDecimal(const std::string &text) {
    if (text.empty() || text.size() > 32) {
        return std::nullopt;
    }
    bool digits = false;
    bool point = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            digits = true;
        } else if (c == '.' && !point) {
            // "5." and "-.5" are accepted. Exponents, a plus sign, "inf" and "nan", which strtod
            // itself would take, are refused.
            point = true;
        } else if (!(c == '-' && i == 0)) {
            return std::nullopt;
        }
    }
    // Catches "-", "." and "-.", which have no digit.
    if (!digits) {
        return std::nullopt;
    }
    return std::strtod(text.c_str(), nullptr);
}

} // namespace velctl

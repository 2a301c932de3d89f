// The small parsers of velctl's command line: numbers, sizes, hex bytes and
// names chosen from a list. Pure functions of the words.
#ifndef VELCTL_WORDS_H
#define VELCTL_WORDS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velctl {

// A whole number from min to max; no blanks, an optional sign.
std::optional<std::int64_t> ParseInteger(const std::string &text, std::int64_t min,
                                         std::int64_t max);

// Hex bytes: pairs of hex digits, optionally "0x"-prefixed, optionally
// separated by ':' or '-' inside one word ("02", "0x02", "02:00:03").
std::optional<std::vector<std::uint8_t>> ParseHexWord(const std::string &word);

// A capacity: a byte count from 1 to max, optionally with a k (KiB) or M
// (MiB) suffix.
std::optional<std::int64_t> ParseCapacity(const std::string &text, std::int64_t max);

// A decimal number such as 0.5 or 20; no exponent, no sign but a leading '-'.
std::optional<double> ParseDecimal(const std::string &text);

bool SameIgnoringCase(const std::string &a, const char *b);

// Words that look like negative numbers are arguments (wave takes them), not
// options: no option of velctl starts with a digit.
bool LooksLikeNegativeNumber(const std::string &word);

// The index of value in a table of names, in any case.
template <std::size_t N>
std::optional<std::int32_t> Select(const char *const (&table)[N], const std::string &value) {
    for (std::size_t i = 0; i < N; ++i) {
        if (SameIgnoringCase(value, table[i])) {
            return static_cast<std::int32_t>(i);
        }
    }
    return std::nullopt;
}

// "a, b or c".
std::string Choices(const char *const *table, std::size_t count);
template <std::size_t N> std::string Choices(const char *const (&table)[N]) {
    return Choices(table, N);
}

} // namespace velctl

#endif

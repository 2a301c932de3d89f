// Output helpers of velctl. See format.h.
#include "format.h"

#include <cstdio>

namespace velctl {

std::string HexDump(const std::uint8_t *data, std::size_t size) {
    std::string out;
    char cell[32];
    for (std::size_t line = 0; line < size; line += 16) {
        std::snprintf(cell, sizeof cell, "%08zx ", line);
        out += cell;
        for (std::size_t i = 0; i < 16; ++i) {
            if (i == 8) {
                out += ' ';
            }
            if (line + i < size) {
                std::snprintf(cell, sizeof cell, " %02x", data[line + i]);
                out += cell;
            } else {
                // A missing byte takes the same three columns as a printed one, which keeps the
                // text column of a short last line in place: 20 bytes leave 12 such gaps on the
                // second line.
                out += "   ";
            }
        }
        out += "  |";
        for (std::size_t i = 0; i < 16 && line + i < size; ++i) {
            const std::uint8_t c = data[line + i];
            out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
        }
        out += "|\n";
    }
    return out;
}

// Bytes from 0x7f up count as binary, so UTF-8 text with characters beyond ASCII gives false.
bool IsText(const std::uint8_t *data, std::size_t size) {
    if (size == 0) {
        return false;
    }
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t c = data[i];
        if ((c < 0x20 || c >= 0x7f) && c != '\n' && c != '\r' && c != '\t') {
            return false;
        }
    }
    return true;
}

std::string HumanBytes(std::int64_t bytes) {
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
    } else if (bytes < 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
    }
    return text;
}

std::string Duration(double seconds) {
    char text[32];
    if (seconds < 0.0) {
        seconds = 0.0;
    }
    if (seconds < 10.0) {
        std::snprintf(text, sizeof text, "%.2f s", seconds);
    } else if (seconds < 60.0) {
        std::snprintf(text, sizeof text, "%.1f s", seconds);
    } else if (seconds < 3600.0) {
        // Rounding comes before the split, so the seconds part stays below 60: 119.6 s becomes 120
        // and prints as "2 min 00 s".
        const long whole = static_cast<long>(seconds + 0.5);
        std::snprintf(text, sizeof text, "%ld min %02ld s", whole / 60, whole % 60);
    } else {
        const long minutes = static_cast<long>(seconds / 60.0 + 0.5);
        std::snprintf(text, sizeof text, "%ld h %02ld min", minutes / 60, minutes % 60);
    }
    return text;
}

std::vector<std::uint8_t> JoinBlocks(const std::uint8_t *buffer, std::int64_t capacity,
                                     const std::vector<std::int32_t> &lengths, bool *dropped) {
    std::vector<std::uint8_t> out;
    *dropped = false;
    for (std::size_t index = 0; index < lengths.size(); ++index) {
        const std::int64_t length = lengths[index];
        if (length <= 0) {
            continue;
        }
        // The place follows from the block's index, not from the lengths before it, so an empty
        // block must keep its entry in lengths. Lengths 256, 100 and 50 are read at 0, 256 and 512
        // and join to 406 bytes.
        const std::int64_t offset = static_cast<std::int64_t>(index) * 256;
        // In that example a capacity of 562 is just enough; with 561 the third block is left out
        // whole, not cut.
        if (offset + length > capacity) {
            *dropped = true;
            continue;
        }
        out.insert(out.end(), buffer + offset, buffer + offset + length);
    }
    return out;
}

} // namespace velctl

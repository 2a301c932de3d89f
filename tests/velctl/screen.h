// What a terminal shows after the bytes velctl wrote to it: the lines of the
// screen, for the controls velctl uses (\r, \n as a terminal's output turns
// it into a new line, ESC [ n A cursor up, ESC [ K and ESC [ J clear to the
// end of the line and of the screen). Lines are as wide as they come.
#ifndef VELCTL_TESTS_SCREEN_H
#define VELCTL_TESTS_SCREEN_H

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace velctl_test {

inline std::vector<std::string> Screen(const std::string &bytes) {
    std::vector<std::string> rows(1);
    std::size_t row = 0;
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            column = 0;
            if (++row == rows.size()) {
                rows.emplace_back();
            }
        } else if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
            std::size_t end = i + 2;
            std::size_t count = 0;
            while (end < bytes.size() && bytes[end] >= '0' && bytes[end] <= '9') {
                count = count * 10 + static_cast<std::size_t>(bytes[end] - '0');
                ++end;
            }
            if (end == bytes.size()) {
                break;
            }
            const char command = bytes[end];
            if (command == 'A') {
                row -= std::min(row, std::max<std::size_t>(count, 1));
            } else if (command == 'K' || command == 'J') {
                rows[row].resize(std::min(rows[row].size(), column));
                if (command == 'J') {
                    rows.resize(row + 1);
                }
            }
            i = end;
        } else {
            std::string &line = rows[row];
            if (line.size() <= column) {
                line.resize(column + 1, ' ');
            }
            line[column++] = c;
        }
    }
    while (!rows.empty() && rows.back().empty()) {
        rows.pop_back();
    }
    return rows;
}

} // namespace velctl_test

#endif

// The progress display. See progress.h.
#include "progress.h"

#include "format.h"

#include <cmath>
#include <cstdio>

namespace velctl {

namespace {

// A terminal is redrawn at most this often, so that a fast line does not
// spend its time repainting.
constexpr double kTerminalInterval = 0.1;
constexpr double kPlainInterval = 1.0;
constexpr int kBarWidth = 24;

const char *StageText(std::int32_t stage) {
    switch (stage) {
    case 1:
        return "unit stage 1/3";
    case 2:
        return "unit stage 2/3";
    case 3:
        return "unit stage 3/3: finished";
    default:
        return "unit stage ?";
    }
}

// Bytes a second, rounded: the same on every floating-point unit.
std::string Rate(double bytesPerSecond) {
    return HumanBytes(std::llround(bytesPerSecond)) + "/s";
}

} // namespace

ProgressMeter::ProgressMeter(std::string label, bool terminal, double now, bool row)
    : label_(std::move(label)), terminal_(terminal || row), row_(row), start_(now) {}

std::string ProgressMeter::Bar() const {
    if (last_.total <= 0) {
        return "";
    }
    const double fraction = last_.bytes >= last_.total ? 1.0
                                                       : static_cast<double>(last_.bytes) /
                                                             static_cast<double>(last_.total);
    const int filled = static_cast<int>(fraction * kBarWidth);
    std::string bar = "[";
    bar.append(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kBarWidth - filled), '.');
    char percent[16];
    std::snprintf(percent, sizeof percent, "] %3d%% ", static_cast<int>(fraction * 100.0));
    return bar + percent;
}

std::string ProgressMeter::Describe(double now) const {
    std::string text = label_ + ": ";
    if (terminal_) {
        text += Bar();
    }
    text += HumanBytes(last_.bytes);
    if (last_.total >= 0) {
        text += " of " + HumanBytes(last_.total);
        if (!terminal_ && last_.total > 0) {
            char percent[16];
            std::snprintf(percent, sizeof percent, " (%d%%)",
                          static_cast<int>(last_.bytes * 100 / last_.total));
            text += percent;
        }
    }
    text += ", " + std::to_string(last_.blocks) + (last_.blocks == 1 ? " block" : " blocks");
    const double elapsed = now - start_;
    if (elapsed > 0.0) {
        const double rate = static_cast<double>(last_.bytes) / elapsed;
        text += ", " + Rate(rate);
        text += ", " + Duration(elapsed);
        // The time left, where the size is known and data still move.
        if (last_.total > 0 && last_.bytes > 0 && last_.bytes < last_.total && last_.stage == 0) {
            text += ", about " + Duration(static_cast<double>(last_.total - last_.bytes) / rate) +
                    " left";
        }
    }
    if (last_.stage != 0) {
        text += std::string(", ") + StageText(last_.stage);
    }
    return text;
}

// The last line: what moved in how long.
std::string ProgressMeter::Summary(double now, bool succeeded) const {
    const double elapsed = now - start_;
    std::string text = label_ + ": " + (succeeded ? "" : "stopped after ") +
                       HumanBytes(last_.bytes) + ", " + std::to_string(last_.blocks) +
                       (last_.blocks == 1 ? " block" : " blocks") + " in " + Duration(elapsed);
    if (elapsed > 0.0) {
        text += " (" + Rate(static_cast<double>(last_.bytes) / elapsed) + ")";
    }
    if (last_.stage != 0) {
        text += std::string(", ") + StageText(last_.stage);
    }
    return text;
}

std::string ProgressMeter::Update(const VelProgress &progress, double now) {
    const bool stageChanged = !haveLast_ || progress.stage != last_.stage;
    last_ = progress;
    haveLast_ = true;
    const double interval = terminal_ ? kTerminalInterval : kPlainInterval;
    // A terminal shows the first report at once; a log waits a second, so
    // that a short exchange leaves no line but the last.
    bool due = false;
    if (lastShown_ >= 0.0) {
        due = now - lastShown_ >= interval;
    } else {
        due = terminal_ || now - start_ >= interval;
    }
    // A download stage may be followed by minutes of silence: show it at once.
    if (!due && !(stageChanged && progress.stage != 0)) {
        pending_ = true;
        return "";
    }
    lastShown_ = now;
    pending_ = false;
    anyShown_ = true;
    if (row_) {
        return Describe(now);
    }
    if (terminal_) {
        // \r and clear-to-end-of-line: the line is redrawn in place.
        return "\r" + Describe(now) + "\x1b[K";
    }
    return Describe(now) + "\n";
}

std::string ProgressMeter::Finish(double now, bool succeeded) {
    std::string out;
    // A failure before anything was shown leaves it all to the error
    // message; otherwise the last line says what moved in how long.
    if (haveLast_ && (succeeded || anyShown_)) {
        out = row_        ? Summary(now, succeeded)
              : terminal_ ? "\r" + Summary(now, succeeded) + "\x1b[K\n"
                          : Summary(now, succeeded) + "\n";
    } else if (terminal_ && !row_ && anyShown_) {
        out = "\n";
    }
    pending_ = false;
    anyShown_ = false;
    return out;
}

ProgressBoard::ProgressBoard(std::size_t rows, std::size_t width)
    : lines_(rows), shown_(rows, false), width_(width) {}

std::string ProgressBoard::Set(std::size_t row, const std::string &text) {
    if (row >= lines_.size()) {
        return "";
    }
    // One column is left free: a line that fills the last one would leave
    // the cursor there, and the newline after it would make two.
    lines_[row] = width_ > 1 && text.size() >= width_ ? text.substr(0, width_ - 1) : text;
    shown_[row] = true;
    return Redraw();
}

std::string ProgressBoard::Erase() {
    if (drawn_ == 0) {
        return "";
    }
    // Up to the board's first line, and clear from there to the end of the
    // screen.
    const std::string out = "\x1b[" + std::to_string(drawn_) + "A\r\x1b[J";
    drawn_ = 0;
    return out;
}

std::string ProgressBoard::Redraw() {
    std::string out;
    if (drawn_ > 0) {
        out = "\x1b[" + std::to_string(drawn_) + "A";
    }
    drawn_ = 0;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (shown_[i]) {
            out += "\r" + lines_[i] + "\x1b[K\n";
            ++drawn_;
        }
    }
    return out;
}

} // namespace velctl

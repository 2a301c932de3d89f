// velctl's output helpers: reassembling a multi-block answer from the
// library's stride-256 layout, the hex dump, and the progress display.
#include "format.h"
#include "progress.h"
#include "screen.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace velctl {
namespace {

// A buffer laid out as the library leaves it: block n at n * 256 when it
// fits, untouched bytes 0xEE elsewhere.
std::vector<std::uint8_t> Placed(const std::vector<std::int32_t> &lengths, std::int64_t capacity) {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(capacity), 0xEE);
    for (std::size_t n = 0; n < lengths.size(); ++n) {
        const std::int64_t offset = static_cast<std::int64_t>(n) * 256;
        if (offset + lengths[n] <= capacity) {
            for (std::int32_t i = 0; i < lengths[n]; ++i) {
                buffer[static_cast<std::size_t>(offset + i)] = static_cast<std::uint8_t>(n + 1);
            }
        }
    }
    return buffer;
}

struct JoinCase {
    std::vector<std::int32_t> lengths;
    std::int64_t capacity;
    std::size_t joined; // bytes in the result
    bool dropped;
};

TEST(JoinBlocks, TableOfLayouts) {
    const JoinCase cases[] = {
        {{256, 256, 100}, 612, 612, false}, // the last block ends exactly at the capacity
        {{256, 256, 100}, 611, 512, true},  // the last block is dropped whole
        {{100, 50}, 1024, 150, false},      // a short block leaves a gap, closed up
        {{0}, 256, 0, false},               // an empty answer
        {{256, 0}, 256, 256, false},        // an empty last block needs no room
        {{256, 256}, 100, 0, true},         // nothing fits
        {{}, 256, 0, false},
    };
    for (const auto &c : cases) {
        const std::vector<std::uint8_t> buffer = Placed(c.lengths, c.capacity);
        bool dropped = !c.dropped;
        const std::vector<std::uint8_t> out =
            JoinBlocks(buffer.data(), c.capacity, c.lengths, &dropped);
        EXPECT_EQ(out.size(), c.joined) << "capacity " << c.capacity;
        EXPECT_EQ(dropped, c.dropped) << "capacity " << c.capacity;
        // Every byte is a block's own, in block order: no gap filler.
        std::uint8_t previous = 0;
        for (const std::uint8_t b : out) {
            ASSERT_NE(b, 0xEE);
            ASSERT_GE(b, previous);
            previous = b;
        }
    }
}

TEST(JoinBlocks, KeepsEachBlocksBytesInOrder) {
    std::vector<std::uint8_t> buffer(512, 0xEE);
    const char first[] = "EVENT";
    const char second[] = "TABLE";
    std::memcpy(buffer.data(), first, 5);
    std::memcpy(buffer.data() + 256, second, 5);
    bool dropped = true;
    const auto out = JoinBlocks(buffer.data(), 512, {5, 5}, &dropped);
    EXPECT_EQ(std::string(out.begin(), out.end()), "EVENTTABLE");
    EXPECT_FALSE(dropped);
}

TEST(HexDump, OffsetHexAndText) {
    std::vector<std::uint8_t> data;
    for (int i = 0; i < 18; ++i) {
        data.push_back(static_cast<std::uint8_t>(i == 1 ? 'A' : i));
    }
    EXPECT_EQ(HexDump(data.data(), data.size()),
              "00000000  00 41 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f  |.A..............|\n"
              "00000010  10 11                                             |..|\n");
    EXPECT_EQ(HexDump(data.data(), 0), "");
}

TEST(IsText, PrintableLinesOnly) {
    const auto text = [](const std::string &s) {
        return IsText(reinterpret_cast<const std::uint8_t *>(s.data()), s.size());
    };
    EXPECT_TRUE(text("N,TYPE,DIST_KM\r\n01,R,0.250\tx\n"));
    EXPECT_FALSE(text("")) << "nothing to show as text";
    EXPECT_FALSE(text(std::string("AB\0C", 4))) << "a NUL";
    EXPECT_FALSE(text("\x01\x02")) << "control bytes";
    EXPECT_FALSE(text("caf\xc3\xa9")) << "beyond ASCII";
    EXPECT_FALSE(text("\x7f")) << "DEL";
}

TEST(HumanBytes, Units) {
    EXPECT_EQ(HumanBytes(0), "0 B");
    EXPECT_EQ(HumanBytes(1023), "1023 B");
    EXPECT_EQ(HumanBytes(1536), "1.5 KiB");
    EXPECT_EQ(HumanBytes(3 * 1048576), "3.0 MiB");
}

TEST(Duration, Units) {
    EXPECT_EQ(Duration(0.0), "0.00 s");
    EXPECT_EQ(Duration(0.068), "0.07 s");
    EXPECT_EQ(Duration(12.34), "12.3 s");
    EXPECT_EQ(Duration(245.0), "4 min 05 s");
    EXPECT_EQ(Duration(59.99), "60.0 s") << "no jump to minutes before 60 s";
    EXPECT_EQ(Duration(3720.0), "1 h 02 min");
    EXPECT_EQ(Duration(-1.0), "0.00 s") << "a clock that stepped back";
}

VelProgress Report(std::int32_t blocks, std::int64_t bytes, std::int64_t total,
                   std::int32_t stage = 0) {
    VelProgress p{};
    p.operation = VEL_PROGRESS_DOWNLOAD;
    p.blocks = blocks;
    p.bytes = bytes;
    p.total = total;
    p.stage = stage;
    return p;
}

int Lines(const std::string &text) {
    int n = 0;
    for (const char c : text) {
        n += c == '\n';
    }
    return n;
}

TEST(ProgressMeter, PlainLinesAtMostOneASecondPlusTheLast) {
    ProgressMeter meter("send", false, 0.0);
    std::string out;
    // 40 blocks over 2.5 s: reports every 62.5 ms.
    for (int n = 1; n <= 40; ++n) {
        out += meter.Update(Report(n, n * 256, 10240), n * 0.0625);
    }
    const std::string finish = meter.Finish(2.5, true);
    // One a second from the first second on: at 1.0 and 2.0 s.
    EXPECT_EQ(Lines(out), 2) << out;
    EXPECT_NE(out.find("send: 4.0 KiB of 10.0 KiB (40%), 16 blocks"), std::string::npos) << out;
    EXPECT_NE(out.find("4.0 KiB/s, 1.00 s, about 1.50 s left"), std::string::npos) << out;
    ASSERT_EQ(Lines(finish), 1);
    EXPECT_EQ(finish, "send: 10.0 KiB, 40 blocks in 2.50 s (4.0 KiB/s)\n");
    EXPECT_EQ(out.find('\r'), std::string::npos) << "no terminal controls in a log";
}

TEST(ProgressMeter, ShortTransferLeavesOnlyItsLastLine) {
    ProgressMeter ok("fetch", false, 0.0);
    EXPECT_EQ(ok.Update(Report(1, 256, -1), 0.1), "");
    EXPECT_EQ(ok.Update(Report(2, 300, -1), 0.2), "");
    EXPECT_EQ(ok.Finish(0.3, true), "fetch: 300 B, 2 blocks in 0.30 s (1000 B/s)\n");

    // A short call that failed leaves the stage to its error message.
    ProgressMeter failed("events", false, 0.0);
    EXPECT_EQ(failed.Update(Report(1, 2, -1), 0.1), "");
    EXPECT_EQ(failed.Finish(0.2, false), "");
}

TEST(ProgressMeter, TheLastLineSaysWhatMovedInHowLong) {
    ProgressMeter meter("fetch", false, 0.0);
    EXPECT_EQ(Lines(meter.Update(Report(1, 256, -1), 1.5)), 1);
    EXPECT_EQ(meter.Finish(1.6, true), "fetch: 256 B, 1 block in 1.60 s (160 B/s)\n");
}

TEST(ProgressMeter, FailureAfterLinesShowsWhereItStopped) {
    ProgressMeter meter("wave", false, 0.0);
    EXPECT_EQ(Lines(meter.Update(Report(4, 1024, -1), 1.0)), 1);
    EXPECT_EQ(meter.Update(Report(5, 1280, -1), 1.2), "");
    EXPECT_EQ(meter.Finish(1.3, false),
              "wave: stopped after 1.2 KiB, 5 blocks in 1.30 s (985 B/s)\n");
}

TEST(ProgressMeter, DownloadStagesShowAtOnce) {
    ProgressMeter meter("send", false, 0.0);
    std::string out = meter.Update(Report(4, 1000, 1000), 0.1);
    out += meter.Update(Report(4, 1000, 1000, 1), 0.2);
    out += meter.Update(Report(4, 1000, 1000, 2), 0.3);
    out += meter.Update(Report(4, 1000, 1000, 3), 0.4);
    EXPECT_EQ(Lines(out), 3) << out;
    EXPECT_NE(out.find("unit stage 1/3"), std::string::npos);
    EXPECT_NE(out.find("unit stage 2/3"), std::string::npos);
    EXPECT_NE(out.find("unit stage 3/3"), std::string::npos);
    EXPECT_EQ(out.find("left"), std::string::npos) << "the unit's stages have no time left";
}

TEST(ProgressMeter, TerminalRedrawsOneLineWithABar) {
    ProgressMeter meter("send", true, 0.0);
    const std::string half = meter.Update(Report(2, 512, 1024), 1.0);
    EXPECT_EQ(half.rfind("\rsend: [############............]  50% ", 0), 0u) << half;
    EXPECT_EQ(half.find('\n'), std::string::npos);
    // Redrawn no more than ten times a second.
    EXPECT_EQ(meter.Update(Report(3, 768, 1024), 1.05), "");
    EXPECT_NE(half.find("512 B/s, 1.00 s, about 1.00 s left"), std::string::npos) << half;
    const std::string end = meter.Finish(2.0, true);
    EXPECT_EQ(end, "\rsend: 768 B, 3 blocks in 2.00 s (384 B/s)\x1b[K\n")
        << "the bar's line, replaced by what moved in how long";
}

TEST(ProgressMeter, UnknownTotalHasNoBar) {
    ProgressMeter meter("wave", true, 0.0);
    const std::string text = meter.Update(Report(3, 700, -1), 1.0);
    EXPECT_EQ(text.find('%'), std::string::npos) << text;
    EXPECT_EQ(text.find("[."), std::string::npos) << text;
    EXPECT_NE(text.find("700 B, 3 blocks, 700 B/s, 1.00 s"), std::string::npos) << text;
    EXPECT_EQ(text.find("left"), std::string::npos) << "no time left without a size: " << text;
}

using velctl_test::Screen;
using Rows = std::vector<std::string>;

// Several units' meters on one terminal: each unit's line stays its own,
// in the order of the units whatever order their reports come in, below
// what was on the screen before.
TEST(ProgressBoard, OneLinePerUnitInTheOrderOfTheUnits) {
    ProgressBoard board(3, 0);
    std::string tty = "$ velctl ...\n";
    tty += board.Set(2, "COM3: fetch: 1.0 KiB");
    EXPECT_EQ(Screen(tty), (Rows{"$ velctl ...", "COM3: fetch: 1.0 KiB"}));
    tty += board.Set(0, "COM1: fetch: 256 B");
    tty += board.Set(2, "COM3: fetch: 2.0 KiB");
    EXPECT_EQ(Screen(tty), (Rows{"$ velctl ...", "COM1: fetch: 256 B", "COM3: fetch: 2.0 KiB"}));
    tty += board.Set(1, "COM2: fetch: 512 B");
    tty += board.Set(0, "COM1: fetch: 9.8 KiB, 40 blocks in 9.00 s (1.1 KiB/s)");
    // A shorter line leaves nothing of the longer one it replaces.
    tty += board.Set(2, "COM3: x");
    EXPECT_EQ(Screen(tty),
              (Rows{"$ velctl ...", "COM1: fetch: 9.8 KiB, 40 blocks in 9.00 s (1.1 KiB/s)",
                    "COM2: fetch: 512 B", "COM3: x"}));
}

// A line of another kind (a unit's answer, a failure) goes above the board,
// which is drawn again below it.
TEST(ProgressBoard, OtherLinesGoAboveIt) {
    ProgressBoard board(2, 0);
    std::string tty = board.Set(0, "COM1: fetch: 256 B");
    tty += board.Set(1, "COM2: fetch: 512 B");
    tty += board.Erase();
    tty += "velctl: COM2: fetch: no answer\n";
    tty += board.Redraw();
    tty += board.Set(0, "COM1: fetch: 768 B");
    tty += board.Erase();
    tty += "COM1: fetched the measurement file\n";
    tty += board.Redraw();
    EXPECT_EQ(Screen(tty),
              (Rows{"velctl: COM2: fetch: no answer", "COM1: fetched the measurement file",
                    "COM1: fetch: 768 B", "COM2: fetch: 512 B"}));
    // With nothing shown yet there is nothing to take off.
    ProgressBoard empty(2, 0);
    EXPECT_EQ(empty.Erase(), "");
    EXPECT_EQ(empty.Redraw(), "");
}

// A line wider than the terminal is cut short of its last column: a line that
// wrapped would take two rows, and the board would be lost counting up.
TEST(ProgressBoard, LinesAreCutToTheTerminal) {
    ProgressBoard board(2, 20);
    std::string tty = board.Set(0, "COM1: fetch: [############............]  50%");
    tty += board.Set(1, "COM2: fetch: 1 B");
    tty += board.Set(0, "COM1: fetch: 2 B");
    EXPECT_EQ(Screen(tty), (Rows{"COM1: fetch: 2 B", "COM2: fetch: 1 B"}));
    EXPECT_EQ(board.Set(1, std::string(30, 'x')).find(std::string(20, 'x')), std::string::npos);
}

// As a row of the board the meter gives its line alone: no carriage return,
// no clearing, no newline (the board does those), and the same words.
TEST(ProgressMeter, ARowOfTheBoardIsTheLineAlone) {
    ProgressMeter meter("COM1: send", true, 0.0, true);
    EXPECT_EQ(meter.Update(Report(2, 512, 1024), 1.0),
              "COM1: send: [############............]  50% 512 B of 1.0 KiB, 2 blocks, 512 B/s, "
              "1.00 s, about 1.00 s left");
    EXPECT_EQ(meter.Update(Report(3, 768, 1024), 1.05), "") << "redrawn ten times a second at most";
    EXPECT_EQ(meter.Finish(2.0, true), "COM1: send: 768 B, 3 blocks in 2.00 s (384 B/s)");
    ProgressMeter failed("COM2: fetch", true, 0.0, true);
    EXPECT_EQ(failed.Finish(0.5, false), "") << "nothing shown, nothing to end";
}

} // namespace
} // namespace velctl

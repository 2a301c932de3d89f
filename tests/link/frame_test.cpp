// The frame on the wire and its block check character.
#include "link/link.h"
#include "port/port.h"
#include "support/sim_fixture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds one frame in a scratch buffer and returns just its bytes. The buffer is preset to 0xEE,
// so a write beyond the returned length shows up as a changed byte, unless the stray value is
// itself 0xEE. Empty data is passed as a null pointer with length 0.
Bytes Build(std::int32_t type, const Bytes &data) {
    std::uint8_t frame[FRAME_BUFFER];
    std::memset(frame, 0xEE, sizeof frame);
    const std::int32_t n = VelBuildFrame(frame, type, static_cast<std::int32_t>(data.size()),
                                         data.empty() ? nullptr : data.data());
    EXPECT_GE(n, FRAME_OVERHEAD);
    // EXPECT_GE records a failure but does not stop, so a negative result has to leave here;
    // otherwise the loop would start at a negative index and the returned range would run
    // backwards.
    if (n < 0) {
        return {};
    }
    for (std::int32_t i = n; i < FRAME_BUFFER; ++i) {
        EXPECT_EQ(frame[i], 0xEE) << "written past the frame at " << i;
    }
    return Bytes(frame, frame + n);
}

// The terminating zero is not part of the result, so "RST" gives three bytes.
Bytes Text(const char *text) {
    return Bytes(text, text + std::strlen(text));
}

TEST(Bcc, CountZeroOrLessGivesZero) {
    const std::uint8_t bytes[3] = {0x12, 0x34, 0x56};
    for (std::int32_t count : {0, -1, INT_MIN}) {
        // Preset to a nonzero value, so that a 0 afterwards proves the function stored it.
        std::uint8_t bcc = 0xAA;
        EXPECT_EQ(VelCalcBcc(&bcc, &count, bytes), 0);
        EXPECT_EQ(bcc, 0) << count;
    }
}

TEST(Bcc, XorOfTheBytes) {
    const std::uint8_t bytes[5] = {0x00, 0x06, 0x03, 0xFF, 0x0F};
    const struct {
        std::int32_t count;
        // Each row extends the running XOR by one byte: 0x00, then ^0x06 = 0x06, ^0x03 = 0x05,
        // ^0xFF = 0xFA, ^0x0F = 0xF5.
        std::uint8_t bcc;
    } cases[] = {{1, 0x00}, {2, 0x06}, {3, 0x05}, {4, 0xFA}, {5, 0xF5}};
    for (const auto &c : cases) {
        std::uint8_t bcc = 0xAA;
        VelCalcBcc(&bcc, &c.count, bytes);
        EXPECT_EQ(bcc, c.bcc) << c.count;
    }
}

struct FrameCase {
    const char *what;
    std::int32_t type;
    Bytes data;
    Bytes frame;
};

void PrintTo(const FrameCase &c, std::ostream *os) {
    *os << c.what;
}

class Frames : public SimTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(Frames, BuiltByteForByte) {
    EXPECT_EQ(Build(GetParam().type, GetParam().data), GetParam().frame);
}

TEST_P(Frames, SentByteForByte) {
    OpenPort();
    // The peer must be in place before the send, because it delivers the ACK from inside the
    // write. The comparison below then also shows that an acknowledged frame is written once.
    sim::SetPeer([](const std::uint8_t *, std::size_t) { sim::Deliver({ACK}); });
    const std::int32_t type = GetParam().type;
    const std::int32_t length = static_cast<std::int32_t>(GetParam().data.size());
    ASSERT_EQ(VelSendData(&type, &length, GetParam().data.data()), 0) << sim::DescribeLog();
    EXPECT_EQ(sim::Writes(), (std::vector<Bytes>{GetParam().frame}));
}

// The last byte of each frame is the XOR of everything after STX, up to and including ETX. For
// "rst": 00^03^01^52^53^54^03 = 54. A type of 0x104 goes out as 0x04, giving the same frame as
// "next".
INSTANTIATE_TEST_SUITE_P(
    Examples, Frames,
    ::testing::Values(
        FrameCase{"next", SND_CMD_NEXT, {}, {0x02, 0x00, 0x00, 0x04, 0x03, 0x07}},
        FrameCase{"rst",
                  SND_CMD_LAST,
                  Text("RST"),
                  {0x02, 0x00, 0x03, 0x01, 0x52, 0x53, 0x54, 0x03, 0x54}},
        FrameCase{"event",
                  SND_CMD_QUERY,
                  Text("EVENT?"),
                  {0x02, 0x00, 0x06, 0x03, 0x45, 0x56, 0x45, 0x4E, 0x54, 0x3F, 0x03, 0x75}},
        FrameCase{"controlBytesInData",
                  SND_CMD_LAST,
                  {0x02, 0x03, 0x06, 0x15},
                  {0x02, 0x00, 0x04, 0x01, 0x02, 0x03, 0x06, 0x15, 0x03, 0x14}},
        FrameCase{"typeLowByteOnly", 0x104, {}, {0x02, 0x00, 0x00, 0x04, 0x03, 0x07}}),
    [](const ::testing::TestParamInfo<FrameCase> &info) { return info.param.what; });

TEST(Frame, ControlBytesInDataAreCoveredByTheCheck) {
    // Changing any one data byte, control codes included, changes the BCC.
    const Bytes base{0x02, 0x03, 0x06, 0x15};
    const Bytes reference = Build(SND_CMD_LAST, base);
    for (std::size_t i = 0; i < base.size(); ++i) {
        Bytes changed = base;
        // No base byte is zero, so each pass makes a real change, and the BCC shifts by exactly
        // the byte removed: clearing 0x15 turns 0x14 into 0x01.
        changed[i] = 0x00;
        const Bytes frame = Build(SND_CMD_LAST, changed);
        EXPECT_NE(frame.back(), reference.back()) << "data byte " << i;
    }
}

TEST(Frame, FullBlock) {
    Bytes data(256);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Runs from 0xFF down to 0x00, so every byte value occurs once in the data.
        data[i] = static_cast<std::uint8_t>(255 - i);
    }
    const Bytes frame = Build(SND_CMD_CONTINUE, data);
    // 256 data bytes plus STX, two length bytes, type, ETX and BCC. This is an ASSERT because the
    // fixed indexes below reach 261.
    ASSERT_EQ(frame.size(), 262u);
    EXPECT_EQ(frame[0], STX);
    EXPECT_EQ(frame[1], 0x01);
    EXPECT_EQ(frame[2], 0x00);
    EXPECT_EQ(frame[3], SND_CMD_CONTINUE);
    EXPECT_EQ(Bytes(frame.begin() + 4, frame.begin() + 260), data);
    EXPECT_EQ(frame[260], ETX);
    // LEN high through ETX, XORed with the BCC, cancel out.
    std::uint8_t all = 0;
    for (std::size_t i = 1; i < frame.size(); ++i) {
        all = static_cast<std::uint8_t>(all ^ frame[i]);
    }
    EXPECT_EQ(all, 0);
    // The pointer starts at the high length byte, while the count is that of the data alone.
    EXPECT_TRUE(VelFrameBccMatches(&frame[1], 256, frame[261]));
    EXPECT_FALSE(VelFrameBccMatches(&frame[1], 256, static_cast<std::uint8_t>(frame[261] ^ 1)));
}

TEST(Frame, LengthOutsideTheBlockIsRefusedUntouched) {
    static const std::uint8_t data[FRAME_BUFFER] = {};
    // 257 is the first length above the full block; the extreme values catch arithmetic done on
    // the length before it is checked.
    for (std::int32_t length : {-1, 257, 300, INT_MIN, INT_MAX}) {
        std::uint8_t frame[FRAME_BUFFER];
        std::memset(frame, 0xEE, sizeof frame);
        EXPECT_EQ(VelBuildFrame(frame, SND_CMD_LAST, length, data), -1) << length;
        for (std::uint8_t b : frame) {
            ASSERT_EQ(b, 0xEE) << "frame touched for length " << length;
        }
    }
}

TEST(Frame, RepeatedBuildsAreIdentical) {
    const Bytes a = Build(SND_CMD_QUERY, Text("DAT? 1,2,3"));
    EXPECT_EQ(Build(SND_CMD_QUERY, Text("DAT? 1,2,3")), a);
}

} // namespace

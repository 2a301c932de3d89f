// The unit's frame codec against frames written out by hand.
#include "frame_codec.h"

#include "vellink.h"

#include <gtest/gtest.h>

namespace velunit {
namespace {

// One frame given twice, as type and text and as hand-written line bytes, so that the encoder and
// the reader are each held to fixed bytes and cannot merely agree with each other.
struct Example {
    const char *name;
    std::uint8_t type;
    std::string text;
    Bytes frame;
};

// GoogleTest finds this by argument-dependent lookup, so a failure shows the case's name instead
// of a dump of the struct.
void PrintTo(const Example &c, std::ostream *os) {
    *os << c.name;
}

class EncodeExample : public ::testing::TestWithParam<Example> {};

TEST_P(EncodeExample, MatchesTheWireBytes) {
    const Example &e = GetParam();
    EXPECT_EQ(EncodeFrame(e.type, e.text), e.frame);
}

// Every byte but the last must leave the reader pending inside the frame; only the BCC completes
// it. Type and data must still be readable once InFrame() has turned false.
TEST_P(EncodeExample, ReadsBackWholeAndByteByByte) {
    const Example &e = GetParam();
    FrameReader reader;
    for (std::size_t i = 0; i + 1 < e.frame.size(); ++i) {
        ASSERT_EQ(reader.Push(e.frame[i]), FrameReader::Result::Pending) << "byte " << i;
        EXPECT_TRUE(reader.InFrame());
    }
    ASSERT_EQ(reader.Push(e.frame.back()), FrameReader::Result::Frame);
    EXPECT_FALSE(reader.InFrame());
    EXPECT_EQ(reader.type(), e.type);
    EXPECT_EQ(std::string(reader.data().begin(), reader.data().end()), e.text);
}

// The BCC runs from LEN high through ETX, leaving out STX: for Rst, 00^03^01^52^53^54^03 = 0x54.
// The lambda's names become test name suffixes, so they must stay unique within the list and free
// of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Frames, EncodeExample,
    ::testing::Values(
        Example{"Rst", SND_CMD_LAST, "RST", {0x02, 0x00, 0x03, 0x01, 0x52, 0x53, 0x54, 0x03, 0x54}},
        Example{"EventQuery",
                SND_CMD_QUERY,
                "EVENT?",
                {0x02, 0x00, 0x06, 0x03, 0x45, 0x56, 0x45, 0x4E, 0x54, 0x3F, 0x03, 0x75}},
        Example{"Next", SND_CMD_NEXT, "", {0x02, 0x00, 0x00, 0x04, 0x03, 0x07}},
        Example{"CmdOk", RCV_CMD_OK, "", {0x02, 0x00, 0x00, 0x08, 0x03, 0x0B}},
        // Control bytes in the data travel unescaped and count in the BCC:
        // 00^04^07^02^03^06^15^03 = 0x12.
        Example{"ControlBytesInData",
                RCV_DATA_LAST,
                std::string("\x02\x03\x06\x15", 4),
                {0x02, 0x00, 0x04, 0x07, 0x02, 0x03, 0x06, 0x15, 0x03, 0x12}}),
    [](const ::testing::TestParamInfo<Example> &info) { return std::string(info.param.name); });

// 256 data bytes is the first length that needs LEN high (0x0100). With six framing bytes the
// frame is 262 long, which puts ETX at 4 + 256 = 260 and the BCC at 261.
TEST(Encode, FullBlockHasLenHighOneAndIs262Bytes) {
    const Bytes data(256, 0xA5);
    const Bytes frame = EncodeFrame(RCV_DATA_CONTINUE, data);
    ASSERT_EQ(frame.size(), 262u);
    EXPECT_EQ(frame[1], 0x01);
    EXPECT_EQ(frame[2], 0x00);
    EXPECT_EQ(frame[260], kEtx);
    // 256 equal bytes cancel out: 01 ^ 00 ^ 06 ^ 03.
    EXPECT_EQ(frame[261], 0x01 ^ 0x06 ^ 0x03);
    FrameReader reader;
    FrameReader::Result last = FrameReader::Result::Pending;
    for (std::uint8_t b : frame) {
        last = reader.Push(b);
    }
    EXPECT_EQ(last, FrameReader::Result::Frame);
    EXPECT_EQ(reader.data(), data);
}

// A damaged frame and the one Push that must report it: bytes before index `at` stay pending, and
// the byte at `at` yields `result`.
struct Broken {
    const char *name;
    Bytes bytes;
    FrameReader::Result result;
    std::size_t at; // index of the byte that is judged
};

void PrintTo(const Broken &c, std::ostream *os) {
    *os << c.name;
}

class BrokenFrame : public ::testing::TestWithParam<Broken> {};

TEST_P(BrokenFrame, IsRefusedAtTheRightByte) {
    const Broken &b = GetParam();
    FrameReader reader;
    for (std::size_t i = 0; i < b.bytes.size(); ++i) {
        const FrameReader::Result r = reader.Push(b.bytes[i]);
        if (i < b.at) {
            ASSERT_EQ(r, FrameReader::Result::Pending) << "byte " << i;
        } else {
            ASSERT_EQ(r, b.result) << "byte " << i;
            // Bytes after the judged one are not pushed, so the checks below see the reader just
            // as the refusal left it.
            break;
        }
    }
    EXPECT_FALSE(reader.InFrame());
    // The reader takes the next frame afterwards.
    const Bytes rst = EncodeFrame(SND_CMD_LAST, "RST");
    // The same reader is used with no reset in between, so a refusal has to clear its own state.
    FrameReader::Result last = FrameReader::Result::Pending;
    for (std::uint8_t byte : rst) {
        last = reader.Push(byte);
    }
    EXPECT_EQ(last, FrameReader::Result::Frame);
}

// A bad length is reported at index 3, the type byte, although LEN is complete at index 2. ETX is
// due at 4 + LEN, hence 5 for one data byte and 4 for none. WrongBcc ends in 0x55 where the sum is
// 0x54.
INSTANTIATE_TEST_SUITE_P(
    Frames, BrokenFrame,
    ::testing::Values(
        Broken{"Len257", {0x02, 0x01, 0x01, 0x06}, FrameReader::Result::BadLength, 3},
        Broken{"LenHigh80", {0x02, 0x80, 0x00, 0x06}, FrameReader::Result::BadLength, 3},
        Broken{"NoEtx", {0x02, 0x00, 0x01, 0x01, 0x41, 0x02}, FrameReader::Result::BadEtx, 5},
        Broken{"NoEtxEmpty", {0x02, 0x00, 0x00, 0x04, 0x04}, FrameReader::Result::BadEtx, 4},
        Broken{"WrongBcc",
               {0x02, 0x00, 0x03, 0x01, 0x52, 0x53, 0x54, 0x03, 0x55},
               FrameReader::Result::BadBcc,
               8}),
    [](const ::testing::TestParamInfo<Broken> &info) { return std::string(info.param.name); });

TEST(Reader, BytesOutsideAFrameAreStrayButStxInsideDataIsData) {
    FrameReader reader;
    EXPECT_EQ(reader.Push(0x41), FrameReader::Result::Stray);
    EXPECT_EQ(reader.Push(kEtx), FrameReader::Result::Stray);
    // Data made of STX bytes alone would break a reader that starts afresh at each STX; LEN alone
    // decides where the data ends.
    const Bytes frame = EncodeFrame(RCV_DATA_LAST, Bytes{kStx, kStx});
    FrameReader::Result last = FrameReader::Result::Pending;
    for (std::uint8_t b : frame) {
        last = reader.Push(b);
    }
    EXPECT_EQ(last, FrameReader::Result::Frame);
    EXPECT_EQ(reader.data(), (Bytes{kStx, kStx}));
}

TEST(Tokenize, SplitsAnswersFramesAndStrays) {
    Bytes stream = {kAck};
    const Bytes ok = EncodeFrame(RCV_CMD_OK, "");
    stream.insert(stream.end(), ok.begin(), ok.end());
    stream.push_back(kNak);
    stream.push_back(0x41);
    // Inside a frame ACK and NAK are data.
    const Bytes data = EncodeFrame(RCV_DATA_LAST, Bytes{kAck, kNak});
    stream.insert(stream.end(), data.begin(), data.end());
    // LEN promises five data bytes and the stream ends before the type byte; the unfinished frame
    // must still come out as a final BadFrame token rather than vanish.
    stream.insert(stream.end(), {0x02, 0x00, 0x05}); // cut short

    const std::vector<Token> t = Tokenize(stream);
    ASSERT_EQ(t.size(), 6u);
    EXPECT_EQ(t[0].kind, Token::Kind::Ack);
    EXPECT_EQ(t[1].kind, Token::Kind::Frame);
    EXPECT_EQ(t[1].type, RCV_CMD_OK);
    EXPECT_EQ(t[2].kind, Token::Kind::Nak);
    EXPECT_EQ(t[3].kind, Token::Kind::Stray);
    EXPECT_EQ(t[3].data, Bytes{0x41});
    EXPECT_EQ(t[4].kind, Token::Kind::Frame);
    EXPECT_EQ(t[4].data, (Bytes{kAck, kNak}));
    EXPECT_EQ(t[5].kind, Token::Kind::BadFrame);
}

} // namespace
} // namespace velunit

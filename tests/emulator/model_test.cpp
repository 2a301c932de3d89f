// The unit model driven with host frames written out as the host sends them.
#include "synthetic.h"
#include "unit_model.h"

#include "vellink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace velunit {
namespace {

// A frame is STX, LEN as two bytes with the high one first, the block type, LEN bytes of data, ETX
// and a check byte, so 6 bytes surround the data. The check byte is the XOR of all that lies
// between STX and itself: here 00^03^01^52^53^54^03 = 54. A constant edited by hand needs its last
// byte worked out again, or the unit answers it with NAK.
const Bytes kRst = {0x02, 0x00, 0x03, 0x01, 0x52, 0x53, 0x54, 0x03, 0x54};
const Bytes kEventQuery = {0x02, 0x00, 0x06, 0x03, 0x45, 0x56, 0x45, 0x4E, 0x54, 0x3F, 0x03, 0x75};
const Bytes kNext = {0x02, 0x00, 0x00, 0x04, 0x03, 0x07};
const Bytes kOkFrame = {0x02, 0x00, 0x00, 0x08, 0x03, 0x0B};
const Bytes kAckByte = {kAck};
const Bytes kNakByte = {kNak};

// Takes the first operand by value and appends to that copy, so the shared constants can be passed
// without being changed.
Bytes Cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Text(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

// Commands travel in SND_CMD_LAST, texts with a question mark in SND_CMD_QUERY. A text sent
// through the wrong helper is answered with error 3, not run.
Bytes Plain(const std::string &text) {
    return EncodeFrame(SND_CMD_LAST, text);
}
Bytes Query(const std::string &text) {
    return EncodeFrame(SND_CMD_QUERY, text);
}

// What the host would send for a file: the first block carries the size.
std::vector<Bytes> FileBlocks(const Bytes &file) {
    Bytes stream;
    const auto size = static_cast<std::uint32_t>(file.size());
    // The size goes first as four bytes, high byte first, and counts only the file, not itself. A
    // file of 600 bytes gives 00 00 02 58 and a stream of 604 bytes.
    stream = {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
              static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    stream.insert(stream.end(), file.begin(), file.end());
    std::vector<Bytes> frames;
    std::size_t at = 0;
    for (;;) {
        const std::size_t n = stream.size() - at < 256 ? stream.size() - at : 256;
        const Bytes piece(stream.begin() + static_cast<std::ptrdiff_t>(at),
                          stream.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        // Only a block shorter than 256 bytes ends the file. When size plus 4 is a multiple of 256
        // an empty last block follows: a file of 252 bytes gives blocks of 256 and 0, one of 253
        // gives 256 and 1. An empty file is a single block with just the size field.
        if (n < 256) {
            frames.push_back(EncodeFrame(SND_CMD_LAST, piece));
            return frames;
        }
        frames.push_back(EncodeFrame(SND_CMD_CONTINUE, piece));
    }
}

// Gives 3, 10, 17 and so on. As 7 is odd, 256 bytes in a row take every value once, so longer
// files also carry the control bytes as data and show that the unit goes by LEN, not by searching
// for ETX.
Bytes Pattern(std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) {
        b[i] = static_cast<std::uint8_t>((i * 7 + 3) & 0xff);
    }
    return b;
}

// Drives one UnitModel by hand: a test sets `now`, writes host bytes or calls Tick, and looks at
// what came back. No real time passes. `out` holds only the outputs of the latest Write or Tick,
// so delays have to be checked before the next call.
class ModelTest : public ::testing::Test {
  protected:
    void SetUp() override { Make(); }

    // Replaces the unit with a fresh one, so counters, received frames and any answer under way
    // start over. `now` is kept, and a config changed after this call has no effect until Make is
    // called again.
    void Make(UnitConfig config = {}) { unit = std::make_unique<UnitModel>(std::move(config)); }

    // The host writes bytes at `now`; returns all the unit sends in answer.
    Bytes Write(const Bytes &bytes) {
        out.clear();
        unit->OnHostBytes(now, bytes.data(), bytes.size(), out);
        return Joined();
    }

    std::vector<Token> Tokens(const Bytes &bytes) { return Tokenize(Write(bytes)); }

    void Tick() {
        out.clear();
        unit->Tick(now, out);
    }

    // Joins the outputs in the order the unit produced them and ignores their delays. Tests about
    // timing read `out` itself.
    Bytes Joined() const {
        Bytes all;
        for (const Output &o : out) {
            all.insert(all.end(), o.bytes.begin(), o.bytes.end());
        }
        return all;
    }

    // The unit's answer to one host frame: ACK, then one block.
    Token AnswerTo(const Bytes &frame) {
        // The block returned is not acknowledged yet. The caller puts kAckByte in front of its
        // next frame or writes it alone; without it the next frame is counted as a lost ACK.
        const std::vector<Token> t = Tokens(frame);
        EXPECT_EQ(t.size(), 2u);
        // EXPECT_EQ does not stop the function, so this return keeps the indexing below within the
        // vector. The Stray token then makes the caller's own checks fail as well.
        if (t.size() != 2) {
            return {Token::Kind::Stray, 0, {}};
        }
        EXPECT_EQ(t[0].kind, Token::Kind::Ack);
        EXPECT_EQ(t[1].kind, Token::Kind::Frame);
        return t[1];
    }

    // A query and every further block up to the last, the host acknowledging
    // each; returns the data and counts the blocks.
    Bytes ReadAnswer(const Bytes &query, std::vector<std::size_t> *sizes = nullptr) {
        Bytes all;
        Token block = AnswerTo(query);
        // The bound turns a unit that never sends a last block into a test failure instead of an
        // endless loop.
        for (int guard = 0; guard < 10000; ++guard) {
            all.insert(all.end(), block.data.begin(), block.data.end());
            if (sizes != nullptr) {
                sizes->push_back(block.data.size());
            }
            // Any type other than RCV_DATA_CONTINUE ends the reading. An error block therefore
            // fails the check below and is not asked for a successor.
            if (block.type != RCV_DATA_CONTINUE) {
                EXPECT_EQ(block.type, RCV_DATA_LAST);
                EXPECT_TRUE(Write(kAckByte).empty());
                return all;
            }
            // Acknowledges the block just read and asks for the next one in the same write.
            block = AnswerTo(Cat(kAckByte, kNext));
        }
        ADD_FAILURE() << "answer never ended";
        return all;
    }

    std::unique_ptr<UnitModel> unit;
    std::vector<Output> out;
    std::uint64_t now = 0;
};

// The first write brings the ACK for the host's frame and the unit's own block together. The
// second is the host's ACK for that block, which the unit counts and answers with nothing.
TEST_F(ModelTest, ResetIsAcknowledgedAndAnsweredWithCmdOk) {
    EXPECT_EQ(Write(kRst), Cat(kAckByte, kOkFrame));
    EXPECT_TRUE(Write(kAckByte).empty());
    ASSERT_EQ(unit->received().size(), 1u);
    EXPECT_EQ(unit->received()[0].type, SND_CMD_LAST);
    EXPECT_EQ(unit->received()[0].data, Text("RST"));
    EXPECT_EQ(unit->counters().acksReceived, 1u);
}

// One row of the command table: a frame to send and the single block expected back. Error numbers
// are compared as decimal text, so error 5 is the one character "5".
struct CommandCase {
    const char *name;
    std::uint8_t type;
    std::string text;
    std::uint8_t answer; // block type of the answer
    std::string data;    // its data (the error number for RCV_CMD_ERROR)
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CommandCase. Without it a failing case is printed as raw bytes.
void PrintTo(const CommandCase &c, std::ostream *os) {
    *os << c.name;
}

class Commands : public ModelTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(Commands, AreAnsweredByTheTable) {
    const CommandCase &c = GetParam();
    const Token answer = AnswerTo(EncodeFrame(c.type, c.text));
    EXPECT_EQ(answer.type, c.answer) << TypeName(answer.type);
    EXPECT_EQ(std::string(answer.data.begin(), answer.data.end()), c.data);
}

// The rows fix which complaint goes with which fault: 1 for a text that is no command, 2 for bad
// arguments, 3 for a command in the wrong block type, 4 for a file not saved, 5 for nothing to
// continue, 6 for a file block outside a download, 8 for a block type the host may not send.
// TrailingNul passes its length because a plain literal would end at the NUL. The names become
// test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Commands,
    ::testing::Values(
        CommandCase{"Med", SND_CMD_LAST, "MED 0", RCV_CMD_OK, ""},
        CommandCase{"Svf", SND_CMD_LAST, "SVF 2", RCV_CMD_OK, ""},
        CommandCase{"Sav", SND_CMD_LAST, "SAV KOBALT.SOR", RCV_CMD_OK, ""},
        CommandCase{"Dwnld", SND_CMD_LAST, "DWNLD", RCV_CMD_OK, ""},
        CommandCase{"SmallWave", SND_CMD_QUERY, "DAT? 0,1,1", RCV_DATA_LAST,
                    std::string(reinterpret_cast<const char *>(Waveform(0, 1, 1, 24).data()), 2)},
        CommandCase{"Unknown", SND_CMD_LAST, "FOO", RCV_CMD_ERROR, "1"},
        CommandCase{"LowerCase", SND_CMD_LAST, "rst", RCV_CMD_ERROR, "1"},
        CommandCase{"TrailingNul", SND_CMD_LAST, std::string("RST\0", 4), RCV_CMD_ERROR, "1"},
        CommandCase{"Empty", SND_CMD_LAST, "", RCV_CMD_ERROR, "1"},
        CommandCase{"ResetWithArgument", SND_CMD_LAST, "RST 1", RCV_CMD_ERROR, "2"},
        CommandCase{"MedWithoutNumber", SND_CMD_LAST, "MED", RCV_CMD_ERROR, "2"},
        CommandCase{"MedNotANumber", SND_CMD_LAST, "MED x", RCV_CMD_ERROR, "2"},
        CommandCase{"SavWithoutName", SND_CMD_LAST, "SAV", RCV_CMD_ERROR, "2"},
        CommandCase{"WaveTwoNumbers", SND_CMD_QUERY, "DAT? 1,2", RCV_CMD_ERROR, "2"},
        CommandCase{"WaveNegativeCount", SND_CMD_QUERY, "DAT? 0,-1,1", RCV_CMD_ERROR, "2"},
        CommandCase{"WaveNotANumber", SND_CMD_QUERY, "DAT? 0,x,1", RCV_CMD_ERROR, "2"},
        CommandCase{"WaveTooMany", SND_CMD_QUERY, "DAT? 0,1048577,1", RCV_CMD_ERROR, "2"},
        CommandCase{"QueryAsPlain", SND_CMD_LAST, "EVENT?", RCV_CMD_ERROR, "3"},
        CommandCase{"PlainAsQuery", SND_CMD_QUERY, "RST", RCV_CMD_ERROR, "3"},
        CommandCase{"ReadUnsaved", SND_CMD_QUERY, "FRD? NONE.SOR", RCV_CMD_ERROR, "4"},
        CommandCase{"NextWithNothingPending", SND_CMD_NEXT, "", RCV_CMD_ERROR, "5"},
        CommandCase{"FileBlockOutsideDownload", SND_CMD_CONTINUE, "abcd", RCV_CMD_ERROR, "6"},
        CommandCase{"BlockTypeTwo", 2, "RST", RCV_CMD_ERROR, "8"},
        CommandCase{"UnitToHostType", RCV_CMD_OK, "", RCV_CMD_ERROR, "8"}),
    [](const ::testing::TestParamInfo<CommandCase> &info) { return std::string(info.param.name); });

TEST_F(ModelTest, EventTableComesInFullBlocksAndALastOne) {
    std::vector<std::size_t> sizes;
    const Bytes table = ReadAnswer(kEventQuery, &sizes);
    EXPECT_EQ(table, EventTable(24));
    ASSERT_GE(sizes.size(), 3u);
    // Every block but the last must be full. Writing the bound as i + 1 < size avoids subtracting
    // from an unsigned size.
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i) {
        EXPECT_EQ(sizes[i], 256u) << "block " << i;
    }
    EXPECT_GT(sizes.back(), 0u);
    EXPECT_LT(sizes.back(), 256u);
    EXPECT_EQ(unit->counters().lostAcks, 0u);
}

TEST_F(ModelTest, AnswersAreTheSameEveryTime) {
    const Bytes first = ReadAnswer(kEventQuery);
    const Bytes wave = ReadAnswer(Query("DAT? 100,300,2"));
    // A fresh unit must repeat the same bytes, so the synthetic data may not depend on earlier
    // queries or on the instance.
    Make();
    EXPECT_EQ(ReadAnswer(kEventQuery), first);
    EXPECT_EQ(ReadAnswer(Query("DAT? 100,300,2")), wave);
}

// `blocks` is the number of frames the answer takes at 256 bytes each, two bytes to a point.
struct WaveCase {
    std::int64_t start, count, step;
    std::size_t blocks;
};

// This suite has no name generator, so its tests are numbered, and this text tells in a failure
// which row it was.
void PrintTo(const WaveCase &c, std::ostream *os) {
    *os << "From" << (c.start < 0 ? "Minus" : "") << (c.start < 0 ? -c.start : c.start) << "Count"
        << c.count << "Step" << c.step;
}

class WaveSize : public ModelTest, public ::testing::WithParamInterface<WaveCase> {};

TEST_P(WaveSize, FollowsTheCountAtTwoBytesAPoint) {
    const WaveCase &c = GetParam();
    std::vector<std::size_t> sizes;
    const Bytes data = ReadAnswer(Query("DAT? " + std::to_string(c.start) + "," +
                                        std::to_string(c.count) + "," + std::to_string(c.step)),
                                  &sizes);
    EXPECT_EQ(data.size(), static_cast<std::size_t>(c.count) * 2);
    EXPECT_EQ(sizes.size(), c.blocks);
    EXPECT_EQ(data, Waveform(c.start, c.count, c.step, 24));
}

// 128 points are exactly 256 bytes and come as one last block, with no empty block after it,
// unlike the host's own file blocks. 129 points are 258 bytes and need two. 1000 points are 2000
// bytes: seven full blocks and one of 208. A count of 0 still brings one block, an empty one.
INSTANTIATE_TEST_SUITE_P(Table, WaveSize,
                         ::testing::Values(WaveCase{0, 0, 1, 1}, WaveCase{0, 100, 2, 1},
                                           WaveCase{0, 128, 1, 1}, WaveCase{0, 129, 1, 2},
                                           WaveCase{-50, 384, 1, 3}, WaveCase{1000, 1000, 3, 8}));

// ReadAnswer has already acknowledged the last block, so nothing is pending when the request for
// another arrives, and the unit answers error 5.
TEST_F(ModelTest, NextAfterTheLastBlockIsRefused) {
    ReadAnswer(Query("DAT? 0,10,1"));
    const Token t = AnswerTo(kNext);
    EXPECT_EQ(t.type, RCV_CMD_ERROR);
    EXPECT_EQ(t.data, Text("5"));
}

// The first answer shows that more blocks were to come. After RST the rest of the event table is
// gone, so asking for the next block is an error and does not resume the table.
TEST_F(ModelTest, ANewCommandAbandonsTheAnswerUnderWay) {
    EXPECT_EQ(AnswerTo(kEventQuery).type, RCV_DATA_CONTINUE);
    EXPECT_EQ(AnswerTo(Cat(kAckByte, kRst)).type, RCV_CMD_OK);
    const Token t = AnswerTo(Cat(kAckByte, kNext));
    EXPECT_EQ(t.type, RCV_CMD_ERROR);
    EXPECT_EQ(t.data, Text("5"));
}

// A download as the host makes it: DWNLD, the file blocks, then the status.
class Download : public ModelTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(Download, StoresTheFileAndReportsStatusOneTwoThree) {
    const Bytes file = Pattern(GetParam());
    EXPECT_EQ(AnswerTo(Plain("DWNLD")).type, RCV_CMD_OK);
    const std::vector<Bytes> blocks = FileBlocks(file);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        // The leading ACK settles the RCV_CMD_OK of the frame before: that of DWNLD for the first
        // block, that of the previous block for the others.
        const std::vector<Token> t = Tokens(Cat(kAckByte, blocks[i]));
        ASSERT_EQ(t.size(), 2u) << "block " << i;
        EXPECT_EQ(t[0].kind, Token::Kind::Ack);
        EXPECT_EQ(t[1].type, RCV_CMD_OK);
    }
    // Each status goes out once the one before it is acknowledged.
    for (std::uint8_t stage = 1; stage <= 3; ++stage) {
        // The first of these ACKs settles the RCV_CMD_OK of the last file block and releases
        // status 1. Its own ACK releases status 2, and so on; the ACK of status 3, written after
        // the loop, brings nothing.
        const std::vector<Token> t = Tokens(kAckByte);
        ASSERT_EQ(t.size(), 1u) << "stage " << int(stage);
        EXPECT_EQ(t[0].type, RCV_STATUS);
        EXPECT_EQ(t[0].data, Bytes{stage});
    }
    EXPECT_TRUE(Write(kAckByte).empty());
    ASSERT_EQ(unit->downloads().size(), 1u);
    EXPECT_EQ(unit->downloads()[0], file);
    // The blocks after the download are commands again.
    EXPECT_EQ(AnswerTo(kRst).type, RCV_CMD_OK);
}

// With the 4 bytes of size in front, 252 and 508 fill whole blocks and end with an empty one, 253
// spills one byte into a second block, and 0 sends the size field alone.
INSTANTIATE_TEST_SUITE_P(Sizes, Download, ::testing::Values(0, 100, 252, 253, 508, 1000));

TEST_F(ModelTest, DownloadIsWrittenToTheStoreDirectory) {
    const auto dir =
        std::filesystem::temp_directory_path() /
        ("velunit-store-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    // A file left by an earlier run under the same seed could pass for this one's result, so the
    // directory is emptied first.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    UnitConfig config;
    config.storeDir = dir.string();
    // With no end blocks set, the unit queues no status after the last file block, and the test
    // needs no ACKs for them.
    config.downloadEnd.clear();
    Make(config);
    const Bytes file = Pattern(600);
    AnswerTo(Plain("DWNLD"));
    for (const Bytes &b : FileBlocks(file)) {
        EXPECT_EQ(AnswerTo(Cat(kAckByte, b)).type, RCV_CMD_OK);
    }
    Bytes stored;
    {
        // The inner scope closes the stream before the directory is removed; some platforms refuse
        // to delete a file that is still open.
        std::ifstream in(dir / "download-001.bin", std::ios::binary);
        stored.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(stored, file);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

TEST_F(ModelTest, DownloadWhoseSizeFieldDisagreesIsRefused) {
    AnswerTo(Plain("DWNLD"));
    // Announces 10 bytes, brings 3.
    const Token t = AnswerTo(EncodeFrame(SND_CMD_LAST, Bytes{0, 0, 0, 10, 1, 2, 3}));
    EXPECT_EQ(t.type, RCV_CMD_ERROR);
    EXPECT_EQ(t.data, Text("7"));
    EXPECT_TRUE(unit->downloads().empty());
    EXPECT_TRUE(Write(kAckByte).empty()); // no status after a refusal
}

// A size field of ff ff ff ff stands for a size not known in advance. The unit skips the
// comparison and stores what follows the field, here 9 and 8.
TEST_F(ModelTest, DownloadOfUnknownSizeIsTaken) {
    AnswerTo(Plain("DWNLD"));
    EXPECT_EQ(AnswerTo(EncodeFrame(SND_CMD_LAST, Bytes{0xff, 0xff, 0xff, 0xff, 9, 8})).type,
              RCV_CMD_OK);
    ASSERT_EQ(unit->downloads().size(), 1u);
    EXPECT_EQ(unit->downloads()[0], (Bytes{9, 8}));
}

// `downloadEnd` replaces the three statuses with a list of blocks, sent one for each ACK like the
// default ones. Pattern(5) with its size field is 9 bytes, so FileBlocks gives a single frame.
TEST_F(ModelTest, DownloadEndCanBeScripted) {
    UnitConfig config;
    config.downloadEnd = {{RCV_STATUS, {1}}, {RCV_CMD_OK, {}}};
    Make(config);
    AnswerTo(Plain("DWNLD"));
    EXPECT_EQ(AnswerTo(Cat(kAckByte, FileBlocks(Pattern(5))[0])).type, RCV_CMD_OK);
    // at() throws when the unit sent nothing, which ends the test with a failure where operator[]
    // would read past the vector.
    EXPECT_EQ(Tokens(kAckByte).at(0).type, RCV_STATUS);
    EXPECT_EQ(Tokens(kAckByte).at(0).type, RCV_CMD_OK);
    EXPECT_TRUE(Write(kAckByte).empty());
}

// The measurement file as the host fetches it.
class FileRead : public ModelTest {
  protected:
    // Sends the three commands that go before the query, then reads the file. SAV matters most: a
    // query for a name not saved brings error 4. The result still has the 4-byte size field in
    // front.
    Bytes Fetch() {
        for (const char *c : {"MED 0", "SVF 2", "SAV KOBALT.SOR"}) {
            EXPECT_EQ(AnswerTo(Plain(c)).type, RCV_CMD_OK) << c;
            Write(kAckByte);
        }
        return ReadAnswer(Query("FRD? KOBALT.SOR"));
    }
};

TEST_F(FileRead, SendsTheSizeFieldThenTheSyntheticFile) {
    const Bytes answer = Fetch();
    const Bytes &file = unit->measurementFile();
    // Has to be an ASSERT, since the lines below read answer[0] to answer[3] and compare
    // file.size() bytes from offset 4.
    ASSERT_EQ(answer.size(), file.size() + 4);
    const std::uint32_t size = static_cast<std::uint32_t>(answer[0]) << 24 |
                               static_cast<std::uint32_t>(answer[1]) << 16 |
                               static_cast<std::uint32_t>(answer[2]) << 8 | answer[3];
    EXPECT_EQ(size, file.size());
    EXPECT_TRUE(std::equal(file.begin(), file.end(), answer.begin() + 4));
    EXPECT_EQ(file, MeasurementFile(24, 2000));
    EXPECT_GT(file.size(), 256u * 4); // several blocks
}

TEST_F(FileRead, SendsAGivenFile) {
    UnitConfig config;
    config.measurementFile = Pattern(300);
    Make(config);
    const Bytes answer = Fetch();
    EXPECT_EQ(Bytes(answer.begin() + 4, answer.end()), Pattern(300));
    // The low half of the size field: 300 is 0x012C.
    EXPECT_EQ(answer[2], 0x01);
    EXPECT_EQ(answer[3], 0x2C);
}

// ---- the link ----------------------------------------------------------------

TEST_F(ModelTest, NakIsAnsweredWithTheSameFrameUntilTheThirdNak) {
    const Bytes first = Write(kEventQuery);
    // Drops the ACK that belongs to the query, since a resend repeats only the block.
    const Bytes frame(first.begin() + 1, first.end());
    EXPECT_EQ(Write(kNakByte), frame);
    EXPECT_EQ(Write(kNakByte), frame);
    // The third NAK: the host's receiver has given up, and so does the unit.
    EXPECT_TRUE(Write(kNakByte).empty());
    EXPECT_EQ(unit->counters().nakResends, 2u);
    EXPECT_EQ(unit->counters().blocksGivenUp, 1u);
    const Token t = AnswerTo(kNext);
    EXPECT_EQ(t.type, RCV_CMD_ERROR); // the answer was abandoned
}

// A resend must not move the unit on in its answer: after NAK and then ACK the next request brings
// bytes 256 to 511, not the third block.
TEST_F(ModelTest, NakThenAckGoesOnWithTheNextBlock) {
    AnswerTo(kEventQuery);
    Write(kNakByte);
    const Token second = AnswerTo(Cat(kAckByte, kNext));
    EXPECT_EQ(second.type, RCV_DATA_CONTINUE);
    const Bytes table = EventTable(24);
    EXPECT_EQ(second.data, Bytes(table.begin() + 256, table.begin() + 512));
}

TEST_F(ModelTest, NewFrameInsteadOfAckCountsAsLostAck) {
    EXPECT_EQ(AnswerTo(kEventQuery).type, RCV_DATA_CONTINUE);
    // The host's ACK never arrived; its next frame does.
    const Token second = AnswerTo(kNext);
    EXPECT_EQ(second.type, RCV_DATA_CONTINUE);
    EXPECT_EQ(unit->counters().lostAcks, 1u);
    EXPECT_EQ(unit->counters().acksReceived, 0u);
    // A NAK now belongs to the second block.
    const Bytes resend = Write(kNakByte);
    // The resend has no ACK in front, so the block is token 0 here.
    EXPECT_EQ(Tokenize(resend).at(0).data, second.data);
}

struct BadFrame {
    const char *name;
    Bytes bytes;
};

void PrintTo(const BadFrame &c, std::ostream *os) {
    *os << c.name;
}

class RefusedFrame : public ModelTest, public ::testing::WithParamInterface<BadFrame> {};

// A refused frame brings a single NAK, is not counted as received, and leaves the receiver ready
// for the next frame. The two LEN cases stop after four bytes, so a LEN above 256 must be refused
// from the header alone, without waiting for data.
TEST_P(RefusedFrame, GetsNakAndTheNextFrameIsTaken) {
    EXPECT_EQ(Write(GetParam().bytes), kNakByte);
    EXPECT_EQ(unit->counters().framesRefused, 1u);
    EXPECT_EQ(unit->counters().framesReceived, 0u);
    EXPECT_EQ(Write(kRst), Cat(kAckByte, kOkFrame));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, RefusedFrame,
    ::testing::Values(BadFrame{"WrongBcc", {0x02, 0x00, 0x03, 0x01, 0x52, 0x53, 0x54, 0x03, 0x55}},
                      BadFrame{"NoEtx", {0x02, 0x00, 0x03, 0x01, 0x52, 0x53, 0x54, 0x04, 0x54}},
                      BadFrame{"Len257", {0x02, 0x01, 0x01, 0x01}},
                      BadFrame{"LenFFFF", {0x02, 0xff, 0xff, 0x01}}),
    [](const ::testing::TestParamInfo<BadFrame> &info) { return std::string(info.param.name); });

// After refusing a LEN the unit must discard what is left of that write. If it searched on for an
// STX, it would run a command that is only data. The discarding ends there, as the cases above
// show: the next write is read normally.
TEST_F(ModelTest, TheRestOfAFrameWithARefusedLengthIsNotTakenForANewOne) {
    // LEN 300 with a complete RST frame hidden in its data.
    Bytes bad = {0x02, 0x01, 0x2C, 0x01};
    bad = Cat(bad, kRst);
    EXPECT_EQ(Write(bad), kNakByte);
    EXPECT_TRUE(unit->received().empty());
}

TEST_F(ModelTest, FramesSplitAnywhereAndGarbageBetweenThem) {
    // Four bytes that start no frame, two commands, and between them the ACK for the first answer.
    // Written one byte at a time, so the receiver has to carry its state across every possible
    // split.
    const Bytes stream =
        Cat(Cat(Bytes{0x00, 0x41, kEtx, 0xff}, kRst), Cat(kAckByte, Plain("MED 0")));
    Bytes sent;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        const Bytes b = Write(Bytes{stream[i]});
        sent.insert(sent.end(), b.begin(), b.end());
    }
    const std::vector<Token> t = Tokenize(sent);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0].kind, Token::Kind::Ack);
    EXPECT_EQ(t[1].type, RCV_CMD_OK);
    EXPECT_EQ(t[2].kind, Token::Kind::Ack);
    EXPECT_EQ(t[3].type, RCV_CMD_OK);
    EXPECT_EQ(unit->counters().strayBytes, 4u);
    EXPECT_EQ(unit->received().size(), 2u);
}

TEST_F(ModelTest, TwoFramesInOneWriteAreBothAnswered) {
    const std::vector<Token> t = Tokens(Cat(kRst, Cat(kAckByte, Plain("SVF 2"))));
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[1].type, RCV_CMD_OK);
    EXPECT_EQ(t[3].type, RCV_CMD_OK);
}

// ---- timing ------------------------------------------------------------------

// A NAK that comes while the answer block still waits out its turnaround
// (the host gave up waiting and NAKed its silence): resent under the
// default reading, dropped under EarlyNak::Ignore; a NAK once the block has
// begun to go out is answered with the block again under both.
struct EarlyNakCase {
    const char *name;
    EarlyNak reading;
    std::uint64_t nakAfterMs; // after the query; the block starts at 500
    bool resent;
};

void PrintTo(const EarlyNakCase &c, std::ostream *os) {
    *os << c.name;
}

class EarlyNakReading : public ModelTest, public ::testing::WithParamInterface<EarlyNakCase> {};

TEST_P(EarlyNakReading, DecidesWhetherANakBeforeTheBlockBringsACopy) {
    const EarlyNakCase &c = GetParam();
    UnitConfig config;
    config.turnaroundMs = 500;
    config.earlyNak = c.reading;
    Make(config);
    Write(kRst);
    now = c.nakAfterMs;
    const Bytes again = Write(kNakByte);
    EXPECT_EQ(again, c.resent ? kOkFrame : Bytes{});
    // The NAK is counted as early under both readings; the reading only decides whether a copy is
    // sent.
    EXPECT_EQ(unit->counters().earlyNaks, c.nakAfterMs < 500 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, EarlyNakReading,
    ::testing::Values(EarlyNakCase{"ResendBeforeTheBlock", EarlyNak::Resend, 300, true},
                      EarlyNakCase{"IgnoreBeforeTheBlock", EarlyNak::Ignore, 300, false},
                      EarlyNakCase{"ResendAfterTheBlock", EarlyNak::Resend, 700, true},
                      EarlyNakCase{"IgnoreAfterTheBlock", EarlyNak::Ignore, 700, true}),
    [](const ::testing::TestParamInfo<EarlyNakCase> &info) {
        return std::string(info.param.name);
    });

// `lateBlock` counts from 0 and `lateByMs` is added to the turnaround: 10 + 450 = 460 for the
// second block. The resend has only the plain 10, so a host that sent NAK gets its copy on time.
TEST_F(ModelTest, LateBlockStartsLateOnlyOnItsFirstSend) {
    UnitConfig config;
    config.turnaroundMs = 10;
    config.lateBlock = 1; // the second block the unit sends
    config.lateByMs = 450;
    Make(config);
    Write(kRst);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].delayMs, 10u);
    Write(Cat(kAckByte, kRst));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].delayMs, 460u);
    // Moves past the late start at 460, so that the NAK falls after the block and not in its
    // turnaround.
    now = 1000;
    Write(kNakByte);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].delayMs, 10u);
}

// With the check off the size field is still cut from the front, so only the three data bytes are
// stored.
TEST_F(ModelTest, DownloadSizeCheckCanBeTurnedOff) {
    UnitConfig config;
    config.checkDownloadSize = false;
    Make(config);
    AnswerTo(Plain("DWNLD"));
    // The size field says 10, the block carries 3 bytes: kept as received.
    const Token t = AnswerTo(Cat(kAckByte, EncodeFrame(SND_CMD_LAST, Bytes{0, 0, 0, 10, 1, 2, 3})));
    EXPECT_EQ(t.type, RCV_CMD_OK);
    ASSERT_EQ(unit->downloads().size(), 1u);
    EXPECT_EQ(unit->downloads()[0], (Bytes{1, 2, 3}));
}

TEST_F(ModelTest, TurnaroundDelaysTheBlockButNotTheAck) {
    UnitConfig config;
    config.turnaroundMs = 50;
    Make(config);
    now = 1000;
    Write(kRst);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].bytes, kAckByte);
    EXPECT_EQ(out[0].delayMs, 0u);
    EXPECT_EQ(out[1].bytes, kOkFrame);
    EXPECT_EQ(out[1].delayMs, 50u);
}

TEST_F(ModelTest, AckDelayDelaysTheAnswerByte) {
    UnitConfig config;
    config.ackDelayMs = 30;
    Make(config);
    Write(kRst);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].delayMs, 30u);
    EXPECT_EQ(out[1].delayMs, 30u); // right after the ACK: no turnaround
}

TEST_F(ModelTest, PacedOutputKeepsTheLineBusyForEachByte) {
    UnitConfig config;
    config.msPerByte = 2.0;
    config.ackTimeoutMs = 100;
    Make(config);
    Write(kEventQuery);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].msPerByte, 2.0);
    EXPECT_EQ(out[0].delayMs, 0u);
    // The block starts when the ACK has gone: one byte of 2 ms.
    EXPECT_EQ(out[1].delayMs, 2u);
    // The wait for the host's answer starts after the block's 262 bytes.
    ASSERT_TRUE(unit->NextDeadline().has_value());
    // Start at 2, then 256 data bytes and 6 of framing at 2 ms each, 524 in all, then the timeout
    // of 100: 626. Counting from the write instead would let the timeout run out while the block
    // is still on the line.
    EXPECT_EQ(*unit->NextDeadline(), 2u + 262 * 2 + 100);
}

TEST_F(ModelTest, SilenceAfterABlockGivesItUpAndTheNextQueuedOneGoesOut) {
    AnswerTo(Plain("DWNLD"));
    Write(kAckByte);
    Write(FileBlocks(Pattern(10))[0]); // ACK, RCV_CMD_OK
    Write(kAckByte);                   // status 1 goes out
    ASSERT_TRUE(unit->NextDeadline().has_value());
    // One millisecond before the deadline nothing may happen. The limit itself counts as expired,
    // as the next Tick shows.
    now = *unit->NextDeadline() - 1;
    Tick();
    EXPECT_TRUE(out.empty());
    now += 1;
    Tick(); // the ACK of status 1 was lost: status 2 follows
    const std::vector<Token> t = Tokenize(Joined());
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].type, RCV_STATUS);
    EXPECT_EQ(t[0].data, Bytes{2});
    EXPECT_EQ(unit->counters().blocksGivenUp, 1u);
}

// The first expiry sends the block again and starts a new wait. The second finds the one allowed
// resend used up, so the unit gives up in silence and no deadline remains.
TEST_F(ModelTest, SilenceCanBeAnsweredWithResends) {
    UnitConfig config;
    config.timeoutResends = 1;
    Make(config);
    Write(kRst);
    now = *unit->NextDeadline();
    Tick();
    EXPECT_EQ(Joined(), kOkFrame);
    now = *unit->NextDeadline();
    Tick();
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(unit->NextDeadline().has_value());
    EXPECT_EQ(unit->counters().timeoutResends, 1u);
}

// Five of nine bytes leave the receiver waiting for the rest until 1000, with the frame begun at
// 0. After the NAK the half frame is gone, and a full RST is read from its own STX.
TEST_F(ModelTest, HalfAFrameIsAbandonedWithNakAtItsDeadline) {
    Write(Bytes(kRst.begin(), kRst.begin() + 5));
    ASSERT_TRUE(unit->NextDeadline().has_value());
    EXPECT_EQ(*unit->NextDeadline(), 1000u);
    now = 1000;
    Tick();
    EXPECT_EQ(Joined(), kNakByte);
    EXPECT_EQ(unit->counters().framesAbandoned, 1u);
    now = 1100;
    EXPECT_EQ(Write(kRst), Cat(kAckByte, kOkFrame));
}

TEST_F(ModelTest, HalfAFrameFoundStaleByTheNextWriteIsDroppedWithoutNak) {
    Write(Bytes(kRst.begin(), kRst.begin() + 5));
    now = 5000; // nobody ran Tick: the host has resent its frame since
    // The old half must be dropped before the new bytes are read, or they would be taken as its
    // missing end. It counts as abandoned here too.
    EXPECT_EQ(Write(kRst), Cat(kAckByte, kOkFrame));
    EXPECT_EQ(unit->counters().framesAbandoned, 1u);
    EXPECT_EQ(unit->counters().naksSent, 0u);
}

// A bit flipped in LEN makes a short frame claim more data than will ever
// come. The host goes on writing well within the silence (its resends, its
// NAKs, the next command): the unit must still give the bogus frame up once
// even its claimed length would have arrived, and answer the host again.
struct LongerLen {
    const char *name;
    std::size_t byte; // in kNext
    int bit;
    double msPerByte;
    bool ticks;                // the unit's timers run (velunit), or only the host's writes do
    std::uint64_t abandonedAt; // with ticks: when the unit gives it up with NAK
    std::uint64_t answeredAt;  // the first of the host's writes answered
};

void PrintTo(const LongerLen &c, std::ostream *os) {
    *os << c.name;
}

class LongerLenTest : public ModelTest, public ::testing::WithParamInterface<LongerLen> {};

// Plays the host's writes 300 ms apart until one is answered. The bytes all disappear into the
// bogus frame at first, so the time limit has to run from that frame and not start again with each
// write.
TEST_P(LongerLenTest, TheUnitAnswersAgainWhileTheHostKeepsWriting) {
    const LongerLen &c = GetParam();
    UnitConfig config;
    config.msPerByte = c.msPerByte;
    Make(config);
    Bytes damaged = kNext;
    // Flipping bit 7 of the low LEN byte makes 0 into 128; flipping bit 0 of the high one makes it
    // 256. The frame then lacks well over a hundred bytes, and the unit waits without answering.
    damaged[c.byte] = static_cast<std::uint8_t>(damaged[c.byte] ^ (1u << c.bit));
    EXPECT_TRUE(Write(damaged).empty());
    // The host's NAK and resends, then "MED 0" again and again, 300 ms apart:
    // fewer bytes in all than the damaged LEN claims.
    const Bytes med = Plain("MED 0");
    const Bytes writes[] = {kNext, kNakByte, med, med, med, med, med, med};
    Bytes answered;
    std::uint64_t nakAt = 0;
    for (const Bytes &w : writes) {
        // Fixed before the loop, because running the timers moves `now` up to each deadline.
        const std::uint64_t next = now + 300;
        if (c.ticks) {
            // Runs the deadlines that fall before the next write, each at its own time. The loop
            // relies on Tick clearing or moving a deadline that has been reached.
            while (unit->NextDeadline() && *unit->NextDeadline() < next) {
                now = *unit->NextDeadline();
                Tick();
                if (Joined() == kNakByte) {
                    nakAt = now;
                }
            }
        }
        now = next;
        answered = Write(w);
        if (!answered.empty()) {
            break;
        }
    }
    EXPECT_EQ(answered, Cat(kAckByte, kOkFrame));
    EXPECT_EQ(unit->counters().framesAbandoned, 1u);
    // Without ticks no NAK is seen and nakAt stays 0: the write at 1200 finds the frame stale,
    // drops it and is answered itself.
    EXPECT_EQ(nakAt, c.ticks ? c.abandonedAt : 0u);
    EXPECT_EQ(now, c.answeredAt);
}

// Writes fall at 300, 600, 900, 1200 and 1500. Given up at 1000, the frame frees the line for the
// write at 1200. In the paced case the limit is 262 + 1000 = 1262, so the write at 1200 is still
// swallowed and the one at 1500 is answered.
INSTANTIATE_TEST_SUITE_P(
    Flips, LongerLenTest,
    ::testing::Values(LongerLen{"Len128", 2, 7, 0, true, 1000, 1200},
                      LongerLen{"Len256", 1, 0, 0, true, 1000, 1200},
                      LongerLen{"Len256OnlyWrites", 1, 0, 0, false, 0, 1200},
                      // 262 bytes at 1 ms each before the frame could be complete.
                      LongerLen{"Len256Paced", 1, 0, 1.0, true, 1262, 1500}),
    [](const ::testing::TestParamInfo<LongerLen> &info) { return info.param.name; });

// Both directions have to be cleared. A half frame left over would swallow the request that
// follows, and an answer left over would send its second block where error 5 is expected.
TEST_F(ModelTest, HostGoneForgetsTheExchange) {
    EXPECT_EQ(AnswerTo(kEventQuery).type, RCV_DATA_CONTINUE);
    Write(Bytes(kRst.begin(), kRst.begin() + 4));
    unit->HostGone();
    EXPECT_FALSE(unit->NextDeadline().has_value());
    const Token t = AnswerTo(kNext);
    EXPECT_EQ(t.data, Text("5"));
}

// ---- faults ------------------------------------------------------------------

TEST_F(ModelTest, NakFirstRefusesIntactFramesThenTakesThem) {
    UnitConfig config;
    config.nakFirst = 2;
    Make(config);
    EXPECT_EQ(Write(kRst), kNakByte);
    EXPECT_EQ(Write(kRst), kNakByte);
    EXPECT_EQ(Write(kRst), Cat(kAckByte, kOkFrame));
}

// The unit goes on reading while it is silent: the second RST is recorded as received, yet neither
// it nor a frame with a wrong check byte gets an answer.
TEST_F(ModelTest, SilentAfterAnswersNothingMore) {
    UnitConfig config;
    config.silentAfter = 1;
    Make(config);
    EXPECT_EQ(Write(kRst), Cat(kAckByte, kOkFrame));
    EXPECT_TRUE(Write(Cat(kAckByte, kRst)).empty());
    EXPECT_TRUE(Write(Bytes{0x02, 0x00, 0x00, 0x04, 0x03, 0x00}).empty()); // no NAK either
    EXPECT_EQ(unit->received().size(), 2u);
}

// A reply is keyed by the whole command text or by its first word: "FRD?" catches the query with
// any file name, and its scripted error takes the place of the usual error 4. The unit sends the
// ACK before each scripted reply, and raw bytes follow it without a frame.
TEST_F(ModelTest, ScriptedReplies) {
    UnitConfig config;
    config.replies["FRD?"] = Reply::ErrorNumber(32768);
    config.replies["MED 0"] = Reply::WithBlock(RCV_DATA_LAST, Text("odd"));
    config.replies["SVF 2"] = Reply::RawBytes({0x41, 0x42});
    Make(config);
    Token t = AnswerTo(Query("FRD? KOBALT.SOR"));
    EXPECT_EQ(t.type, RCV_CMD_ERROR);
    EXPECT_EQ(t.data, Text("32768"));
    Write(kAckByte);
    t = AnswerTo(Plain("MED 0"));
    EXPECT_EQ(t.type, RCV_DATA_LAST);
    EXPECT_EQ(t.data, Text("odd"));
    Write(kAckByte);
    EXPECT_EQ(Write(Plain("SVF 2")), (Bytes{kAck, 0x41, 0x42}));
    // The whole text wins; other texts with the same first word are untouched.
    EXPECT_EQ(AnswerTo(Plain("MED 1")).type, RCV_CMD_OK);
}

TEST_F(ModelTest, CorruptionDamagesBytesDeterministically) {
    UnitConfig config;
    config.corruptRate = 0.5;
    config.seed = 7;
    Make(config);
    const Bytes damaged = Write(kRst);
    // One ACK and the 6 bytes of the OK frame: corruption changes bytes but neither adds nor
    // removes any.
    EXPECT_EQ(damaged.size(), 7u);
    EXPECT_NE(damaged, Cat(kAckByte, kOkFrame));
    EXPECT_GT(unit->counters().bytesCorrupted, 0u);
    // Each damaged byte differs in one bit.
    const Bytes clean = Cat(kAckByte, kOkFrame);
    std::uint64_t differ = 0;
    for (std::size_t i = 0; i < clean.size(); ++i) {
        const unsigned x = static_cast<unsigned>(clean[i] ^ damaged[i]);
        // x & (x - 1) clears the lowest set bit, so the result is 0 when at most one bit differs.
        // 08 passes, 06 leaves 04 and fails, and an undamaged byte with x = 0 passes too.
        EXPECT_EQ(x & (x - 1), 0u) << "byte " << i;
        differ += x != 0 ? 1 : 0;
    }
    EXPECT_EQ(differ, unit->counters().bytesCorrupted);
    // The same seed in a new unit must damage the same bytes in the same way, so that a failing
    // run can be repeated. Another seed must give a different result.
    Make(config);
    EXPECT_EQ(Write(kRst), damaged);
    config.seed = 8;
    Make(config);
    EXPECT_NE(Write(kRst), damaged);
}

TEST_F(ModelTest, DropLosesBytes) {
    UnitConfig config;
    config.dropRate = 1.0;
    Make(config);
    EXPECT_TRUE(Write(kRst).empty());
    // At a rate of 1 the ACK and the 6-byte block are both lost, 7 bytes in all, and the unit
    // still counts them.
    EXPECT_EQ(unit->counters().bytesDropped, 7u);
    config.dropRate = 0.3;
    config.seed = 3;
    Make(config);
    const Bytes some = Write(kEventQuery);
    // Bytes that arrived and bytes dropped add up to the whole answer, the ACK and a full block of
    // 262. The counter belongs to the new unit, so the 7 from before are not in it.
    EXPECT_EQ(some.size() + unit->counters().bytesDropped, 1u + 262u);
    EXPECT_GT(unit->counters().bytesDropped, 0u);
}

} // namespace
} // namespace velunit

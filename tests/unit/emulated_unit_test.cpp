// The command layer against the emulated unit: whole exchanges with a unit
// that keeps its own side of the protocol (it checks each block's type, the
// download's size field, and answers from its own measurement), so that the
// library and the unit check each other.
#include "emulated_support.h"

#include <gmock/gmock.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace emulatedtest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using unitlayer::TempDir;

namespace {

// Shared name generator for the parameterized suites below, so each case struct needs a `name`
// member. GoogleTest requires these names to be unique within a suite and made of letters, digits
// or underscores; a duplicate or a blank stops the run at registration.
template <typename Case> std::string CaseName(const ::testing::TestParamInfo<Case> &info) {
    return info.param.name;
}

// ---- commands ---------------------------------------------------------------

TEST_F(EmulatedUnit, CommandsAndQueriesGoWithTheTypesTheUnitExpects) {
    // The unit refuses a query sent as a plain command and the reverse, so a
    // wrong type would show as its error number.
    velunit::UnitConfig config;
    config.fibre.events = 2; // an event table that fits one block
    // Replaces the default unit that SetUp attached. From here on model() and taken() speak of
    // this new unit, so a custom make has to be started before the exchange under test.
    Start(config);
    std::vector<char> answer(300, 'Z');
    EXPECT_EQ(VelSendCommand("RST", answer.data()), DONE);
    EXPECT_EQ(VelSendCommand("MED 0", answer.data()), DONE);
    EXPECT_EQ(VelSendCommand("SAV KOBALT.SOR", answer.data()), DONE);
    ASSERT_EQ(VelSendCommand("EVENT?", answer.data()), DONE);
    const Bytes table = velunit::EventTable(2);
    ASSERT_LE(table.size(), 256u);
    // Reading the answer as a C string relies on the terminator that VelSendCommand puts after the
    // data. The size check before it keeps the table within one block, so 300 bytes hold it and
    // its NUL.
    EXPECT_EQ(std::string(answer.data()), std::string(table.begin(), table.end()));
    // A refusal comes back as the unit's own error number, not as ERR_FAIL, which is how a wrong
    // frame type would be told from a bad file name.
    EXPECT_EQ(VelSendCommand("FRD? NEVER.SOR", answer.data()), velunit::kErrNoSuchFile);
    EXPECT_EQ(VelSendCommand("BOGUS", answer.data()), velunit::kErrUnknownCommand);
}

TEST_F(EmulatedUnit, SendCommandTakesOnlyTheFirstBlockOfALongAnswer) {
    const Bytes table = velunit::EventTable(24);
    // Without a table longer than one block the rest of the test would prove nothing.
    ASSERT_GT(table.size(), 256u);
    std::vector<char> answer(300, 'Z');
    EXPECT_EQ(VelSendCommand("EVENT?", answer.data()), ERR_FAIL);
    // No request for a further block went out: the call gives up after the first one instead of
    // gathering the rest.
    EXPECT_EQ(TakenOf(SND_CMD_NEXT), 0u);
    // The result is a failure, yet the first 256 bytes are already in the caller's buffer, which
    // must therefore have room for a full block even then.
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 256),
              Bytes(table.begin(), table.begin() + 256));
}

TEST_F(EmulatedUnit, SendCommandOverGathersTheWholeEventTable) {
    const Bytes table = velunit::EventTable(24);
    std::vector<char> answer(table.size() + 64, 'Z');
    std::int32_t length = -1;
    ASSERT_EQ(VelSendCommandOver("EVENT?", answer.data(), &length), DONE);
    EXPECT_EQ(length, static_cast<std::int32_t>(table.size()));
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + length), table);
    // The terminator lies just past the reported length and is not counted in it, so the buffer
    // needs one byte more than the answer.
    EXPECT_EQ(answer[table.size()], '\0');
    // The query itself brings the first block, and each SND_CMD_NEXT one more. Subtracting 1 first
    // keeps exact multiples right: 512 bytes are two blocks and need 511 / 256 = 1 request, while
    // 513 need 2.
    EXPECT_EQ(TakenOf(SND_CMD_NEXT), (table.size() - 1) / 256);
}

struct OverNCase {
    const char *name;
    // The capacity includes the terminator, so an extra of 1 is the exact fit and 0 already costs
    // the last byte of the answer.
    long extra; // capacity minus the answer's length
    std::int32_t result;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failure messages instead of a dump of the struct's bytes.
void PrintTo(const OverNCase &c, std::ostream *os) {
    *os << c.name;
}

// WithParamInterface is added to the fixture because EmulatedUnit already derives from the
// GoogleTest base class; TestWithParam would bring that base in a second time.
class EmulatedOverN : public EmulatedUnit, public ::testing::WithParamInterface<OverNCase> {};

TEST_P(EmulatedOverN, ReadsTheAnswerToItsEndWhateverFits) {
    const OverNCase &c = GetParam();
    const Bytes table = velunit::EventTable(24);
    // The sum is made in signed arithmetic since extra may be negative.
    const auto capacity = static_cast<std::int32_t>(static_cast<long>(table.size()) + c.extra);
    std::vector<char> answer(table.size() + 64, 'Z');
    std::int32_t length = -1;
    EXPECT_EQ(VelSendCommandOverN("EVENT?", answer.data(), capacity, &length), c.result);
    // One byte of the capacity goes to the terminator: with extra 0 the kept part is one byte
    // short of the table, with -300 it is 301 short. The table must be longer than 300 bytes, or
    // capacity - 1 could go negative and turn into a huge unsigned value.
    const std::size_t kept = std::min<std::size_t>(table.size(), capacity - 1);
    EXPECT_EQ(length, static_cast<std::int32_t>(kept));
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + static_cast<long>(kept)),
              Bytes(table.begin(), table.begin() + static_cast<long>(kept)));
    EXPECT_EQ(answer[kept], '\0');
    // When the capacity is the limit or an exact fit, kept + 1 equals it, so this is the first
    // byte outside the room the caller granted.
    EXPECT_EQ(answer[kept + 1], 'Z');
    // The unit has nothing left pending: the next exchange goes as usual.
    EXPECT_EQ(model().counters().blocksGivenUp, 0u);
    // A block left unread on the line would be taken for the answer to this command, so its
    // success shows that the cut-off answer was drained.
    std::vector<char> reply(300, 'Z');
    EXPECT_EQ(VelSendCommand("RST", reply.data()), DONE);
}

INSTANTIATE_TEST_SUITE_P(Capacities, EmulatedOverN,
                         ::testing::Values(OverNCase{"FitsExactly", 1, DONE},
                                           OverNCase{"OneShort", 0, ERR_NO_ROOM},
                                           OverNCase{"HalfOfIt", -300, ERR_NO_ROOM}),
                         CaseName<OverNCase>);

TEST_F(EmulatedUnit, ResetIsAcknowledgedAndLeavesTheLongTimeout) {
    EXPECT_EQ(VelReset(), DONE);
    // The raised timeout outlives the call. A caller that wants the former value back has to set
    // it again with VelSetTimeOut.
    EXPECT_EQ(ReplyTimeout, 300000);
    // ElementsAre also fixes the number of frames: the command went out once, with nothing before
    // or after it.
    EXPECT_THAT(taken(), ElementsAre(T(SND_CMD_LAST, "RST")));
}

// The closing block of a download (an empty SND_CMD_LAST) that reaches the
// unit when it was not waiting for a file: an empty command, refused as an
// unknown one, and the unit goes on as before.
TEST_F(EmulatedUnit, AStrayClosingBlockInCommandModeIsRefusedHarmlessly) {
    char answer[300];
    // An empty string goes out as SND_CMD_LAST without data, the same frame that ends a download
    // whose last file block was full.
    EXPECT_EQ(VelSendCommand("", answer), velunit::kErrUnknownCommand);
    EXPECT_EQ(VelSendCommand("MED 0", answer), DONE);
    EXPECT_TRUE(model().downloads().empty());
}

// ---- multi-block reads ------------------------------------------------------

TEST_F(EmulatedUnit, WaveDataFetchesTheWholeTrace) {
    // 1000 points of 2 bytes: seven full blocks and one of 208 bytes.
    const Bytes trace = velunit::Waveform(0, 1000, 1, 24);
    ASSERT_EQ(trace.size(), 2000u);
    std::vector<std::uint8_t> buffer(2100, 0xEE);
    ASSERT_EQ(VelGetWaveData(0, 1000, 1, 2100, buffer.data()), DONE);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 2000), trace);
    // The 100 bytes past the trace keep their fill, so the binary read writes just what it
    // received and adds no terminator.
    EXPECT_EQ(Bytes(buffer.begin() + 2000, buffer.end()), Bytes(100, 0xEE));
    // Eight blocks make up the trace, and the first one answers the query itself.
    EXPECT_EQ(TakenOf(SND_CMD_NEXT), 7u);
    ASSERT_FALSE(model().received().empty());
    EXPECT_EQ(taken().front(), T(SND_CMD_QUERY, "DAT? 0,1000,1"));
}

TEST_F(EmulatedUnit, EventDataFetchesTheWholeTable) {
    const Bytes table = velunit::EventTable(24);
    std::vector<std::uint8_t> buffer(4096, 0xEE);
    ASSERT_EQ(VelGetEventData(4096, buffer.data()), DONE);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(table.size())), table);
    // Unlike the SendCommandOver calls, this read leaves the byte after the table alone: no NUL is
    // added, and the caller gets no length either.
    EXPECT_EQ(buffer[table.size()], 0xEE);
}

struct CapacityCase {
    const char *name;
    std::int32_t capacity;
    std::size_t copied; // bytes of the answer found at the front of the buffer
};

void PrintTo(const CapacityCase &c, std::ostream *os) {
    *os << c.name;
}

class EmulatedWaveCapacity : public EmulatedUnit,
                             public ::testing::WithParamInterface<CapacityCase> {};

// A block that does not fit is skipped whole, and nothing after it is stored. With capacity 511
// the second block would end at 512 and is dropped; the third, 100 bytes long, would still fit
// after the first 256 but is not put there, as that would leave a hole in the trace without a
// sign.
TEST_P(EmulatedWaveCapacity, DropsWholeBlocksThatDoNotFit) {
    const CapacityCase &c = GetParam();
    // 306 points: blocks of 256, 256 and 100 bytes.
    const Bytes trace = velunit::Waveform(40, 306, 3, 24);
    ASSERT_EQ(trace.size(), 612u);
    std::vector<std::uint8_t> buffer(1024, 0xEE);
    // The result is DONE even when blocks were dropped, so the caller can't learn of a short
    // buffer from it and must size the buffer from the count: 2 bytes a point.
    EXPECT_EQ(VelGetWaveData(40, 306, 3, c.capacity, buffer.data()), DONE);
    Bytes expected(1024, 0xEE);
    std::copy(trace.begin(), trace.begin() + static_cast<long>(c.copied), expected.begin());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.end()), expected);
    // Every block was asked for, whether it fitted or not.
    EXPECT_EQ(TakenOf(SND_CMD_NEXT), 2u);
}

// The limits sit on either side of each block end: 612 takes everything, 611 loses the 100-byte
// tail, and 255 is one byte too small for the first block. Zero and negative capacities store
// nothing, but the exchange still runs to its end.
INSTANTIATE_TEST_SUITE_P(Capacities, EmulatedWaveCapacity,
                         ::testing::Values(CapacityCase{"All", 612, 612},
                                           CapacityCase{"LastDropped", 611, 512},
                                           CapacityCase{"OneBlock", 511, 256},
                                           CapacityCase{"None", 255, 0}, CapacityCase{"Zero", 0, 0},
                                           CapacityCase{"Negative", -612, 0}),
                         CaseName<CapacityCase>);

TEST_F(EmulatedUnit, WaveDataRefusedByTheUnitGivesItsNumber) {
    std::vector<std::uint8_t> buffer(16, 0xEE);
    // A negative count is formatted with its sign, and the unit refuses it.
    EXPECT_EQ(VelGetWaveData(0, -5, 1, 16, buffer.data()), velunit::kErrBadArgument);
    // One frame in total: a refused query is not followed by a request for a next block.
    EXPECT_THAT(taken(), ElementsAre(T(SND_CMD_QUERY, "DAT? 0,-5,1")));
}

// ---- downloads --------------------------------------------------------------

struct DownloadCase {
    const char *name;
    std::size_t size;
    std::vector<std::pair<int, std::size_t>> blocks; // type and length of each file block
};

void PrintTo(const DownloadCase &c, std::ostream *os) {
    *os << c.name;
}

// The bytes depend on the index alone, so a second call with the same size gives the expected
// content again. The step 31 is odd, so 256 neighbouring bytes are all different (7, 38, 69 and so
// on), and a lost or doubled byte shows.
Bytes FileContent(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(i * 31 + 7);
    }
    return b;
}

class EmulatedDownload : public EmulatedUnit, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(EmulatedDownload, SendsTheSizeAndTheFileInBlocks) {
    const DownloadCase &c = GetParam();
    TempDir dir;
    const std::string path = dir.File("up.bin");
    const Bytes content = FileContent(c.size);
    unitlayer::WriteFileBytes(path, content);
    EXPECT_EQ(VelDownload(path.c_str()), DONE);
    // A completed download leaves the long timeout in force, as VelReset does.
    EXPECT_EQ(ReplyTimeout, 300000);

    const std::vector<Taken> got = taken();
    // One frame more than the file blocks, for the "DWNLD" announcement; this is why the file
    // blocks are read at i + 1 below.
    ASSERT_EQ(got.size(), c.blocks.size() + 1);
    EXPECT_EQ(got[0], T(SND_CMD_LAST, "DWNLD"));
    Bytes wire;
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
        EXPECT_EQ(got[i + 1].type, c.blocks[i].first) << "block " << i;
        EXPECT_EQ(got[i + 1].data.size(), c.blocks[i].second) << "block " << i;
        wire.insert(wire.end(), got[i + 1].data.begin(), got[i + 1].data.end());
    }
    // The size field, most significant byte first, then the file.
    const auto s = static_cast<std::uint32_t>(c.size);
    // For 1000, which is 0x3E8, the field is 0, 0, 3, 232. It travels in the first block ahead of
    // the file's bytes.
    const Bytes field = {static_cast<std::uint8_t>(s >> 24), static_cast<std::uint8_t>(s >> 16),
                         static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s)};
    EXPECT_EQ(wire, unitlayer::Concat(field, content));
    ASSERT_EQ(model().downloads().size(), 1u);
    // The unit's own record holds the file without the size field, so both sides agree on where
    // the content begins.
    EXPECT_EQ(model().downloads()[0], content);
}

// The 4-byte field shares the first block, so 252 file bytes fill it exactly. A full block goes as
// SND_CMD_CONTINUE even when the file ends there, and an empty SND_CMD_LAST then closes the
// transfer. For 1000 bytes, 1004 go out: three blocks of 256 and one of 236.
INSTANTIATE_TEST_SUITE_P(
    Sizes, EmulatedDownload,
    ::testing::Values(
        DownloadCase{"Empty", 0, {{SND_CMD_LAST, 4}}},
        DownloadCase{"Hundred", 100, {{SND_CMD_LAST, 104}}},
        DownloadCase{"OneBelowAFullFirstBlock", 251, {{SND_CMD_LAST, 255}}},
        DownloadCase{"FullFirstBlock", 252, {{SND_CMD_CONTINUE, 256}, {SND_CMD_LAST, 0}}},
        DownloadCase{"OneMore", 253, {{SND_CMD_CONTINUE, 256}, {SND_CMD_LAST, 1}}},
        DownloadCase{"TwoFullBlocks",
                     508,
                     {{SND_CMD_CONTINUE, 256}, {SND_CMD_CONTINUE, 256}, {SND_CMD_LAST, 0}}},
        DownloadCase{"TwoFullBlocksAndOne",
                     509,
                     {{SND_CMD_CONTINUE, 256}, {SND_CMD_CONTINUE, 256}, {SND_CMD_LAST, 1}}},
        DownloadCase{"Larger",
                     1000,
                     {{SND_CMD_CONTINUE, 256},
                      {SND_CMD_CONTINUE, 256},
                      {SND_CMD_CONTINUE, 256},
                      {SND_CMD_LAST, 236}}}),
    CaseName<DownloadCase>);

TEST_F(EmulatedUnit, DownloadCarriesEveryByteValueUnchanged) {
    // Each of the 256 values, among them the control bytes of the frame,
    // in three different orders.
    Bytes content;
    for (int round = 0; round < 3; ++round) {
        for (int v = 0; v < 256; ++v) {
            // The mask belongs to the second branch alone. Multiplying by the odd 97 visits each
            // value once modulo 256 (0, 97, 194, 35 and so on), round 1 counts down from 255, and
            // round 2 is the first order with 2 added.
            content.push_back(
                static_cast<std::uint8_t>(round == 1 ? 255 - v : (v * 97 + round) & 0xFF));
        }
    }
    TempDir dir;
    const std::string path = dir.File("all-values.bin");
    unitlayer::WriteFileBytes(path, content);
    EXPECT_EQ(VelDownload(path.c_str()), DONE);
    ASSERT_EQ(model().downloads().size(), 1u);
    EXPECT_EQ(model().downloads()[0], content);
}

struct RefusedCase {
    const char *name;
    velunit::Reply reply;
    bool ended; // the empty last block followed: the unit may be in download mode
};

void PrintTo(const RefusedCase &c, std::ostream *os) {
    *os << c.name;
}

class EmulatedDownloadRefused : public EmulatedUnit,
                                public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(EmulatedDownloadRefused, AnyAnswerButOkToTheAnnouncementGivesFail) {
    velunit::UnitConfig config;
    // The scripted reply takes the place of the unit's own handling of "DWNLD", so the unit stays
    // in command mode in these cases.
    config.replies["DWNLD"] = GetParam().reply;
    Start(config);
    TempDir dir;
    const std::string path = dir.File("up.bin");
    unitlayer::WriteFileBytes(path, FileContent(10));
    EXPECT_EQ(VelDownload(path.c_str()), ERR_FAIL);
    // An error report shows that the unit turned the download down, so nothing more is sent. After
    // other answers, or none, the library can't tell which mode the unit is in and sends the empty
    // last block to bring it back to commands.
    if (GetParam().ended) {
        EXPECT_THAT(taken(), ElementsAre(T(SND_CMD_LAST, "DWNLD"), T(SND_CMD_LAST, "")));
    } else {
        EXPECT_THAT(taken(), ElementsAre(T(SND_CMD_LAST, "DWNLD")));
    }
    EXPECT_EQ(ReplyTimeout, kReplyMs);
    // Whatever the answer was, the next command is a command.
    char answer[300];
    // The unit also answers the closing block, and that answer must not be mistaken for the one to
    // this command.
    EXPECT_EQ(VelSendCommand("MED 0", answer), DONE);
    EXPECT_TRUE(model().downloads().empty());
}

// The number 12 is not passed on: a refused announcement gives ERR_FAIL whatever the report says.
// A report reading 0 is listed since, returned as it is, it would look like success.
INSTANTIATE_TEST_SUITE_P(
    Answers, EmulatedDownloadRefused,
    ::testing::Values(RefusedCase{"Error", velunit::Reply::ErrorNumber(12), false},
                      RefusedCase{"ErrorReadingZero", velunit::Reply::ErrorNumber(0), false},
                      RefusedCase{"Data", velunit::Reply::WithBlock(RCV_DATA_LAST, {'x'}), true},
                      RefusedCase{"Status", velunit::Reply::WithBlock(RCV_STATUS, {3}), true},
                      RefusedCase{"Lost", velunit::Reply::RawBytes({}), true}),
    CaseName<RefusedCase>);

struct EndCase {
    const char *name;
    std::vector<velunit::Block> end; // what the unit sends after the last block's answer
    // DONE once status 3 arrives, otherwise the stage reached or ERR_FAIL.
    std::int32_t result;
};

void PrintTo(const EndCase &c, std::ostream *os) {
    *os << c.name;
}

velunit::Block Status(Bytes data) {
    return velunit::Block{RCV_STATUS, std::move(data)};
}

class EmulatedDownloadEnd : public EmulatedUnit, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EmulatedDownloadEnd, FollowsTheStatusReports) {
    const EndCase &c = GetParam();
    velunit::UnitConfig config;
    config.downloadEnd = c.end;
    Start(config);
    TempDir dir;
    const std::string path = dir.File("up.bin");
    // With the size field, 300 bytes make 304: a full block and a last one of 48.
    unitlayer::WriteFileBytes(path, FileContent(300));
    EXPECT_EQ(VelDownload(path.c_str()), c.result);
    // The long timeout stays, whatever the end phase gave.
    EXPECT_EQ(ReplyTimeout, 300000);
    // The unit has the complete file in each of these cases, so a result other than DONE here does
    // not mean that the content failed to arrive.
    ASSERT_EQ(model().downloads().size(), 1u);
    EXPECT_EQ(model().downloads()[0], FileContent(300));
}

const velunit::Block kOkBlock{RCV_CMD_OK, {}};

// Status 3 ends the phase with DONE, and 1 and 2 may be skipped or repeated. A block of another
// type ends it with the last status plus one: 1 if none came, 2 after status 1, 3 after status 2.
// A status outside 1 to 3, or one without data, gives ERR_FAIL.
INSTANTIATE_TEST_SUITE_P(
    Sequences, EmulatedDownloadEnd,
    ::testing::Values(
        EndCase{"OneTwoThree", {Status({1}), Status({2}), Status({3})}, DONE},
        EndCase{"ThreeAtOnce", {Status({3})}, DONE},
        EndCase{"TwoThree", {Status({2}), Status({3})}, DONE},
        EndCase{"OneThenOk", {Status({1}), kOkBlock}, 2},
        EndCase{"OneTwoThenOk", {Status({1}), Status({2}), kOkBlock}, 3},
        EndCase{"OkAtOnce", {kOkBlock}, 1},
        EndCase{"OneOneThree", {Status({1}), Status({1}), Status({3})}, DONE},
        // Only the first data byte counts.
        EndCase{"LongStatus", {Status({1, 9, 9}), Status({3, 0})}, DONE},
        EndCase{"StatusFour", {Status({4})}, ERR_FAIL},
        EndCase{"StatusZero", {Status({1}), Status({0})}, ERR_FAIL},
        EndCase{"StatusWithoutData", {Status({})}, ERR_FAIL},
        // An error report here ends it with the progress, not its number.
        EndCase{"ErrorAfterOne", {Status({1}), velunit::Block{RCV_CMD_ERROR, {'1', '2'}}}, 2},
        EndCase{"ErrorAtOnce", {velunit::Block{RCV_CMD_ERROR, {'1', '2'}}}, 1},
        EndCase{"DataAfterTwo", {Status({1}), Status({2}), velunit::Block{RCV_DATA_LAST, {3}}}, 3},
        // Nothing comes at all: the receive fails.
        EndCase{"Silence", {}, ERR_FAIL}),
    CaseName<EndCase>);

TEST_F(EmulatedUnit, DownloadRefusedAtAFileBlockGivesTheUnitsNumber) {
    // The unit accepts "DWNLD" without going into its download mode, so it
    // refuses the first file block as out of place.
    velunit::UnitConfig config;
    config.replies["DWNLD"] = velunit::Reply::WithBlock(RCV_CMD_OK, {});
    Start(config);
    TempDir dir;
    const std::string path = dir.File("up.bin");
    unitlayer::WriteFileBytes(path, FileContent(600));
    // Once the announcement is accepted, a refusal does pass on the unit's number, unlike a
    // refused "DWNLD".
    EXPECT_EQ(VelDownload(path.c_str()), velunit::kErrNotDownloading);
    // The announcement and the first file block. The 604 bytes would have filled three blocks, but
    // the refusal stops the sending, and no closing block follows.
    EXPECT_EQ(taken().size(), 2u);
    EXPECT_EQ(ReplyTimeout, kReplyMs);
}

// ---- uploads ----------------------------------------------------------------

struct UploadCase {
    const char *name;
    std::size_t size; // of the unit's measurement file
};

void PrintTo(const UploadCase &c, std::ostream *os) {
    *os << c.name;
}

class EmulatedUpload : public EmulatedUnit, public ::testing::WithParamInterface<UploadCase> {};

TEST_P(EmulatedUpload, FetchesTheMeasurementFileByteForByte) {
    velunit::UnitConfig config;
    config.measurementFile = FileContent(GetParam().size);
    Start(config);
    TempDir dir;
    const std::string path = dir.File("meas.sor");
    EXPECT_EQ(VelFileRead(path.c_str()), DONE);
    EXPECT_EQ(unitlayer::ReadFileBytes(path), FileContent(GetParam().size));
    // The answer is the 4-byte field and the file, in blocks of 256.
    const std::size_t blocks = (GetParam().size + 4 + 255) / 256;
    EXPECT_EQ(TakenOf(SND_CMD_NEXT), blocks == 0 ? 0 : blocks - 1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, EmulatedUpload,
                         ::testing::Values(UploadCase{"Empty", 0}, UploadCase{"One", 1},
                                           UploadCase{"FillsOneBlock", 252},
                                           UploadCase{"OneMore", 253},
                                           UploadCase{"SeveralBlocks", 5000}),
                         CaseName<UploadCase>);

TEST_F(EmulatedUnit, FileReadFetchesTheUnitsOwnMeasurement) {
    TempDir dir;
    const std::string path = dir.File("meas.sor");
    ASSERT_EQ(VelFileRead(path.c_str()), DONE);
    const Bytes file = unitlayer::ReadFileBytes(path);
    EXPECT_GT(file.size(), 1000u);
    EXPECT_EQ(file, model().measurementFile());
    // The unit saved its measurement under the name given in the "SAV" command; at() throws, and
    // so fails the test, if no such file was saved.
    EXPECT_EQ(file, model().savedFiles().at("KOBALT.SOR"));
    const std::vector<Taken> got = taken();
    // Guards the iterator arithmetic below, which needs four frames to exist.
    ASSERT_GE(got.size(), 4u);
    // The order matters: the measurement has to be saved on the unit before "FRD?" can ask for it
    // by name.
    EXPECT_EQ(std::vector<Taken>(got.begin(), got.begin() + 4),
              (std::vector<Taken>{T(SND_CMD_LAST, "MED 0"), T(SND_CMD_LAST, "SVF 2"),
                                  T(SND_CMD_LAST, "SAV KOBALT.SOR"),
                                  T(SND_CMD_QUERY, "FRD? KOBALT.SOR")}));
    for (std::size_t i = 4; i < got.size(); ++i) {
        EXPECT_EQ(got[i], T(SND_CMD_NEXT)) << "frame " << i;
    }
    // An upload leaves the reply timeout as the caller set it, in contrast to a completed
    // download.
    EXPECT_EQ(ReplyTimeout, kReplyMs);
}

struct PrepareCase {
    const char *name;
    const char *command;
    velunit::Reply reply;
    std::int32_t result;
    // Frames the unit has taken by the end, the refused command included.
    std::size_t sent;
};

void PrintTo(const PrepareCase &c, std::ostream *os) {
    *os << c.name;
}

class EmulatedFileReadPrepare : public EmulatedUnit,
                                public ::testing::WithParamInterface<PrepareCase> {};

TEST_P(EmulatedFileReadPrepare, ARefusedCommandEndsItBeforeTheHostFileIsCreated) {
    const PrepareCase &c = GetParam();
    VelRetry(3); // does not apply
    velunit::UnitConfig config;
    config.replies[c.command] = c.reply;
    Start(config);
    TempDir dir;
    const std::string path = dir.File("meas.sor");
    EXPECT_EQ(VelFileRead(path.c_str()), c.result);
    // The count equals the refused command's place in the sequence, so it shows both that the
    // later commands were held back and that the retry setting did not repeat this one.
    EXPECT_EQ(model().received().size(), c.sent);
    EXPECT_EQ(model().received().back().data, unitlayer::Text(c.command));
    // The host file is opened after the three preparing commands have passed, so an existing file
    // of that name is not touched by a refusal here.
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Numbers other than 0 are handed through, negative ones too. An error reading 0, a block of the
// wrong type and a missing answer each become ERR_FAIL.
INSTANTIATE_TEST_SUITE_P(
    Answers, EmulatedFileReadPrepare,
    ::testing::Values(
        PrepareCase{"MedRefused", "MED 0", velunit::Reply::ErrorNumber(5), 5, 1},
        PrepareCase{"SvfRefused", "SVF 2", velunit::Reply::ErrorNumber(9), 9, 2},
        PrepareCase{"SavRefused", "SAV KOBALT.SOR", velunit::Reply::ErrorNumber(-3), -3, 3},
        PrepareCase{"MedRefusedWithZero", "MED 0", velunit::Reply::ErrorNumber(0), ERR_FAIL, 1},
        PrepareCase{"MedGetsData", "MED 0", velunit::Reply::WithBlock(RCV_DATA_LAST, {'x'}),
                    ERR_FAIL, 1},
        PrepareCase{"SvfGetsStatus", "SVF 2", velunit::Reply::WithBlock(RCV_STATUS, {3}), ERR_FAIL,
                    2},
        PrepareCase{"SavAnswerLost", "SAV KOBALT.SOR", velunit::Reply::RawBytes({}), ERR_FAIL, 3}),
    CaseName<PrepareCase>);

TEST_F(EmulatedUnit, FileReadRefusedByTheUnitInTheDataPhase) {
    velunit::UnitConfig config;
    // The key is the command word alone, while the frame sent also carries the file name; the
    // preparing commands above are keyed by their whole text.
    config.replies["FRD?"] = velunit::Reply::ErrorNumber(4);
    Start(config);
    TempDir dir;
    const std::string path = dir.File("meas.sor");
    // By now the preparing commands have succeeded and the host file is open, so unlike a refusal
    // in those steps this one leaves a file behind.
    EXPECT_EQ(VelFileRead(path.c_str()), 4);
    // Created and closed, with nothing of the error report in it.
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_THAT(unitlayer::ReadFileBytes(path), IsEmpty());
}

} // namespace

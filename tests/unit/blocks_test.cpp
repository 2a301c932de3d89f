// Multi-block answer reads: the query each operation sends, where each answer
// block lands in the caller's buffer as far as the capacity allows, how the
// loop ends, and the blocks past the last index that is placed.
#include "unit_support.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

using namespace unitlayer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// ---- the queries ------------------------------------------------------------

struct QueryCase {
    const char *name;
    std::int32_t first, second, third;
    const char *text;
};

void PrintTo(const QueryCase &c, std::ostream *os) {
    *os << c.name;
}

class WaveQuery : public ScriptedUnitTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(WaveQuery, FormatsTheNumbersWithTheirSigns) {
    const QueryCase &c = GetParam();
    unit.Then(Reply(RCV_DATA_LAST, Text("x")));
    std::vector<std::uint8_t> buffer(16, 0xEE);
    EXPECT_EQ(VelGetWaveData(c.first, c.second, c.third, 16, buffer.data()), DONE);
    // The length follows the formatted text.
    EXPECT_THAT(unit.frames, ElementsAre(Sent(SND_CMD_QUERY, c.text)));
    EXPECT_EQ(buffer[0], 'x');
}

INSTANTIATE_TEST_SUITE_P(Numbers, WaveQuery,
                         ::testing::Values(QueryCase{"Plain", 0, 100, 2, "DAT? 0,100,2"},
                                           QueryCase{"Negative", -1, -20, -300, "DAT? -1,-20,-300"},
                                           QueryCase{"Extremes", INT32_MIN, INT32_MAX, 0,
                                                     "DAT? -2147483648,2147483647,0"},
                                           QueryCase{"Longest", INT32_MIN, INT32_MIN, INT32_MIN,
                                                     "DAT? -2147483648,-2147483648,-2147483648"}),
                         [](const ::testing::TestParamInfo<QueryCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(ScriptedUnitTest, EventDataSendsTheEventQuery) {
    unit.Then(Reply(RCV_DATA_LAST, Text("x")));
    std::vector<std::uint8_t> buffer(16, 0xEE);
    EXPECT_EQ(VelGetEventData(16, buffer.data()), DONE);
    EXPECT_THAT(unit.frames, ElementsAre(Sent(SND_CMD_QUERY, "EVENT?")));
}

// ---- the two operations -----------------------------------------------------

struct Operation {
    const char *name;
    std::function<std::int32_t(std::int32_t capacity, void *buffer)> run;
};

void PrintTo(const Operation &c, std::ostream *os) {
    *os << c.name;
}

const Operation kOperations[] = {
    {"Wave",
     [](std::int32_t capacity, void *buffer) { return VelGetWaveData(5, 6, 7, capacity, buffer); }},
    {"Event",
     [](std::int32_t capacity, void *buffer) { return VelGetEventData(capacity, buffer); }},
};

// ---- where the blocks land --------------------------------------------------

struct AnswerBlock {
    std::uint8_t type;
    Bytes data;
    bool lost = false; // the link fails while this block is awaited
};

AnswerBlock Continue(std::size_t n, unsigned seed) {
    return AnswerBlock{RCV_DATA_CONTINUE, Pattern(n, seed)};
}
AnswerBlock Last(std::size_t n, unsigned seed) {
    return AnswerBlock{RCV_DATA_LAST, Pattern(n, seed)};
}
AnswerBlock LinkFails() {
    return AnswerBlock{0, {}, true};
}

struct PlaceCase {
    const char *name;
    std::vector<AnswerBlock> blocks;
    std::int32_t capacity;
    std::int32_t result;
    std::vector<std::size_t> copied; // the block indexes found in the buffer
};

void PrintTo(const PlaceCase &c, std::ostream *os) {
    *os << c.name;
}

constexpr std::size_t kBufferSize = 2048;
constexpr std::uint8_t kGuard = 0xEE;

class BlockPlacement : public ScriptedUnitTest,
                       public ::testing::WithParamInterface<std::tuple<Operation, PlaceCase>> {};

TEST_P(BlockPlacement, CopiesWholeBlocksAtTheirStrideWithinTheCapacity) {
    const Operation &op = std::get<0>(GetParam());
    const PlaceCase &c = std::get<1>(GetParam());
    for (const auto &b : c.blocks) {
        unit.Then(b.lost ? Lost() : Reply(b.type, b.data));
    }
    std::vector<std::uint8_t> buffer(kBufferSize, kGuard);
    EXPECT_EQ(op.run(c.capacity, buffer.data()), c.result);

    std::vector<std::uint8_t> expected(kBufferSize, kGuard);
    for (std::size_t index : c.copied) {
        const Bytes &data = c.blocks[index].data;
        std::copy(data.begin(), data.end(), expected.begin() + static_cast<long>(index * 256));
    }
    EXPECT_EQ(buffer, expected);

    // The query, then one empty SND_CMD_NEXT after each continuation, and
    // nothing after the block that ended the read.
    ASSERT_FALSE(unit.frames.empty());
    EXPECT_EQ(unit.frames[0].type, SND_CMD_QUERY);
    std::size_t nexts = 0;
    while (nexts + 1 < c.blocks.size() && c.blocks[nexts].type == RCV_DATA_CONTINUE) {
        ++nexts;
    }
    EXPECT_EQ(unit.frames.size(), nexts + 1);
    for (std::size_t i = 1; i < unit.frames.size(); ++i) {
        EXPECT_EQ(unit.frames[i], Sent(SND_CMD_NEXT)) << "frame " << i;
    }
    EXPECT_EQ(unit.Unanswered(), 0u);
    // Every block that arrived was acknowledged, whether it was copied or not.
    std::size_t arrived = 0;
    for (const auto &b : c.blocks) {
        arrived += b.lost ? 0 : 1;
    }
    EXPECT_EQ(std::count(unit.answers.begin(), unit.answers.end(), kAck),
              static_cast<long>(arrived));
}

const std::vector<AnswerBlock> kThree = {Continue(256, 0), Continue(256, 1), Last(100, 2)};

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockPlacement,
    ::testing::Combine(
        ::testing::ValuesIn(kOperations),
        ::testing::Values(
            // The last block ends exactly at the capacity: it fits.
            PlaceCase{"ThreeFitExactly", kThree, 612, DONE, {0, 1, 2}},
            // One byte less: the last block is dropped whole, no partial copy.
            PlaceCase{"LastDroppedWhole", kThree, 611, DONE, {0, 1}},
            PlaceCase{"SecondDroppedThirdToo", kThree, 511, DONE, {0}},
            // The offset goes by the index alone: bytes 100..255 stay as they were.
            PlaceCase{"ShortFirstBlock", {Continue(100, 3), Last(50, 4)}, 2048, DONE, {0, 1}},
            PlaceCase{"EmptyContinuation",
                      {Continue(0, 0), Continue(10, 5), Last(5, 6)},
                      2048,
                      DONE,
                      {1, 2}},
            // No room: every block is still asked for and read.
            PlaceCase{"CapacityZero", kThree, 0, DONE, {}},
            PlaceCase{"CapacityNegative", kThree, -1, DONE, {}},
            PlaceCase{"CapacityMostNegative", kThree, INT32_MIN, DONE, {}},
            PlaceCase{"FirstTooBigSecondToo", {Continue(256, 7), Last(10, 8)}, 255, DONE, {}},
            PlaceCase{"SingleEmptyLast", {Last(0, 0)}, 2048, DONE, {}},
            PlaceCase{"SingleLast", {Last(200, 9)}, 2048, DONE, {0}},
            // An error report's own bytes land at its offset when they fit.
            PlaceCase{"ErrorAtIndexOne",
                      {Continue(256, 10), AnswerBlock{RCV_CMD_ERROR, Text("7")}},
                      2048,
                      7,
                      {0, 1}},
            PlaceCase{"ErrorFitsExactly",
                      {Continue(256, 10), AnswerBlock{RCV_CMD_ERROR, Text("7")}},
                      257,
                      7,
                      {0, 1}},
            PlaceCase{"ErrorDoesNotFit",
                      {Continue(256, 10), AnswerBlock{RCV_CMD_ERROR, Text("7")}},
                      256,
                      7,
                      {0}},
            PlaceCase{"OkAsTheAnswer", {AnswerBlock{RCV_CMD_OK, {}}}, 2048, ERR_FAIL, {}},
            // Copied before its type is judged.
            PlaceCase{"OkWithData", {AnswerBlock{RCV_CMD_OK, Text("abc")}}, 2048, ERR_FAIL, {0}},
            PlaceCase{"StatusAtIndexOne",
                      {Continue(256, 11), AnswerBlock{RCV_STATUS, {3}}},
                      2048,
                      ERR_FAIL,
                      {0, 1}},
            PlaceCase{"UnknownTypeFirst", {AnswerBlock{0x42, Text("zz")}}, 2048, ERR_FAIL, {0}},
            // The blocks before the failure stay; nothing more is sent.
            PlaceCase{"LinkFailsAtThird",
                      {Continue(256, 12), Continue(256, 13), LinkFails()},
                      2048,
                      ERR_FAIL,
                      {0, 1}},
            PlaceCase{"LinkFailsAtFirst", {LinkFails()}, 2048, ERR_FAIL, {}})),
    [](const ::testing::TestParamInfo<std::tuple<Operation, PlaceCase>> &info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

class BlockLinkFailure : public ScriptedUnitTest,
                         public ::testing::WithParamInterface<Operation> {};

TEST_P(BlockLinkFailure, AQueryThatCannotBeSentReadsNothing) {
    unit.Then(Reply(RCV_DATA_LAST, Text("x")));
    sim::FailNext(sim::Op::WriteFile);
    std::vector<std::uint8_t> buffer(16, kGuard);
    EXPECT_EQ(GetParam().run(16, buffer.data()), ERR_FAIL);
    EXPECT_THAT(unit.frames, IsEmpty());
    EXPECT_THAT(sim::Calls(sim::Op::ReadFile), IsEmpty());
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(16, kGuard));
}

TEST_P(BlockLinkFailure, ANextRequestThatCannotBeSentEndsTheRead) {
    unit.Then(Reply(RCV_DATA_CONTINUE, Pattern(256, 1))).Then(Reply(RCV_DATA_LAST, Text("x")));
    // The query and the ACK of the first block go out; the SND_CMD_NEXT fails.
    sim::FailNext(sim::Op::WriteFile, 1, 2);
    std::vector<std::uint8_t> buffer(600, kGuard);
    EXPECT_EQ(GetParam().run(600, buffer.data()), ERR_FAIL);
    EXPECT_EQ(unit.frames.size(), 1u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 256), Pattern(256, 1));
    EXPECT_EQ(buffer[256], kGuard);
}

TEST_P(BlockLinkFailure, MakesOneAttemptOnly) {
    VelRetry(3);
    unit.Then(Lost()).Then(Reply(RCV_DATA_LAST, Text("x")));
    std::vector<std::uint8_t> buffer(16, kGuard);
    EXPECT_EQ(GetParam().run(16, buffer.data()), ERR_FAIL);
    EXPECT_EQ(unit.frames.size(), 1u);
    EXPECT_EQ(ReplyTimeout, kReplyMs);
}

INSTANTIATE_TEST_SUITE_P(Operations, BlockLinkFailure, ::testing::ValuesIn(kOperations),
                         [](const ::testing::TestParamInfo<Operation> &info) {
                             return std::string(info.param.name);
                         });

// ---- past the last placed index ---------------------------------------------

TEST_F(ScriptedUnitTest, BlocksPastIndex32767AreReadButNotPlaced) {
    // 32770 one-byte blocks: indexes 0 to 32769. The capacity would take them
    // all; only indexes up to 32767 are placed, and the read goes on to the end.
    constexpr std::size_t kBlocks = 32770;
    const std::size_t size = kBlocks * 256 + 256;
    const auto value = [](std::size_t index) {
        return static_cast<std::uint8_t>((index * 13 + 1) % 255 + 1);
    };
    std::size_t nexts = 0;
    unit.keepFrames = false;
    unit.responder = [&](const HostFrame &frame, std::size_t index) {
        if (index > 0) {
            nexts += frame.type == SND_CMD_NEXT && frame.data.empty() ? 1 : 0;
        }
        if (index % 1024 == 0) {
            sim::ClearLog(); // keeps the call log small over the long run
        }
        const std::uint8_t type = index + 1 < kBlocks ? RCV_DATA_CONTINUE : RCV_DATA_LAST;
        return Reply(type, Bytes{value(index)});
    };
    std::vector<std::uint8_t> buffer(size, kGuard);
    EXPECT_EQ(VelGetWaveData(0, 1, 2, static_cast<std::int32_t>(size), buffer.data()), DONE);
    EXPECT_EQ(unit.frameCount, kBlocks);
    EXPECT_EQ(nexts, kBlocks - 1);
    std::size_t wrong = 0;
    for (std::size_t index = 0; index < kBlocks; ++index) {
        const std::uint8_t want = index <= 32767 ? value(index) : kGuard;
        if (buffer[index * 256] != want) {
            ADD_FAILURE() << "block " << index << " at offset " << index * 256;
            if (++wrong == 5) {
                break;
            }
        }
        for (std::size_t i = 1; i < 256; ++i) {
            if (buffer[index * 256 + i] != kGuard) {
                ADD_FAILURE() << "byte " << index * 256 + i << " written";
                ++wrong;
                break;
            }
        }
    }
    EXPECT_EQ(buffer[kBlocks * 256], kGuard);
}

} // namespace

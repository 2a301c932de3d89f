// Command transactions: the block type and length each command goes out with,
// how an answer is judged, the attempts of VelSendCommand, the gathering of a
// multi-block answer (unbounded and within a capacity), and the reset.
#include "unit_support.h"

#include <gmock/gmock.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace unitlayer;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Turns the name field of a case into the suffix of its test name. GoogleTest takes only ASCII
// letters, digits and underscores there and wants each name once within an instantiation, so keep
// the name fields to that.
template <typename Case> std::string CaseName(const ::testing::TestParamInfo<Case> &info) {
    return info.param.name;
}

// ---- which block type a command goes as -----------------------------------

struct TypeCase {
    const char *name;
    const char *text;
    int firstWord; // VelSendCommand: the first blank-delimited word ends in '?'
    int anywhere;  // VelSendCommandOver: a '?' anywhere
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. A failing case then prints its name instead of the raw bytes of the struct.
void PrintTo(const TypeCase &c, std::ostream *os) {
    *os << c.name;
}

// Each row runs through all three send functions: VelSendCommand is held to the firstWord column,
// the two gathering functions to the anywhere column.
class CommandType : public ScriptedUnitTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(CommandType, SendCommandLooksAtTheFirstWordOnly) {
    const TypeCase &c = GetParam();
    // The answer the unit gives to this kind of block, so that a wrong type
    // also shows in the result.
    unit.Then(c.firstWord == SND_CMD_QUERY ? Reply(RCV_DATA_LAST, Text("x")) : Ok());
    // The 'Z' fill differs from both NUL and the scripted data. 300 bytes leave space beyond a
    // full block of 256.
    std::vector<char> answer(300, 'Z');
    EXPECT_EQ(VelSendCommand(c.text, answer.data()), DONE);
    // ElementsAre with one element also checks the count: a second frame would fail the test as
    // much as a wrong type.
    EXPECT_THAT(unit.frames, ElementsAre(Sent(c.firstWord, c.text)));
}

TEST_P(CommandType, SendCommandOverLooksForAQuestionMarkAnywhere) {
    const TypeCase &c = GetParam();
    // An Ok() ends the answer here even for a query, so unlike in the VelSendCommand test the
    // result does not show a wrong type. The frame comparison alone decides that.
    unit.Then(Ok());
    std::vector<char> answer(300, 'Z');
    // Starts at a value no answer length can have, so the 0 expected below proves that the
    // function wrote it.
    std::int32_t length = -77;
    EXPECT_EQ(VelSendCommandOver(c.text, answer.data(), &length), DONE);
    EXPECT_THAT(unit.frames, ElementsAre(Sent(c.anywhere, c.text)));
    EXPECT_EQ(length, 0);
}

TEST_P(CommandType, SendCommandOverNGoesAsSendCommandOver) {
    const TypeCase &c = GetParam();
    unit.Then(Ok());
    std::vector<char> answer(300, 'Z');
    std::int32_t length = -77;
    EXPECT_EQ(VelSendCommandOverN(c.text, answer.data(), 300, &length), DONE);
    EXPECT_THAT(unit.frames, ElementsAre(Sent(c.anywhere, c.text)));
}

// The last two columns differ where a '?' is present but does not end the first word. In "A?B C"
// the first word is "A?B", ending in 'B', so VelSendCommand sends SND_CMD_LAST; the mark at index
// 1 is enough for VelSendCommandOver to send SND_CMD_QUERY.
INSTANTIATE_TEST_SUITE_P(
    Texts, CommandType,
    ::testing::Values(TypeCase{"Event", "EVENT?", SND_CMD_QUERY, SND_CMD_QUERY},
                      TypeCase{"FileQuery", "FRD? KOBALT.SOR", SND_CMD_QUERY, SND_CMD_QUERY},
                      TypeCase{"Reset", "RST", SND_CMD_LAST, SND_CMD_LAST},
                      TypeCase{"Med", "MED 0", SND_CMD_LAST, SND_CMD_LAST},
                      TypeCase{"Save", "SAV KOBALT.SOR", SND_CMD_LAST, SND_CMD_LAST},
                      // The first word runs to the first blank: "DAT?0,1,2" does not end in '?'.
                      TypeCase{"DatNoBlank", "DAT?0,1,2", SND_CMD_LAST, SND_CMD_QUERY},
                      TypeCase{"MarkInsideFirstWord", "A?B C", SND_CMD_LAST, SND_CMD_QUERY},
                      TypeCase{"MarkInLaterWord", "SET X?", SND_CMD_LAST, SND_CMD_QUERY},
                      // Only the blank ends the first word; a tab does not.
                      TypeCase{"TabIsNoBlank", "EVENT?\tX", SND_CMD_LAST, SND_CMD_QUERY},
                      TypeCase{"Empty", "", SND_CMD_LAST, SND_CMD_LAST},
                      // A leading blank leaves the first word empty; nothing before the
                      // text is looked at.
                      TypeCase{"LeadingBlank", " EVENT?", SND_CMD_LAST, SND_CMD_QUERY},
                      TypeCase{"MarkAlone", "?", SND_CMD_QUERY, SND_CMD_QUERY},
                      TypeCase{"MarkThenBlank", "A? ", SND_CMD_QUERY, SND_CMD_QUERY}),
    CaseName<TypeCase>);

// ---- how long a command may be ---------------------------------------------

struct LengthCase {
    const char *name;
    // Bytes of command text, without the terminating NUL.
    std::size_t length;
    bool sent;
};

void PrintTo(const LengthCase &c, std::ostream *os) {
    *os << c.name;
}

// The member Text() hides the helper function Text(...) inside this fixture and its tests, so
// reply data cannot be built with that helper here.
class CommandLength : public ScriptedUnitTest, public ::testing::WithParamInterface<LengthCase> {
  protected:
    // A run of 'R' holds no '?' and no blank, so all three functions send it as SND_CMD_LAST and
    // Check needs only one expected type.
    std::string Text() const { return std::string(GetParam().length, 'R'); }
    void Check(std::int32_t result) {
        if (GetParam().sent) {
            EXPECT_EQ(result, DONE);
            EXPECT_THAT(unit.frames, ElementsAre(Sent(SND_CMD_LAST, Text())));
        } else {
            // Refused before anything reaches the port.
            EXPECT_EQ(result, ERR_FAIL);
            // Looks at the write calls instead of unit.frames, so that a partly written block
            // would show up as well.
            EXPECT_THAT(sim::Calls(sim::Op::WriteFile), IsEmpty());
        }
    }
};

TEST_P(CommandLength, SendCommand) {
    // Scripted for the refused lengths too, where it stays unused: if the command did go out, it
    // would be answered with success and Check would fail on the result.
    unit.Then(Ok());
    std::vector<char> answer(300, 'Z');
    // The temporary string lives until the end of the full expression, so the pointer from c_str()
    // stays valid throughout the call.
    Check(VelSendCommand(Text().c_str(), answer.data()));
}

TEST_P(CommandLength, SendCommandOver) {
    unit.Then(Ok());
    std::vector<char> answer(300, 'Z');
    std::int32_t length = 0;
    Check(VelSendCommandOver(Text().c_str(), answer.data(), &length));
}

TEST_P(CommandLength, SendCommandOverN) {
    unit.Then(Ok());
    std::vector<char> answer(300, 'Z');
    std::int32_t length = 0;
    Check(VelSendCommandOverN(Text().c_str(), answer.data(), 300, &length));
}

// The limit is one block of 256 data bytes for all three functions. A longer command is refused,
// not split, even by the functions that gather an answer of several blocks.
INSTANTIATE_TEST_SUITE_P(Lengths, CommandLength,
                         ::testing::Values(LengthCase{"OneByte", 1, true},
                                           LengthCase{"FullBlock", 256, true},
                                           LengthCase{"OneOver", 257, false},
                                           LengthCase{"FarOver", 4000, false}),
                         CaseName<LengthCase>);

// ---- how VelSendCommand judges its one answer ------------------------------

struct JudgeCase {
    const char *name;
    // Also chooses the answer that counts as success: "EVENT?" goes out as a query and needs
    // RCV_DATA_LAST, "RST" goes out as a plain command and needs RCV_CMD_OK.
    const char *command;
    Bytes reply;
    // DONE, the number read from the text of an error report, or ERR_FAIL for a block of a type
    // that does not suit the command.
    std::int32_t result;
};

void PrintTo(const JudgeCase &c, std::ostream *os) {
    *os << c.name;
}

class SendCommandJudge : public ScriptedUnitTest,
                         public ::testing::WithParamInterface<JudgeCase> {};

TEST_P(SendCommandJudge, OneBlockDecidesAndNothingMoreIsSent) {
    const JudgeCase &c = GetParam();
    VelRetry(3); // an answer that arrived whole is never retried
    unit.Then(c.reply);
    std::vector<char> answer(300, 'Z');
    EXPECT_EQ(VelSendCommand(c.command, answer.data()), c.result);
    // One command, one answer taken and acknowledged, and no SND_CMD_NEXT.
    EXPECT_EQ(unit.frames.size(), 1u);
    // The ACK is expected for the failing rows too: it confirms that the block arrived whole, and
    // its type is judged separately.
    EXPECT_THAT(unit.answers, ElementsAre(kAck));
    // Bytes left in the input could be taken for the start of the next command's answer.
    EXPECT_EQ(sim::PendingInput(), 0u);
}

// Success depends on the pair of command and answer: data fail a plain command, and an OK fails a
// query. RCV_DATA_CONTINUE fails both, since VelSendCommand takes a single block and never asks
// for the rest. An error report gives its own number for either kind, so Error("12") returns 12.
INSTANTIATE_TEST_SUITE_P(
    Answers, SendCommandJudge,
    ::testing::Values(
        JudgeCase{"CommandOk", "RST", Ok(), DONE},
        JudgeCase{"QueryData", "EVENT?", Reply(RCV_DATA_LAST, Text("abc")), DONE},
        JudgeCase{"QueryEmptyData", "EVENT?", Reply(RCV_DATA_LAST), DONE},
        JudgeCase{"CommandError", "RST", Error("12"), 12},
        JudgeCase{"QueryError", "EVENT?", Error("7"), 7},
        JudgeCase{"CommandGetsData", "RST", Reply(RCV_DATA_LAST, Text("abc")), ERR_FAIL},
        JudgeCase{"QueryGetsOk", "EVENT?", Ok(), ERR_FAIL},
        JudgeCase{"QueryGetsContinue", "EVENT?", Reply(RCV_DATA_CONTINUE, Text("ab")), ERR_FAIL},
        JudgeCase{"CommandGetsContinue", "RST", Reply(RCV_DATA_CONTINUE, Text("ab")), ERR_FAIL},
        JudgeCase{"QueryGetsStatus", "EVENT?", Reply(RCV_STATUS, {3}), ERR_FAIL},
        JudgeCase{"CommandGetsStatus", "RST", Reply(RCV_STATUS, {3}), ERR_FAIL},
        JudgeCase{"QueryGetsHostType", "EVENT?", Reply(SND_CMD_QUERY, Text("x")), ERR_FAIL},
        JudgeCase{"CommandGetsUnknownType", "RST", Reply(0x55), ERR_FAIL}),
    CaseName<JudgeCase>);

// VelSendCommand has no out length, so a caller depends on the NULs to find the end of the data.
TEST_F(ScriptedUnitTest, SendCommandLeavesTheAnswerDataInTheBufferFollowedByNuls) {
    unit.Then(Reply(RCV_DATA_LAST, Text("1,2,3")));
    std::vector<char> answer(300, 'Z');
    ASSERT_EQ(VelSendCommand("EVENT?", answer.data()), DONE);
    EXPECT_EQ(std::string(answer.data()), "1,2,3");
    // "1,2,3" fills indexes 0 to 4. Indexes 5 to 8 held 'Z' before the call, so finding NULs there
    // shows that they were written.
    EXPECT_THAT(std::vector<char>(answer.begin() + 5, answer.begin() + 9), Each('\0'));
}

// A caller gets both the number as the result and the text of the report, here 12 and "12".
TEST_F(ScriptedUnitTest, SendCommandLeavesAnErrorReportsDataInTheBuffer) {
    unit.Then(Error("12"));
    std::vector<char> answer(300, 'Z');
    ASSERT_EQ(VelSendCommand("RST", answer.data()), 12);
    EXPECT_EQ(std::string(answer.data()), "12");
}

// ---- the attempts of VelSendCommand ----------------------------------------

struct RetryCase {
    const char *name;
    // Counts all attempts, not the repeats after the first: 2 allows two sends. Zero and negative
    // limits still give one.
    std::int32_t limit;
    int lost;      // answers acknowledged but never sent, before the decider
    Bytes decider; // the answer that comes after them (if an attempt is left)
    std::int32_t result;
    // Command frames expected at the unit, the first attempt included.
    std::size_t sends;
};

void PrintTo(const RetryCase &c, std::ostream *os) {
    *os << c.name;
}

class SendCommandRetry : public ScriptedUnitTest,
                         public ::testing::WithParamInterface<RetryCase> {};

// Only a lost answer leads to another attempt. With limit 3 and two answers lost, the third send
// meets the decider and returns DONE. With three lost, the attempts are used up before the decider
// is reached, and the result is ERR_FAIL.
TEST_P(SendCommandRetry, RepeatsTheWholeExchangeUpToTheLimit) {
    const RetryCase &c = GetParam();
    VelRetry(c.limit);
    for (int i = 0; i < c.lost; ++i) {
        unit.Then(Lost());
    }
    // Scripted even when no attempt is left for it. In LimitOne one attempt too many would meet
    // this good answer and return DONE, which the expected ERR_FAIL would catch.
    unit.Then(c.decider);
    std::vector<char> answer(300, 'Z');
    EXPECT_EQ(VelSendCommand("EVENT?", answer.data()), c.result);
    // Every attempt sends the same block.
    EXPECT_EQ(unit.frames, std::vector<HostFrame>(c.sends, Sent(SND_CMD_QUERY, "EVENT?")));
    // The text exists only in the decider, so it shows that the buffer holds the data of the last
    // attempt. A new row that expects DONE must script "third" as well.
    if (c.result == DONE) {
        EXPECT_EQ(std::string(answer.data()), "third");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SendCommandRetry,
    ::testing::Values(
        RetryCase{"LimitZero", 0, 1, Reply(RCV_DATA_LAST, Text("third")), ERR_FAIL, 1},
        RetryCase{"LimitOne", 1, 1, Reply(RCV_DATA_LAST, Text("third")), ERR_FAIL, 1},
        RetryCase{"LimitNegative", -4, 1, Reply(RCV_DATA_LAST, Text("third")), ERR_FAIL, 1},
        RetryCase{"LimitTwoOneLost", 2, 1, Reply(RCV_DATA_LAST, Text("third")), DONE, 2},
        RetryCase{"LimitThreeTwoLost", 3, 2, Reply(RCV_DATA_LAST, Text("third")), DONE, 3},
        RetryCase{"ThirdAnswerIsAnError", 3, 2, Error("12"), 12, 3},
        RetryCase{"ThirdAnswerHasTheWrongType", 3, 2, Ok(), ERR_FAIL, 3},
        RetryCase{"AllLost", 3, 3, Reply(RCV_DATA_LAST, Text("third")), ERR_FAIL, 3},
        RetryCase{"ErrorIsNotRetried", 5, 0, Error("12"), 12, 1},
        RetryCase{"WrongTypeIsNotRetried", 5, 0, Ok(), ERR_FAIL, 1}),
    CaseName<RetryCase>);

struct SendFailCase {
    const char *name;
    std::int32_t limit;
    std::int32_t result;
    // Lower than the number of attempts, because the failed write never becomes a frame at the
    // unit.
    std::size_t atUnit; // command frames that reached the unit
};

void PrintTo(const SendFailCase &c, std::ostream *os) {
    *os << c.name;
}

class SendCommandSendFails : public ScriptedUnitTest,
                             public ::testing::WithParamInterface<SendFailCase> {};

// With limit 1 the failed write is the only attempt: ERR_FAIL and no frame. With limit 2 the
// second write gets through, meets the scripted Ok() and gives DONE with one frame.
TEST_P(SendCommandSendFails, AFailedSendUsesAnAttempt) {
    const SendFailCase &c = GetParam();
    VelRetry(c.limit);
    unit.Then(Ok());
    sim::FailNext(sim::Op::WriteFile);
    std::vector<char> answer(300, 'Z');
    EXPECT_EQ(VelSendCommand("RST", answer.data()), c.result);
    EXPECT_EQ(unit.frames, std::vector<HostFrame>(c.atUnit, Sent(SND_CMD_LAST, "RST")));
}

INSTANTIATE_TEST_SUITE_P(Limits, SendCommandSendFails,
                         ::testing::Values(SendFailCase{"LimitOne", 1, ERR_FAIL, 0},
                                           SendFailCase{"LimitTwo", 2, DONE, 1}),
                         CaseName<SendFailCase>);

// The broken answer announces 0x0040, that is 64 bytes, but only four follow. "EVENT?" has six
// bytes, so a second attempt that took its length from the pair the receiver had overwritten would
// send a different block.
TEST_F(ScriptedUnitTest, SendCommandResendsWithItsOwnLengthAfterAReceiveFailedInMidBlock) {
    // The second attempt is the point of the test, so the limit has to allow it.
    VelRetry(2);
    // The answer breaks off after its header announced 64 data bytes: the
    // receiver has written that length into the pair it was given.
    unit.Then(Bytes{kAck, kStx, 0x00, 0x40, RCV_DATA_LAST, 'a', 'b', 'c', 'd'});
    unit.Then(Reply(RCV_DATA_LAST, Text("whole")));
    std::vector<char> answer(300, 'Z');
    EXPECT_EQ(VelSendCommand("EVENT?", answer.data()), DONE);
    EXPECT_THAT(unit.frames,
                ElementsAre(Sent(SND_CMD_QUERY, "EVENT?"), Sent(SND_CMD_QUERY, "EVENT?")));
    // Equal only if the string ends right after the five new bytes, so nothing of the broken block
    // may follow them.
    EXPECT_EQ(std::string(answer.data()), "whole");
    // The broken block was refused, the whole one acknowledged.
    ASSERT_FALSE(unit.answers.empty());
    // Only the first and last replies of the host are fixed; how many it sends in between is left
    // open.
    EXPECT_EQ(unit.answers.front(), kNak);
    EXPECT_EQ(unit.answers.back(), kAck);
}

// ---- gathering an answer: VelSendCommandOver --------------------------------

constexpr std::int32_t kUntouched = -77;

struct GatherCase {
    const char *name;
    // Used in order, one for each block the host sends: the first answers the command, each later
    // one an SND_CMD_NEXT.
    std::vector<Bytes> replies;
    std::int32_t result;
    Bytes kept;          // the bytes at the front of the answer string
    bool nul;            // a NUL follows them
    // kUntouched in the rows where the function must leave the caller's variable alone, which are
    // those that do not end in DONE.
    std::int32_t length; // what the out length holds afterwards
    std::size_t nexts;   // SND_CMD_NEXT blocks sent
};

void PrintTo(const GatherCase &c, std::ostream *os) {
    *os << c.name;
}

// Checks the answer string: the kept bytes, a NUL after them if expected, and
// every byte after that as it was.
void ExpectAnswer(const std::vector<char> &answer, const Bytes &kept, bool nul) {
    // Guards the iterator arithmetic and the index below. In a helper function ASSERT_GE leaves
    // only the helper, so the calling test goes on with its other checks.
    ASSERT_GE(answer.size(), kept.size() + 1);
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + static_cast<long>(kept.size())), kept);
    // Without an expected NUL the byte must still be the fill, so the caller has to hand in a
    // buffer that was filled with 'Z' before the call.
    EXPECT_EQ(answer[kept.size()], nul ? '\0' : 'Z');
    // Starts one past the NUL position, which has just been checked.
    const std::vector<char> rest(answer.begin() + static_cast<long>(kept.size()) + 1, answer.end());
    EXPECT_THAT(rest, Each('Z')) << "bytes written past the answer";
}

// Frame 0 is the command itself, which is why the total is nexts + 1 and the loop starts at 1.
// Each later frame must be an SND_CMD_NEXT without data.
void ExpectNexts(const ScriptedUnit &unit, std::size_t nexts) {
    EXPECT_EQ(unit.CountOf(SND_CMD_NEXT), nexts);
    EXPECT_EQ(unit.frames.size(), nexts + 1);
    for (std::size_t i = 1; i < unit.frames.size(); ++i) {
        EXPECT_EQ(unit.frames[i], Sent(SND_CMD_NEXT)) << "frame " << i;
    }
}

class SendCommandOverGather : public ScriptedUnitTest,
                              public ::testing::WithParamInterface<GatherCase> {};

TEST_P(SendCommandOverGather, GathersEveryBlockIntoOneString) {
    const GatherCase &c = GetParam();
    for (const auto &r : c.replies) {
        unit.Then(r);
    }
    // VelSendCommandOver is told no capacity, so the buffer must hold the longest scripted answer,
    // here 612 bytes and a NUL. A longer new case may need a larger one.
    std::vector<char> answer(2000, 'Z');
    std::int32_t length = kUntouched;
    EXPECT_EQ(VelSendCommandOver("EVENT?", answer.data(), &length), c.result);
    ExpectAnswer(answer, c.kept, c.nul);
    EXPECT_EQ(length, c.length);
    ExpectNexts(unit, c.nexts);
}

// The out length stops at the first NUL, so the 612 expected of the three blocks together (256 +
// 256 + 100) holds only while these patterns contain no zero byte.
const Bytes kFull0 = Pattern(256, 0);
const Bytes kFull1 = Pattern(256, 1);
const Bytes kTail2 = Pattern(100, 2);

// Each block that does not end the answer costs one SND_CMD_NEXT, even an empty one: EmptyBlocks
// has three replies, two requests and one byte of data. In NulInside all five bytes are copied
// although the length is 2, so the length is no measure of how much was written.
INSTANTIATE_TEST_SUITE_P(
    Answers, SendCommandOverGather,
    ::testing::Values(
        GatherCase{"TwoBlocks",
                   {Reply(RCV_DATA_CONTINUE, Text("ab")), Reply(RCV_DATA_LAST, Text("cd"))},
                   DONE,
                   Text("abcd"),
                   true,
                   4,
                   1},
        GatherCase{"OkWithoutData", {Ok()}, DONE, {}, true, 0, 0},
        GatherCase{"OkWithData", {Reply(RCV_CMD_OK, Text("hi"))}, DONE, Text("hi"), true, 2, 0},
        // The out length counts up to the first NUL only.
        GatherCase{"NulInside",
                   {Reply(RCV_DATA_LAST, Bytes{'a', 'b', 0, 'c', 'd'})},
                   DONE,
                   Bytes{'a', 'b', 0, 'c', 'd'},
                   true,
                   2,
                   0},
        // Every type but the three that end it is a continuation.
        GatherCase{"OtherTypesContinue",
                   {Reply(RCV_DATA_CONTINUE, Text("ab")), Reply(RCV_STATUS, Text("cd")),
                    Reply(0x42, Text("ef")), Reply(RCV_DATA_LAST, Text("gh"))},
                   DONE,
                   Text("abcdefgh"),
                   true,
                   8,
                   3},
        GatherCase{
            "EmptyBlocks",
            {Reply(RCV_DATA_CONTINUE), Reply(RCV_DATA_CONTINUE, Text("a")), Reply(RCV_DATA_LAST)},
            DONE,
            Text("a"),
            true,
            1,
            2},
        GatherCase{"ThreeBlocks",
                   {Reply(RCV_DATA_CONTINUE, kFull0), Reply(RCV_DATA_CONTINUE, kFull1),
                    Reply(RCV_DATA_LAST, kTail2)},
                   DONE,
                   Concat(Concat(kFull0, kFull1), kTail2),
                   true,
                   612,
                   2},
        // The error block's own data are copied too; no NUL, no length.
        GatherCase{"ErrorAfterData",
                   {Reply(RCV_DATA_CONTINUE, Text("ab")), Error("12")},
                   12,
                   Text("ab12"),
                   false,
                   kUntouched,
                   1},
        GatherCase{"ErrorFirst", {Error("-5")}, -5, Text("-5"), false, kUntouched, 0},
        GatherCase{"LinkFailsAtSecondBlock",
                   {Reply(RCV_DATA_CONTINUE, Text("ab")), Lost()},
                   ERR_FAIL,
                   Text("ab"),
                   false,
                   kUntouched,
                   1}),
    CaseName<GatherCase>);

// The Ok() behind the lost answer would make a second attempt succeed, so ERR_FAIL with one frame
// shows that the limit of 3 set by VelRetry has no effect here.
TEST_F(ScriptedUnitTest, SendCommandOverMakesOneAttemptOnly) {
    VelRetry(3);
    unit.Then(Lost()).Then(Ok());
    std::vector<char> answer(300, 'Z');
    std::int32_t length = kUntouched;
    EXPECT_EQ(VelSendCommandOver("RST", answer.data(), &length), ERR_FAIL);
    EXPECT_EQ(unit.frames.size(), 1u);
    EXPECT_EQ(length, kUntouched);
}

TEST_F(ScriptedUnitTest, SendCommandOverFailsWhenTheNextRequestCannotBeSent) {
    unit.Then(Reply(RCV_DATA_CONTINUE, Text("ab")));
    // The command goes out; the SND_CMD_NEXT write fails.
    sim::FailNext(sim::Op::WriteFile, 1, 2); // skip the command and the ACK
    std::vector<char> answer(300, 'Z');
    std::int32_t length = kUntouched;
    EXPECT_EQ(VelSendCommandOver("EVENT?", answer.data(), &length), ERR_FAIL);
    // The request whose write failed never reached the unit, so only the command is counted.
    EXPECT_EQ(unit.frames.size(), 1u);
    EXPECT_EQ(length, kUntouched);
    // The block gathered before the failure stays in the buffer, but without a NUL, so a caller
    // must not read it as a string after ERR_FAIL.
    ExpectAnswer(answer, Text("ab"), false);
}

// ---- gathering within a capacity: VelSendCommandOverN -----------------------

struct RoomCase {
    const char *name;
    std::vector<Bytes> replies;
    // Includes the NUL, so a capacity of 5 holds four data bytes. It is handed over as given, zero
    // and negative values too.
    std::int32_t capacity;
    std::int32_t result;
    Bytes kept;
    bool nul;
    // Counts the bytes kept, not those the unit sent, and is also set with ERR_NO_ROOM. It stays
    // kUntouched when an error report ends the answer.
    std::int32_t length;
    std::size_t nexts;
};

void PrintTo(const RoomCase &c, std::ostream *os) {
    *os << c.name;
}

class SendCommandOverNRoom : public ScriptedUnitTest,
                             public ::testing::WithParamInterface<RoomCase> {};

TEST_P(SendCommandOverNRoom, NeverWritesPastTheCapacityAndReadsTheAnswerToItsEnd) {
    const RoomCase &c = GetParam();
    for (const auto &r : c.replies) {
        unit.Then(r);
    }
    // Far larger than any capacity in the table that is meant to cut an answer, so a write past
    // the capacity lands on 'Z' bytes and is seen by ExpectAnswer instead of damaging other
    // memory.
    std::vector<char> answer(2000, 'Z');
    std::int32_t length = kUntouched;
    EXPECT_EQ(VelSendCommandOverN("EVENT?", answer.data(), c.capacity, &length), c.result);
    ExpectAnswer(answer, c.kept, c.nul);
    EXPECT_EQ(length, c.length);
    ExpectNexts(unit, c.nexts);
    // Every answer block was taken and acknowledged, whether it fitted or not.
    EXPECT_EQ(unit.Unanswered(), 0u);
    // One ACK for each reply and no NAK: a block without room is dropped only after it was
    // received properly. Stopping early would leave the rest of the answer unread.
    EXPECT_EQ(unit.answers, Bytes(c.replies.size(), kAck));
}

// Two blocks of two bytes, so that small capacities cut the answer inside the first block, between
// the blocks and inside the second.
const std::vector<Bytes> kAbcd = {Reply(RCV_DATA_CONTINUE, Text("ab")),
                                  Reply(RCV_DATA_LAST, Text("cd"))};

// A positive capacity keeps up to capacity - 1 data bytes. With 300 that is 299: all 256 of the
// first block, 43 of the second, none of the third. INT32_MIN is there because subtracting 1 from
// it overflows a 32-bit integer. In ErrorBeyondRoom the unit's number 12 is returned although data
// were cut, so an error report takes precedence over ERR_NO_ROOM.
INSTANTIATE_TEST_SUITE_P(
    Capacities, SendCommandOverNRoom,
    ::testing::Values(RoomCase{"Roomy", kAbcd, 100, DONE, Text("abcd"), true, 4, 1},
                      RoomCase{"FitsExactly", kAbcd, 5, DONE, Text("abcd"), true, 4, 1},
                      RoomCase{"OneShort", kAbcd, 4, ERR_NO_ROOM, Text("abc"), true, 3, 1},
                      RoomCase{"SecondBlockDropped", kAbcd, 3, ERR_NO_ROOM, Text("ab"), true, 2, 1},
                      RoomCase{"FirstBlockCut", kAbcd, 2, ERR_NO_ROOM, Text("a"), true, 1, 1},
                      RoomCase{"RoomForTheNulOnly", kAbcd, 1, ERR_NO_ROOM, {}, true, 0, 1},
                      // No room at all: not even the NUL is written.
                      RoomCase{"CapacityZero", kAbcd, 0, ERR_NO_ROOM, {}, false, 0, 1},
                      RoomCase{"CapacityNegative", kAbcd, -1, ERR_NO_ROOM, {}, false, 0, 1},
                      RoomCase{
                          "CapacityMostNegative", kAbcd, INT32_MIN, ERR_NO_ROOM, {}, false, 0, 1},
                      RoomCase{"EmptyAnswerFits", {Ok()}, 1, DONE, {}, true, 0, 0},
                      RoomCase{"EmptyAnswerNoRoom", {Ok()}, 0, ERR_NO_ROOM, {}, false, 0, 0},
                      RoomCase{"ThreeBlocksInto300",
                               {Reply(RCV_DATA_CONTINUE, kFull0), Reply(RCV_DATA_CONTINUE, kFull1),
                                Reply(RCV_DATA_LAST, kTail2)},
                               300,
                               ERR_NO_ROOM,
                               Concat(kFull0, Bytes(kFull1.begin(), kFull1.begin() + 43)),
                               true,
                               299,
                               2},
                      // An error report ends it with its number; what fits is kept, with no
                      // NUL and no length, as with VelSendCommandOver.
                      RoomCase{"ErrorWithinRoom",
                               {Reply(RCV_DATA_CONTINUE, Text("ab")), Error("12")},
                               10,
                               12,
                               Text("ab12"),
                               false,
                               kUntouched,
                               1},
                      RoomCase{"ErrorBeyondRoom",
                               {Reply(RCV_DATA_CONTINUE, Text("abcdef")), Error("12")},
                               4,
                               12,
                               Text("abc"),
                               false,
                               kUntouched,
                               1}),
    CaseName<RoomCase>);

// Capacity 4 keeps "abc" and already drops the rest of the first block, yet the later link failure
// decides the result: ERR_FAIL, not ERR_NO_ROOM. The byte kept free for the NUL remains unwritten.
TEST_F(ScriptedUnitTest, SendCommandOverNFailsOnALinkFailureKeepingWhatFits) {
    unit.Then(Reply(RCV_DATA_CONTINUE, Text("abcdef"))).Then(Lost());
    std::vector<char> answer(300, 'Z');
    std::int32_t length = kUntouched;
    EXPECT_EQ(VelSendCommandOverN("EVENT?", answer.data(), 4, &length), ERR_FAIL);
    ExpectAnswer(answer, Text("abc"), false);
    EXPECT_EQ(length, kUntouched);
}

TEST_F(ScriptedUnitTest, SendCommandOverNPutsTheSameBytesOnTheWireAsSendCommandOver) {
    const std::vector<Bytes> replies = {Reply(RCV_DATA_CONTINUE, kFull0),
                                        Reply(RCV_DATA_CONTINUE, Text("mid")),
                                        Reply(RCV_DATA_LAST, Text("end"))};
    std::vector<char> answer(2000, 'Z');
    std::int32_t length = 0;
    for (const auto &r : replies) {
        unit.Then(r);
    }
    ASSERT_EQ(VelSendCommandOver("LIST?", answer.data(), &length), DONE);
    // Copied before the log is cleared. The comparison covers everything the host wrote,
    // acknowledgements included, not just the command frames.
    const Bytes over = sim::Written();
    // Without this the second reading would still contain the bytes of the first run.
    sim::ClearLog();
    for (const auto &r : replies) {
        unit.Then(r);
    }
    // Too small: the answer is still read to its end in the same way.
    EXPECT_EQ(VelSendCommandOverN("LIST?", answer.data(), 10, &length), ERR_NO_ROOM);
    EXPECT_EQ(sim::Written(), over);
    // Capacity 10 less the NUL leaves 9 bytes, all from the first block.
    EXPECT_EQ(length, 9);
}

// ---- VelReset ---------------------------------------------------------------

struct ResetCase {
    const char *name;
    std::vector<Bytes> replies;
    bool writeFails;
    std::int32_t result;
    // ReplyTimeout after the call: 300000 once the unit has accepted the command, whatever the
    // answer was, and kReplyMs if it never did.
    std::int32_t timeoutAfter;
    std::size_t sends;
};

void PrintTo(const ResetCase &c, std::ostream *os) {
    *os << c.name;
}

class Reset : public ScriptedUnitTest, public ::testing::WithParamInterface<ResetCase> {};

// The long timeout stays in force after VelReset returns, even with an error, so a caller that
// wants a shorter one for its next command has to set it again.
TEST_P(Reset, SendsRstOnceAndLeavesTheLongTimeoutOnceItWasDelivered) {
    const ResetCase &c = GetParam();
    VelRetry(3); // does not apply
    for (const auto &r : c.replies) {
        unit.Then(r);
    }
    if (c.writeFails) {
        sim::FailNext(sim::Op::WriteFile);
    }
    EXPECT_EQ(VelReset(), c.result);
    EXPECT_EQ(ReplyTimeout, c.timeoutAfter);
    // Zero sends compares with an empty vector, which covers the failed write.
    EXPECT_EQ(unit.frames, std::vector<HostFrame>(c.sends, Sent(SND_CMD_LAST, "RST")));
}

// An error report that reads 0 gives ERR_FAIL, so the 0 is not passed on as a result. A NAK makes
// the same block go out again, hence three frames in ThreeNaks; as none was accepted, the timeout
// remains kReplyMs.
INSTANTIATE_TEST_SUITE_P(
    Answers, Reset,
    ::testing::Values(
        ResetCase{"Ok", {Ok()}, false, DONE, 300000, 1},
        ResetCase{"Error", {Error("12")}, false, 12, 300000, 1},
        ResetCase{"ErrorReadingZero", {Error("0")}, false, ERR_FAIL, 300000, 1},
        ResetCase{"Data", {Reply(RCV_DATA_LAST, Text("x"))}, false, ERR_FAIL, 300000, 1},
        ResetCase{"Status", {Reply(RCV_STATUS, {1})}, false, ERR_FAIL, 300000, 1},
        // Delivered but never answered: one attempt only.
        ResetCase{"AnswerLost", {Lost(), Ok()}, false, ERR_FAIL, 300000, 1},
        ResetCase{"WriteFails", {Ok()}, true, ERR_FAIL, kReplyMs, 0},
        ResetCase{
            "ThreeNaks", {Bytes{kNak}, Bytes{kNak}, Bytes{kNak}}, false, ERR_FAIL, kReplyMs, 3}),
    CaseName<ResetCase>);

// The delay of 240000 ms lies below the 300000 ms that VelReset waits, so the answer is still in
// time.
TEST_F(ScriptedUnitTest, ResetWaitsForItsAnswerUnderTheLongTimeout) {
    // The ACK comes at once, the answer four minutes later: far beyond the
    // reply timeout the application had set.
    unit.responder = [](const HostFrame &, std::size_t) {
        sim::Deliver({kAck});
        sim::Deliver(Frame(RCV_CMD_OK, {}), 240000);
        // Empty because the responder has already delivered the ACK and the answer itself, each at
        // its own time.
        return Bytes{};
    };
    const std::uint64_t start = sim::Now();
    EXPECT_EQ(VelReset(), DONE);
    // Shows that the call really waited for the late block and did not return on the ACK alone.
    EXPECT_GE(sim::Now() - start, 240000u);
    EXPECT_THAT(unit.answers, ElementsAre(kAck));
}

// The counterpart of the test above: same command text and same timing, but sent through
// VelSendCommand, which leaves ReplyTimeout as it was set. The ACK arrives at once, so it is the
// wait for the answer that runs out.
TEST_F(ScriptedUnitTest, SendCommandWaitsUnderTheApplicationsTimeout) {
    // The same late answer is too late for an ordinary command.
    unit.responder = [](const HostFrame &, std::size_t) {
        sim::Deliver({kAck});
        sim::Deliver(Frame(RCV_CMD_OK, {}), 240000);
        return Bytes{};
    };
    std::vector<char> answer(300, 'Z');
    EXPECT_EQ(VelSendCommand("RST", answer.data()), ERR_FAIL);
    EXPECT_EQ(ReplyTimeout, kReplyMs);
}

} // namespace

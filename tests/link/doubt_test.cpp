// When the link cannot vouch that the unit took part in an exchange exactly
// once (LinkInDoubt), and the wait that lets a copy still on its way pass
// before the next frame (CopyMayFollow).
#include "link_support.h"

#include <gmock/gmock.h>

#include <deque>
#include <string>

using namespace linktest;

namespace {

std::int32_t Send(std::int32_t type, const Bytes &data) {
    const std::int32_t length = static_cast<std::int32_t>(data.size());
    return VelSendData(&type, &length, data.data());
}

std::int32_t Receive(GuardedBuffer &buffer) {
    std::int32_t type = -1;
    std::int32_t length = -1;
    return VelReceiveData(&type, &length, buffer.data());
}

const Bytes kRst = Text("RST");
const Bytes kData = Text("answer");
const Bytes kGood = Frame(RCV_DATA_LAST, kData);

Bytes WithWrongEtx(Bytes frame) {
    frame[frame.size() - 2] = 0x04;
    return frame;
}

Bytes WithWrongBcc(Bytes frame) {
    frame.back() ^= 0x01;
    return frame;
}

using DoubtTest = LinkTest;

// ---- the sender -------------------------------------------------------------

struct SendCase {
    const char *name;
    std::deque<Answer> answers;
    bool doubt;
};

void PrintTo(const SendCase &c, std::ostream *os) {
    *os << c.name;
}

class SenderDoubt : public LinkTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SenderDoubt, OnlyAFailedAnswerReadLeavesTheExchangeInDoubt) {
    const SendCase &c = GetParam();
    ScriptedUnit unit(c.answers);
    ASSERT_EQ(Send(SND_CMD_LAST, kRst), DONE);
    EXPECT_EQ(LinkInDoubt, c.doubt);
    EXPECT_EQ(CopyMayFollow, c.doubt);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SenderDoubt,
    ::testing::Values(SendCase{"Ack", {Answer::Ack}, false},
                      // The unit said it did not take the frame: a resend is safe.
                      SendCase{"NakThenAck", {Answer::Nak, Answer::Nak, Answer::Ack}, false},
                      SendCase{"StrayByte", {Answer::Stray41}, false},
                      // It may have taken the frame and lost only its ACK.
                      SendCase{"SilentThenAck", {Answer::Silent, Answer::Ack}, true},
                      SendCase{"FramingErrorThenAck", {Answer::Frame, Answer::Ack}, true},
                      SendCase{"OwnNak", {Answer::Silent, Answer::Silent}, true},
                      SendCase{"NakSilentAck", {Answer::Nak, Answer::Silent, Answer::Ack}, true}),
    [](const ::testing::TestParamInfo<SendCase> &info) { return std::string(info.param.name); });

TEST_F(DoubtTest, AFailedSendClearsTheDoubtOfTheOneBefore) {
    ScriptedUnit unit({Answer::Silent, Answer::Ack, Answer::Nak, Answer::Nak, Answer::Nak});
    ASSERT_EQ(Send(SND_CMD_LAST, kRst), DONE);
    ASSERT_TRUE(LinkInDoubt);
    EXPECT_EQ(Send(SND_CMD_LAST, kRst), ERR_SND_NAK3);
    EXPECT_FALSE(LinkInDoubt);
}

// ---- the receiver -----------------------------------------------------------

struct ReceiveCase {
    const char *name;
    Burst first;                 // what comes before any NAK
    std::deque<Burst> afterNaks; // what comes after each NAK
    std::size_t naks;
    bool doubt;
};

void PrintTo(const ReceiveCase &c, std::ostream *os) {
    *os << c.name;
}

class ReceiverDoubt : public LinkTest, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(ReceiverDoubt, ABlockAfterANakOnSilenceOrTwoBlindNaksIsInDoubt) {
    const ReceiveCase &c = GetParam();
    ResendingUnit unit(c.afterNaks);
    Send(c.first);
    GuardedBuffer buffer;
    ASSERT_EQ(Receive(buffer), DONE);
    EXPECT_EQ(unit.answers.size(), c.naks + 1);
    EXPECT_EQ(LinkInDoubt, c.doubt);
    EXPECT_EQ(CopyMayFollow, c.doubt);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, ReceiverDoubt,
    ::testing::Values(ReceiveCase{"Whole", {{kGood}}, {}, 0, false},
                      // The protocol's own recovery: a damaged block, NAK, the block again.
                      ReceiveCase{"WrongBccOnce", {{WithWrongBcc(kGood)}}, {{{kGood}}}, 1, false},
                      ReceiveCase{"WrongEtxOnce", {{WithWrongEtx(kGood)}}, {{{kGood}}}, 1, false},
                      ReceiveCase{"WrongBccTwice",
                                  {{WithWrongBcc(kGood)}},
                                  {{{WithWrongBcc(kGood)}}, {{kGood}}},
                                  2,
                                  false},
                      // Nothing within the reply timeout: a slow unit may send the block
                      // once more for that NAK.
                      ReceiveCase{"AfterSilence", {}, {{{kGood}}}, 1, true},
                      ReceiveCase{"LaterThanTheReplyTimeout", {{kGood, 150}}, {}, 1, true},
                      // Two NAKs without a whole frame read: the second may have answered
                      // the rest of a frame still arriving.
                      ReceiveCase{"WrongEtxTwice",
                                  {{WithWrongEtx(kGood)}},
                                  {{{WithWrongEtx(kGood)}}, {{kGood}}},
                                  2,
                                  true}),
    [](const ::testing::TestParamInfo<ReceiveCase> &info) { return std::string(info.param.name); });

// ---- letting a copy pass ----------------------------------------------------

TEST_F(DoubtTest, TheNextFrameWaitsUntilACopyStillOnItsWayHasPassed) {
    // The first frame's ACK is lost and the unit's answer comes twice: once
    // in time, once 150 ms after the next frame is due.
    ScriptedUnit unit({Answer::Silent, Answer::Ack, Answer::Ack});
    ASSERT_EQ(Send(SND_CMD_LAST, kRst), DONE);
    ASSERT_TRUE(CopyMayFollow);
    const std::uint64_t copyAt = sim::Now() + 150;
    sim::Deliver(Frame(RCV_CMD_OK, {}), 150);
    traces.clear();
    ASSERT_EQ(Send(SND_CMD_LAST, kRst), DONE);
    // The frame went out only after the line had been silent for the reply
    // timeout (100 ms here) plus 100 ms since the copy, and its answer was
    // the unit's ACK, not the copy's STX.
    ASSERT_EQ(unit.frames.size(), 3u);
    EXPECT_GE(WriteTimes().back(), copyAt + 200);
    EXPECT_THAT(traces, ::testing::Not(::testing::Contains(::testing::HasSubstr("NOT ACK/NAK"))));
    EXPECT_FALSE(CopyMayFollow);
    EXPECT_FALSE(LinkInDoubt);
}

TEST_F(DoubtTest, WithoutDoubtTheNextFrameGoesAtOnce) {
    ScriptedUnit unit({Answer::Ack, Answer::Ack});
    ASSERT_EQ(Send(SND_CMD_LAST, kRst), DONE);
    const std::uint64_t before = sim::Now();
    ASSERT_EQ(Send(SND_CMD_LAST, kRst), DONE);
    EXPECT_EQ(WriteTimes().back(), before);
}

TEST_F(DoubtTest, ClosingThePortForgetsACopyOnItsWay) {
    ScriptedUnit unit({Answer::Silent, Answer::Ack});
    ASSERT_EQ(Send(SND_CMD_LAST, kRst), DONE);
    ASSERT_TRUE(CopyMayFollow);
    VelClose();
    EXPECT_FALSE(CopyMayFollow);
}

} // namespace

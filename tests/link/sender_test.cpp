// The block sender: frames on the wire, the unit's answers and what each one
// leads to, resends and their bounds, the drain of a busy line, and the raw
// string writer.
#include "link_support.h"

#include <gmock/gmock.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <limits>
#include <string>
#include <vector>

using namespace linktest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

const std::string kYomenai01 = "YOMENAI TABUN TimeOut  (READ=0/1)";
const std::string kSaisou = "VelSendData()..ACK Error ga 'Saisou' de sukuwareruka?";
const std::string kOwnNak = "VelSendData()..ACK Error ga 'NAK' de sukuwareruka?";
const std::string kDrainSaisou = "karayomi End ... ACK Error ga 'Saisou' de sukuwareruka?";
const std::string kDrainNak = "karayomi End ... ACK Error ga 'NAK' de sukuwareruka?";

// One attempt: the purges, the frame, the check of line errors, the read
// timeout and the one-byte answer read with its own check.
std::string Attempt(std::size_t frameLength, std::int32_t timeout = 100) {
    return "PT PR W" + std::to_string(frameLength) + " C T" + std::to_string(timeout) + " R1 C";
}

// After a NAK: the listen for what follows it, under the quiet window (here
// the reply timeout of 100 ms, which bounds it).
std::string Listen(std::int32_t timeout = 100) {
    return " T" + std::to_string(timeout) + " R1 C";
}

std::int32_t Send(std::int32_t type, const Bytes &data) {
    const std::int32_t length = static_cast<std::int32_t>(data.size());
    return VelSendData(&type, &length,
                       data.empty() ? static_cast<const void *>(EmptyData)
                                    : static_cast<const void *>(data.data()));
}

const Bytes kRst = Text("RST");
const Bytes kRstFrame = {0x02, 0x00, 0x03, 0x01, 0x52, 0x53, 0x54, 0x03, 0x54};

using SenderTest = LinkTest;

// ---- frames on the wire ---------------------------------------------------

struct KnownFrame {
    const char *name;
    std::int32_t type;
    Bytes data;
    Bytes wire;
};

void PrintTo(const KnownFrame &c, std::ostream *os) {
    *os << c.name;
}

class SenderFrames : public LinkTest, public ::testing::WithParamInterface<KnownFrame> {};

TEST_P(SenderFrames, WritesTheFrameOnceAndTakesTheAck) {
    const KnownFrame &k = GetParam();
    ScriptedUnit unit({Answer::Ack});
    NakCount = 2; // left over from an earlier receive: every send starts afresh
    ASSERT_EQ(Send(k.type, k.data), DONE);
    EXPECT_THAT(sim::Writes(), ElementsAre(k.wire));
    EXPECT_EQ(Ops(), Attempt(k.wire.size())) << sim::DescribeLog();
    EXPECT_EQ(NakCount, 0);
    EXPECT_THAT(traces, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Wire, SenderFrames,
    ::testing::Values(
        KnownFrame{"EmptyNext", SND_CMD_NEXT, {}, {0x02, 0x00, 0x00, 0x04, 0x03, 0x07}},
        KnownFrame{"Rst", SND_CMD_LAST, Text("RST"), kRstFrame},
        KnownFrame{"EventQuery",
                   SND_CMD_QUERY,
                   Text("EVENT?"),
                   {0x02, 0x00, 0x06, 0x03, 0x45, 0x56, 0x45, 0x4E, 0x54, 0x3F, 0x03, 0x75}},
        // Only the low byte of the type value goes on the wire.
        KnownFrame{"TypeLowByte", 0x1204, Text("A"), Frame(0x04, Text("A"))},
        KnownFrame{"ControlBytesInData", SND_CMD_CONTINUE, Bytes{0x02, 0x03, 0x06, 0x15},
                   Frame(SND_CMD_CONTINUE, Bytes{0x02, 0x03, 0x06, 0x15})}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SenderTest, FullBlockOf256Bytes) {
    Bytes data(256);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(255 - i);
    }
    ScriptedUnit unit({Answer::Ack});
    ASSERT_EQ(Send(SND_CMD_CONTINUE, data), DONE);
    const auto writes = sim::Writes();
    ASSERT_EQ(writes.size(), 1u);
    const Bytes &frame = writes[0];
    ASSERT_EQ(frame.size(), 262u);
    EXPECT_EQ(frame[1], 0x01);
    EXPECT_EQ(frame[2], 0x00);
    EXPECT_EQ(frame, Frame(SND_CMD_CONTINUE, data));
    EXPECT_EQ(Ops(), Attempt(262));
}

// A length the frame cannot carry is refused before the port is touched.
class SenderRefusedLength : public LinkTest, public ::testing::WithParamInterface<std::int32_t> {};

TEST_P(SenderRefusedLength, RefusedWithMinusOneBeforeAnyCall) {
    Bytes data(1024, 0x5A);
    const std::int32_t type = SND_CMD_LAST;
    const std::int32_t length = GetParam();
    ScriptedUnit unit({Answer::Ack});
    EXPECT_EQ(VelSendData(&type, &length, data.data()), ERR_FAIL);
    EXPECT_THAT(sim::Log(), IsEmpty()) << sim::DescribeLog();
    EXPECT_THAT(traces, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Lengths, SenderRefusedLength,
                         ::testing::Values(-1, 257, 294, 295, 300, 0x10000,
                                           std::numeric_limits<std::int32_t>::max(),
                                           std::numeric_limits<std::int32_t>::min()));

// ---- the unit's answers ----------------------------------------------------

TEST_F(SenderTest, NakThenAckSendsTheSameFrameAgain) {
    ScriptedUnit unit({Answer::Nak, Answer::Ack});
    ASSERT_EQ(Send(SND_CMD_LAST, kRst), DONE);
    EXPECT_THAT(sim::Writes(), ElementsAre(kRstFrame, kRstFrame));
    // Before the resend the line is listened to: the silence says the NAK
    // was the unit's own.
    EXPECT_EQ(Ops(), Attempt(9) + Listen() + " " + Attempt(9));
    EXPECT_THAT(traces, ElementsAre("VelSendData() NAK RCV SAISOU=1", kYomenai01));
    // The sender counts the unit's NAKs on its own, not in the receiver's count.
    EXPECT_EQ(NakCount, 0);
}

// A NAK that is noise on the line (a stray byte before the unit's ACK): the
// unit took the frame, and its ACK comes right behind. Sending the frame again
// would have the unit act on it twice.
struct AfterNak {
    const char *name;
    Bytes follows; // what arrives 2 ms after the NAK
    std::size_t writes;
    bool doubt;
};

void PrintTo(const AfterNak &c, std::ostream *os) {
    *os << c.name;
}

class SenderAfterNak : public LinkTest, public ::testing::WithParamInterface<AfterNak> {};

TEST_P(SenderAfterNak, WhatFollowsTheNakDecidesTheResend) {
    const AfterNak &c = GetParam();
    int writes = 0;
    sim::SetPeer([&writes, &c](const std::uint8_t *, std::size_t) {
        if (++writes == 1) {
            sim::Deliver({NAK}, 1);
            if (!c.follows.empty()) {
                sim::Deliver(c.follows, 3);
            }
        } else {
            sim::Deliver({ACK}, 1);
        }
    });
    ASSERT_EQ(Send(SND_CMD_NEXT, {}), DONE);
    sim::SetPeer(nullptr);
    EXPECT_EQ(sim::Writes().size(), c.writes) << sim::DescribeLog();
    EXPECT_EQ(LinkInDoubt, c.doubt);
    EXPECT_EQ(CopyMayFollow, c.doubt);
}

INSTANTIATE_TEST_SUITE_P(Follows, SenderAfterNak,
                         ::testing::Values(AfterNak{"Silence", {}, 2, false},
                                           AfterNak{"Ack", {ACK}, 1, false},
                                           AfterNak{"SecondNak", {NAK}, 2, false},
                                           AfterNak{"BlockStart", {0x02, 0x00}, 1, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SenderTest, ThirdNakGivesUp) {
    ScriptedUnit unit({Answer::Nak, Answer::Nak, Answer::Nak, Answer::Ack});
    ASSERT_EQ(Send(SND_CMD_LAST, kRst), ERR_SND_NAK3);
    EXPECT_THAT(sim::Writes(), ElementsAre(kRstFrame, kRstFrame, kRstFrame));
    EXPECT_EQ(Ops(), Attempt(9) + Listen() + " " + Attempt(9) + Listen() + " " + Attempt(9));
    EXPECT_THAT(traces,
                ElementsAre("VelSendData() NAK RCV SAISOU=1", kYomenai01,
                            "VelSendData() NAK RCV SAISOU=2", kYomenai01, "VelSendData() NAK 3"));
}

// A silent unit: two attempts, each waiting the reply timeout plus the 1 ms of
// the byte asked, then the sender's own NAK, and the send counts as done.
class SenderSilentUnit : public LinkTest, public ::testing::WithParamInterface<std::int32_t> {};

TEST_P(SenderSilentUnit, TwoWaitsThenOwnNak) {
    const std::int32_t reply = GetParam();
    VelSetTimeOut(reply);
    ScriptedUnit unit({});
    const std::uint64_t t0 = sim::Now();
    ASSERT_EQ(Send(SND_CMD_QUERY, Text("EVENT?")), DONE);
    const std::uint64_t wait = static_cast<std::uint64_t>(reply) + 1;
    ASSERT_EQ(sim::Writes().size(), 3u);
    EXPECT_EQ(sim::Writes()[0], sim::Writes()[1]);
    EXPECT_EQ(sim::Writes()[2], Bytes{NAK});
    EXPECT_THAT(WriteTimes(), ElementsAre(t0, t0 + wait, t0 + 2 * wait));
    EXPECT_EQ(Ops(), Attempt(12, reply) + " " + Attempt(12, reply) + " W1 C");
    EXPECT_THAT(traces, ElementsAre(kYomenai01, kSaisou, kYomenai01, kOwnNak));
}

INSTANTIATE_TEST_SUITE_P(ReplyTimeouts, SenderSilentUnit, ::testing::Values(0, 100, 300000));

// The texts that name a failed answer to a file block or a last block.
struct TypeText {
    std::int32_t type;
    const char *text; // "" for none
};

// Shown by the constant's name; a value that is none is shown as a number.
void PrintTo(const TypeText &c, std::ostream *os) {
    switch (c.type) {
    case SND_CMD_CONTINUE:
        *os << "Continue";
        break;
    case SND_CMD_LAST:
        *os << "Last";
        break;
    case SND_CMD_QUERY:
        *os << "Query";
        break;
    case SND_CMD_NEXT:
        *os << "Next";
        break;
    default:
        *os << "Type" << c.type;
        break;
    }
}

class SenderTypeText : public LinkTest, public ::testing::WithParamInterface<TypeText> {};

TEST_P(SenderTypeText, NamedOnEachFailedAnswer) {
    const TypeText &p = GetParam();
    ScriptedUnit unit({});
    ASSERT_EQ(Send(p.type, kRst), DONE);
    if (*p.text == '\0') {
        EXPECT_THAT(traces, ElementsAre(kYomenai01, kSaisou, kYomenai01, kOwnNak));
    } else {
        EXPECT_THAT(traces, ElementsAre(kYomenai01, p.text, kSaisou, kYomenai01, p.text, kOwnNak));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Types, SenderTypeText,
    ::testing::Values(TypeText{SND_CMD_CONTINUE, "VelSendData() SND_CMD_CONTINUE ERROR"},
                      TypeText{SND_CMD_LAST, "VelSendData() SND_CMD_LAST ERROR"},
                      TypeText{SND_CMD_QUERY, ""}, TypeText{SND_CMD_NEXT, ""},
                      // The whole value is judged, not its low byte.
                      TypeText{0x100, ""}, TypeText{0x101, ""}));

TEST_F(SenderTest, TextOfTheTypeAlsoPrecedesTheDrain) {
    ScriptedUnit unit({Answer::Frame, Answer::Ack});
    ASSERT_EQ(Send(SND_CMD_CONTINUE, kRst), DONE);
    EXPECT_THAT(traces, ElementsAre("FRAME      (READ=1/1)", "VelSendData() SND_CMD_CONTINUE ERROR",
                                    kYomenai01, kDrainSaisou));
}

// An answer byte that is neither ACK nor NAK: traced, the rest of the input
// dropped, and the send taken as done.
struct Stray {
    std::uint8_t byte;
    const char *shown;
};

void PrintTo(const Stray &c, std::ostream *os) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", c.byte);
    *os << "Byte" << hex;
}

class SenderStrayAnswer : public LinkTest, public ::testing::WithParamInterface<Stray> {};

TEST_P(SenderStrayAnswer, TracedPurgedAndDone) {
    const Stray &p = GetParam();
    sim::SetPeer([&p](const std::uint8_t *, std::size_t) {
        sim::Deliver({p.byte, 0x06, 0x15, 0x41}, 1);
    });
    ASSERT_EQ(Send(SND_CMD_LAST, kRst), DONE);
    EXPECT_THAT(sim::Writes(), ElementsAre(kRstFrame));
    EXPECT_EQ(Ops(), Attempt(9) + " PR");
    EXPECT_EQ(sim::PendingInput(), 0u);
    EXPECT_THAT(traces, ElementsAre(std::string("VelSendData() NOT ACK/NAK DATA=") + p.shown));
    sim::SetPeer(nullptr);
}

INSTANTIATE_TEST_SUITE_P(StrayBytes, SenderStrayAnswer,
                         ::testing::Values(Stray{0x41, "41"}, Stray{0x80, "ffffff80"},
                                           Stray{0xFF, "ffffffff"}, Stray{0x00, "00"},
                                           Stray{0x02, "02"}, Stray{0x7F, "7f"}));

// ---- line errors on the answer and the drain --------------------------------

TEST_F(SenderTest, FramingErrorDrainsUntilSilentThenResends) {
    int writes = 0;
    sim::SetPeer([&writes](const std::uint8_t *, std::size_t) {
        if (++writes == 1) {
            sim::Deliver({ACK}, 1, platform::CE_FRAME);
            sim::Deliver({0x55}, 300); // the line is still busy for a while
            sim::Deliver({0x55}, 900);
        } else {
            sim::Deliver({ACK}, 1);
        }
    });
    ASSERT_EQ(Send(SND_CMD_QUERY, Text("EVENT?")), DONE);
    sim::SetPeer(nullptr);
    // Each drain read starts with a purge and waits 1000 ms (+1 for the byte);
    // the frame goes again only after 1001 ms of silence past the last byte.
    EXPECT_EQ(Ops(), Attempt(12) + " PR T1000 R1 C PR T1000 R1 C PR T1000 R1 C " + Attempt(12));
    EXPECT_THAT(WriteTimes(), ElementsAre(0u, 900u + 1001u));
    EXPECT_EQ(sim::Writes()[0], sim::Writes()[1]);
    EXPECT_THAT(traces, ElementsAre("FRAME      (READ=1/1)", kYomenai01, kDrainSaisou));
}

TEST_F(SenderTest, SecondFramingErrorEndsWithOwnNak) {
    ScriptedUnit unit({Answer::Frame, Answer::Frame, Answer::Ack});
    ASSERT_EQ(Send(SND_CMD_QUERY, Text("EVENT?")), DONE);
    EXPECT_EQ(unit.frames.size(), 2u);
    EXPECT_EQ(unit.ownNaks, 1);
    EXPECT_EQ(sim::Writes().back(), Bytes{NAK});
    EXPECT_EQ(Ops(), Attempt(12) + " PR T1000 R1 C " + Attempt(12) + " PR T1000 R1 C W1 C");
    EXPECT_THAT(WriteTimes(), ElementsAre(0u, 1002u, 2004u));
    EXPECT_THAT(traces, ElementsAre("FRAME      (READ=1/1)", kYomenai01, kDrainSaisou,
                                    "FRAME      (READ=1/1)", kYomenai01, kDrainNak));
}

TEST_F(SenderTest, NakTimeoutNakTimeoutIsFourWritesThenOwnNak) {
    ScriptedUnit unit({Answer::Nak, Answer::Silent, Answer::Nak, Answer::Silent, Answer::Ack});
    ASSERT_EQ(Send(SND_CMD_LAST, kRst), DONE);
    EXPECT_THAT(sim::Writes(), ElementsAre(kRstFrame, kRstFrame, kRstFrame, kRstFrame, Bytes{NAK}));
    EXPECT_EQ(Ops(), Attempt(9) + Listen() + " " + Attempt(9) + " " + Attempt(9) + Listen() + " " +
                         Attempt(9) + " W1 C");
    EXPECT_THAT(traces, ElementsAre("VelSendData() NAK RCV SAISOU=1", kYomenai01, kYomenai01,
                                    "VelSendData() SND_CMD_LAST ERROR", kSaisou,
                                    "VelSendData() NAK RCV SAISOU=2", kYomenai01, kYomenai01,
                                    "VelSendData() SND_CMD_LAST ERROR", kOwnNak));
}

// A babbling line: after the framing error the unit keeps sending a byte
// every 500 ms for a minute. The drain stops after its limit of continuous
// traffic and goes on as if the line had fallen silent.
class SenderBabblingLine : public LinkTest, public ::testing::WithParamInterface<Answer> {};

TEST_P(SenderBabblingLine, DrainIsBounded) {
    const Answer second = GetParam();
    int writes = 0;
    sim::SetPeer([&writes, second](const std::uint8_t *d, std::size_t n) {
        if (n == 1 && d[0] == NAK) {
            return;
        }
        ++writes;
        if (writes == 1) {
            sim::Deliver({ACK}, 1, platform::CE_FRAME);
            sim::DeliverPaced(Bytes(120, 0x55), 500, 500);
        } else if (second == Answer::Ack) {
            sim::Deliver({ACK}, 1);
        } else {
            sim::Deliver({ACK}, 1, platform::CE_FRAME);
        }
    });
    sim::SetCallBudget(100000);
    ASSERT_EQ(Send(SND_CMD_QUERY, Text("EVENT?")), DONE);
    sim::SetPeer(nullptr);
    const std::uint64_t limit = VEL_DRAIN_LIMIT_MS;
    const auto times = WriteTimes();
    ASSERT_GE(times.size(), 2u);
    // The frame goes again once the drain has run for its limit (it starts
    // when the damaged answer came in, at 1 ms), not after the minute.
    EXPECT_GE(times[1], 1 + limit);
    EXPECT_LE(times[1], 1 + limit + 1001);
    EXPECT_EQ(CountOf(traces, kDrainSaisou), 1u);
    if (second == Answer::Ack) {
        EXPECT_EQ(times.size(), 2u);
        EXPECT_LE(sim::Now(), limit + 3000);
    } else {
        ASSERT_EQ(times.size(), 3u);
        EXPECT_EQ(sim::Writes()[2], Bytes{NAK});
        EXPECT_EQ(CountOf(traces, kDrainNak), 1u);
        EXPECT_LE(sim::Now(), 2 * limit + 3000);
    }
    for (const auto &c : sim::Calls(sim::Op::SetCommTimeouts)) {
        EXPECT_TRUE(c.timeouts.ReadTotalTimeoutConstant == 100 ||
                    c.timeouts.ReadTotalTimeoutConstant == 1000);
    }
}

INSTANTIATE_TEST_SUITE_P(SecondAnswer, SenderBabblingLine,
                         ::testing::Values(Answer::Ack, Answer::Frame));

// ---- what each answer sequence leads to -------------------------------------

struct Script {
    const char *name;
    std::deque<Answer> answers;
    std::int32_t result;
    std::size_t frames;      // times the frame was written
    int ownNaks;             // the sender's own NAK at the end
    std::size_t drains;      // drain episodes (each one read of 1000 ms here)
    int overruns;            // growth of the over-run count
    std::size_t listens = 0; // reads after a NAK that the frame went again after
};

void PrintTo(const Script &c, std::ostream *os) {
    *os << c.name;
}

class SenderScripts : public LinkTest, public ::testing::WithParamInterface<Script> {};

TEST_P(SenderScripts, ResultWritesAndOwnNak) {
    const Script &s = GetParam();
    ScriptedUnit unit(s.answers);
    const std::int32_t overRunsBefore = OverRunCount;
    ASSERT_EQ(Send(SND_CMD_QUERY, Text("EVENT?")), s.result) << sim::DescribeLog();
    EXPECT_EQ(unit.frames.size(), s.frames);
    for (const auto &f : unit.frames) {
        EXPECT_EQ(f, unit.frames[0]);
    }
    EXPECT_EQ(unit.ownNaks, s.ownNaks);
    if (s.ownNaks > 0) {
        EXPECT_EQ(sim::Writes().back(), Bytes{NAK});
    }
    EXPECT_EQ(sim::Calls(sim::Op::ReadFile).size(), s.frames + s.drains + s.listens);
    std::size_t drainTimeouts = 0;
    for (const auto &c : sim::Calls(sim::Op::SetCommTimeouts)) {
        drainTimeouts += c.timeouts.ReadTotalTimeoutConstant == 1000 ? 1 : 0;
    }
    EXPECT_EQ(drainTimeouts, s.drains);
    EXPECT_EQ(OverRunCount - overRunsBefore, s.overruns);
}

using A = Answer;
INSTANTIATE_TEST_SUITE_P(
    Answers, SenderScripts,
    ::testing::Values(
        Script{"Ack", {A::Ack}, DONE, 1, 0, 0, 0},
        Script{"NakAck", {A::Nak, A::Ack}, DONE, 2, 0, 0, 0, 1},
        Script{"NakNakAck", {A::Nak, A::Nak, A::Ack}, DONE, 3, 0, 0, 0, 2},
        Script{"NakNakNak", {A::Nak, A::Nak, A::Nak}, ERR_SND_NAK3, 3, 0, 0, 0, 2},
        Script{"SilentAck", {A::Silent, A::Ack}, DONE, 2, 0, 0, 0},
        Script{"SilentSilent", {A::Silent, A::Silent, A::Ack}, DONE, 2, 1, 0, 0},
        Script{"FrameAck", {A::Frame, A::Ack}, DONE, 2, 0, 1, 0},
        Script{"FrameSilent", {A::Frame, A::Silent, A::Ack}, DONE, 2, 1, 1, 0},
        Script{"SilentFrame", {A::Silent, A::Frame, A::Ack}, DONE, 2, 1, 1, 0},
        Script{"OverrunAck", {A::Overrun, A::Ack}, DONE, 2, 0, 1, 1},
        Script{"ParityParity", {A::Parity, A::Parity, A::Ack}, DONE, 2, 1, 2, 0},
        // A break (or any mix of flags) and a failed read are timeouts: no drain.
        Script{"BreakBreak", {A::Break, A::Break, A::Ack}, DONE, 2, 1, 0, 0},
        Script{"ReadFailAck", {A::ReadFail, A::Ack}, DONE, 2, 0, 0, 0},
        Script{"ReadFailSilent", {A::ReadFail, A::Silent, A::Ack}, DONE, 2, 1, 0, 0},
        Script{"NakSilentNakSilent",
               {A::Nak, A::Silent, A::Nak, A::Silent, A::Ack},
               DONE,
               4,
               1,
               0,
               0,
               2},
        Script{"NakSilentNakAck", {A::Nak, A::Silent, A::Nak, A::Ack}, DONE, 4, 0, 0, 0, 2},
        Script{"SilentNakNakNak", {A::Silent, A::Nak, A::Nak, A::Nak}, ERR_SND_NAK3, 4, 0, 0, 0, 2},
        Script{"NakFrameNakNak", {A::Nak, A::Frame, A::Nak, A::Nak}, ERR_SND_NAK3, 4, 0, 1, 0, 2},
        Script{"NakStray", {A::Nak, A::Stray41}, DONE, 2, 0, 0, 0, 1},
        Script{"SilentStray", {A::Silent, A::Stray41}, DONE, 2, 0, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Every script of five answers: the frame is written at most four times, the
// result is -26 exactly when the unit's third NAK came before a second failed
// answer read, and the sender's own NAK ends a call only on that second failure.
TEST_F(SenderTest, EveryAnswerSequenceIsBounded) {
    const Answer alphabet[] = {A::Ack, A::Nak, A::Silent, A::Frame, A::Stray41};
    const VelPortSettings settings{0, 0, 0, 0, 0};
    int scripts = 0;
    for (int code = 0; code < 5 * 5 * 5 * 5 * 5; ++code) {
        std::deque<Answer> script;
        for (int k = 0, c = code; k < 5; ++k, c /= 5) {
            script.push_back(alphabet[c % 5]);
        }
        // The expected outcome, from the counting rules alone.
        std::int32_t result = DONE;
        std::size_t frames = 0;
        int naks = 0, failures = 0, ownNaks = 0;
        for (const Answer a : script) {
            ++frames;
            if (a == A::Nak) {
                if (++naks == 3) {
                    result = ERR_SND_NAK3;
                    break;
                }
            } else if (a == A::Silent || a == A::Frame) {
                if (++failures == 2) {
                    ownNaks = 1;
                    break;
                }
            } else {
                break;
            }
        }
        VelClose();
        sim::Reset();
        ASSERT_EQ(VelOpen(&settings), DONE);
        sim::ClearLog();
        sim::SetCallBudget(10000);
        ScriptedUnit unit(script);
        SCOPED_TRACE("script " + std::to_string(code));
        ASSERT_EQ(Send(SND_CMD_LAST, kRst), result);
        ASSERT_LE(unit.frames.size(), 4u);
        ASSERT_EQ(unit.frames.size(), frames);
        ASSERT_EQ(unit.ownNaks, ownNaks);
        for (const auto &f : unit.frames) {
            ASSERT_EQ(f, kRstFrame);
        }
        ++scripts;
    }
    EXPECT_EQ(scripts, 3125);
}

// ---- failed writes -------------------------------------------------------------

TEST_F(SenderTest, FailedWriteEndsAtOnceWithoutReading) {
    ScriptedUnit unit({Answer::Ack});
    sim::FailNext(sim::Op::WriteFile);
    ASSERT_EQ(Send(SND_CMD_LAST, kRst), ERR_WRITE);
    EXPECT_EQ(Ops(), "PT PR W9! C PT");
    EXPECT_THAT(traces, ElementsAre("VelSendData() WriteFile Error"));
}

TEST_F(SenderTest, FailedResendEndsAtOnce) {
    ScriptedUnit unit({Answer::Nak, Answer::Ack});
    sim::FailNext(sim::Op::WriteFile, 1, 1);
    ASSERT_EQ(Send(SND_CMD_LAST, kRst), ERR_WRITE);
    EXPECT_EQ(Ops(), Attempt(9) + Listen() + " PT PR W9! C PT");
}

TEST_F(SenderTest, PortNotOpenFailsTheWriteAndReadsNothing) {
    VelClose();
    sim::ClearLog();
    ASSERT_EQ(Send(SND_CMD_LAST, kRst), ERR_WRITE);
    EXPECT_EQ(Ops(), "PT! PR! W9! C! PT!");
    EXPECT_THAT(traces, ElementsAre("VelSendData() WriteFile Error"));
}

// ---- raw strings -----------------------------------------------------------------

TEST_F(SenderTest, SendStringWritesTheBytesAsTheyAre) {
    const Bytes abc = {0x41, 0x42, 0x43};
    const std::int32_t n = 3;
    sim::SetPeer([](const std::uint8_t *, std::size_t) { sim::Deliver({ACK}, 0); });
    ASSERT_EQ(VelSendString(&n, abc.data()), DONE);
    sim::SetPeer(nullptr);
    EXPECT_THAT(sim::Writes(), ElementsAre(abc));
    EXPECT_EQ(Ops(), "PT PR W3 C");
    EXPECT_THAT(traces, IsEmpty());
    // Whatever the unit answers is left for the next read or purge.
    EXPECT_EQ(sim::PendingInput(), 1u);
}

TEST_F(SenderTest, SendStringFailedWrite) {
    const std::int32_t n = 3;
    sim::FailNext(sim::Op::WriteFile);
    ASSERT_EQ(VelSendString(&n, "ABC"), ERR_WRITE);
    EXPECT_EQ(Ops(), "PT PR W3! C PT");
    EXPECT_THAT(traces, ElementsAre("VelSendData() WriteFile Error"));
}

TEST_F(SenderTest, SendStringRefusesANegativeCount) {
    for (const std::int32_t n : {-1, -300, std::numeric_limits<std::int32_t>::min()}) {
        EXPECT_EQ(VelSendString(&n, "ABC"), ERR_FAIL) << n;
    }
    EXPECT_THAT(sim::Log(), IsEmpty()) << sim::DescribeLog();
    EXPECT_THAT(traces, IsEmpty());
}

} // namespace

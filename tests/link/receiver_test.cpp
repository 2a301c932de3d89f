// The block receiver: what it reads and in which pieces, where the block ends
// up in the caller's buffer, how each damaged or missing block is answered,
// how the call ends, and the bounds of the hunt for STX.
#include "link_support.h"

#include <gmock/gmock.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <random>
#include <string>
#include <vector>

using namespace linktest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

using platform::CE_BREAK;
using platform::CE_FRAME;
using platform::CE_OVERRUN;
using platform::CE_RXPARITY;

const Bytes kData = {0x11, 0x22, 0x33};
const Bytes kGood = Frame(RCV_DATA_LAST, kData);
const std::string kYomenai01 = "YOMENAI TABUN TimeOut  (READ=0/1)";
const std::string kStxTimeout = "STX ret is TIMEOUT";
const std::string kWaitErr = " WaitErr Send NAK";

Bytes WithBadBcc(Bytes f) {
    f.back() ^= 0xFF;
    return f;
}

Bytes WithBadEtx(Bytes f) {
    f[f.size() - 2] = 0x04;
    return f;
}

// The calls of a block taken cleanly: the read timeout set once at the STX
// wait, then STX, LEN+type in one read, the data in one read, ETX, BCC, ACK.
std::string CleanOps(std::size_t len, std::int32_t timeout = 100) {
    std::string s = "T" + std::to_string(timeout) + " R1 C R3 C ";
    if (len > 0) {
        s += "R" + std::to_string(len) + " C ";
    }
    return s + "R1 C R1 C W1 C";
}

// One NAK after an unanswered STX wait.
std::string SilentOps(std::int32_t timeout = 100) {
    return "T" + std::to_string(timeout) + " R1 C PR W1 C";
}

struct Received {
    std::int32_t result = 1;
    std::int32_t type = -999;
    std::int32_t length = -999;
    GuardedBuffer buf;
};

void Receive(Received &r) {
    r.result = VelReceiveData(&r.type, &r.length, r.buf.data());
}

Bytes Front(const GuardedBuffer &b, std::size_t n) {
    Bytes out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(b[i]);
    }
    return out;
}

// The token just before each WriteFile in the call log.
std::vector<std::string> BeforeEachWrite() {
    std::vector<std::string> out;
    std::string last;
    for (const auto &c : sim::Log()) {
        const std::string t = Token(c);
        if (t.empty()) {
            continue;
        }
        if (c.op == sim::Op::WriteFile) {
            out.push_back(last);
        }
        last = t;
    }
    return out;
}

using ReceiverTest = LinkTest;

// ---- clean blocks ----------------------------------------------------------

struct CleanBlock {
    std::size_t len;
    std::uint8_t typeByte;
    std::int32_t type; // as the receiver hands it out: the byte widened with its sign
};

void PrintTo(const CleanBlock &c, std::ostream *os) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", c.typeByte);
    *os << "Len" << c.len << "Type" << hex;
}

class ReceiverCleanBlock : public LinkTest, public ::testing::WithParamInterface<CleanBlock> {};

TEST_P(ReceiverCleanBlock, DataAtTheFrontFollowedByFourZeros) {
    const CleanBlock &p = GetParam();
    Bytes data(p.len);
    std::mt19937 rng(static_cast<unsigned>(p.len));
    for (auto &b : data) {
        b = static_cast<std::uint8_t>(rng());
    }
    ResendingUnit unit({});
    sim::Deliver(Frame(p.typeByte, data));
    NakCount = 2;
    Received r;
    Receive(r);
    ASSERT_EQ(r.result, DONE) << sim::DescribeLog();
    EXPECT_EQ(r.type, p.type);
    EXPECT_EQ(r.length, static_cast<std::int32_t>(p.len));
    EXPECT_EQ(Front(r.buf, p.len), data);
    for (std::size_t i = p.len; i < p.len + 4; ++i) {
        EXPECT_EQ(r.buf[i], 0) << "position " << i;
    }
    // Nothing past the four zeros, nothing outside the 260 bytes.
    for (std::size_t i = p.len + 4; i < GuardedBuffer::kSize; ++i) {
        ASSERT_TRUE(r.buf.Untouched(i)) << "position " << i;
    }
    EXPECT_TRUE(r.buf.FrontGuardIntact());
    EXPECT_TRUE(r.buf.BackGuardIntact());
    EXPECT_EQ(Ops(), CleanOps(p.len));
    EXPECT_EQ(unit.answers, Bytes{ACK});
    EXPECT_EQ(NakCount, 0);
    EXPECT_THAT(traces, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Lengths, ReceiverCleanBlock,
                         ::testing::Values(CleanBlock{0, RCV_CMD_OK, RCV_CMD_OK},
                                           CleanBlock{1, RCV_DATA_LAST, RCV_DATA_LAST},
                                           CleanBlock{3, RCV_CMD_ERROR, RCV_CMD_ERROR},
                                           CleanBlock{100, RCV_DATA_CONTINUE, RCV_DATA_CONTINUE},
                                           CleanBlock{255, RCV_STATUS, RCV_STATUS},
                                           CleanBlock{256, RCV_DATA_CONTINUE, RCV_DATA_CONTINUE},
                                           CleanBlock{5, 0x80, -128}, CleanBlock{5, 0xFF, -1},
                                           CleanBlock{256, 0x7F, 127}));

TEST_F(ReceiverTest, ControlBytesInTheDataAreCarriedAsTheyAre) {
    const Bytes data = {0x02, 0x03, 0x06, 0x15, 0x02, 0x02, 0x03, 0x03, 0x15, 0x06};
    ResendingUnit unit({});
    sim::Deliver(Frame(RCV_DATA_LAST, data));
    Received r;
    Receive(r);
    ASSERT_EQ(r.result, DONE);
    EXPECT_EQ(r.length, 10);
    EXPECT_EQ(Front(r.buf, 10), data);
    EXPECT_EQ(unit.answers, Bytes{ACK});
    EXPECT_EQ(Ops(), CleanOps(10));
}

// Bytes other than STX are dropped one at a time, each with a fresh wait;
// here each comes just inside the reply timeout, so none of them times out.
TEST_F(ReceiverTest, GarbageBeforeStxIsDroppedWithoutNak) {
    const Bytes garbage = {0x41, 0x00, 0xFF, 0x03, 0x15, 0x06};
    ResendingUnit unit({});
    sim::DeliverPaced(garbage, 0, 99);
    sim::Deliver(kGood, 99 * garbage.size());
    Received r;
    Receive(r);
    ASSERT_EQ(r.result, DONE);
    EXPECT_EQ(Front(r.buf, 3), kData);
    std::string expected;
    for (std::size_t i = 0; i < garbage.size(); ++i) {
        expected += "T100 R1 C ";
    }
    EXPECT_EQ(Ops(), expected + CleanOps(3));
    EXPECT_EQ(unit.answers, Bytes{ACK});
    EXPECT_EQ(NakCount, 0);
    EXPECT_THAT(traces, IsEmpty());
}

// ---- refused lengths --------------------------------------------------------

struct RefusedLen {
    std::uint8_t hi, lo;
    const char *shown;
    std::int32_t value;
};

void PrintTo(const RefusedLen &c, std::ostream *os) {
    *os << "Len" << c.value;
}

class ReceiverRefusedLength : public LinkTest, public ::testing::WithParamInterface<RefusedLen> {};

TEST_P(ReceiverRefusedLength, TracedPurgedAndNakedAndTheLengthStays) {
    const RefusedLen &p = GetParam();
    ResendingUnit unit({}); // the unit falls silent after the bad header
    sim::Deliver({0x02, p.hi, p.lo, RCV_DATA_LAST, 0x11, 0x22, 0x33, 0x44, 0x03, 0x00});
    Received r;
    Receive(r);
    ASSERT_EQ(r.result, ERR_RCV_NAK3);
    EXPECT_EQ(r.length, p.value);
    EXPECT_EQ(r.type, -999); // a refused header stores no type
    EXPECT_LE(r.buf.HighestWritten(), 2);
    // The rest of the refused frame is purged before the NAK: the next wait
    // for STX finds nothing.
    EXPECT_EQ(Ops(), "T100 R1 C R3 C PR W1 C " + SilentOps() + " " + SilentOps());
    EXPECT_THAT(traces, ElementsAre(" LEN datalength ->", p.shown, kWaitErr, kYomenai01,
                                    kStxTimeout, kWaitErr, kYomenai01, kStxTimeout, kWaitErr));
    EXPECT_EQ(unit.answers, (Bytes{NAK, NAK, NAK}));
}

INSTANTIATE_TEST_SUITE_P(Headers, ReceiverRefusedLength,
                         ::testing::Values(RefusedLen{0x01, 0x01, "257", 257},
                                           RefusedLen{0x02, 0x00, "512", 512},
                                           RefusedLen{0x80, 0x00, "32768", 32768},
                                           RefusedLen{0xFF, 0xFF, "65535", 65535}));

TEST_F(ReceiverTest, RefusedLengthThenTheBlockAgain) {
    ResendingUnit unit({{{kGood}}});
    sim::Deliver({0x02, 0x01, 0x01, RCV_DATA_LAST, 0x11});
    Received r;
    Receive(r);
    ASSERT_EQ(r.result, DONE);
    EXPECT_EQ(r.length, 3);
    EXPECT_EQ(r.type, RCV_DATA_LAST);
    EXPECT_EQ(Front(r.buf, 7), (Bytes{0x11, 0x22, 0x33, 0, 0, 0, 0}));
    EXPECT_EQ(NakCount, 1);
    EXPECT_EQ(unit.answers, (Bytes{NAK, ACK}));
}

// ---- damaged blocks, each answered with NAK ------------------------------------

TEST_F(ReceiverTest, WrongCheckTwiceThenRight) {
    ResendingUnit unit({{{WithBadBcc(kGood)}}, {{kGood}}});
    sim::Deliver(WithBadBcc(kGood));
    Received r;
    Receive(r);
    ASSERT_EQ(r.result, DONE);
    EXPECT_EQ(NakCount, 2);
    EXPECT_EQ(Front(r.buf, 7), (Bytes{0x11, 0x22, 0x33, 0, 0, 0, 0}));
    EXPECT_EQ(unit.answers, (Bytes{NAK, NAK, ACK}));
    EXPECT_THAT(traces, ElementsAre(" BCC bcc isn't match", " BCC bcc isn't match"));
    // A wrong check character is answered without discarding the input.
    EXPECT_THAT(sim::Calls(sim::Op::PurgeComm), IsEmpty());
    EXPECT_EQ(Ops(), CleanOps(3) + " " + CleanOps(3) + " " + CleanOps(3));
}

// What is queued behind a block with a wrong check character survives (no
// purge); what is queued behind a wrong ETX is discarded.
TEST_F(ReceiverTest, BlockQueuedBehindAWrongCheckIsTaken) {
    const Bytes second = Frame(RCV_DATA_LAST, {0x44, 0x55});
    ResendingUnit unit({});
    sim::Deliver(Concat(WithBadBcc(kGood), second));
    Received r;
    Receive(r);
    ASSERT_EQ(r.result, DONE);
    EXPECT_EQ(r.length, 2);
    EXPECT_EQ(Front(r.buf, 2), (Bytes{0x44, 0x55}));
    EXPECT_EQ(unit.answers, (Bytes{NAK, ACK}));
}

TEST_F(ReceiverTest, BlockQueuedBehindAWrongEtxIsDiscarded) {
    const Bytes second = Frame(RCV_DATA_LAST, {0x44, 0x55});
    const Bytes third = Frame(RCV_DATA_LAST, {0x66});
    ResendingUnit unit({{{third}}});
    sim::Deliver(Concat(WithBadEtx(kGood), second));
    Received r;
    Receive(r);
    ASSERT_EQ(r.result, DONE);
    EXPECT_EQ(r.length, 1);
    EXPECT_EQ(r.buf[0], 0x66);
    EXPECT_EQ(unit.answers, (Bytes{NAK, ACK}));
    EXPECT_EQ(BeforeEachWrite(), (std::vector<std::string>{"PR", "C"}));
}

// Each kind of bad block, sent three times: three NAKs, and the call ends
// with -17 right after the third, without reading again.
struct BadBlock {
    const char *name;
    Burst burst;
    std::vector<std::string> texts; // the texts of one bad block, in order
    bool purged;                    // the input is discarded before the NAK
    int overruns;                   // over-runs counted per bad block
};

void PrintTo(const BadBlock &c, std::ostream *os) {
    *os << c.name;
}

class ReceiverBadBlock : public LinkTest, public ::testing::WithParamInterface<BadBlock> {};

TEST_P(ReceiverBadBlock, ThreeNaksThenGivesUp) {
    const BadBlock &p = GetParam();
    ResendingUnit unit({p.burst, p.burst, p.burst});
    Send(p.burst);
    const std::int32_t overRunsBefore = OverRunCount;
    Received r;
    Receive(r);
    ASSERT_EQ(r.result, ERR_RCV_NAK3) << sim::DescribeLog();
    EXPECT_EQ(NakCount, 3);
    EXPECT_EQ(unit.answers, (Bytes{NAK, NAK, NAK}));
    const std::string before = p.purged ? "PR" : "C";
    EXPECT_EQ(BeforeEachWrite(), (std::vector<std::string>{before, before, before}));
    // The last calls are the third NAK and its check: nothing is read after it.
    const std::string ops = Ops();
    ASSERT_GE(ops.size(), 4u);
    EXPECT_EQ(ops.substr(ops.size() - 4), "W1 C") << ops;
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i) {
        expected.insert(expected.end(), p.texts.begin(), p.texts.end());
    }
    EXPECT_THAT(traces, ElementsAreArray(expected));
    EXPECT_EQ(OverRunCount - overRunsBefore, 3 * p.overruns);
    EXPECT_TRUE(r.buf.BackGuardIntact());
}

// Builds a burst: the clean part now, the damaged part (flags on its bytes) 1 ms later.
Burst Damaged(const Bytes &clean, const Bytes &flagged, platform::DWORD flags) {
    Burst b;
    if (!clean.empty()) {
        b.push_back({clean, 0, 0});
    }
    b.push_back({flagged, 1, flags});
    return b;
}

const Bytes kHeader(kGood.begin(), kGood.begin() + 4);      // STX LEN LEN type
const Bytes kThroughData(kGood.begin(), kGood.begin() + 7); // ... data
const Bytes kThroughEtx(kGood.begin(), kGood.end() - 1);    // ... ETX
const Bytes kAfterStx(kGood.begin() + 1, kGood.end());      // LEN ... BCC
const Bytes kAfterHeader(kGood.begin() + 4, kGood.end());   // data ETX BCC
const Bytes kAfterData(kGood.begin() + 7, kGood.end());     // ETX BCC
const Bytes kLastByte(kGood.end() - 1, kGood.end());        // BCC

INSTANTIATE_TEST_SUITE_P(
    Kinds, ReceiverBadBlock,
    ::testing::Values(
        BadBlock{"WrongBcc", {{WithBadBcc(kGood)}}, {" BCC bcc isn't match"}, false, 0},
        BadBlock{"WrongEtx", {{WithBadEtx(kGood)}}, {" ETX data isn't ETX", kWaitErr}, true, 0},
        BadBlock{"LengthTooLarge",
                 {{{0x02, 0x01, 0x01, 0x07, 0x11, 0x22}}},
                 {" LEN datalength ->", "257", kWaitErr},
                 true,
                 0},
        BadBlock{"Silent", {}, {kYomenai01, kStxTimeout, kWaitErr}, true, 0},
        BadBlock{"OnlyStx",
                 {{{0x02}}},
                 {"YOMENAI TABUN TimeOut  (READ=0/3)", "LEN ret is TIMEOUT", kWaitErr},
                 true,
                 0},
        BadBlock{"DataCutShort",
                 {{{0x02, 0x00, 0x05, 0x07, 0x11, 0x22}}},
                 {"YOMENAI TABUN TimeOut  (READ=2/5)", "VelWaitData() ERROR", kWaitErr},
                 true,
                 0},
        BadBlock{"NoEtx", {{kThroughData}}, {kYomenai01, "ETX ret is TIMEOUT", kWaitErr}, true, 0},
        BadBlock{"NoBcc", {{kThroughEtx}}, {kYomenai01, "BCC ret is TIMEOUT", kWaitErr}, true, 0},
        BadBlock{"ParityOnStx",
                 Damaged({}, kGood, CE_RXPARITY),
                 {"PARITY     (READ=1/1)", " STX ret isn't DONE", kWaitErr},
                 true,
                 0},
        BadBlock{"OverrunOnLen",
                 Damaged({0x02}, kAfterStx, CE_OVERRUN),
                 {"OVERRUN__  (READ=3/3)", kWaitErr},
                 true,
                 1},
        BadBlock{"ParityOnData",
                 Damaged(kHeader, kAfterHeader, CE_RXPARITY),
                 {"PARITY     (READ=3/3)", "VelWaitData() ERROR", kWaitErr},
                 true,
                 0},
        BadBlock{"OverrunOnEtx",
                 Damaged(kThroughData, kAfterData, CE_OVERRUN),
                 {"OVERRUN__  (READ=1/1)", " ETX ret isn't DONE", kWaitErr},
                 true,
                 1},
        BadBlock{"ParityOnBcc",
                 Damaged(kThroughEtx, kLastByte, CE_RXPARITY),
                 {"PARITY     (READ=1/1)", " WaitBcc ret != DONE", kWaitErr},
                 true,
                 0},
        BadBlock{"BreakOnStx",
                 Damaged({}, kGood, CE_BREAK),
                 {"ANOTHERERR (READ=1/1)", kStxTimeout, kWaitErr},
                 true,
                 0}),
    [](const auto &info) { return std::string(info.param.name); });

// A line error on the data field: counted if it is an over-run, the input
// discarded, a NAK written, and the block taken when it comes again.
struct DataError {
    const char *name;
    platform::DWORD flags;
    const char *text;
    int overruns;
};

void PrintTo(const DataError &c, std::ostream *os) {
    *os << c.name;
}

class ReceiverDataError : public LinkTest, public ::testing::WithParamInterface<DataError> {};

TEST_P(ReceiverDataError, NakedAndTheBlockAwaitedAgain) {
    const DataError &p = GetParam();
    ResendingUnit unit({{{kGood}}});
    sim::Deliver(kHeader);
    sim::Deliver(kAfterHeader, 1, p.flags);
    const std::int32_t overRunsBefore = OverRunCount;
    Received r;
    Receive(r);
    ASSERT_EQ(r.result, DONE);
    EXPECT_EQ(OverRunCount - overRunsBefore, p.overruns);
    EXPECT_EQ(NakCount, 1);
    EXPECT_EQ(Front(r.buf, 7), (Bytes{0x11, 0x22, 0x33, 0, 0, 0, 0}));
    EXPECT_EQ(unit.answers, (Bytes{NAK, ACK}));
    EXPECT_EQ(Ops(), "T100 R1 C R3 C R3 C PR W1 C " + CleanOps(3));
    EXPECT_THAT(traces, ElementsAre(p.text, "VelWaitData() ERROR", kWaitErr));
}

INSTANTIATE_TEST_SUITE_P(
    Flags, ReceiverDataError,
    ::testing::Values(DataError{"Overrun", CE_OVERRUN, "OVERRUN__  (READ=3/3)", 1},
                      DataError{"Parity", CE_RXPARITY, "PARITY     (READ=3/3)", 0},
                      // Two flags at once have no code of their own: a timeout, not an over-run.
                      DataError{"OverrunAndFrame", CE_OVERRUN | CE_FRAME, "ANOTHERERR (READ=3/3)",
                                0},
                      DataError{"Break", CE_BREAK, "ANOTHERERR (READ=3/3)", 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ReceiverTest, ShortDataReadWaitsItsBoundThenNaks) {
    const Bytes longer = Frame(RCV_DATA_LAST, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    ResendingUnit unit({{{longer}}});
    sim::Deliver(Bytes(longer.begin(), longer.begin() + 8)); // header and 4 of the 10
    Received r;
    Receive(r);
    ASSERT_EQ(r.result, DONE);
    EXPECT_EQ(r.length, 10);
    EXPECT_EQ(NakCount, 1);
    EXPECT_THAT(traces,
                ElementsAre("YOMENAI TABUN TimeOut  (READ=4/10)", "VelWaitData() ERROR", kWaitErr));
    // The data read runs under the timeout set at the STX wait: 10 ms for the
    // bytes asked plus the reply timeout.
    EXPECT_THAT(WriteTimes(), ElementsAre(110u, 110u));
    EXPECT_EQ(Ops(), "T100 R1 C R3 C R10 C PR W1 C " + CleanOps(10));
}

// ---- framing errors end the call at once ----------------------------------------

struct FramingCase {
    const char *state;
    Bytes clean;
    Bytes flagged;
    std::size_t read; // bytes in the read that met the error
    std::vector<std::string> texts;
};

void PrintTo(const FramingCase &c, std::ostream *os) {
    *os << c.state;
}

class ReceiverFramingError : public LinkTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(ReceiverFramingError, EndsWithMinus102NoNakNoPurge) {
    const FramingCase &p = GetParam();
    ResendingUnit unit({});
    Send(Damaged(p.clean, p.flagged, CE_FRAME));
    Received r;
    Receive(r);
    ASSERT_EQ(r.result, ERR_FRAME) << sim::DescribeLog();
    EXPECT_THAT(sim::Calls(sim::Op::WriteFile), IsEmpty());
    EXPECT_THAT(sim::Calls(sim::Op::PurgeComm), IsEmpty());
    // The rest of the block stays in the input for the next receive.
    EXPECT_EQ(sim::PendingInput(), p.flagged.size() - p.read);
    EXPECT_THAT(traces, ElementsAreArray(p.texts));
    EXPECT_EQ(NakCount, 0);
}

INSTANTIATE_TEST_SUITE_P(
    States, ReceiverFramingError,
    ::testing::Values(
        FramingCase{"WaitStx", {}, kGood, 1, {"FRAME      (READ=1/1)"}},
        FramingCase{"WaitLen", {0x02}, kAfterStx, 3, {"FRAME      (READ=3/3)"}},
        FramingCase{
            "WaitData", kHeader, kAfterHeader, 3, {"FRAME      (READ=3/3)", "VelWaitData() ERROR"}},
        FramingCase{"WaitEtx", kThroughData, kAfterData, 1, {"FRAME      (READ=1/1)"}},
        FramingCase{"WaitBcc", kThroughEtx, kLastByte, 1, {"FRAME      (READ=1/1)"}}),
    [](const auto &info) { return std::string(info.param.state); });

TEST_F(ReceiverTest, FramingErrorKeepsTheNakCount) {
    ResendingUnit unit({Damaged(kThroughData, kAfterData, CE_FRAME)});
    sim::Deliver(WithBadBcc(kGood));
    Received r;
    Receive(r);
    ASSERT_EQ(r.result, ERR_FRAME);
    EXPECT_EQ(NakCount, 1);
    EXPECT_EQ(unit.answers, Bytes{NAK});
}

// The next receive hunts for STX in what the framing error left behind.
TEST_F(ReceiverTest, NextReceiveStartsInTheLeftovers) {
    ResendingUnit unit({});
    sim::Deliver(kHeader);
    sim::Deliver(Concat(kAfterHeader, Frame(RCV_CMD_OK, {})), 1, CE_FRAME);
    Received first;
    Receive(first);
    ASSERT_EQ(first.result, ERR_FRAME);
    Received second;
    Receive(second);
    ASSERT_EQ(second.result, DONE);
    EXPECT_EQ(second.type, RCV_CMD_OK);
    EXPECT_EQ(second.length, 0);
    EXPECT_EQ(unit.answers, Bytes{ACK});
}

// ---- failed answers --------------------------------------------------------------

enum class Arrives { Nothing, Good, BadBcc };
enum class Fault { Fails, WritesNothing };

struct AnswerFault {
    const char *name;
    Arrives arrives;
    Fault fault;
    std::int32_t result;
    std::vector<std::string> texts; // the whole trace
    std::string opsEnd;             // the last calls of the log
};

void PrintTo(const AnswerFault &c, std::ostream *os) {
    *os << c.name;
}

class ReceiverAnswerFault : public LinkTest, public ::testing::WithParamInterface<AnswerFault> {};

TEST_P(ReceiverAnswerFault, EndsTheCall) {
    const AnswerFault &p = GetParam();
    if (p.arrives == Arrives::Good) {
        sim::Deliver(kGood);
    } else if (p.arrives == Arrives::BadBcc) {
        sim::Deliver(WithBadBcc(kGood));
    }
    if (p.fault == Fault::Fails) {
        sim::FailNext(sim::Op::WriteFile);
    } else {
        sim::ShortWrite(0);
    }
    Received r;
    Receive(r);
    ASSERT_EQ(r.result, p.result);
    EXPECT_THAT(traces, ElementsAreArray(p.texts));
    const std::string ops = Ops();
    ASSERT_GE(ops.size(), p.opsEnd.size());
    EXPECT_EQ(ops.substr(ops.size() - p.opsEnd.size()), p.opsEnd) << ops;
    EXPECT_EQ(sim::Calls(sim::Op::WriteFile).size(), 1u);
    EXPECT_EQ(NakCount, 0); // an answer not written is not counted
}

INSTANTIATE_TEST_SUITE_P(
    Writes, ReceiverAnswerFault,
    ::testing::Values(
        AnswerFault{
            "WaitErrNakFails",
            Arrives::Nothing,
            Fault::Fails,
            ERR_ANSWER_WRITE,
            {kYomenai01, kStxTimeout, kWaitErr, "WriteFile ret=FAIL", "WriteFile NAKSENDERR"},
            "PR W1! C PT"},
        AnswerFault{"WaitErrNakShort",
                    Arrives::Nothing,
                    Fault::WritesNothing,
                    ERR_ANSWER_WRITE,
                    {kYomenai01, kStxTimeout, kWaitErr, "WriteFile NAKSENDERR"},
                    "R1 C PR W1 C"},
        AnswerFault{"WaitBccAckFails", Arrives::Good, Fault::Fails, ERR_WRITE, {}, "R1 C W1! C PT"},
        AnswerFault{"WaitBccNakFails",
                    Arrives::BadBcc,
                    Fault::Fails,
                    ERR_WRITE,
                    {" BCC bcc isn't match"},
                    "R1 C W1! C PT"},
        // The block arrived intact, but the ACK did not go out whole.
        AnswerFault{"WaitBccAckShort",
                    Arrives::Good,
                    Fault::WritesNothing,
                    ERR_ANSWER_WRITE,
                    {},
                    "R1 C W1 C"},
        AnswerFault{"WaitBccNakShort",
                    Arrives::BadBcc,
                    Fault::WritesNothing,
                    ERR_ANSWER_WRITE,
                    {" BCC bcc isn't match"},
                    "R1 C W1 C"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ReceiverTest, PortNotOpen) {
    VelClose();
    sim::ClearLog();
    Received r;
    Receive(r);
    ASSERT_EQ(r.result, ERR_ANSWER_WRITE);
    EXPECT_EQ(Ops(), "T100! R1! PR! C! PR! W1! C! PT!");
    EXPECT_THAT(traces, ElementsAre("ReadFile() FAIL ERROR", kStxTimeout, kWaitErr,
                                    "WriteFile ret=FAIL", "WriteFile NAKSENDERR"));
}

// A failed read discards the input and counts as a timeout: what was queued
// is gone, and the block sent after the NAK is the one taken.
TEST_F(ReceiverTest, FailedReadIsATimeout) {
    const Bytes resent = Frame(RCV_DATA_LAST, {0x77});
    ResendingUnit unit({{{resent}}});
    sim::Deliver(kGood);
    sim::FailNext(sim::Op::ReadFile);
    Received r;
    Receive(r);
    ASSERT_EQ(r.result, DONE);
    EXPECT_EQ(r.length, 1);
    EXPECT_EQ(r.buf[0], 0x77);
    EXPECT_EQ(NakCount, 1);
    EXPECT_EQ(Ops(), "T100 R1! PR C PR W1 C " + CleanOps(1));
    EXPECT_THAT(traces, ElementsAre("ReadFile() FAIL ERROR", kStxTimeout, kWaitErr));
}

// ---- a silent unit ------------------------------------------------------------------

class ReceiverSilentUnit : public LinkTest, public ::testing::WithParamInterface<std::int32_t> {};

TEST_P(ReceiverSilentUnit, ThreeWaitsThreeNaksThenMinus17) {
    const std::int32_t reply = GetParam();
    VelSetTimeOut(reply);
    ResendingUnit unit({});
    Received r;
    Receive(r);
    ASSERT_EQ(r.result, ERR_RCV_NAK3);
    const std::uint64_t wait = static_cast<std::uint64_t>(reply) + 1;
    EXPECT_THAT(WriteTimes(), ElementsAre(wait, 2 * wait, 3 * wait));
    EXPECT_EQ(sim::Now(), 3 * wait);
    EXPECT_EQ(unit.answers, (Bytes{NAK, NAK, NAK}));
    EXPECT_EQ(Ops(), SilentOps(reply) + " " + SilentOps(reply) + " " + SilentOps(reply));
    EXPECT_EQ(CountOf(traces, kStxTimeout), 3u);
}

INSTANTIATE_TEST_SUITE_P(ReplyTimeouts, ReceiverSilentUnit, ::testing::Values(0, 100, 300000));

// ---- the bounds of the STX hunt --------------------------------------------------

// Counts the one-byte reads before the first write.
std::size_t ReadsBeforeFirstWrite() {
    std::size_t n = 0;
    for (const auto &c : sim::Log()) {
        if (c.op == sim::Op::WriteFile) {
            break;
        }
        n += c.op == sim::Op::ReadFile ? 1 : 0;
    }
    return n;
}

TEST_F(ReceiverTest, HuntGivesUpAfterItsByteLimit) {
    ResendingUnit unit({{{kGood}}});
    sim::Deliver(Bytes(VEL_HUNT_LIMIT_BYTES + 5000, 0x41));
    sim::SetCallBudget(10u * VEL_HUNT_LIMIT_BYTES);
    Received r;
    Receive(r);
    ASSERT_EQ(r.result, DONE);
    EXPECT_EQ(ReadsBeforeFirstWrite(), static_cast<std::size_t>(VEL_HUNT_LIMIT_BYTES));
    EXPECT_EQ(BeforeEachWrite(), (std::vector<std::string>{"PR", "C"}));
    EXPECT_EQ(unit.answers, (Bytes{NAK, ACK}));
    EXPECT_EQ(NakCount, 1);
    EXPECT_EQ(Front(r.buf, 3), kData);
}

TEST_F(ReceiverTest, HuntJustInsideItsByteLimitGoesOn) {
    ResendingUnit unit({});
    sim::Deliver(Concat(Bytes(VEL_HUNT_LIMIT_BYTES - 1, 0x41), kGood));
    sim::SetCallBudget(10u * VEL_HUNT_LIMIT_BYTES);
    Received r;
    Receive(r);
    ASSERT_EQ(r.result, DONE);
    EXPECT_EQ(unit.answers, Bytes{ACK});
    EXPECT_EQ(NakCount, 0);
}

// Garbage dribbling in just inside the reply timeout never lets a wait time
// out; the hunt still gives up once it has lasted the reply timeout plus
// VEL_HUNT_EXTRA_MS.
TEST_F(ReceiverTest, HuntGivesUpAfterItsTimeLimit) {
    ResendingUnit unit({{{kGood}}});
    sim::DeliverPaced(Bytes(1000, 0x41), 0, 99);
    sim::SetCallBudget(100000);
    Received r;
    Receive(r);
    ASSERT_EQ(r.result, DONE);
    const std::uint64_t limit = 100 + VEL_HUNT_EXTRA_MS;
    ASSERT_EQ(WriteTimes().size(), 2u);
    EXPECT_GE(WriteTimes()[0], limit);
    EXPECT_LT(WriteTimes()[0], limit + 99);
    EXPECT_EQ(unit.answers, (Bytes{NAK, ACK}));
    EXPECT_EQ(NakCount, 1);
    EXPECT_EQ(Front(r.buf, 3), kData);
    // Each dropped byte had its own wait set.
    EXPECT_EQ(sim::Calls(sim::Op::SetCommTimeouts).size(), ReadsBeforeFirstWrite() + 1);
}

// An endless dribble: every hunt is cut short, and three of them end the call.
TEST_F(ReceiverTest, EndlessDribbleEndsWithMinus17) {
    ResendingUnit unit({});
    sim::DeliverPaced(Bytes(2000, 0x41), 0, 99);
    sim::SetCallBudget(100000);
    Received r;
    Receive(r);
    ASSERT_EQ(r.result, ERR_RCV_NAK3);
    EXPECT_EQ(unit.answers, (Bytes{NAK, NAK, NAK}));
    EXPECT_LE(sim::Now(), 3 * (100 + VEL_HUNT_EXTRA_MS + 200));
}

} // namespace

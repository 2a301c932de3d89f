// The simulated line checked on its own: every other suite trusts its clock,
// its queues and its faults, so they are pinned down here call by call.
#include "sim/sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

using namespace platform;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Fixture for the tests that need an open port. The simulator's state belongs to the whole
// process, so it is reset on both sides of each test, and the helpers below act on whatever handle
// `port` holds at that moment.
class SimLine : public ::testing::Test {
  protected:
    // The reset comes before the open: it puts the clock at 0 and drops faults and port states
    // that would make the open fail. The open itself is logged, so a test starts with one entry in
    // the log and must call ClearLog if it wants to count from zero.
    void SetUp() override {
        sim::Reset();
        port = platform::CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
    }
    // The port is not closed by hand: Reset closes it, also when a test has already closed or
    // replaced the handle.
    void TearDown() override { sim::Reset(); }

    // The total time a read of n bytes may take is n * mult + constant. The assertion can be fatal
    // because this function returns void; Read and TakeErrors return values and so must use
    // EXPECT. A fatal failure here leaves only the helper, not the test that called it.
    void SetTimeouts(DWORD interval, DWORD mult, DWORD constant) {
        COMMTIMEOUTS t{interval, mult, constant, 0, 0};
        ASSERT_TRUE(platform::SetCommTimeouts(port, &t));
    }

    // Reads n bytes and returns what came.
    Bytes Read(DWORD n) {
        // One byte more than asked serves as a sentinel: if ReadFile writes beyond n, the 0xEE at
        // buf[n] changes. It also keeps the buffer non-empty when n is 0.
        Bytes buf(n + 1, 0xEE);
        // A start value that no test expects: if ReadFile left the count unset, the result would
        // be 12345 bytes long and fail the caller's comparison.
        DWORD got = 12345;
        EXPECT_TRUE(platform::ReadFile(port, buf.data(), n, &got, nullptr));
        EXPECT_EQ(buf[n], 0xEE) << "read past the count asked";
        buf.resize(got);
        return buf;
    }

    // Returns the pending error flags and clears them, so a second call in a row gives 0. The
    // start value has every bit set, so a call that stores nothing cannot pass for "no errors".
    DWORD TakeErrors() {
        DWORD e = 0xFFFFFFFF;
        EXPECT_TRUE(platform::ClearCommError(port, &e, nullptr));
        return e;
    }

    // A test that closes the port and opens another stores the new handle here, or the helpers
    // would go on using the stale one.
    HANDLE port = INVALID_HANDLE_VALUE;
};

// ---- read timing on the virtual clock -----------------------------------

struct Delivery {
    Bytes bytes;
    // In ms from the clock's value when the delivery is made, not from the start of the read.
    std::uint64_t delay;
    // The gap between bytes, the first one coming at `delay` itself: five bytes with delay 10 and
    // gap 10 arrive at 10, 20, 30, 40 and 50.
    std::uint64_t perByte; // 0: all at once
};

// One row of the timing table: the timeouts, what arrives when, how much is asked, and the
// outcome. The total deadline is startAt + asked * mult + constant.
struct ReadCase {
    const char *what;
    DWORD interval, mult, constant;
    std::uint64_t startAt; // the clock is advanced to here before the read
    std::vector<Delivery> input;
    DWORD asked;
    std::size_t expectCount;
    // A value of the virtual clock, not a duration: a read begun at 100 that lasts 25 ms has 125
    // here.
    std::uint64_t expectEnd;
    // Counts bytes still on their way as well as those that have arrived but were not read.
    std::size_t expectLeft;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReadCase. Failures then show the case's description instead of a dump of the struct's bytes.
void PrintTo(const ReadCase &rc, std::ostream *os) {
    *os << rc.what;
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from SimLine.
class ReadTiming : public SimLine, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadTiming, EndsAtLastByteOrDeadline) {
    const ReadCase &rc = GetParam();
    SetTimeouts(rc.interval, rc.mult, rc.constant);
    for (const Delivery &d : rc.input) {
        if (d.perByte == 0) {
            sim::Deliver(d.bytes, d.delay);
        } else {
            sim::DeliverPaced(d.bytes, d.delay, d.perByte);
        }
    }
    // Advanced only after the deliveries are queued, so their delays count from 0. With startAt
    // 100 and a delay of 10, the bytes have been waiting for 90 ms when the read begins.
    sim::Advance(rc.startAt);
    const Bytes got = Read(rc.asked);
    EXPECT_EQ(got.size(), rc.expectCount);
    EXPECT_EQ(sim::Now(), rc.expectEnd);
    EXPECT_EQ(sim::PendingInput(), rc.expectLeft);
    const auto reads = sim::Calls(sim::Op::ReadFile);
    ASSERT_EQ(reads.size(), 1u);
    // The log holds the time at which the read began, not the one at which it ended, and both the
    // count asked (arg) and the count returned (count).
    EXPECT_EQ(reads[0].at, rc.startAt);
    EXPECT_EQ(reads[0].count, rc.expectCount);
    EXPECT_EQ(reads[0].arg, rc.asked);
    EXPECT_EQ(reads[0].timeouts.ReadTotalTimeoutConstant, rc.constant);
}

const Bytes kFive{1, 2, 3, 4, 5};

// Each row works out one rule. Paced past the deadline: 5 * 1 + 20 = 25, so the bytes at 10 and 20
// are taken and three are left. Interval gap: bytes come at 0, 10 and 20, the next only at 50, so
// the read ends at 20 + 15 = 35. The interval does not run before the first byte, which is why a
// byte at 500 is still awaited. A byte that comes exactly at the deadline counts as in time.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadTiming,
    ::testing::Values(
        ReadCase{"nothing comes: n*mult+const", 0, 2, 100, 0, {}, 3, 0, 106, 0},
        ReadCase{"already there: no time passes", 0, 1, 100, 0, {{kFive, 0, 0}}, 3, 3, 0, 2},
        ReadCase{"arrives later: ends at the arrival", 0, 1, 100, 0, {{kFive, 40, 0}}, 5, 5, 40, 0},
        ReadCase{
            "last byte exactly at the deadline", 0, 1, 100, 0, {{kFive, 105, 0}}, 5, 5, 105, 0},
        ReadCase{"one ms too late", 0, 1, 100, 0, {{kFive, 106, 0}}, 5, 0, 105, 5},
        ReadCase{"paced past the deadline", 0, 1, 20, 0, {{kFive, 10, 10}}, 5, 2, 25, 3},
        ReadCase{"deadline counts from the start of the read",
                 0,
                 1,
                 20,
                 100,
                 {{kFive, 110, 10}},
                 5,
                 2,
                 125,
                 3},
        ReadCase{"buffered bytes are taken at once", 0, 1, 20, 100, {{kFive, 10, 0}}, 5, 5, 100, 0},
        ReadCase{"interval gap ends the read",
                 15,
                 1,
                 1000,
                 0,
                 {{{1, 2, 3}, 0, 10}, {{4}, 50, 0}},
                 4,
                 3,
                 35,
                 1},
        ReadCase{
            "interval waits for the first byte", 15, 1, 1000, 0, {{{1, 2}, 500, 10}}, 2, 2, 510, 0},
        ReadCase{"interval alone and nothing comes: at once", 15, 0, 0, 0, {}, 1, 0, 0, 0},
        ReadCase{
            "all zero: only what has arrived", 0, 0, 0, 0, {{{1}, 0, 0}, {{2}, 10, 0}}, 2, 1, 0, 1},
        ReadCase{"zero bytes asked", 0, 1, 100, 0, {{kFive, 0, 0}}, 0, 0, 0, 5}),
    [](const ::testing::TestParamInfo<ReadCase> &info) {
        // Test names may hold only letters, digits and underscores and must differ within the
        // suite, so two descriptions that differ only in punctuation would collide. "one ms too
        // late" becomes one_ms_too_late.
        std::string name;
        for (const char *p = info.param.what; *p != 0; ++p) {
            // The cast is needed because isalnum is undefined for negative values other than EOF,
            // which a plain char can hold.
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        }
        return name;
    });

TEST_F(SimLine, BytesComeInArrivalOrderNotDeliveryOrder) {
    SetTimeouts(0, 1, 100);
    // The later bytes are queued first. Both deliveries for 30 keep the order in which they were
    // made, so B3 follows B1 and B2, and the read ends at 30, well before its deadline of 104.
    sim::Deliver({0xB1, 0xB2}, 30);
    sim::Deliver({0xA1}, 10);
    sim::Deliver({0xB3}, 30);
    EXPECT_EQ(Read(4), (Bytes{0xA1, 0xB1, 0xB2, 0xB3}));
    EXPECT_EQ(sim::Now(), 30u);
}

TEST_F(SimLine, ReadFileLogsTheBytesItReturned) {
    SetTimeouts(0, 1, 10);
    // The zero in the middle shows that the log keeps bytes by count and not as a terminated
    // string; the third byte was not asked for and must not appear.
    sim::Deliver({0x02, 0x00, 0x03}, 0);
    Read(2);
    const auto reads = sim::Calls(sim::Op::ReadFile);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].bytes, (Bytes{0x02, 0x00}));
}

// ---- purge ----------------------------------------------------------------

TEST_F(SimLine, PurgeDropsOnlyWhatHasArrived) {
    SetTimeouts(0, 1, 100);
    sim::Deliver({'a', 'b'}, 0);
    sim::Deliver({'c', 'd'}, 50);
    // At 10 only 'a' and 'b' have arrived. The purge takes those two, while 'c' and 'd' still come
    // at 50, within the read's deadline of 10 + 102 = 112.
    sim::Advance(10);
    ASSERT_TRUE(platform::PurgeComm(port, PURGE_RXCLEAR));
    EXPECT_EQ(sim::PendingInput(), 2u);
    EXPECT_EQ(Read(2), (Bytes{'c', 'd'}));
    EXPECT_EQ(sim::Now(), 50u);
}

TEST_F(SimLine, PurgeOfOutputOrAbortKeepsInput) {
    sim::Deliver({'a', 'b'}, 0);
    ASSERT_TRUE(platform::PurgeComm(port, PURGE_TXCLEAR | PURGE_TXABORT | PURGE_RXABORT));
    EXPECT_EQ(sim::PendingInput(), 2u);
    // 15 sets all four purge bits, PURGE_RXCLEAR among them, and that is the one that empties the
    // input.
    ASSERT_TRUE(platform::PurgeComm(port, 15));
    EXPECT_EQ(sim::PendingInput(), 0u);
    const auto purges = sim::Calls(sim::Op::PurgeComm);
    ASSERT_EQ(purges.size(), 2u);
    EXPECT_EQ(purges[1].arg, 15u);
}

// ---- line errors ------------------------------------------------------------

TEST_F(SimLine, ErrorFlagsBecomePendingWhenTheirBytesArrive) {
    SetTimeouts(0, 1, 100);
    sim::Deliver({0x55}, 30, CE_FRAME);
    EXPECT_EQ(TakeErrors(), 0u) << "flags must not show before the bytes arrive";
    // One ms before the arrival: the flag must still be hidden at 29 and be there at 30, the
    // moment the read ends.
    sim::Advance(29);
    EXPECT_EQ(TakeErrors(), 0u);
    EXPECT_EQ(Read(1), (Bytes{0x55}));
    EXPECT_EQ(sim::Now(), 30u);
    EXPECT_EQ(TakeErrors(), CE_FRAME);
    EXPECT_EQ(TakeErrors(), 0u) << "ClearCommError clears what it returns";
}

TEST_F(SimLine, ErrorFlagsAccumulateUntilCleared) {
    // Raised flags are pending at once, those of a delivery only with its bytes, so the clock has
    // to reach 5 before all three are together.
    sim::RaiseErrors(CE_OVERRUN);
    sim::Deliver({1}, 0, CE_RXPARITY);
    sim::Deliver({2}, 5, CE_FRAME);
    sim::Advance(5);
    // Taken after the setup calls, so that the one new entry can only be the ClearCommError made
    // by TakeErrors.
    const auto before = sim::Log().size();
    EXPECT_EQ(TakeErrors(), CE_OVERRUN | CE_RXPARITY | CE_FRAME);
    ASSERT_EQ(sim::Log().size(), before + 1);
    EXPECT_EQ(sim::Log().back().errors, CE_OVERRUN | CE_RXPARITY | CE_FRAME);
}

TEST_F(SimLine, ReadEndingBeforeArrivalLeavesFlagsForLater) {
    // The deadline is 1 * 1 + 9 = 10, long before the byte at 50. Advancing by 40 then reaches 50,
    // and the flag shows although nobody has read the byte.
    SetTimeouts(0, 1, 9);
    sim::Deliver({7}, 50, CE_OVERRUN);
    EXPECT_TRUE(Read(1).empty());
    EXPECT_EQ(sim::Now(), 10u);
    EXPECT_EQ(TakeErrors(), 0u);
    sim::Advance(40);
    EXPECT_EQ(TakeErrors(), CE_OVERRUN);
}

// ---- faults -----------------------------------------------------------------

TEST_F(SimLine, FailNextSkipsThenFailsCountTimes) {
    // The count of failures comes first, then the calls to let through: one success, two failures,
    // then success again.
    sim::FailNext(sim::Op::PurgeComm, 2, 1);
    std::vector<bool> results;
    for (int i = 0; i < 4; ++i) {
        results.push_back(platform::PurgeComm(port, PURGE_RXCLEAR) != 0);
    }
    EXPECT_EQ(results, (std::vector<bool>{true, false, false, true}));
    const auto purges = sim::Calls(sim::Op::PurgeComm);
    ASSERT_EQ(purges.size(), 4u) << "failing calls are logged too";
    EXPECT_FALSE(purges[1].ok);
    EXPECT_EQ(purges[1].arg, PURGE_RXCLEAR);
}

TEST_F(SimLine, FailAlwaysUntilCleared) {
    SetTimeouts(0, 1, 100);
    sim::Deliver({1, 2}, 0);
    sim::FailAlways(sim::Op::ReadFile);
    for (int i = 0; i < 3; ++i) {
        std::uint8_t buf[2];
        DWORD got = 99;
        EXPECT_FALSE(platform::ReadFile(port, buf, 2, &got, nullptr));
        EXPECT_EQ(got, 0u);
    }
    EXPECT_EQ(sim::Now(), 0u) << "a failed read takes no time";
    EXPECT_EQ(sim::PendingInput(), 2u) << "a failed read takes no bytes";
    // Passing false lifts the fault; the two bytes that the failed reads left in place can then be
    // read.
    sim::FailAlways(sim::Op::ReadFile, false);
    EXPECT_EQ(Read(2), (Bytes{1, 2}));
}

TEST_F(SimLine, FailedCallsHaveNoEffect) {
    sim::RaiseErrors(CE_FRAME);
    sim::FailNext(sim::Op::ClearCommError);
    DWORD e = 77;
    EXPECT_FALSE(platform::ClearCommError(port, &e, nullptr));
    // The failed call still sets the error flags to 0, whereas GetCommState below leaves the
    // caller's DCB as it was.
    EXPECT_EQ(e, 0u);
    EXPECT_EQ(TakeErrors(), CE_FRAME) << "a failed ClearCommError leaves the flags pending";

    sim::FailNext(sim::Op::GetCommState);
    DCB dcb{};
    dcb.BaudRate = 4242;
    EXPECT_FALSE(platform::GetCommState(port, &dcb));
    EXPECT_EQ(dcb.BaudRate, 4242u);

    sim::FailNext(sim::Op::SetCommTimeouts);
    COMMTIMEOUTS t{1, 2, 3, 4, 5};
    EXPECT_FALSE(platform::SetCommTimeouts(port, &t));
    // The refused timeouts had 3 in this field, so a 0 shows that the old values still apply.
    EXPECT_EQ(sim::CurrentTimeouts().ReadTotalTimeoutConstant, 0u);

    sim::FailNext(sim::Op::CloseHandle);
    EXPECT_FALSE(platform::CloseHandle(port));
    EXPECT_TRUE(sim::IsOpen());
    EXPECT_TRUE(platform::CloseHandle(port));
    EXPECT_FALSE(sim::IsOpen());
}

TEST_F(SimLine, ShortWriteAcceptsPartOnly) {
    std::vector<Bytes> seen;
    sim::SetPeer([&](const std::uint8_t *d, std::size_t n) { seen.emplace_back(d, d + n); });
    // The next write accepts two bytes, and only that one write is cut short. The peer, Writes and
    // Written see the accepted bytes, while the log's arg keeps the five that were asked for.
    sim::ShortWrite(2, 1);
    const std::uint8_t data[5] = {1, 2, 3, 4, 5};
    DWORD written = 0;
    EXPECT_TRUE(platform::WriteFile(port, data, 5, &written, nullptr));
    EXPECT_EQ(written, 2u);
    EXPECT_TRUE(platform::WriteFile(port, data, 5, &written, nullptr));
    EXPECT_EQ(written, 5u);
    EXPECT_EQ(seen, (std::vector<Bytes>{{1, 2}, {1, 2, 3, 4, 5}}));
    EXPECT_EQ(sim::Writes(), seen);
    EXPECT_EQ(sim::Written(), (Bytes{1, 2, 1, 2, 3, 4, 5}));
    EXPECT_EQ(sim::Calls(sim::Op::WriteFile)[0].arg, 5u);
}

TEST_F(SimLine, FailedWriteReachesNobodyAndKeepsTheShortWrite) {
    int peerCalls = 0;
    // The peer refers to a local of this test, so no write may follow once the test body has
    // ended.
    sim::SetPeer([&](const std::uint8_t *, std::size_t) { ++peerCalls; });
    sim::ShortWrite(1);
    // The failure is met before the short write and does not use it up: the first write fails with
    // a count of 0, the second accepts one byte.
    sim::FailNext(sim::Op::WriteFile);
    const std::uint8_t data[3] = {9, 8, 7};
    DWORD written = 5;
    EXPECT_FALSE(platform::WriteFile(port, data, 3, &written, nullptr));
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(peerCalls, 0);
    EXPECT_TRUE(platform::WriteFile(port, data, 3, &written, nullptr));
    EXPECT_EQ(written, 1u);
    EXPECT_EQ(sim::Written(), (Bytes{9}));
}

TEST_F(SimLine, PeerAnswersSynchronouslyFromWriteFile) {
    SetTimeouts(0, 1, 100);
    // The peer runs inside WriteFile, so its answer is already queued when the call returns. The
    // write itself takes no virtual time, hence the echo arrives at exactly 7.
    sim::SetPeer([](const std::uint8_t *d, std::size_t n) {
        sim::Deliver(Bytes(d, d + n), 7); // an echo, 7 ms later
    });
    const std::uint8_t data[2] = {0x02, 0x15};
    DWORD written = 0;
    ASSERT_TRUE(platform::WriteFile(port, data, 2, &written, nullptr));
    EXPECT_EQ(sim::PendingInput(), 2u);
    EXPECT_EQ(Read(2), (Bytes{0x02, 0x15}));
    EXPECT_EQ(sim::Now(), 7u);
}

// ---- ports and handles --------------------------------------------------------

TEST_F(SimLine, OpenIsExclusive) {
    EXPECT_EQ(platform::CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(sim::OpenName(), "COM1");
    ASSERT_TRUE(platform::CloseHandle(port));
    EXPECT_EQ(sim::OpenName(), "");
    HANDLE again = platform::CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                         OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    EXPECT_NE(again, port) << "a new open gets a new handle";
    EXPECT_FALSE(platform::SetCommMask(port, EV_ERR)) << "the closed handle is stale";
    EXPECT_TRUE(platform::SetCommMask(again, EV_ERR));
}

TEST_F(SimLine, OpenRefusesAbsentBusyAndUnknownPorts) {
    ASSERT_TRUE(platform::CloseHandle(port));
    // Drops the open made by SetUp and the close above, so that the indexes below match the order
    // of the attempts: 0 to 3 are refused, 4 is the one that succeeds.
    sim::ClearLog();
    sim::SetPortState("COM1", sim::PortState::Absent);
    sim::SetPortState("COM2", sim::PortState::Busy);
    for (const char *name : {"COM1", "COM2", "COM3", ""}) {
        EXPECT_EQ(platform::CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        OPEN_EXISTING, 0, nullptr),
                  INVALID_HANDLE_VALUE)
            << name;
    }
    EXPECT_FALSE(sim::IsOpen());
    sim::SetPortState("COM3", sim::PortState::Present);
    EXPECT_NE(platform::CreateFileA("COM3", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    0, nullptr),
              INVALID_HANDLE_VALUE);
    const auto opens = sim::Calls(sim::Op::CreateFile);
    ASSERT_EQ(opens.size(), 5u);
    EXPECT_EQ(opens[1].name, "COM2");
    EXPECT_FALSE(opens[1].ok);
    EXPECT_TRUE(opens[4].ok);
    EXPECT_EQ(opens[4].arg, GENERIC_READ | GENERIC_WRITE);
    EXPECT_EQ(opens[4].arg2, 0u);
    EXPECT_EQ(opens[4].disposition, OPEN_EXISTING);
}

TEST_F(SimLine, EveryOperationFailsOnAnInvalidOrStaleHandle) {
    HANDLE stale = port;
    sim::Reset(); // the handle from before the reset must not work
    HANDLE fresh = platform::CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                         OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(fresh, INVALID_HANDLE_VALUE);
    // The log must start empty here for the total below: eleven operations on each of three
    // handles make 33 entries.
    sim::ClearLog();
    for (HANDLE h : {stale, INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr)}) {
        COMMTIMEOUTS t{};
        DCB dcb{};
        std::uint8_t buf[4] = {};
        DWORD n = 0;
        DWORD e = 0;
        EXPECT_FALSE(platform::SetCommMask(h, EV_ERR));
        EXPECT_FALSE(platform::SetupComm(h, 4096, 4096));
        EXPECT_FALSE(platform::PurgeComm(h, 15));
        EXPECT_FALSE(platform::GetCommTimeouts(h, &t));
        EXPECT_FALSE(platform::SetCommTimeouts(h, &t));
        EXPECT_FALSE(platform::GetCommState(h, &dcb));
        EXPECT_FALSE(platform::SetCommState(h, &dcb));
        EXPECT_FALSE(platform::ReadFile(h, buf, 1, &n, nullptr));
        EXPECT_FALSE(platform::WriteFile(h, buf, 1, &n, nullptr));
        EXPECT_FALSE(platform::ClearCommError(h, &e, nullptr));
        EXPECT_FALSE(platform::CloseHandle(h));
    }
    EXPECT_EQ(sim::Log().size(), 33u);
    for (const sim::Call &c : sim::Log()) {
        EXPECT_FALSE(c.ok) << sim::Describe(c);
    }
    EXPECT_TRUE(sim::IsOpen()) << "the open handle is untouched";
}

TEST_F(SimLine, InvalidHandleCallsConsumeNoFault) {
    // The handle is checked before the fault is looked at. The first call fails for its handle,
    // the second uses up the injected failure, and the third succeeds.
    sim::FailNext(sim::Op::SetupComm);
    EXPECT_FALSE(platform::SetupComm(INVALID_HANDLE_VALUE, 1, 1));
    EXPECT_FALSE(platform::SetupComm(port, 1, 1)) << "the injected failure is still waiting";
    EXPECT_TRUE(platform::SetupComm(port, 1, 1));
}

TEST_F(SimLine, StateAndTimeoutsStartFromThePortRecord) {
    DCB dcb{};
    ASSERT_TRUE(platform::GetCommState(port, &dcb));
    EXPECT_EQ(dcb.DCBlength, 28u);
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_EQ(dcb.fBinary, 1u);
    EXPECT_EQ(dcb.fDtrControl, 1u);
    EXPECT_EQ(dcb.fRtsControl, 1u);
    EXPECT_EQ(dcb.XonLim, 2048);
    EXPECT_EQ(dcb.XoffLim, 512);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.XonChar, 17);
    EXPECT_EQ(dcb.XoffChar, 19);

    dcb.BaudRate = 115200;
    dcb.Parity = 2;
    ASSERT_TRUE(platform::SetCommState(port, &dcb));
    EXPECT_EQ(sim::CurrentDcb().BaudRate, 115200u);
    DCB back{};
    ASSERT_TRUE(platform::GetCommState(port, &back));
    EXPECT_EQ(back.Parity, 2);

    DCB custom = dcb;
    custom.BaudRate = 57600;
    custom.EvtChar = -1;
    // The port record is read when a port is opened, so the test has to close and reopen to see
    // these values. The record is not tied to one name: COM2 gets it too.
    sim::SetPortDcb(custom);
    sim::SetPortTimeouts(COMMTIMEOUTS{5, 6, 7, 8, 9});
    ASSERT_TRUE(platform::CloseHandle(port));
    port = platform::CreateFileA("COM2", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
    ASSERT_TRUE(platform::GetCommState(port, &back));
    EXPECT_EQ(back.BaudRate, 57600u);
    EXPECT_EQ(back.EvtChar, -1);
    COMMTIMEOUTS t{};
    ASSERT_TRUE(platform::GetCommTimeouts(port, &t));
    EXPECT_EQ(t.ReadIntervalTimeout, 5u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 9u);
}

TEST_F(SimLine, ResetGivesAFreshLine) {
    sim::Deliver({1, 2, 3}, 100);
    sim::RaiseErrors(CE_FRAME);
    sim::Advance(50);
    // This fault and the busy state below have no query of their own in this test. It is the open
    // after the reset that would fail if either had survived.
    sim::FailAlways(sim::Op::CreateFile);
    sim::SetPortState("COM1", sim::PortState::Busy);
    sim::Reset();
    EXPECT_EQ(sim::Now(), 0u);
    EXPECT_FALSE(sim::IsOpen());
    EXPECT_EQ(sim::PendingInput(), 0u);
    // Has to be checked before the port is opened again, since that open is logged.
    EXPECT_TRUE(sim::Log().empty());
    port = platform::CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    EXPECT_EQ(TakeErrors(), 0u);
}

TEST_F(SimLine, DescribeNamesTheCallAndItsResult) {
    sim::FailNext(sim::Op::PurgeComm);
    platform::PurgeComm(port, 8);
    const std::string line = sim::Describe(sim::Log().back());
    EXPECT_NE(line.find("PurgeComm"), std::string::npos) << line;
    EXPECT_NE(line.find("8"), std::string::npos) << line;
    EXPECT_NE(line.find("FALSE"), std::string::npos) << line;
    const std::string all = sim::DescribeLog();
    EXPECT_NE(all.find("CreateFileA(\"COM1\""), std::string::npos) << all;
    // One line for each logged call: the open from SetUp and the failed purge.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2);
}

// The loop has no exit of its own, so the test passes only if the simulator ends the process with
// the expected message. It runs in a child process, which keeps the small budget away from the
// other tests. MonotonicMs counts as a platform call although it takes no handle.
TEST(SimBudget, AbortsALibraryThatNeverStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            sim::Reset();
            sim::SetCallBudget(100);
            for (;;) {
                platform::MonotonicMs();
            }
        },
        "more than 100 platform calls");
}

TEST(SimBudget, CountsOnlyCallsSinceItWasSet) {
    sim::Reset();
    // These fifty calls come before the budget is set. If they counted, the total would be 110 and
    // the process would be ended before reaching SUCCEED.
    for (int i = 0; i < 50; ++i) {
        platform::MonotonicMs();
    }
    sim::SetCallBudget(60);
    for (int i = 0; i < 60; ++i) {
        platform::PurgeComm(INVALID_HANDLE_VALUE, 8);
    }
    SUCCEED() << "sixty calls fit a budget of sixty";
    // There is no fixture here whose TearDown would do this, so the test itself resets the line
    // for whatever runs next.
    sim::Reset();
}

} // namespace

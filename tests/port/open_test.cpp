// Opening, configuring and closing the port, and the values that outlive it.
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

using namespace platform;

namespace {

// Drives the port calls against a simulated Win32 layer that logs the platform calls it receives,
// with their arguments and outcome. A test prepares the simulated port or arms one failure, calls
// the library, then compares the log, the simulated line state, PortHandle and the trace lines.
// The library keeps its handle, reply timeout, retry limit and over-run count outside any test
// object, so order matters: loops that start afresh close the port before they reset the
// simulation. Checks that index the log rely on it having been cleared after the setup.
std::vector<sim::Op> Ops() {
    std::vector<sim::Op> ops;
    for (const sim::Call &c : sim::Log()) {
        ops.push_back(c.op);
    }
    return ops;
}

// A port record in which every field holds something other than the default,
// so that a field the open wrongly touches shows.
DCB OddDcb() {
    // Zeroed first, then filled so that the reserved fields are non-zero too. The flag fields add
    // up to 32 bits, the last 17 of them fDummy2.
    DCB dcb{};
    dcb.DCBlength = 28;
    dcb.BaudRate = 4800;
    dcb.fBinary = 1;
    dcb.fParity = 1;
    dcb.fOutxCtsFlow = 1;
    dcb.fOutxDsrFlow = 0;
    dcb.fDtrControl = 2;
    dcb.fDsrSensitivity = 1;
    dcb.fTXContinueOnXoff = 0;
    dcb.fOutX = 1;
    dcb.fInX = 1;
    dcb.fErrorChar = 1;
    dcb.fNull = 0;
    dcb.fRtsControl = 3;
    dcb.fAbortOnError = 1;
    // Needs all 17 bits: the field holds up to 0x1FFFF, and the top bit is set here, so a copy
    // through 16 bits would lose it.
    dcb.fDummy2 = 0x1A5A5;
    dcb.wReserved = 0x1234;
    dcb.XonLim = 1000;
    dcb.XoffLim = 333;
    dcb.ByteSize = 7;
    dcb.Parity = 4;
    dcb.StopBits = 1;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.ErrorChar = '?';
    dcb.EofChar = 0x1A;
    dcb.EvtChar = -1;
    dcb.wReserved1 = 0xBEEF;
    return dcb;
}

bool SameBytes(const DCB &a, const DCB &b) {
    // Compares the whole record, reserved fields included. The fields fill the 28 bytes without
    // gaps, so no padding can make equal records differ.
    return std::memcmp(&a, &b, sizeof(DCB)) == 0;
}

using PortTest = SimTest;

TEST_F(PortTest, OpenMakesTheCallsInOrderWithTheirArguments) {
    // The members are the interval, then multiplier and constant for reads, then the same pair for
    // writes. The open has to keep the 7 and replace the other four.
    sim::SetPortTimeouts(COMMTIMEOUTS{7, 2, 3, 4, 5});
    VelPortSettings s{0, 0, 0, 0, 0};
    ASSERT_EQ(VelOpen(&s), 0) << sim::DescribeLog();

    using sim::Op;
    // The full sequence is compared, so an extra, missing or swapped call fails. It is an assert
    // because the fixed indices used below depend on it.
    ASSERT_EQ(Ops(), (std::vector<Op>{Op::CreateFile, Op::SetCommMask, Op::SetupComm, Op::PurgeComm,
                                      Op::GetCommTimeouts, Op::SetCommTimeouts, Op::GetCommState,
                                      Op::SetCommState}))
        << sim::DescribeLog();
    const auto &log = sim::Log();
    for (const sim::Call &c : log) {
        EXPECT_TRUE(c.ok) << sim::Describe(c);
    }
    EXPECT_EQ(log[0].name, "COM1");
    EXPECT_EQ(log[0].arg, GENERIC_READ | GENERIC_WRITE);
    EXPECT_EQ(log[0].arg2, 0u) << "share mode: the port is opened exclusively";
    EXPECT_EQ(log[0].disposition, static_cast<DWORD>(OPEN_EXISTING));
    EXPECT_EQ(log[0].flags, 0u) << "no overlapped transfers";
    EXPECT_FALSE(log[0].nonNullExtra) << "no security attributes, no template";
    EXPECT_EQ(log[1].arg, static_cast<DWORD>(EV_ERR));
    EXPECT_EQ(log[2].arg, 4096u);
    EXPECT_EQ(log[2].arg2, 4096u);
    // The four PurgeComm flags together, 1 + 2 + 4 + 8: abort pending reads and writes, and empty
    // both buffers.
    EXPECT_EQ(log[3].arg, 15u);

    // Read-modify-write: the interval read from the port stays.
    const COMMTIMEOUTS &t = log[5].timeouts;
    EXPECT_EQ(t.ReadIntervalTimeout, 7u);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 1u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 30000u);
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 1u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 30000u);

    // The 28 dump lines go out after GetCommState and before SetCommState.
    ASSERT_EQ(traces.size(), 28u);
    // Entries 0 to 6 of the log run from CreateFile to GetCommState, so seven calls had been made
    // when each line arrived.
    for (std::size_t at : traceAt) {
        EXPECT_EQ(at, 7u);
    }
    EXPECT_TRUE(sim::IsOpen());
    EXPECT_EQ(sim::OpenName(), "COM1");
    EXPECT_NE(PortHandle, INVALID_HANDLE_VALUE);
}

TEST_F(PortTest, OpenChangesOnlyTheFourLineFields) {
    const DCB before = OddDcb();
    sim::SetPortDcb(before);
    // The members select port, baud rate, byte size, parity and stop bits. Here baud 4 gives
    // 115200, parity 1 gives code 2 and stop 1 gives code 2.
    VelPortSettings s{0, 4, 0, 1, 1};
    ASSERT_EQ(VelOpen(&s), 0) << sim::DescribeLog();
    // Starts from the odd record, whose 4800 baud, 7 bits, parity 4 and stop code 1 all differ
    // from the values chosen, so a line field left alone would show as well as one wrongly
    // changed.
    DCB expected = before;
    expected.BaudRate = 115200;
    expected.ByteSize = 8;
    expected.Parity = 2;
    expected.StopBits = 2;
    const auto sets = sim::Calls(sim::Op::SetCommState);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_TRUE(SameBytes(sets[0].dcb, expected)) << sim::Describe(sets[0]);
    EXPECT_TRUE(SameBytes(sim::CurrentDcb(), expected));
    // Spelled out for a readable failure on the fields most likely to slip.
    EXPECT_EQ(sim::CurrentDcb().fParity, 1u) << "fParity stays whatever parity is chosen";
    EXPECT_EQ(sim::CurrentDcb().fRtsControl, 3u);
    EXPECT_EQ(sim::CurrentDcb().XonLim, 1000);
    EXPECT_EQ(sim::CurrentDcb().XoffLim, 333);
    EXPECT_EQ(sim::CurrentDcb().EvtChar, -1);
}

TEST_F(PortTest, SelectorsPickFromTheTables) {
    const DWORD bauds[5] = {9600, 19200, 38400, 57600, 115200};
    const BYTE parities[3] = {0, 2, 1}; // selector 1 is even (code 2), 2 is odd (code 1)
    // Selector 1 is two stop bits, which Win32 codes as 2; its code 1 means one and a half and
    // cannot be selected.
    const BYTE stops[2] = {0, 2};
    // Runs all 5 * 3 * 2 = 30 combinations without a reset, so from the second one on VelOpen also
    // has to close the port left by the round before.
    for (int b = 0; b < 5; ++b) {
        for (int p = 0; p < 3; ++p) {
            for (int st = 0; st < 2; ++st) {
                VelPortSettings s{0, b, 0, p, st};
                ASSERT_EQ(VelOpen(&s), 0) << sim::DescribeLog();
                const DCB dcb = sim::CurrentDcb();
                EXPECT_EQ(dcb.BaudRate, bauds[b]) << b;
                EXPECT_EQ(dcb.ByteSize, 8);
                EXPECT_EQ(dcb.Parity, parities[p]) << "parity selector " << p;
                EXPECT_EQ(dcb.StopBits, stops[st]) << "stop-bit selector " << st;
                // Nothing else moves, fParity included, whatever parity is chosen.
                DCB expected = sim::DefaultDcb();
                expected.BaudRate = bauds[b];
                expected.Parity = parities[p];
                expected.StopBits = stops[st];
                // SetCommState is the last step of an open, so the last log entry describes the
                // record that was sent.
                EXPECT_TRUE(SameBytes(dcb, expected)) << sim::Describe(sim::Log().back());
            }
        }
    }
}

TEST_F(PortTest, PortIndexSelectsTheDeviceName) {
    const char *names[2] = {"COM1", "COM2"};
    for (int i = 0; i < 2; ++i) {
        // Drops the first round's entries. The second round's log begins with the close of COM1,
        // which is why the CreateFile calls are filtered out below.
        sim::ClearLog();
        VelPortSettings s{i, 0, 0, 0, 0};
        ASSERT_EQ(VelOpen(&s), 0);
        const auto opens = sim::Calls(sim::Op::CreateFile);
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_EQ(opens[0].name, names[i]);
        EXPECT_EQ(sim::OpenName(), names[i]);
    }
}

TEST_F(PortTest, Com2OpensWhileCom1IsMissing) {
    // Would make the open fail if it tried COM1 first or fell back on it.
    sim::SetPortState("COM1", sim::PortState::Absent);
    VelPortSettings s{1, 0, 0, 0, 0};
    EXPECT_EQ(VelOpen(&s), 0);
    EXPECT_EQ(sim::OpenName(), "COM2");
}

struct BadSelector {
    // Also becomes part of the test's name, so it has to be unique and hold only letters, digits
    // or underscores.
    const char *what;
    VelPortSettings settings;
};

// GoogleTest finds this overload by argument lookup and prints the label; otherwise it would show
// the raw bytes of the struct.
void PrintTo(const BadSelector &c, std::ostream *os) {
    *os << c.what;
}

class PortSelectors : public SimTest, public ::testing::WithParamInterface<BadSelector> {};

// The selectors are checked before anything else, so a refused open makes no call and traces no
// line.
TEST_P(PortSelectors, RefusedBeforeAnyPlatformCall) {
    VelPortSettings s = GetParam().settings;
    EXPECT_EQ(VelOpen(&s), -1);
    EXPECT_TRUE(sim::Log().empty()) << sim::DescribeLog();
    EXPECT_TRUE(traces.empty());
    EXPECT_FALSE(sim::IsOpen());
}

// A valid open would begin by closing the current port. Here not even CloseHandle is logged, which
// proves that the selectors are checked before the old port is given up.
TEST_P(PortSelectors, RefusedWithoutTouchingAnOpenPort) {
    OpenPort();
    VelPortSettings s = GetParam().settings;
    EXPECT_EQ(VelOpen(&s), -1);
    EXPECT_TRUE(sim::Log().empty()) << sim::DescribeLog();
    EXPECT_TRUE(sim::IsOpen());
}

// Each case spoils one member and leaves the rest at 0. The values lie just past the valid ranges
// (port 0 to 1, baud 0 to 4, byte size only 0, parity 0 to 2, stop 0 to 1), with INT_MIN and
// INT_MAX added to catch arithmetic on the index before the check.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortSelectors,
    ::testing::Values(
        BadSelector{"port2", {2, 0, 0, 0, 0}}, BadSelector{"portNeg", {-1, 0, 0, 0, 0}},
        BadSelector{"portMin", {INT_MIN, 0, 0, 0, 0}}, BadSelector{"baud5", {0, 5, 0, 0, 0}},
        BadSelector{"baudNeg", {0, -1, 0, 0, 0}}, BadSelector{"baudMax", {0, INT_MAX, 0, 0, 0}},
        BadSelector{"byteSize1", {0, 0, 1, 0, 0}}, BadSelector{"byteSizeNeg", {0, 0, -1, 0, 0}},
        BadSelector{"parity3", {0, 0, 0, 3, 0}}, BadSelector{"parityNeg", {0, 0, 0, -1, 0}},
        BadSelector{"stop2", {0, 0, 0, 0, 2}}, BadSelector{"stopNeg", {0, 0, 0, 0, -1}}),
    [](const ::testing::TestParamInfo<BadSelector> &info) { return info.param.what; });

TEST_F(PortTest, NullSettingsAreRefused) {
    EXPECT_EQ(VelOpen(nullptr), -1);
    EXPECT_TRUE(sim::Log().empty());
}

// ---- failing steps ------------------------------------------------------------

class PortStepFailure : public SimTest, public ::testing::WithParamInterface<sim::Op> {};

// A step that fails after CreateFile ends the open with -1 but does not close the device. The
// handle stays in PortHandle, so the caller can release it with VelClose.
TEST_P(PortStepFailure, LeavesThePortOpenButNotConfigured) {
    const sim::Op failing = GetParam();
    sim::FailNext(failing);
    // Baud selector 3 is 57600, which differs from the simulated port's 9600, so the later checks
    // can tell a configured line from an untouched one.
    VelPortSettings s{0, 3, 0, 2, 1};
    EXPECT_EQ(VelOpen(&s), -1);
    // Guards the calls to back() below, which are undefined on an empty log.
    ASSERT_FALSE(sim::Log().empty());
    EXPECT_EQ(sim::Log().back().op, failing) << "no step runs after the one that failed\n"
                                             << sim::DescribeLog();
    EXPECT_FALSE(sim::Log().back().ok);
    EXPECT_TRUE(sim::IsOpen());
    EXPECT_NE(PortHandle, INVALID_HANDLE_VALUE);
    // The other six steps come before SetCommState, so a failure there has to leave the old rate
    // in place.
    if (failing != sim::Op::SetCommState) {
        EXPECT_EQ(sim::CurrentDcb().BaudRate, 9600u) << "the line was not configured";
    }
    // The dump comes only from a GetCommState that was made, failed or not.
    const bool dumped = failing == sim::Op::GetCommState || failing == sim::Op::SetCommState;
    EXPECT_EQ(traces.size(), dumped ? 28u : 0u);

    sim::ClearLog();
    EXPECT_EQ(VelClose(), 0);
    EXPECT_FALSE(sim::IsOpen());
    EXPECT_EQ(PortHandle, INVALID_HANDLE_VALUE);
    // Closing a half-open port is a single CloseHandle, with no purge and no restoring of
    // settings.
    ASSERT_EQ(sim::Log().size(), 1u);
    EXPECT_EQ(sim::Log()[0].op, sim::Op::CloseHandle);
    EXPECT_TRUE(sim::Log()[0].ok);

    // And the port opens normally afterwards.
    EXPECT_EQ(VelOpen(&s), 0) << sim::DescribeLog();
    EXPECT_EQ(sim::CurrentDcb().BaudRate, 57600u);
}

// No VelClose comes between the two opens. The second has to release the handle itself, and before
// its CreateFile, because the port is opened exclusively.
TEST_P(PortStepFailure, NextOpenClosesTheHalfOpenPort) {
    sim::FailNext(GetParam());
    VelPortSettings s{0, 0, 0, 0, 0};
    ASSERT_EQ(VelOpen(&s), -1);
    sim::ClearLog();
    EXPECT_EQ(VelOpen(&s), 0) << sim::DescribeLog();
    ASSERT_GE(sim::Log().size(), 2u);
    EXPECT_EQ(sim::Log()[0].op, sim::Op::CloseHandle);
    EXPECT_EQ(sim::Log()[1].op, sim::Op::CreateFile);
    EXPECT_TRUE(sim::Log()[1].ok);
}

// CreateFile is absent from the list because its failure leaves no handle behind. That outcome has
// its own test below.
INSTANTIATE_TEST_SUITE_P(Steps, PortStepFailure,
                         ::testing::Values(sim::Op::SetCommMask, sim::Op::SetupComm,
                                           sim::Op::PurgeComm, sim::Op::GetCommTimeouts,
                                           sim::Op::SetCommTimeouts, sim::Op::GetCommState,
                                           sim::Op::SetCommState),
                         [](const ::testing::TestParamInfo<sim::Op> &info) {
                             return std::string(sim::OpName(info.param));
                         });

TEST_F(PortTest, UnopenableDeviceLeavesThePortClosed) {
    struct Case {
        const char *what;
        sim::PortState state;
        bool inject;
    };
    const Case cases[] = {{"absent", sim::PortState::Absent, false},
                          {"held by another program", sim::PortState::Busy, false},
                          {"CreateFileA fails", sim::PortState::Present, true}};
    for (const Case &c : cases) {
        // Clears the port state and log of the previous case, so that the third case meets a
        // present port and fails only through the injected error.
        sim::Reset();
        sim::SetPortState("COM1", c.state);
        if (c.inject) {
            sim::FailNext(sim::Op::CreateFile);
        }
        VelPortSettings s{0, 0, 0, 0, 0};
        EXPECT_EQ(VelOpen(&s), -1) << c.what;
        EXPECT_EQ(PortHandle, INVALID_HANDLE_VALUE) << c.what;
        // The log holds the CreateFile attempt alone: no later step may run on an invalid handle.
        EXPECT_EQ(sim::Log().size(), 1u) << c.what << "\n" << sim::DescribeLog();
        sim::ClearLog();
        EXPECT_EQ(VelClose(), 0);
        EXPECT_TRUE(sim::Log().empty()) << c.what << ": nothing to close";
    }
}

// The old port is closed before the new CreateFile, so when that call fails there is no port to
// fall back on.
TEST_F(PortTest, FailedReopenLeavesTheFirstPortClosed) {
    OpenPort();
    sim::FailNext(sim::Op::CreateFile);
    VelPortSettings s{0, 0, 0, 0, 0};
    EXPECT_EQ(VelOpen(&s), -1);
    EXPECT_FALSE(sim::IsOpen());
    EXPECT_EQ(PortHandle, INVALID_HANDLE_VALUE);
}

// ---- open, close, open -----------------------------------------------------------

TEST_F(PortTest, SecondOpenClosesTheFirst) {
    // Covers reopening the same port as well as switching to the other one.
    for (int second : {0, 1}) {
        // Comes before the reset so that PortHandle does not carry a handle from the last round
        // into the fresh simulation.
        VelClose();
        sim::Reset();
        VelPortSettings first{0, 0, 0, 0, 0};
        ASSERT_EQ(VelOpen(&first), 0);
        sim::ClearLog();
        VelPortSettings next{second, 1, 0, 0, 0};
        EXPECT_EQ(VelOpen(&next), 0) << sim::DescribeLog();
        ASSERT_GE(sim::Log().size(), 2u);
        EXPECT_EQ(sim::Log()[0].op, sim::Op::CloseHandle);
        EXPECT_TRUE(sim::Log()[0].ok);
        EXPECT_EQ(sim::Log()[1].op, sim::Op::CreateFile);
        EXPECT_TRUE(sim::Log()[1].ok) << "the first port was released before";
        EXPECT_EQ(sim::OpenName(), second == 0 ? "COM1" : "COM2");
        EXPECT_EQ(sim::CurrentDcb().BaudRate, 19200u);
    }
}

TEST_F(PortTest, CloseTwiceOrWithoutOpen) {
    EXPECT_EQ(VelClose(), 0);
    EXPECT_TRUE(sim::Log().empty());
    OpenPort();
    EXPECT_EQ(VelClose(), 0);
    EXPECT_EQ(VelClose(), 0);
    // Three calls to VelClose, one CloseHandle: without an open port VelClose returns 0 and makes
    // no platform call.
    ASSERT_EQ(sim::Log().size(), 1u) << sim::DescribeLog();
    EXPECT_EQ(sim::Log()[0].op, sim::Op::CloseHandle);
    EXPECT_FALSE(sim::IsOpen());
    EXPECT_EQ(PortHandle, INVALID_HANDLE_VALUE);
}

// VelClose reports success and forgets the handle even when CloseHandle fails. A kept handle would
// be closed again later, when Windows might already have reused its value for another object.
TEST_F(PortTest, FailedCloseHandleStillForgetsTheHandle) {
    OpenPort();
    sim::FailNext(sim::Op::CloseHandle);
    EXPECT_EQ(VelClose(), 0);
    EXPECT_EQ(PortHandle, INVALID_HANDLE_VALUE);
    sim::ClearLog();
    EXPECT_EQ(VelClose(), 0);
    EXPECT_TRUE(sim::Log().empty());
}

TEST_F(PortTest, ReplyTimeoutAndRetryLimitOutliveCloseAndOpen) {
    // Both values are set while the port is closed, then have to survive an open, a close and
    // another open.
    EXPECT_EQ(VelSetTimeOut(1234), 0);
    EXPECT_EQ(VelRetry(5), 0);
    OpenPort();
    VelClose();
    OpenPort();
    EXPECT_EQ(ReplyTimeout, 1234);
    EXPECT_EQ(RetryLimit, 5);

    // And the link uses the stored timeout on the reopened port: the wait for
    // the answer to a block runs 1234 ms plus 1 ms for the one byte.
    sim::SetPeer([](const std::uint8_t *, std::size_t) { sim::Deliver({ACK}, 40); });
    // An empty block is enough here. The answer comes after 40 ms, well inside the 1234 ms, so the
    // first read already succeeds.
    const std::int32_t type = SND_CMD_NEXT;
    const std::int32_t length = 0;
    EXPECT_EQ(VelSendData(&type, &length, EmptyData), 0) << sim::DescribeLog();
    const auto reads = sim::Calls(sim::Op::ReadFile);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads[0].timeouts.ReadTotalTimeoutConstant, 1234u);
    EXPECT_EQ(reads[0].timeouts.ReadTotalTimeoutMultiplier, 1u);
}

TEST_F(PortTest, SetTimeOutAndRetryTouchNoPort) {
    OpenPort();
    // The values are stored as given: a negative timeout and a retry limit of 0 are neither
    // refused nor adjusted.
    EXPECT_EQ(VelSetTimeOut(-5), 0);
    EXPECT_EQ(VelRetry(0), 0);
    EXPECT_EQ(ReplyTimeout, -5);
    EXPECT_EQ(RetryLimit, 0);
    EXPECT_TRUE(sim::Log().empty());
}

// ---- read timeout --------------------------------------------------------------

TEST_F(PortTest, SetReadTimeoutKeepsWriteFieldsAndInterval) {
    // The open replaces the four nines by 1 and 30000 but keeps the interval of 25.
    // VelSetReadTimeout then changes the read constant alone, so the write constant is still 30000
    // at the end.
    sim::SetPortTimeouts(COMMTIMEOUTS{25, 9, 9, 9, 9});
    OpenPort();
    VelSetReadTimeout(500);
    const COMMTIMEOUTS t = sim::CurrentTimeouts();
    EXPECT_EQ(t.ReadIntervalTimeout, 25u);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 1u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 500u);
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 1u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 30000u);
    using sim::Op;
    // The current values are read before they are written back, which is how the fields not being
    // set are preserved.
    EXPECT_EQ(Ops(), (std::vector<Op>{Op::GetCommTimeouts, Op::SetCommTimeouts}));
}

TEST_F(PortTest, ReadTimeoutBoundsARawRead) {
    for (std::int32_t ms : {0, 1, 250}) {
        for (std::int32_t n : {1, 3}) {
            VelClose();
            sim::Reset();
            OpenPort();
            VelSetReadTimeout(ms);
            std::uint8_t buf[4];
            EXPECT_EQ(VelReadBytes(&n, buf), TIMEOUT);
            // The multiplier adds 1 ms for each byte asked for, so 3 bytes at 250 ms give up at
            // 253 on the simulated clock. Even with 0 ms the wait is n ms, not endless.
            EXPECT_EQ(sim::Now(), static_cast<std::uint64_t>(ms + n)) << ms << " ms, " << n;
        }
    }
}

TEST_F(PortTest, FailedSetCommTimeoutsLeavesThePortTimeouts) {
    OpenPort();
    const COMMTIMEOUTS before = sim::CurrentTimeouts();
    sim::FailNext(sim::Op::SetCommTimeouts);
    VelSetReadTimeout(77);
    const COMMTIMEOUTS after = sim::CurrentTimeouts();
    // Five fields of equal size leave no padding, so comparing the bytes compares exactly the
    // fields.
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}

// ---- over-runs -----------------------------------------------------------------

std::int32_t OverRuns() {
    // No plausible count, so a call that stores nothing shows up in the comparisons.
    std::int32_t n = -12345;
    EXPECT_EQ(VelOverRunCnt(&n), 0);
    return n;
}

// Delivers one byte together with the over-run flag. The read reports ERR_OVERRUN although the
// byte it asked for has arrived.
void OneOverRun() {
    sim::Deliver({0x41}, 0, CE_OVERRUN);
    VelSetReadTimeout(10);
    const std::int32_t one = 1;
    std::uint8_t byte = 0;
    EXPECT_EQ(VelReadBytes(&one, &byte), ERR_OVERRUN);
}

TEST_F(PortTest, OverRunCountOnlyGrows) {
    // Neither an open nor a close resets the count, so earlier tests in the same process may have
    // raised it. The checks therefore work with differences from this start.
    const std::int32_t start = OverRuns();
    EXPECT_EQ(OverRuns(), start) << "reading the count does not change it";
    OpenPort();
    OneOverRun();
    EXPECT_EQ(OverRuns(), start + 1);
    VelClose();
    EXPECT_EQ(OverRuns(), start + 1) << "not reset by VelClose";
    OpenPort();
    EXPECT_EQ(OverRuns(), start + 1) << "not reset by VelOpen";
    OneOverRun();
    OneOverRun();
    // One over-run before the reopen and two after it make three.
    EXPECT_EQ(OverRuns(), start + 3);

    // Other line errors are not over-runs.
    sim::Deliver({0x41}, 0, CE_FRAME);
    const std::int32_t one = 1;
    std::uint8_t byte = 0;
    EXPECT_EQ(VelReadBytes(&one, &byte), ERR_FRAME);
    // The framing error is returned to the caller but leaves the count alone.
    EXPECT_EQ(OverRuns(), start + 3);
}

} // namespace

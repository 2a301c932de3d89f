// The raw read: exactly the count asked, and the line errors of the port
// judged as one flags word.
#include "link_support.h"

#include <gmock/gmock.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace linktest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using namespace platform;
using ReadBytesTest = LinkTest;

struct FlagsCase {
    const char *name;
    std::size_t arrived; // bytes that arrive for a read of 4
    DWORD flags;
    std::int16_t result;
    const char *text; // "" for none
    int overruns;
};

void PrintTo(const FlagsCase &c, std::ostream *os) {
    *os << c.name;
}

class ReadBytesFlags : public LinkTest, public ::testing::WithParamInterface<FlagsCase> {};

TEST_P(ReadBytesFlags, ClassifiedByTheWholeWord) {
    const FlagsCase &p = GetParam();
    const Bytes sent = {0xA1, 0xB2, 0xC3, 0xD4};
    VelSetReadTimeout(50);
    sim::ClearLog();
    sim::Deliver(Bytes(sent.begin(), sent.begin() + static_cast<long>(p.arrived)));
    sim::RaiseErrors(p.flags);
    const std::int32_t overRunsBefore = OverRunCount;
    const std::int32_t count = 4;
    std::uint8_t buffer[8] = {0, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(VelReadBytes(&count, buffer), p.result);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(Ops(), "R4 C");
    // Whatever arrived is in the buffer, trusted or not; nothing past the count.
    EXPECT_EQ(Bytes(buffer, buffer + p.arrived), Bytes(sent.begin(), sent.begin() + p.arrived));
    EXPECT_EQ(Bytes(buffer + 4, buffer + 8), Bytes(4, 0xEE));
    if (*p.text == '\0') {
        EXPECT_THAT(traces, IsEmpty());
    } else {
        EXPECT_THAT(traces, ElementsAre(p.text));
    }
    EXPECT_EQ(OverRunCount - overRunsBefore, p.overruns);
}

INSTANTIATE_TEST_SUITE_P(
    Words, ReadBytesFlags,
    ::testing::Values(
        FlagsCase{"Full", 4, 0, DONE, "", 0},
        FlagsCase{"Short", 2, 0, TIMEOUT, "YOMENAI TABUN TimeOut  (READ=2/4)", 0},
        FlagsCase{"Nothing", 0, 0, TIMEOUT, "YOMENAI TABUN TimeOut  (READ=0/4)", 0},
        FlagsCase{"Frame", 4, CE_FRAME, ERR_FRAME, "FRAME      (READ=4/4)", 0},
        // With a flag set the count is not compared.
        FlagsCase{"FrameShort", 1, CE_FRAME, ERR_FRAME, "FRAME      (READ=1/4)", 0},
        FlagsCase{"Overrun", 4, CE_OVERRUN, ERR_OVERRUN, "OVERRUN__  (READ=4/4)", 1},
        FlagsCase{"OverrunShort", 3, CE_OVERRUN, ERR_OVERRUN, "OVERRUN__  (READ=3/4)", 1},
        FlagsCase{"Parity", 4, CE_RXPARITY, ERR_PARITY, "PARITY     (READ=4/4)", 0},
        FlagsCase{"OverrunParity", 4, CE_OVERRUN | CE_RXPARITY, TIMEOUT, "ANOTHERERR (READ=4/4)",
                  0},
        FlagsCase{"OverrunFrame", 4, CE_OVERRUN | CE_FRAME, TIMEOUT, "ANOTHERERR (READ=4/4)", 0},
        FlagsCase{"Break", 4, CE_BREAK, TIMEOUT, "ANOTHERERR (READ=4/4)", 0},
        FlagsCase{"FrameBreak", 2, CE_FRAME | CE_BREAK, TIMEOUT, "ANOTHERERR (READ=2/4)", 0},
        FlagsCase{"RxOver", 4, CE_RXOVER, TIMEOUT, "ANOTHERERR (READ=4/4)", 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ReadBytesTest, ReadThatTimesOutTakesItsTotalTimeout) {
    VelSetReadTimeout(50);
    const std::int32_t count = 4;
    std::uint8_t buffer[4];
    const std::uint64_t t0 = sim::Now();
    EXPECT_EQ(VelReadBytes(&count, buffer), TIMEOUT);
    EXPECT_EQ(sim::Now(), t0 + 4 + 50);
}

TEST_F(ReadBytesTest, FailedReadDiscardsInputAndFlags) {
    VelSetReadTimeout(50);
    sim::ClearLog();
    sim::Deliver({0x01, 0x02, 0x03});
    sim::RaiseErrors(CE_FRAME);
    sim::FailNext(sim::Op::ReadFile);
    const std::int32_t one = 1;
    std::uint8_t byte = 0;
    EXPECT_EQ(VelReadBytes(&one, &byte), TIMEOUT);
    EXPECT_EQ(Ops(), "R1! PR C");
    EXPECT_THAT(traces, ElementsAre("ReadFile() FAIL ERROR"));
    EXPECT_EQ(sim::PendingInput(), 0u);
    // The framing error went with the failed read: the next one is clean.
    sim::Deliver({0x42});
    traces.clear();
    EXPECT_EQ(VelReadBytes(&one, &byte), DONE);
    EXPECT_EQ(byte, 0x42);
    EXPECT_THAT(traces, IsEmpty());
}

// The flags gathered before a write are taken by the check after it; the
// read that follows sees only what came later.
TEST_F(ReadBytesTest, FlagsTakenByTheWriteCheckAreNotSeenAgain) {
    VelSetReadTimeout(50);
    sim::RaiseErrors(CE_OVERRUN);
    const std::int32_t overRunsBefore = OverRunCount;
    VelCheckWriteError(" VelSendData ");
    sim::Deliver({0x06});
    const std::int32_t one = 1;
    std::uint8_t byte = 0;
    EXPECT_EQ(VelReadBytes(&one, &byte), DONE);
    EXPECT_EQ(OverRunCount, overRunsBefore);
}

TEST_F(ReadBytesTest, PortNotOpenReadFails) {
    VelClose();
    sim::ClearLog();
    const std::int32_t one = 1;
    std::uint8_t byte = 0;
    EXPECT_EQ(VelReadBytes(&one, &byte), TIMEOUT);
    EXPECT_EQ(Ops(), "R1! PR! C!");
    EXPECT_THAT(traces, ElementsAre("ReadFile() FAIL ERROR"));
}

} // namespace

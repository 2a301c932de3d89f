// Found by fuzzing: a negative reply timeout (VelSetTimeOut(-1)) became a
// read timeout of 0xFFFFFFFF ms, so every wait for the unit lasted about 49
// days. A negative timeout now means no wait beyond the 1 ms per byte asked.
#include "link/link.h"
#include "port/port.h"
#include "support/sim_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace {

struct SilentCase {
    const char *name;
    std::function<std::int32_t()> call;
    std::int32_t result;
};

void PrintTo(const SilentCase &c, std::ostream *os) {
    *os << c.name;
}

class NegativeReplyTimeout : public SimTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(NegativeReplyTimeout, SilentUnitEndsTheCallAtOnce) {
    OpenPort();
    VelSetTimeOut(-1);
    const std::uint64_t start = sim::Now();
    EXPECT_EQ(GetParam().call(), GetParam().result) << sim::DescribeLog();
    // A handful of reads of a few bytes, 1 ms per byte: far below one second.
    EXPECT_LT(sim::Now() - start, 1000u) << sim::DescribeLog();
    for (const sim::Call &read : sim::Calls(sim::Op::ReadFile)) {
        EXPECT_EQ(read.timeouts.ReadTotalTimeoutConstant, 0u) << sim::Describe(read);
        EXPECT_EQ(read.timeouts.ReadTotalTimeoutMultiplier, 1u) << sim::Describe(read);
    }
}

std::int32_t Receive() {
    std::uint8_t buffer[RECEIVE_MIN];
    std::int32_t type = 0;
    std::int32_t length = 0;
    return VelReceiveData(&type, &length, buffer);
}

std::int32_t Send() {
    const std::int32_t type = SND_CMD_LAST;
    const std::int32_t length = 3;
    return VelSendData(&type, &length, "RST");
}

std::int32_t Command() {
    char answer[RECEIVE_MIN];
    return VelSendCommand("EVENT?", answer);
}

INSTANTIATE_TEST_SUITE_P(Cases, NegativeReplyTimeout,
                         ::testing::Values(SilentCase{"receive", Receive, ERR_RCV_NAK3},
                                           // Two silent answers: the sender's own NAK, and 0.
                                           SilentCase{"send", Send, DONE},
                                           SilentCase{"command", Command, ERR_FAIL}),
                         [](const ::testing::TestParamInfo<SilentCase> &info) {
                             return std::string(info.param.name);
                         });

// The timeout only stops waiting: a block that is on the line is still taken.
class NegativeReplyTimeoutBlock : public SimTest {};

TEST_F(NegativeReplyTimeoutBlock, BlockOnTheLineIsStillTaken) {
    OpenPort();
    VelSetTimeOut(-1);
    sim::Deliver({0x02, 0x00, 0x02, 0x07, 'h', 'i', 0x03, 0x00 ^ 0x02 ^ 0x07 ^ 'h' ^ 'i' ^ 0x03});
    std::uint8_t buffer[RECEIVE_MIN];
    std::int32_t type = 0;
    std::int32_t length = 0;
    ASSERT_EQ(VelReceiveData(&type, &length, buffer), DONE) << sim::DescribeLog();
    EXPECT_EQ(type, RCV_DATA_LAST);
    EXPECT_EQ(length, 2);
    EXPECT_STREQ(reinterpret_cast<const char *>(buffer), "hi");
}

} // namespace

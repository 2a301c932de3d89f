// A negative reply timeout, as the port takes it: an unsigned 32-bit value,
// so -1 (the Windows convention for "infinite") waits about 49.7 days per
// read. Fuzzing once found such waits without end; they were then cut to no
// wait at all, which made every exchange fail after a millisecond, even with
// a unit that answers in 20 ms. Now the wait is long again, and VelCancel is
// what ends it; the fuzz targets keep to timeouts they can bound.
#include "link/link.h"
#include "link/link_support.h"
#include "port/port.h"
#include "support/sim_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using linktest::Frame;
using linktest::Text;
using testkit::kAck;

struct SilentCase {
    const char *name;
    std::function<std::int32_t()> call;
};

void PrintTo(const SilentCase &c, std::ostream *os) {
    *os << c.name;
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

const SilentCase kCalls[] = {{"receive", Receive}, {"send", Send}, {"command", Command}};

// A silent unit: each read waits 0xFFFFFFFF ms plus 1 ms per byte; after ten
// virtual days the call is still waiting, and a cancel ends it there.
class NegativeReplyTimeout : public SimTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(NegativeReplyTimeout, WaitsLongUntilCancelled) {
    OpenPort();
    VelSetTimeOut(-1);
    constexpr std::uint64_t kTenDaysMs = 10ull * 24 * 3600 * 1000;
    sim::At(kTenDaysMs, [] { EXPECT_EQ(VelCancel(), 0); });
    EXPECT_EQ(GetParam().call(), ERR_FAIL) << sim::DescribeLog();
    EXPECT_EQ(sim::Now(), kTenDaysMs);
    const auto reads = sim::Calls(sim::Op::ReadFile);
    ASSERT_FALSE(reads.empty());
    for (const sim::Call &read : reads) {
        EXPECT_EQ(read.timeouts.ReadTotalTimeoutConstant, 0xFFFFFFFFu) << sim::Describe(read);
        EXPECT_EQ(read.timeouts.ReadTotalTimeoutMultiplier, 1u) << sim::Describe(read);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NegativeReplyTimeout, ::testing::ValuesIn(kCalls),
                         [](const ::testing::TestParamInfo<SilentCase> &info) {
                             return std::string(info.param.name);
                         });

// A unit that answers after 20 ms is answered normally under -1.
TEST_F(SimTest, NegativeReplyTimeoutWaitsForAUnitThatAnswersLate) {
    OpenPort();
    VelSetTimeOut(-1);
    sim::SetPeer([](const std::uint8_t *, std::size_t size) {
        if (size > 1) {
            sim::Deliver({kAck}, 20);
            sim::Deliver(Frame(RCV_DATA_LAST, Text("hi")), 40);
        }
    });
    char answer[RECEIVE_MIN];
    EXPECT_EQ(VelSendCommand("EVENT?", answer), DONE) << sim::DescribeLog();
    EXPECT_STREQ(answer, "hi");
    EXPECT_EQ(sim::Now(), 40u);
}

// The STX hunt is bounded by the reply timeout taken the same way: a line
// that babbles is not given up after ten seconds under -1.
TEST_F(SimTest, NegativeReplyTimeoutKeepsHuntingPastTheUsualLimit) {
    OpenPort();
    VelSetTimeOut(-1);
    sim::DeliverPaced(std::vector<std::uint8_t>(2000, 0x41), 0, 100);
    sim::Deliver(Frame(RCV_DATA_LAST, Text("ok")), 200001);
    std::uint8_t buffer[RECEIVE_MIN];
    std::int32_t type = 0;
    std::int32_t length = 0;
    EXPECT_EQ(VelReceiveData(&type, &length, buffer), DONE) << sim::DescribeLog();
    EXPECT_EQ(type, RCV_DATA_LAST);
    EXPECT_STREQ(reinterpret_cast<const char *>(buffer), "ok");
}

} // namespace

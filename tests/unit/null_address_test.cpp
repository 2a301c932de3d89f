// Null pointers handed to the exported operations: where an address is
// needed, -1 before the port is touched; where none is (no bytes to read or
// place), the operation goes on as usual.
#include "unit_support.h"

#include <gmock/gmock.h>

#include <cstdint>
#include <functional>
#include <string>

using namespace unitlayer;

namespace {

// Calls operations from a table, each row with one null pointer where an address is needed, and
// expects ERR_FAIL with an empty platform log, no trace and no stored result. The unit behind the
// port is ready to answer, so silence on the line can only come from the refusal. A separate test
// takes the opposite case, where a length or capacity of zero makes the pointer unneeded, and
// checks the results and the exact frames sent.
struct NullCase {
    const char *name;
    std::function<std::int32_t()> call;
};

// GoogleTest finds this overload by argument lookup; without it a failing parameter would be
// printed as raw bytes.
void PrintTo(const NullCase &c, std::ostream *os) {
    *os << c.name;
}

// These arguments have static storage so that the table's lambdas, which capture nothing, can take
// their addresses.
std::int32_t kType = SND_CMD_LAST;
// Five is the length of "MED 0" in text, so in the send rows the null is the only thing wrong.
std::int32_t kFive = 5;
std::int32_t type = 0;
std::int32_t length = -7;
char text[300] = "MED 0";
std::uint8_t buffer[300];

class NullAddress : public ScriptedUnitTest, public ::testing::WithParamInterface<NullCase> {};

TEST_P(NullAddress, GivesFailBeforeThePortIsTouched) {
    // A unit that would answer anything, so that only the refusal can
    // explain that nothing happened.
    unit.responder = [](const HostFrame &, std::size_t) { return Ok(); };
    // The rows share this variable, so it is set again before each call.
    length = -7;
    EXPECT_EQ(GetParam().call(), ERR_FAIL);
    EXPECT_THAT(sim::Log(), ::testing::IsEmpty()) << sim::DescribeLog();
    EXPECT_THAT(traces, ::testing::IsEmpty());
    EXPECT_EQ(length, -7) << "a result was stored";
}

// Capacities stay above zero here, such as 1 for OverNAnswer: with a capacity of 0 the null buffer
// would be accepted, as the last test shows.
const NullCase kNeeded[] = {
    {"OpenSettings", [] { return VelOpen(nullptr); }},
    {"OverRunCount", [] { return VelOverRunCnt(nullptr); }},
    {"SendDataType", [] { return VelSendData(nullptr, &kFive, text); }},
    {"SendDataLength", [] { return VelSendData(&kType, nullptr, text); }},
    {"SendDataData", [] { return VelSendData(&kType, &kFive, nullptr); }},
    {"SendStringLength", [] { return VelSendString(nullptr, text); }},
    {"SendStringData", [] { return VelSendString(&kFive, nullptr); }},
    {"ReceiveType", [] { return VelReceiveData(nullptr, &length, buffer); }},
    {"ReceiveLength", [] { return VelReceiveData(&type, nullptr, buffer); }},
    {"ReceiveBuffer", [] { return VelReceiveData(&type, &length, nullptr); }},
    {"CommandText", [] { return VelSendCommand(nullptr, text); }},
    {"CommandAnswer", [] { return VelSendCommand("MED 0", nullptr); }},
    {"OverText", [] { return VelSendCommandOver(nullptr, text, &length); }},
    {"OverAnswer", [] { return VelSendCommandOver("EVENT?", nullptr, &length); }},
    {"OverLength", [] { return VelSendCommandOver("EVENT?", text, nullptr); }},
    {"OverNText", [] { return VelSendCommandOverN(nullptr, text, 300, &length); }},
    {"OverNAnswer", [] { return VelSendCommandOverN("EVENT?", nullptr, 1, &length); }},
    {"OverNLength", [] { return VelSendCommandOverN("EVENT?", text, 300, nullptr); }},
    {"WaveBuffer", [] { return VelGetWaveData(0, 100, 2, 1, nullptr); }},
    {"EventBuffer", [] { return VelGetEventData(256, nullptr); }},
    {"DownloadPath", [] { return VelDownload(nullptr); }},
    {"FileReadPath", [] { return VelFileRead(nullptr); }},
};

INSTANTIATE_TEST_SUITE_P(Operations, NullAddress, ::testing::ValuesIn(kNeeded),
                         [](const ::testing::TestParamInfo<NullCase> &info) {
                             return std::string(info.param.name);
                         });

// Null where nothing is read or placed through the pointer.
TEST_F(ScriptedUnitTest, NullWhereNoAddressIsNeededIsNoFault) {
    const std::int32_t next = SND_CMD_NEXT;
    const std::int32_t zero = 0;
    unit.Then(Bytes{kAck});
    EXPECT_EQ(VelSendData(&next, &zero, nullptr), DONE);
    // No reply is queued for this call, and the list of frames below has no entry for it.
    EXPECT_EQ(VelSendString(&zero, nullptr), DONE);
    unit.Then(Reply(RCV_DATA_LAST, Pattern(10, 1)));
    // The ten bytes of the answer have nowhere to go, yet the read still ends with DONE.
    EXPECT_EQ(VelGetEventData(0, nullptr), DONE);
    unit.Then(Reply(RCV_DATA_LAST, Pattern(10, 2)));
    std::int32_t got = -7;
    // With the same zero capacity this form reports ERR_NO_ROOM instead, and got changing from -7
    // to 0 shows that the length is stored even then.
    EXPECT_EQ(VelSendCommandOverN("EVENT?", nullptr, 0, &got), ERR_NO_ROOM);
    EXPECT_EQ(got, 0);
    EXPECT_THAT(unit.frames,
                ::testing::ElementsAre(Sent(SND_CMD_NEXT), Sent(SND_CMD_QUERY, "EVENT?"),
                                       Sent(SND_CMD_QUERY, "EVENT?")));
}

} // namespace

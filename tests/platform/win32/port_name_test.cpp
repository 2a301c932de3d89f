// Which device the Windows backend opens for COM1 and COM2 (port_name.h).
// The text work is plain C++, so it is tested here on every platform; the
// Windows end-to-end test opens a port so named under Wine.
#include "platform/win32/port_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds a port name and the value of its variable through PortPath and compares the result with a
// table, where null stands for a refused value. The variable's value is passed in as a parameter,
// so the parameterised test reads and changes no process state. A separate test covers
// PortVariable, the lookup from a port name to the name of its variable.
struct NameCase {
    const char *label;
    const char *name;
    const char *value;    // the variable's value; null: unset
    const char *expected; // null: the open fails
};

class PortPathTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(PortPathTest, OpensTheExpectedDevice) {
    const NameCase &c = GetParam();
    // Has to live until the comparison is done, because the returned path may point into it.
    char buffer[platform::PORT_PATH_SIZE];
    const char *path = platform::PortPath(c.name, c.value, buffer);
    if (c.expected == nullptr) {
        EXPECT_EQ(path, nullptr) << (path != nullptr ? path : "");
    } else {
        // An assert rather than an expectation: building a std::string from null on the next line
        // would be undefined behaviour.
        ASSERT_NE(path, nullptr);
        EXPECT_EQ(std::string(path), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, PortPathTest,
    ::testing::Values(NameCase{"Com1Unset", "COM1", nullptr, "COM1"},
                      NameCase{"Com2Unset", "COM2", nullptr, "COM2"},
                      NameCase{"EmptyIsUnset", "COM1", "", "COM1"},
                      NameCase{"Com7", "COM1", "COM7", "\\\\.\\COM7"},
                      NameCase{"Com12", "COM2", "COM12", "\\\\.\\COM12"},
                      NameCase{"LowerCase", "COM1", "com12", "\\\\.\\COM12"},
                      NameCase{"Com1ItselfWithThePrefix", "COM1", "COM1", "\\\\.\\COM1"},
                      NameCase{"Com255", "COM1", "COM255", "\\\\.\\COM255"},
                      NameCase{"DevicePathAsGiven", "COM1", "\\\\.\\CNCB0", "\\\\.\\CNCB0"},
                      NameCase{"Com256IsNoPort", "COM1", "COM256", nullptr},
                      NameCase{"Com0IsNoPort", "COM1", "COM0", nullptr},
                      NameCase{"LeadingZeroIsNoPort", "COM1", "COM07", nullptr},
                      NameCase{"NoNumberIsNoPort", "COM1", "COM", nullptr},
                      NameCase{"TrailingTextIsNoPort", "COM1", "COM7x", nullptr},
                      NameCase{"LinuxPathIsNoPort", "COM1", "/dev/ttyUSB0", nullptr},
                      NameCase{"OtherNameIsNoPort", "COM2", "LPT1", nullptr},
                      NameCase{
                          "TooLongDevicePath", "COM1",
                          "\\\\.\\AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                          nullptr},
                      NameCase{"OtherNamesAsGiven", "COM3", "COM7", "COM3"}),
    [](const ::testing::TestParamInfo<NameCase> &info) { return std::string(info.param.label); });

TEST(PortVariable, OnlyTheTwoPortsHaveOne) {
    EXPECT_STREQ(platform::PortVariable("COM1"), "VELLINK_COM1");
    EXPECT_STREQ(platform::PortVariable("COM2"), "VELLINK_COM2");
    // A name without a variable gives null, and so does a null name.
    EXPECT_EQ(platform::PortVariable("COM3"), nullptr);
    EXPECT_EQ(platform::PortVariable(nullptr), nullptr);
}

} // namespace

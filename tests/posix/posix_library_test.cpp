// The shared library on the Linux backend, as an application uses it, over a
// pseudo-terminal whose master plays the unit.
#include "pty.h"
#include "vellink.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <thread>

using vtest::Bytes;
using vtest::Pty;

namespace {

class PosixLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(com1.ok());
        ASSERT_TRUE(com2.ok());
        setenv("VELLINK_COM1", com1.slave().c_str(), 1);
        setenv("VELLINK_COM2", com2.slave().c_str(), 1);
        VelClose();
    }
    void TearDown() override { VelClose(); }

    Pty com1;
    Pty com2;
};

TEST_F(PosixLibrary, EveryCombinationOfSelectorsOpensThePort) {
    for (std::int32_t portIndex = 0; portIndex < 2; ++portIndex) {
        for (std::int32_t baud = 0; baud < 5; ++baud) {
            for (std::int32_t parity = 0; parity < 3; ++parity) {
                for (std::int32_t stop = 0; stop < 2; ++stop) {
                    const VelPortSettings settings{portIndex, baud, 0, parity, stop};
                    EXPECT_EQ(VelOpen(&settings), DONE)
                        << "port " << portIndex << ", baud " << baud << ", parity " << parity
                        << ", stop bits " << stop;
                }
            }
        }
    }
    EXPECT_EQ(VelClose(), DONE);
}

TEST_F(PosixLibrary, AnAcknowledgementWrittenIsNotLostToTheNextSend) {
    const VelPortSettings settings{0, 4, 0, 0, 0};
    ASSERT_EQ(VelOpen(&settings), DONE);
    VelSetTimeOut(2000);

    // A full block carrying every byte value.
    Bytes block = {0x02, 0x01, 0x00, RCV_DATA_LAST};
    for (int i = 0; i < 256; ++i) {
        block.push_back(static_cast<std::uint8_t>(i));
    }
    block.push_back(0x03);
    std::uint8_t bcc = 0;
    for (std::size_t i = 1; i < block.size(); ++i) {
        bcc ^= block[i];
    }
    block.push_back(bcc);
    ASSERT_TRUE(com1.Send(block));

    std::int32_t type = -1;
    std::int32_t length = -1;
    std::uint8_t buffer[300] = {};
    ASSERT_EQ(VelReceiveData(&type, &length, buffer), DONE);
    EXPECT_EQ(type, RCV_DATA_LAST);
    ASSERT_EQ(length, 256);
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(buffer[i], i);
    }

    // The ACK now waits, unread, on the line. The next send discards the
    // port's pending output first; the ACK must survive it.
    Bytes seen;
    std::thread unit([this, &seen] {
        seen = com1.Receive(13, 3000);
        com1.Send({0x06});
    });
    const std::int32_t query = SND_CMD_QUERY;
    const std::int32_t six = 6;
    const std::int32_t sent = VelSendData(&query, &six, "EVENT?");
    unit.join();
    EXPECT_EQ(sent, DONE);
    const Bytes expected = {0x06, 0x02, 0x00, 0x06, 0x03, 'E', 'V', 'E', 'N', 'T', '?', 0x03, 0x75};
    EXPECT_EQ(seen, expected);
}

TEST_F(PosixLibrary, AClosedPortCanBeOpenedAgainByTheNextOpen) {
    const VelPortSettings settings{1, 0, 0, 1, 1};
    ASSERT_EQ(VelOpen(&settings), DONE);
    // The same port again: the open one is closed first, so this succeeds.
    ASSERT_EQ(VelOpen(&settings), DONE);
    EXPECT_EQ(VelClose(), DONE);
    ASSERT_EQ(VelOpen(&settings), DONE);
}

} // namespace

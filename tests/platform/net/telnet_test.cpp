// The Telnet codec of rfc2217:// ports: data intact however the stream is
// split, and nothing of Telnet's ever among the data.
#include "platform/net/telnet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

using namespace platform::net;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes Encode(const Bytes &data) {
    Bytes out(2 * data.size() + 1);
    std::size_t used = 0;
    out.resize(TelnetEncode(data.data(), data.size(), out.data(), out.size(), &used));
    EXPECT_EQ(used, data.size());
    return out;
}

// Feeds the stream in pieces cut at the given places.
Bytes Decode(Telnet &t, const Bytes &stream, const std::vector<std::size_t> &cuts) {
    Bytes out;
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(stream.size());
    for (std::size_t end : ends) {
        Bytes piece(stream.begin() + static_cast<std::ptrdiff_t>(from),
                    stream.begin() + static_cast<std::ptrdiff_t>(end));
        Bytes data(piece.size());
        data.resize(TelnetDecode(t, piece.data(), piece.size(), data.data()));
        out.insert(out.end(), data.begin(), data.end());
        from = end;
    }
    return out;
}

Bytes Control(const Telnet &t) {
    return Bytes(t.control, t.control + t.controlLength);
}

TEST(Telnet, EncodeDoublesEveryIacAndNeverCutsAPair) {
    const Bytes data = {0x02, 0xFF, 0x00, 0xFF, 0xFF, 0x03};
    EXPECT_EQ(Encode(data), (Bytes{0x02, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x03}));
    // Room for "02 FF" but not for the pair's second byte: the IAC waits.
    std::uint8_t out[2];
    std::size_t used = 0;
    EXPECT_EQ(TelnetEncode(data.data(), data.size(), out, 2, &used), 1u);
    EXPECT_EQ(used, 1u);
}

TEST(Telnet, PayloadHeavyInIacSurvivesEverySplit) {
    std::mt19937 random(22);
    Bytes data(300);
    for (auto &b : data) {
        b = random() % 4 == 0 ? std::uint8_t{0x42} : std::uint8_t{0xFF};
    }
    const Bytes stream = Encode(data);
    // Every single cut, and one byte at a time.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        Telnet t;
        TelnetInit(t, false);
        ASSERT_EQ(Decode(t, stream, {cut}), data) << "cut at " << cut;
        EXPECT_EQ(t.controlLength, 0u);
    }
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < stream.size(); ++i) {
        everyByte.push_back(i);
    }
    Telnet t;
    TelnetInit(t, false);
    EXPECT_EQ(Decode(t, stream, everyByte), data);
}

TEST(Telnet, NegotiationInTheMiddleOfDataIsAnsweredAndNeverData) {
    // A block with 0xFF in it, and in between: a request for an option we
    // refuse (TERMINAL-TYPE), an offer we refuse (ECHO), a sub-negotiation
    // of an option never agreed (with an IAC IAC inside), a NOP, and an
    // unclosed sub-negotiation ended by a command.
    const Bytes stream = {0x02, 0xFF, 0xFF, IAC, DO,  24,   0x10, IAC, WILL, OPT_ECHO, 0x11,
                          IAC,  SB,   24,   1,   IAC, IAC,  0x41, IAC, SE,   0x12,     IAC,
                          NOP,  0x13, IAC,  SB,  99,  0x55, IAC,  NOP, 0x03};
    const Bytes data = {0x02, 0xFF, 0x10, 0x11, 0x12, 0x13, 0x03};
    const Bytes answers = {IAC, WONT, 24, IAC, DONT, OPT_ECHO};
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        Telnet t;
        TelnetInit(t, false);
        ASSERT_EQ(Decode(t, stream, {cut}), data) << "cut at " << cut;
        EXPECT_EQ(Control(t), answers) << "cut at " << cut;
    }
}

TEST(Telnet, OpeningRequestsAndTheServersAnswersMakeNoLoop) {
    Telnet t;
    TelnetInit(t, true);
    EXPECT_EQ(Control(t), (Bytes{IAC, WILL, OPT_BINARY, IAC, DO, OPT_BINARY, IAC, WILL, OPT_SGA,
                                 IAC, DO, OPT_SGA, IAC, WILL, OPT_COM_PORT}));
    TelnetSent(t, t.controlLength);
    // The answers to our own requests are not answered again; a repeated
    // request for what is on already is not either; the server's own request
    // for an option we take up gets one WILL.
    const Bytes answers = {IAC, DO,   OPT_BINARY, IAC, WILL, OPT_BINARY,   IAC, DO, OPT_SGA,
                           IAC, WILL, OPT_SGA,    IAC, DO,   OPT_COM_PORT, IAC, DO, OPT_COM_PORT,
                           IAC, WILL, OPT_SGA};
    Decode(t, answers, {});
    EXPECT_TRUE(t.comPortAccepted);
    EXPECT_FALSE(t.comPortRefused);
    EXPECT_EQ(t.controlLength, 0u);
    // The server turns BINARY off on its side: confirmed once.
    Decode(t, {IAC, WONT, OPT_BINARY, IAC, WONT, OPT_BINARY}, {});
    EXPECT_EQ(Control(t), (Bytes{IAC, DONT, OPT_BINARY}));
}

TEST(Telnet, RefusedComPortOptionIsSeen) {
    Telnet t;
    TelnetInit(t, true);
    TelnetSent(t, t.controlLength);
    Decode(t, {IAC, DONT, OPT_COM_PORT}, {});
    EXPECT_TRUE(t.comPortRefused);
    EXPECT_FALSE(t.comPortAccepted);
    // The refusal of our own request needs no answer.
    EXPECT_EQ(t.controlLength, 0u);
}

TEST(Telnet, ComPortAnswersAndLineStateAcrossEverySplit) {
    // The server's answers: a baud rate whose bytes hold an IAC (doubled),
    // a data size, and an over-run notification.
    const std::uint32_t baud = 0x0001FFFF;
    const Bytes stream = {0x41, IAC, SB, OPT_COM_PORT, 101, 0x00, 0x01,         IAC, IAC, IAC,
                          IAC,  IAC, SE, 0x42,         IAC, SB,   OPT_COM_PORT, 102, 8,   IAC,
                          SE,   IAC, SB, OPT_COM_PORT, 106, 0x62, IAC,          SE,  0x43};
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        Telnet t;
        TelnetInit(t, true);
        ASSERT_EQ(Decode(t, stream, {cut}), (Bytes{0x41, 0x42, 0x43})) << "cut at " << cut;
        std::uint32_t value = 0;
        ASSERT_TRUE(TelnetAnswer(t, CPO_SET_BAUDRATE, &value));
        EXPECT_EQ(value, baud);
        ASSERT_TRUE(TelnetAnswer(t, CPO_SET_DATASIZE, &value));
        EXPECT_EQ(value, 8u);
        EXPECT_FALSE(TelnetAnswer(t, CPO_SET_PARITY, &value));
        // 0x62: over-run, with the two "transmit register empty" bits that
        // are no error.
        EXPECT_EQ(t.lineErrors, LINE_OVERRUN);
    }
}

TEST(Telnet, ComPortCommandEscapesItsValueAndForgetsTheOldAnswer) {
    Telnet t;
    TelnetInit(t, false);
    Decode(t, {IAC, SB, OPT_COM_PORT, 101, 0, 0, 0x25, 0x80, IAC, SE}, {});
    ASSERT_TRUE(TelnetAnswer(t, CPO_SET_BAUDRATE, nullptr));
    const std::uint8_t value[4] = {0x00, 0x00, 0xFF, 0x00};
    ASSERT_TRUE(TelnetComPort(t, CPO_SET_BAUDRATE, value, 4));
    EXPECT_EQ(Control(t), (Bytes{IAC, SB, OPT_COM_PORT, 1, 0x00, 0x00, 0xFF, 0xFF, 0x00, IAC, SE}));
    EXPECT_FALSE(TelnetAnswer(t, CPO_SET_BAUDRATE, nullptr));
}

TEST(Telnet, AFloodOfRequestsFillsTheQueueWithoutCuttingAnAnswer) {
    Telnet t;
    TelnetInit(t, false);
    Bytes flood;
    for (int i = 0; i < 1000; ++i) {
        flood.insert(flood.end(), {IAC, DO, 24});
    }
    Decode(t, flood, {});
    EXPECT_LE(t.controlLength, CONTROL_SIZE);
    EXPECT_EQ(t.controlLength % 3, 0u);
}

} // namespace

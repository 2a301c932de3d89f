// The Telnet side of an rfc2217:// port: the byte stream of the connection
// turned into the unit's bytes and the server's messages, and back.
//
// Telnet sends commands in band, each starting with IAC (0xFF); a data byte
// 0xFF goes as IAC IAC. The blocks of the unit's protocol are binary, so
// every 0xFF of theirs is doubled on sending and undone on receiving, and
// this has to hold however TCP splits the stream: the decoder is a state
// machine fed any number of bytes at a time, keeping between calls where it
// is in a command.
//
// What a server sends that is not data never reaches the block link:
// negotiations (WILL, WONT, DO, DONT) are answered here, by the rules of
// RFC 1143 so that two sides never answer each other in a loop; options
// other than those below are refused; sub-negotiations of other options are
// dropped. The options taken up are BINARY and SUPPRESS-GO-AHEAD both ways
// (eight-bit data with no go-aheads in it) and, our side only, the
// COM-PORT-OPTION of RFC 2217 (option 44), whose answers are kept for the
// transport to check: the line settings the server confirmed, its line state
// notifications, purges.
//
// Pure code on fixed buffers, without the system's headers, so that it is
// tested on every platform.
#ifndef VELLINK_PLATFORM_NET_TELNET_H
#define VELLINK_PLATFORM_NET_TELNET_H

#include <cstddef>
#include <cstdint>

namespace platform {
namespace net {

constexpr std::uint8_t IAC = 255;
constexpr std::uint8_t DONT = 254;
constexpr std::uint8_t DO = 253;
constexpr std::uint8_t WONT = 252;
constexpr std::uint8_t WILL = 251;
constexpr std::uint8_t SB = 250;
constexpr std::uint8_t NOP = 241;
constexpr std::uint8_t SE = 240;

constexpr std::uint8_t OPT_BINARY = 0;
constexpr std::uint8_t OPT_ECHO = 1;
constexpr std::uint8_t OPT_SGA = 3;
constexpr std::uint8_t OPT_COM_PORT = 44;

// The COM-PORT-OPTION commands as the client sends them; the server answers
// each with the command plus SERVER_OFFSET and the value it now uses.
enum : std::uint8_t {
    CPO_SIGNATURE = 0,
    CPO_SET_BAUDRATE = 1,
    CPO_SET_DATASIZE = 2,
    CPO_SET_PARITY = 3,
    CPO_SET_STOPSIZE = 4,
    CPO_SET_CONTROL = 5,
    CPO_NOTIFY_LINESTATE = 6,
    CPO_NOTIFY_MODEMSTATE = 7,
    CPO_FLOWCONTROL_SUSPEND = 8,
    CPO_FLOWCONTROL_RESUME = 9,
    CPO_SET_LINESTATE_MASK = 10,
    CPO_SET_MODEMSTATE_MASK = 11,
    CPO_PURGE_DATA = 12,
    CPO_COMMANDS = 13,
    CPO_SERVER_OFFSET = 100,
};

// The values of SET-PARITY and SET-STOPSIZE.
enum : std::uint8_t {
    CPO_PARITY_NONE = 1,
    CPO_PARITY_ODD = 2,
    CPO_PARITY_EVEN = 3,
    CPO_PARITY_MARK = 4,
    CPO_PARITY_SPACE = 5,
    CPO_STOP_1 = 1,
    CPO_STOP_2 = 2,
    CPO_STOP_15 = 3,
};

// PURGE-DATA: the server's buffer of bytes from the serial line (on their
// way to us), of bytes to it, or both.
enum : std::uint8_t { CPO_PURGE_RECEIVE = 1, CPO_PURGE_TRANSMIT = 2, CPO_PURGE_BOTH = 3 };

// The bits of NOTIFY-LINESTATE that are line errors.
enum : std::uint8_t {
    LINE_OVERRUN = 0x02,
    LINE_PARITY = 0x04,
    LINE_FRAMING = 0x08,
    LINE_BREAK = 0x10,
    LINE_ERRORS = LINE_OVERRUN | LINE_PARITY | LINE_FRAMING | LINE_BREAK,
};

// Room for the negotiation bytes waiting to be sent, and for one
// sub-negotiation (the longest one of interest is a baud rate: 5 bytes;
// longer ones are cut and dropped).
constexpr std::size_t CONTROL_SIZE = 1024;
constexpr std::size_t SB_SIZE = 64;

struct Telnet {
    std::uint8_t state;
    std::uint8_t verb;
    std::uint8_t sbOption;
    std::uint8_t sb[SB_SIZE];
    std::size_t sbLength;
    bool sbOverflow;
    // Per option, each side: ON and ASKED (a request of ours not yet
    // answered), the two bits RFC 1143 needs here.
    std::uint8_t local[256];
    std::uint8_t remote[256];
    // The server said DO (or DONT) to the COM-PORT-OPTION.
    bool comPortAccepted;
    bool comPortRefused;
    // The server's answers: one bit per command, and the value it sent.
    std::uint32_t answered;
    std::uint32_t answer[CPO_COMMANDS];
    // The error bits of every NOTIFY-LINESTATE since the transport took them.
    std::uint8_t lineErrors;
    // Negotiation bytes to send, in order, before any later data.
    std::uint8_t control[CONTROL_SIZE];
    std::size_t controlLength;
    // Negotiations arrived in the middle of the stream; for the tests.
    std::uint32_t negotiations;
};

// Starts a connection. With comPort, queues our requests: BINARY and
// SUPPRESS-GO-AHEAD both ways, and WILL COM-PORT-OPTION.
void TelnetInit(Telnet &t, bool comPort);

// Takes n bytes received; writes the data among them to out (room for n
// bytes) and returns how many. Answers go to t.control.
std::size_t TelnetDecode(Telnet &t, const std::uint8_t *in, std::size_t n, std::uint8_t *out);

// Writes in[0..n) to out with each IAC doubled, as far as room allows.
// Stores in *used how many input bytes were taken; returns the bytes written.
// A doubled IAC is never cut in two.
std::size_t TelnetEncode(const std::uint8_t *in, std::size_t n, std::uint8_t *out, std::size_t room,
                         std::size_t *used);

// Queues a COM-PORT-OPTION command with its value (big-endian, IAC doubled)
// and forgets an earlier answer to it. False when the queue is full.
bool TelnetComPort(Telnet &t, std::uint8_t command, const std::uint8_t *value, std::size_t length);

// True once the server has answered command; *value then holds its value.
bool TelnetAnswer(const Telnet &t, std::uint8_t command, std::uint32_t *value);

// Drops the first n bytes of t.control (they have been sent).
void TelnetSent(Telnet &t, std::size_t n);

} // namespace net
} // namespace platform

#endif

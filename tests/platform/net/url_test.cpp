// The names of network ports: what opens, and why the rest does not.
#include "platform/net/url.h"

#include <gtest/gtest.h>

#include <string>

using namespace platform::net;

namespace {

// Table-driven checks of ParseUrl and IsNetworkName: one loop runs each row of a table through
// both functions, and two further tests cover the longest host and a null name. A row pairs a name
// with the expected result. The scheme, host and port are compared only when that result is
// URL_OK, so in the other rows they are fillers.
struct Case {
    const char *name;
    UrlResult result;
    Scheme scheme;
    const char *host;
    std::uint16_t port;
};

// Ports are refused by form as well as by range: 00080 fails although it reads as 80, and 65536,
// which would wrap to 0 in 16 bits, fails too.
const Case Cases[] = {
    {"socket://127.0.0.1:2000", URL_OK, SCHEME_SOCKET, "127.0.0.1", 2000},
    {"rfc2217://unit-7.rack.example:4001", URL_OK, SCHEME_RFC2217, "unit-7.rack.example", 4001},
    {"RFC2217://Host:1", URL_OK, SCHEME_RFC2217, "Host", 1},
    {"socket://[::1]:65535", URL_OK, SCHEME_SOCKET, "::1", 65535},
    {"socket://[fe80::1%eth0]:22", URL_OK, SCHEME_SOCKET, "fe80::1%eth0", 22},
    {"socket://h:00080", URL_BAD_PORT, SCHEME_SOCKET, "", 0},
    {"socket://h:0", URL_BAD_PORT, SCHEME_SOCKET, "", 0},
    {"socket://h:65536", URL_BAD_PORT, SCHEME_SOCKET, "", 0},
    {"socket://h:123456", URL_BAD_PORT, SCHEME_SOCKET, "", 0},
    {"socket://h:-1", URL_BAD_PORT, SCHEME_SOCKET, "", 0},
    {"socket://h:80x", URL_BAD_PORT, SCHEME_SOCKET, "", 0},
    {"socket://h:", URL_NO_PORT, SCHEME_SOCKET, "", 0},
    {"socket://h", URL_NO_PORT, SCHEME_SOCKET, "", 0},
    {"socket://[::1]", URL_NO_PORT, SCHEME_SOCKET, "", 0},
    {"socket://:2000", URL_NO_HOST, SCHEME_SOCKET, "", 0},
    {"socket://[]:2000", URL_NO_HOST, SCHEME_SOCKET, "", 0},
    {"socket://", URL_NO_HOST, SCHEME_SOCKET, "", 0},
    {"socket://[::1:2000", URL_MALFORMED, SCHEME_SOCKET, "", 0},
    {"socket://h:2000/path", URL_MALFORMED, SCHEME_SOCKET, "", 0},
    {"socket://h:2000?logging=debug", URL_MALFORMED, SCHEME_SOCKET, "", 0},
    {"socket://user@h:2000", URL_MALFORMED, SCHEME_SOCKET, "", 0},
    {"socket://h h:2000", URL_MALFORMED, SCHEME_SOCKET, "", 0},
    {"socket://::1:2000", URL_MALFORMED, SCHEME_SOCKET, "", 0},
    {"telnet://h:23", URL_UNKNOWN_SCHEME, SCHEME_SOCKET, "", 0},
    {"tcp://h:23", URL_UNKNOWN_SCHEME, SCHEME_SOCKET, "", 0},
    {"COM1", URL_NOT_NETWORK, SCHEME_SOCKET, "", 0},
    {"/dev/ttyUSB0", URL_NOT_NETWORK, SCHEME_SOCKET, "", 0},
    {"\\\\.\\COM12", URL_NOT_NETWORK, SCHEME_SOCKET, "", 0},
    {"", URL_NOT_NETWORK, SCHEME_SOCKET, "", 0},
    {"socket:/h:1", URL_NOT_NETWORK, SCHEME_SOCKET, "", 0},
};

TEST(NetUrl, EachFormOpensOrGivesItsCause) {
    for (const Case &c : Cases) {
        SCOPED_TRACE(c.name);
        Url url{};
        // A marker no row expects as its port, so that a write by a failing parse shows.
        url.port = 7;
        EXPECT_EQ(ParseUrl(c.name, &url), c.result);
        EXPECT_EQ(IsNetworkName(c.name), c.result != URL_NOT_NETWORK);
        if (c.result == URL_OK) {
            EXPECT_EQ(url.scheme, c.scheme);
            EXPECT_STREQ(url.host, c.host);
            EXPECT_EQ(url.port, c.port);
            // The service is the port again as text, so both must agree.
            EXPECT_EQ(std::stoi(url.service), c.port);
        } else {
            // Nothing written on failure.
            EXPECT_EQ(url.port, 7);
        }
    }
}

TEST(NetUrl, HostLengthIsBoundedByTheBuffer) {
    // One byte of the buffer is left for the terminating null.
    const std::string longest(HOST_SIZE - 1, 'a');
    Url url{};
    EXPECT_EQ(ParseUrl(("socket://" + longest + ":1").c_str(), &url), URL_OK);
    EXPECT_EQ(std::string(url.host), longest);
    // One character more is refused, not cut to fit.
    EXPECT_EQ(ParseUrl(("socket://" + longest + "a:1").c_str(), &url), URL_MALFORMED);
}

TEST(NetUrl, NullIsNoNetworkName) {
    Url url{};
    EXPECT_EQ(ParseUrl(nullptr, &url), URL_NOT_NETWORK);
    EXPECT_FALSE(IsNetworkName(nullptr));
}

} // namespace

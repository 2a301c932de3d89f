// The names of network ports: "socket://HOST:PORT" (a raw TCP byte stream to
// a serial device server) and "rfc2217://HOST:PORT" (Telnet with the
// COM-PORT-OPTION, through which the line settings are set on the server).
//
// HOST is a name, an IPv4 address, or an IPv6 address in brackets
// ("rfc2217://[::1]:2217"); PORT is a decimal number from 1 to 65535. The
// scheme is matched in any case. Nothing may follow the port: a name that
// looks like a network name but is not exactly of this form opens nothing,
// rather than something other than what was meant.
//
// Plain text work without the system's headers, so that it is tested on
// every platform.
#ifndef VELLINK_PLATFORM_NET_URL_H
#define VELLINK_PLATFORM_NET_URL_H

#include <cstddef>
#include <cstdint>

namespace platform {
namespace net {

// Room for the longest host name (253 characters in DNS) and its NUL.
constexpr std::size_t HOST_SIZE = 256;

enum Scheme { SCHEME_SOCKET = 1, SCHEME_RFC2217 = 2 };

struct Url {
    Scheme scheme;
    // Without the brackets of an IPv6 address.
    char host[HOST_SIZE];
    // The decimal digits, as getaddrinfo takes the service.
    char service[6];
    std::uint16_t port;
};

enum UrlResult {
    // No "://" in the name: a device name, not a network one.
    URL_NOT_NETWORK = 0,
    URL_OK = 1,
    // A scheme other than the two above.
    URL_UNKNOWN_SCHEME = 2,
    URL_NO_HOST = 3,
    URL_NO_PORT = 4,
    // Not a number, 0, or above 65535.
    URL_BAD_PORT = 5,
    // Anything else: an unclosed bracket, characters after the port, a host
    // too long.
    URL_MALFORMED = 6,
};

// Parses name into url. url is written only on URL_OK.
UrlResult ParseUrl(const char *name, Url *url);

// True when name has the form of a network name at all (a scheme and
// "://"), whether or not it parses: such a name is never opened as a file.
bool IsNetworkName(const char *name);

} // namespace net
} // namespace platform

#endif

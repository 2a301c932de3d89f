// Parsing the names of network ports. See url.h.
#include "platform/net/url.h"

#include <cstring>

namespace platform {
namespace net {

namespace {

struct SchemeName {
    const char *text;
    Scheme scheme;
};

const SchemeName Schemes[] = {{"socket", SCHEME_SOCKET}, {"rfc2217", SCHEME_RFC2217}};

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SchemeCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// The length of the scheme before "://", or 0 when the name has none.
std::size_t SchemeLength(const char *name) {
    std::size_t n = 0;
    while (SchemeCharacter(name[n])) {
        ++n;
    }
    return n > 0 && std::strncmp(name + n, "://", 3) == 0 ? n : 0;
}

// Characters of a host name or an address: letters, digits, '-', '.', '_',
// and ':' and '%' (a zone) inside brackets only.
bool HostCharacter(char c, bool bracketed) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_') {
        return true;
    }
    return bracketed && (c == ':' || c == '%');
}

} // namespace

bool IsNetworkName(const char *name) {
    return name != nullptr && SchemeLength(name) != 0;
}

UrlResult ParseUrl(const char *name, Url *url) {
    if (name == nullptr) {
        return URL_NOT_NETWORK;
    }
    const std::size_t schemeLength = SchemeLength(name);
    if (schemeLength == 0) {
        return URL_NOT_NETWORK;
    }
    Url parsed{};
    bool known = false;
    for (const SchemeName &s : Schemes) {
        if (std::strlen(s.text) != schemeLength) {
            continue;
        }
        bool same = true;
        for (std::size_t i = 0; i < schemeLength; ++i) {
            same = same && Lower(name[i]) == s.text[i];
        }
        if (same) {
            parsed.scheme = s.scheme;
            known = true;
        }
    }
    if (!known) {
        return URL_UNKNOWN_SCHEME;
    }
    const char *p = name + schemeLength + 3;
    const char *hostStart = p;
    const char *hostEnd = nullptr;
    if (*p == '[') {
        hostStart = ++p;
        while (*p != '\0' && *p != ']') {
            if (!HostCharacter(*p, true)) {
                return URL_MALFORMED;
            }
            ++p;
        }
        if (*p != ']') {
            return URL_MALFORMED;
        }
        hostEnd = p++;
    } else {
        while (*p != '\0' && *p != ':') {
            if (!HostCharacter(*p, false)) {
                return URL_MALFORMED;
            }
            ++p;
        }
        hostEnd = p;
        // An IPv6 address without its brackets.
        if (*p == ':' && std::strchr(p + 1, ':') != nullptr) {
            return URL_MALFORMED;
        }
    }
    const std::size_t hostLength = static_cast<std::size_t>(hostEnd - hostStart);
    if (hostLength == 0) {
        return URL_NO_HOST;
    }
    if (hostLength >= HOST_SIZE) {
        return URL_MALFORMED;
    }
    if (*p == '\0') {
        return URL_NO_PORT;
    }
    if (*p != ':') {
        return URL_MALFORMED;
    }
    ++p;
    if (*p == '\0') {
        return URL_NO_PORT;
    }
    std::uint32_t port = 0;
    std::size_t digits = 0;
    while (p[digits] >= '0' && p[digits] <= '9') {
        // Five digits are enough for any port; more is out of range however
        // they read.
        if (digits == 5) {
            return URL_BAD_PORT;
        }
        port = port * 10 + static_cast<std::uint32_t>(p[digits] - '0');
        ++digits;
    }
    // "0080" would be read as 80 by one program and refused by another.
    if (digits == 0 || (digits > 1 && p[0] == '0')) {
        return URL_BAD_PORT;
    }
    if (p[digits] != '\0') {
        // "host:80x" is a bad port; "host:80/path" is something else again.
        return p[digits] == '/' || p[digits] == '?' ? URL_MALFORMED : URL_BAD_PORT;
    }
    if (port == 0 || port > 65535) {
        return URL_BAD_PORT;
    }
    std::memcpy(parsed.host, hostStart, hostLength);
    parsed.host[hostLength] = '\0';
    std::memcpy(parsed.service, p, digits);
    parsed.service[digits] = '\0';
    parsed.port = static_cast<std::uint16_t>(port);
    *url = parsed;
    return URL_OK;
}

} // namespace net
} // namespace platform

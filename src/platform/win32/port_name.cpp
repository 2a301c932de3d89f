// Which device the names COM1 and COM2 open on Windows. See port_name.h.
#include "platform/win32/port_name.h"

#include <cstdio>
#include <cstring>

namespace platform {

namespace {

// "COM" (any case) and a port number from 1 to 255 without leading zeros,
// the numbers Windows gives serial ports.
bool PortNumber(const char *text, int &number) {
    if (text[0] == '\0' || (text[0] != 'C' && text[0] != 'c') ||
        (text[1] != 'O' && text[1] != 'o') || (text[2] != 'M' && text[2] != 'm')) {
        return false;
    }
    const char *digits = text + 3;
    const std::size_t count = std::strlen(digits);
    if (count == 0 || count > 3 || digits[0] == '0') {
        return false;
    }
    number = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (digits[i] < '0' || digits[i] > '9') {
            return false;
        }
        number = number * 10 + (digits[i] - '0');
    }
    return number <= 255;
}

} // namespace

const char *PortVariable(const char *name) {
    if (name == nullptr) {
        return nullptr;
    }
    if (std::strcmp(name, "COM1") == 0) {
        return "VELLINK_COM1";
    }
    if (std::strcmp(name, "COM2") == 0) {
        return "VELLINK_COM2";
    }
    return nullptr;
}

const char *PortPath(const char *name, const char *variableValue, char (&out)[PORT_PATH_SIZE]) {
    if (PortVariable(name) == nullptr || variableValue == nullptr || variableValue[0] == '\0') {
        return name;
    }
    if (std::strncmp(variableValue, "\\\\.\\", 4) == 0) {
        if (std::strlen(variableValue) >= PORT_PATH_SIZE) {
            return nullptr;
        }
        std::memcpy(out, variableValue, std::strlen(variableValue) + 1);
        return out;
    }
    int number = 0;
    if (!PortNumber(variableValue, number)) {
        return nullptr;
    }
    std::snprintf(out, PORT_PATH_SIZE, "\\\\.\\COM%d", number);
    return out;
}

const char *NumberedPortPath(const char *name, char (&out)[PORT_PATH_SIZE]) {
    int number = 0;
    if (name == nullptr || std::strncmp(name, "COM", 3) != 0 || !PortNumber(name, number)) {
        // COM256 is past what PortNumber takes for a variable's value.
        if (name == nullptr || std::strcmp(name, "COM256") != 0) {
            return name;
        }
        number = 256;
    }
    std::snprintf(out, PORT_PATH_SIZE, "\\\\.\\COM%d", number);
    return out;
}

} // namespace platform

// Port names as velctl takes them and writes them into file names. See
// port_names.h.
#include "port_names.h"

#include "words.h"

#include <cctype>

namespace velctl {

// Decides from the text alone which port names velctl accepts, and turns a name into part of a
// file name. IsPortName lets network names and paths through on their form and holds only the rest
// to COM and a number.
bool IsNetworkPort(const std::string &name) {
    const auto colon = name.find("://");
    return colon != std::string::npos && colon > 0;
}

bool IsPortName(const std::string &name) {
    if (name.empty()) {
        return false;
    }
    if (IsNetworkPort(name) || name[0] == '/' || name.rfind("\\\\.\\", 0) == 0) {
        return true;
    }
    // Refusing a leading 0 rules out COM0 and second spellings such as COM01.
    if (name.size() < 4 || !SameIgnoringCase(name.substr(0, 3), "COM") || name[3] == '0') {
        return false;
    }
    int number = 0;
    for (std::size_t i = 3; i < name.size(); ++i) {
        // Index 5 is the third digit, so number stays below 1000.
        if (!std::isdigit(static_cast<unsigned char>(name[i])) || i > 5) {
            return false;
        }
        number = number * 10 + (name[i] - '0');
    }
    return number >= 1 && number <= 256;
}

std::string SanitisedPortName(const std::string &name) {
    std::string out;
    for (const char c : name) {
        const bool keep = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
        if (keep) {
            // A run of other characters becomes one underscore, and none at the start.
            out += c;
        } else if (!out.empty() && out.back() != '_') {
            out += '_';
        }
    }
    while (!out.empty() && (out.back() == '_' || out.back() == '.')) {
        out.pop_back();
    }
    while (!out.empty() && out.front() == '.') {
        out.erase(out.begin());
    }
    return out.empty() ? "port" : out;
}

} // namespace velctl

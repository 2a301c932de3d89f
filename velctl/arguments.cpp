// The shapes of velctl's subcommand arguments. See arguments.h.
#include "arguments.h"

#include "subcommands.h"
#include "words.h"

#include <limits>

namespace velctl {

namespace {

std::string JoinWords(const Words &words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) {
            out += ' ';
        }
        out += words[i];
    }
    return out;
}

// "" when there are count words, else what the subcommand expects.
std::string WantCount(const std::string &name, const Words &words, std::size_t count,
                      const char *what) {
    // The count must match exactly; too many words are refused just like too few.
    if (words.size() != count) {
        return name + ": expects " + what + " (see velctl " + name + " --help)";
    }
    return "";
}

} // namespace

// With no word, inv.helpTopic keeps the value it came with. Asking for help on help is answered as
// an unknown subcommand.
std::string ParseHelpTopic(const std::string &, const Words &words, Invocation &inv) {
    if (words.size() > 1) {
        return "help: expects at most one subcommand name";
    }
    if (words.size() == 1) {
        const Subcommand *topic = LookUpSubcommand(words[0]);
        if (topic == nullptr || topic->command == Command::Help) {
            return "help: unknown subcommand '" + words[0] + "'";
        }
        inv.helpTopic = topic->command;
    }
    return "";
}

std::string ParseNothing(const std::string &name, const Words &words, Invocation &) {
    return WantCount(name, words, 0, "no arguments");
}

std::string ParseText(const std::string &name, const Words &words, Invocation &inv) {
    if (words.empty()) {
        return name + ": expects the TEXT to send (see velctl " + name + " --help)";
    }
    // Several words are one text, joined by single blanks.
    inv.text = JoinWords(words);
    // The limit applies to the joined text, so the blanks count too: "ab" and "c" make 4 bytes.
    // Blanks inside a single quoted word are kept as they are.
    if (inv.text.size() > MAX_TEXT) {
        return name + ": the text is " + std::to_string(inv.text.size()) +
               " bytes; a command travels in one block of at most 256";
    }
    if (inv.text.find('\0') != std::string::npos) {
        return name + ": the text holds a NUL byte";
    }
    return "";
}

// Stores each number as soon as it is read, so after an error inv.wave may be partly filled and
// must not be used.
std::string ParseWaveArgs(const std::string &name, const Words &words, Invocation &inv) {
    const std::string counted = WantCount(name, words, 3, "three numbers A B C");
    if (!counted.empty()) {
        return counted;
    }
    for (std::size_t k = 0; k < 3; ++k) {
        // The limits handed to ParseInteger make the cast below lossless: 2147483647 is accepted
        // and 2147483648 is refused.
        const auto n = ParseInteger(words[k], std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::max());
        if (!n) {
            return "wave: '" + words[k] + "' is not a 32-bit whole number";
        }
        inv.wave[k] = static_cast<std::int32_t>(*n);
    }
    return "";
}

std::string ParseFile(const std::string &name, const Words &words, Invocation &inv) {
    const std::string counted = WantCount(name, words, 1, "one FILE");
    if (!counted.empty()) {
        return counted;
    }
    inv.file = words[0];
    // A quoted empty argument still counts as one word, so it passes the count and has to be
    // caught here.
    return inv.file.empty() ? name + ": the file name is empty" : "";
}

std::string ParseSorArgs(const std::string &name, const Words &words, Invocation &inv) {
    // The diff form returns before the threshold check below, since thresholds are allowed with
    // it.
    if (words.size() == 3 && words[0] == "diff") {
        inv.sorDiff = true;
        inv.file = words[1];
        inv.current = words[2];
        return inv.file.empty() || inv.current.empty() ? "sor diff: a file name is empty" : "";
    }
    // A lone "diff" is let through and read as the name of a file. With one name or more than two
    // after it, the user clearly meant a comparison and gets that form's message.
    if (!words.empty() && words[0] == "diff" && words.size() != 1) {
        return "sor diff: expects REFERENCE and CURRENT (see velctl sor --help)";
    }
    // A threshold is stored only when it was given (and valid).
    const bool thresholds = inv.toleranceM >= 0 || inv.lossThresholdDb >= 0 ||
                            inv.reflectanceThresholdDb >= 0 || inv.deviationThresholdDb >= 0;
    if (thresholds) {
        return "sor: the thresholds go with sor diff (see velctl sor --help)";
    }
    const std::string counted = WantCount(name, words, 1, "one FILE or diff REFERENCE CURRENT");
    if (!counted.empty()) {
        return counted;
    }
    inv.file = words[0];
    return inv.file.empty() ? name + ": the file name is empty" : "";
}

// Bytes are appended in word order, and a word may hold several: "0200" and "03" send the same as
// "02 00 03". Bytes from words before a bad one stay in inv.raw, which the caller drops along with
// the failed result.
std::string ParseHexBytes(const std::string &, const Words &words, Invocation &inv) {
    if (words.empty()) {
        return "raw: expects the bytes to send, in hex (e.g. 02 00 03)";
    }
    for (const std::string &word : words) {
        const auto bytes = ParseHexWord(word);
        if (!bytes) {
            return "raw: '" + word +
                   "' is not hex bytes (write pairs of hex digits: 02 00 03, 020003 "
                   "or 02:00:03)";
        }
        inv.raw.insert(inv.raw.end(), bytes->begin(), bytes->end());
    }
    return "";
}

} // namespace velctl

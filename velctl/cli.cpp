// velctl's command line. See cli.h.
//
// The words are read in two passes: first into options and positional
// words (an option may stand before or after the subcommand), then, once
// the subcommand is known, each option is applied by its row (options.cpp)
// and the positional words are judged by the subcommand's row
// (subcommands.cpp).
#include "cli.h"

#include "options.h"
#include "subcommands.h"
#include "words.h"

#include <optional>
#include <set>

namespace velctl {

namespace {

// Holds an option between the two passes, because whether it applies depends on a subcommand that
// may come later on the line. The Option is only pointed to, not owned.
struct SeenOption {
    const Option *option;
    std::string spelling; // as typed, for messages
    std::string value;
};

// Starts from a fresh result, so nothing ParseArgs had already put into its own invocation reaches
// the caller with an error.
ParseResult Fail(std::string message) {
    ParseResult result;
    result.error = std::move(message);
    return result;
}

// The names of the subcommands that drive several units: "a, b and c".
std::string SeveralPortSubcommands() {
    std::vector<const char *> names;
    for (const Subcommand &row : Subcommands()) {
        // A row with a runUnit function can drive several units. Reading the names from the table
        // keeps the message in step with CheckSeveralPorts, which tests the same field.
        if (row.runUnit != nullptr) {
            names.push_back(row.name);
        }
    }
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            out += i + 1 == names.size() ? " and " : ", ";
        }
        out += names[i];
    }
    return out;
}

// With several --port: the subcommand drives units in parallel, each port
// once. "" or the error.
std::string CheckSeveralPorts(const std::string &name, const Subcommand &row,
                              const Invocation &inv) {
    if (row.runUnit == nullptr) {
        return name + ": one --port only; several ports (driven in parallel) are for " +
               SeveralPortSubcommands();
    }
    // A set keeps one copy of each name, so three ports with one repeated leave two and the sizes
    // differ. Names are compared as typed.
    const std::set<std::string> distinct(inv.ports.begin(), inv.ports.end());
    if (distinct.size() != inv.ports.size()) {
        return name + ": a port is given twice with --port";
    }
    // "out/" passes, while "out" and "-" do not. The empty test must come first, because back()
    // needs at least one character.
    if (row.intoDirectory && (inv.file.empty() || inv.file == "-" || inv.file.back() != '/')) {
        return name + ": with several --port, FILE is a directory written as DIR/ (one file per "
                      "unit, named after its port)";
    }
    if (row.intoDirectory && inv.plot) {
        return name + ": --plot draws one trace; it takes one --port";
    }
    return "";
}

} // namespace

// Gives "" for Help as well as for a command without a row, so callers must be ready for an empty
// name.
const char *CommandName(Command command) {
    const Subcommand *row = FindSubcommand(command);
    return row == nullptr || command == Command::Help ? "" : row->name;
}

ParseResult ParseArgs(const std::vector<std::string> &args) {
    std::vector<std::string> positionals;
    std::vector<SeenOption> options;
    bool help = false;
    bool version = false;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &word = args[i];
        // Everything after "--" is positional, even words that begin with a dash, which is how a
        // file with such a name can be given.
        if (word == "--") {
            positionals.insert(positionals.end(), args.begin() + static_cast<long>(i) + 1,
                               args.end());
            break;
        }
        // Negative numbers stay positional, so that wave can take them as arguments without "--".
        if (word.size() < 2 || word[0] != '-' || LooksLikeNegativeNumber(word)) {
            positionals.push_back(word); // includes "-" on its own
            continue;
        }
        const Option *option = nullptr;
        std::string spelling;
        std::optional<std::string> inlineValue;
        if (word[1] == '-') {
            const std::size_t eq = word.find('=');
            // For "--plot=a.svg" the "=" is at 6, so the name is the 4 characters from 2, "plot",
            // and the value is "a.svg". Without "=" the npos count takes the rest of the word.
            const std::string name = word.substr(2, eq == std::string::npos ? eq : eq - 2);
            if (eq != std::string::npos) {
                inlineValue = word.substr(eq + 1);
            }
            option = FindLongOption(name);
            spelling = "--" + name;
        } else {
            option = FindShortOption(word[1]);
            spelling = word.substr(0, 2);
            if (word.size() > 2) {
                inlineValue = word.substr(2);
            }
        }
        if (option == nullptr) {
            return Fail("unknown option " + spelling + " (see velctl --help)");
        }
        SeenOption seen{option, spelling, ""};
        if (option->takesValue) {
            // An inline value counts even when empty, so "--name=" does not swallow the next word.
            if (inlineValue) {
                seen.value = *inlineValue;
            } else if (i + 1 < args.size()) {
                // The next word is taken whatever it looks like, even "--" or another option, and
                // the increment keeps the loop from reading it again.
                seen.value = args[++i];
            } else {
                return Fail(spelling + " needs a value (see velctl --help)");
            }
        } else if (inlineValue) {
            return Fail(spelling + " takes no value");
        }
        // Only noted here. The first pass runs to its end, so an unknown option or a missing value
        // is still an error on a line that also has --help.
        help = help || option->answers == Command::Help;
        version = version || option->answers == Command::Version;
        options.push_back(std::move(seen));
    }

    ParseResult result;
    Invocation &inv = result.invocation;

    if (help) {
        // --help wins over everything else: it names the subcommand, if any.
        inv.command = Command::Help;
        // The first positional word that names a subcommand other than help becomes the topic;
        // other words are passed over without an error.
        for (const auto &word : positionals) {
            const Subcommand *row = LookUpSubcommand(word);
            if (row != nullptr && row->command != Command::Help) {
                inv.helpTopic = row->command;
                break;
            }
        }
        result.ok = true;
        return result;
    }

    if (version) {
        // Then --version, also over words that would not parse.
        inv.command = Command::Version;
        result.ok = true;
        return result;
    }

    if (positionals.empty()) {
        return Fail("missing subcommand (see velctl --help)");
    }
    const Subcommand *row = LookUpSubcommand(positionals[0]);
    if (row == nullptr) {
        return Fail("unknown subcommand '" + positionals[0] + "' (see velctl --help)");
    }
    inv.command = row->command;
    const std::string name = positionals[0];

    for (const auto &seen : options) {
        const Option &option = *seen.option;
        // `belongs` is a set of bits, matched against the options the subcommand's row accepts.
        // Zero marks an option that goes with any subcommand.
        if (option.belongs != 0 && (row->options & option.belongs) == 0) {
            return Fail(name + ": " + seen.spelling + " does not apply here (see velctl " + name +
                        " --help)");
        }
        if (option.apply != nullptr) {
            std::string error = option.apply(OptionUse{seen.spelling, seen.value, name, *row}, inv);
            if (!error.empty()) {
                return Fail(std::move(error));
            }
        }
    }

    // Runs after the options, because ParseSorArgs looks at thresholds they have set, and before
    // CheckSeveralPorts, which needs the file name stored here.
    std::string error =
        row->parse(name, std::vector<std::string>(positionals.begin() + 1, positionals.end()), inv);
    if (error.empty() && inv.ports.size() > 1) {
        error = CheckSeveralPorts(name, *row, inv);
    }
    if (!error.empty()) {
        return Fail(std::move(error));
    }
    // Zero means no option set a capacity, so the subcommand's default is filled in last and never
    // overrides a given one.
    if (inv.capacity == 0) {
        inv.capacity = row->defaultCapacity;
    }
    result.ok = true;
    return result;
}

} // namespace velctl

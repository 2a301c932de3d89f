// The shapes of velctl's subcommand arguments: each parser judges the words
// after the subcommand's name and puts them into the invocation. Returns ""
// or the one-line error (name: the subcommand as typed).
#ifndef VELCTL_ARGUMENTS_H
#define VELCTL_ARGUMENTS_H

#include "cli.h"

#include <string>
#include <vector>

namespace velctl {

using Words = std::vector<std::string>;

// help [SUBCOMMAND]
std::string ParseHelpTopic(const std::string &name, const Words &words, Invocation &inv);
// Nothing at all (reset, events, overruns, demo, ports).
std::string ParseNothing(const std::string &name, const Words &words, Invocation &inv);
// TEXT...: one command text, the words joined by single blanks (cmd, query).
std::string ParseText(const std::string &name, const Words &words, Invocation &inv);
// A B C: three 32-bit whole numbers (wave).
std::string ParseWaveArgs(const std::string &name, const Words &words, Invocation &inv);
// FILE (send, fetch).
std::string ParseFile(const std::string &name, const Words &words, Invocation &inv);
// FILE, or diff REFERENCE CURRENT (sor).
std::string ParseSorArgs(const std::string &name, const Words &words, Invocation &inv);
// HEX...: the bytes, in hex words (raw).
std::string ParseHexBytes(const std::string &name, const Words &words, Invocation &inv);

} // namespace velctl

#endif

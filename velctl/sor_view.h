// A measurement file as a person reads it (the summary and event table an
// instrument shows) and as a script reads it (the whole reading as JSON).
#ifndef VELCTL_SOR_VIEW_H
#define VELCTL_SOR_VIEW_H

#include "sor.h"

#include <string>
#include <vector>

namespace velctl {

// The summary, the event table and anything the reader noted; `name` heads it.
std::string SorSummary(const sor::File &file, const std::string &name);

// Everything the reader took from the file, the points included, with the
// distances and levels worked out beside the stored values.
std::string SorJson(const sor::File &file, const std::string &name);

// Rows laid out in columns as wide as their widest cell, two blanks apart,
// each line indented by `indent` blanks; align[i] == 'r' right-aligns column
// i. The last column is not padded.
std::string Columns(const std::vector<std::vector<std::string>> &rows, const std::string &align,
                    int indent);

// printf into a string (of at most 511 bytes: the views' numbers and names).
std::string Format(const char *format, ...);

} // namespace velctl

#endif

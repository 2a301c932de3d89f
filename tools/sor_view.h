// A measurement file as a person reads it (the summary and event table an
// instrument shows) and as a script reads it (the whole reading as JSON).
#ifndef VELCTL_SOR_VIEW_H
#define VELCTL_SOR_VIEW_H

#include "sor.h"

#include <string>

namespace velctl {

// The summary, the event table and anything the reader noted; `name` heads it.
std::string SorSummary(const sor::File &file, const std::string &name);

// Everything the reader took from the file, the points included, with the
// distances and levels worked out beside the stored values.
std::string SorJson(const sor::File &file, const std::string &name);

} // namespace velctl

#endif

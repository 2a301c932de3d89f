// velctl's help texts (help.cpp): the overview and each subcommand's page.
#ifndef VELCTL_HELP_H
#define VELCTL_HELP_H

#include "cli.h"

#include <string>

namespace velctl {

// A subcommand's help: its line or lines in the overview's list, and its own
// page (velctl help SUBCOMMAND; null: the overview is its page).
struct HelpPage {
    const char *overview;
    const char *page;
};

extern const HelpPage kResetHelp;
extern const HelpPage kCmdHelp;
extern const HelpPage kQueryHelp;
extern const HelpPage kEventsHelp;
extern const HelpPage kWaveHelp;
extern const HelpPage kSendHelp;
extern const HelpPage kFetchHelp;
extern const HelpPage kRawHelp;
extern const HelpPage kOverrunsHelp;
extern const HelpPage kDemoHelp;
extern const HelpPage kPortsHelp;
extern const HelpPage kSorHelp;
extern const HelpPage kHelpHelp;

} // namespace velctl

#endif

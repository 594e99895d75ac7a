#pragma once
// The commands of halvoric-cli over parsed options. Needs a
// QCoreApplication; prints to standard output (results) and standard error
// (problems) and returns the exit status.
#include "cli/options.h"

namespace cli {

int RunCommand(const Options &options);

}  // namespace cli

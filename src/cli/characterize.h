#pragma once
// halvoric-cli characterize: the report card of one bridge and its port.
#include "cli/options.h"

namespace cli {

// Runs the card's plan; returns the exit status.
int RunCharacterize(const Options &options);

}  // namespace cli

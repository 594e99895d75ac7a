#pragma once
// The few calls to the system halvoric-cli makes itself: whether standard
// output is a terminal, the process's CPU time, the host name; and the
// termination signals as a Qt signal, through the engine's watcher.
#include <string>

#include "engine/signalwatcher.h"

namespace cli {

bool StdoutIsTerminal();
std::string HostName();
// User plus system CPU time of the whole process so far, in seconds.
double ProcessCpuSeconds();

// Catches SIGINT and SIGTERM while it exists and reports them on the main
// thread (Terminated); the previous handlers come back when it goes. One at
// a time. The window's watcher, shared.
using TerminationWatcher = transfer::SignalWatcher;

}  // namespace cli

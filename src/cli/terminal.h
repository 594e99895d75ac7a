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

// SIGINT and SIGTERM held back from the first instruction of main until a
// TerminationWatcher (or, for commands without one, the default action) takes
// them: one that comes meanwhile is delivered at the release.
void HoldTerminationSignals();
void ReleaseTerminationSignals();
// SIGPIPE and SIGXFSZ ignored: a closed standard output or a file-size
// limit then fails the write with its reason instead of ending the process.
void IgnoreWriteSignals();

// Catches SIGINT and SIGTERM while it exists and reports them on the main
// thread (Terminated); the previous handlers come back when it goes. One at
// a time. The window's watcher, shared.
using TerminationWatcher = transfer::SignalWatcher;

}  // namespace cli

/*
 * Answers a few questions about the process and its host through POSIX calls, and sets which
 * signals may interrupt or end it.
 */
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "cli/terminal.h"

namespace cli {

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

std::string HostName() {
  char name[256] = {};
  // The array starts zeroed and its last byte is withheld, so even a truncated name ends in a
  // null.
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

double ProcessCpuSeconds() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The mask belongs to the calling thread and is inherited by threads it starts later, so this has
// to run before any are created.
void HoldTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ReleaseTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void IgnoreWriteSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace cli

/*
 * Turns signals into bytes on a socket pair: the handler writes to one end and Take reads the
 * other. The write end is a global because a signal handler is given no object; it also marks that
 * an instance is active.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "engine/signalwatcher_platform.h"

namespace transfer::platform {

namespace {

// The write end for the handler, which may do nothing but write(2). One
// instance at a time.
std::atomic<int> signalWriteEnd{-1};

extern "C" void OnTerminationSignal(int signal) {
  // The handler may interrupt code that is about to read errno, and write can change it.
  const int saved = errno;
  const int fd = signalWriteEnd.load();
  if (fd >= 0) {
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

struct SignalRequests::Previous {
  struct sigaction interrupt {};
  struct sigaction terminate {};
};

SignalRequests::SignalRequests() {
  if (signalWriteEnd.load() >= 0) return;
  int ends[2];
  // Non-blocking at both ends: a full socket must not hang the handler, and Take's loop ends when
  // nothing is left to read.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) return;
  readEnd_ = ends[0];
  // Stored before the handlers are installed, so the first signal already finds it.
  signalWriteEnd.store(ends[1]);

  previous_ = std::make_unique<Previous>();
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &previous_->interrupt);
  sigaction(SIGTERM, &action, &previous_->terminate);
}

SignalRequests::~SignalRequests() {
  if (!Active()) return;
  // The previous handlers return before the descriptors close, so later signals go to them.
  sigaction(SIGINT, &previous_->interrupt, nullptr);
  sigaction(SIGTERM, &previous_->terminate, nullptr);
  ::close(signalWriteEnd.exchange(-1));
  ::close(readEnd_);
}

std::string SignalRequests::Take() {
  std::string requests;
  if (!Active()) return requests;
  char bytes[16];
  ssize_t n = 0;
  while ((n = ::read(readEnd_, bytes, sizeof bytes)) > 0) {
    requests.append(bytes, static_cast<size_t>(n));
  }
  return requests;
}

}  // namespace transfer::platform

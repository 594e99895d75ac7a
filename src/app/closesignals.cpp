#include "app/closesignals.h"

#include <QSocketNotifier>
#include <QWidget>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

namespace app {

namespace {

// The write end for the handler, which may do nothing but write(2); the
// read end is watched by the event loop. One instance at a time.
std::atomic<int> signalWriteEnd{-1};
int signalReadEnd = -1;

extern "C" void OnCloseSignal(int signal) {
  const int saved = errno;
  const int fd = signalWriteEnd.load();
  if (fd >= 0) {
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

CloseOnSignals::CloseOnSignals(QWidget &window, std::function<void()> onRequest,
                               std::function<void(int signal)> onRepeat)
    : window_(window), onRequest_(std::move(onRequest)), onRepeat_(std::move(onRepeat)) {
  if (signalWriteEnd.load() >= 0) return;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) return;
  signalReadEnd = ends[0];
  signalWriteEnd.store(ends[1]);
  notifier_ = std::make_unique<QSocketNotifier>(signalReadEnd, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { Drain(); });

  struct sigaction action {};
  action.sa_handler = OnCloseSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &previousInt_);
  sigaction(SIGTERM, &action, &previousTerm_);
  active_ = true;
}

CloseOnSignals::~CloseOnSignals() {
  if (!active_) return;
  sigaction(SIGINT, &previousInt_, nullptr);
  sigaction(SIGTERM, &previousTerm_, nullptr);
  notifier_.reset();  // before its descriptor closes
  const int writeEnd = signalWriteEnd.exchange(-1);
  ::close(writeEnd);
  ::close(signalReadEnd);
  signalReadEnd = -1;
}

void CloseOnSignals::Drain() {
  // One byte per request: the signal's number.
  std::string requests;
  char bytes[16];
  ssize_t n = 0;
  while ((n = ::read(signalReadEnd, bytes, sizeof bytes)) > 0) requests.append(bytes, size_t(n));
  for (const char byte : requests) {
    if (requested_) {
      // The first request has not ended the tool (its close was refused or
      // is still going on): this one ends it at once.
      const int signal = static_cast<unsigned char>(byte);
      if (onRepeat_) {
        onRepeat_(signal);
      } else {
        std::_Exit(128 + signal);
      }
      continue;
    }
    requested_ = true;
    if (onRequest_) {
      onRequest_();
    } else {
      window_.close();
    }
  }
}

}  // namespace app

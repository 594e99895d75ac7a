/*
 * Opens a raw pseudo-terminal pair and moves bytes through its master end, with blocking writes
 * and reads bounded by a deadline. Failures to open or write throw, while a read that runs out of
 * time returns what it has.
 */
#include "support/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {

PtyPair::PtyPair() {
  char name[256] = {};
  termios tio{};
  cfmakeraw(&tio);
  if (openpty(&master_, &slaveKeep_, name, &tio, nullptr) != 0) {
    throw std::runtime_error(std::string("openpty failed: ") + std::strerror(errno));
  }
  slavePath_ = name;
  // Close-on-exec keeps programs started by a test from inheriting the ends and holding the line
  // open after the destructor.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slaveKeep_, F_SETFD, FD_CLOEXEC);
}

PtyPair::~PtyPair() {
  if (slaveKeep_ >= 0) ::close(slaveKeep_);
  if (master_ >= 0) ::close(master_);
}

void PtyPair::writeMaster(const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw std::runtime_error(std::string("pty write failed: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
}

std::string PtyPair::readMaster(size_t count, std::chrono::milliseconds timeout) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Checked before poll, which takes a negative time-out as waiting without end.
    if (left.count() <= 0) break;
    pollfd pfd{master_, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r <= 0) continue;
    char buf[4096];
    // Never takes more than is still wanted: with count 10 and 4 bytes held it asks for 6, and
    // later bytes stay queued for the next call.
    ssize_t n = ::read(master_, buf, std::min(sizeof buf, count - out.size()));
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace testsupport

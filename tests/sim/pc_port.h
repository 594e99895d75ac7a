#pragma once
// Test helpers for the virtual bridge: the PC side of its serial line (a
// plain termios client on the pty slave) and a host that collects input
// reports from the model's sink.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace simtest {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

inline speed_t SpeedCode(unsigned baud) {
  switch (baud) {
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    default:
      return B115200;
  }
}

// A serial port opened raw on a tty path, as a PC program would.
class PcPort {
 public:
  explicit PcPort(const std::string &path, unsigned baud = 9600, bool rtsCts = false) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    setup(baud, rtsCts);
  }
  ~PcPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  PcPort(const PcPort &) = delete;
  PcPort &operator=(const PcPort &) = delete;

  void setup(unsigned baud, bool rtsCts = false) {
    termios tio{};
    ::tcgetattr(fd_, &tio);
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    if (rtsCts) {
      tio.c_cflag |= CRTSCTS;
    } else {
      tio.c_cflag &= ~CRTSCTS;
    }
    cfsetispeed(&tio, SpeedCode(baud));
    cfsetospeed(&tio, SpeedCode(baud));
    if (::tcsetattr(fd_, TCSANOW, &tio) != 0) throw std::runtime_error("tcsetattr failed");
  }

  void write(const Bytes &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        throw std::runtime_error(std::string("write: ") + std::strerror(errno));
      } else {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
      }
    }
  }

  // Reads until `count` bytes came or `timeout` passed.
  Bytes read(size_t count, std::chrono::milliseconds timeout = 5s) {
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      uint8_t buf[512];
      ssize_t n = ::read(fd_, buf, std::min(sizeof buf, count - out.size()));
      if (n > 0) out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

  // Discards what this end has written and the line has not taken yet, as
  // a program's output purge does.
  void purgeOutput() {
    if (::tcflush(fd_, TCOFLUSH) != 0) throw std::runtime_error("tcflush failed");
  }

  // What is waiting now, without waiting.
  Bytes drain() {
    Bytes out;
    uint8_t buf[512];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    return out;
  }

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A host side for the model: keeps every input report it takes; refuses
// them while set full.
class Host {
 public:
  bool take(std::span<const uint8_t> report) {
    std::lock_guard lk(mu_);
    if (full_) return false;
    reports_.emplace_back(report.begin(), report.end());
    cv_.notify_all();
    return true;
  }
  void setFull(bool full) {
    std::lock_guard lk(mu_);
    full_ = full;
  }
  // Waits until the data bytes of the reports taken so far reach `count`
  // (or a report satisfies nothing more within the timeout).
  Bytes data(size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return dataLocked().size() >= count; });
    return dataLocked();
  }
  // Waits for at least n reports; returns all taken so far.
  std::vector<Bytes> reports(size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return reports_.size() >= n; });
    return reports_;
  }
  std::vector<Bytes> snapshot() {
    std::lock_guard lk(mu_);
    return reports_;
  }

 private:
  Bytes dataLocked() const {
    Bytes out;
    for (const auto &r : reports_) {
      if (r[0] >= 1 && r[0] <= 7) out.insert(out.end(), r.begin() + 1, r.begin() + 1 + r[0]);
    }
    return out;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool full_ = false;
  std::vector<Bytes> reports_;
};

inline Bytes AllByteValues() {
  Bytes b(256);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

// Waits until pred() holds or the timeout passes; returns pred().
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace simtest

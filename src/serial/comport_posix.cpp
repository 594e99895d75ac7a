// Linux side of TComPort: termios, ioctl, poll and /proc.
#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "serial/comport_platform.h"
#include "serial/porttap.h"

namespace serial::platform {
namespace {

constexpr cc_t kXon = 0x11;
constexpr cc_t kXoff = 0x13;

// Sets or clears one modem line. Lines that the device does not have (a
// pseudo-terminal answers ENOTTY, some adapters EINVAL) are skipped: a port
// without modem lines still works.
void SetModemLine(int fd, int line, bool active) {
  ::ioctl(fd, active ? TIOCMBIS : TIOCMBIC, &line);
}

// Sleeps a little while bytes drain: about the time `pending` bytes take at
// `baud`, at least 100 us, at most 2 ms and never past `deadline`.
void WaitForDrain(int pending, int baud, std::optional<Clock::time_point> deadline) {
  using std::chrono::microseconds;
  const int rate = std::max(baud, 1);
  auto wait = microseconds(static_cast<long long>(pending) * 10'000'000LL / rate);
  wait = std::clamp(wait, microseconds(100), microseconds(2000));
  if (deadline) {
    const auto left = std::chrono::duration_cast<microseconds>(*deadline - Clock::now());
    wait = std::min(wait, std::max(left, microseconds(0)));
  }
  std::this_thread::sleep_for(wait);
}

}  // namespace

int ApplyFlow(int fd, bool hardware, bool software) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return errno;
  tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VSTART] = kXon;
  tio.c_cc[VSTOP] = kXoff;
  if (hardware) tio.c_cflag |= CRTSCTS;
  if (software) tio.c_iflag |= IXON | IXOFF;
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return errno;
  // tcsetattr succeeds when any of the changes was taken; check the flags.
  termios now{};
  if (::tcgetattr(fd, &now) != 0) return errno;
  const tcflag_t cmask = CRTSCTS;
  const tcflag_t imask = IXON | IXOFF | IXANY;
  if ((now.c_cflag & cmask) != (tio.c_cflag & cmask) ||
      (now.c_iflag & imask) != (tio.c_iflag & imask)) {
    return EINVAL;
  }
  SetModemLine(fd, TIOCM_RTS, hardware);
  return 0;
}

int ModemLineBits(int fd, int *bits) {
  int m = 0;
  if (::ioctl(fd, TIOCMGET, &m) != 0) return errno;
  *bits = ((m & TIOCM_CTS) ? line::kCts : 0) | ((m & TIOCM_CAR) ? line::kDcd : 0) |
          ((m & TIOCM_DSR) ? line::kDsr : 0) | ((m & TIOCM_RTS) ? line::kRts : 0) |
          ((m & TIOCM_DTR) ? line::kDtr : 0) | ((m & TIOCM_RNG) ? line::kRing : 0);
  return 0;
}

int ReadErrorCounters(int fd, ErrorCounters *counters) {
  serial_icounter_struct c{};
  if (::ioctl(fd, TIOCGICOUNT, &c) != 0) return errno;
  *counters = {c.frame, c.parity, c.brk, c.overrun, c.buf_overrun};
  return 0;
}

void HoldDtrInactive(int fd) { SetModemLine(fd, TIOCM_DTR, false); }

int ReadModemLines(int fd, ModemLines *lines) {
  int bits = 0;
  if (::ioctl(fd, TIOCMGET, &bits) != 0) return errno;
  lines->cts = (bits & TIOCM_CTS) != 0;
  lines->dsr = (bits & TIOCM_DSR) != 0;
  lines->dcd = (bits & TIOCM_CAR) != 0;
  lines->ri = (bits & TIOCM_RNG) != 0;
  lines->rts = (bits & TIOCM_RTS) != 0;
  lines->dtr = (bits & TIOCM_DTR) != 0;
  return 0;
}

int SetModemOutput(int fd, ModemOutput line, bool active) {
  int bit = line == ModemOutput::Rts ? TIOCM_RTS : TIOCM_DTR;
  return ::ioctl(fd, active ? TIOCMBIS : TIOCMBIC, &bit) == 0 ? 0 : errno;
}

int SetBreak(int fd, bool on) { return ::ioctl(fd, on ? TIOCSBRK : TIOCCBRK) == 0 ? 0 : errno; }

int SetExclusive(int fd) { return ::ioctl(fd, TIOCEXCL) == 0 ? 0 : errno; }

std::optional<bool> IsExclusive(int fd) {
  int exclusive = 0;
  if (::ioctl(fd, TIOCGEXCL, &exclusive) != 0) return std::nullopt;
  return exclusive != 0;
}

bool HungUpAndEmpty(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  if (::poll(&pfd, 1, 0) <= 0 || (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) return false;
  int waiting = 0;
  return !(::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0);  // read what is left first
}

int FlushInput(int fd) { return ::tcflush(fd, TCIFLUSH) == 0 ? 0 : errno; }

int FlushOutput(int fd) { return ::tcflush(fd, TCOFLUSH) == 0 ? 0 : errno; }

WriteOutcome WriteUntil(int fd, const char *buffer, int count,
                        std::optional<Clock::time_point> deadline, int baud) {
  auto msLeft = [&]() -> int {
    if (!deadline) return -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
  };

  // The bytes go straight to the device, as far as the kernel takes them
  // before the deadline.
  int queued = 0;
  while (queued < count) {
    const ssize_t n = ::write(fd, buffer + queued, static_cast<size_t>(count - queued));
    if (n > 0) {
      queued += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return {0, errno};
    const int left = msLeft();
    if (left == 0) break;
    pollfd pfd{fd, POLLOUT, 0};
    const int r = ::poll(&pfd, 1, left);
    if (r < 0 && errno != EINTR) return {0, errno};
    if (r > 0 && (pfd.revents & (POLLERR | POLLNVAL))) return {0, EIO};
  }

  // Wait until the kernel's output queue has drained or the deadline passed.
  // A UART keeps accepted bytes queued while CTS holds the line; a pty has
  // no such queue (TIOCOUTQ is 0) and refuses bytes at write() instead while
  // it is stopped by XOFF or the far end does not read.
  for (;;) {
    int pending = 0;
    if (::ioctl(fd, TIOCOUTQ, &pending) != 0) return {0, errno};
    if (pending <= 0) return {queued, 0};
    if (deadline && Clock::now() >= *deadline) {
      // Whatever is still queued did not leave in time: discard it and
      // report it as not written, so the caller resumes at that byte.
      // Output is suspended while counting and discarding, so that no byte
      // leaves in between (it would be counted as unsent and go out twice).
      // With XON/XOFF the suspension is the far end's to lift, not ours, so
      // there the count and the flush follow each other directly.
      termios tio{};
      const bool suspend =
          ::tcgetattr(fd, &tio) == 0 && (tio.c_iflag & IXON) == 0 && ::tcflow(fd, TCOOFF) == 0;
      int unsent = pending;
      if (::ioctl(fd, TIOCOUTQ, &unsent) != 0) unsent = pending;
      ::tcflush(fd, TCOFLUSH);
      if (suspend) ::tcflow(fd, TCOON);
      return {queued - std::clamp(unsent, 0, queued), 0};
    }
    WaitForDrain(pending, baud, deadline);
  }
}

WriteOutcome WriteAvailable(int fd, const char *buffer, int count) {
  int queued = 0;
  while (queued < count) {
    const ssize_t n = ::write(fd, buffer + queued, static_cast<size_t>(count - queued));
    if (n > 0) {
      queued += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return {0, errno};
    break;  // the terminal takes no more now
  }
  return {queued, 0};
}

int OutputQueued(int fd, int *queued) {
  *queued = 0;
  if (::ioctl(fd, TIOCOUTQ, queued) != 0) return errno;
  *queued = std::max(*queued, 0);
  return 0;
}

bool AccessDenied(const std::string &path) {
  return ::access(path.c_str(), R_OK | W_OK) != 0 && (errno == EACCES || errno == EPERM);
}

namespace {

bool HoldsDevice(DIR *fds, dev_t device) {
  while (const dirent *fdEntry = ::readdir(fds)) {
    if (fdEntry->d_name[0] == '.') continue;
    struct stat target {};
    // stat follows the descriptor's link to the open file itself.
    if (::fstatat(::dirfd(fds), fdEntry->d_name, &target, 0) == 0 && S_ISCHR(target.st_mode) &&
        target.st_rdev == device) {
      return true;
    }
  }
  return false;
}

}  // namespace

int ProbeOpen(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

UsbStrings UsbStringsOf(const std::string &ttyName) {
  namespace fs = std::filesystem;
  UsbStrings usb;
  std::error_code ec;
  fs::path dir = fs::canonical(fs::path("/sys/class/tty") / ttyName / "device", ec);
  if (ec) return usb;
  auto read = [](const fs::path &file) {
    std::string text;
    std::ifstream in(file);
    std::getline(in, text);
    return text;
  };
  // Up from the interface to the USB device, which has the IDs and strings.
  for (int up = 0; up < 4 && dir.has_relative_path(); ++up, dir = dir.parent_path()) {
    if (!fs::exists(dir / "idVendor", ec)) continue;
    usb.found = true;
    usb.vendorId = static_cast<unsigned>(std::strtoul(read(dir / "idVendor").c_str(), nullptr, 16));
    usb.productId =
        static_cast<unsigned>(std::strtoul(read(dir / "idProduct").c_str(), nullptr, 16));
    usb.manufacturer = read(dir / "manufacturer");
    usb.product = read(dir / "product");
    usb.serialNumber = read(dir / "serial");
    break;
  }
  return usb;
}

HolderScan ProcessesHolding(const std::string &path) {
  HolderScan scan;
  struct stat device {};
  if (::stat(path.c_str(), &device) != 0 || !S_ISCHR(device.st_mode)) return scan;
  DIR *proc = ::opendir("/proc");
  if (proc == nullptr) {
    scan.available = false;
    return scan;
  }
  const pid_t self = ::getpid();
  while (const dirent *entry = ::readdir(proc)) {
    char *end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    DIR *fds = ::opendir((base + "/fd").c_str());
    if (fds == nullptr) {
      if (errno == EACCES || errno == EPERM) ++scan.unseen;
      continue;  // otherwise the process ended meanwhile
    }
    const bool holds = HoldsDevice(fds, device.st_rdev);
    ::closedir(fds);
    if (!holds) continue;
    std::string name;
    std::ifstream comm(base + "/comm");
    std::getline(comm, name);
    scan.holders.push_back({static_cast<pid_t>(pid), name.empty() ? "?" : name});
  }
  ::closedir(proc);
  std::ranges::sort(scan.holders, {}, &Holder::pid);
  return scan;
}

}  // namespace serial::platform

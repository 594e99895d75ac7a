/*
 * Collects what Linux knows about a serial port and a HID bridge, from sysfs files and one ioctl.
 * The two public functions are independent of each other. A reading that cannot be had leaves its
 * field empty or comes back as a reason in words, so a port without a driver entry or counters
 * still gives a usable result.
 */
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "card/pcside.h"

namespace card {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be read gives an empty string, which the callers take as no
// answer.
std::string ReadLine(const fs::path &p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

PcSide ReadPcSide(const std::string &port) {
  PcSide side;
  side.devicePath = port.find('/') == std::string::npos ? "/dev/" + port : port;
  std::error_code ec;
  // sysfs lists ports by kernel name, so a symbolic link to the port is resolved first. If that
  // fails, the last part of the given path is used.
  const fs::path real = fs::canonical(side.devicePath, ec);
  const std::string name =
      ec ? fs::path(side.devicePath).filename().string() : real.filename().string();
  const fs::path device = fs::path("/sys/class/tty") / name / "device";
  if (fs::exists(device / "driver", ec)) {
    // The driver entry is a link whose last component is the driver's name.
    side.driver = fs::read_symlink(device / "driver", ec).filename().string();
  }
  if (const std::string t = ReadLine(device / "latency_timer"); !t.empty()) {
    // Text that is not a number leaves the timer unset.
    try {
      side.latencyTimerMs = std::stoi(t);
    } catch (const std::exception &) {
    }
  }
  // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the port from
  // becoming the controlling terminal.
  const int fd = ::open(side.devicePath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    side.countersWhyNot = "cannot open " + side.devicePath + ": " + std::strerror(errno);
    return side;
  }
  serial_icounter_struct c{};
  if (::ioctl(fd, TIOCGICOUNT, &c) == 0) {
    side.counters = PortCounters{c.frame, c.overrun, c.parity, c.brk, c.buf_overrun};
  } else {
    // The message is built before close, which could overwrite errno.
    side.countersWhyNot =
        side.devicePath + " keeps no error counters (TIOCGICOUNT: " + std::strerror(errno) + ")";
  }
  ::close(fd);
  return side;
}

std::optional<double> PollingIntervalMs(const std::string &hidrawPath, std::string *why) {
  std::error_code ec;
  const std::string name = fs::path(hidrawPath).filename().string();
  // hidrawN/device is the HID device; its parent the USB interface, whose
  // ep_81 (or another IN endpoint) tells the interval.
  fs::path iface = fs::canonical(fs::path("/sys/class/hidraw") / name / "device", ec);
  if (ec) {
    *why = "sysfs has no device for " + hidrawPath;
    return std::nullopt;
  }
  iface = iface.parent_path();
  // The first IN endpoint with a readable interval decides.
  for (const auto &entry : fs::directory_iterator(iface, ec)) {
    const std::string ep = entry.path().filename().string();
    if (!ep.starts_with("ep_") || ReadLine(entry.path() / "direction") != "in") continue;
    const std::string interval = ReadLine(entry.path() / "interval");  // "1ms", "125us"
    try {
      // stod stops at the unit, so "1ms" gives 1 and "125us" gives 125, which is divided to 0.125.
      // An interval without a number throws, and the next endpoint is tried.
      const double v = std::stod(interval);
      if (interval.ends_with("us")) return v / 1000.0;
      return v;
    } catch (const std::exception &) {
    }
  }
  *why = "sysfs shows no interrupt IN endpoint under " + iface.string() + " (not a USB device)";
  return std::nullopt;
}

}  // namespace card

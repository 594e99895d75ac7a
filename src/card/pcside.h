#pragma once
// What the card reads of the PC's side: the serial adapter's driver and
// latency timer from sysfs, the port's error counters (TIOCGICOUNT), and the
// bridge's USB polling interval from its endpoint descriptor in sysfs.
#include <optional>
#include <string>

namespace card {

struct PortCounters {
  long frame = 0, overrun = 0, parity = 0, brk = 0, bufferOverrun = 0;
  long Sum() const { return frame + overrun + parity + brk + bufferOverrun; }
};

struct PcSide {
  std::string devicePath;  // /dev/ttyUSB0
  std::string driver;      // "ftdi_sio"; empty when sysfs names none (a pty)
  std::optional<int> latencyTimerMs;
  std::optional<PortCounters> counters;
  std::string countersWhyNot;  // what the system said when there are none
};

// Reads the PC side of a port (a name like "ttyUSB0" or a path). The
// counters need the port closed by others when it is exclusive; a pty has
// none.
PcSide ReadPcSide(const std::string &port);

// The interrupt IN endpoint's interval of the USB device behind a hidraw
// node, in milliseconds; none when sysfs does not tell (*why says so).
std::optional<double> PollingIntervalMs(const std::string &hidrawPath, std::string *why);

}  // namespace card

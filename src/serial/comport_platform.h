#pragma once
// The operating system's side of TComPort: the terminal, ioctl, poll and
// /proc calls, behind a few plain functions. TComPort (comport.cpp) keeps the
// rules (names, error texts, when to fail); comport_posix.cpp implements
// these for Linux. Every function that can fail returns the system's error
// number, 0 on success. No Qt here.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace serial::platform {

using Clock = std::chrono::steady_clock;

// The flow-control row: hardware (RTS/CTS), software (XON 0x11 / XOFF 0x13)
// or neither. Clears all of the row's settings, sets the chosen ones and
// checks that the terminal took them (EINVAL when it kept another row); RTS
// is driven by the handshake with RTS/CTS and held inactive otherwise.
int ApplyFlow(int fd, bool hardware, bool software);

// The modem lines (serial::line bits, porttap.h) and the line's error counters; ENOTTY or
// EINVAL where the terminal has none (a pseudo-terminal).
int ModemLineBits(int fd, int *bits);
struct ErrorCounters {
  int frame = 0, parity = 0, brk = 0, overrun = 0, bufferOverrun = 0;
};
int ReadErrorCounters(int fd, ErrorCounters *counters);

// Holds DTR inactive. A line without modem lines (a pty) is not an error.
void HoldDtrInactive(int fd);

// The modem lines: the inputs CTS, DSR, DCD and RI and the outputs RTS and
// DTR, true when active.
struct ModemLines {
  bool cts = false, dsr = false, dcd = false, ri = false;
  bool rts = false, dtr = false;
  bool operator==(const ModemLines &) const = default;
};
// 0, or the error: a terminal without modem lines (a pseudo-terminal)
// answers ENOTTY or EINVAL.
int ReadModemLines(int fd, ModemLines *lines);
enum class ModemOutput { Rts, Dtr };
int SetModemOutput(int fd, ModemOutput line, bool active);
// Starts (on) or ends (off) a break condition on the transmit line.
int SetBreak(int fd, bool on);

// Exclusive use: no further open() of the terminal succeeds (except for a
// process with CAP_SYS_ADMIN) until the port is closed.
int SetExclusive(int fd);
// Whether the terminal is in exclusive use; nullopt when the system cannot
// say.
std::optional<bool> IsExclusive(int fd);

// True when the line was hung up (the far end of a pty closed, a USB adapter
// unplugged) and nothing is left to read.
bool HungUpAndEmpty(int fd);

// Discards what was received and not yet read / what was written and not
// yet sent.
int FlushInput(int fd);
int FlushOutput(int fd);

struct WriteOutcome {
  int written = 0;  // bytes that left (or were taken for good) before the deadline
  int error = 0;    // errno of a failure; written is then meaningless
};
// Writes count bytes and waits until the terminal's output queue drained or
// the deadline passed; what is still queued then is discarded and not
// counted, so that a caller can resume at the first unsent byte. `baud`
// paces the waits while the queue drains.
WriteOutcome WriteUntil(int fd, const char *buffer, int count,
                        std::optional<Clock::time_point> deadline, int baud);

// Writes as much of the bytes as the terminal takes without waiting;
// returns how many it took.
WriteOutcome WriteAvailable(int fd, const char *buffer, int count);
// Bytes in the terminal's output queue (TIOCOUTQ).
int OutputQueued(int fd, int *queued);

// True when the system denies this user reading and writing the node.
bool AccessDenied(const std::string &path);

// What the USB device behind a tty says of itself (sysfs), for a system
// whose port list carries no USB strings (no udev daemon to add them).
struct UsbStrings {
  bool found = false;  // the tty sits on a USB device
  std::string manufacturer, product, serialNumber;
  unsigned vendorId = 0, productId = 0;
};
UsbStrings UsbStringsOf(const std::string &ttyName);

// A process that has a file open.
struct Holder {
  pid_t pid = 0;
  std::string name;  // its command name (/proc/<pid>/comm)
};
struct HolderScan {
  std::vector<Holder> holders;  // in pid order, without this process
  // Processes whose open files this user may not see (other users' as a
  // normal user); they may hold the device too.
  int unseen = 0;
  // False when /proc cannot be read at all: nothing is known.
  bool available = true;
};
// Opens the device (without becoming its controlling terminal, without
// waiting for a carrier) and closes it again: 0 or why it did not open.
int ProbeOpen(const std::string &path);

// The processes other than this one that have the device of `path` open,
// found through /proc/<pid>/fd.
HolderScan ProcessesHolding(const std::string &path);

}  // namespace serial::platform

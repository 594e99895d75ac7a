#pragma once
// TComPort: the serial port component over Qt SerialPort.
//
// One port, 8 data bits, no parity, one stop bit. Received bytes are kept
// queued until Read() takes them; OnRxChar reports how many are waiting and
// is called on the thread that owns the object (the UI thread), from the
// event loop and from processEvents(). Write() blocks for at most the total
// write time-out and returns how many bytes really left, so that a caller can
// resume at the first unwritten byte. Failures of the port's operations
// throw EComPort, whose message starts with the operation's text and names
// the port; opening never throws: a failed open leaves the port closed and
// LastError() says why.
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "serial/comport_platform.h"
#include "serial/porttap.h"

class QSerialPort;

// An error of the serial port. what() is, for example,
// "PurgeComm function failed (win error code: 9) on ttyS0: Bad file
// descriptor" (the system's text for the code last); Code() is the system's
// error number (errno).
class EComPort : public std::runtime_error {
 public:
  EComPort(const std::string &message, int code) : std::runtime_error(message), code_(code) {}
  int Code() const { return code_; }

 private:
  int code_;
};

enum TBaudRate {
  brCustom,
  br110,
  br300,
  br600,
  br1200,
  br2400,
  br4800,
  br9600,
  br14400,
  br19200,
  br38400,
  br56000,
  br57600,
  br115200,
  br128000,
  br256000
};

enum TFlowControl { fcHardware, fcSoftware, fcNone, fcCustom };

// Time-outs in milliseconds. Reads always return at once with what is
// waiting (the read fields are kept for the settings that name them). A write
// of n bytes is bounded by WriteTotalMultiplier * n + WriteTotalConstant ms;
// both 0 means no bound.
struct TComTimeouts {
  int ReadInterval = -1, ReadTotalMultiplier = 0, ReadTotalConstant = 0, WriteTotalMultiplier = 100,
      WriteTotalConstant = 1000;
};

namespace serial {
// The speed in baud of a TBaudRate value; 0 for brCustom or an unknown value.
int BaudRateValue(TBaudRate rate);

// A port by name and the device node it opens.
struct PortEntry {
  QString name;
  QString devicePath;
};

// The list EnumComPorts gives: the system's port names in their order, then
// each registered name that is neither listed already nor another name for a
// listed system port's device. Device paths are compared after resolving
// symbolic links, "." and ".." (a path without a leading "/", "./" or "../"
// is taken under /dev, as the port opens it), so "--serial-port /dev/ttyS0"
// does not list ttyS0 a second time.
QStringList MergePortLists(const std::vector<PortEntry> &system,
                           const std::vector<PortEntry> &registered);
}  // namespace serial

// The modem lines of an open port as the window shows them.
struct TModemLines {
  bool available = false;  // false: not open, or a port without modem lines
  QString why;             // why not available
  bool cts = false, dsr = false, dcd = false, ri = false;
  bool rts = false, dtr = false;
  bool operator==(const TModemLines &) const = default;
};

class TComPort : public QObject {
  Q_OBJECT

 public:
  explicit TComPort(QObject *parent = nullptr);
  ~TComPort() override;

  // Appends the system's serial ports (ttyS0, ttyUSB0, ... in the order the
  // system lists them), then the registered names not already listed.
  static void EnumComPorts(QStringList &ports);
  // Makes `name` an alias of `devicePath` (for example the virtual bridge's
  // pty under a stable name); it is listed by EnumComPorts and accepted by
  // SetPort. Registering a name again replaces its path.
  static void RegisterPort(const QString &name, const QString &devicePath);
  static void UnregisterPort(const QString &name);
  // The registered names and their device paths, in registration order.
  static std::vector<serial::PortEntry> RegisteredPorts();
  // The device node a port name opens: a registered name's path, a full
  // path as given, a system name under /dev.
  static QString DevicePathOf(const QString &name);
  // `observer` is called, on the thread that registers, after every change
  // of the registered names (it must only post work elsewhere). Returns a
  // token for RemoveRegistryObserver, which waits for a call in progress.
  static int AddRegistryObserver(std::function<void()> observer);
  static void RemoveRegistryObserver(int token);
  // Whether a TComPort of this process has the device node open.
  static bool OpenHere(const QString &devicePath);

  // The port's name: a system port name (ttyUSB0, resolved under /dev), a
  // registered name, or a full device path. "COM1" until set.
  QString Port() const;
  // While open, a different name closes the port and opens the new one.
  void SetPort(const QString &name);

  bool Connected() const;
  // true opens the port with the current settings; a failed open leaves it
  // closed with the reason in LastError(). false closes it.
  void SetConnected(bool open);

  // The reason of the last failed open, naming the port; empty after a
  // successful open. After the line was lost (OnLineLost), why.
  QString LastError() const;
  // The system's reason alone ("Device or resource busy; it is open by
  // halvoric (pid 1234)"), without the port's name.
  QString LastErrorReason() const;
  // After a successful open, what the user should know about the port:
  // "ttyUSB0 is also open by cat (pid 1234); it may take bytes meant for
  // this test" when other processes have it open (found through /proc),
  // otherwise empty. An open port is in exclusive use: no other program can
  // open it after this one (root excepted).
  QString OpenNotice() const;
  // True when the last open failed because the system denied access to the
  // device node (not when another program holds the port).
  bool LastErrorIsPermission() const;

  TBaudRate BaudRate() const;
  // Same value: nothing. An open port switches at once; a refused speed
  // throws EComPort and keeps the previous one. brCustom is refused.
  void SetBaudRate(TBaudRate rate);

  TFlowControl FlowControl() const;
  // Applied at once when open, at opening when closed. A failure throws
  // EComPort "SetCommState function failed (win error code: %d) on <port>:
  // <reason>".
  // fcCustom leaves the line settings as they are.
  void SetFlowControl(TFlowControl fc);

  TComTimeouts &Timeouts();

  // Discards the receive queue (input) and/or the unsent transmit queue
  // (output). Throws "PurgeComm function failed (win error code: %d) on
  // <port>: <reason>", also when the port is not open (code 9, EBADF).
  void ClearBuffer(bool input, bool output);

  // Writes count bytes; blocks until they left or the write time-out passed,
  // and returns how many actually left (the unsent tail is discarded).
  // Throws "WriteFile function failed (win error code: %d) on <port>:
  // <reason>".
  int Write(const char *buffer, int count);
  // Writes what the port takes at once and returns how many bytes it took
  // (0 while flow control or a full line holds it); never waits. Throws as
  // Write.
  int WriteNow(const char *buffer, int count);
  // Bytes written and still waiting in the system's output queue (a UART
  // keeps them there while CTS holds the line; a pty has none). Throws as
  // Write.
  int OutputQueued();
  // Takes at most count waiting bytes at once and returns how many.
  // Throws "ReadFile function failed (win error code: %d) on <port>:
  // <reason>".
  int Read(char *buffer, int count);
  // Bytes waiting to be read; 0 when closed.
  int InputCount() const;

  // ---- Modem lines ----
  // The lines' states now (read from the port).
  TModemLines ModemLines() const;
  // Sets RTS or DTR; false with the reason when the port refused (or is
  // closed). RTS belongs to the handshake with hardware flow control.
  bool SetRts(bool active, QString *error);
  bool SetDtr(bool active, QString *error);
  // Holds the transmit line in break for `length`, then lets it go (from
  // the event loop: the call returns at once).
  bool SendBreak(std::chrono::milliseconds length, QString *error);
  bool BreakActive() const;
  // For tests: the port's modem-line calls (null members: the system's).
  struct ModemCalls {
    std::function<int(int fd, serial::platform::ModemLines *lines)> read;
    std::function<int(int fd, serial::platform::ModemOutput line, bool active)> set;
    std::function<int(int fd, bool on)> setBreak;
  };
  static void SetModemCallsForTesting(ModemCalls calls);

  // Raised when bytes arrive, with the number of bytes waiting; again at
  // every further arrival while earlier bytes are still unread.
  std::function<void(TComPort *sender, int count)> OnRxChar;
  // Raised from the event loop once the open port's line was hung up (the
  // device went away, the far end of a pty closed): the port is closed by
  // then and LastError() says what happened.
  std::function<void(TComPort *sender)> OnLineLost;

  // Tells `tap` of every chunk written and read from now on (null: no
  // one).
  void SetTap(std::shared_ptr<serial::PortTap> tap);

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

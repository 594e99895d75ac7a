#include "serial/comport.h"

#include <QEvent>
#include <QMetaObject>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "serial/comport_platform.h"
#include "serial/portlist.h"

using Clock = serial::platform::Clock;

namespace serial {

int BaudRateValue(TBaudRate rate) {
  switch (rate) {
    case br110:
      return 110;
    case br300:
      return 300;
    case br600:
      return 600;
    case br1200:
      return 1200;
    case br2400:
      return 2400;
    case br4800:
      return 4800;
    case br9600:
      return 9600;
    case br14400:
      return 14400;
    case br19200:
      return 19200;
    case br38400:
      return 38400;
    case br56000:
      return 56000;
    case br57600:
      return 57600;
    case br115200:
      return 115200;
    case br128000:
      return 128000;
    case br256000:
      return 256000;
    case brCustom:
      break;
  }
  return 0;
}

namespace {

// The device a port path opens, for comparing two paths: under /dev unless
// the path is explicit (as Qt resolves a port name), then made absolute with
// symbolic links, "." and ".." resolved as far as the path exists.
std::string CanonicalDevice(const QString &path) {
  const bool explicitPath = path.startsWith(QLatin1Char('/')) ||
                            path.startsWith(QLatin1String("./")) ||
                            path.startsWith(QLatin1String("../"));
  const QString located = explicitPath ? path : QStringLiteral("/dev/") + path;
  const std::filesystem::path raw(located.toLocal8Bit().toStdString());
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(raw, error);
  if (error) canonical = raw.lexically_normal();
  return canonical.string();
}

}  // namespace

QStringList MergePortLists(const std::vector<PortEntry> &system,
                           const std::vector<PortEntry> &registered) {
  QStringList listed;
  std::vector<std::string> devices;
  for (const PortEntry &port : system) {
    listed.append(port.name);
    if (!port.devicePath.isEmpty()) devices.push_back(CanonicalDevice(port.devicePath));
  }
  for (const PortEntry &port : registered) {
    if (listed.contains(port.name)) continue;
    if (!port.devicePath.isEmpty() &&
        std::ranges::find(devices, CanonicalDevice(port.devicePath)) != devices.end()) {
      continue;  // the same device as a system port: listed under the system's name
    }
    listed.append(port.name);
  }
  return listed;
}

namespace {

constexpr char kPurgeFailed[] = "PurgeComm function failed";
constexpr char kWriteFailed[] = "WriteFile function failed";
constexpr char kReadFailed[] = "ReadFile function failed";
constexpr char kSetStateFailed[] = "SetCommState function failed";

// Names registered in addition to the system's ports, in registration order.
struct Registry {
  std::mutex mutex;
  std::vector<std::pair<QString, QString>> entries;  // name, device path
};

Registry &PortRegistry() {
  static Registry registry;
  return registry;
}

struct RegistryObservers {
  std::mutex mutex;
  int next = 1;
  std::vector<std::pair<int, std::function<void()>>> observers;
};

RegistryObservers &Observers() {
  static RegistryObservers observers;
  return observers;
}

// The device nodes TComPorts of this process have open (canonical paths).
struct OpenDevices {
  std::mutex mutex;
  std::vector<std::string> paths;
};

OpenDevices &OpenNodes() {
  static OpenDevices nodes;
  return nodes;
}

void NotifyRegistryChanged() {
  RegistryObservers &o = Observers();
  std::lock_guard lock(o.mutex);
  for (const auto &[token, observer] : o.observers) observer();
}

std::optional<QString> RegisteredPath(const QString &name) {
  Registry &r = PortRegistry();
  std::lock_guard lock(r.mutex);
  for (const auto &[n, path] : r.entries) {
    if (n == name) return path;
  }
  return std::nullopt;
}

// The device path a port name stands for: a registered alias, a full path
// as given, or a system name under /dev.
QString DevicePath(const QString &name) {
  if (auto path = RegisteredPath(name)) return *path;
  if (name.startsWith(QLatin1Char('/'))) return name;
  return QStringLiteral("/dev/") + name;
}

// Watches Qt's read notifier of a port. A hung-up terminal (the far end of
// a pty closed, a USB adapter unplugged) stays readable and reads return 0
// bytes, which Qt takes as "no data" and asks again at once: the event loop
// would spin. Once the device is hung up and nothing is left to read, the
// notifier is switched off and `onHangup` runs (from the event loop, after
// the notifier's event: the port may close there).
class HangupGuard : public QObject {
 public:
  HangupGuard(QSerialPort *port, std::function<void()> onHangup)
      : QObject(port), port_(port), onHangup_(std::move(onHangup)) {}

  // Called after every opening: Qt makes a new notifier each time.
  void Watch() {
    for (QSocketNotifier *n : port_->findChildren<QSocketNotifier *>()) {
      if (n->type() == QSocketNotifier::Read) n->installEventFilter(this);
    }
  }

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() != QEvent::SockAct || !port_->isOpen()) return false;
    if (!platform::HungUpAndEmpty(static_cast<int>(port_->handle()))) return false;
    static_cast<QSocketNotifier *>(watched)->setEnabled(false);
    QMetaObject::invokeMethod(this, onHangup_, Qt::QueuedConnection);
    return true;
  }

 private:
  QSerialPort *port_;
  std::function<void()> onHangup_;
};

// "cat (pid 1234)", "cat (pid 1234) and minicom (pid 99)", ...
QString HolderList(const std::vector<platform::Holder> &holders) {
  QStringList parts;
  for (const platform::Holder &h : holders) parts.append(HolderText(h.name, h.pid));
  if (parts.size() <= 1) return parts.join(QString());
  const QString last = parts.takeLast();
  return parts.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
}

}  // namespace
}  // namespace serial

struct TComPort::Impl {
  explicit Impl(TComPort *owner)
      : owner(owner),
        port(new QSerialPort(owner)),
        hangup(new serial::HangupGuard(port, [this] { LineLost(); })) {}

  TComPort *owner;

  QSerialPort *port;            // owned by the TComPort through the Qt parent
  serial::HangupGuard *hangup;  // owned by port
  QString name = QStringLiteral("COM1");
  TBaudRate baud = br9600;
  TFlowControl flow = fcNone;
  TComTimeouts timeouts;
  QString lastError;
  QString lastErrorReason;
  bool lastErrorPermission = false;
  QString openNotice;
  std::string openedNode;        // while open: its canonical path in OpenNodes()
  QTimer *breakTimer = nullptr;  // ends a break (owned by the TComPort)
  std::shared_ptr<serial::PortTap> tap;
  // The line has no modem lines / no error counters: not asked again.
  bool noModemLines = false;
  bool noCounters = false;

  serial::LineState Line() {
    serial::LineState line;
    int bits = 0;
    if (!noModemLines) {
      if (serial::platform::ModemLineBits(fd(), &bits) == 0)
        line.modemLines = bits;
      else
        noModemLines = true;
    }
    serial::platform::ErrorCounters c;
    if (!noCounters) {
      if (serial::platform::ReadErrorCounters(fd(), &c) == 0)
        line.counts =
            serial::LineState::Counts{c.frame, c.parity, c.brk, c.overrun, c.bufferOverrun};
      else
        noCounters = true;
    }
    return line;
  }

  int fd() const { return static_cast<int>(port->handle()); }
  // The modem-line calls: a test's, else the system's.
  static TComPort::ModemCalls ModemCalls();

  // The operation's text, the error number and the port, then what the
  // system calls that error: "... (win error code: 9) on ttyS0: Bad file
  // descriptor".
  [[noreturn]] void Fail(const char *what, int code) const {
    throw EComPort(std::string(what) + " (win error code: " + std::to_string(code) + ") on " +
                       name.toStdString() + ": " + std::generic_category().message(code),
                   code);
  }

  // Writes the flow-control row of `fc` to the open port. All four settings
  // of the row are cleared first, then those of the chosen row are set.
  void ApplyFlow(TFlowControl fc) {
    if (fc == fcCustom) return;
    if (const int error = serial::platform::ApplyFlow(fd(), fc == fcHardware, fc == fcSoftware))
      Fail(serial::kSetStateFailed, error);
  }

  QString OpenError(const QString &path, const QString &reason) const {
    const QString where = path == name ? name : QStringLiteral("%1 (%2)").arg(name, path);
    return QStringLiteral("Cannot open %1: %2").arg(where, reason);
  }

  void Failed(const QString &path, const QString &reason) {
    lastErrorReason = reason;
    lastError = OpenError(path, reason);
  }

  // What to tell about other processes that have the port open: who they
  // are, or that nobody can be seen because /proc is not readable.
  QString OtherUsers(const QString &path) const {
    const serial::platform::HolderScan scan =
        serial::platform::ProcessesHolding(path.toLocal8Bit().toStdString());
    if (!scan.available)
      return QStringLiteral(
                 "%1: other programs that may have it open cannot be seen "
                 "(/proc is not readable)")
          .arg(name);
    if (scan.holders.empty()) return QString();
    return QStringLiteral("%1 is also open by %2; it may take bytes meant for this test")
        .arg(name, serial::HolderList(scan.holders));
  }

  void Open() {
    lastError.clear();
    lastErrorReason.clear();
    lastErrorPermission = false;
    openNotice.clear();
    const QString path = serial::DevicePath(name);
    port->setPortName(path);
    port->setBaudRate(serial::BaudRateValue(baud));
    port->setDataBits(QSerialPort::Data8);
    port->setParity(QSerialPort::NoParity);
    port->setStopBits(QSerialPort::OneStop);
    port->setFlowControl(QSerialPort::NoFlowControl);
    if (!port->open(QIODevice::ReadWrite)) {
      QString reason = port->errorString();
      // Who holds it, where the system can tell.
      const serial::platform::HolderScan scan =
          serial::platform::ProcessesHolding(path.toLocal8Bit().toStdString());
      if (!scan.holders.empty())
        reason += QStringLiteral("; it is open by ") + serial::HolderList(scan.holders);
      Failed(path, reason);
      lastErrorPermission = serial::platform::AccessDenied(path.toLocal8Bit().toStdString());
      port->clearError();
      return;
    }
    hangup->Watch();
    try {
      // Ours alone from now on: later opens by other programs fail.
      if (const int error = serial::platform::SetExclusive(fd()))
        Fail(serial::kSetStateFailed, error);
      // Fixed line settings: DTR held inactive; then the flow-control row.
      serial::platform::HoldDtrInactive(fd());
      ApplyFlow(flow);
    } catch (const EComPort &e) {
      Failed(path, QString::fromStdString(e.what()));
      Close();
      return;
    }
    openNotice = OtherUsers(path);
    openedNode = serial::CanonicalDevice(path);
    serial::OpenDevices &nodes = serial::OpenNodes();
    std::lock_guard lock(nodes.mutex);
    nodes.paths.push_back(openedNode);
  }

  // The open line was hung up: the port closes and the owner is told why.
  void LineLost() {
    if (!port->isOpen() || !serial::platform::HungUpAndEmpty(fd())) return;
    Close();
    openNotice.clear();
    lastErrorPermission = false;
    lastErrorReason = QStringLiteral("hung up (unplugged, or its far end closed)");
    lastError = QStringLiteral("%1: %2").arg(name, lastErrorReason);
    if (owner->OnLineLost) {
      auto handler = owner->OnLineLost;  // may be replaced while it runs
      handler(owner);
    }
  }

  void Close() {
    if (breakTimer != nullptr && breakTimer->isActive()) {
      breakTimer->stop();
      if (port->isOpen()) (void)ModemCalls().setBreak(fd(), false);
    }
    if (port->isOpen()) port->close();
    port->clearError();
    if (!openedNode.empty()) {
      serial::OpenDevices &nodes = serial::OpenNodes();
      std::lock_guard lock(nodes.mutex);
      if (auto it = std::ranges::find(nodes.paths, openedNode); it != nodes.paths.end())
        nodes.paths.erase(it);
      openedNode.clear();
    }
  }
};

namespace {

TComPort::ModemCalls &TestModemCalls() {
  static TComPort::ModemCalls calls;
  return calls;
}

}  // namespace

TComPort::ModemCalls TComPort::Impl::ModemCalls() {
  TComPort::ModemCalls calls = TestModemCalls();
  if (!calls.read) calls.read = serial::platform::ReadModemLines;
  if (!calls.set) calls.set = serial::platform::SetModemOutput;
  if (!calls.setBreak) calls.setBreak = serial::platform::SetBreak;
  return calls;
}

void TComPort::SetModemCallsForTesting(ModemCalls calls) { TestModemCalls() = std::move(calls); }

TModemLines TComPort::ModemLines() const {
  TModemLines lines;
  if (!Connected()) {
    lines.why = QStringLiteral("%1 is not open").arg(d_->name);
    return lines;
  }
  serial::platform::ModemLines read;
  if (const int error = Impl::ModemCalls().read(d_->fd(), &read)) {
    lines.why =
        error == ENOTTY || error == EINVAL
            ? QStringLiteral("%1 has no modem lines (a pseudo-terminal)").arg(d_->name)
            : QStringLiteral("The modem lines of %1 cannot be read: %2")
                  .arg(d_->name, QString::fromStdString(std::generic_category().message(error)));
    return lines;
  }
  lines.available = true;
  lines.cts = read.cts;
  lines.dsr = read.dsr;
  lines.dcd = read.dcd;
  lines.ri = read.ri;
  lines.rts = read.rts;
  lines.dtr = read.dtr;
  return lines;
}

namespace {

bool Refused(const QString &port, const char *what, int error, QString *text) {
  if (error == 0) return false;
  if (text)
    *text = QStringLiteral("%1 on %2: %3")
                .arg(QLatin1String(what), port,
                     QString::fromStdString(std::generic_category().message(error)));
  return true;
}

}  // namespace

bool TComPort::SetRts(bool active, QString *error) {
  if (!Connected()) return !Refused(d_->name, "Cannot set RTS", EBADF, error);
  return !Refused(d_->name, "Cannot set RTS",
                  Impl::ModemCalls().set(d_->fd(), serial::platform::ModemOutput::Rts, active),
                  error);
}

bool TComPort::SetDtr(bool active, QString *error) {
  if (!Connected()) return !Refused(d_->name, "Cannot set DTR", EBADF, error);
  return !Refused(d_->name, "Cannot set DTR",
                  Impl::ModemCalls().set(d_->fd(), serial::platform::ModemOutput::Dtr, active),
                  error);
}

bool TComPort::SendBreak(std::chrono::milliseconds length, QString *error) {
  if (!Connected()) return !Refused(d_->name, "Cannot send a break", EBADF, error);
  if (BreakActive()) return true;  // one break at a time
  if (Refused(d_->name, "Cannot send a break", Impl::ModemCalls().setBreak(d_->fd(), true), error))
    return false;
  if (d_->breakTimer == nullptr) {
    d_->breakTimer = new QTimer(this);
    d_->breakTimer->setSingleShot(true);
    connect(d_->breakTimer, &QTimer::timeout, this, [this] {
      if (Connected()) (void)Impl::ModemCalls().setBreak(d_->fd(), false);
    });
  }
  d_->breakTimer->start(length);
  return true;
}

bool TComPort::BreakActive() const {
  return d_->breakTimer != nullptr && d_->breakTimer->isActive();
}

TComPort::TComPort(QObject *parent) : QObject(parent), d_(std::make_unique<Impl>(this)) {
  connect(d_->port, &QSerialPort::readyRead, this, [this] {
    const int waiting = InputCount();
    if (waiting <= 0 || !OnRxChar) return;
    // A copy: the handler may replace or clear OnRxChar while it runs.
    auto handler = OnRxChar;
    handler(this, waiting);
  });
}

TComPort::~TComPort() {
  d_->port->disconnect(this);
  d_->Close();
}

void TComPort::EnumComPorts(QStringList &ports) {
  std::vector<serial::PortEntry> system;
  for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
    system.push_back({info.portName(), info.systemLocation()});
  }
  ports.append(serial::MergePortLists(system, RegisteredPorts()));
}

void TComPort::RegisterPort(const QString &name, const QString &devicePath) {
  {
    serial::Registry &r = serial::PortRegistry();
    std::lock_guard lock(r.mutex);
    auto found = std::ranges::find(r.entries, name, &std::pair<QString, QString>::first);
    if (found != r.entries.end()) {
      found->second = devicePath;
    } else {
      r.entries.emplace_back(name, devicePath);
    }
  }
  serial::NotifyRegistryChanged();
}

void TComPort::UnregisterPort(const QString &name) {
  {
    serial::Registry &r = serial::PortRegistry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.entries, [&](const auto &entry) { return entry.first == name; });
  }
  serial::NotifyRegistryChanged();
}

std::vector<serial::PortEntry> TComPort::RegisteredPorts() {
  std::vector<serial::PortEntry> registered;
  serial::Registry &r = serial::PortRegistry();
  std::lock_guard lock(r.mutex);
  for (const auto &[name, path] : r.entries) registered.push_back({name, path});
  return registered;
}

bool TComPort::OpenHere(const QString &devicePath) {
  const std::string node = serial::CanonicalDevice(devicePath);
  serial::OpenDevices &nodes = serial::OpenNodes();
  std::lock_guard lock(nodes.mutex);
  return std::ranges::find(nodes.paths, node) != nodes.paths.end();
}

QString TComPort::DevicePathOf(const QString &name) { return serial::DevicePath(name); }

int TComPort::AddRegistryObserver(std::function<void()> observer) {
  serial::RegistryObservers &o = serial::Observers();
  std::lock_guard lock(o.mutex);
  const int token = o.next++;
  o.observers.emplace_back(token, std::move(observer));
  return token;
}

void TComPort::RemoveRegistryObserver(int token) {
  serial::RegistryObservers &o = serial::Observers();
  std::lock_guard lock(o.mutex);
  std::erase_if(o.observers, [&](const auto &entry) { return entry.first == token; });
}

QString TComPort::Port() const { return d_->name; }

void TComPort::SetPort(const QString &name) {
  if (name == d_->name) return;
  const bool wasOpen = Connected();
  d_->Close();
  d_->name = name;
  if (wasOpen) d_->Open();
}

bool TComPort::Connected() const { return d_->port->isOpen(); }

void TComPort::SetConnected(bool open) {
  if (open == Connected()) return;
  if (open) {
    d_->Open();
  } else {
    d_->Close();
  }
}

QString TComPort::LastError() const { return d_->lastError; }

QString TComPort::LastErrorReason() const { return d_->lastErrorReason; }

QString TComPort::OpenNotice() const { return d_->openNotice; }

bool TComPort::LastErrorIsPermission() const { return d_->lastErrorPermission; }

TBaudRate TComPort::BaudRate() const { return d_->baud; }

void TComPort::SetBaudRate(TBaudRate rate) {
  if (rate == d_->baud) return;
  const int value = serial::BaudRateValue(rate);
  if (value <= 0) d_->Fail(serial::kSetStateFailed, EINVAL);
  if (Connected()) {
    errno = 0;
    if (!d_->port->setBaudRate(value)) {
      const int err = errno != 0 ? errno : EINVAL;
      d_->port->clearError();
      d_->port->setBaudRate(serial::BaudRateValue(d_->baud));
      d_->Fail(serial::kSetStateFailed, err);
    }
    // Qt rewrites the whole terminal state; keep the flow-control row.
    d_->baud = rate;
    d_->ApplyFlow(d_->flow);
    return;
  }
  d_->baud = rate;
}

TFlowControl TComPort::FlowControl() const { return d_->flow; }

void TComPort::SetFlowControl(TFlowControl fc) {
  // A row the open port refuses is not kept.
  if (Connected()) d_->ApplyFlow(fc);
  d_->flow = fc;
}

TComTimeouts &TComPort::Timeouts() { return d_->timeouts; }

void TComPort::ClearBuffer(bool input, bool output) {
  if (!Connected()) d_->Fail(serial::kPurgeFailed, EBADF);
  const int fd = d_->fd();
  if (input) {
    if (const int error = serial::platform::FlushInput(fd)) d_->Fail(serial::kPurgeFailed, error);
    // Bytes that Qt already took from the device wait in its own buffer.
    d_->port->skip(d_->port->bytesAvailable());
  }
  if (output) {
    if (const int error = serial::platform::FlushOutput(fd)) d_->Fail(serial::kPurgeFailed, error);
  }
}

int TComPort::Write(const char *buffer, int count) {
  if (!Connected()) d_->Fail(serial::kWriteFailed, EBADF);
  if (count <= 0) return 0;
  const TComTimeouts &t = d_->timeouts;
  std::optional<Clock::time_point> deadline;
  if (t.WriteTotalMultiplier != 0 || t.WriteTotalConstant != 0) {
    const long long ms = static_cast<long long>(std::max(t.WriteTotalMultiplier, 0)) * count +
                         std::max(t.WriteTotalConstant, 0);
    deadline = Clock::now() + std::chrono::milliseconds(ms);
  }
  // The bytes go straight to the device (Qt's write buffer stays empty).
  const serial::platform::WriteOutcome outcome = serial::platform::WriteUntil(
      d_->fd(), buffer, count, deadline, serial::BaudRateValue(d_->baud));
  if (d_->tap) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(buffer);
    d_->tap->Written(
        {bytes, outcome.error != 0 ? static_cast<size_t>(count)
                                   : static_cast<size_t>(std::max(outcome.written, 0))},
        outcome.error, d_->Line());
  }
  if (outcome.error != 0) d_->Fail(serial::kWriteFailed, outcome.error);
  return outcome.written;
}

int TComPort::WriteNow(const char *buffer, int count) {
  if (!Connected()) d_->Fail(serial::kWriteFailed, EBADF);
  if (count <= 0) return 0;
  const serial::platform::WriteOutcome outcome =
      serial::platform::WriteAvailable(d_->fd(), buffer, count);
  // The tap hears what the port took (all of it when the write failed, as
  // Write tells it), not what waits for the next try.
  if (d_->tap && (outcome.error != 0 || outcome.written > 0)) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(buffer);
    d_->tap->Written(
        {bytes, outcome.error != 0 ? static_cast<size_t>(count)
                                   : static_cast<size_t>(std::max(outcome.written, 0))},
        outcome.error, d_->Line());
  }
  if (outcome.error != 0) d_->Fail(serial::kWriteFailed, outcome.error);
  return outcome.written;
}

int TComPort::OutputQueued() {
  if (!Connected()) d_->Fail(serial::kWriteFailed, EBADF);
  int queued = 0;
  if (const int error = serial::platform::OutputQueued(d_->fd(), &queued))
    d_->Fail(serial::kWriteFailed, error);
  return queued;
}

int TComPort::Read(char *buffer, int count) {
  if (!Connected()) d_->Fail(serial::kReadFailed, EBADF);
  if (count <= 0) return 0;
  const qint64 n = d_->port->read(buffer, count);
  if (n < 0) d_->Fail(serial::kReadFailed, EIO);
  if (d_->tap && n > 0)
    d_->tap->Read({reinterpret_cast<const uint8_t *>(buffer), static_cast<size_t>(n)}, d_->Line());
  return static_cast<int>(n);
}

void TComPort::SetTap(std::shared_ptr<serial::PortTap> tap) {
  d_->tap = std::move(tap);
  d_->noModemLines = d_->noCounters = false;
}

int TComPort::InputCount() const {
  if (!Connected()) return 0;
  return static_cast<int>(std::min<qint64>(d_->port->bytesAvailable(), INT_MAX));
}

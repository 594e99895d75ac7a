#include "serial/portmonitor.h"

#include <QMetaObject>
#include <QSocketNotifier>

#include <algorithm>
#include <string>
#include <utility>

#include "serial/comport.h"
#include "serial/portmonitor_platform.h"

namespace serial {
namespace {

bool SamePorts(const std::vector<PortDetails> &a, const std::vector<PortDetails> &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].devicePath != b[i].devicePath ||
        a[i].serialNumber != b[i].serialNumber)
      return false;
  }
  return true;
}

}  // namespace

PortMonitor::PortMonitor(PortMonitorOptions options, QObject *parent)
    : QObject(parent), options_(std::move(options)) {
  if (!options_.listPorts) options_.listPorts = [] { return DescribePorts(); };
  if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
  ports_ = Look();
  settle_.setSingleShot(true);
  settle_.setInterval(options_.settleMs);
  connect(&settle_, &QTimer::timeout, this, &PortMonitor::Rescan);
  if (options_.monitor) {
    std::string source, why;
    events_ = platform::DeviceEvents::Open("tty", &source, &why);
    if (events_) {
      monitorState_ = QString::fromStdString(source);
      auto *notifier = new QSocketNotifier(events_->Fd(), QSocketNotifier::Read, this);
      connect(notifier, &QSocketNotifier::activated, this, &PortMonitor::Drain);
    } else {
      monitorState_ = QStringLiteral("no tty monitor: ") + QString::fromStdString(why);
    }
  }
  if (options_.rescanMs > 0) {
    rescan_.setSingleShot(true);
    connect(&rescan_, &QTimer::timeout, this, &PortMonitor::Rescan);
    rescan_.start(RescanInterval());
  }
  // A registration may come from any thread: it only starts the settle timer
  // here.
  registryToken_ = TComPort::AddRegistryObserver([this] {
    QMetaObject::invokeMethod(
        this, [this] { settle_.start(); }, Qt::QueuedConnection);
  });
}

PortMonitor::~PortMonitor() {
  TComPort::RemoveRegistryObserver(registryToken_);
  // The notifier (a child) goes before the event source it watches.
  qDeleteAll(findChildren<QSocketNotifier *>());
}

void PortMonitor::Drain() {
  if (events_ && events_->Drain() > 0) settle_.start();  // (re)starts: a burst, one rescan
}

std::vector<PortDetails> PortMonitor::Look() {
  const auto start = options_.now();
  std::vector<PortDetails> ports = options_.listPorts();
  lastCost_ = options_.now() - start;
  return ports;
}

std::chrono::milliseconds PortMonitor::RescanInterval() const {
  if (options_.rescanMs <= 0) return std::chrono::milliseconds(0);
  const auto paced = std::chrono::ceil<std::chrono::milliseconds>(lastCost_ * kCostFactor);
  return std::max(std::chrono::milliseconds(options_.rescanMs), paced);
}

void PortMonitor::Rescan() {
  std::vector<PortDetails> now = Look();
  if (options_.rescanMs > 0) rescan_.start(RescanInterval());
  if (SamePorts(now, ports_)) return;
  ports_ = std::move(now);
  emit Changed();
}

}  // namespace serial

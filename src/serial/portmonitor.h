#pragma once
// Follows serial ports appearing and disappearing: the system's tty devices
// (a udev monitor of the "tty" subsystem; the kernel's own events where no
// udevd runs) and the names registered with TComPort. A rescan every
// rescanMs compares the port list with the last one and repairs whatever
// the events missed, so that Changed() also comes where no monitor can be
// had. Changed() is emitted on the monitor's thread, once per burst of
// events, and only when the list of ports (name, device node, serial
// number) really changed.
//
// A look at the ports runs on the monitor's thread (the UI thread in the
// program) and costs time with every tty the system has: on a slow or busy
// machine more than rescanMs. The periodic rescan therefore comes
// kCostFactor times the last look's cost after it when that is longer than
// rescanMs, so that looking keeps a small share of the thread.
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "serial/portlist.h"

namespace serial {

namespace platform {
class DeviceEvents;
}

struct PortMonitorOptions {
  bool monitor = true;  // listen to the system's device events
  int rescanMs = 2000;  // 0: no rescan
  int settleMs = 100;   // events within this time give one rescan
  // How the ports are looked at and the clock a look is timed with (tests
  // give their own); empty: DescribePorts and the steady clock.
  std::function<std::vector<PortDetails>()> listPorts;
  std::function<std::chrono::steady_clock::time_point()> now;
};

class PortMonitor : public QObject {
  Q_OBJECT

 public:
  explicit PortMonitor(PortMonitorOptions options = {}, QObject *parent = nullptr);
  ~PortMonitor() override;

  // The port list as last seen.
  const std::vector<PortDetails> &Ports() const { return ports_; }
  // Which event source is in use ("udev", "kernel") or why there is none.
  const QString &MonitorState() const { return monitorState_; }

  static constexpr int kCostFactor = 10;

  // Compares the port list now with the last one; Changed() when it differs.
  // The periodic rescan counts from here.
  void Rescan();
  // When the next periodic rescan comes after the last look: rescanMs, or
  // kCostFactor times that look's cost when longer; 0 without a rescan.
  std::chrono::milliseconds RescanInterval() const;

 signals:
  void Changed();

 private:
  void Drain();
  // Looks at the ports, timing the look.
  std::vector<PortDetails> Look();

  PortMonitorOptions options_;
  std::chrono::steady_clock::duration lastCost_{};
  std::vector<PortDetails> ports_;
  std::unique_ptr<platform::DeviceEvents> events_;
  QString monitorState_;
  QTimer settle_;
  QTimer rescan_;
  int registryToken_ = 0;
};

}  // namespace serial

#pragma once
// Follows serial ports appearing and disappearing: the system's tty devices
// (a udev monitor of the "tty" subsystem; the kernel's own events where no
// udevd runs) and the names registered with TComPort. A rescan every
// rescanMs compares the port list with the last one and repairs whatever
// the events missed, so that Changed() also comes where no monitor can be
// had. Changed() is emitted on the monitor's thread, once per burst of
// events, and only when the list of ports (name, device node, serial
// number) really changed.
#include <QObject>
#include <QString>
#include <QTimer>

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

  // Compares the port list now with the last one; Changed() when it differs.
  void Rescan();

 signals:
  void Changed();

 private:
  void Drain();

  PortMonitorOptions options_;
  std::vector<PortDetails> ports_;
  std::unique_ptr<platform::DeviceEvents> events_;
  QString monitorState_;
  QTimer settle_;
  QTimer rescan_;
  int registryToken_ = 0;
};

}  // namespace serial

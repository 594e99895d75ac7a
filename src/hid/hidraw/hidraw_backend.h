#pragma once
// The Linux backend: hidapi's hidraw flavour for listing and I/O, the
// report descriptor from sysfs, and libudev for hot-plug. devicesChanged is
// emitted on the UI thread after a burst of udev events has settled, and
// at every periodic rescan (a safety net for machines where no udev event
// arrives, and for changes that came and went between two looks: the
// controller compares its own listing with the system's each time).
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hid/backend.h"

struct udev;
struct udev_monitor;

namespace hid {

// ---- plain helpers (no system calls) --------------------------------------

// "hidraw3" for "/dev/hidraw3"; nullopt for anything else.
std::optional<std::string> HidrawNodeName(const std::string &devicePath);

// sysRoot + "/class/hidraw/hidrawN/device/report_descriptor", or nullopt
// when the path is not a hidraw node.
std::optional<std::string> SysfsDescriptorPath(const std::string &devicePath,
                                               const std::string &sysRoot);

// The kernel's name of the HID device behind a hidraw node
// ("0003:1209:0B71.0004"), from sysRoot + "/class/hidraw/hidrawN/device".
// Its sequence number grows with every device the kernel adds, so it tells
// one arrival from the next on the same node; empty when it cannot be read.
std::string HidrawInstance(const std::string &devicePath, const std::string &sysRoot);

// UTF-8 of a wide string as hidapi returns it (UTF-32 on Linux); null gives
// "". Invalid code points become U+FFFD.
std::string WideToUtf8(const wchar_t *text);

// Remembers recent "add" events per device node, so that an open failing
// with EACCES right after an arrival (udev has not set the permissions yet)
// is retried for a short while.
class ArrivalMemory {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ArrivalMemory(std::chrono::milliseconds window = std::chrono::milliseconds(3000))
      : window_(window) {}
  void Note(const std::string &action, const std::string &devnode, Clock::time_point now);
  // A rescan listed nodes: those not listed before count as just added, for
  // a rescan can find a node before udev has set its permissions and before
  // its "add" event arrives.
  void NoteListed(const std::set<std::string> &before, const std::set<std::string> &now,
                  Clock::time_point at);
  // An "add" for devnode came within the window before now.
  bool RecentlyAdded(const std::string &devnode, Clock::time_point now) const;

 private:
  std::chrono::milliseconds window_;
  std::map<std::string, Clock::time_point> added_;
};

// ---- the backend -------------------------------------------------------------

class HidrawBackend : public Backend {
  Q_OBJECT
 public:
  struct Options {
    std::string sysRoot = "/sys";
    int settleMs = 100;            // quiet time after the last udev event before announcing
    int rescanMs = 2000;           // periodic rescan; 0 disables it
    bool monitor = true;           // listen to udev at all
    int permissionRetryMs = 1000;  // how long an EACCES open is retried after an arrival
  };

  explicit HidrawBackend(QObject *parent = nullptr);
  HidrawBackend(Options options, QObject *parent = nullptr);
  ~HidrawBackend() override;

  std::string name() const override { return "hidraw"; }
  std::vector<DeviceInfo> enumerate() override;
  std::vector<uint8_t> reportDescriptor(const std::string &path, Status *why) override;
  std::unique_ptr<Connection> open(const std::string &path, Status *why) override;

  // Which udev source is monitored ("udev", "kernel"), or why none is.
  const std::string &monitorState() const { return monitorState_; }

 private:
  void StartMonitor();
  void DrainMonitor();
  void Rescan();  // notes new nodes and emits devicesChanged

  Options options_;
  udev *udev_ = nullptr;
  udev_monitor *monitor_ = nullptr;
  std::unique_ptr<QSocketNotifier> notifier_;  // goes before the monitor it watches
  QTimer settle_;
  QTimer rescan_;
  std::map<std::string, std::string> knownNodes_;  // path -> instance at the last look
  std::mutex arrivalsMutex_;                       // open() runs on the read thread too
  ArrivalMemory arrivals_;
  std::string monitorState_;
};

}  // namespace hid

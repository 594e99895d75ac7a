// Device events through libudev's netlink monitor.
#include <libudev.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "serial/portmonitor_platform.h"

namespace serial::platform {
namespace {

// Turns libudev's netlink monitor into a descriptor to wait on and a count of events. Open creates
// the context and monitor, filters by subsystem, starts receiving, then hands both references to
// this object. When Fd becomes readable, Drain empties the queue; it drops the device details and
// returns only their number.
class UdevEvents : public DeviceEvents {
 public:
  UdevEvents(udev *u, udev_monitor *m) : udev_(u), monitor_(m) {}
  ~UdevEvents() override {
    udev_monitor_unref(monitor_);
    udev_unref(udev_);
  }
  int Fd() const override { return udev_monitor_get_fd(monitor_); }
  int Drain() override {
    int count = 0;
    // Each received device carries a reference that must be dropped here; null ends the loop, so
    // three queued events return 3.
    while (udev_device *d = udev_monitor_receive_device(monitor_)) {
      udev_device_unref(d);
      ++count;
    }
    return count;
  }

 private:
  udev *udev_;
  udev_monitor *monitor_;
};

}  // namespace

std::unique_ptr<DeviceEvents> DeviceEvents::Open(const char *subsystem, std::string *source,
                                                 std::string *why) {
  udev *u = udev_new();
  if (u == nullptr) {
    *why = std::string("udev_new failed: ") + std::strerror(errno);
    return nullptr;
  }
  // Without a running udevd its "udev" source stays silent; the kernel's
  // own events still arrive.
  const bool udevd = ::access("/run/udev/control", F_OK) == 0;
  *source = udevd ? "udev" : "kernel";
  udev_monitor *m = udev_monitor_new_from_netlink(u, source->c_str());
  if (m == nullptr) {
    *why = *source + ": " + std::strerror(errno);
    // Released only after the message is built, because cleanup may change errno.
    udev_unref(u);
    return nullptr;
  }
  // The filter goes in before receiving starts, so events of other subsystems are not queued
  // first; the null devtype accepts every device type.
  if (udev_monitor_filter_add_match_subsystem_devtype(m, subsystem, nullptr) < 0 ||
      udev_monitor_enable_receiving(m) < 0) {
    *why = *source + ": " + std::strerror(errno);
    udev_monitor_unref(m);
    udev_unref(u);
    return nullptr;
  }
  // From here the destructor releases both references; the failure paths above must do it
  // themselves.
  return std::make_unique<UdevEvents>(u, m);
}

}  // namespace serial::platform

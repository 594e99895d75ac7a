#pragma once
// The system's device events for PortMonitor (portmonitor_udev.cpp on
// Linux).
#include <memory>
#include <string>

namespace serial::platform {

class DeviceEvents {
 public:
  // Listens to the events of one subsystem; null with *why when the system
  // gives no monitor. *source says which source is listened to.
  static std::unique_ptr<DeviceEvents> Open(const char *subsystem, std::string *source,
                                            std::string *why);
  virtual ~DeviceEvents() = default;
  // The descriptor that becomes readable when events wait.
  virtual int Fd() const = 0;
  // Takes every waiting event; returns how many there were.
  virtual int Drain() = 0;
};

}  // namespace serial::platform

#pragma once
// The virtual bridge as a hid backend: one BridgeModel listed as one device
// while it is plugged in, opened like a hidraw node.
//
// Every open connection has its own input queue of 63 reports, as hidraw
// gives every open handle: an input report goes into each connection that has
// room (a full one misses it, as on hidraw). Only when no connection takes it
// (none open, or all full) is the bridge's host queue full: the model keeps
// the bytes in its receive buffer, where the buffer limit applies. With no
// connection open the host does not poll the device, so bytes wait there too.
#include <memory>
#include <string>
#include <vector>

#include "hid/backend.h"
#include "sim/bridge_model.h"

namespace sim {

// Numbered from 1, as its serial number VB0001 and halvoric-cli's vbridge1.
inline constexpr char kVirtualDevicePath[] = "virtual:bridge1";

namespace detail {
struct BackendShared;
}

struct VirtualBridgeOptions {
  std::string ttyPath;            // the bridge's serial end; empty: a pty of its own
  size_t inputQueueReports = 63;  // per open connection
  // Several bridges in one process each need their own name and serial
  // number; empty: kVirtualDevicePath and kSerialNumber.
  std::string devicePath;
  std::string serialNumber;
};

class VirtualBridgeBackend : public hid::Backend {
  Q_OBJECT
 public:
  using Options = VirtualBridgeOptions;

  // Makes the serial line, starts the model, plugged in. nullptr with *error
  // (what could not be opened and why) when that fails.
  static std::unique_ptr<VirtualBridgeBackend> Create(std::string *error,
                                                      const Options &options = Options{},
                                                      QObject *parent = nullptr);
  ~VirtualBridgeBackend() override;

  std::string name() const override { return "virtual"; }
  std::vector<hid::DeviceInfo> enumerate() override;
  std::vector<uint8_t> reportDescriptor(const std::string &path, hid::Status *why) override;
  std::unique_ptr<hid::Connection> open(const std::string &path, hid::Status *why) override;

  // Hot-plug. Unplugging ends every open connection (pending reads return
  // -1, later calls fail with ENODEV) and powers the bridge off; plugging in
  // powers it on with its power-up settings. Each change emits devicesChanged
  // on this object's thread (queued, as a system notification would come).
  void Unplug();
  void PlugIn();
  bool PluggedIn() const;

  // The device model, for fault injection and read-outs.
  BridgeModel &Model();
  // The PC end of the bridge's serial line (empty with a given tty).
  std::string PcPortPath() const;
  // Number of connections open now.
  size_t OpenConnections() const;
  // The path and serial number this bridge is listed under.
  const std::string &DevicePath() const;
  const std::string &SerialNumber() const;

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  VirtualBridgeBackend(Key, std::shared_ptr<detail::BackendShared> shared, QObject *parent);

 private:
  void NotifyChanged();
  std::shared_ptr<detail::BackendShared> shared_;
};

}  // namespace sim

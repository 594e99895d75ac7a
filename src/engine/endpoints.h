#pragma once
// The engine's endpoints over the tool's own components: the serial port
// component and a HID device object. Both follow a target that can change
// (the window re-attaches its page to another device); a null target makes
// the endpoint do nothing. Not thread-safe: used on the engine's thread.
#include <chrono>

#include "engine/engine.h"
#include "hid/jvhid.h"

class TComPort;

namespace transfer {

class ComPortEndpoint : public SerialEndpoint {
 public:
  explicit ComPortEndpoint(TComPort *port = nullptr) : port_(port) {}
  void SetPort(TComPort *port) { port_ = port; }
  TComPort *Port() const { return port_; }

  // The port's own errors (EComPort) pass through.
  void PurgeInput() override;
  void PurgeOutput() override;
  std::size_t Write(std::span<const uint8_t> bytes) override;

 private:
  TComPort *port_;
};

// The data bytes the bridge's early input reports carry (the reports that
// reached the device before its read side opened).
std::size_t EarlyDataBytesOf(const TJvHidDevice &device);

class HidDeviceEndpoint : public HidEndpoint {
 public:
  static constexpr std::chrono::milliseconds kReportWriteWait{50};

  explicit HidDeviceEndpoint(HidDevicePtr device = nullptr) : device_(std::move(device)) {}
  void SetDevice(HidDevicePtr device) { device_ = std::move(device); }
  const HidDevicePtr &Device() const { return device_; }

  void FlushInput() override;
  std::size_t EarlyDataBytes() override;
  // Waits at most kReportWriteWait for the report to be taken.
  bool WriteReport(std::span<const uint8_t> report) override;

 private:
  HidDevicePtr device_;
};

}  // namespace transfer

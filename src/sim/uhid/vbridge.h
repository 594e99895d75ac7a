#pragma once
// The virtual bridge's model (sim::BridgeModel) offered to the kernel as a
// HID device through /dev/uhid: the model's descriptor and identity at
// creation, output reports and feature reports from the kernel into the
// model, the model's input reports to the kernel, unplug and plug-in. Its
// serial line is a pty it creates or a tty it is given.
//
// Input reports go to the kernel only while some handle has the device open
// (between UHID_OPEN and UHID_CLOSE), as a USB host polls only then; before
// that the model keeps its bytes.
//
// Differences from a USB bridge that this front cannot hide: uhid hands the
// device an output report without waiting for it (no NAK holds the host's
// write), so reports the model cannot take yet wait here in a queue of our
// own, in order; and uhid's own event queue (32 events) loses events when
// this process does not read them quickly, which the event thread avoids by
// doing nothing slow.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hid/reporttap.h"
#include "sim/bridge_model.h"
#include "sim/uhid/uhid_device.h"

namespace sim::uhid {

// The bridge's identity as UHID_CREATE2 announces it. The kernel's name is
// the product string (hidapi shows it as such for a uhid device) and uniq the
// serial number.
Identity BridgeIdentity();

struct VirtualBridgeOptions {
  std::string uhidNode = "/dev/uhid";
  std::string uartPath;  // empty: make a pty pair and offer its slave as the PC end
  // Told of every output and feature report the host sends (on the event
  // thread, as uhid hands it over, with the answer to a feature report) and
  // every input report handed to the kernel (on the model's clock thread),
  // all with the report ID byte first; null: no one.
  std::shared_ptr<hid::ReportTap> tap;
};

class VirtualBridgeDevice {
 public:
  struct Stats {
    uint64_t outputsQueued = 0;    // output reports that had to wait for the model
    uint64_t outputsRefused = 0;   // output reports the model refused
    uint64_t featuresRefused = 0;  // feature reports answered with an error
    uint64_t inputsSent = 0;       // input reports handed to the kernel
    uint64_t inputErrors = 0;      // UHID_INPUT2 writes that failed
  };

  // Creates the serial line, the model and the kernel device and starts the
  // threads. nullptr with *error (what failed and what the system said).
  static std::unique_ptr<VirtualBridgeDevice> Create(const VirtualBridgeOptions &options,
                                                     std::string *error);
  ~VirtualBridgeDevice();  // unplugs, stops the threads
  VirtualBridgeDevice(const VirtualBridgeDevice &) = delete;
  VirtualBridgeDevice &operator=(const VirtualBridgeDevice &) = delete;

  BridgeModel &Model() { return *model_; }
  UhidDevice &Device() { return *device_; }
  // The PC end of the serial line (the pty slave); empty for a given tty.
  std::string PcPortPath() const { return model_->PcPortPath(); }

  // Unplug: the bridge loses bus power and the kernel device goes away.
  // Plug in: the device comes back and the bridge powers up afresh.
  bool Unplug(std::string *error);
  bool PlugIn(std::string *error);
  bool PluggedIn() const { return device_->PluggedIn(); }

  Stats Statistics() const;
  // The event thread got real-time priority (see EventLoop).
  bool RealtimeEvents() const { return realtimeEvents_; }
  // Why the event thread stopped (empty while it runs).
  std::string EventError() const;

  struct Key {
   private:
    friend class VirtualBridgeDevice;
    Key() = default;
  };
  explicit VirtualBridgeDevice(Key);

 private:
  class EventHandler;
  void EventLoop();
  void FeedLoop();
  bool OnInput(std::span<const uint8_t> report);

  std::unique_ptr<BridgeModel> model_;
  std::unique_ptr<UhidDevice> device_;
  std::unique_ptr<EventHandler> handler_;
  std::shared_ptr<hid::ReportTap> tap_;

  std::atomic<bool> stop_{false};
  std::atomic<bool> hostOpen_{false};  // some hidraw handle is open (UHID_OPEN .. UHID_CLOSE)
  std::atomic<bool> realtimeEvents_{false};
  std::thread events_;
  std::thread feeder_;

  // Held only for queue operations, never around a call into the model.
  mutable std::mutex outMu_;
  std::condition_variable outputCv_;
  std::deque<std::vector<uint8_t>> outputs_;  // waiting for the model, in order
  uint64_t outputEpoch_ = 0;                  // bumped when an unplug drops them
  std::string eventError_;

  std::atomic<uint64_t> outputsQueued_{0};
  std::atomic<uint64_t> outputsRefused_{0};
  std::atomic<uint64_t> featuresRefused_{0};
  std::atomic<uint64_t> inputsSent_{0};
  std::atomic<uint64_t> inputErrors_{0};
};

}  // namespace sim::uhid

#pragma once
// The bridge's HID side for a runner of several pairs: output reports are
// queued for the device's own writer thread, so that one bridge waiting for
// its next USB frame never holds up the others on the main thread, and the
// reports queued back to back reach the bridge together. WaitIdle() hands
// the device back to the main thread (for its configuration commands).
#include <cstddef>
#include <span>

#include "engine/engine.h"
#include "hid/jvhid.h"

namespace transfer {

class QueuedHidEndpoint : public HidEndpoint {
 public:
  // Reports queued beyond this are refused (counted as not written).
  static constexpr size_t kMaxQueued = TJvHidDevice::kMaxQueuedReports;

  explicit QueuedHidEndpoint(HidDevicePtr device) : device_(std::move(device)) {}
  ~QueuedHidEndpoint() override;  // drops what is queued
  QueuedHidEndpoint(const QueuedHidEndpoint &) = delete;
  QueuedHidEndpoint &operator=(const QueuedHidEndpoint &) = delete;

  void FlushInput() override;
  std::size_t EarlyDataBytes() override;
  // Queues the report; false only when it cannot be queued (the queue is
  // full, the device cannot be opened). A write that fails later is not
  // told, as in the window: its bytes show up as missing on the serial side.
  bool WriteReport(std::span<const uint8_t> report) override;
  // Drops the reports not yet written.
  void Discard();
  // Waits (at most about a second) until every queued report is written.
  void WaitIdle();
  // Reports queued and not yet written.
  size_t Pending();

 private:
  HidDevicePtr device_;
};

}  // namespace transfer

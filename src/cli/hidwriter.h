#pragma once
// The bridge's HID side for a runner of several pairs: output reports are
// handed to a writer thread of the pair's own, so that one bridge waiting
// for its next USB frame never holds up the others on the main thread.
// Only that thread writes reports while a run goes on; WaitIdle() hands the
// device back to the main thread (for its configuration commands).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "hid/jvhid.h"
#include "transfer/engine.h"

namespace cli {

class QueuedHidEndpoint : public transfer::HidEndpoint {
 public:
  // Reports queued beyond this are refused (counted as not written).
  static constexpr size_t kMaxQueued = 64;
  // How long one report may wait for the bridge to take it. Longer than
  // the window's 50 ms: a busy machine may leave the writer unscheduled
  // for a while, and a report given up on is a byte lost.
  static constexpr std::chrono::milliseconds kWriteWait{1000};

  explicit QueuedHidEndpoint(HidDevicePtr device);
  ~QueuedHidEndpoint() override;  // drops what is queued, joins the thread
  QueuedHidEndpoint(const QueuedHidEndpoint &) = delete;
  QueuedHidEndpoint &operator=(const QueuedHidEndpoint &) = delete;

  void FlushInput() override;
  // Queues the report; false only when the queue is full. A write that
  // fails later is not told, as in the window: its bytes show up as
  // missing on the serial side.
  bool WriteReport(std::span<const uint8_t> report) override;
  // Drops the reports not yet written.
  void Discard();
  // Waits (at most about a second) until every queued report is written.
  void WaitIdle();
  // Reports queued and not yet written.
  size_t Pending();

 private:
  void Run();

  HidDevicePtr device_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;
  bool writing_ = false;
  bool lastFailed_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace cli

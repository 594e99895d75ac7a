#pragma once
// A scripted HID backend for tests: devices with their own descriptors and
// strings, input reports injected by the test, output and feature reports
// recorded, and faults on demand (unplug, refused open, refused features,
// stuck writes, failing reads). Thread-safe: the device side is driven from
// the test thread while connections are used on read and writer threads.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hid/backend.h"

namespace fakehid {

// The report descriptor of a bridge-like device: vendor page 0xFF80, usage
// 1; 8-byte input and output reports, an 8-byte feature report with the
// command value (page 0xFF80, usage 1); no report IDs. Lengths are 9 with
// the report ID byte.
std::vector<uint8_t> BridgeDescriptor();

class FakeConnection;

// One scripted device (one interface; one or more top-level collections).
class FakeDevice : public std::enable_shared_from_this<FakeDevice> {
 public:
  FakeDevice(std::string path, std::vector<uint8_t> descriptor,
             std::vector<hid::DeviceInfo> collections);
  // A bridge-like device with one collection.
  static std::shared_ptr<FakeDevice> Bridge(std::string path = "/dev/fake-hidraw0",
                                            uint16_t vendorId = 0x1209, uint16_t productId = 0x0001,
                                            std::string product = "Fake Bridge");

  const std::string &path() const { return path_; }
  const std::vector<uint8_t> &descriptor() const { return descriptor_; }
  const std::vector<hid::DeviceInfo> &collections() const { return collections_; }

  // Input report as the device sends it (raw: report ID byte only when the
  // descriptor uses IDs); every open connection gets its own copy (at most
  // 64 queued per connection, newer ones dropped, as hidraw does).
  void InjectInput(const std::vector<uint8_t> &raw);

  // Reports the device received, in the connection layout (data[0] = ID).
  std::vector<std::vector<uint8_t>> Outputs() const;
  std::vector<std::vector<uint8_t>> Features() const;
  // Waits up to `timeout` until at least n output reports arrived.
  bool WaitForOutputs(size_t n, std::chrono::milliseconds timeout) const;

  // Faults.
  void SetOpenError(int error);     // open fails with this errno (0: opens)
  void SetFeatureError(int error);  // feature reports fail (0: accepted)
  // While set, writes block until released (or until the write's own
  // time-out) and then fail with ETIMEDOUT.
  void SetWritesStuck(bool stuck);
  // While set, writes wait until released (whatever their own time-out, at
  // most 10 s) and then go through: a write the device takes only late.
  void SetWritesHeld(bool held);
  bool WaitForHeldWrite(std::chrono::milliseconds timeout) const;
  void SetReadsFail(bool fail);  // reads return -1 (EIO)
  // While set, a read that would not wait (the read thread draining the
  // reports behind the one it has just taken) waits until released, at most
  // 10 s: the thread is held between taking a report off the device and
  // handing it on, as a busy machine can hold it.
  void SetDrainReadsHeld(bool held);
  bool WaitForHeldDrainRead(std::chrono::milliseconds timeout) const;

  // Number of connections open now and opened so far.
  int OpenConnections() const;
  int OpensSoFar() const;
  bool WaitForOpenConnections(int n, std::chrono::milliseconds timeout) const;
  // Number of reads waiting in readInput right now (one without a time-out
  // does not wait).
  int PendingReads() const;
  bool WaitForPendingRead(std::chrono::milliseconds timeout) const;

  // Called by the backend.
  void SetPlugged(bool plugged);
  bool plugged() const;
  std::unique_ptr<hid::Connection> Open(hid::Status *why);

 private:
  friend class FakeConnection;
  struct Queue {
    std::deque<std::vector<uint8_t>> reports;
  };
  std::string path_;
  std::vector<uint8_t> descriptor_;
  std::vector<hid::DeviceInfo> collections_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::shared_ptr<Queue>> queues_;
  std::vector<std::vector<uint8_t>> outputs_;
  std::vector<std::vector<uint8_t>> features_;
  bool plugged_ = true;
  int openError_ = 0;
  int featureError_ = 0;
  bool writesStuck_ = false;
  bool readsFail_ = false;
  int opens_ = 0;
  int pendingReads_ = 0;
  bool writesHeld_ = false;
  int heldWrites_ = 0;
  bool drainReadsHeld_ = false;
  int heldDrainReads_ = 0;
};

class FakeBackend : public hid::Backend {
  Q_OBJECT
 public:
  using hid::Backend::Backend;
  ~FakeBackend() override;

  std::string name() const override { return "fake"; }
  std::vector<hid::DeviceInfo> enumerate() override;
  std::vector<uint8_t> reportDescriptor(const std::string &path, hid::Status *why) override;
  std::unique_ptr<hid::Connection> open(const std::string &path, hid::Status *why) override;

  // Adds a device (plugged in) without telling anyone; for the start state.
  void Add(const std::shared_ptr<FakeDevice> &device);
  // Plugs a device in / pulls it out and emits devicesChanged.
  void Plug(const std::shared_ptr<FakeDevice> &device);
  void Unplug(const std::shared_ptr<FakeDevice> &device);
  // Pulls one device out and plugs another in, then emits devicesChanged
  // once: a replug that a single look of the system sees as both.
  void Replace(const std::shared_ptr<FakeDevice> &gone, const std::shared_ptr<FakeDevice> &come);

  // Counts calls, for "read once at creation" checks.
  int DescriptorReads() const { return descriptorReads_; }
  int Enumerations() const { return enumerations_; }

 private:
  std::vector<std::shared_ptr<FakeDevice>> devices_;
  int descriptorReads_ = 0;
  int enumerations_ = 0;
};

}  // namespace fakehid

/*
 * Simulates HID devices in memory, so that a test can play the device while the code under test
 * uses ordinary connections. InjectInput puts a copy of a report on the queue of each open
 * connection, and readInput takes it off its own queue; writes travel the other way and are
 * appended to the device's records. The device's changing state is guarded by one mutex, and one
 * condition variable announces the changes that somebody may wait for. FakeBackend keeps the list
 * of devices, finds them by path and emits devicesChanged once the list is up to date.
 */
#include "fake_backend.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fakehid {

// Report size and count are global items, so the one "8 bits x 8" line serves input, output and
// feature alike. The logical maximum takes the two-byte form because the value is signed: a single
// 0xFF byte would mean -1.
std::vector<uint8_t> BridgeDescriptor() {
  return {0x06, 0x80, 0xFF,              // Usage Page (0xFF80)
          0x09, 0x01,                    // Usage (1)
          0xA1, 0x01,                    // Collection (Application)
          0x15, 0x00, 0x26, 0xFF, 0x00,  // Logical 0..255
          0x75, 0x08, 0x95, 0x08,        // 8 bits x 8
          0x09, 0x02, 0x81, 0x02,        // Usage (2), Input (Data, Var)
          0x09, 0x03, 0x91, 0x02,        // Usage (3), Output (Data, Var)
          0x09, 0x01, 0xB1, 0x02,        // Usage (1), Feature (Data, Var)
          0xC0};
}

// One open handle on a FakeDevice. It shares ownership of the device and of its own queue, which
// the device also lists in queues_ so that InjectInput can reach it.
class FakeConnection : public hid::Connection {
 public:
  FakeConnection(std::shared_ptr<FakeDevice> device, std::shared_ptr<FakeDevice::Queue> queue)
      : device_(std::move(device)), queue_(std::move(queue)) {}

  // Taking the queue off the list stops further reports and lowers OpenConnections; the notify
  // wakes WaitForOpenConnections. The lock is released at the end of the body, before device_ is
  // destroyed, so a device that dies with its last connection does not take a locked mutex with
  // it.
  ~FakeConnection() override {
    std::lock_guard lock(device_->mutex_);
    auto &qs = device_->queues_;
    qs.erase(std::remove(qs.begin(), qs.end(), queue_), qs.end());
    device_->changed_.notify_all();
  }

  int readInput(uint8_t *buf, size_t len, int timeoutMs) override {
    std::unique_lock lock(device_->mutex_);
    // The hold ends on release, on unplug or after 10 s. The read then carries on with the queue
    // as it is by that time, so reports injected during the hold are returned too.
    if (timeoutMs == 0 && device_->drainReadsHeld_) {
      ++device_->heldDrainReads_;
      device_->changed_.notify_all();
      device_->changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return !device_->drainReadsHeld_ || !device_->plugged_; });
      --device_->heldDrainReads_;
    }
    // Only a read that may wait counts as pending: one that drains what is
    // there does not show that a report coming now would be read.
    const bool waits = timeoutMs > 0;
    if (waits) {
      // The count goes up and down under the mutex, so another thread sees it above zero only
      // while this read sleeps in wait_for with the mutex released.
      ++device_->pendingReads_;
      device_->changed_.notify_all();
    }
    const auto ready = [&] {
      return !device_->plugged_ || device_->readsFail_ || !queue_->reports.empty();
    };
    // A negative time-out is treated as 0 and returns at once; it does not mean waiting forever.
    device_->changed_.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)), ready);
    if (waits) --device_->pendingReads_;
    // The order of the checks sets the priority: unplugged first, then the scripted failure, then
    // queued reports. Reports still queued at an unplug are therefore not delivered. A result of 0
    // means that nothing arrived in time.
    if (!device_->plugged_) {
      error_ = hid::Status::Fail(ENODEV, "device disconnected");
      return -1;
    }
    if (device_->readsFail_) {
      error_ = hid::Status::Fail(EIO, "Input/output error");
      return -1;
    }
    if (queue_->reports.empty()) return 0;
    std::vector<uint8_t> r = std::move(queue_->reports.front());
    queue_->reports.pop_front();
    // A report longer than the buffer is cut to len and its rest is lost, as it has already left
    // the queue.
    const size_t n = std::min(len, r.size());
    std::memcpy(buf, r.data(), n);
    return static_cast<int>(n);
  }

  hid::Status writeOutput(const uint8_t *data, size_t len, int timeoutMs) override {
    std::unique_lock lock(device_->mutex_);
    // The hold ignores timeoutMs. Afterwards the write still passes the stuck and plugged checks
    // below, so an unplug during the hold makes it fail with ENODEV.
    if (device_->writesHeld_) {
      ++device_->heldWrites_;
      device_->changed_.notify_all();
      device_->changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return !device_->writesHeld_ || !device_->plugged_; });
      --device_->heldWrites_;
    }
    if (device_->writesStuck_) {
      device_->changed_.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                                 [&] { return !device_->writesStuck_ || !device_->plugged_; });
      // Only a write that is still stuck after the wait times out; one released within timeoutMs
      // goes on and is recorded.
      if (device_->writesStuck_)
        return error_ = hid::Status::Fail(ETIMEDOUT, "Connection timed out");
    }
    if (!device_->plugged_) return error_ = hid::Status::Fail(ENODEV, "No such device");
    device_->outputs_.emplace_back(data, data + len);
    device_->changed_.notify_all();
    return hid::Status::Ok();
  }

  hid::Status sendFeature(const uint8_t *data, size_t len) override {
    std::lock_guard lock(device_->mutex_);
    if (!device_->plugged_) return error_ = hid::Status::Fail(ENODEV, "No such device");
    if (device_->featureError_ != 0)
      return error_ =
                 hid::Status::Fail(device_->featureError_, std::strerror(device_->featureError_));
    device_->features_.emplace_back(data, data + len);
    device_->changed_.notify_all();
    return hid::Status::Ok();
  }

  // Successful calls do not reset error_, so the value tells something only right after a call
  // that failed.
  hid::Status lastError() const override { return error_; }

 private:
  std::shared_ptr<FakeDevice> device_;
  std::shared_ptr<FakeDevice::Queue> queue_;
  hid::Status error_;
};

FakeDevice::FakeDevice(std::string path, std::vector<uint8_t> descriptor,
                       std::vector<hid::DeviceInfo> collections)
    : path_(std::move(path)),
      descriptor_(std::move(descriptor)),
      collections_(std::move(collections)) {
  // The backend looks devices up by path, so every listed collection must carry the path of its
  // device.
  for (hid::DeviceInfo &i : collections_) i.path = path_;
}

std::shared_ptr<FakeDevice> FakeDevice::Bridge(std::string path, uint16_t vendorId,
                                               uint16_t productId, std::string product) {
  hid::DeviceInfo info;
  info.vendorId = vendorId;
  info.productId = productId;
  info.releaseNumber = 0x0100;
  info.usagePage = 0xFF80;
  info.usage = 0x0001;
  info.manufacturer = "Halvoric Test";
  info.product = std::move(product);
  info.serialNumber = "FAKE0001";
  info.interfaceNumber = 0;
  return std::make_shared<FakeDevice>(std::move(path), BridgeDescriptor(),
                                      std::vector<hid::DeviceInfo>{info});
}

// The limit counts per connection: with 64 reports waiting, the next is dropped for that slow
// reader while the others still get it. With no connection open the report is lost.
void FakeDevice::InjectInput(const std::vector<uint8_t> &raw) {
  std::lock_guard lock(mutex_);
  for (const auto &q : queues_)
    if (q->reports.size() < 64) q->reports.push_back(raw);
  changed_.notify_all();
}

std::vector<std::vector<uint8_t>> FakeDevice::Outputs() const {
  std::lock_guard lock(mutex_);
  return outputs_;
}

std::vector<std::vector<uint8_t>> FakeDevice::Features() const {
  std::lock_guard lock(mutex_);
  return features_;
}

// Counts all outputs since the device was made, as the record is not cleared. After three reports,
// waiting for the next one takes n = 4.
bool FakeDevice::WaitForOutputs(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return outputs_.size() >= n; });
}

// Affects later calls of Open only; connections already open keep working. No thread waits on this
// value, so no notify is needed.
void FakeDevice::SetOpenError(int error) {
  std::lock_guard lock(mutex_);
  openError_ = error;
}

void FakeDevice::SetFeatureError(int error) {
  std::lock_guard lock(mutex_);
  featureError_ = error;
}

void FakeDevice::SetWritesStuck(bool stuck) {
  std::lock_guard lock(mutex_);
  writesStuck_ = stuck;
  changed_.notify_all();
}

void FakeDevice::SetReadsFail(bool fail) {
  std::lock_guard lock(mutex_);
  readsFail_ = fail;
  changed_.notify_all();
}

int FakeDevice::OpenConnections() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(queues_.size());
}

int FakeDevice::OpensSoFar() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

// Waits for exactly n, so 0 waits until every connection is closed.
bool FakeDevice::WaitForOpenConnections(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return static_cast<int>(queues_.size()) == n; });
}

void FakeDevice::SetWritesHeld(bool held) {
  std::lock_guard lock(mutex_);
  writesHeld_ = held;
  changed_.notify_all();
}

// Call this after SetWritesHeld(true) and after starting the write on another thread; once it
// returns true, the write is known to be blocked and not yet recorded.
bool FakeDevice::WaitForHeldWrite(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return heldWrites_ > 0; });
}

void FakeDevice::SetDrainReadsHeld(bool held) {
  std::lock_guard lock(mutex_);
  drainReadsHeld_ = held;
  changed_.notify_all();
}

bool FakeDevice::WaitForHeldDrainRead(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return heldDrainReads_ > 0; });
}

int FakeDevice::PendingReads() const {
  std::lock_guard lock(mutex_);
  return pendingReads_;
}

bool FakeDevice::WaitForPendingRead(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return pendingReads_ > 0; });
}

// The notify ends waits in reads and writes at once instead of at their time-outs. The flag
// belongs to the device, so connections kept open across a replug work again.
void FakeDevice::SetPlugged(bool plugged) {
  std::lock_guard lock(mutex_);
  plugged_ = plugged;
  changed_.notify_all();
}

bool FakeDevice::plugged() const {
  std::lock_guard lock(mutex_);
  return plugged_;
}

// Each connection starts with an empty queue and sees only reports injected after it was opened.
// Refused opens do not count in OpensSoFar. The device must be owned by a shared_ptr, as Bridge
// arranges, because shared_from_this throws otherwise.
std::unique_ptr<hid::Connection> FakeDevice::Open(hid::Status *why) {
  std::shared_ptr<Queue> q;
  {
    std::lock_guard lock(mutex_);
    if (!plugged_) {
      *why = hid::Status::Fail(ENOENT, "No such file or directory");
      return nullptr;
    }
    if (openError_ != 0) {
      *why = hid::Status::Fail(openError_, std::strerror(openError_));
      return nullptr;
    }
    q = std::make_shared<Queue>();
    queues_.push_back(q);
    ++opens_;
  }
  *why = hid::Status::Ok();
  // The connection keeps the device alive: it may outlive the backend.
  return std::make_unique<FakeConnection>(shared_from_this(), std::move(q));
}

FakeBackend::~FakeBackend() = default;

std::vector<hid::DeviceInfo> FakeBackend::enumerate() {
  ++enumerations_;
  std::vector<hid::DeviceInfo> out;
  for (const auto &d : devices_)
    if (d->plugged()) out.insert(out.end(), d->collections().begin(), d->collections().end());
  return out;
}

// Writes why only on failure, and counts failed lookups as well.
std::vector<uint8_t> FakeBackend::reportDescriptor(const std::string &path, hid::Status *why) {
  ++descriptorReads_;
  for (const auto &d : devices_)
    if (d->path() == path && d->plugged()) return d->descriptor();
  *why = hid::Status::Fail(ENOENT, "No such file or directory");
  return {};
}

// The plugged check is left to Open, which makes it under the same lock that registers the queue,
// so no unplug can come in between.
std::unique_ptr<hid::Connection> FakeBackend::open(const std::string &path, hid::Status *why) {
  for (const auto &d : devices_)
    if (d->path() == path) return d->Open(why);
  *why = hid::Status::Fail(ENOENT, "No such file or directory");
  return nullptr;
}

void FakeBackend::Add(const std::shared_ptr<FakeDevice> &device) {
  device->SetPlugged(true);
  // Adding a known device again just plugs it in, without a second entry that enumerate would list
  // twice.
  if (std::find(devices_.begin(), devices_.end(), device) == devices_.end())
    devices_.push_back(device);
}

void FakeBackend::Plug(const std::shared_ptr<FakeDevice> &device) {
  Add(device);
  emit devicesChanged();
}

void FakeBackend::Unplug(const std::shared_ptr<FakeDevice> &device) {
  // The device is marked unplugged and removed before the signal, so a slot that calls enumerate
  // at once no longer finds it.
  device->SetPlugged(false);
  devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
  emit devicesChanged();
}

void FakeBackend::Replace(const std::shared_ptr<FakeDevice> &gone,
                          const std::shared_ptr<FakeDevice> &come) {
  gone->SetPlugged(false);
  // The old device leaves the list before the new one joins, so both may use the same path and
  // open then finds the new one.
  devices_.erase(std::remove(devices_.begin(), devices_.end(), gone), devices_.end());
  Add(come);
  emit devicesChanged();
}

}  // namespace fakehid

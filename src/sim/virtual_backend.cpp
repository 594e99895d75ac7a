/*
 * Presents one BridgeModel as a hid backend with a single device. Create builds the serial line,
 * the model and a BackendShared block, which the backend and its connections own jointly. Input
 * runs from the model through Deliver into one queue per connection, where readInput waits for it;
 * output and feature reports go from a connection straight to the model. The mutex mu guards the
 * plug state, the generation and the queues. Calls into the model are made with mu released,
 * because the model calls back into Deliver, which takes mu.
 */
#include "sim/virtual_backend.h"

#include <QMetaObject>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace sim {
namespace detail {

// Lives inside its VirtualConnection. BackendShared holds only a raw pointer to it, added and
// removed under mu by the connection's constructor and destructor.
struct ConnectionQueue {
  struct Report {
    std::array<uint8_t, kReportBytes> bytes;
    BridgeModel::Clock::time_point frame;  // the USB frame that carried it
  };
  uint64_t generation = 0;
  std::deque<Report> reports;
};

// State shared by the backend and its connections; a connection may outlive
// the backend and then fails cleanly.
struct BackendShared {
  std::mutex mu;
  std::condition_variable cv;
  bool plugged = true;
  bool closed = false;  // the backend is gone
  // Raised by Unplug and left alone by PlugIn, so a replug does not revive old connections: one
  // opened at generation 0 sees 1 after the unplug, and still 1 after the replug.
  uint64_t generation = 0;
  size_t capacity = 64;
  // The path, the serial number and the capacity are written only in Create, before the model
  // starts, so the first two are read without mu.
  std::string path = kVirtualDevicePath;
  std::string serialNumber = kSerialNumber;
  std::vector<ConnectionQueue *> queues;
  // Last, so that it is destroyed first: its clock thread, which calls the
  // sink below, has ended before the queues go.
  std::unique_ptr<BridgeModel> model;

  // The model's input sink: a copy into every connection that has room.
  // Readers are woken by Flush, once per pass of the model's clock.
  bool Deliver(std::span<const uint8_t> report) {
    const auto frame = model->OfferedFrame();
    std::lock_guard lk(mu);
    if (closed || !plugged) return false;
    bool taken = false;
    for (ConnectionQueue *q : queues) {
      // A connection from before an unplug stays registered until it is destroyed; the generation
      // test keeps new reports out of its queue.
      if (q->generation != generation || q->reports.size() >= capacity) continue;
      auto &slot = q->reports.emplace_back();
      // A short report is padded with zeros to kReportBytes; a longer one is cut there.
      slot.bytes.fill(0);
      std::copy_n(report.begin(), std::min(report.size(), slot.bytes.size()), slot.bytes.begin());
      slot.frame = frame;
      taken = true;
    }
    return taken;
  }

  // Needs no lock: Deliver changed the queues under mu, and woken readers test their condition
  // again under it.
  void Flush() { cv.notify_all(); }
};

}  // namespace detail

namespace {

constexpr char kGone[] = "virtual bridge: device disconnected";

class VirtualConnection : public hid::Connection {
 public:
  explicit VirtualConnection(std::shared_ptr<detail::BackendShared> shared)
      : shared_(std::move(shared)) {
    std::lock_guard lk(shared_->mu);
    queue_.generation = shared_->generation;
    shared_->queues.push_back(&queue_);
  }

  ~VirtualConnection() override {
    // Taking mu waits out a Deliver in progress, which could otherwise write into a queue that is
    // being destroyed.
    std::lock_guard lk(shared_->mu);
    auto &qs = shared_->queues;
    qs.erase(std::remove(qs.begin(), qs.end(), &queue_), qs.end());
  }

  int readInput(uint8_t *buf, size_t len, int timeoutMs) override {
    std::unique_lock lk(shared_->mu);
    auto ready = [&] { return Gone() || !queue_.reports.empty(); };
    // A negative timeout waits without limit, a positive one for at most that long, and zero only
    // looks at the queue.
    if (timeoutMs < 0) {
      shared_->cv.wait(lk, ready);
    } else if (timeoutMs > 0) {
      shared_->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), ready);
    }
    // Tested before the queue, so reports still queued at an unplug are dropped and the reader
    // gets -1 at once.
    if (Gone()) {
      error_ = hid::Status::Fail(ENODEV, kGone);
      return -1;
    }
    if (queue_.reports.empty()) return 0;
    // Must be read before the pop. Only a full queue can have made Deliver pass this connection
    // over, so only then is the model told of new room: with a capacity of 63, going from 63 to 62
    // notifies, going from 62 to 61 does not.
    const bool wasFull = queue_.reports.size() >= shared_->capacity;
    const auto report = queue_.reports.front();
    queue_.reports.pop_front();
    lk.unlock();
    if (wasFull) shared_->model->NotifyHostReady();
    lastFrame_ = report.frame;
    // The report has already left the queue, so bytes beyond len are lost, not kept for the next
    // read.
    const size_t n = std::min(len, report.bytes.size());
    if (n > 0) std::memcpy(buf, report.bytes.data(), n);
    return static_cast<int>(n);
  }

  // Gives the USB frame of the last report that readInput returned, not the moment of the read;
  // before the first report it is the clock's epoch.
  bool lastInputTime(std::chrono::steady_clock::time_point *when) const override {
    *when = lastFrame_;
    return true;
  }

  // Offers the report until the model accepts or refuses it, sleeping between tries while the
  // model is busy.
  hid::Status writeOutput(const uint8_t *data, size_t len, int timeoutMs) override {
    if (IsGone()) return Fail(ENODEV, kGone);
    if (data == nullptr || len == 0) return Fail(EINVAL, "virtual bridge: empty output report");
    // One deadline covers the whole call, so repeated Busy answers do not extend the timeout.
    const auto deadline = timeoutMs < 0
                              ? BridgeModel::Clock::time_point::max()
                              : BridgeModel::Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The count follows the report ID; a report of one byte has no count and is taken as 0.
    const size_t count = len > 1 ? data[1] : 0;
    BridgeModel &model = *shared_->model;
    for (;;) {
      switch (model.OnOutputReport({data, len})) {
        case OutputResult::Accepted:
          return error_ = hid::Status::Ok();
        case OutputResult::Refused:
          // The device may have been unplugged since the first check; the caller then gets ENODEV
          // and not a complaint about the report.
          if (IsGone()) return Fail(ENODEV, kGone);
          return Refused(len);
        case OutputResult::Busy:
          break;
      }
      // The count byte can say up to 255, so the room waited for is capped at what one report can
      // carry.
      if (!model.WaitOutputReady(deadline, std::min(count, kDataBytesPerReport))) {
        // A false result alone does not mean a timeout: loss of the device is tested first, then
        // the deadline, and otherwise the report is offered again.
        if (IsGone() || !model.Powered()) return Fail(ENODEV, kGone);
        if (BridgeModel::Clock::now() >= deadline) {
          return Fail(ETIMEDOUT, "virtual bridge: output report not taken within " +
                                     std::to_string(timeoutMs) +
                                     " ms (its transmit buffer is full)");
        }
      }
    }
  }

  // The whole batch goes to the model at once: it takes the reports one per
  // frame and this thread looks again every 8 ms, not once per report.
  hid::Status writeOutputs(const hid::OutputBatch &batch, size_t *written) override {
    *written = 0;
    if (IsGone()) return Fail(ENODEV, kGone);
    if (batch.data == nullptr || batch.len == 0)
      return Fail(EINVAL, "virtual bridge: empty output report");
    if (batch.count == 0) return error_ = hid::Status::Ok();
    BridgeModel &model = *shared_->model;
    // A negative timeout becomes a wait of 24 hours here, where writeOutput uses the largest time
    // point.
    const auto wait = batch.timeoutMs < 0 ? std::chrono::milliseconds(std::chrono::hours(24))
                                          : std::chrono::milliseconds(batch.timeoutMs);
    BridgeModel::OutputBatch b;
    // The reports lie end to end, each batch.len bytes long: 3 reports of 65 bytes make 195.
    b.reports = {batch.data, batch.len * batch.count};
    b.length = batch.len;
    b.wait = wait;
    b.handedOver = batch.handedOver;
    b.cancel = batch.cancel;
    OutputResult failure = OutputResult::Accepted;
    *written = model.OnOutputReports(b, &failure);
    // A batch that stops early with failure still Accepted also returns Ok, so the caller must
    // compare *written with batch.count.
    if (*written == batch.count || failure == OutputResult::Accepted)
      return error_ = hid::Status::Ok();
    if (IsGone() || !model.Powered()) return Fail(ENODEV, kGone);
    if (failure == OutputResult::Refused) return Refused(batch.len);
    return Fail(ETIMEDOUT, "virtual bridge: output report not taken within " +
                               std::to_string(batch.timeoutMs) +
                               " ms (its transmit buffer is full)");
  }

  // The bridge answers no get-report request (as over uhid).
  hid::Status getFeature(uint8_t *, size_t, size_t *got) override {
    *got = 0;
    if (IsGone()) return Fail(ENODEV, kGone);
    return Fail(EIO, "virtual bridge: the bridge answers no get-feature request");
  }

  hid::Status sendFeature(const uint8_t *data, size_t len) override {
    if (IsGone()) return Fail(ENODEV, kGone);
    if (data == nullptr || len == 0) return Fail(EINVAL, "virtual bridge: empty feature report");
    if (shared_->model->OnSetFeature({data, len})) return error_ = hid::Status::Ok();
    // Asked again because an unplug during the call can also make the model refuse.
    if (IsGone()) return Fail(ENODEV, kGone);
    std::string what =
        "virtual bridge refused the feature report (" + std::to_string(len) + " bytes";
    if (len >= 2) what += ", command " + std::to_string(data[1]);
    return Fail(EPIPE, what + ")");
  }

  hid::Status lastError() const override { return error_; }

 private:
  bool Gone() const {  // mu held
    return shared_->closed || !shared_->plugged || queue_.generation != shared_->generation;
  }
  // Takes mu, which is not recursive, so code that already holds it must call Gone instead. The
  // answer can be out of date on return, which is why writers ask again after a failure.
  bool IsGone() const {
    std::lock_guard lk(shared_->mu);
    return Gone();
  }
  hid::Status Refused(size_t len) {
    return Fail(EINVAL, "virtual bridge: output report of " + std::to_string(len) +
                            " bytes refused (it takes report ID 0, a count and at most " +
                            std::to_string(kDataBytesPerReport) + " data bytes)");
  }
  // Stores the failure for lastError as well as returning it; readInput has no Status to return
  // and sets error_ itself.
  hid::Status Fail(int err, std::string message) {
    return error_ = hid::Status::Fail(err, std::move(message));
  }

  std::shared_ptr<detail::BackendShared> shared_;
  detail::ConnectionQueue queue_;
  hid::Status error_;
  BridgeModel::Clock::time_point lastFrame_{};
};

}  // namespace

std::unique_ptr<VirtualBridgeBackend> VirtualBridgeBackend::Create(std::string *error,
                                                                   const Options &options,
                                                                   QObject *parent) {
  std::string why;
  std::unique_ptr<SerialLine> line = options.ttyPath.empty()
                                         ? SerialLine::CreatePty(&why)
                                         : SerialLine::OpenTty(options.ttyPath, &why);
  if (!line) {
    if (error) *error = "virtual bridge: " + why;
    return nullptr;
  }
  auto shared = std::make_shared<detail::BackendShared>();
  // With a capacity of 0 every queue would count as full and no report could be delivered.
  shared->capacity = std::max<size_t>(1, options.inputQueueReports);
  if (!options.devicePath.empty()) shared->path = options.devicePath;
  if (!options.serialNumber.empty()) shared->serialNumber = options.serialNumber;
  shared->model = std::make_unique<BridgeModel>(std::move(line));
  // The callbacks hold a raw pointer because the block owns the model: a shared_ptr here would
  // form a cycle and keep both alive for good. They are set before Start, which lets the model
  // begin to deliver.
  shared->model->SetInputSink(
      [s = shared.get()](std::span<const uint8_t> report) { return s->Deliver(report); },
      [s = shared.get()] { s->Flush(); });
  if (!shared->model->Start(&why)) {
    if (error) *error = why;
    return nullptr;
  }
  return std::make_unique<VirtualBridgeBackend>(Key{}, std::move(shared), parent);
}

// Public so that make_unique can call it, yet Key is private, so outside code cannot name one and
// has to go through Create.
VirtualBridgeBackend::VirtualBridgeBackend(Key, std::shared_ptr<detail::BackendShared> shared,
                                           QObject *parent)
    : hid::Backend(parent), shared_(std::move(shared)) {}

VirtualBridgeBackend::~VirtualBridgeBackend() {
  {
    std::lock_guard lk(shared_->mu);
    shared_->closed = true;
  }
  // Readers wake, see closed and return -1. Stop follows with mu released, since the clock thread
  // may be in Deliver waiting for it. The stopped model stays in memory while a connection still
  // holds the block.
  shared_->cv.notify_all();
  shared_->model->Stop();
}

std::vector<hid::DeviceInfo> VirtualBridgeBackend::enumerate() {
  if (!PluggedIn()) return {};
  hid::DeviceInfo info;
  info.path = shared_->path;
  info.vendorId = kVendorId;
  info.productId = kProductId;
  info.releaseNumber = kReleaseNumber;
  info.usagePage = kUsagePage;
  info.usage = kUsage;
  info.manufacturer = kManufacturer;
  info.product = kProduct;
  info.serialNumber = shared_->serialNumber;
  info.interfaceNumber = 0;
  return {info};
}

std::vector<uint8_t> VirtualBridgeBackend::reportDescriptor(const std::string &path,
                                                            hid::Status *why) {
  // A wrong path and an unplugged device give the same ENOENT; why may be null.
  if (path != shared_->path || !PluggedIn()) {
    if (why) *why = hid::Status::Fail(ENOENT, "no virtual device at " + path);
    return {};
  }
  const auto d = ReportDescriptor();
  return {d.begin(), d.end()};
}

std::unique_ptr<hid::Connection> VirtualBridgeBackend::open(const std::string &path,
                                                            hid::Status *why) {
  if (path != shared_->path || !PluggedIn()) {
    if (why) *why = hid::Status::Fail(ENOENT, "no virtual device at " + path);
    return nullptr;
  }
  auto connection = std::make_unique<VirtualConnection>(shared_);
  // A new queue has room: reports the bridge held back can go now.
  shared_->model->NotifyHostReady();
  return connection;
}

void VirtualBridgeBackend::Unplug() {
  {
    std::lock_guard lk(shared_->mu);
    if (!shared_->plugged) return;
    shared_->plugged = false;
    ++shared_->generation;
  }
  shared_->cv.notify_all();
  // plugged is already false here, so a write that fails through the power-off finds IsGone true
  // and reports ENODEV.
  shared_->model->PowerOff();
  NotifyChanged();
}

// Does nothing when already plugged in. Connections from before the unplug stay dead, so callers
// must open the device again.
void VirtualBridgeBackend::PlugIn() {
  {
    std::lock_guard lk(shared_->mu);
    if (shared_->plugged) return;
    shared_->plugged = true;
  }
  shared_->model->PowerOn();
  NotifyChanged();
}

bool VirtualBridgeBackend::PluggedIn() const {
  std::lock_guard lk(shared_->mu);
  return shared_->plugged;
}

BridgeModel &VirtualBridgeBackend::Model() { return *shared_->model; }

std::string VirtualBridgeBackend::PcPortPath() const { return shared_->model->PcPortPath(); }

const std::string &VirtualBridgeBackend::DevicePath() const { return shared_->path; }

const std::string &VirtualBridgeBackend::SerialNumber() const { return shared_->serialNumber; }

// Also counts connections that an unplug has ended, until their owners destroy them.
size_t VirtualBridgeBackend::OpenConnections() const {
  std::lock_guard lk(shared_->mu);
  return shared_->queues.size();
}

void VirtualBridgeBackend::NotifyChanged() {
  // With this object as context, Qt drops the queued call if the backend is destroyed before it
  // runs.
  QMetaObject::invokeMethod(
      this, [this] { emit devicesChanged(); }, Qt::QueuedConnection);
}

}  // namespace sim

#include "sim/uhid/vbridge.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>

namespace sim::uhid {

using namespace std::chrono_literals;

Identity BridgeIdentity() {
  Identity id;
  id.name = kProduct;
  id.phys = "halvoric-vbridge";
  id.uniq = kSerialNumber;
  id.bus = BUS_USB;
  id.vendor = kVendorId;
  id.product = kProductId;
  id.version = kReleaseNumber;
  auto d = ReportDescriptor();
  id.descriptor.assign(d.begin(), d.end());
  return id;
}

// Runs on the event thread: hands the kernel's requests to the model without
// blocking, so that uhid's event queue never fills.
class VirtualBridgeDevice::EventHandler : public Handler {
 public:
  explicit EventHandler(VirtualBridgeDevice &owner) : owner_(owner) {}

  // Only queues the report: the model is called on the feeder thread, so this
  // thread never waits for the model's lock (whose holder may not get the CPU).
  void Output(const uint8_t *data, size_t len) override {
    if (owner_.tap_) owner_.tap_->OutputReport({data, len}, 0);
    std::vector<uint8_t> report(data, data + len);
    {
      std::lock_guard lock(owner_.outMu_);
      owner_.outputs_.push_back(std::move(report));
    }
    owner_.outputCv_.notify_one();
  }

  // A USB host polls the interrupt IN endpoint only while someone has the
  // device open; until then the bridge keeps its bytes (and its buffer limit
  // applies), as it does on a real bus.
  void OpenChanged(bool open) override {
    owner_.hostOpen_ = open;
    if (open) owner_.model_->NotifyHostReady();
  }

  int SetFeature(uint8_t, const uint8_t *data, size_t len) override {
    const int result = owner_.model_->OnSetFeature({data, len}) ? 0 : EPIPE;
    if (result != 0) ++owner_.featuresRefused_;  // EPIPE: a stalled control transfer
    if (owner_.tap_) owner_.tap_->FeatureReport({data, len}, result);
    return result;
  }

 private:
  VirtualBridgeDevice &owner_;
};

std::unique_ptr<VirtualBridgeDevice> VirtualBridgeDevice::Create(
    const VirtualBridgeOptions &options, std::string *error) {
  std::string dummy;
  std::string &err = error ? *error : dummy;
  std::unique_ptr<SerialLine> line = options.uartPath.empty()
                                         ? SerialLine::CreatePty(&err)
                                         : SerialLine::OpenTty(options.uartPath, &err);
  if (!line) return nullptr;

  auto self = std::make_unique<VirtualBridgeDevice>(Key{});
  self->tap_ = options.tap;
  self->model_ = std::make_unique<BridgeModel>(std::move(line));
  self->handler_ = std::make_unique<EventHandler>(*self);
  Error uerr;
  self->device_ = UhidDevice::Create(BridgeIdentity(), &uerr, options.uhidNode);
  if (!self->device_) {
    err = uerr.message;
    return nullptr;
  }
  VirtualBridgeDevice *raw = self.get();
  self->model_->SetInputSink([raw](std::span<const uint8_t> r) { return raw->OnInput(r); });
  if (!self->model_->Start(&err)) return nullptr;
  self->events_ = std::thread([raw] { raw->EventLoop(); });
  self->feeder_ = std::thread([raw] { raw->FeedLoop(); });
  err.clear();
  return self;
}

VirtualBridgeDevice::VirtualBridgeDevice(Key) {}

VirtualBridgeDevice::~VirtualBridgeDevice() {
  {
    std::lock_guard lock(outMu_);
    stop_ = true;
  }
  outputCv_.notify_all();
  if (events_.joinable()) events_.join();
  if (feeder_.joinable()) feeder_.join();
  // The model's clock thread uses the device through the sink: stop it first.
  if (model_) model_->Stop();
  device_.reset();
}

bool VirtualBridgeDevice::OnInput(std::span<const uint8_t> report) {
  if (!device_->PluggedIn() || !hostOpen_) return false;  // kept until the host polls again
  Error e = device_->SendInput(report.data(), report.size());
  if (e) {
    ++inputErrors_;
    return e.code != ENODEV;  // unplugged meanwhile: keep it; otherwise it is lost
  }
  ++inputsSent_;
  if (tap_) {
    // The kernel gets the report without an ID byte (the bridge has none).
    std::vector<uint8_t> withId(report.size() + 1, 0);
    std::copy(report.begin(), report.end(), withId.begin() + 1);
    tap_->InputReport(withId);
  }
  return true;
}

void VirtualBridgeDevice::EventLoop() {
  // uhid keeps at most 32 events for us and silently drops output reports
  // beyond that while the host's write() still succeeds, so this thread must
  // run as soon as an event is queued: real-time priority where the system
  // allows it (root, as /dev/uhid needs anyway); best effort otherwise.
  sched_param sp{};
  sp.sched_priority = 1;
  realtimeEvents_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
  while (!stop_) {
    Error e;
    if (device_->Dispatch(*handler_, 50, &e) < 0) {
      std::lock_guard lock(outMu_);
      eventError_ = e.message;
      return;
    }
  }
}

void VirtualBridgeDevice::FeedLoop() {
  std::unique_lock lock(outMu_);
  bool waited = false;  // the front report already found the model busy
  while (!stop_) {
    if (outputs_.empty()) {
      outputCv_.wait(lock, [this] { return stop_ || !outputs_.empty(); });
      continue;
    }
    std::vector<uint8_t> report = outputs_.front();
    const uint64_t epoch = outputEpoch_;
    lock.unlock();
    OutputResult r = model_->OnOutputReport(report);
    if (r == OutputResult::Busy) {
      if (!waited) ++outputsQueued_;
      waited = true;
      size_t bytes = report.size() >= 2 ? std::min<size_t>(report[1], kDataBytesPerReport)
                                        : kDataBytesPerReport;
      model_->WaitOutputReady(BridgeModel::Clock::now() + 20ms, bytes);
      lock.lock();
      continue;
    }
    if (r == OutputResult::Refused) ++outputsRefused_;
    waited = false;
    lock.lock();
    // An unplug meanwhile has emptied the queue (and may have refilled it since).
    if (epoch == outputEpoch_) outputs_.pop_front();
  }
}

bool VirtualBridgeDevice::Unplug(std::string *error) {
  model_->PowerOff();
  hostOpen_ = false;  // a new device starts closed
  {
    std::lock_guard lock(outMu_);
    outputs_.clear();  // the bridge lost power with them
    ++outputEpoch_;
  }
  if (Error e = device_->Unplug()) {
    if (error) *error = e.message;
    return false;
  }
  return true;
}

bool VirtualBridgeDevice::PlugIn(std::string *error) {
  if (Error e = device_->PlugIn()) {
    if (error) *error = e.message;
    return false;
  }
  model_->PowerOn();
  model_->NotifyHostReady();
  return true;
}

VirtualBridgeDevice::Stats VirtualBridgeDevice::Statistics() const {
  Stats s;
  s.outputsQueued = outputsQueued_;
  s.outputsRefused = outputsRefused_;
  s.featuresRefused = featuresRefused_;
  s.inputsSent = inputsSent_;
  s.inputErrors = inputErrors_;
  return s;
}

std::string VirtualBridgeDevice::EventError() const {
  std::lock_guard lock(outMu_);
  return eventError_;
}

}  // namespace sim::uhid

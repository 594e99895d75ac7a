#include "hid/jvhid.h"

// Placeholder bodies; the implementation follows.
namespace hid {
struct DeviceState {
  DeviceInfo info;
  THIDPCaps caps;
};
struct BackendSlot {};
}  // namespace hid

struct TJvHidDeviceController::Entry {
  HidDevicePtr device;
};

TJvHidDevice::TJvHidDevice(Token, std::unique_ptr<hid::DeviceState> state) : d_(std::move(state)) {}
TJvHidDevice::~TJvHidDevice() = default;
uint16_t TJvHidDevice::VendorID() const { return d_->info.vendorId; }
uint16_t TJvHidDevice::ProductID() const { return d_->info.productId; }
uint16_t TJvHidDevice::VersionNumber() const { return d_->info.releaseNumber; }
const std::string &TJvHidDevice::VendorName() const { return d_->info.manufacturer; }
const std::string &TJvHidDevice::ProductName() const { return d_->info.product; }
const std::string &TJvHidDevice::SerialNumber() const { return d_->info.serialNumber; }
const THIDPCaps &TJvHidDevice::Caps() const { return d_->caps; }
const std::string &TJvHidDevice::DevicePath() const { return d_->info.path; }
const hid::DeviceInfo &TJvHidDevice::Info() const { return d_->info; }
bool TJvHidDevice::UsesReportIds() const { return false; }
bool TJvHidDevice::GetValueCaps(THIDPReportType, THIDPValueCaps *, uint16_t &count) const {
  count = 0;
  return false;
}
bool TJvHidDevice::SetFeature(const uint8_t *, size_t) { return false; }
bool TJvHidDevice::SetNumInputBuffers(int) { return false; }
int TJvHidDevice::NumInputBuffers() const { return 0; }
bool TJvHidDevice::FlushQueue() { return false; }
THidReadResult TJvHidDevice::ReadBulk(uint8_t *, size_t, const std::atomic<bool> &) {
  return THidReadResult::NotStarted;
}
bool TJvHidDevice::WriteReport(const uint8_t *, size_t, std::chrono::milliseconds) { return false; }
bool TJvHidDevice::IsPluggedIn() const { return false; }
bool TJvHidDevice::IsCheckedOut() const { return false; }
std::string TJvHidDevice::LastError() const { return {}; }
bool TJvHidDevice::LastErrorIsPermission() const { return false; }
uint64_t TJvHidDevice::DroppedInputReports() const { return 0; }

TJvHidDeviceController::TJvHidDeviceController(QObject *parent) : QObject(parent) {}
TJvHidDeviceController::~TJvHidDeviceController() = default;
void TJvHidDeviceController::AddBackend(std::unique_ptr<hid::Backend>) {}
void TJvHidDeviceController::SetOnDeviceChange(std::function<void()> handler) {
  onDeviceChange_ = std::move(handler);
}
void TJvHidDeviceController::Enumerate() {}
bool TJvHidDeviceController::CheckOutByID(HidDevicePtr &device, uint16_t, uint16_t) {
  device.reset();
  return false;
}
void TJvHidDeviceController::CheckIn(HidDevicePtr &device) { device.reset(); }
int TJvHidDeviceController::Count() const { return static_cast<int>(entries_.size()); }
void TJvHidDeviceController::Refresh() {}
void TJvHidDeviceController::Scan(size_t, bool) {}
HidDevicePtr TJvHidDeviceController::MakeDevice(size_t, const hid::DeviceInfo &, int) { return {}; }

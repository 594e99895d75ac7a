/*
 * Lists, opens and watches hidraw devices: hidapi does the listing and the transfers, libudev
 * reports changes, and sysfs supplies report descriptors and device identities. A udev event goes
 * from the socket notifier to DrainMonitor, which notes arrivals and starts the settle timer; its
 * timeout runs Rescan, which compares the listing with knownNodes_ and emits devicesChanged. An
 * optional periodic timer leads to the same Rescan. open() reads the noted arrivals, under
 * arrivalsMutex_, to decide whether a refused permission is worth waiting for.
 */
#include "hid/hidraw/hidraw_backend.h"

#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <libudev.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

namespace hid {

// ---- plain helpers -----------------------------------------------------------

std::optional<std::string> HidrawNodeName(const std::string &devicePath) {
  static const std::string prefix = "/dev/hidraw";
  // Accepts the prefix followed by one to six decimal digits and nothing else: "/dev/hidraw3"
  // gives "hidraw3", while "/dev/hidraw" and "/dev/hidraw3/x" give nothing. The result has no
  // slash, so the sysfs paths built from it stay within the hidraw class directory.
  if (devicePath.size() <= prefix.size() || devicePath.compare(0, prefix.size(), prefix) != 0)
    return std::nullopt;
  for (size_t i = prefix.size(); i < devicePath.size(); ++i)
    if (devicePath[i] < '0' || devicePath[i] > '9') return std::nullopt;
  if (devicePath.size() - prefix.size() > 6) return std::nullopt;
  return devicePath.substr(5);  // "hidrawN"
}

std::optional<std::string> SysfsDescriptorPath(const std::string &devicePath,
                                               const std::string &sysRoot) {
  const std::optional<std::string> node = HidrawNodeName(devicePath);
  if (!node) return std::nullopt;
  return sysRoot + "/class/hidraw/" + *node + "/device/report_descriptor";
}

// Identifies the device behind a node by the last part of its sysfs link: a target ending in
// "/0003:1234:5678.0005" gives "0003:1234:5678.0005". Rescan needs this because a node name can be
// reused by another device. Empty when the path is not a hidraw node or the link cannot be read.
std::string HidrawInstance(const std::string &devicePath, const std::string &sysRoot) {
  const std::optional<std::string> node = HidrawNodeName(devicePath);
  if (!node) return {};
  const std::string link = sysRoot + "/class/hidraw/" + *node + "/device";
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  // readlink writes no terminating zero, so the length has to come from its return value.
  const std::string text(target, static_cast<size_t>(n));
  const size_t slash = text.find_last_of('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

std::string WideToUtf8(const wchar_t *text) {
  std::string out;
  if (text == nullptr) return out;
  for (; *text != L'\0'; ++text) {
    auto c = static_cast<uint32_t>(*text);
    // On Linux a wchar_t holds a whole code point, so there are no surrogate pairs to join. A lone
    // surrogate or a value out of range becomes the replacement character, which keeps the output
    // valid UTF-8.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // U+00E9, for example, becomes C3 A9: the upper bits (3) go into the lead byte and the lower
      // six (0x29) into the second.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// A repeated "add" renews the time, and "remove" forgets the node at once. Other actions change no
// entry but still clear out old ones; a call without a node name does nothing.
void ArrivalMemory::Note(const std::string &action, const std::string &devnode,
                         Clock::time_point now) {
  if (devnode.empty()) return;
  if (action == "add") {
    added_[devnode] = now;
  } else if (action == "remove") {
    added_.erase(devnode);
  }
  // Forget what is too old to matter.
  for (auto it = added_.begin(); it != added_.end();)
    it = now - it->second > window_ ? added_.erase(it) : ++it;
}

// Notes what is in now but not in before. Nodes that have vanished are not erased here; they drop
// out by age.
void ArrivalMemory::NoteListed(const std::set<std::string> &before,
                               const std::set<std::string> &now, Clock::time_point at) {
  for (const std::string &node : now)
    if (before.count(node) == 0) Note("add", node, at);
}

bool ArrivalMemory::RecentlyAdded(const std::string &devnode, Clock::time_point now) const {
  // The age is checked again because old entries are only cleared when Note runs, which may be
  // long ago.
  const auto it = added_.find(devnode);
  return it != added_.end() && now - it->second <= window_;
}

// ---- hidapi ------------------------------------------------------------------

namespace {

// hidapi 0.13 keeps one error string for the calls that have no device
// (hid_enumerate, hid_open_path): those calls are made under this mutex.
std::mutex &HidapiGlobalMutex() {
  static std::mutex m;
  return m;
}

void InitHidapiOnce() {
  static std::once_flag once;
  std::call_once(once, [] { hid_init(); });
}

// Owns the hidapi handle and closes it on destruction; a copy would close it a second time, hence
// the deleted copy operations. Transfers use the error string of their own device, so they do not
// take the global mutex.
class HidrawConnection : public Connection {
 public:
  HidrawConnection(hid_device *device, std::string path)
      : device_(device), path_(std::move(path)) {}
  ~HidrawConnection() override { hid_close(device_); }
  HidrawConnection(const HidrawConnection &) = delete;
  HidrawConnection &operator=(const HidrawConnection &) = delete;

  int readInput(uint8_t *buf, size_t len, int timeoutMs) override {
    const int n = hid_read_timeout(device_, buf, len, timeoutMs);
    // A negative count is an error, whereas 0 means that no report came in time and leaves the
    // stored error alone. errno is passed on at once, before hid_error can disturb it.
    if (n < 0) Remember(errno);
    return n;
  }

  Status writeOutput(const uint8_t *data, size_t len,
                     int /*timeoutMs: hidraw write() cannot be bounded*/) override {
    if (hid_write(device_, data, len) < 0) return Remember(errno);
    return Status::Ok();
  }

  Status sendFeature(const uint8_t *data, size_t len) override {
    if (hid_send_feature_report(device_, data, len) < 0) return Remember(errno);
    return Status::Ok();
  }

  Status getFeature(uint8_t *data, size_t len, size_t *got) override {
    const int n = hid_get_feature_report(device_, data, len);
    if (n < 0) return Remember(errno);
    *got = static_cast<size_t>(n);
    return Status::Ok();
  }

  Status lastError() const override { return error_; }

 private:
  // Keeps the failure for lastError() and returns it as well. A later success does not clear it,
  // so lastError() means the last failure, not the last call.
  Status Remember(int err) {
    std::string text = WideToUtf8(hid_error(device_));
    // hidapi may have no text, or "Success", even though the call failed; the system's text for
    // errno is used then.
    if (text.empty() || text == "Success") text = err != 0 ? std::strerror(err) : "unknown error";
    error_ = Status::Fail(err, text);
    return error_;
  }

  hid_device *device_;
  std::string path_;
  Status error_;
};

}  // namespace

// ---- the backend -------------------------------------------------------------

HidrawBackend::HidrawBackend(QObject *parent) : HidrawBackend(Options{}, parent) {}

HidrawBackend::HidrawBackend(Options options, QObject *parent)
    : Backend(parent), options_(std::move(options)) {
  InitHidapiOnce();
  settle_.setSingleShot(true);
  settle_.setInterval(options_.settleMs);
  connect(&settle_, &QTimer::timeout, this, &HidrawBackend::Rescan);
  // Filled before any event or timer can run Rescan, so devices already present at the start are
  // not taken for new arrivals.
  for (const DeviceInfo &i : enumerate()) knownNodes_[i.path] = i.instance;
  if (options_.monitor) StartMonitor();
  if (options_.rescanMs > 0) {
    rescan_.setInterval(options_.rescanMs);
    connect(&rescan_, &QTimer::timeout, this, &HidrawBackend::Rescan);
    rescan_.start();
  }
}

HidrawBackend::~HidrawBackend() {
  notifier_.reset();  // before the monitor whose descriptor it watches
  if (monitor_ != nullptr) udev_monitor_unref(monitor_);
  if (udev_ != nullptr) udev_unref(udev_);
}

// Each failing step leaves its reason in monitorState_ and returns without a notifier. The
// periodic rescan, if enabled, does not depend on it.
void HidrawBackend::StartMonitor() {
  udev_ = udev_new();
  if (udev_ == nullptr) {
    monitorState_ = std::string("no udev monitor: udev_new failed: ") + std::strerror(errno);
    return;
  }
  // Without a running udevd its "udev" source stays silent; the kernel's
  // own events still arrive.
  const bool udevd = ::access("/run/udev/control", F_OK) == 0;
  const char *source = udevd ? "udev" : "kernel";
  monitor_ = udev_monitor_new_from_netlink(udev_, source);
  if (monitor_ == nullptr) {
    monitorState_ = std::string("no udev monitor (") + source + "): " + std::strerror(errno);
    return;
  }
  // The filter goes in before receiving starts, so events of other subsystems do not queue up.
  if (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr) < 0 ||
      udev_monitor_enable_receiving(monitor_) < 0) {
    monitorState_ = std::string("no udev monitor (") + source + "): " + std::strerror(errno);
    udev_monitor_unref(monitor_);
    // Cleared so that the destructor does not release the monitor a second time.
    monitor_ = nullptr;
    return;
  }
  const int fd = udev_monitor_get_fd(monitor_);
  notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &HidrawBackend::DrainMonitor);
  monitorState_ = source;
}

void HidrawBackend::DrainMonitor() {
  bool any = false;
  // One activation can stand for several queued events, so the queue is read until it is empty.
  // The action and node strings belong to d, which is why it is released only after Note has used
  // them.
  while (udev_device *d = udev_monitor_receive_device(monitor_)) {
    const char *action = udev_device_get_action(d);
    const char *node = udev_device_get_devnode(d);
    {
      std::lock_guard lock(arrivalsMutex_);
      arrivals_.Note(action ? action : "", node ? node : "", ArrivalMemory::Clock::now());
    }
    udev_device_unref(d);
    any = true;
  }
  if (any) settle_.start();  // (re)starts: a burst gives one rescan
}

void HidrawBackend::Rescan() {
  std::map<std::string, std::string> now;
  // hidapi may list a node several times, once for each top-level collection; the map folds these
  // into one entry per path.
  for (const DeviceInfo &i : enumerate()) now[i.path] = i.instance;
  // Nodes not listed at the last look, or listed with another device behind
  // them, count as just added (their permissions may not be set yet).
  std::set<std::string> before, listed;
  for (const auto &[path, instance] : now) {
    listed.insert(path);
    const auto it = knownNodes_.find(path);
    // Path and instance must both match. If hidraw3 had an instance ending in .0005 and now has
    // one ending in .0006, it stays out of before, and NoteListed counts it as an arrival.
    if (it != knownNodes_.end() && it->second == instance) before.insert(path);
  }
  {
    std::lock_guard lock(arrivalsMutex_);
    arrivals_.NoteListed(before, listed, ArrivalMemory::Clock::now());
  }
  knownNodes_ = std::move(now);
  // Always: between two looks a device may have gone and come back, and
  // the controller lists the system itself, perhaps at a moment when this
  // look and its own differ. It tells a change from none.
  emit devicesChanged();
}

std::vector<DeviceInfo> HidrawBackend::enumerate() {
  std::vector<DeviceInfo> out;
  // Held until the list is freed, since hid_enumerate shares hidapi's global error string with the
  // opening of devices. A null list gives an empty result.
  std::lock_guard lock(HidapiGlobalMutex());
  hid_device_info *list = hid_enumerate(0, 0);
  for (hid_device_info *i = list; i != nullptr; i = i->next) {
    DeviceInfo d;
    d.path = i->path ? i->path : "";
    d.vendorId = i->vendor_id;
    d.productId = i->product_id;
    d.releaseNumber = i->release_number;
    d.usagePage = i->usage_page;
    d.usage = i->usage;
    d.manufacturer = WideToUtf8(i->manufacturer_string);
    d.product = WideToUtf8(i->product_string);
    d.serialNumber = WideToUtf8(i->serial_number);
    d.interfaceNumber = i->interface_number;
    d.instance = HidrawInstance(d.path, options_.sysRoot);
    out.push_back(std::move(d));
  }
  hid_free_enumeration(list);
  return out;
}

// Reads the copy in sysfs, so the device node itself is not opened. *why is written only on
// failure; after a success it keeps what the caller had in it.
std::vector<uint8_t> HidrawBackend::reportDescriptor(const std::string &path, Status *why) {
  const std::optional<std::string> file = SysfsDescriptorPath(path, options_.sysRoot);
  if (!file) {
    *why = Status::Fail(EINVAL, "not a hidraw device path");
    return {};
  }
  std::ifstream in(*file, std::ios::binary);
  if (!in) {
    // Saved first, because building the message may change errno.
    const int err = errno;
    *why = Status::Fail(err, "cannot read " + *file + ": " + std::strerror(err));
    return {};
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (bytes.empty()) *why = Status::Fail(ENODATA, *file + " is empty");
  return bytes;
}

std::unique_ptr<Connection> HidrawBackend::open(const std::string &path, Status *why) {
  if (!HidrawNodeName(path)) {
    *why = Status::Fail(EINVAL, "not a hidraw device path");
    return nullptr;
  }
  // hidapi reports a failed open only as text: try the node first to learn
  // the errno. Right after an arrival udev may not have set the node's
  // permissions yet, so EACCES is retried for a short while then.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.permissionRetryMs);
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    const int err = errno;
    bool retry = false;
    // Only EACCES on a recently added node is retried; another error, such as a missing node,
    // returns at once. The check is repeated each round, so a removal noted meanwhile ends the
    // wait. The lock is released before the sleep, which lets DrainMonitor and Rescan note events
    // in between.
    if (err == EACCES && std::chrono::steady_clock::now() < deadline) {
      std::lock_guard lock(arrivalsMutex_);
      retry = arrivals_.RecentlyAdded(path, ArrivalMemory::Clock::now());
    }
    if (!retry) {
      *why = Status::Fail(err, std::strerror(err));
      return nullptr;
    }
    // Blocks the calling thread, in steps of 50 ms, until about permissionRetryMs have passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::lock_guard lock(HidapiGlobalMutex());
  hid_device *device = hid_open_path(path.c_str());
  if (device == nullptr) {
    // The Status needs a non-zero code even when hidapi fails without setting errno.
    const int err = errno != 0 ? errno : EIO;
    // A null device asks for the global error string, so it has to be read under the same lock as
    // the failed open.
    std::string text = WideToUtf8(hid_error(nullptr));
    if (text.empty()) text = std::strerror(err);
    *why = Status::Fail(err, text);
    return nullptr;
  }
  *why = Status::Ok();
  // From here the connection owns the handle.
  return std::make_unique<HidrawConnection>(device, path);
}

}  // namespace hid

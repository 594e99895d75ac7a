/*
 * Presents a virtual HID device to the Linux kernel through its uhid interface. Create opens the
 * node and plugs the device in; SendInput then feeds reports to the kernel, while Dispatch waits
 * for one kernel event and passes it to a Handler. Unplug destroys the kernel's device but keeps
 * the descriptor, so PlugIn can create it again. One mutex guards the plugged-in flag, the
 * counters and the writes, and is free while handler callbacks run.
 */
#include "sim/uhid/uhid_device.h"

#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim::uhid {

namespace {

Error SysError(const std::string &what) {
  // Saved first, because building the message may change errno.
  int err = errno;
  return Error{err, what + ": " + std::strerror(err)};
}

// Cuts s to fit and ends it with a zero: with cap 64, a 70-character string gives n = 63 and the
// zero goes to dst[63]. cap must be at least 1, or cap - 1 wraps round.
void CopyString(uint8_t *dst, size_t cap, const std::string &s) {
  size_t n = s.size() < cap - 1 ? s.size() : cap - 1;
  std::memcpy(dst, s.data(), n);
  dst[n] = 0;
}

}  // namespace

std::unique_ptr<UhidDevice> UhidDevice::Create(const Identity &id, Error *why,
                                               const std::string &node) {
  Error dummy;
  Error &err = why ? *why : dummy;
  if (id.descriptor.empty() || id.descriptor.size() > HID_MAX_DESCRIPTOR_SIZE) {
    err = Error{EINVAL, "report descriptor of " + std::to_string(id.descriptor.size()) +
                            " bytes: must be 1 to " + std::to_string(HID_MAX_DESCRIPTOR_SIZE)};
    return nullptr;
  }
  int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    err = SysError("cannot open " + node +
                   (errno == EACCES   ? " (needs root or write access to it)"
                    : errno == ENOENT ? " (is the uhid module loaded?)"
                                      : ""));
    return nullptr;
  }
  auto dev = std::make_unique<UhidDevice>(Key{}, fd, id);
  // An Error tests true when it holds a failure. dev then goes out of scope, and its destructor
  // closes fd.
  if (Error e = dev->PlugIn()) {
    err = e;
    return nullptr;
  }
  err = Error{};
  return dev;
}

UhidDevice::~UhidDevice() {
  (void)Unplug();
  ::close(fd_);
}

// Callers hold mutex_, as this takes no lock itself. EINTR is retried; a partial write counts as
// EIO.
Error UhidDevice::WriteEvent(const void *ev, size_t len) {
  // The kernel takes one whole event per write.
  ssize_t n;
  do {
    n = ::write(fd_, ev, len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return SysError("write to /dev/uhid");
  if (static_cast<size_t>(n) != len) return Error{EIO, "short write to /dev/uhid"};
  return {};
}

Error UhidDevice::PlugIn() {
  std::lock_guard lock(mutex_);
  if (created_) return {};
  auto ev = std::make_unique<uhid_event>();
  std::memset(ev.get(), 0, sizeof(*ev));
  ev->type = UHID_CREATE2;
  auto &c = ev->u.create2;
  CopyString(c.name, sizeof c.name, id_.name);
  CopyString(c.phys, sizeof c.phys, id_.phys);
  CopyString(c.uniq, sizeof c.uniq, id_.uniq);
  c.rd_size = static_cast<uint16_t>(id_.descriptor.size());
  c.bus = id_.bus;
  c.vendor = id_.vendor;
  c.product = id_.product;
  c.version = id_.version;
  c.country = id_.country;
  // Fits rd_data, as Create turned away descriptors over HID_MAX_DESCRIPTOR_SIZE.
  std::memcpy(c.rd_data, id_.descriptor.data(), id_.descriptor.size());
  if (Error e = WriteEvent(ev.get(), sizeof(*ev))) {
    e.message = "UHID_CREATE2 of \"" + id_.name + "\" refused: " + e.message;
    return e;
  }
  created_ = true;
  return {};
}

Error UhidDevice::Unplug() {
  std::lock_guard lock(mutex_);
  if (!created_) return {};
  uhid_event ev{};
  ev.type = UHID_DESTROY;
  // Cleared before the write, so even a failed destroy leaves the device unplugged here and
  // SendInput answers ENODEV.
  created_ = false;
  return WriteEvent(&ev, sizeof ev);
}

bool UhidDevice::PluggedIn() const {
  std::lock_guard lock(mutex_);
  return created_;
}

Error UhidDevice::SendInput(const uint8_t *data, size_t len) {
  if (len > UHID_DATA_MAX) return Error{EINVAL, "input report longer than UHID_DATA_MAX"};
  std::lock_guard lock(mutex_);
  if (!created_) return Error{ENODEV, "device \"" + id_.name + "\" is unplugged"};
  uhid_event ev{};
  ev.type = UHID_INPUT2;
  // With len 8 the write below is 14 bytes: 4 of type, 2 of size and 8 of data.
  ev.u.input2.size = static_cast<uint16_t>(len);
  std::memcpy(ev.u.input2.data, data, len);
  // Only the used part of the event needs to go to the kernel.
  return WriteEvent(&ev, offsetof(uhid_event, u.input2.data) + len);
}

UhidDevice::Counters UhidDevice::Counts() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

// Handles at most one event: returns 1 when one was handled, 0 on a timeout or nothing to read, -1
// on failure with *why set if given.
int UhidDevice::Dispatch(Handler &handler, int timeoutMs, Error *why) {
  pollfd pfd{fd_, POLLIN, 0};
  int r;
  do {
    r = ::poll(&pfd, 1, timeoutMs);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    if (why) *why = SysError("poll on /dev/uhid");
    return -1;
  }
  if (r == 0) return 0;

  uhid_event ev{};
  ssize_t n;
  do {
    n = ::read(fd_, &ev, sizeof ev);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN) return 0;
    if (why) *why = SysError("read from /dev/uhid");
    return -1;
  }
  return HandleEvent(ev, static_cast<size_t>(n), handler, why);
}

int UhidDevice::HandleEvent(const uhid_event &ev, size_t length, Handler &handler, Error *why) {
  if (length < sizeof ev.type) return 0;

  // Locks for the increment only, since the handler calls that follow run without mutex_ and may
  // call SendInput, which takes it.
  auto count = [this](uint64_t Counters::*field) {
    std::lock_guard lock(mutex_);
    ++(counters_.*field);
  };
  switch (ev.type) {
    case UHID_START:
      count(&Counters::starts);
      break;
    case UHID_OPEN:
      count(&Counters::opens);
      handler.OpenChanged(true);
      break;
    case UHID_CLOSE:
      count(&Counters::closes);
      handler.OpenChanged(false);
      break;
    case UHID_OUTPUT: {
      count(&Counters::outputs);
      size_t len = ev.u.output.size <= UHID_DATA_MAX ? ev.u.output.size : UHID_DATA_MAX;
      if (ev.u.output.rtype == UHID_OUTPUT_REPORT) handler.Output(ev.u.output.data, len);
      break;
    }
    case UHID_SET_REPORT: {
      count(&Counters::setReports);
      const auto &req = ev.u.set_report;
      size_t len = req.size <= UHID_DATA_MAX ? req.size : UHID_DATA_MAX;
      // Only feature reports reach the handler, whose result goes back as the reply's err; other
      // types get EIO.
      int err =
          req.rtype == UHID_FEATURE_REPORT ? handler.SetFeature(req.rnum, req.data, len) : EIO;
      uhid_event reply{};
      reply.type = UHID_SET_REPORT_REPLY;
      // The kernel matches the reply to its waiting request by this id.
      reply.u.set_report_reply.id = req.id;
      reply.u.set_report_reply.err = static_cast<uint16_t>(err);
      std::lock_guard lock(mutex_);
      if (Error e = WriteEvent(&reply, sizeof reply)) {
        // The kernel ignores late or stray replies, so a failed one is
        // reported but does not stop the device.
        if (why) *why = e;
      }
      break;
    }
    case UHID_GET_REPORT: {
      count(&Counters::getReports);
      // Answered even though refused: without a reply the requester would wait until the kernel's
      // timeout.
      uhid_event reply{};
      reply.type = UHID_GET_REPORT_REPLY;
      reply.u.get_report_reply.id = ev.u.get_report.id;
      reply.u.get_report_reply.err = EIO;  // the bridge answers no get-report request
      std::lock_guard lock(mutex_);
      if (Error e = WriteEvent(&reply, sizeof reply)) {
        if (why) *why = e;
      }
      break;
    }
    default:  // UHID_STOP and legacy events need no answer
      break;
  }
  return 1;
}

}  // namespace sim::uhid

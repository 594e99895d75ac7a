#pragma once
// A HID device made in the kernel through /dev/uhid. The kernel then offers
// it like any plugged-in device (a hidraw node, udev events, sysfs entries),
// so the real hidraw stack can be tested without hardware. Needs root or
// write access to /dev/uhid and the uhid module loaded.
#include <linux/input.h>
#include <linux/uhid.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim::uhid {

// What UHID_CREATE2 announces.
struct Identity {
  std::string name;  // shows up as HID_NAME (hidapi's product string for uhid)
  std::string phys;
  std::string uniq;  // HID_UNIQ (hidapi's serial number string)
  uint16_t bus = BUS_USB;
  uint32_t vendor = 0;
  uint32_t product = 0;
  uint32_t version = 0;
  uint32_t country = 0;
  std::vector<uint8_t> descriptor;
};

// What the device does with the kernel's requests. Called on the thread that
// runs UhidDevice::Dispatch.
class Handler {
 public:
  virtual ~Handler() = default;
  // UHID_OUTPUT: an output report as the host wrote it (hidraw passes the
  // report ID byte on, 0 for an unnumbered report).
  virtual void Output(const uint8_t *data, size_t len) = 0;
  // UHID_SET_REPORT of a feature report; data as the host sent it (report ID
  // byte first). Returns 0 to acknowledge or an errno value to refuse.
  virtual int SetFeature(uint8_t reportNumber, const uint8_t *data, size_t len) = 0;
  // UHID_OPEN / UHID_CLOSE: the first user opened the device, the last closed it.
  virtual void OpenChanged(bool open) { (void)open; }
};

// Result of a call that can fail: empty message on success.
struct Error {
  int code = 0;
  std::string message;
  explicit operator bool() const { return !message.empty(); }
};

class UhidDevice {
 public:
  // Opens the uhid node and creates the device. nullptr with *why set when
  // the node cannot be opened or the kernel refuses the device.
  static std::unique_ptr<UhidDevice> Create(const Identity &id, Error *why,
                                            const std::string &node = "/dev/uhid");
  struct Key {  // lets only Create() construct, through std::make_unique
   private:
    friend class UhidDevice;
    Key() = default;
  };
  UhidDevice(Key, int fd, Identity id) : fd_(fd), id_(std::move(id)) {}
  ~UhidDevice();  // destroys the device (an unplug) and closes the node
  UhidDevice(const UhidDevice &) = delete;
  UhidDevice &operator=(const UhidDevice &) = delete;

  // Sends one input report (UHID_INPUT2), raw as on the wire: no report ID
  // byte for a descriptor without report IDs. Safe from any thread.
  Error SendInput(const uint8_t *data, size_t len);

  // Unplugs (UHID_DESTROY) and plugs in again (UHID_CREATE2) on the same node.
  Error Unplug();
  Error PlugIn();
  bool PluggedIn() const;

  // Waits up to timeoutMs (-1: for ever) for one kernel event and handles it:
  // output reports and feature reports go to the handler, GET_REPORT is
  // answered with EIO. Returns 1 when an event was handled (*why set if its
  // reply could not be written), 0 on time-out, -1 when the node cannot be
  // polled or read (*why set).
  int Dispatch(Handler &handler, int timeoutMs, Error *why = nullptr);
  // Handles one event as Dispatch does, of `length` bytes as read from the
  // node (any bytes: the kernel passes on what any process that can open
  // the hidraw node writes). Returns 1, or 0 for one too short to have a
  // type.
  int HandleEvent(const uhid_event &event, size_t length, Handler &handler, Error *why = nullptr);

  // Number of events of each kind seen so far (for tests and diagnostics).
  struct Counters {
    uint64_t outputs = 0;
    uint64_t setReports = 0;
    uint64_t getReports = 0;
    uint64_t opens = 0;
    uint64_t closes = 0;
    uint64_t starts = 0;
  };
  Counters Counts() const;

  const Identity &DeviceIdentity() const { return id_; }
  int Fd() const { return fd_; }

 private:
  Error WriteEvent(const void *ev, size_t len);

  int fd_ = -1;
  Identity id_;
  mutable std::mutex mutex_;  // serialises writes to the node and guards the state below
  bool created_ = false;
  Counters counters_;
};

}  // namespace sim::uhid

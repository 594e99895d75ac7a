#pragma once
// Finding and opening what a run tests: the bridges among the HID devices
// (vendor ID and the bridge's usage page), virtual bridges with their
// pseudo-terminals, and serial ports. Failures say what could not be found
// or opened and why, with the udev or dialout hint where a permission is
// missing.
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "engine/line.h"
#include "hid/jvhid.h"

class TComPort;
namespace sim {
class VirtualBridgeBackend;
}

namespace cli {

// How to install the udev rule / join the dialout group.
std::string UdevHint();
std::string DialoutHint();

// The HID side: a controller with the system's devices and any virtual
// bridges. UI (main) thread.
class Stations {
 public:
  // systemDevices: list the hidraw devices too.
  Stations(bool systemDevices, int virtualBridges, uint16_t vendorId);
  ~Stations();
  Stations(const Stations &) = delete;
  Stations &operator=(const Stations &) = delete;

  // Why the virtual bridges could not be made; empty when they were.
  const std::string &Problem() const { return problem_; }

  struct Bridge {
    hid::DeviceInfo info;
    THIDPCaps caps;
    bool isVirtual = false;
    std::string pcPort;  // virtual: the pty its serial line ends in
    std::string label;   // short name for output
  };
  // The bridges, in the controller's order.
  std::vector<Bridge> Bridges();

  // Checks out the bridge named by `which` (path, serial number, "hidrawN"
  // or "first") and opens it; null with *why (exit status 3) otherwise.
  HidDevicePtr Open(const std::string &which, std::string *why, Bridge *bridge = nullptr);
  void Close(HidDevicePtr &device);

  // Tries to open a bridge: empty when it opens, else why not.
  std::string Probe(const Bridge &bridge, bool *permission);

  // The raw report descriptor of a bridge.
  std::vector<uint8_t> Descriptor(const Bridge &bridge, std::string *why);

  sim::VirtualBridgeBackend *Virtual(size_t index) const;
  size_t VirtualCount() const { return virtual_.size(); }

 private:
  std::optional<size_t> Find(const std::string &which, std::string *why);
  HidDevicePtr CheckOut(size_t index);

  uint16_t vendorId_;
  TJvHidDeviceController controller_;
  std::vector<HidDevicePtr> devices_;  // every listed bridge, from the last Bridges()
  std::vector<sim::VirtualBridgeBackend *> virtual_;  // owned by the controller
  std::vector<hid::Backend *> backends_;
  std::string problem_;
};

// A serial port as the system lists it.
struct PortInfo {
  std::string name;
  std::string path;
  std::string description;
  bool probed = false;
  bool canOpen = false;
  std::string whyNot;
  std::vector<std::string> holders;  // other processes that have it open
};
std::vector<PortInfo> ListPorts();

// Opens `name` at the line settings for a test (8N1, the write time-outs
// of the window: 2 ms per byte plus 5 ms). Null with *why (exit status 3).
std::unique_ptr<TComPort> OpenPort(const std::string &name, const LineSettings &line,
                                   std::string *why);
// The line's speed and flow control on an open port, and the bridge's
// commands, as the window sets them.
using transfer::ApplyLine;
using transfer::ConfigureBridge;

// `list` as text and as JSON.
std::string ListText(Stations &stations);
std::string ListJson(Stations &stations);

}  // namespace cli

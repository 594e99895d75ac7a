/*
 * Finds the bridges and serial ports a run can use, opens them, and prints both as text or JSON.
 * Each listing rebuilds the device list in step with the bridges it returns, so an index holds
 * only until the next listing. Opening a bridge turns a name into such an index, lists again,
 * borrows that device from the controller and enlarges its input queue; closing gives it back. The
 * two list functions try each bridge by really opening and closing it. Failures come back as a
 * null or empty result with a reason in words.
 */
#include "cli/stations.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <cstdio>

#include "bridge/command.h"
#include "bridge/protocol.h"
#include "cli/results.h"
#include "hid/hidraw/hidraw_backend.h"
#include "serial/comport.h"
#include "serial/portlist.h"
#include "sim/virtual_backend.h"

namespace cli {
namespace {

// Masked to 16 bits, so that four digits and the terminator fit the buffer: 0xFF80 gives "FF80",
// and 0x1FF80 gives the same.
std::string Hex4(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", v & 0xFFFF);
  return buf;
}

}  // namespace

// Two callers depend on this wording: Probe knows a permission failure by the words "udev rule",
// and ListText prints only what stands before the first line break. Keep both in mind when
// changing the text.
std::string UdevHint() {
  return "This user may not open the bridge's hidraw node. Install the udev rule that gives the "
         "logged-in user access to it:\n"
         "    sudo cp packaging/udev/70-halvoric.rules /etc/udev/rules.d/\n"
         "    sudo udevadm control --reload-rules && sudo udevadm trigger\n"
         "then unplug the bridge and plug it in again.";
}

std::string DialoutHint() {
  return "This user may not open serial ports. Add it to the dialout group:\n"
         "    sudo usermod -aG dialout $USER\n"
         "then log out and log in again.";
}

// A virtual bridge that cannot start does not throw: the reason is left in problem_ and no further
// bridges are made, while those already made stay registered.
Stations::Stations(bool systemDevices, int virtualBridges, uint16_t vendorId)
    : vendorId_(vendorId) {
  if (systemDevices) {
    hid::HidrawBackend::Options options;
    options.monitor = false;  // a run lists once; no hot-plug to follow
    options.rescanMs = 0;
    auto hidraw = std::make_unique<hid::HidrawBackend>(options);
    // The raw pointer is noted before the move: afterwards the controller holds the backend and
    // the local pointer is null.
    backends_.push_back(hidraw.get());
    controller_.AddBackend(std::move(hidraw));
  }
  // For i = 0 this makes the device path "virtual:bridge1", the serial number "VB0001" and the
  // port ttyVBRIDGE1.
  for (int i = 0; i < virtualBridges; ++i) {
    sim::VirtualBridgeOptions options;
    options.devicePath = "virtual:bridge" + std::to_string(i + 1);
    char serial[16];
    std::snprintf(serial, sizeof serial, "VB%04d", i + 1);
    options.serialNumber = serial;
    std::string why;
    auto bridge = sim::VirtualBridgeBackend::Create(&why, options);
    if (!bridge) {
      problem_ = "virtual bridge " + std::to_string(i + 1) + " could not be started: " + why;
      return;
    }
    const std::string pcEnd = bridge->PcPortPath();
    // Numbered from 1, as the window's one and the serial numbers are.
    TComPort::RegisterPort(QString("ttyVBRIDGE%1").arg(i + 1), QString::fromStdString(pcEnd));
    // Position i here belongs to port number i + 1. The destructor and Bridges() work the names
    // out from the position again, and as the loop ends at the first failure there are no gaps.
    virtual_.push_back(bridge.get());
    backends_.push_back(bridge.get());
    controller_.AddBackend(std::move(bridge));
  }
}

// Gives back what is still lent out from the latest listing, then removes the port names the
// constructor registered.
Stations::~Stations() {
  for (HidDevicePtr &d : devices_) {
    if (d && d->IsCheckedOut()) controller_.CheckIn(d);
  }
  for (size_t i = 0; i < virtual_.size(); ++i) {
    TComPort::UnregisterPort(QString("ttyVBRIDGE%1").arg(i + 1));
  }
}

sim::VirtualBridgeBackend *Stations::Virtual(size_t index) const {
  return index < virtual_.size() ? virtual_[index] : nullptr;
}

// Fills devices_ and the returned list side by side, so that an index into one fits the other.
// Calling it again makes earlier indices stale, and Find, Open and Probe all call it.
std::vector<Stations::Bridge> Stations::Bridges() {
  devices_.clear();
  std::vector<Bridge> out;
  controller_.OnEnumerate = [&](const HidDevicePtr &device, int) {
    const hid::DeviceInfo &info = device->Info();
    // Both must match: a device of the same vendor with another usage page is passed over.
    if (info.vendorId != vendorId_ || device->Caps().UsagePage != bridge::BridgeUsagePage) {
      return true;
    }
    Bridge b;
    b.info = info;
    b.caps = device->Caps();
    for (size_t i = 0; i < virtual_.size(); ++i) {
      if (virtual_[i]->DevicePath() == info.path) {
        b.isVirtual = true;
        b.pcPort = virtual_[i]->PcPortPath();
        b.label = "vbridge" + std::to_string(i + 1);
      }
    }
    // Only a bridge that matched no virtual one gets here: it is labelled with its hidraw node
    // name, or with the whole path if that gives no name.
    if (b.label.empty()) {
      const auto node = hid::HidrawNodeName(info.path);
      b.label = node ? *node : info.path;
    }
    devices_.push_back(device);
    out.push_back(std::move(b));
    return true;
  };
  controller_.Enumerate();
  // The callback holds references to this call's locals, so it must not outlive the call.
  controller_.OnEnumerate = nullptr;
  return out;
}

// Tries the path or label first and the serial number last, so a label wins over an equal serial
// number. The index returned refers to the listing made here. On failure the reason is written
// through why, which must not be null.
std::optional<size_t> Stations::Find(const std::string &which, std::string *why) {
  const std::vector<Bridge> bridges = Bridges();
  if (bridges.empty()) {
    // The bridge asked for by name is named, so that a typing error shows.
    const std::string asked = which == "first" ? "" : "the bridge \"" + which + "\" is not there: ";
    *why = asked + "no bridge found (USB vendor ID " + Hex4(vendorId_) +
           ", usage page FF80); is it plugged in? 'halvoric-cli list' shows what is attached";
    return std::nullopt;
  }
  if (which == "first") return 0;
  std::string path = which;
  // A bare node name is accepted too: "hidraw3" becomes "/dev/hidraw3". The label is still
  // compared with the name as it was given.
  if (path.starts_with("hidraw")) path = "/dev/" + path;
  for (size_t i = 0; i < bridges.size(); ++i) {
    if (bridges[i].info.path == path || bridges[i].label == which) return i;
  }
  // The search goes on after the first match, because a second bridge with the same serial number
  // makes the choice ambiguous and is refused.
  std::optional<size_t> bySerial;
  for (size_t i = 0; i < bridges.size(); ++i) {
    if (bridges[i].info.serialNumber != which) continue;
    if (bySerial) {
      *why = "two bridges have the serial number " + which + " (" + bridges[*bySerial].info.path +
             " and " + bridges[i].info.path + "); name one by its path";
      return std::nullopt;
    }
    bySerial = i;
  }
  if (bySerial) return bySerial;
  std::string found;
  for (const Bridge &b : bridges) {
    found += (found.empty() ? "" : ", ") + b.info.path +
             (b.info.serialNumber.empty() ? "" : " (serial " + b.info.serialNumber + ")");
  }
  *why = "no bridge with the path or serial number \"" + which + "\"; found: " + found;
  return std::nullopt;
}

// The index must come from the latest Bridges() call; it is not checked here. Returns null if the
// controller has no more devices to lend before the wanted one turns up.
HidDevicePtr Stations::CheckOut(size_t index) {
  // The controller lends the first free device with the IDs asked for;
  // take the ones before the wanted one too and give them back.
  const HidDevicePtr &wanted = devices_[index];
  // Devices lent on the way are kept until the loop ends: one given back at once would be free
  // again and could be lent again on the next try. If the wanted one is the third of three alike,
  // two are held and the third try gets it.
  std::vector<HidDevicePtr> held;
  HidDevicePtr got;
  for (size_t tries = 0; tries <= devices_.size(); ++tries) {
    HidDevicePtr d;
    if (!controller_.CheckOutByID(d, wanted->VendorID(), wanted->ProductID())) break;
    if (d == wanted) {
      got = d;
      break;
    }
    held.push_back(d);
  }
  for (HidDevicePtr &d : held) controller_.CheckIn(d);
  return got;
}

HidDevicePtr Stations::Open(const std::string &which, std::string *why, Bridge *bridge) {
  const auto index = Find(which, why);
  if (!index) return nullptr;
  // Listed again for the bridge's details, which also renews devices_ for CheckOut. The list may
  // have become shorter since Find, hence the check of the index.
  const std::vector<Bridge> bridges = Bridges();
  if (*index >= bridges.size()) {
    *why = "the bridge " + which + " went away";
    return nullptr;
  }
  HidDevicePtr device = CheckOut(*index);
  if (!device) {
    *why = "the bridge " + bridges[*index].info.path + " is in use by this run already";
    return nullptr;
  }
  // The most input reports the host keeps queued: a busy machine that reads
  // late loses none while it catches up (the window's default is 32).
  if (!device->SetNumInputBuffers(TJvHidDevice::kMaxInputBuffers)) {
    *why = "cannot open the bridge " + bridges[*index].info.path + ": " + device->LastError();
    // The hint starts on a new line, so that Probe can cut it off and keep the plain reason. The
    // device's error is read before the device is given back.
    if (device->LastErrorIsPermission()) *why += "\n" + UdevHint();
    controller_.CheckIn(device);
    return nullptr;
  }
  // Filled in only on success; Probe passes no bridge to fill.
  if (bridge) *bridge = bridges[*index];
  return device;
}

void Stations::Close(HidDevicePtr &device) {
  if (device) controller_.CheckIn(device);
}

// Returns an empty string if the bridge opens, else the first line of the reason. A bridge this
// run already has checked out counts as one that cannot be opened. It lists anew, so callers must
// go through their own copy of the list.
std::string Stations::Probe(const Bridge &bridge, bool *permission) {
  *permission = false;
  std::string why;
  HidDevicePtr device = Open(bridge.info.path, &why);
  if (!device) {
    *permission = why.find("udev rule") != std::string::npos;
    return why.substr(0, why.find('\n'));
  }
  Close(device);
  return {};
}

// Asks the backends directly, so the bridge need not be checked out. The first path that matches
// decides: an empty result means failure, with the reason in why.
std::vector<uint8_t> Stations::Descriptor(const Bridge &bridge, std::string *why) {
  for (hid::Backend *b : backends_) {
    for (const hid::DeviceInfo &info : b->enumerate()) {
      if (info.path != bridge.info.path) continue;
      hid::Status status;
      std::vector<uint8_t> bytes = b->reportDescriptor(info.path, &status);
      if (bytes.empty())
        *why = "cannot read the report descriptor of " + info.path + ": " + status.message;
      return bytes;
    }
  }
  *why = "the bridge " + bridge.info.path + " went away";
  return {};
}

std::vector<PortInfo> ListPorts() {
  std::vector<PortInfo> out;
  for (const serial::PortDetails &d : serial::DescribePorts(serial::PortProbe::Open)) {
    PortInfo p;
    p.name = d.name.toStdString();
    p.path = d.devicePath.toStdString();
    p.description = serial::PortDescription(d).toStdString();
    p.probed = d.probed;
    p.canOpen = d.canOpen;
    p.whyNot = d.whyNot.toStdString();
    for (const QString &h : d.holders) p.holders.push_back(h.toStdString());
    out.push_back(std::move(p));
  }
  return out;
}

// The name, write time-outs and line settings are set before the port is opened. The caller owns
// the port returned; on failure it is destroyed here and null comes back with the reason.
std::unique_ptr<TComPort> OpenPort(const std::string &name, const LineSettings &line,
                                   std::string *why) {
  auto port = std::make_unique<TComPort>();
  port->SetPort(QString::fromStdString(name));
  transfer::SetWriteTimeOuts(*port);
  if (!ApplyLine(*port, line, why)) return nullptr;
  port->SetConnected(true);
  if (!port->Connected()) {
    *why = "cannot open the serial port " + name + ": " + port->LastError().toStdString();
    if (port->LastErrorIsPermission()) *why += "\n" + DialoutHint();
    return nullptr;
  }
  return port;
}

std::string ListText(Stations &stations) {
  std::string out;
  const auto bridges = stations.Bridges();
  out += "Bridges: " + std::to_string(bridges.size()) + "\n";
  for (const auto &b : bridges) {
    bool permission = false;
    const std::string why = stations.Probe(b, &permission);
    // Serial number and product name come from the device itself, so they pass through SafeText
    // before they are printed.
    out += "  " + b.info.path + "  " + Hex4(b.info.vendorId) + ":" + Hex4(b.info.productId) +
           "  serial " + (b.info.serialNumber.empty() ? "(none)" : SafeText(b.info.serialNumber)) +
           "  \"" + SafeText(b.info.product) + "\"\n";
    out += "      usage page " + Hex4(b.caps.UsagePage) + ", usage " + Hex4(b.caps.Usage) +
           "; report lengths: input " + std::to_string(b.caps.InputReportByteLength) + ", output " +
           std::to_string(b.caps.OutputReportByteLength) + ", feature " +
           std::to_string(b.caps.FeatureReportByteLength) + "\n";
    if (b.isVirtual) out += "      virtual bridge; its serial line is " + b.pcPort + "\n";
    out += why.empty() ? "      can be opened\n" : "      cannot be opened: " + why + "\n";
    if (permission)
      out += "      " + UdevHint().substr(0, UdevHint().find('\n')) + " (see --help)\n";
  }
  const auto ports = ListPorts();
  out += "Serial ports: " + std::to_string(ports.size()) + "\n";
  for (const PortInfo &p : ports) {
    // The path is shown only where it says more than the name: ttyUSB0 at /dev/ttyUSB0 prints the
    // name alone.
    out += "  " + p.name + (p.path != "/dev/" + p.name && !p.path.empty() ? "  " + p.path : "") +
           // The port list's description is made printable where it is made.
           (p.description.empty() ? "" : "  " + p.description) + "\n";
    out += p.canOpen ? "      can be opened" : "      cannot be opened: " + p.whyNot;
    // Told whether or not the port can be opened, since the two are separate findings.
    if (!p.holders.empty()) {
      std::string who;
      for (const std::string &h : p.holders) who += (who.empty() ? "" : ", ") + h;
      out += "; also open by " + who;
    }
    out += "\n";
  }
  return out;
}

// Gives the same findings as ListText, for programs. IDs and usages are hex strings, such as
// "FF80", not numbers. The keys serial_line, why_not and hint appear only where they apply.
std::string ListJson(Stations &stations) {
  QJsonArray bridges;
  for (const auto &b : stations.Bridges()) {
    bool permission = false;
    const std::string why = stations.Probe(b, &permission);
    QJsonObject o;
    o["path"] = QString::fromStdString(b.info.path);
    o["vendor_id"] = QString::fromStdString(Hex4(b.info.vendorId));
    o["product_id"] = QString::fromStdString(Hex4(b.info.productId));
    PutDeviceString(o, "serial_number", b.info.serialNumber);
    PutDeviceString(o, "manufacturer", b.info.manufacturer);
    PutDeviceString(o, "product", b.info.product);
    o["usage_page"] = QString::fromStdString(Hex4(b.caps.UsagePage));
    o["usage"] = QString::fromStdString(Hex4(b.caps.Usage));
    o["input_report_length"] = b.caps.InputReportByteLength;
    o["output_report_length"] = b.caps.OutputReportByteLength;
    o["feature_report_length"] = b.caps.FeatureReportByteLength;
    o["virtual"] = b.isVirtual;
    if (b.isVirtual) o["serial_line"] = QString::fromStdString(b.pcPort);
    o["can_open"] = why.empty();
    if (!why.empty()) o["why_not"] = QString::fromStdString(why);
    // The whole hint with its commands, where the text list prints just the first line.
    if (permission) o["hint"] = QString::fromStdString(UdevHint());
    bridges.append(o);
  }
  QJsonArray ports;
  for (const PortInfo &p : ListPorts()) {
    QJsonObject o;
    o["name"] = QString::fromStdString(p.name);
    o["path"] = QString::fromStdString(p.path);
    PutDeviceString(o, "description", p.description);
    o["can_open"] = p.canOpen;
    if (!p.canOpen) o["why_not"] = QString::fromStdString(p.whyNot);
    QJsonArray holders;
    for (const std::string &h : p.holders) holders.append(QString::fromStdString(h));
    // Present for every port, as an empty array if nobody else holds it.
    o["also_open_by"] = holders;
    ports.append(o);
  }
  QJsonObject root;
  root["bridges"] = bridges;
  root["serial_ports"] = ports;
  return QJsonDocument(root).toJson(QJsonDocument::Indented).toStdString();
}

}  // namespace cli

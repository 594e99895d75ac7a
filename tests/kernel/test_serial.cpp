// The serial layer on a real tty: a USB CDC ACM port (/dev/ttyACM*) that the
// kernel makes when a gadget with an ACM function is bound to dummy_hcd's
// controller, and removes when it is unbound, as when an adapter is
// unplugged. The gadget is built through configfs by the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <QSignalSpy>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "devices/devicesframe.h"
#include "hid/jvhid.h"
#include "kernel/kernel_support.h"
#include "serial/comport.h"
#include "serial/port_holder.h"
#include "serial/portlist.h"
#include "serial/portmonitor.h"
#include "settings/formstorage.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr char kGadget[] = "/sys/kernel/config/usb_gadget/halvoric_acm";
constexpr char kSerialNumber[] = "HALVORIC-ACM-1";

bool WriteFile(const std::string &path, const std::string &text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// The ttyACM* nodes the kernel has now.
std::vector<std::string> AcmNodes() {
  std::vector<std::string> nodes;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator("/sys/class/tty", ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("ttyACM", 0) == 0) nodes.push_back(name);
  }
  return nodes;
}

// One gadget with one ACM function; Plug binds it to the dummy controller
// (the host sees a USB device arrive), Unplug unbinds it.
class AcmGadget {
 public:
  bool Create(std::string *why) {
    ::mkdir("/sys/kernel/config", 0755);
    if (!fs::exists("/sys/kernel/config/usb_gadget") &&
        ::mount("none", "/sys/kernel/config", "configfs", 0, nullptr) != 0 && errno != EBUSY) {
      *why = std::string("cannot mount configfs: ") + std::strerror(errno);
      return false;
    }
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/sys/class/udc", ec))
      udc_ = e.path().filename().string();
    if (udc_.empty()) {
      *why = "no USB device controller (dummy_hcd not loaded)";
      return false;
    }
    const std::string g = kGadget;
    const bool ok =
        ::mkdir(g.c_str(), 0755) == 0 && WriteFile(g + "/idVendor", "0x1209") &&
        WriteFile(g + "/idProduct", "0x0001") &&
        ::mkdir((g + "/strings/0x409").c_str(), 0755) == 0 &&
        WriteFile(g + "/strings/0x409/serialnumber", kSerialNumber) &&
        WriteFile(g + "/strings/0x409/manufacturer", "Halvoric") &&
        WriteFile(g + "/strings/0x409/product", "Kernel test ACM") &&
        ::mkdir((g + "/configs/c.1").c_str(), 0755) == 0 &&
        ::mkdir((g + "/functions/acm.gs0").c_str(), 0755) == 0 &&
        ::symlink((g + "/functions/acm.gs0").c_str(), (g + "/configs/c.1/acm.gs0").c_str()) == 0;
    if (!ok) *why = std::string("cannot build the gadget: ") + std::strerror(errno);
    created_ = ok;
    return ok;
  }
  ~AcmGadget() {
    if (!created_) return;
    Unplug();
    const std::string g = kGadget;
    ::unlink((g + "/configs/c.1/acm.gs0").c_str());
    ::rmdir((g + "/configs/c.1").c_str());
    ::rmdir((g + "/functions/acm.gs0").c_str());
    ::rmdir((g + "/strings/0x409").c_str());
    ::rmdir(g.c_str());
  }
  // The host side's node once it exists ("ttyACM0"), empty after timeout.
  std::string Plug() {
    if (!WriteFile(std::string(kGadget) + "/UDC", udc_)) return {};
    std::string node;
    kerneltest::WaitUntil(
        [&] {
          const auto nodes = AcmNodes();
          if (nodes.empty() || !fs::exists("/dev/" + nodes.front())) return false;
          node = nodes.front();
          return true;
        },
        10s);
    return node;
  }
  bool Unplug() {
    WriteFile(std::string(kGadget) + "/UDC", "\n");
    return kerneltest::WaitUntil([] { return AcmNodes().empty(); }, 10s);
  }

 private:
  std::string udc_;
  bool created_ = false;
};

// The gadget's end of the line: what the host writes to ttyACM arrives here.
int OpenGadgetEnd() {
  int fd = -1;
  kerneltest::WaitUntil(
      [&] {
        fd = ::open("/dev/ttyGS0", O_RDWR | O_NOCTTY | O_NONBLOCK);
        return fd >= 0;
      },
      5s);
  if (fd < 0) return -1;
  termios tio{};
  ::tcgetattr(fd, &tio);
  cfmakeraw(&tio);
  ::tcsetattr(fd, TCSANOW, &tio);
  return fd;
}

class KernelSerial : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (::geteuid() != 0 || !gadget_.Create(&why)) GTEST_SKIP() << "no USB gadget here: " << why;
    node_ = gadget_.Plug();
    ASSERT_FALSE(node_.empty()) << "no ttyACM node appeared";
  }

  AcmGadget gadget_;
  std::string node_;
};

TEST_F(KernelSerial, ARealPortIsDescribedExclusiveAndOtherHoldersAreNamed) {
  const QString name = QString::fromStdString(node_);
  bool listed = false;
  for (const serial::PortDetails &d : serial::DescribePorts(serial::PortProbe::Open)) {
    if (d.name != name) continue;
    listed = true;
    EXPECT_EQ(d.devicePath, "/dev/" + name);
    EXPECT_TRUE(d.canOpen) << d.whyNot.toStdString();
    EXPECT_EQ(d.serialNumber.toStdString(), kSerialNumber);
    // What the user chooses by: maker, product and serial number.
    EXPECT_EQ(serial::PortLabel(d).toStdString(),
              node_ + " - Kernel test ACM (Halvoric, serial " + kSerialNumber + ")");
    std::printf("kernel: %s\n", serial::PortLabel(d).toStdString().c_str());
  }
  EXPECT_TRUE(listed);

  testsupport::PortHolder holder("/dev/" + node_);
  ASSERT_TRUE(kerneltest::WaitUntil(
      [&] { return testsupport::HeldBy("/dev/" + node_, holder.pid()); }, 5s));
  TComPort port;
  port.SetPort(name);
  port.SetConnected(true);
  ASSERT_TRUE(port.Connected()) << port.LastError().toStdString();
  EXPECT_EQ(port.OpenNotice(),
            QString("%1 is also open by sleep (pid %2); it may take bytes meant for this test")
                .arg(name)
                .arg(holder.pid()));
  const int other = ::open(("/dev/" + node_).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(other, 0) << "root passes the exclusive mode";
  int exclusive = 0;
  EXPECT_EQ(::ioctl(other, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1);
  ::close(other);
}

// Unplugged while open: the line hangs up and the port closes; the kernel's
// device events reach the monitor both ways; plugged in again the port opens
// under the same name with the same serial number and bytes cross.
TEST_F(KernelSerial, AnUnpluggedPortIsFollowedByTheMonitorAndOpensWhenBack) {
  serial::PortMonitorOptions options;
  options.rescanMs = 0;  // only the device events
  serial::PortMonitor monitor(options);
  ASSERT_TRUE(monitor.MonitorState() == "kernel" || monitor.MonitorState() == "udev")
      << monitor.MonitorState().toStdString();
  QSignalSpy changed(&monitor, &serial::PortMonitor::Changed);
  auto listed = [&] {
    for (const auto &p : monitor.Ports())
      if (p.name.toStdString() == node_) return p.serialNumber.toStdString() == kSerialNumber;
    return false;
  };

  TComPort port;
  port.SetPort(QString::fromStdString(node_));
  port.SetConnected(true);
  ASSERT_TRUE(port.Connected()) << port.LastError().toStdString();
  int lost = 0;
  port.OnLineLost = [&](TComPort *) { ++lost; };

  ASSERT_TRUE(gadget_.Unplug());
  EXPECT_TRUE(QTest::qWaitFor([&] { return lost == 1; }, 5000));
  EXPECT_FALSE(port.Connected());
  EXPECT_TRUE(port.LastError().contains("hung up")) << port.LastError().toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return changed.count() >= 1 && !listed(); }, 5000));

  const std::string back = gadget_.Plug();
  ASSERT_EQ(back, node_) << "the same node again";
  ASSERT_TRUE(QTest::qWaitFor([&] { return listed(); }, 5000));
  port.SetConnected(true);
  ASSERT_TRUE(port.Connected()) << port.LastError().toStdString();
  const int far = OpenGadgetEnd();
  ASSERT_GE(far, 0);
  EXPECT_EQ(port.Write("back", 4), 4);
  char got[4] = {};
  size_t n = 0;
  kerneltest::WaitUntil(
      [&] {
        const ssize_t r = ::read(far, got + n, sizeof got - n);
        if (r > 0) n += static_cast<size_t>(r);
        return n == sizeof got;
      },
      5s);
  EXPECT_EQ(std::string(got, n), "back");
  ::close(far);
}

// The Devices page with an adapter that comes back under another name: a
// program still holding the old node keeps its number taken, so the kernel
// names the new one ttyACM1; the page finds it by its USB serial number.
TEST_F(KernelSerial, ThePageReopensAnAdapterThatComesBackUnderAnotherName) {
  TFormStorage storage;
  TJvHidDeviceController controller;
  TComPort port;
  TDevicesFrame page;
  std::vector<bool> told;
  page.Init(storage, controller, port,
            [&](QObject *, bool portChanged) { told.push_back(portChanged && port.Connected()); });
  serial::PortMonitorOptions options;
  options.rescanMs = 0;  // only the kernel's device events
  serial::PortMonitor monitor(options);
  QObject::connect(&monitor, &serial::PortMonitor::Changed, &page, [&] { page.PortsChanged(); });
  const int index = page.COMSel->findText(QString::fromStdString(node_));
  ASSERT_GT(index, 0);
  page.COMSel->setCurrentIndex(index);
  page.COMSelChange(page.COMSel);
  ASSERT_TRUE(port.Connected()) << page.StatusText().toStdString();

  auto stale = std::make_unique<testsupport::PortHolder>("/dev/" + node_);
  ASSERT_TRUE(kerneltest::WaitUntil(
      [&] { return testsupport::HeldBy("/dev/" + node_, stale->pid()); }, 5s));
  ASSERT_TRUE(gadget_.Unplug());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !port.Connected(); }, 5000));
  EXPECT_TRUE(page.StatusText().startsWith(QString::fromStdString(node_ + " is gone: ")))
      << page.StatusText().toStdString();
  EXPECT_EQ(page.COMSel->currentText().toStdString(), node_);

  const std::string back = gadget_.Plug();
  ASSERT_FALSE(back.empty());
  ASSERT_NE(back, node_) << "the old node is still held";
  ASSERT_TRUE(QTest::qWaitFor([&] { return port.Connected(); }, 5000))
      << page.StatusText().toStdString();
  EXPECT_EQ(page.COMSel->currentText().toStdString(), back);
  EXPECT_EQ(page.StatusText().toStdString(), back + " is back: reopened at 9600 baud");
  EXPECT_EQ(told.back(), true);
  stale.reset();
}

}  // namespace

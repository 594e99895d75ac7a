// The unplug storm (stress/storm.h) on a real kernel: the whole tool over
// the hidraw backend, its read thread and transfer engines, with loop tests
// both ways while halvoric-vbridge's model behind /dev/uhid is unplugged and
// plugged in again at random gaps of 10 ms to 1.5 s. Every arrival and
// removal reaches the tool as on a real machine: a kernel event, a rescan, a
// new hidraw node or the same one again, handles that fail with ENODEV.
//
// 300 cycles by default (HALVORIC_STORM_CYCLES sets another count); the
// bridge is unplugged 0 to 200 ms after both directions succeeded, and the
// gaps spread evenly over their orders of magnitude. That takes about
// seven and a half minutes in an emulated guest (TCG); on two host cores that
// other processes keep busy as well, about 2.5 times as long.
#include <QTimer>

#include <cstdio>

#include "hid/hidraw/hidraw_backend.h"
#include "kernel/kernel_support.h"
#include "serial/comport.h"
#include "sim/serial_line.h"
#include "sim/uhid/vbridge.h"
#include "stress/storm.h"

namespace {

using namespace std::chrono_literals;

class KernelUnplugStorm : public storm::StormTest {
 protected:
  void SetUp() override {
    StormTest::SetUp();
    kerneltest::PlugInBridge(bridge_, node_);
    if (!bridge_ || node_.devNode.empty()) return;
    // The bridge's serial end under the name the storm picks, as the
    // program registers its in-process bridge's.
    TComPort::RegisterPort(QString::fromLatin1(sim::kVirtualPortName),
                           QString::fromStdString(bridge_->PcPortPath()));
    portRegistered_ = true;
    // The program's own backend (udev monitor, periodic rescan), as main() adds it.
    TMainForm::Options options;
    options.backends.push_back(std::make_unique<hid::HidrawBackend>());
    Start(std::move(options));
    ASSERT_NE(form->DevicesFrame->FHidDevice, nullptr) << "the tool did not take the bridge";
    StartStorm(bridge_->Model());
    // Painting the window would take most of an emulated guest's time, and
    // nothing here is about painting (the in-process storm keeps it shown).
    form->hide();
    // A line a minute with the cycle the storm is in: scripts/test-kernel
    // takes a guest silent for minutes as hung.
    heartbeat_.setInterval(60s);
    QObject::connect(&heartbeat_, &QTimer::timeout, form.get(), [this] {
      std::printf("[   INFO   ] cycle %llu, plug-in %lld\n",
                  static_cast<unsigned long long>(cycle_), static_cast<long long>(epoch_));
      std::fflush(stdout);
    });
    heartbeat_.start();
  }

  void TearDown() override {
    heartbeat_.stop();
    StormTest::TearDown();
    if (portRegistered_) TComPort::UnregisterPort(QString::fromLatin1(sim::kVirtualPortName));
    kerneltest::RemoveBridge(bridge_, node_);
  }

  void Unplug() override {
    std::string why;
    EXPECT_TRUE(bridge_->Unplug(&why)) << why;
  }
  void PlugIn() override {
    std::string why;
    EXPECT_TRUE(bridge_->PlugIn(&why)) << why;
  }
  bool PluggedIn() const override { return bridge_->PluggedIn(); }

  // What the kernel, the bridge's uhid side and the tool's device object
  // say, for a cycle that ends deaf.
  std::string Describe() const override {
    const kerneltest::HidrawNode node = kerneltest::WaitForHidraw(sim::kProduct, 0ms);
    const sim::uhid::UhidDevice::Counters uhid = bridge_->Device().Counts();
    const sim::uhid::VirtualBridgeDevice::Stats stats = bridge_->Statistics();
    std::string s = ", node " + (node.devNode.empty() ? std::string("none") : node.devNode) +
                    "; uhid " + std::to_string(uhid.opens) + " opens, " +
                    std::to_string(uhid.closes) + " closes, " + std::to_string(uhid.outputs) +
                    " outputs, " + std::to_string(stats.inputsSent) + " inputs sent, " +
                    std::to_string(stats.inputErrors) + " input errors";
    if (const std::string e = bridge_->EventError(); !e.empty()) s += ", event thread: " + e;
    if (const HidDevicePtr &dev = form->DevicesFrame->FHidDevice) {
      s += "; device " + dev->DevicePath() + (dev->IsPluggedIn() ? " plugged in" : " gone") +
           (dev->ReadSideOpen() ? ", read side open" : ", read side closed");
      if (const std::string e = dev->LastError(); !e.empty()) s += ", last error: " + e;
    }
    if (const THIDReadThread *reader = t_->HIDReadThread.get()) {
      s += "; read thread " + std::to_string(reader->ReadCount()) + " reads, " +
           std::to_string(reader->RetryCount()) + " retries";
    }
    return s;
  }

  std::unique_ptr<sim::uhid::VirtualBridgeDevice> bridge_;
  kerneltest::HidrawNode node_;  // as found at SetUp
  bool portRegistered_ = false;
  QTimer heartbeat_;
};

TEST_F(KernelUnplugStorm, LoopTestsBothWaysSurviveRandomUnplugsThroughHidraw) {
  RunStorm(/*defaultCycles=*/300, /*maxRunMs=*/200, /*minGapMs=*/10, /*maxGapMs=*/1500,
           Gaps::LogEven);
}

}  // namespace

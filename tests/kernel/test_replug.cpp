// Replugging the bridge on a real kernel, as the tool follows it: the hidraw
// backend and controller under the Devices page, a read thread attached to
// the page's device as the main window does. However close the removal and
// the arrival come (gaps from 10 to 200 ms, a bounce), the page must end
// holding a live device object for the bridge that is there, configured
// again (buffer limit, speed), with reads and writes crossing.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>

#include <cstdlib>
#include <mutex>
#include <random>

#include "devices/devicesframe.h"
#include "engine/devicesource.h"
#include "engine/hidreadthread.h"
#include "hid/hidraw/hidraw_backend.h"
#include "hid/jvhid.h"
#include "kernel/kernel_support.h"
#include "sim/bridge_model.h"
#include "sim/uhid/vbridge.h"
#include "widgets/messages.h"

using namespace std::chrono_literals;

namespace {

constexpr uint8_t kStoredLimit = 33;  // differs from the power-up limit (40)
constexpr uint8_t kSpeed57600 = 5;    // the page's "57600", as a speed command

// A directory of its own as the working directory (the settings file).
class ScratchDir {
 public:
  ScratchDir() {
    char name[] = "/tmp/halvoric-replug-XXXXXX";
    path_ = ::mkdtemp(name);
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
  ~ScratchDir() {
    std::filesystem::current_path(old_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

 private:
  std::filesystem::path path_, old_;
};

class ReplugKernel : public kerneltest::BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    if (!BridgeReady()) return;
    previousSink_ =
        widgets::SetMessageSink([](QWidget *, widgets::MessageKind, const QString &) {});
    TComPort::RegisterPort("ttyVBRIDGE0", QString::fromStdString(bridge_->PcPortPath()));
    TFormStorage writer;
    writer.PutSetting("COMPort", std::string("ttyVBRIDGE0"));
    writer.PutSetting("BaudRate", std::string("57600"));
    writer.WriteStoredValues();
    writer.WriteString("BufferLimit", std::to_string(kStoredLimit));
  }

  void TearDown() override {
    reader_.reset();
    frame_.reset();
    controller_.reset();
    TComPort::UnregisterPort("ttyVBRIDGE0");
    widgets::SetMessageSink(previousSink_);
    BridgeTest::TearDown();
  }

  // The application's backend (udev monitor, 2 s rescan) under the page;
  // the page's changes attach a read thread as the main window does.
  void StartPage() {
    controller_ = std::make_unique<TJvHidDeviceController>();
    controller_->AddBackend(std::make_unique<hid::HidrawBackend>());
    frame_ = std::make_unique<TDevicesFrame>();
    frame_->Init(storage_, *controller_, port_, [this](QObject *, bool) { Attach(); });
    Attach();
  }

  void Attach() {
    reader_.reset();
    attached_ = frame_->FHidDevice;
    if (!attached_) return;
    const transfer::ReportSource source = transfer::DeviceReportSource(attached_);
    attachedShape_ =
        "N " + std::to_string(source.bufferCount) + " L " + std::to_string(source.reportLength);
    reader_ = std::make_unique<THIDReadThread>(
        source,
        [this](std::vector<uint8_t> r) {
          std::lock_guard lock(mu_);
          if (r.size() >= 2 && r[1] >= 1 && r[1] <= 7)
            received_.append(r.begin() + 2, r.begin() + 2 + r[1]);
        },
        false);
    reader_->Start();
  }

  // The page holds the object of the bridge's present node, the read
  // thread reads it, and the bridge got the stored limit and the speed.
  std::string Deaf() {
    const kerneltest::HidrawNode node = kerneltest::WaitForHidraw(sim::kProduct, 0ms);
    const HidDevicePtr dev = frame_->FHidDevice;
    if (node.devNode.empty()) return "no node";
    if (!dev) return "no device";
    if (!dev->IsPluggedIn()) return "the page holds the device object of a bridge that left";
    if (dev->DevicePath() != node.devNode)
      return "the page holds " + dev->DevicePath() + ", the bridge is " + node.devNode;
    if (attached_ != dev) return "the read thread reads another object";
    // Reports sent before the read side's connection is open are not seen.
    if (!dev->ReadSideOpen()) return "the read side is not open yet";
    if (bridge_->Model().BufferLimit() != kStoredLimit) return "buffer limit not sent again";
    if (bridge_->Model().SpeedIndex() != kSpeed57600) return "speed not sent again";
    return {};
  }

  // A report each way: USB to serial through the page's device, serial to
  // USB through the read thread.
  std::string Exchange() {
    port_.ClearBuffer(true, false);
    {
      std::lock_guard lock(mu_);
      received_.clear();
    }
    const uint8_t out[9] = {0, 2, 'o', 'k'};
    if (!frame_->FHidDevice->WriteReport(out, sizeof out, 1000ms))
      return "write: " + frame_->FHidDevice->LastError();
    if (!QTest::qWaitFor([&] { return port_.InputCount() >= 2; }, 5000))
      return "nothing on the serial line";
    char got[16] = {};
    const int n = port_.Read(got, sizeof got);
    if (std::string(got, static_cast<size_t>(n)) != "ok")
      return "serial line got \"" + std::string(got, static_cast<size_t>(n)) + "\"";
    port_.Write("R", 1);
    const bool read = QTest::qWaitFor(
        [&] {
          std::lock_guard lock(mu_);
          return !received_.empty();
        },
        5000);
    std::lock_guard lock(mu_);
    if (!read) {
      const auto dc = bridge_->Device().Counts();
      return "nothing read over USB (read thread: " + std::to_string(reader_->ReadCount()) +
             " reads, " + std::to_string(reader_->RetryCount()) +
             " retries; bridge: " + std::to_string(bridge_->Statistics().inputsSent) +
             " inputs sent, " + std::to_string(bridge_->Model().ReceiveBufferBytes()) +
             " bytes waiting, uhid " + std::to_string(dc.opens) + " opens " +
             std::to_string(dc.closes) + " closes; " + attachedShape_ + "; " +
             frame_->FHidDevice->LastError() + ")";
    }
    if (received_ != "R") return "read \"" + received_ + "\"";
    return {};
  }

  widgets::MessageSink previousSink_;
  ScratchDir scratch_;
  TFormStorage storage_;
  TComPort port_;
  std::unique_ptr<TJvHidDeviceController> controller_;
  std::unique_ptr<TDevicesFrame> frame_;
  HidDevicePtr attached_;
  std::string attachedShape_;  // N and L of the read thread's run
  std::unique_ptr<THIDReadThread> reader_;
  std::mutex mu_;
  std::string received_;
};

TEST_F(ReplugKernel, AQuickReplugOrABounceEndsWithTheBridgeLiveAndConfigured) {
  StartPage();
  ASSERT_TRUE(QTest::qWaitFor([&] { return Deaf().empty(); }, 10000)) << Deaf();
  ASSERT_EQ(Exchange(), "");

  struct Cycle {
    int gapMs;
    bool bounce;  // in again for 150 ms, out for 180-250 ms, in again
  };
  // HALVORIC_REPLUG_ROUNDS repeats the set for a longer measurement.
  const char *roundsText = std::getenv("HALVORIC_REPLUG_ROUNDS");
  const int rounds = roundsText != nullptr ? std::max(1, std::atoi(roundsText)) : 1;
  std::vector<Cycle> cycles;
  for (int round = 0; round < rounds; ++round) {
    for (int gap : {10, 20, 40, 60, 90, 120, 150, 200})
      for (int i = 0; i < 2; ++i) cycles.push_back({gap, false});
    for (int i = 0; i < 6; ++i) cycles.push_back({10 + 30 * i, true});
  }
  std::mt19937 random(1234);
  int live = 0, sameNode = 0;
  std::string why;
  for (const Cycle &c : cycles) {
    SCOPED_TRACE(std::to_string(c.gapMs) + " ms" + (c.bounce ? ", bouncing" : ""));
    const std::string before = kerneltest::WaitForHidraw(sim::kProduct, 0ms).devNode;
    // The gaps are the stimulus: the event loop runs through them, as the
    // tool's does while a user replugs.
    ASSERT_TRUE(bridge_->Unplug(&why)) << why;
    QTest::qWait(c.gapMs);
    ASSERT_TRUE(bridge_->PlugIn(&why)) << why;
    if (c.bounce) {
      QTest::qWait(150);
      ASSERT_TRUE(bridge_->Unplug(&why)) << why;
      QTest::qWait(std::uniform_int_distribution<int>(180, 250)(random));
      ASSERT_TRUE(bridge_->PlugIn(&why)) << why;
    }
    // A rescan (2 s) and the page's work bound how long it may take.
    const bool ok = QTest::qWaitFor([&] { return Deaf().empty(); }, 10000);
    EXPECT_TRUE(ok) << Deaf();
    const std::string exchange = ok ? Exchange() : "not live";
    EXPECT_EQ(exchange, "");
    if (ok && exchange.empty()) ++live;
    if (kerneltest::WaitForHidraw(sim::kProduct, 0ms).devNode == before) ++sameNode;
  }
  std::printf(
      "[   INFO   ] %d of %zu replugs and bounces ended live and configured (%d on the same "
      "node)\n",
      live, cycles.size(), sameNode);
}

// The backend's own look and the controller's can differ (a bounce between
// the two enumerations): the periodic rescan must bring the controller to
// what the system has, whatever the backend saw last.
TEST_F(ReplugKernel, TheRescanBringsTheControllerToWhatTheSystemHas) {
  hid::HidrawBackend::Options options;
  options.monitor = false;  // the rescan alone
  options.rescanMs = 200;
  auto backend = std::make_unique<hid::HidrawBackend>(options);  // its last look: the bridge
  std::string why;
  ASSERT_TRUE(bridge_->Unplug(&why)) << why;
  ASSERT_TRUE(kerneltest::WaitForHidrawGone(sim::kProduct, 5s));
  controller_ = std::make_unique<TJvHidDeviceController>();
  controller_->AddBackend(std::move(backend));  // the controller's look: no bridge
  ASSERT_TRUE(bridge_->PlugIn(&why)) << why;    // the system: the bridge again
  HidDevicePtr dev;
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return controller_->CheckOutByID(dev, sim::kVendorId, sim::kProductId); }, 5000))
      << "the bridge is back but the controller does not list it";
  if (dev) controller_->CheckIn(dev);
}

}  // namespace

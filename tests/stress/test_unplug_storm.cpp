// The unplug storm (stress/storm.h) against the in-process virtual bridge:
// 200 cycles by default, unplugged 0 to 150 ms into the loop tests and
// plugged in again a tenth of the time at once (removal and arrival then
// reach the tool in one refresh), else after 1 to 200 ms spread evenly over
// the orders of magnitude, so that gaps short enough to fall inside the
// tool's reaction to the removal (its refresh, the read thread ending, the
// send cut short) come as often as the longer ones.
#include "app/commandline.h"
#include "sim/virtual_backend.h"
#include "stress/storm.h"

namespace {

class UnplugStorm : public storm::StormTest {
 protected:
  void SetUp() override {
    StormTest::SetUp();
    app::CommandLine line;
    line.virtualBridge = true;
    line.systemDevices = false;
    QString error;
    std::optional<TMainForm::Options> options = app::MakeWindowOptions(line, &error);
    ASSERT_TRUE(options) << error.toStdString();
    bridge_ = options->virtualBridge;
    Start(std::move(*options));
    ASSERT_NE(form->DevicesFrame->FHidDevice, nullptr);
    StartStorm(bridge_->Model());
  }

  void Unplug() override { bridge_->Unplug(); }
  void PlugIn() override { bridge_->PlugIn(); }
  bool PluggedIn() const override { return bridge_->PluggedIn(); }
  std::string Describe() const override {
    return ", connections " + std::to_string(bridge_->OpenConnections());
  }

  sim::VirtualBridgeBackend *bridge_ = nullptr;
};

TEST_F(UnplugStorm, LoopTestsBothWaysSurviveRandomUnplugs) {
  RunStorm(/*defaultCycles=*/200, /*maxRunMs=*/150, /*minGapMs=*/1, /*maxGapMs=*/200, Gaps::LogEven,
           /*atOnce=*/0.1);
}

}  // namespace

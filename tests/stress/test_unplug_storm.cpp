// The unplug storm (stress/storm.h) against the in-process virtual bridge:
// 200 cycles by default, unplugged 0 to 150 ms into the loop tests and
// plugged in again after up to 200 ms, a tenth of the time at once (removal
// and arrival then reach the tool in one refresh).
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
  RunStorm(/*defaultCycles=*/200, /*maxRunMs=*/150, /*minGapMs=*/-20, /*maxGapMs=*/200);
}

}  // namespace

// The two faces on the same line: the window's Data Transfers page and the
// runner of halvoric-cli send the same bytes through the same virtual bridge,
// one after the other, while the line does not carry them (the bridge's USB
// side stalled, a byte dropped on its way to the PC). Both must give the same
// verdict at the same time-out.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "cli/runner.h"
#include "engine/engine.h"
#include "hid/jvhid.h"
#include "serial/comport.h"
#include "settings/formstorage.h"
#include "sim/bridge_model.h"
#include "sim/virtual_backend.h"
#include "support/testdata.h"
#include "transfer/transferframe.h"
#include "widgets/hexeditor.h"
#include "widgets/memo.h"
#include "widgets/messages.h"

namespace {

using namespace std::chrono_literals;

// A verdict may come this much after its time-out on a machine whose every
// core is busy; the blocking pump ended held transfers tens of seconds late.
constexpr auto kLateVerdict = 2s;

class PageAndRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    previousSink_ =
        widgets::SetMessageSink([](QWidget *, widgets::MessageKind, const QString &) {});
    std::string error;
    auto backend = sim::VirtualBridgeBackend::Create(&error);
    ASSERT_NE(backend, nullptr) << error;
    bridge_ = backend.get();
    controller_.AddBackend(std::move(backend));
    ASSERT_TRUE(controller_.CheckOutByID(device_, sim::kVendorId, sim::kProductId));
    port_.SetPort(QString::fromStdString(bridge_->PcPortPath()));
    port_.SetBaudRate(br9600);
    port_.Timeouts().WriteTotalMultiplier = 2;
    port_.Timeouts().WriteTotalConstant = 5;
    port_.SetConnected(true);
    ASSERT_TRUE(port_.Connected()) << port_.LastError().toStdString();
    storage_.PutSetting("SerialAutoCheck", true);
    storage_.PutSetting("USBAutoCheck", true);
  }
  void TearDown() override { widgets::SetMessageSink(previousSink_); }

  // The page's verdict on one send of `data` from the given side.
  std::optional<transfer::TransferResult> PageVerdict(transfer::Direction direction,
                                                      const std::string &data,
                                                      const std::function<void()> &hold,
                                                      std::chrono::milliseconds *limit) {
    TTransferFrame frame;
    frame.resize(900, 700);
    frame.show();
    if (!QTest::qWaitForWindowExposed(&frame)) return std::nullopt;
    frame.Attach(storage_, device_, port_);
    const bool serial = direction == transfer::Direction::SerialToUsb;
    transfer::TransferEngine &engine =
        serial ? static_cast<transfer::TransferEngine &>(frame.SerialEngine()) : frame.UsbEngine();
    std::optional<transfer::TransferResult> result;
    QObject::connect(&engine, &transfer::TransferEngine::Finished,
                     [&](const transfer::TransferResult &r) { result = r; });
    (serial ? frame.SerialMemo : frame.USBMemo)->SetBytes(QByteArray::fromStdString(data));
    hold();
    (serial ? frame.SerialSend : frame.USBSend)->click();
    if (!QTest::qWaitFor([&] { return result.has_value(); }, 60000)) return std::nullopt;
    if (result) {
      *limit = std::chrono::duration_cast<std::chrono::milliseconds>(engine.TimeOut().tick) *
               result->tickLimit;
    }
    frame.Detach();
    return result;
  }

  // The runner's verdict on one transfer of `data` with the page's time-out.
  std::optional<transfer::TransferResult> RunnerVerdict(transfer::Direction direction,
                                                        const std::string &data,
                                                        const std::function<void()> &hold,
                                                        std::chrono::milliseconds limit) {
    std::optional<transfer::TransferResult> result;
    cli::PairRunner runner("vbridge1", device_, &port_);
    if (!QTest::qWaitFor([&] { return runner.ReaderReady(); }, 10000)) return std::nullopt;
    runner.OnFinished = [&](const transfer::TransferResult &r, const cli::PairRunner &) {
      result = r;
    };
    cli::Pump pump;
    pump.Add(&runner);
    pump.Start();
    cli::Plan plan;
    plan.direction = direction == transfer::Direction::SerialToUsb
                         ? cli::DirectionMode::SerialToUsb
                         : cli::DirectionMode::UsbToSerial;
    plan.data = data;
    plan.baud = 9600;
    plan.timeoutMs = limit.count();
    hold();
    runner.Run(plan);
    if (!QTest::qWaitFor([&] { return runner.Done(); }, 60000)) return std::nullopt;
    return result;
  }

  TJvHidDeviceController controller_;
  sim::VirtualBridgeBackend *bridge_ = nullptr;
  HidDevicePtr device_;
  TComPort port_;
  TFormStorage storage_;
  widgets::MessageSink previousSink_;
};

TEST_F(PageAndRunner, AHeldLineGivesBothFacesTheSameVerdictAtTheSameTimeOut) {
  struct Case {
    const char *name;
    transfer::Direction direction;
    std::function<void(sim::BridgeModel &)> hold;
  };
  const Case cases[] = {
      {"stalled USB side", transfer::Direction::SerialToUsb,
       [](sim::BridgeModel &m) { m.StallUsb(12s); }},
      {"a byte lost towards the PC", transfer::Direction::UsbToSerial,
       [](sim::BridgeModel &m) { m.DropNextByte(sim::Direction::UsbToSerial); }},
  };
  const std::string data(64, 'h');
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::chrono::milliseconds limit{0};
    const auto page = PageVerdict(
        c.direction, data, [&] { c.hold(bridge_->Model()); }, &limit);
    ASSERT_TRUE(page);
    ASSERT_GT(limit.count(), 0);
    const auto runner = RunnerVerdict(
        c.direction, data, [&] { c.hold(bridge_->Model()); }, limit);
    ASSERT_TRUE(runner);
    EXPECT_EQ(page->outcome, transfer::Outcome::TimeOut);
    EXPECT_EQ(runner->outcome, page->outcome);
    for (const transfer::TransferResult *r : {&*page, &*runner}) {
      EXPECT_GE(r->elapsed, limit);
      EXPECT_LT(r->elapsed, limit + kLateVerdict);
    }
    EXPECT_EQ(runner->bytesReceived, page->bytesReceived);
  }
}

}  // namespace

// One transfer through both faces on the same line against the virtual
// bridge: the Data Transfers page and halvoric-cli's pair runner must judge
// it alike and give it the same time-out.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>

#include <memory>
#include <optional>
#include <string>

#include "cli/runner.h"
#include "engine/line.h"
#include "hid/jvhid.h"
#include "serial/comport.h"
#include "settings/formstorage.h"
#include "sim/virtual_backend.h"
#include "support/testdata.h"
#include "transfer/transferframe.h"
#include "widgets/memo.h"

namespace {

using transfer::Direction;
using transfer::Outcome;

// What Arm asks of the bridge model before a transfer: nothing, one lost byte or one altered byte.
// In the cases below a lost byte ends as a time-out and an altered one as a mismatch.
enum class Fault { None, Drop, Corrupt };

// One transfer with the verdict and time-out, in ticks, that both faces must reach.
struct Case {
  const char *name;
  int speedIndex;
  Direction direction;
  std::string data;
  Fault fault;
  Outcome outcome;
  int tickLimit;
};

// One virtual bridge and its port, both set to the case's line as each face
// sets them.
class Rig {
 public:
  // The ASSERT macros return from this method only, so a caller has to check HasFatalFailure
  // before it uses the rig.
  void Open(const transfer::LineSettings &line) {
    std::string error;
    auto backend = sim::VirtualBridgeBackend::Create(&error);
    ASSERT_NE(backend, nullptr) << error;
    // Taken before the move below empties the pointer; the rig keeps it only to reach the port
    // path and the model.
    bridge_ = backend.get();
    controller_.AddBackend(std::move(backend));
    ASSERT_TRUE(controller_.CheckOutByID(device_, sim::kVendorId, sim::kProductId));
    port_.SetPort(QString::fromStdString(bridge_->PcPortPath()));
    transfer::SetWriteTimeOuts(port_);
    std::string why;
    ASSERT_TRUE(transfer::ApplyLine(port_, line, &why)) << why;
    port_.SetConnected(true);
    ASSERT_TRUE(port_.Connected()) << port_.LastError().toStdString();
    ASSERT_TRUE(transfer::ConfigureBridge(*device_, line, &why)) << why;
  }

  // Sends the case by clicking the page's own button. Returns nullopt if the window is not exposed
  // or no result comes within 60 s.
  std::optional<transfer::TransferResult> ThroughThePage(const Case &c) {
    TFormStorage storage;
    storage.PutSetting("SerialAutoCheck", true);
    storage.PutSetting("USBAutoCheck", true);
    TTransferFrame frame;
    frame.resize(900, 700);
    frame.show();
    if (!QTest::qWaitForWindowExposed(&frame)) return std::nullopt;
    frame.Attach(storage, device_, port_);
    const bool serial = c.direction == Direction::SerialToUsb;
    // The cast gives both branches the base type, so that the conditional yields a reference to
    // the frame's own engine.
    transfer::TransferEngine &engine =
        serial ? static_cast<transfer::TransferEngine &>(frame.SerialEngine()) : frame.UsbEngine();
    std::optional<transfer::TransferResult> result;
    QObject::connect(&engine, &transfer::TransferEngine::Finished,
                     [&](const transfer::TransferResult &r) { result = r; });
    // The length is passed explicitly because Counter's data begins with a zero byte, which would
    // end a C string at once.
    const QByteArray bytes(c.data.data(), static_cast<qsizetype>(c.data.size()));
    (serial ? frame.SerialMemo : frame.USBMemo)->SetBytes(bytes);
    // Armed last before the click, so that the fault falls on this transfer.
    Arm(c);
    (serial ? frame.SerialSend : frame.USBSend)->click();
    const bool finished = QTest::qWaitFor([&] { return result.has_value(); }, 60000);
    // Reached with or without a result, and before the frame and its storage are destroyed.
    frame.Detach();
    return finished ? result : std::nullopt;
  }

  // Sends the same case as a plan of one transfer. Returns nullopt if the reader is not ready
  // within 10 s or no result comes within 60 s.
  std::optional<transfer::TransferResult> ThroughTheRunner(const Case &c,
                                                           const transfer::LineSettings &line) {
    cli::PairRunner runner("vbridge", device_, &port_);
    if (!QTest::qWaitFor([&] { return runner.ReaderReady(); }, 10000)) return std::nullopt;
    std::optional<transfer::TransferResult> result;
    runner.OnFinished = [&](const transfer::TransferResult &r, const cli::PairRunner &) {
      result = r;
    };
    cli::Pump pump;
    pump.Add(&runner);
    pump.Start();
    cli::Plan plan;
    plan.direction = c.direction == Direction::SerialToUsb ? cli::DirectionMode::SerialToUsb
                                                           : cli::DirectionMode::UsbToSerial;
    plan.data = c.data;
    plan.count = 1;
    plan.baud = transfer::SpeedAt(line.speedIndex).baud;  // as halvoric-cli plans it
    Arm(c);
    runner.Run(plan);
    const bool finished = QTest::qWaitFor([&] { return result.has_value(); }, 60000);
    // The pump holds a pointer to the runner, so it stops while the runner still exists.
    pump.Stop();
    return finished ? result : std::nullopt;
  }

 private:
  // Translates the case's direction into the model's and arms at most one fault, for the next byte
  // that way.
  void Arm(const Case &c) {
    const sim::Direction d = c.direction == Direction::SerialToUsb ? sim::Direction::SerialToUsb
                                                                   : sim::Direction::UsbToSerial;
    if (c.fault == Fault::Drop) bridge_->Model().DropNextByte(d);
    if (c.fault == Fault::Corrupt) bridge_->Model().CorruptNextByte(d);
  }

  TJvHidDeviceController controller_;
  sim::VirtualBridgeBackend *bridge_ = nullptr;
  HidDevicePtr device_;
  TComPort port_;
};

// Bytes counting up from zero: Counter(16) is 00 to 0F. Beyond 256 bytes the values repeat.
std::string Counter(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i);
  return s;
}

// Speed indices: 1 is 4800, 3 is 19200, 5 is 57600 baud. At 57600 baud 16
// KiB take 2.84 s on the wire: with a quarter more and one second, 114 ticks.
TEST(TwoFaces, JudgeOneTransferAlikeWithTheSameTimeOut) {
  testsupport::TempDir dir;  // for anything the page writes
  testsupport::ScopedCwd cwd{dir.path()};
  // The long case is 16384 * 10 / 57600 = 2.84 s; times 1.25 plus 1 s gives 4.56 s, which fits 114
  // ticks of about 40 ms. Sixteen bytes need far less, yet 100 is expected at each speed, so short
  // transfers rest on a minimum.
  const Case cases[] = {
      {"success", 3, Direction::SerialToUsb, Counter(16), Fault::None, Outcome::Success, 100},
      {"mismatch", 1, Direction::UsbToSerial, Counter(16), Fault::Corrupt, Outcome::Mismatch, 100},
      {"time-out", 5, Direction::SerialToUsb, Counter(16), Fault::Drop, Outcome::TimeOut, 100},
      {"long time-out", 5, Direction::UsbToSerial, std::string(16384, 'U'), Fault::Drop,
       Outcome::TimeOut, 114},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    transfer::LineSettings line;
    line.speedIndex = c.speedIndex;
    std::optional<transfer::TransferResult> page, runner;
    {
      // Each face gets a fresh bridge and port, and the first rig is gone before the second opens,
      // so no armed fault or leftover byte passes between them.
      Rig rig;
      rig.Open(line);
      if (::testing::Test::HasFatalFailure()) return;
      page = rig.ThroughThePage(c);
    }
    {
      Rig rig;
      rig.Open(line);
      if (::testing::Test::HasFatalFailure()) return;
      runner = rig.ThroughTheRunner(c, line);
    }
    ASSERT_TRUE(page.has_value());
    ASSERT_TRUE(runner.has_value());
    EXPECT_STREQ(transfer::OutcomeName(page->outcome), transfer::OutcomeName(c.outcome));
    // The page is held to the table and the runner to the page, so a failure shows whether the
    // verdict is wrong or the faces disagree.
    EXPECT_STREQ(transfer::OutcomeName(runner->outcome), transfer::OutcomeName(page->outcome));
    EXPECT_EQ(page->tickLimit, c.tickLimit);
    EXPECT_EQ(runner->tickLimit, page->tickLimit);
    EXPECT_EQ(runner->mismatch.has_value(), page->mismatch.has_value());
    // EXPECT above does not stop the test, so both must be checked before they are dereferenced.
    if (page->mismatch && runner->mismatch) {
      EXPECT_EQ(runner->mismatch->offset, page->mismatch->offset);
      EXPECT_EQ(runner->mismatch->received, page->mismatch->received);
    }
  }
}

}  // namespace

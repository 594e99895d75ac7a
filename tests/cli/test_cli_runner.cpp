// The pair runner against a scripted bridge, with a pseudo-terminal as the
// PC's serial port.
#include <gtest/gtest.h>

#include <QTest>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <vector>

#include "cli/runner.h"
#include "fake_backend.h"
#include "hid/jvhid.h"
#include "serial/comport.h"
#include "support/pty_pair.h"

namespace {

using namespace std::chrono_literals;

// A fault the bridge is made to send from the start hook belongs to that
// transfer, even when the read thread is still handing it on as the
// transfer starts: the start's flush of what came before must not take it.
TEST(PairRunner, AReportSentFromTheStartHookIsJudgedByThatTransfer) {
  testsupport::PtyPair pty;
  TComPort port;
  port.SetPort(QString::fromStdString(pty.slavePath()));
  port.SetConnected(true);
  ASSERT_TRUE(port.Connected()) << port.LastError().toStdString();
  auto backend = std::make_unique<fakehid::FakeBackend>();
  const std::shared_ptr<fakehid::FakeDevice> bridge = fakehid::FakeDevice::Bridge();
  backend->Add(bridge);
  TJvHidDeviceController controller;
  controller.AddBackend(std::move(backend));
  HidDevicePtr device;
  ASSERT_TRUE(controller.CheckOutByID(device, 0x1209, 0x0001));

  cli::PairRunner runner("fake", device, &port);
  ASSERT_TRUE(bridge->WaitForPendingRead(5s));  // the read thread has its connection
  // The read thread takes the report and is held before handing it on
  // until the start is behind it.
  bridge->SetDrainReadsHeld(true);
  struct Release {
    fakehid::FakeDevice &device;
    ~Release() { device.SetDrainReadsHeld(false); }
  } release{*bridge};
  bool held = false;
  runner.OnStarted = [&](transfer::Direction, uint64_t) {
    bridge->InjectInput({9, 0, 0, 0, 0, 0, 0, 0});
    held = bridge->WaitForHeldDrainRead(5s);
  };
  std::vector<transfer::TransferResult> results;
  runner.OnFinished = [&](const transfer::TransferResult &r, const cli::PairRunner &) {
    results.push_back(r);
  };
  cli::Pump pump;
  pump.Add(&runner);
  pump.Start();
  cli::Plan plan;
  plan.direction = cli::DirectionMode::SerialToUsb;
  plan.data = "0123456789";
  plan.timeoutMs = 5000;  // nothing else comes: a lost report ends in a time-out
  runner.Run(plan);
  ASSERT_TRUE(held);
  bridge->SetDrainReadsHeld(false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !results.empty(); }, 20000));
  EXPECT_EQ(std::string(transfer::OutcomeName(results[0].outcome)), "BadReport");
  EXPECT_EQ(results[0].badReport, (std::vector<uint8_t>{0, 9, 0, 0, 0, 0, 0, 0, 0}));
}

// A bridge that takes no output report holds the USB-to-serial line: the
// transfer still ends in a time-out when the page's would (its tick limit in
// 40 ms ticks), since no write holds the runner's thread; a given time-out
// holds to the millisecond.
TEST(PairRunner, AHeldUsbLineEndsInATimeOutWhenThePageWould) {
  testsupport::PtyPair pty;
  TComPort port;
  port.SetPort(QString::fromStdString(pty.slavePath()));
  port.SetConnected(true);
  ASSERT_TRUE(port.Connected()) << port.LastError().toStdString();
  auto backend = std::make_unique<fakehid::FakeBackend>();
  const std::shared_ptr<fakehid::FakeDevice> bridge = fakehid::FakeDevice::Bridge();
  backend->Add(bridge);
  TJvHidDeviceController controller;
  controller.AddBackend(std::move(backend));
  HidDevicePtr device;
  ASSERT_TRUE(controller.CheckOutByID(device, 0x1209, 0x0001));
  bridge->SetWritesHeld(true);
  struct Release {
    fakehid::FakeDevice &device;
    ~Release() { device.SetWritesHeld(false); }
  } release{*bridge};

  cli::PairRunner runner("fake", device, &port);
  std::vector<transfer::TransferResult> results;
  runner.OnFinished = [&](const transfer::TransferResult &r, const cli::PairRunner &) {
    results.push_back(r);
  };
  cli::Pump pump;
  pump.Add(&runner);
  pump.Start();
  struct Case {
    std::optional<int64_t> timeoutMs;
    std::chrono::milliseconds limit;
  };
  // What the page allows on the same line.
  const transfer::TimeOutSettings page = transfer::TransferTimeOut(9600);
  const std::string data(500, 'u');
  const Case cases[] = {
      {std::nullopt, transfer::TimeOutTicks(data.size(), page) * page.tick},
      {333, std::chrono::milliseconds(333)},
  };
  for (const Case &c : cases) {
    results.clear();
    cli::Plan plan;
    plan.direction = cli::DirectionMode::UsbToSerial;
    plan.data = data;
    plan.baud = 9600;
    plan.timeoutMs = c.timeoutMs;
    runner.Run(plan);
    ASSERT_TRUE(QTest::qWaitFor([&] { return runner.Done(); }, 60000));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].outcome, transfer::Outcome::TimeOut);
    EXPECT_GE(results[0].elapsed, c.limit);
    // A busy machine may be late by a few ticks, never by the held writes.
    EXPECT_LT(results[0].elapsed, c.limit + 2s);
    EXPECT_EQ(results[0].bytesReceived, 0u);
    // Sent counts only what the bridge took: the held write's report at most.
    EXPECT_LE(results[0].bytesSent, 7u);
    bridge->SetWritesHeld(false);
    runner.WaitIdle();
    bridge->SetWritesHeld(true);
  }
}

// The serial line hangs up between two transfers: the pair does not wait
// for ever for a transfer that cannot begin; it ends once the line stayed
// away longer than its reconnect time-out, every transfer after the first
// failed.
TEST(PairRunner, AHangUpBetweenTransfersEndsThePairAfterItsReconnectTimeOut) {
  testsupport::PtyPair pty;
  TComPort port;
  port.SetPort(QString::fromStdString(pty.slavePath()));
  port.SetConnected(true);
  ASSERT_TRUE(port.Connected()) << port.LastError().toStdString();
  auto backend = std::make_unique<fakehid::FakeBackend>();
  const std::shared_ptr<fakehid::FakeDevice> bridge = fakehid::FakeDevice::Bridge();
  backend->Add(bridge);
  TJvHidDeviceController controller;
  controller.AddBackend(std::move(backend));
  HidDevicePtr device;
  ASSERT_TRUE(controller.CheckOutByID(device, 0x1209, 0x0001));

  cli::PairRunner runner("fake", device, &port);
  runner.SetReconnectTimeout(300ms);
  std::vector<transfer::TransferResult> results;
  bool hungUp = false;
  runner.OnFinished = [&](const transfer::TransferResult &r, const cli::PairRunner &) {
    results.push_back(r);
    if (hungUp) return;
    // The far end closes in the pause after the first verdict (the master's
    // descriptor number stays valid for the pair's own clean-up).
    hungUp = true;
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(null, 0);
    ::dup2(null, pty.masterFd());
    ::close(null);
  };
  cli::Pump pump;
  pump.Add(&runner);
  pump.Start();
  cli::Plan plan;
  plan.direction = cli::DirectionMode::UsbToSerial;
  plan.data = "nothing comes back";  // the fake bridge has no serial line
  plan.count = 3;
  plan.intervalMs = 200;
  plan.timeoutMs = 100;
  runner.Run(plan);
  ASSERT_TRUE(QTest::qWaitFor([&] { return runner.Done(); }, 30000));
  EXPECT_TRUE(runner.LineGone());
  ASSERT_FALSE(results.empty());
  for (const transfer::TransferResult &r : results)
    EXPECT_NE(r.outcome, transfer::Outcome::Success);
  EXPECT_LT(results.size(), 3u);  // the third never began
}

// The PC's port held by XOFF (its output suspended, as tcflow(TCOOFF) or a
// received XOFF leaves it): the port takes nothing, so nothing counts as
// sent, and the transfer ends in its time-out on time.
TEST(PairRunner, APortHeldByXoffTakesNothingAndTheTransferEndsInItsTimeOut) {
  testsupport::PtyPair pty;
  // Opened before the port takes the line for itself (exclusive use).
  const int line = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(line, 0);
  struct Close {
    int fd;
    ~Close() {
      ::tcflow(fd, TCOON);
      ::close(fd);
    }
  } closeLine{line};
  TComPort port;
  port.SetPort(QString::fromStdString(pty.slavePath()));
  port.SetConnected(true);
  ASSERT_TRUE(port.Connected()) << port.LastError().toStdString();
  ASSERT_EQ(::tcflow(line, TCOOFF), 0);
  auto backend = std::make_unique<fakehid::FakeBackend>();
  const std::shared_ptr<fakehid::FakeDevice> bridge = fakehid::FakeDevice::Bridge();
  backend->Add(bridge);
  TJvHidDeviceController controller;
  controller.AddBackend(std::move(backend));
  HidDevicePtr device;
  ASSERT_TRUE(controller.CheckOutByID(device, 0x1209, 0x0001));

  cli::PairRunner runner("fake", device, &port);
  std::vector<transfer::TransferResult> results;
  runner.OnFinished = [&](const transfer::TransferResult &r, const cli::PairRunner &) {
    results.push_back(r);
  };
  cli::Pump pump;
  pump.Add(&runner);
  pump.Start();
  cli::Plan plan;
  plan.direction = cli::DirectionMode::SerialToUsb;
  plan.data = std::string(2000, 'x');  // more than any terminal buffer lets by
  plan.baud = 115200;
  plan.timeoutMs = 700;
  runner.Run(plan);
  ASSERT_TRUE(QTest::qWaitFor([&] { return runner.Done(); }, 60000));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].outcome, transfer::Outcome::TimeOut);
  EXPECT_GE(results[0].elapsed, 700ms);
  EXPECT_LT(results[0].elapsed, 700ms + 2s);
  EXPECT_EQ(results[0].bytesSent, 0u);
}

}  // namespace

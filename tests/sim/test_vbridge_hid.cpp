// The virtual bridge seen through the HID layer above it, as the tool uses
// it: the controller lists it, its capabilities come from its descriptor,
// configuration commands reach the model, reports cross in the Windows
// layout, and unplugging reaches the controller.
#include <QCoreApplication>
#include <QSerialPort>
#include <QTest>

#include <future>

#include "bridge/command.h"
#include "hid/jvhid.h"
#include "pc_port.h"
#include "sim/virtual_backend.h"

namespace {

using namespace simtest;

class VbridgeHid : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    auto backend = sim::VirtualBridgeBackend::Create(&error);
    ASSERT_TRUE(backend) << error;
    backend_ = backend.get();
    controller_.AddBackend(std::move(backend));
    ASSERT_TRUE(controller_.CheckOutByID(device_, sim::kVendorId, sim::kProductId));
    pc_ = std::make_unique<PcPort>(backend_->PcPortPath(), 9600);
  }
  void TearDown() override {
    if (device_) controller_.CheckIn(device_);
  }

  TJvHidDeviceController controller_;
  sim::VirtualBridgeBackend *backend_ = nullptr;  // owned by the controller
  HidDevicePtr device_;
  std::unique_ptr<PcPort> pc_;
};

TEST_F(VbridgeHid, ListedWithItsAttributesAndCapabilities) {
  EXPECT_EQ(device_->VendorID(), 0x1209);
  EXPECT_EQ(device_->ProductID(), 0x0B71);
  EXPECT_EQ(device_->VersionNumber(), 0x0100);
  EXPECT_EQ(device_->ProductName(), "Virtual USB-RS232 Bridge");
  EXPECT_EQ(device_->VendorName(), "Halvoric");
  EXPECT_EQ(device_->SerialNumber(), "VB0001");
  const THIDPCaps &caps = device_->Caps();
  EXPECT_EQ(caps.UsagePage, 0xFF80);
  EXPECT_EQ(caps.InputReportByteLength, 9);
  EXPECT_EQ(caps.OutputReportByteLength, 9);
  EXPECT_EQ(caps.FeatureReportByteLength, 9);
  EXPECT_EQ(caps.NumberFeatureValueCaps, 1);
}

TEST_F(VbridgeHid, ConfigurationCommandsReachTheModel) {
  sim::BridgeModel &m = backend_->Model();
  std::string why;
  EXPECT_TRUE(bridge::SendBridgeCommand(device_.get(), 5, 0, &why)) << why;
  EXPECT_EQ(m.SpeedIndex(), 5);
  EXPECT_TRUE(bridge::SendBridgeCommand(device_.get(), 11, 0, &why)) << why;
  EXPECT_TRUE(m.HardwareFlow());
  EXPECT_TRUE(bridge::SendBridgeCommand(device_.get(), 12, 44, &why)) << why;
  EXPECT_EQ(m.BufferLimit(), 44);
  m.SetRefuseFeatureReports(true);
  EXPECT_FALSE(bridge::SendBridgeCommand(device_.get(), 2, 0, &why));
  EXPECT_EQ(m.SpeedIndex(), 5);
}

TEST_F(VbridgeHid, ReportsCrossInTheWindowsLayout) {
  const uint8_t out[9] = {0, 3, 'a', 'b', 'c', 0, 0, 0, 0};
  ASSERT_TRUE(device_->WriteReport(out, sizeof out)) << device_->LastError();
  EXPECT_EQ(pc_->read(3), (Bytes{'a', 'b', 'c'}));

  ASSERT_TRUE(device_->SetNumInputBuffers(32));
  std::vector<uint8_t> buf(9 * 32);
  // The read side's connection opens at its first read and gets only the
  // reports that come after: open it (a read that gives up at once) before
  // the bytes are sent.
  {
    const std::atomic<bool> stopped{true};
    ASSERT_EQ(device_->ReadBulk(buf.data(), buf.size(), stopped), THidReadResult::Stopped);
  }
  std::atomic<bool> stop{false};
  auto reader = std::async(std::launch::async, [&] {
    Bytes got;
    while (got.size() < 5) {
      std::fill(buf.begin(), buf.end(), 0);
      if (device_->ReadBulk(buf.data(), buf.size(), stop) != THidReadResult::Completed) break;
      for (size_t at = 0; at < buf.size(); at += 9) {
        if (buf[at + 1] == 0) continue;
        EXPECT_EQ(buf[at], 0) << "report ID byte in front";
        got.insert(got.end(), buf.begin() + at + 2, buf.begin() + at + 2 + buf[at + 1]);
      }
    }
    return got;
  });
  pc_->write({'h', 'e', 'l', 'l', 'o'});
  // A read waiting for reports that never come ends only on stop: the
  // deadline sets it.
  if (reader.wait_for(30s) != std::future_status::ready) ADD_FAILURE() << "no report within 30 s";
  stop = true;
  EXPECT_EQ(reader.get(), (Bytes{'h', 'e', 'l', 'l', 'o'}));
}

// The bridge hands over the reports of several frames at once. A flush
// still drops every report of a frame before it, also those that reach the
// host after the flush, so that a transfer started then is not judged on
// bytes of the one before.
TEST_F(VbridgeHid, AFlushDropsTheReportsOfEarlierFramesThatComeLater) {
  ASSERT_TRUE(device_->SetNumInputBuffers(32));
  std::vector<uint8_t> buf(9 * 32);
  {
    const std::atomic<bool> stopped{true};
    ASSERT_EQ(device_->ReadBulk(buf.data(), buf.size(), stopped), THidReadResult::Stopped);
  }
  sim::BridgeModel &m = backend_->Model();
  pc_->write({'o', 'l', 'd'});
  // The reports went to the connection, none of them read yet.
  ASSERT_TRUE(WaitFor([&] { return m.Counts().bytesToUsb == 3; }));
  ASSERT_TRUE(device_->FlushQueue());
  pc_->write({'n', 'e', 'w'});
  std::atomic<bool> stop{false};
  auto reader = std::async(std::launch::async, [&] {
    Bytes got;
    while (got.size() < 3) {
      std::fill(buf.begin(), buf.end(), 0);
      if (device_->ReadBulk(buf.data(), buf.size(), stop) != THidReadResult::Completed) break;
      for (size_t at = 0; at < buf.size(); at += 9)
        got.insert(got.end(), buf.begin() + at + 2, buf.begin() + at + 2 + buf[at + 1]);
    }
    return got;
  });
  if (reader.wait_for(30s) != std::future_status::ready) ADD_FAILURE() << "no report within 30 s";
  stop = true;
  EXPECT_EQ(reader.get(), (Bytes{'n', 'e', 'w'}));
}

TEST_F(VbridgeHid, UnplugReachesTheControllerAndEndsAPendingRead) {
  int changes = 0;
  controller_.SetOnDeviceChange([&] { ++changes; });
  const int initial = changes;  // the first handler runs at once
  std::atomic<bool> stop{false};
  auto reader = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(9 * 32);
    return device_->ReadBulk(buf.data(), buf.size(), stop);
  });
  // Whatever fails below, the reader ends before its future is waited for.
  struct StopOnExit {
    std::atomic<bool> &stop;
    ~StopOnExit() { stop = true; }
  } stopOnExit{stop};
  backend_->Unplug();
  QTRY_VERIFY_WITH_TIMEOUT(changes > initial, 5000);
  EXPECT_FALSE(device_->IsPluggedIn());
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << "the removal must end the read";
  EXPECT_NE(reader.get(), THidReadResult::Completed);
  stop = true;

  backend_->PlugIn();
  QTRY_VERIFY_WITH_TIMEOUT(changes > initial + 1, 5000);
  controller_.CheckIn(device_);
  ASSERT_TRUE(controller_.CheckOutByID(device_, sim::kVendorId, sim::kProductId));
  EXPECT_TRUE(device_->IsPluggedIn());
  EXPECT_TRUE(bridge::SendBridgeCommand(device_.get(), 3, 0));
  EXPECT_EQ(backend_->Model().SpeedIndex(), 3);
}

// The PC end as the tool opens it: a Qt serial port on the pty slave. Its
// speed is what the bridge compares with its own.
TEST_F(VbridgeHid, AQtSerialPortAtAnotherSpeedGetsGarbledBytes) {
  pc_.reset();
  QSerialPort port(QString::fromStdString(backend_->PcPortPath()));
  ASSERT_TRUE(port.open(QIODevice::ReadWrite)) << port.errorString().toStdString();
  const uint8_t out[9] = {0, 2, 'o', 'k', 0, 0, 0, 0, 0};
  for (const auto &[baud, index, garbled] :
       {std::tuple{19200, 2, true}, std::tuple{19200, 3, false}, std::tuple{57600, 5, false}}) {
    ASSERT_TRUE(port.setBaudRate(baud));
    ASSERT_TRUE(bridge::SendBridgeCommand(device_.get(), static_cast<uint8_t>(index), 0));
    ASSERT_TRUE(device_->WriteReport(out, sizeof out)) << device_->LastError();
    QByteArray got;
    QTRY_VERIFY_WITH_TIMEOUT((got += port.readAll()).size() >= 2, 5000);
    const QByteArray expected =
        garbled ? QByteArray{} + char(sim::GarbleByte('o')) + char(sim::GarbleByte('k'))
                : QByteArray("ok");
    EXPECT_EQ(got, expected) << "PC at " << baud << ", bridge speed index " << index;
  }
}

}  // namespace

// Unplugged and plugged in again before the controller looked (both notices
// handled in one pass): the device object stays, and its writes, feature
// reports and reads must reach the new bridge rather than the dead handle.
TEST_F(VbridgeHid, AReplugTheControllerDidNotSeeLeavesTheDeviceWorking) {
  const uint8_t out[9] = {0, 1, 'x', 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(device_->WriteReport(out, sizeof out)) << device_->LastError();
  EXPECT_EQ(pc_->read(1), (Bytes{'x'}));
  ASSERT_TRUE(bridge::SendBridgeCommand(device_.get(), 2, 0));

  backend_->Unplug();
  backend_->PlugIn();
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  ASSERT_TRUE(device_->IsPluggedIn());

  // The first use may find the old handle dead; the next one works.
  std::string why;
  const bool first = bridge::SendBridgeCommand(device_.get(), 12, 44, &why);
  if (!first) {
    EXPECT_NE(why.find(sim::kVirtualDevicePath), std::string::npos) << why;
  }
  EXPECT_TRUE(bridge::SendBridgeCommand(device_.get(), 12, 44, &why)) << why;
  EXPECT_EQ(backend_->Model().BufferLimit(), 44);
  const uint8_t out2[9] = {0, 1, 'y', 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(device_->WriteReport(out2, sizeof out2)) << device_->LastError();
  EXPECT_EQ(pc_->read(1), (Bytes{'y'}));
}

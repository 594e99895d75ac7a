// The Devices page across a replug that one look of the system sees whole
// (a removal and an arrival in one batch, on the same node or a new one):
// the page ends holding a live device object for the bridge that is there,
// reads and writes reach it, and it is configured again as at any arrival.
#include <gtest/gtest.h>

#include <QTest>

#include <atomic>

#include "devices/devicesframe.h"
#include "fake_backend.h"
#include "support/pty_pair.h"
#include "support/testdata.h"
#include "widgets/messages.h"

namespace {

using fakehid::FakeBackend;
using fakehid::FakeDevice;
using Bytes = std::vector<uint8_t>;

std::shared_ptr<FakeDevice> Arrival(const std::string &path, const std::string &instance) {
  hid::DeviceInfo info = FakeDevice::Bridge(path, 0x1209, 0x0B71)->collections().at(0);
  info.instance = instance;
  return std::make_shared<FakeDevice>(path, fakehid::BridgeDescriptor(), std::vector{info});
}

// Feature reports of the configuration: the speed index, and command 12
// with the buffer limit.
bool Configured(const FakeDevice &device, uint8_t speedIndex, uint8_t limit) {
  bool speed = false, buffer = false;
  for (const Bytes &f : device.Features()) {
    if (f.size() >= 3 && f[1] == speedIndex) speed = true;
    if (f.size() >= 3 && f[1] == 12 && f[2] == limit) buffer = true;
  }
  return speed && buffer;
}

TEST(DevicesPageReplug, ARemovalAndAnArrivalInOneBatchEndWithTheLiveBridgeConfigured) {
  struct Case {
    const char *what;
    std::string nextPath;
  };
  for (const Case &c :
       {Case{"same node", "/dev/fake-hidraw0"}, Case{"new node", "/dev/fake-hidraw1"}}) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    testsupport::ScopedCwd cwd(dir.path());
    const auto previousSink =
        widgets::SetMessageSink([](QWidget *, widgets::MessageKind, const QString &) {});
    testsupport::PtyPair pty;
    TComPort::RegisterPort("ttyREPLUG0", QString::fromStdString(pty.slavePath()));
    {
      TFormStorage writer;
      writer.PutSetting("COMPort", std::string("ttyREPLUG0"));
      writer.PutSetting("BaudRate", std::string("9600"));
      writer.WriteStoredValues();
      writer.WriteString("BufferLimit", "25");
    }

    auto first = Arrival("/dev/fake-hidraw0", "0003:1209:0B71.0001");
    auto second = Arrival(c.nextPath, "0003:1209:0B71.0002");
    TFormStorage storage;
    TComPort port;
    auto owned = std::make_unique<FakeBackend>();
    owned->Add(first);
    FakeBackend *backend = owned.get();
    TJvHidDeviceController controller;
    controller.AddBackend(std::move(owned));
    std::vector<const TJvHidDevice *> told;
    {
      TDevicesFrame frame;
      frame.Init(storage, controller, port, [&](QObject *, bool portChanged) {
        if (!portChanged) told.push_back(frame.FHidDevice.get());
      });
      ASSERT_TRUE(port.Connected()) << port.LastError().toStdString();
      ASSERT_TRUE(frame.FHidDevice);
      EXPECT_TRUE(Configured(*first, 2, 25));

      backend->Replace(first, second);

      const HidDevicePtr now = frame.FHidDevice;
      ASSERT_TRUE(now) << "the page lost the bridge";
      EXPECT_TRUE(now->IsPluggedIn()) << "the page holds the object of the bridge that left";
      EXPECT_EQ(now->DevicePath(), c.nextPath);
      EXPECT_TRUE(Configured(*second, 2, 25)) << "the bridge that came is not configured";
      ASSERT_FALSE(told.empty());
      EXPECT_EQ(told.back(), now.get()) << "the main window is told of the new device";

      const Bytes out = {0x00, 0x02, 'o', 'k', 0, 0, 0, 0, 0};
      EXPECT_TRUE(now->WriteReport(out.data(), out.size(), std::chrono::seconds(1)))
          << now->LastError();
      EXPECT_EQ(second->Outputs().size(), 1u);
      std::vector<uint8_t> buffer(4 * 9);
      const std::atomic<bool> once{true};
      now->ReadBulk(buffer.data(), buffer.size(), once);  // opens the read side's handle
      second->InjectInput({0x01, 'x', 0, 0, 0, 0, 0, 0});
      EXPECT_EQ(now->ReadBulk(buffer.data(), buffer.size(), once), THidReadResult::Completed)
          << now->LastError();
      EXPECT_EQ(buffer[1], 1);
      EXPECT_EQ(buffer[2], 'x');
      controller.OnEnumerate = nullptr;
      controller.SetOnDeviceChange(nullptr);
    }
    TComPort::UnregisterPort("ttyREPLUG0");
    widgets::SetMessageSink(previousSink);
  }
}

}  // namespace

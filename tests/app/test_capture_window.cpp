// "Record capture..." of the main window against a scripted HID device and
// a pseudo-terminal: a capture of both sides of the Data Transfers page as
// tshark reads it, the stored key "Capture" that offers the file again,
// the item's stop, and a file that cannot be written.
#include <QTest>

#include "app/app_fixture.h"
#include "app/capturesession.h"
#include "fake_backend.h"
#include "support/pty_pair.h"
#include "support/tshark.h"
#include "transfer/transferframe.h"
#include "widgets/dxfcheckbox.h"
#include "widgets/memo.h"

namespace {

using apptest::AppTest;
using testsupport::Lines;
using testsupport::RunTshark;

constexpr char kTestPort[] = "ttyCAPTEST0";

class CaptureWindowTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    TComPort::RegisterPort(QString::fromLatin1(kTestPort), QString::fromStdString(pty.slavePath()));
    WriteSettings({{"COMPort", std::string(kTestPort)}});
    auto backend = std::make_unique<fakehid::FakeBackend>();
    backend->Add(bridgeDevice);
    options.backends.push_back(std::move(backend));
  }
  void TearDown() override {
    AppTest::TearDown();
    TComPort::UnregisterPort(QString::fromLatin1(kTestPort));
  }

  testsupport::PtyPair pty;
  std::shared_ptr<fakehid::FakeDevice> bridgeDevice = fakehid::FakeDevice::Bridge();
  TMainForm::Options options;
};

TEST_F(CaptureWindowTest, RecordsBothSidesWithTheirVerdicts) {
  TMainForm &f = Start(std::move(options));
  TTransferFrame &t = *f.TransferFrame;
  const std::string path = (dir_.path() / "window.pcapng").string();
  QStringList offered;
  f.ChooseCaptureFile = [&](const QString &suggested) {
    offered << suggested;
    return QString::fromStdString(path);
  };
  EXPECT_EQ(f.RecordCapture1->text(), "Record capture...");
  f.RecordCapture1->trigger();
  ASSERT_TRUE(f.Capturing()) << (messages.empty() ? "" : messages.back().toStdString());
  EXPECT_EQ(f.RecordCapture1->text(), "Stop capture");
  EXPECT_EQ(offered, QStringList{"halvoric.pcapng"});
  EXPECT_EQ(Key("Capture"), path);

  // USB side: output reports, answered on the serial line.
  t.USBAutoCheck->SetChecked(true);
  t.USBMemo->SetBytes("abc");
  t.USBSend->click();
  pty.writeMaster("abd");
  QTRY_VERIFY(TTransferFrame::IsEnabledSelf(t.USBSend));
  // Serial side: the line, answered in an input report.
  t.SerialAutoCheck->SetChecked(true);
  t.SerialMemo->SetBytes("xyz");
  t.SerialSend->click();
  EXPECT_EQ(pty.readMaster(3, std::chrono::seconds(5)), "xyz");
  bridgeDevice->InjectInput({3, 'x', 'y', 'z', 0, 0, 0, 0});
  QTRY_VERIFY(TTransferFrame::IsEnabledSelf(t.SerialSend));

  f.RecordCapture1->trigger();
  EXPECT_FALSE(f.Capturing());
  EXPECT_EQ(f.RecordCapture1->text(), "Record capture...");
  EXPECT_TRUE(messages.empty());

  const auto comments = RunTshark({"-r", path, "-Y", "frame.comment", "-T", "fields", "-e",
                                   "frame.interface_name", "-e", "frame.comment"});
  ASSERT_EQ(comments.status, 0) << comments.err;
  const auto lines = Lines(comments.out);
  ASSERT_EQ(lines.size(), 2u) << comments.out;
  EXPECT_NE(lines[0].find("\ttransfer 1 usb-to-serial: mismatch at byte 3 of 3: sent 63, "
                          "received 64"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("\ttransfer 2 serial-to-usb: success, 3 bytes"), std::string::npos)
      << lines[1];
  // The output reports, the serial chunks both ways and the input report.
  const auto packets = RunTshark({"-r", path, "-Y", "usbhid.data || rtacser", "-T", "fields", "-e",
                                  "usbhid.data", "-e", "rtacser.eventtype", "-e", "data.data"});
  ASSERT_EQ(packets.status, 0) << packets.err;
  const auto rows = Lines(packets.out);
  EXPECT_NE(std::find(rows.begin(), rows.end(), "\t0x02\t616264"), rows.end()) << packets.out;
  EXPECT_NE(std::find(rows.begin(), rows.end(), "\t0x01\t78797a"), rows.end()) << packets.out;
  EXPECT_NE(std::find(rows.begin(), rows.end(), "0378797a00000000\t\t"), rows.end()) << packets.out;

  // The next recording offers the last file again.
  f.RecordCapture1->trigger();
  EXPECT_EQ(offered.back(), QString::fromStdString(path));
  f.RecordCapture1->trigger();
}

TEST_F(CaptureWindowTest, AFileThatCannotBeWrittenIsReported) {
  TMainForm &f = Start(std::move(options));
  const std::string path = (dir_.path() / "missing" / "x.pcapng").string();
  f.ChooseCaptureFile = [&](const QString &) { return QString::fromStdString(path); };
  f.RecordCapture1->trigger();
  EXPECT_FALSE(f.Capturing());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].toStdString(),
            "cannot write the capture " + path + ": No such file or directory");
  // Cancelled: nothing happens.
  f.ChooseCaptureFile = [](const QString &) { return QString(); };
  f.RecordCapture1->trigger();
  EXPECT_FALSE(f.Capturing());
  EXPECT_EQ(messages.size(), 1u);
}

}  // namespace

// The whole tool against the virtual bridge through its real pseudo-terminal,
// driven as a user drives it: pick the port on the Devices page, type a text
// on the Data Transfers page, press Send and see the verdict.
#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <csignal>

#include "app/app_fixture.h"
#include "app/closesignals.h"
#include "app/commandline.h"
#include "serial/portmonitor.h"
#include "sim/bridge_model.h"
#include "sim/serial_line.h"
#include "sim/virtual_backend.h"
#include "widgets/colors.h"
#include "widgets/dxfcheckbox.h"
#include "widgets/memo.h"
#include "widgets/receiveview.h"

namespace {

struct ViewLine {
  QString text;
  QColor color;
};

// The rows of a receive view with the colour each was added in.
std::vector<ViewLine> Lines(TReceiveView *view) {
  view->Flush();
  std::vector<ViewLine> lines;
  if (view->LineCount() == 0) return lines;
  for (QTextBlock b = view->document()->begin(); b.isValid(); b = b.next()) {
    QColor color;
    if (b.begin() != b.end()) {
      const QTextCharFormat f = b.begin().fragment().charFormat();
      if (f.hasProperty(QTextFormat::ForegroundBrush)) color = f.foreground().color();
    }
    lines.push_back({b.text(), color});
  }
  return lines;
}

bool HasLine(TReceiveView *view, const QString &text, const QColor &color) {
  for (const ViewLine &line : Lines(view)) {
    if (line.text == text && line.color == color) return true;
  }
  return false;
}

// The rows of a view, one per line, for a failure message.
std::string Shown(TReceiveView *view) {
  std::string text;
  for (const ViewLine &line : Lines(view)) text += line.text.toStdString() + '\n';
  return text;
}

class EndToEndTest : public apptest::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    app::CommandLine line;
    line.virtualBridge = true;
    line.systemDevices = false;  // only the virtual bridge, whatever this machine has
    QString error;
    std::optional<TMainForm::Options> options = app::MakeWindowOptions(line, &error);
    ASSERT_TRUE(options) << error.toStdString();
    bridge = options->virtualBridge;
    Start(std::move(*options));
    ASSERT_EQ(form->DevicesFrame->ListDevices->count(), 1);
    ASSERT_NE(form->DevicesFrame->FHidDevice, nullptr);
    PickVirtualPort();
    OpenTransferPage();
  }

  // Chooses the virtual bridge's port from the port list's popup, as a user
  // does (one choice: no other port is tried on the way).
  void PickVirtualPort() {
    QComboBox *ports = form->DevicesFrame->COMSel;
    const int index = ports->findText(sim::kVirtualPortName);
    ASSERT_GE(index, 0);
    ports->showPopup();
    QAbstractItemView *list = ports->view();
    QTRY_VERIFY(list->isVisible());
    const QRect item = list->visualRect(list->model()->index(index, ports->modelColumn()));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, item.center());
    QTRY_VERIFY(!list->isVisible());
    ASSERT_EQ(ports->currentText(), sim::kVirtualPortName);
    QTRY_VERIFY(form->ComPort().Connected());
    ASSERT_TRUE(form->TransferTabVisible());
  }

  void OpenTransferPage() {
    QTabBar *tabs = form->Sheets->tabBar();
    const int index = form->Sheets->indexOf(form->TransferSheet);
    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(index).center());
    ASSERT_EQ(form->Sheets->currentWidget(), form->TransferSheet);
    ASSERT_TRUE(form->TransferFrame->isVisible());
  }

  static void Click(QWidget *w) { QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center()); }

  // Types into a memo as a user does and presses Send.
  static void TypeAndSend(TMemo *memo, QPushButton *send, const QString &text) {
    Click(memo);
    QTest::keyClicks(memo, text);
    ASSERT_EQ(memo->Bytes(), text.toLatin1());
    Click(send);
  }

  sim::VirtualBridgeBackend *bridge = nullptr;
};

TEST_F(EndToEndTest, SerialToUsbTypedTextArrivesAndIsJudgedASuccess) {
  TTransferFrame &t = *form->TransferFrame;
  Click(t.SerialAutoCheck);
  ASSERT_TRUE(t.SerialAutoCheck->Checked());
  TypeAndSend(t.SerialMemo, t.SerialSend, "Hello, bridge! 0123456789");
  QTRY_VERIFY_WITH_TIMEOUT(
      HasLine(t.USBReceived, "Received 25 bytes successfully.", widgets::clGreen), 10000);
  EXPECT_TRUE(TTransferFrame::IsEnabledSelf(t.SerialSend));
  EXPECT_EQ(t.FUSBRxData, "Hello, bridge! 0123456789");
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(form->close());
}

TEST_F(EndToEndTest, UsbToSerialTypedTextArrivesAndIsJudgedASuccess) {
  TTransferFrame &t = *form->TransferFrame;
  Click(t.USBAutoCheck);
  ASSERT_TRUE(t.USBAutoCheck->Checked());
  TypeAndSend(t.USBMemo, t.USBSend, "The quick brown fox, 42 times");
  QTRY_VERIFY_WITH_TIMEOUT(
      HasLine(t.SerialReceived, "Received 29 bytes successfully.", widgets::clGreen), 10000);
  EXPECT_TRUE(TTransferFrame::IsEnabledSelf(t.USBSend));
  EXPECT_EQ(t.FSerialRxData, "The quick brown fox, 42 times");
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(form->close());
}

// What a user can do to the line while a long send is still writing, each
// from inside the send's own event processing.
enum class Interruption { Unplug, PortClosed };

struct InterruptCase {
  const char *name;
  bool usbSide;  // the USB side sends (reports), else the serial side (port)
  Interruption what;
};

class InterruptTest : public EndToEndTest, public ::testing::WithParamInterface<InterruptCase> {};

// The send stops or runs out without a crash or a hang, the page follows the
// new device and port, and the tool still closes.
TEST_P(InterruptTest, UnplugOrPortClosedDuringALongSend) {
  const InterruptCase &c = GetParam();
  TTransferFrame &t = *form->TransferFrame;
  TdxfCheckBox *autoCheck = c.usbSide ? t.USBAutoCheck : t.SerialAutoCheck;
  TMemo *memo = c.usbSide ? t.USBMemo : t.SerialMemo;
  QPushButton *send = c.usbSide ? t.USBSend : t.SerialSend;
  Click(autoCheck);
  // About half a second on the line at the bridge's speed.
  memo->SetBytes(QByteArray("0123456789abcdefghijklmnopqrstuvwxyz").repeated(80));
  bool interrupted = false;
  QTimer::singleShot(0, form.get(), [&] {
    interrupted = true;
    if (c.what == Interruption::Unplug) {
      bridge->Unplug();
    } else {
      QComboBox *ports = form->DevicesFrame->COMSel;
      ports->setCurrentIndex(0);
      emit ports->activated(0);
    }
  });
  Click(send);
  EXPECT_TRUE(interrupted);
  if (c.what == Interruption::Unplug) {
    QTRY_VERIFY(form->DevicesFrame->FHidDevice == nullptr);
    EXPECT_FALSE(TTransferFrame::IsEnabledSelf(t.USBGroup));
    EXPECT_TRUE(form->ComPort().Connected());
  } else {
    EXPECT_FALSE(form->ComPort().Connected());
    EXPECT_FALSE(TTransferFrame::IsEnabledSelf(t.SerialGroup));
    EXPECT_NE(form->DevicesFrame->FHidDevice, nullptr);
  }
  EXPECT_TRUE(form->TransferTabVisible());
  // The side that can still work ends its test by a verdict or the time-out.
  QTRY_VERIFY_WITH_TIMEOUT(form->close(), 10000);
  if (!c.usbSide && c.what == Interruption::PortClosed) {
    // The write to the port closed under it is the serial component's error,
    // shown once, naming the port; the rest of the data is not sent.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages.front().startsWith("WriteFile function failed"))
        << messages.front().toStdString();
    EXPECT_TRUE(messages.front().contains(sim::kVirtualPortName)) << messages.front().toStdString();
  } else {
    EXPECT_TRUE(messages.empty()) << messages.front().toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Line, InterruptTest,
    ::testing::Values(InterruptCase{"UsbSendUnplugged", true, Interruption::Unplug},
                      InterruptCase{"UsbSendPortClosed", true, Interruption::PortClosed},
                      InterruptCase{"SerialSendUnplugged", false, Interruption::Unplug},
                      InterruptCase{"SerialSendPortClosed", false, Interruption::PortClosed}),
    [](const ::testing::TestParamInfo<InterruptCase> &param) {
      return std::string(param.param.name);
    });

// The bridge's serial line unplugged while a USB-to-serial test runs: the
// port closes and the page follows, the test ends without a success; plugged
// in again, the port comes back under its name and reopens, and the next
// test passes.
TEST_F(EndToEndTest, SerialLineUnpluggedDuringATestAndPluggedInAgain) {
  TTransferFrame &t = *form->TransferFrame;
  TDevicesFrame &d = *form->DevicesFrame;
  auto item = [&](const char *name) -> QAction * {
    for (QAction *a : form->VirtualBridgeMenu->actions())
      if (a->objectName() == name) return a;
    return nullptr;
  };
  QAction *unplugLine = item("VirtualUnplugSerialLine");
  QAction *plugLine = item("VirtualPlugSerialLineIn");
  ASSERT_TRUE(unplugLine != nullptr && plugLine != nullptr);
  EXPECT_EQ(unplugLine->text().remove('&'), "Unplug serial line");
  EXPECT_EQ(plugLine->text().remove('&'), "Plug serial line in");
  Click(t.USBAutoCheck);
  t.USBMemo->SetBytes(QByteArray("0123456789abcdefghijklmnopqrstuvwxyz").repeated(80));
  bool unplugged = false;
  QTimer::singleShot(0, form.get(), [&] {
    unplugged = true;
    unplugLine->trigger();
  });
  Click(t.USBSend);
  EXPECT_TRUE(unplugged);
  QTRY_VERIFY(!form->ComPort().Connected());
  EXPECT_FALSE(TTransferFrame::IsEnabledSelf(t.SerialGroup));
  EXPECT_EQ(d.COMSel->currentText(), sim::kVirtualPortName);
  EXPECT_TRUE(d.StatusText().startsWith("ttyVBRIDGE1 is gone: ")) << d.StatusText().toStdString();
  // The test ends by its time-out; nothing is judged a success.
  QTRY_VERIFY_WITH_TIMEOUT(!t.USBTimeOut->isActive(), 20000);
  for (const ViewLine &line : Lines(t.SerialReceived))
    EXPECT_NE(line.color, QColor(widgets::clGreen)) << line.text.toStdString();

  plugLine->trigger();
  QTRY_VERIFY_WITH_TIMEOUT(form->ComPort().Connected(), 5000);
  EXPECT_EQ(d.COMSel->currentText(), sim::kVirtualPortName);
  EXPECT_EQ(d.StatusText().toStdString(), "ttyVBRIDGE1 is back: reopened at 9600 baud");
  EXPECT_TRUE(TTransferFrame::IsEnabledSelf(t.SerialGroup));
  t.USBMemo->SetBytes("again");
  Click(t.USBSend);
  QTRY_VERIFY_WITH_TIMEOUT(
      HasLine(t.SerialReceived, "Received 5 bytes successfully.", widgets::clGreen), 10000);
  EXPECT_TRUE(messages.empty()) << messages.front().toStdString();
  EXPECT_TRUE(form->close());
}

// The last status is beside the tabs on both pages: the serial line's loss
// and return, and the bridge's removal and return.
TEST_F(EndToEndTest, TheStatusIsShownOnBothPagesAndTheBridgeComingAndGoingIsNews) {
  TDevicesFrame &d = *form->DevicesFrame;
  auto item = [&](const char *name) -> QAction * {
    for (QAction *a : form->VirtualBridgeMenu->actions())
      if (a->objectName() == name) return a;
    return nullptr;
  };
  QLabel *status = form->StatusLine;
  ASSERT_NE(status, nullptr);
  EXPECT_TRUE(status->isVisible());
  EXPECT_EQ(status->text(), d.StatusText());
  item("VirtualUnplugSerialLine")->trigger();
  QTRY_VERIFY(!form->ComPort().Connected());
  EXPECT_EQ(form->Sheets->currentWidget(), form->TransferSheet);
  EXPECT_TRUE(status->text().startsWith("ttyVBRIDGE1 is gone: ")) << status->text().toStdString();
  EXPECT_EQ(status->accessibleDescription(), status->text());
  EXPECT_TRUE(status->isVisible());
  // The port list has taken the line's leaving before it comes back.
  const auto *monitor = form->findChild<serial::PortMonitor *>("PortMonitor");
  ASSERT_NE(monitor, nullptr);
  QTRY_VERIFY_WITH_TIMEOUT(std::ranges::none_of(monitor->Ports(),
                                                [](const serial::PortDetails &port) {
                                                  return port.name == sim::kVirtualPortName;
                                                }),
                           5000);
  item("VirtualPlugSerialLineIn")->trigger();
  QTRY_VERIFY_WITH_TIMEOUT(form->ComPort().Connected(), 5000);
  EXPECT_EQ(status->text().toStdString(), "ttyVBRIDGE1 is back: reopened at 9600 baud");

  item("VirtualUnplug")->trigger();
  QTRY_VERIFY_WITH_TIMEOUT(d.FHidDevice == nullptr, 5000);
  const QString bridgeName = "USB bridge \"" + QString::fromLatin1(sim::kProduct) + "\"";
  EXPECT_EQ(status->text(), bridgeName + " is gone");
  EXPECT_EQ(d.StatusText(), status->text());
  item("VirtualPlugIn")->trigger();
  QTRY_VERIFY_WITH_TIMEOUT(d.FHidDevice != nullptr, 5000);
  EXPECT_EQ(status->text(), bridgeName + " is back");
  form->Sheets->setCurrentWidget(form->DevicesSheet);
  EXPECT_TRUE(status->isVisible());

  // The failure log has the four line events; Ctrl+L's action shows it on
  // the Data Transfers page.
  TTransferFrame &t = *form->TransferFrame;
  EXPECT_FALSE(form->ShowFailureLog->isChecked());
  form->ShowFailureLog->trigger();
  EXPECT_EQ(form->Sheets->currentWidget(), form->TransferSheet);
  EXPECT_TRUE(t.FailureLogPanel->isVisible());
  QStringList logged;
  for (const transfer::LogEntry &entry : t.FailureLogData().Entries())
    logged << QString::fromStdString(entry.side + ": " + entry.text);
  ASSERT_EQ(logged.size(), 4) << logged.join('\n').toStdString();
  EXPECT_TRUE(logged[0].startsWith("Serial port: ttyVBRIDGE1 is gone: "));
  EXPECT_EQ(logged[1], "Serial port: ttyVBRIDGE1 is back: reopened at 9600 baud");
  EXPECT_EQ(logged[2], "USB: " + bridgeName + " is gone");
  EXPECT_EQ(logged[3], "USB: " + bridgeName + " is back");
  EXPECT_EQ(t.FailureLogList->count(), 4);
  form->ShowFailureLog->trigger();
  EXPECT_FALSE(t.FailureLogPanel->isVisible());
  EXPECT_TRUE(messages.empty()) << messages.front().toStdString();
}

// Without automatic comparison no test runs, so the close is allowed while a
// long send is still writing; the send must not outlive what it writes to.
class CloseDuringSendTest : public EndToEndTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CloseDuringSendTest, CloseDuringALongSendWithoutComparison) {
  const bool usbSide = GetParam();
  TTransferFrame &t = *form->TransferFrame;
  TMemo *memo = usbSide ? t.USBMemo : t.SerialMemo;
  memo->SetBytes(QByteArray("0123456789abcdefghijklmnopqrstuvwxyz").repeated(80));
  bool closed = false;
  QTimer::singleShot(0, form.get(), [&] { closed = form->close(); });
  Click(usbSide ? t.USBSend : t.SerialSend);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(Key("Visible"), "0");
  EXPECT_TRUE(messages.empty()) << messages.front().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Side, CloseDuringSendTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &param) {
                           return std::string(param.param ? "Usb" : "Serial");
                         });

struct FaultCase {
  const char *item;
  bool beforeSend;  // armed before the send (byte faults) or injected during it
  const char *line;
};

class FaultTest : public EndToEndTest, public ::testing::WithParamInterface<FaultCase> {};

// Each fault of the menu, injected around a serial-to-USB test, shows as its
// red line in the USB receive view, and the test ends.
TEST_P(FaultTest, FaultsFromTheMenuAreReportedInTheReceiveView) {
  const FaultCase &c = GetParam();
  TTransferFrame &t = *form->TransferFrame;
  Click(t.SerialAutoCheck);
  QAction *fault = nullptr;
  for (QAction *a : form->VirtualBridgeMenu->actions()) {
    if (a->objectName() == c.item) fault = a;
  }
  ASSERT_NE(fault, nullptr);
  if (c.beforeSend) fault->trigger();
  t.SerialMemo->SetBytes(QByteArray("0123456789abcdefghijklmnopqrstuvwxyz").repeated(6));
  // Injected from the send's own event processing after its first piece, so
  // most of the bytes are still to come however late this thread runs.
  bool injectedDuringTest = false;
  if (!c.beforeSend) {
    QTimer::singleShot(0, form.get(), [&] {
      injectedDuringTest = !TTransferFrame::IsEnabledSelf(t.SerialSend);
      fault->trigger();
    });
  }
  Click(t.SerialSend);
  if (!c.beforeSend) {
    ASSERT_TRUE(injectedDuringTest);
  }
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return HasLine(t.USBReceived, c.line, widgets::clRed); }, 10000))
      << Shown(t.USBReceived);
  // By the fault's verdict or by the transfer's own.
  QTRY_VERIFY_WITH_TIMEOUT(TTransferFrame::IsEnabledSelf(t.SerialSend), 10000);
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(form->close());
}

INSTANTIATE_TEST_SUITE_P(
    Menu, FaultTest,
    ::testing::Values(
        FaultCase{"VirtualCorruptSerialToUsb", true,
                  "ERROR: Received buffer different from sent one. Reception stopped !"},
        FaultCase{"VirtualBadReport9", false, "ERROR: Bad received buffer !"},
        FaultCase{"VirtualBadReport8", false, "ERROR: Bad received buffer !"},
        FaultCase{"VirtualBadReport255", false, "ERROR: Bad received buffer !"},
        FaultCase{"VirtualStallUsb", false, "ERROR: Time Out !"},
        FaultCase{"VirtualOverflow", false, "Buffer Overflow !"}),
    [](const ::testing::TestParamInfo<FaultCase> &param) { return std::string(param.param.item); });

// A termination request (SIGTERM, Ctrl+C) while tests run ends them, each
// with a red line saying so in its view, saves the settings and closes; a
// request after that ends the tool at once.
TEST_F(EndToEndTest, ATerminationRequestEndsTheRunningTestsSavesAndCloses) {
  TTransferFrame &t = *form->TransferFrame;
  Click(t.SerialAutoCheck);
  Click(t.USBAutoCheck);
  // Both tests kept waiting: no reports for a while, one byte lost.
  bridge->Model().StallUsb(std::chrono::seconds(20));
  t.SerialMemo->SetBytes("0123456789");
  Click(t.SerialSend);
  bridge->Model().DropNextByte(sim::Direction::UsbToSerial);
  t.USBMemo->SetBytes("ABCDEFGH");
  Click(t.USBSend);
  ASSERT_FALSE(TTransferFrame::IsEnabledSelf(t.SerialSend));
  ASSERT_FALSE(TTransferFrame::IsEnabledSelf(t.USBSend));
  std::vector<int> repeats;
  {
    app::CloseOnSignals closeOnSignals(
        *form, [this] { form->EndTestsAndClose(); },
        [&repeats](int signal) { repeats.push_back(signal); });
    ASSERT_TRUE(closeOnSignals.active());
    ASSERT_EQ(std::raise(SIGTERM), 0);
    QTRY_VERIFY(!form->isVisible());
    const QString stopped = QString::fromLatin1(TTransferFrame::kStoppedLine);
    EXPECT_TRUE(HasLine(t.USBReceived, stopped, widgets::clRed));
    EXPECT_TRUE(HasLine(t.SerialReceived, stopped, widgets::clRed));
    EXPECT_EQ(Key("Visible"), "0");  // an approved close, with its save
    EXPECT_TRUE(repeats.empty());
    ASSERT_EQ(std::raise(SIGINT), 0);
    QTRY_COMPARE(repeats.size(), size_t(1));
    EXPECT_EQ(repeats[0], SIGINT);
  }
  EXPECT_TRUE(messages.empty()) << messages.front().toStdString();
}

}  // namespace

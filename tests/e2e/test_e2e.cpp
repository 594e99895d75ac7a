// The whole tool against the virtual bridge through its real pseudo-terminal,
// driven as a user drives it: pick the port on the Devices page, type a text
// on the Data Transfers page, press Send and see the verdict.
#include <QComboBox>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextDocument>

#include "app/app_fixture.h"
#include "app/commandline.h"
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

  // Chooses the virtual bridge's port in the port list with the keyboard.
  void PickVirtualPort() {
    QComboBox *ports = form->DevicesFrame->COMSel;
    ports->setFocus();
    for (int i = 0; i < ports->count() && ports->currentText() != sim::kVirtualPortName; ++i) {
      QTest::keyClick(ports, Qt::Key_Down);
    }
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

TEST_F(EndToEndTest, ACorruptedByteFromTheMenuShowsTheMismatch) {
  TTransferFrame &t = *form->TransferFrame;
  Click(t.SerialAutoCheck);
  QAction *corrupt = nullptr;
  for (QAction *a : form->VirtualBridgeMenu->actions()) {
    if (a->objectName() == "VirtualCorruptSerialToUsb") corrupt = a;
  }
  ASSERT_NE(corrupt, nullptr);
  corrupt->trigger();
  TypeAndSend(t.SerialMemo, t.SerialSend, "corrupt me");
  const QString mismatch = "ERROR: Received buffer different from sent one. Reception stopped !";
  QTRY_VERIFY_WITH_TIMEOUT(HasLine(t.USBReceived, mismatch, widgets::clRed), 10000);
  EXPECT_EQ(bridge->model().counters().bytesCorrupted, 1u);
  EXPECT_TRUE(form->close());
}

}  // namespace

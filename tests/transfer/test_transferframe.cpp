// The Data Transfers page offscreen, against a scripted HID device (read by
// the page's own read thread) and a real pseudo-terminal as the COM port.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QToolButton>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/dump.h"
#include "fake_backend.h"
#include "hid/jvhid.h"
#include "serial/comport.h"
#include "settings/formstorage.h"
#include "support/pty_pair.h"
#include "support/testdata.h"
#include "transfer/testdatabutton.h"
#include "transfer/transferframe.h"
#include "widgets/colors.h"
#include "widgets/dxfcheckbox.h"
#include "widgets/hexeditor.h"
#include "widgets/memo.h"
#include "widgets/messages.h"
#include "widgets/pagecontrol.h"
#include "widgets/receiveview.h"

namespace {

using namespace std::chrono_literals;

enum class Tone { Text, Red, Green };

struct ViewLine {
  QString text;
  Tone tone;
};

Tone ToneOf(const QColor &c) {
  if (c == widgets::clRed) return Tone::Red;
  if (c == widgets::clGreen) return Tone::Green;
  return Tone::Text;
}

// The rows of a receive view with the colour they were added in.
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
    lines.push_back({b.text(), ToneOf(color)});
  }
  return lines;
}

// The last two rows of a view, as a time-out leaves them.
QString TimeOutLines(TReceiveView *view) {
  const auto lines = Lines(view);
  if (lines.size() < 2) return {};
  return lines[lines.size() - 2].text + '\n' + lines.back().text;
}

QString Dump(const std::string &bytes) {
  return QString::fromLatin1(QByteArray::fromStdString(transfer::FormatDump(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()))));
}

std::vector<uint8_t> Report9(uint8_t count, const std::string &data = {}) {
  std::vector<uint8_t> r(9, 0);
  r[1] = count;
  for (size_t i = 0; i < data.size() && 2 + i < r.size(); ++i) r[2 + i] = uint8_t(data[i]);
  return r;
}

template <class F>
bool WaitFor(F condition, std::chrono::milliseconds timeout = 5s) {
  return QTest::qWaitFor(condition, int(timeout.count()));
}

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousSink_ =
        widgets::SetMessageSink([this](QWidget *, widgets::MessageKind, const QString &text) {
          messages_.push_back(text);
        });
    auto backend = std::make_unique<fakehid::FakeBackend>();
    backend_ = backend.get();
    bridge_ = fakehid::FakeDevice::Bridge();
    backend_->Add(bridge_);
    controller_.AddBackend(std::move(backend));
    ASSERT_TRUE(controller_.CheckOutByID(device_, 0x1209, 0x0001));

    port_.SetPort(QString::fromStdString(pty_.slavePath()));
    port_.Timeouts().WriteTotalMultiplier = 2;
    port_.Timeouts().WriteTotalConstant = 5;
    port_.SetConnected(true);
    ASSERT_TRUE(port_.Connected()) << port_.LastError().toStdString();

    // A first run's stored values leave the comparison boxes unchecked;
    // most tests want them on.
    storage_.PutSetting("SerialAutoCheck", true);
    storage_.PutSetting("USBAutoCheck", true);

    frame_ = std::make_unique<TTransferFrame>();
    frame_->resize(900, 700);
    frame_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame_.get()));
  }

  void TearDown() override {
    if (frame_) frame_->Detach();
    frame_.reset();
    widgets::SetMessageSink(previousSink_);
  }

  void AttachAll() { frame_->Attach(storage_, device_, port_); }

  // A report as the page's read thread would post it.
  void Deliver(const std::vector<uint8_t> &report) {
    THidDataEvent event(report);
    QCoreApplication::sendEvent(frame_.get(), &event);
  }

  // The bridge sends `data` over USB (one input report, raw layout).
  void BridgeSends(const std::string &data) {
    std::vector<uint8_t> raw(8, 0);
    raw[0] = uint8_t(data.size());
    for (size_t i = 0; i < data.size(); ++i) raw[1 + i] = uint8_t(data[i]);
    bridge_->InjectInput(raw);
  }

  void SerialSendText(const std::string &text) {
    frame_->SerialMemo->SetBytes(QByteArray::fromStdString(text));
    frame_->SerialSendClick(frame_->SerialSend);
  }

  testsupport::TempDir dir_;
  testsupport::ScopedCwd cwd_{dir_.path()};
  testsupport::PtyPair pty_;
  TJvHidDeviceController controller_;
  fakehid::FakeBackend *backend_ = nullptr;
  std::shared_ptr<fakehid::FakeDevice> bridge_;
  HidDevicePtr device_;
  TComPort port_;
  TFormStorage storage_;
  std::unique_ptr<TTransferFrame> frame_;
  std::vector<QString> messages_;
  widgets::MessageSink previousSink_;
};

// ---- Layout ----------------------------------------------------------------

TEST_F(FrameTest, ControlsCarryTheirNamesCaptionsAndStartState) {
  TTransferFrame &f = *frame_;
  EXPECT_EQ(f.SerialGroup->title(), "Serial Port");
  EXPECT_EQ(f.USBGroup->title(), "USB");
  EXPECT_EQ(f.SerialSend->text(), "&Send");
  EXPECT_EQ(f.USBSend->text(), "Se&nd");
  // The two Send buttons have one height, and the Hexa sheets one font.
  EXPECT_EQ(f.SerialSend->size(), QSize(75, 25));
  EXPECT_EQ(f.USBSend->size(), QSize(75, 25));
  EXPECT_EQ(f.SerialHexEditor->font(), f.USBHexEditor->font());
  EXPECT_EQ(f.Label4->text(), "PC Flo&w Control: ");
  EXPECT_EQ(f.Label4->buddy(), f.SerialFlow);
  EXPECT_EQ(f.Label3->text(), "Sendin&g:");
  EXPECT_EQ(f.Label2->text(), "Send&ing:");
  EXPECT_EQ(f.Label1->text(), "&Receiving:");
  EXPECT_EQ(f.Label6->text(), "Recei&ving:");
  ASSERT_EQ(f.SerialFlow->count(), 3);
  EXPECT_EQ(f.SerialFlow->itemText(0), "(None)");
  EXPECT_EQ(f.SerialFlow->itemText(1), "Hardware (RTS/CTS)");
  EXPECT_EQ(f.SerialFlow->itemText(2), "Software (XOn/XOff)");
  EXPECT_EQ(f.SerialAutoCheck->text(), "Automatic received (USB) to sent (Serial) comparison");
  EXPECT_EQ(f.USBAutoCheck->text(), "Automatic received (Serial) to sent (USB) comparison");
  EXPECT_EQ(f.SerialLoop->text(), "Loop: Send Serial, Receive USB");
  EXPECT_EQ(f.USBLoop->text(), "Loop: Send USB, Receive Serial");
  EXPECT_EQ(f.USBFlow->text(), "Hardware Flow Control done by bridge");
  EXPECT_TRUE(f.SerialAutoCheck->isChecked());
  EXPECT_TRUE(f.USBAutoCheck->isChecked());
  EXPECT_FALSE(f.SerialLoop->isChecked() || f.USBLoop->isChecked() || f.USBFlow->isChecked());
  EXPECT_EQ(f.SerialPage->tabText(0), "ASCII");
  EXPECT_EQ(f.SerialPage->tabText(1), "Hexa");
  EXPECT_EQ(f.SerialPage->widget(0), f.SerialASCIISheet);
  EXPECT_EQ(f.USBPage->widget(1), f.USBHexSheet);
  EXPECT_EQ(f.SerialPage->ActivePageIndex(), 0);
  EXPECT_EQ(f.TimerLoop->interval(), 3000);
  EXPECT_EQ(f.USBTimeOut->interval(), 40);
  EXPECT_EQ(f.SerialTimeOut->interval(), 40);
  EXPECT_FALSE(f.TimerLoop->isActive() || f.USBTimeOut->isActive() || f.SerialTimeOut->isActive());
  EXPECT_FALSE(f.SerialSend->isDefault() || f.USBSend->isDefault());
  EXPECT_FALSE(f.FAttached);
  EXPECT_GE(f.SerialGroup->minimumWidth(), 223);
  EXPECT_GE(f.SerialPanelSend->minimumHeight(), 100);
  EXPECT_GE(f.Panel3->minimumHeight(), 50);
  EXPECT_EQ(f.Panel4->height(), 63);
  // Every named control is found by its name, and the views tell their side.
  for (const char *name : {"Panel1", "Splitter1", "Splitter2", "Splitter3", "Panel2", "Panel3",
                           "Panel5", "Panel6", "Panel7", "SerialReceived", "USBReceived",
                           "SerialHexEditor", "USBHexEditor", "USBMemo", "SerialMemo"}) {
    EXPECT_NE(f.findChild<QWidget *>(name), nullptr) << name;
  }
  EXPECT_NE(f.SerialReceived->accessibleName(), f.USBReceived->accessibleName());
  EXPECT_NE(f.SerialMemo->accessibleName(), f.USBMemo->accessibleName());
  EXPECT_NE(f.SerialPage->accessibleName(), f.USBPage->accessibleName());  // same tab captions
  EXPECT_EQ(f.SerialReceived->accessibleName(), "Serial port: received data");
  // Every control of a side speaks with the same side prefix as the others.
  const struct {
    const QWidget *serial, *usb;
    const char *what;
  } spoken[] = {
      {f.SerialLoopInterval, f.USBLoopInterval, "loop interval in seconds"},
      {f.SerialLoopContinue, f.USBLoopContinue, "continue on failure"},
      {f.SerialTestData, f.USBTestData, "test data"},
      {f.SerialSend, f.USBSend, "send"},
  };
  for (const auto &c : spoken) {
    EXPECT_EQ(c.serial->accessibleName(), QStringLiteral("Serial port: ") + QLatin1String(c.what));
    EXPECT_EQ(c.usb->accessibleName(), QStringLiteral("USB: ") + QLatin1String(c.what));
  }
}

TEST_F(FrameTest, AtTheDesignSizeThePartsHaveTheirDesignSizes) {
  frame_ = std::make_unique<TTransferFrame>();
  frame_->setGeometry(0, 0, 696, 499);
  storage_.PutSetting("PanelSerialWidth", 297);
  storage_.PutSetting("PanelUSBSendHeight", 200);
  storage_.PutSetting("PanelSerialSendHeight", 200);
  AttachAll();
  frame_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(frame_.get()));
  const TTransferFrame &f = *frame_;
  EXPECT_EQ(f.Panel1->geometry(), QRect(8, 8, 678, 479));
  EXPECT_EQ(f.SerialGroup->size(), QSize(297, 479));
  EXPECT_EQ(f.USBGroup->size(), QSize(378, 479));
  EXPECT_EQ(f.USBGroup->x() - f.SerialGroup->width(), 3);  // the splitter between them
  EXPECT_EQ(f.SerialPanelSend->height(), 200);
  EXPECT_EQ(f.USBPanelSend->height(), 200);
  EXPECT_EQ(f.Panel4->height(), 63);
  EXPECT_EQ(f.Panel5->height(), 63);
}

TEST_F(FrameTest, ThePageFontReachesTheControlsInsideTheSplitters) {
  frame_ = std::make_unique<TTransferFrame>();
  QFont font = frame_->font();
  font.setPixelSize(11);
  frame_->setFont(font);
  for (const QWidget *w : std::initializer_list<const QWidget *>{
           frame_->SerialGroup, frame_->Label1, frame_->SerialSend, frame_->SerialAutoCheck,
           frame_->USBGroup, frame_->USBLoop, frame_->USBSend}) {
    EXPECT_EQ(w->font().pixelSize(), 11) << w->objectName().toStdString();
  }
}

// The serial side at its narrowest (a stored 200 is held at 223) cuts option
// captions and the flow list's text off: the boxes tell their whole captions
// as hints, the list its caption and chosen item, and its popup shows the
// widest item whole.
TEST_F(FrameTest, AtTheNarrowestSideCutCaptionsAreHintsAndTheFlowPopupFitsItsItems) {
  frame_ = std::make_unique<TTransferFrame>();
  frame_->setGeometry(0, 0, 696, 499);
  storage_.PutSetting("PanelSerialWidth", 200);
  storage_.PutSetting("SerialFlow", "Hardware (RTS/CTS)");
  AttachAll();
  frame_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(frame_.get()));
  TTransferFrame &f = *frame_;
  ASSERT_EQ(f.SerialGroup->width(), 223);
  // Cut off at this width: the caption, and the chosen item in the list.
  EXPECT_LT(f.SerialAutoCheck->width(), f.SerialAutoCheck->sizeHint().width());
  EXPECT_LT(f.SerialFlow->width(), f.SerialFlow->sizeHint().width());

  for (TdxfCheckBox *box :
       {f.SerialAutoCheck, f.SerialLoop, f.USBFlow, f.USBAutoCheck, f.USBLoop}) {
    EXPECT_EQ(box->toolTip(), QString(box->text()).remove('&')) << box->objectName().toStdString();
  }
  EXPECT_EQ(f.SerialFlow->toolTip(), "PC Flow Control: Hardware (RTS/CTS)");
  f.SerialFlow->setCurrentIndex(2);
  EXPECT_EQ(f.SerialFlow->toolTip(), "PC Flow Control: Software (XOn/XOff)");

  QAbstractItemView *view = f.SerialFlow->view();
  int widest = 0;
  for (int i = 0; i < f.SerialFlow->count(); ++i)
    widest = std::max(widest, view->fontMetrics().horizontalAdvance(f.SerialFlow->itemText(i)));
  EXPECT_GE(view->minimumWidth(), widest);
  f.SerialFlow->showPopup();
  ASSERT_TRUE(WaitFor([&] { return view->isVisible(); }));
  EXPECT_GE(view->viewport()->width(), view->minimumWidth());
  f.SerialFlow->hidePopup();
}

TEST_F(FrameTest, InTheNarrowestColumnTheStatisticsKeepTheirHeightAndTellTheirWholeText) {
  frame_ = std::make_unique<TTransferFrame>();
  frame_->setGeometry(0, 0, 696, 499);
  storage_.PutSetting("PanelSerialWidth", 200);
  storage_.PutSetting("SerialLoopContinue", true);
  AttachAll();
  frame_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(frame_.get()));
  TTransferFrame &f = *frame_;
  ASSERT_EQ(f.SerialGroup->width(), 223);
  const int height = f.SerialStatistics->height();
  const QRect views = f.SerialPage->geometry();
  // A time-out in a running loop: longer lines and the loop's line.
  f.SerialLoop->SetChecked(true);
  f.SerialTimeOut->setInterval(3600 * 1000);  // ticks are driven by hand
  SerialSendText("AB");
  while (!TTransferFrame::IsEnabledSelf(f.SerialSend)) f.SerialTimeOutTimer(f.SerialTimeOut);
  QCoreApplication::processEvents();
  const QString text = f.SerialStatistics->text();
  ASSERT_TRUE(text.contains("1 time-out") && text.contains("Loop running")) << text.toStdString();
  EXPECT_GT(f.SerialStatistics->fontMetrics().horizontalAdvance(text.section('\n', 0, 0)),
            f.SerialStatistics->width());  // the line is cut on screen
  EXPECT_EQ(f.SerialStatistics->height(), height);
  EXPECT_EQ(f.SerialPage->geometry(), views);
  EXPECT_EQ(f.SerialStatistics->toolTip(), text);
  EXPECT_EQ(f.SerialStatistics->accessibleDescription(), text);
}

// ---- Attach and Detach -----------------------------------------------------

TEST_F(FrameTest, AttachWithoutDeviceAndWithAClosedPortDisablesBothSides) {
  port_.SetConnected(false);
  frame_->Attach(storage_, nullptr, port_);
  EXPECT_TRUE(frame_->FAttached);
  EXPECT_EQ(frame_->HIDReadThread, nullptr);
  for (QWidget *w : std::initializer_list<QWidget *>{
           frame_->USBGroup, frame_->USBSend, frame_->USBMemo, frame_->USBHexEditor,
           frame_->USBFlow, frame_->USBLoop, frame_->SerialGroup, frame_->SerialSend,
           frame_->SerialFlow, frame_->SerialMemo, frame_->SerialReceived}) {
    EXPECT_FALSE(TTransferFrame::IsEnabledSelf(w)) << w->objectName().toStdString();
  }
  // A change of the bridge's flow box sends nothing without a device.
  frame_->USBFlow->SetChecked(true);
  EXPECT_TRUE(bridge_->Features().empty());
}

TEST_F(FrameTest, AttachWithADeviceStartsOneReadThreadAndDetachStopsIt) {
  AttachAll();
  ASSERT_NE(frame_->HIDReadThread, nullptr);
  EXPECT_TRUE(TTransferFrame::IsEnabledSelf(frame_->USBSend));
  EXPECT_TRUE(TTransferFrame::IsEnabledSelf(frame_->SerialSend));
  AttachAll();  // attached: nothing happens
  frame_->Detach();
  EXPECT_EQ(frame_->HIDReadThread, nullptr);
  EXPECT_FALSE(frame_->FAttached);
  EXPECT_FALSE(bool(port_.OnRxChar));
}

TEST_F(FrameTest, CrossedPanelHeightsReturnToTheirPanels) {
  AttachAll();
  frame_->Splitter2->setSizes({frame_->Splitter2->height() - 120, 120});
  frame_->Splitter3->setSizes({frame_->Splitter3->height() - 180, 180});
  QCoreApplication::processEvents();
  ASSERT_EQ(frame_->SerialPanelSend->height(), 120);
  ASSERT_EQ(frame_->USBPanelSend->height(), 180);
  frame_->Detach();
  EXPECT_EQ(settings::VarToInt(storage_.GetSetting("PanelUSBSendHeight")), 120);
  EXPECT_EQ(settings::VarToInt(storage_.GetSetting("PanelSerialSendHeight")), 180);
  storage_.WriteStoredValues();

  // A fresh page, a fresh storage reading the file.
  frame_ = std::make_unique<TTransferFrame>();
  frame_->resize(900, 700);
  frame_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(frame_.get()));
  TFormStorage fresh;
  frame_->Attach(fresh, device_, port_);
  QCoreApplication::processEvents();
  EXPECT_EQ(frame_->SerialPanelSend->height(), 120);
  EXPECT_EQ(frame_->USBPanelSend->height(), 180);
  frame_->Detach();
}

TEST_F(FrameTest, SizesOfAPageNeverShownAreStoredAsRestored) {
  // A run in which the page's tab stays hidden must not lose the sizes.
  frame_ = std::make_unique<TTransferFrame>();
  frame_->setGeometry(0, 0, 696, 499);
  storage_.PutSetting("PanelSerialWidth", 250);
  storage_.PutSetting("PanelUSBSendHeight", 120);
  storage_.PutSetting("PanelSerialSendHeight", 180);
  AttachAll();
  frame_->Detach();
  EXPECT_EQ(settings::VarToInt(storage_.GetSetting("PanelSerialWidth")), 250);
  EXPECT_EQ(settings::VarToInt(storage_.GetSetting("PanelUSBSendHeight")), 120);
  EXPECT_EQ(settings::VarToInt(storage_.GetSetting("PanelSerialSendHeight")), 180);

  // Once shown, the panels' real sizes are stored.
  AttachAll();
  frame_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(frame_.get()));
  EXPECT_EQ(frame_->SerialPanelSend->height(), 120);
  frame_->Splitter2->setSizes({frame_->Splitter2->height() - 130, 130});
  frame_->Detach();
  EXPECT_EQ(settings::VarToInt(storage_.GetSetting("PanelUSBSendHeight")), 130);
  EXPECT_EQ(settings::VarToInt(storage_.GetSetting("PanelSerialSendHeight")), 180);
}

TEST_F(FrameTest, AStoredPageIndexOutsideThePagesLeavesNoPageActive) {
  storage_.PutSetting("SerialPageIndex", 2);
  storage_.PutSetting("SerialMemo", std::string("memo"));
  storage_.PutSetting("SerialHexEditor", std::string("\x01\x02", 2));
  AttachAll();
  EXPECT_EQ(frame_->SerialPage->ActivePageIndex(), -1);
  EXPECT_EQ(frame_->SerialPage->ActivePage(), nullptr);
  // Send takes the memo's text; the sending Clear empties the hex editor.
  frame_->SerialSendClick(frame_->SerialSend);
  EXPECT_EQ(frame_->FSerialSendData, "memo");
  EXPECT_EQ(pty_.readMaster(4, 2s), "memo");
  frame_->SerialSendingClearClick(frame_->SerialSendingClear);
  EXPECT_TRUE(frame_->SerialHexEditor->Data().isEmpty());
  EXPECT_EQ(frame_->SerialMemo->Bytes(), "memo");
  frame_->Detach();
  EXPECT_EQ(settings::VarToInt(storage_.GetSetting("SerialPageIndex")), -1);
}

TEST_F(FrameTest, StoredFlowTextSelectsItsItemIgnoringCaseAndIsApplied) {
  struct Case {
    std::string stored;
    int item;
    TFlowControl flow;
  };
  const Case cases[] = {{"hardware (RTS/CTS)", 1, fcHardware},
                        {"SOFTWARE (XON/XOFF)", 2, fcSoftware},
                        {"0", 0, fcNone},
                        {"", 0, fcNone},
                        {"Hardware", 0, fcNone}};
  for (const Case &c : cases) {
    port_.SetFlowControl(fcCustom);
    storage_.PutSetting("SerialFlow", c.stored);
    AttachAll();
    EXPECT_EQ(frame_->SerialFlow->currentIndex(), c.item) << c.stored;
    EXPECT_EQ(port_.FlowControl(), c.flow) << c.stored;
    frame_->Detach();
    EXPECT_EQ(settings::VarToStr(storage_.GetSetting("SerialFlow")),
              frame_->SerialFlow->itemText(c.item).toStdString());
  }
}

TEST_F(FrameTest, RestoringACheckedBridgeFlowBoxSendsTheCommandOnlyOnAChange) {
  storage_.PutSetting("USBFlow", true);
  AttachAll();
  ASSERT_EQ(bridge_->Features().size(), 1u);
  EXPECT_EQ(bridge_->Features()[0][1], 11);
  frame_->Detach();
  AttachAll();  // the box is already checked: nothing new is sent
  EXPECT_EQ(bridge_->Features().size(), 1u);
  frame_->USBFlow->SetChecked(false);
  ASSERT_EQ(bridge_->Features().size(), 2u);
  EXPECT_EQ(bridge_->Features()[1][1], 10);
}

TEST_F(FrameTest, AnAttachThatFailsPartWayIsUndoneByDetach) {
  storage_.PutSetting("SerialLoop", std::string("not a boolean"));
  EXPECT_THROW(AttachAll(), settings::EVariantError);
  // Attached as far as it got: the thread runs and the port is hooked, and
  // Detach undoes both.
  EXPECT_TRUE(frame_->FAttached);
  ASSERT_NE(frame_->HIDReadThread, nullptr);
  EXPECT_TRUE(bool(port_.OnRxChar));
  AttachAll();  // no second thread
  frame_->Detach();
  EXPECT_EQ(frame_->HIDReadThread, nullptr);
  EXPECT_FALSE(bool(port_.OnRxChar));
  storage_.PutSetting("SerialLoop", false);
  AttachAll();
  EXPECT_NE(frame_->HIDReadThread, nullptr);
}

// ---- Serial to USB ---------------------------------------------------------

TEST_F(FrameTest, SerialToUsbSucceedsInSeveralReportsThroughTheReadThread) {
  AttachAll();
  SerialSendText("0123456789");
  EXPECT_EQ(pty_.readMaster(10, 2s), "0123456789");
  EXPECT_FALSE(TTransferFrame::IsEnabledSelf(frame_->SerialSend));
  EXPECT_TRUE(frame_->SerialTimeOut->isActive());
  ASSERT_TRUE(bridge_->WaitForPendingRead(2s));

  BridgeSends("0123456");
  ASSERT_TRUE(WaitFor([&] { return Lines(frame_->USBReceived).size() == 1; }));
  EXPECT_FALSE(TTransferFrame::IsEnabledSelf(frame_->SerialSend));
  BridgeSends("789");
  ASSERT_TRUE(WaitFor([&] { return Lines(frame_->USBReceived).size() == 3; }));
  const auto lines = Lines(frame_->USBReceived);
  EXPECT_EQ(lines[0].text, Dump("0123456"));
  EXPECT_EQ(lines[0].tone, Tone::Text);
  EXPECT_EQ(lines[1].text, Dump("789"));
  EXPECT_EQ(lines[2].text, "Received 10 bytes successfully.");
  EXPECT_EQ(lines[2].tone, Tone::Green);
  EXPECT_TRUE(TTransferFrame::IsEnabledSelf(frame_->SerialSend));
  EXPECT_FALSE(frame_->SerialTimeOut->isActive());
  EXPECT_EQ(frame_->FUSBRxData, "0123456789");

  // After the verdict the page is idle again: a late report is dropped unseen.
  // The thread posts a report after counting its read and before it reads
  // again, so once both happened the report waits among the pending events.
  const uint32_t reads = frame_->HIDReadThread->ReadCount();
  BridgeSends("x");
  ASSERT_TRUE(WaitFor([&] { return frame_->HIDReadThread->ReadCount() > reads; }));
  ASSERT_TRUE(bridge_->WaitForPendingRead(5s));
  QCoreApplication::processEvents();
  EXPECT_EQ(Lines(frame_->USBReceived).size(), 3u);
}

TEST_F(FrameTest, SerialToUsbVerdicts) {
  struct Case {
    std::string sent;
    std::vector<std::string> reports;
    std::vector<std::pair<std::string, Tone>> verdicts;  // lines after the dumps
    bool running;                                        // test still running at the end
  };
  const std::string mismatch =
      "ERROR: Received buffer different from sent one. Reception stopped !";
  const Case cases[] = {
      {"ABCABC", {"CAB"}, {}, true},
      {"ABCABC",
       {"CAB", "D"},
       {{mismatch, Tone::Red}, {"at byte 6 of 6: sent 43, received 44", Tone::Red}},
       false},
      {"AB",
       {"ABA"},
       {{mismatch, Tone::Red}, {"at byte 3 of 2: nothing sent, received 41", Tone::Red}},
       false},
      {"ABCDEFGHIJ", {"ABCDEFG", "HIJ"}, {{"Received 10 bytes successfully.", Tone::Green}}, false},
  };
  AttachAll();
  for (const Case &c : cases) {
    frame_->SerialLoop->SetChecked(true);
    SerialSendText(c.sent);
    pty_.readMaster(c.sent.size(), 2s);
    for (const std::string &r : c.reports) Deliver(Report9(uint8_t(r.size()), r));
    const auto lines = Lines(frame_->USBReceived);
    ASSERT_EQ(lines.size(), c.reports.size() + c.verdicts.size()) << c.sent;
    for (size_t i = 0; i < c.reports.size(); ++i) EXPECT_EQ(lines[i].text, Dump(c.reports[i]));
    for (size_t i = 0; i < c.verdicts.size(); ++i) {
      EXPECT_EQ(lines[c.reports.size() + i].text.toStdString(), c.verdicts[i].first);
      EXPECT_EQ(lines[c.reports.size() + i].tone, c.verdicts[i].second);
    }
    EXPECT_EQ(!TTransferFrame::IsEnabledSelf(frame_->SerialSend), c.running) << c.sent;
    EXPECT_EQ(frame_->SerialTimeOut->isActive(), c.running) << c.sent;
    // Only a mismatch ends the loop; success keeps it.
    const bool mismatched = !c.verdicts.empty() && c.verdicts[0].second == Tone::Red;
    EXPECT_EQ(frame_->SerialLoop->isChecked(), !mismatched) << c.sent;
    // End a running case so the next one can send.
    frame_->SerialTimeOut->stop();
    frame_->SerialSend->setEnabled(true);
  }
}

TEST_F(FrameTest, SerialTimeOutAfterOneHundredTicks) {
  AttachAll();
  frame_->SerialLoop->SetChecked(true);
  frame_->SerialTimeOut->setInterval(3600 * 1000);  // ticks are driven by hand
  SerialSendText("AB");
  ASSERT_EQ(frame_->FSerialTimeOutCount, 100);
  ASSERT_TRUE(frame_->SerialTimeOut->isActive());
  // The time-out bounds the whole transfer: a report midway restarts nothing.
  for (int i = 0; i < 50; ++i) frame_->SerialTimeOutTimer(frame_->SerialTimeOut);
  Deliver(Report9(1, "A"));
  for (int i = 0; i < 49; ++i) frame_->SerialTimeOutTimer(frame_->SerialTimeOut);
  EXPECT_EQ(Lines(frame_->USBReceived).size(), 1u);
  EXPECT_FALSE(TTransferFrame::IsEnabledSelf(frame_->SerialSend));
  frame_->SerialTimeOutTimer(frame_->SerialTimeOut);
  const auto lines = Lines(frame_->USBReceived);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].text, "ERROR: Time Out !");
  EXPECT_EQ(lines[1].tone, Tone::Red);
  EXPECT_EQ(lines[2].text, "1 of 2 bytes received");
  EXPECT_EQ(lines[2].tone, Tone::Red);
  EXPECT_TRUE(TTransferFrame::IsEnabledSelf(frame_->SerialSend));
  EXPECT_FALSE(frame_->SerialLoop->isChecked());
  EXPECT_FALSE(frame_->TimerLoop->isActive());
  EXPECT_EQ(frame_->FSerialTimeOutCount, 100);
}

TEST_F(FrameTest, AnOverflowNoticeKeepsTheTestRunning) {
  AttachAll();
  frame_->SerialLoop->SetChecked(true);
  SerialSendText("AB");
  Deliver(Report9(170));
  Deliver(Report9(2, "AB"));
  const auto lines = Lines(frame_->USBReceived);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "Buffer Overflow !");
  EXPECT_EQ(lines[0].tone, Tone::Red);
  EXPECT_EQ(lines[1].text, Dump("AB"));
  EXPECT_EQ(lines[1].tone, Tone::Text);
  EXPECT_EQ(lines[2].text, "Received 2 bytes successfully.");
  EXPECT_TRUE(frame_->SerialLoop->isChecked());
}

TEST_F(FrameTest, BadReportsAreShownRawAndEndTheTest) {
  // Count L (9), 255, and L - 1 (8), which names a byte the report lacks.
  AttachAll();
  for (uint8_t count : {uint8_t(9), uint8_t(255), uint8_t(8)}) {
    frame_->SerialLoop->SetChecked(true);
    SerialSendText("ABCDEFG");
    pty_.readMaster(7, 2s);
    const std::vector<uint8_t> report = Report9(count, "ABCDEFG");
    Deliver(report);
    const auto lines = Lines(frame_->USBReceived);
    ASSERT_EQ(lines.size(), 3u) << int(count);
    EXPECT_EQ(lines[0].text, "ERROR: Bad received buffer !");
    EXPECT_EQ(lines[1].text, "Dumping buffer content:");
    EXPECT_EQ(lines[2].text, QString::fromLatin1(QByteArray::fromStdString(
                                 transfer::FormatRawReport(std::span<const uint8_t>(report)))));
    EXPECT_EQ(lines[2].text.size(), 27);  // all nine bytes
    for (const ViewLine &l : lines) EXPECT_EQ(l.tone, Tone::Red);
    EXPECT_FALSE(frame_->SerialLoop->isChecked());
    EXPECT_TRUE(TTransferFrame::IsEnabledSelf(frame_->SerialSend));
    EXPECT_FALSE(frame_->SerialTimeOut->isActive());
    EXPECT_TRUE(frame_->FUSBRxData.empty());
  }
}

TEST_F(FrameTest, ReportsWhileIdleAreDroppedAndAnyLengthIsJudgedSafely) {
  AttachAll();
  Deliver(Report9(3, "abc"));  // automatic comparison on, no test running
  EXPECT_TRUE(Lines(frame_->USBReceived).empty());
  // After a re-attach without a device, queued reports of another length
  // are judged by their own length.
  frame_->Detach();
  frame_->Attach(storage_, nullptr, port_);
  frame_->SerialAutoCheck->SetChecked(false);
  Deliver({0x00});                  // too short to hold a count
  Deliver({0x00, 0x02, 'h', 'i'});  // L = 4: count 2 is data
  Deliver({0x00, 0x03, 'h', 'i'});  // L = 4: count L - 1 is bad
  const auto lines = Lines(frame_->USBReceived);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0].text, "ERROR: Bad received buffer !");
  EXPECT_EQ(lines[2].text, "00 ");
  EXPECT_EQ(lines[3].text, Dump("hi"));
  EXPECT_EQ(lines[6].text, "00 03 68 69 ");
}

TEST_F(FrameTest, WithoutAutomaticComparisonEveryReportIsShownAndNoVerdictIsWritten) {
  AttachAll();
  // Turned off while a test runs: the time-out goes on, the next report
  // enables Send, and the next send stops the time-out.
  SerialSendText("XY");
  frame_->SerialAutoCheck->SetChecked(false);
  EXPECT_TRUE(frame_->SerialTimeOut->isActive());
  Deliver(Report9(1, "X"));
  EXPECT_TRUE(TTransferFrame::IsEnabledSelf(frame_->SerialSend));
  EXPECT_TRUE(frame_->SerialTimeOut->isActive());
  SerialSendText("AB");
  EXPECT_TRUE(TTransferFrame::IsEnabledSelf(frame_->SerialSend));
  EXPECT_FALSE(frame_->SerialTimeOut->isActive());
  Deliver(Report9(2, "AB"));
  Deliver(Report9(1, "Z"));
  const auto lines = Lines(frame_->USBReceived);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(frame_->FUSBRxData, "ABZ");
  // The collected bytes grow until the next send; nothing else keeps them.
  for (int i = 0; i < 100; ++i) Deliver(Report9(7, "0123456"));
  EXPECT_EQ(frame_->FUSBRxData.size(), 703u);
  EXPECT_LE(frame_->SerialEngine().Judge().Received().size(), 3u);
}

TEST_F(FrameTest, SerialPiecesAreAtMostSevenBytes) {
  AttachAll();
  frame_->SerialAutoCheck->SetChecked(false);
  const std::string data = "0123456789ABCDE";
  for (size_t n : {size_t(7), size_t(10), size_t(14), size_t(15)}) {
    SerialSendText(data.substr(0, n));
    EXPECT_EQ(pty_.readMaster(n, 2s), data.substr(0, n));
    const size_t last = n % 7 == 0 ? 7 : n % 7;
    EXPECT_EQ(frame_->FSerialChunk, data.substr(n - last, last)) << n;
  }
}

TEST_F(FrameTest, APartialSerialWriteResumesAtTheFirstUnwrittenByte) {
  AttachAll();
  frame_->SerialAutoCheck->SetChecked(false);
  frame_->SerialFlow->setCurrentIndex(2);  // XON/XOFF
  frame_->SerialFlowChange(frame_->SerialFlow);
  ASSERT_EQ(port_.FlowControl(), fcSoftware);
  pty_.writeMaster("\x13");  // XOFF: the line holds
  ASSERT_TRUE(WaitFor([&] { return true; }, 50ms));
  // Released while the send loop runs its events.
  QTimer::singleShot(150, [this] { pty_.writeMaster("\x11"); });
  const std::string data = "The quick brown fox jumps";
  SerialSendText(data);
  EXPECT_EQ(pty_.readMaster(data.size(), 3s), data);
  EXPECT_TRUE(messages_.empty());
}

// A verdict that arrives while a send still writes: the serial send stops
// after the current piece, the USB send still writes every report.
TEST_F(FrameTest, AVerdictDuringASendStopsTheSerialWritesButNotTheUsbReports) {
  AttachAll();
  const std::string data(30, 'x');
  const auto timeOutAtTheFirstEvents = [this](QTimer *timer, int32_t &count, auto tick) {
    QTimer::singleShot(0, frame_.get(), [this, timer, &count, tick] {
      count = 1;
      (frame_.get()->*tick)(timer);
    });
  };
  timeOutAtTheFirstEvents(frame_->SerialTimeOut, frame_->FSerialTimeOutCount,
                          &TTransferFrame::SerialTimeOutTimer);
  SerialSendText(data);
  EXPECT_EQ(TimeOutLines(frame_->USBReceived), "ERROR: Time Out !\n0 of 30 bytes received");
  EXPECT_EQ(frame_->FSerialChunk, data.substr(0, 7));  // no second piece
  EXPECT_EQ(pty_.readMaster(7, 2s), data.substr(0, 7));

  frame_->USBMemo->SetBytes(QByteArray::fromStdString(data));
  timeOutAtTheFirstEvents(frame_->USBTimeOut, frame_->FUSBTimeOutCount,
                          &TTransferFrame::USBTimeOutTimer);
  frame_->USBSendClick(frame_->USBSend);
  EXPECT_EQ(TimeOutLines(frame_->SerialReceived), "ERROR: Time Out !\n0 of 30 bytes received");
  ASSERT_TRUE(bridge_->WaitForOutputs(5, 2s));
  EXPECT_EQ(bridge_->Outputs().size(), 5u);  // 30 div 7 + 1
}

TEST_F(FrameTest, AnEmptySendChangesNothing) {
  AttachAll();
  frame_->USBReceived->AddLine(QByteArray("kept"));
  frame_->SerialReceived->AddLine(QByteArray("kept"));
  SerialSendText("");
  frame_->USBMemo->SetBytes(QByteArray());
  frame_->USBSendClick(frame_->USBSend);
  EXPECT_EQ(Lines(frame_->USBReceived).size(), 1u);
  EXPECT_EQ(Lines(frame_->SerialReceived).size(), 1u);
  EXPECT_FALSE(frame_->SerialTimeOut->isActive() || frame_->USBTimeOut->isActive());
  EXPECT_TRUE(bridge_->Outputs().empty());
}

// ---- USB to serial ---------------------------------------------------------

TEST_F(FrameTest, UsbSendsAreCutIntoReportsOfSevenBytes) {
  AttachAll();
  frame_->USBAutoCheck->SetChecked(false);
  const std::string data = "0123456789ABCDE";
  struct Case {
    size_t n;
    std::vector<uint8_t> counts;
  };
  const Case cases[] = {{7, {7, 0}}, {10, {7, 3}}, {14, {7, 7, 0}}, {15, {7, 7, 1}}};
  size_t before = 0;
  for (const Case &c : cases) {
    frame_->USBMemo->SetBytes(QByteArray::fromStdString(data.substr(0, c.n)));
    frame_->USBSendClick(frame_->USBSend);
    ASSERT_TRUE(bridge_->WaitForOutputs(before + c.counts.size(), 2s)) << c.n;
    const auto outputs = bridge_->Outputs();
    ASSERT_EQ(outputs.size(), before + c.counts.size());
    std::string carried;
    for (size_t i = 0; i < c.counts.size(); ++i) {
      const auto &r = outputs[before + i];
      ASSERT_GE(r.size(), 2u + c.counts[i]);
      EXPECT_EQ(r[0], 0);
      EXPECT_EQ(r[1], c.counts[i]) << c.n << " report " << i;
      carried.append(reinterpret_cast<const char *>(r.data() + 2), c.counts[i]);
    }
    EXPECT_EQ(carried, data.substr(0, c.n));
    before = outputs.size();
  }
}

TEST_F(FrameTest, UsbToSerialSucceedsInTwoReceiveEvents) {
  AttachAll();
  frame_->USBLoop->SetChecked(true);
  frame_->USBMemo->SetBytes("0123456789");
  frame_->USBSendClick(frame_->USBSend);
  EXPECT_FALSE(TTransferFrame::IsEnabledSelf(frame_->USBSend));
  pty_.writeMaster("0123");
  ASSERT_TRUE(WaitFor([&] { return Lines(frame_->SerialReceived).size() == 1; }));
  pty_.writeMaster("456789");
  ASSERT_TRUE(WaitFor([&] { return Lines(frame_->SerialReceived).size() >= 3; }));
  const auto lines = Lines(frame_->SerialReceived);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, Dump("0123"));
  EXPECT_EQ(lines[1].text, Dump("456789"));
  EXPECT_EQ(lines[2].text, "Received 10 bytes successfully.");
  EXPECT_EQ(lines[2].tone, Tone::Green);
  EXPECT_TRUE(TTransferFrame::IsEnabledSelf(frame_->USBSend));
  EXPECT_FALSE(frame_->USBTimeOut->isActive());
  EXPECT_TRUE(frame_->USBLoop->isChecked());
}

TEST_F(FrameTest, UsbToSerialMismatchAndBytesLeftFromBefore) {
  AttachAll();
  // Bytes that arrive while no test runs stay queued and are purged by the send.
  pty_.writeMaster("old");
  ASSERT_TRUE(WaitFor([&] { return port_.InputCount() == 3; }));
  QCoreApplication::processEvents();
  EXPECT_TRUE(Lines(frame_->SerialReceived).empty());
  frame_->USBLoop->SetChecked(true);
  frame_->USBMemo->SetBytes("ABCABC");
  frame_->USBSendClick(frame_->USBSend);
  EXPECT_EQ(port_.InputCount(), 0);
  pty_.writeMaster("CAB");
  ASSERT_TRUE(WaitFor([&] { return Lines(frame_->SerialReceived).size() == 1; }));
  pty_.writeMaster("D");
  ASSERT_TRUE(WaitFor([&] { return Lines(frame_->SerialReceived).size() == 4; }));
  const auto lines = Lines(frame_->SerialReceived);
  EXPECT_EQ(lines[0].text, Dump("CAB"));
  EXPECT_EQ(lines[1].text, Dump("D"));
  EXPECT_EQ(lines[2].text, "ERROR: Received buffer different from sent one. Reception Stopped");
  EXPECT_EQ(lines[2].tone, Tone::Red);
  EXPECT_EQ(lines[3].text, "at byte 6 of 6: sent 43, received 44");
  EXPECT_FALSE(frame_->USBLoop->isChecked());
  EXPECT_TRUE(TTransferFrame::IsEnabledSelf(frame_->USBSend));
}

TEST_F(FrameTest, UsbTimeOutAfterOneHundredTicks) {
  AttachAll();
  frame_->USBLoop->SetChecked(true);
  frame_->USBTimeOut->setInterval(3600 * 1000);  // ticks are driven by hand
  frame_->USBMemo->SetBytes("AB");
  frame_->USBSendClick(frame_->USBSend);
  ASSERT_EQ(frame_->FUSBTimeOutCount, 100);
  ASSERT_TRUE(frame_->USBTimeOut->isActive());
  for (int i = 0; i < 50; ++i) frame_->USBTimeOutTimer(frame_->USBTimeOut);
  pty_.writeMaster("A");  // received midway: the time-out goes on counting
  ASSERT_TRUE(WaitFor([&] { return Lines(frame_->SerialReceived).size() == 1; }));
  for (int i = 0; i < 49; ++i) frame_->USBTimeOutTimer(frame_->USBTimeOut);
  EXPECT_EQ(Lines(frame_->SerialReceived).size(), 1u);
  frame_->USBTimeOutTimer(frame_->USBTimeOut);
  const auto lines = Lines(frame_->SerialReceived);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].text, "ERROR: Time Out !");
  EXPECT_EQ(lines[1].tone, Tone::Red);
  EXPECT_EQ(lines[2].text, "1 of 2 bytes received");
  EXPECT_TRUE(TTransferFrame::IsEnabledSelf(frame_->USBSend));
  EXPECT_FALSE(frame_->USBLoop->isChecked());
}

TEST_F(FrameTest, UsbSendWithoutAnOpenPortShowsThePurgeErrorAndWritesNothing) {
  port_.SetConnected(false);
  AttachAll();
  frame_->SerialReceived->AddLine(QByteArray("kept"));
  frame_->USBMemo->SetBytes("AB");
  frame_->USBSendClick(frame_->USBSend);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_TRUE(messages_[0].startsWith("PurgeComm function failed (win error code: "))
      << messages_[0].toStdString();
  // The purge comes first: nothing after it has run.
  EXPECT_TRUE(bridge_->Outputs().empty());
  EXPECT_TRUE(TTransferFrame::IsEnabledSelf(frame_->USBSend));
  EXPECT_FALSE(frame_->USBTimeOut->isActive());
  EXPECT_EQ(Lines(frame_->SerialReceived).size(), 1u);
}

// The serial purge comes last before the writes: when it fails, the test has
// started and only the time-out ends it.
TEST_F(FrameTest, ASerialSendWhosePurgeFailsEndsInTheTimeOut) {
  AttachAll();
  frame_->USBReceived->AddLine(QByteArray("cleared by the send"));
  port_.SetConnected(false);
  frame_->SerialTimeOut->setInterval(3600 * 1000);  // ticks are driven by hand
  SerialSendText("AB");
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_TRUE(messages_[0].startsWith("PurgeComm function failed (win error code: "))
      << messages_[0].toStdString();
  EXPECT_TRUE(Lines(frame_->USBReceived).empty());
  EXPECT_FALSE(TTransferFrame::IsEnabledSelf(frame_->SerialSend));
  ASSERT_TRUE(frame_->SerialTimeOut->isActive());
  for (int i = 0; i < 100; ++i) frame_->SerialTimeOutTimer(frame_->SerialTimeOut);
  EXPECT_EQ(TimeOutLines(frame_->USBReceived), "ERROR: Time Out !\n0 of 2 bytes received");
  EXPECT_TRUE(TTransferFrame::IsEnabledSelf(frame_->SerialSend));
}

// ---- Loop and flow control -------------------------------------------------

TEST_F(FrameTest, LoopBoxesExcludeEachOtherAndDriveTheLoopTimer) {
  AttachAll();
  // Precise, so that remainingTime tells a restart (a coarse timer rounds).
  frame_->TimerLoop->setTimerType(Qt::PreciseTimer);
  frame_->SerialLoop->SetChecked(true);
  EXPECT_TRUE(frame_->TimerLoop->isActive());
  // Switching boxes keeps the timer running without restarting its interval.
  ASSERT_TRUE(WaitFor([&] { return frame_->TimerLoop->remainingTime() <= 2900; }));
  frame_->USBLoop->SetChecked(true);
  EXPECT_FALSE(frame_->SerialLoop->isChecked());
  EXPECT_TRUE(frame_->TimerLoop->isActive());
  EXPECT_LE(frame_->TimerLoop->remainingTime(), 2900);
  frame_->USBLoop->SetChecked(false);
  EXPECT_FALSE(frame_->TimerLoop->isActive());
}

TEST_F(FrameTest, ALoopTickSendsOnlyWhenNoTestOfItsDirectionRuns) {
  AttachAll();
  frame_->USBMemo->SetBytes("AB");
  frame_->USBLoop->SetChecked(true);
  frame_->TimerLoop->stop();  // ticks are driven by hand
  frame_->TimerLoopTimer(frame_->TimerLoop);
  ASSERT_TRUE(bridge_->WaitForOutputs(1, 2s));
  EXPECT_TRUE(frame_->USBTimeOut->isActive());
  frame_->TimerLoopTimer(frame_->TimerLoop);  // test still running: no send
  EXPECT_EQ(bridge_->Outputs().size(), 1u);
  pty_.writeMaster("AB");
  ASSERT_TRUE(WaitFor([&] { return !frame_->USBTimeOut->isActive(); }));
  frame_->TimerLoopTimer(frame_->TimerLoop);
  ASSERT_TRUE(bridge_->WaitForOutputs(2, 2s));
}

// Without automatic comparison nothing else keeps a loop tick from sending
// while its side's send still writes; a send longer than the loop interval
// would nest sends without end.
TEST_F(FrameTest, ALoopTickDuringItsSidesSendStartsNoNestedSend) {
  AttachAll();
  frame_->SerialAutoCheck->SetChecked(false);
  frame_->USBAutoCheck->SetChecked(false);
  const QByteArray data(30, 'x');
  frame_->USBMemo->SetBytes(data);
  frame_->SerialMemo->SetBytes(data);
  struct Side {
    TdxfCheckBox *loop;
    TReceiveView *clearedBySend;
    void (TTransferFrame::*send)(QObject *);
  };
  const Side sides[] = {
      {frame_->USBLoop, frame_->SerialReceived, &TTransferFrame::USBSendClick},
      {frame_->SerialLoop, frame_->USBReceived, &TTransferFrame::SerialSendClick}};
  for (const Side &side : sides) {
    side.loop->SetChecked(true);
    frame_->TimerLoop->stop();  // ticks are driven by hand
    bool ticked = false;
    QTimer::singleShot(0, frame_.get(), [&] {
      side.clearedBySend->AddLine(QByteArray("marker"));  // a nested send would clear it
      frame_->TimerLoopTimer(frame_->TimerLoop);
      ticked = true;
    });
    (frame_.get()->*side.send)(frame_->TimerLoop);
    ASSERT_TRUE(ticked);
    EXPECT_EQ(Lines(side.clearedBySend).size(), 1u) << side.loop->objectName().toStdString();
    // The next tick, after the send, sends again.
    frame_->TimerLoopTimer(frame_->TimerLoop);
    EXPECT_TRUE(Lines(side.clearedBySend).empty());
    EXPECT_TRUE(side.loop->isChecked());
  }
  EXPECT_TRUE(messages_.empty());
}

TEST_F(FrameTest, ALoopTickAfterTheDeviceWentAwayIsSafeAndTheLoopSurvivesReattach) {
  AttachAll();
  frame_->USBMemo->SetBytes("AB");
  frame_->USBLoop->SetChecked(true);
  frame_->TimerLoop->stop();
  frame_->Detach();
  backend_->Unplug(bridge_);
  controller_.CheckIn(device_);  // the page still holds the object
  frame_->TimerLoopTimer(frame_->TimerLoop);
  EXPECT_TRUE(frame_->USBTimeOut->isActive());  // writes failed; the time-out will tell
  EXPECT_TRUE(bridge_->Outputs().empty());
  frame_->USBTimeOut->stop();
  frame_->USBSend->setEnabled(true);
  // Re-attached (no device now) with the box still checked: the loop runs on.
  frame_->TimerLoop->start();
  frame_->Attach(storage_, nullptr, port_);
  EXPECT_TRUE(frame_->USBLoop->isChecked());
  EXPECT_TRUE(frame_->TimerLoop->isActive());
}

TEST_F(FrameTest, SerialFlowRowsSetThePortsFlowControl) {
  AttachAll();
  const TFlowControl expected[] = {fcNone, fcHardware, fcSoftware};
  for (int i : {1, 2, 0}) {
    frame_->SerialFlow->setCurrentIndex(i);
    frame_->SerialFlowChange(frame_->SerialFlow);
    EXPECT_EQ(port_.FlowControl(), expected[i]);
  }
  port_.SetConnected(false);  // closed: kept for the next open, no error
  frame_->SerialFlow->setCurrentIndex(1);
  frame_->SerialFlowChange(frame_->SerialFlow);
  EXPECT_EQ(port_.FlowControl(), fcHardware);
  EXPECT_TRUE(messages_.empty());
  // No selection: the port's flow control is not changed, and the empty text
  // is stored.
  frame_->SerialFlow->setCurrentIndex(-1);
  frame_->SerialFlowChange(frame_->SerialFlow);
  EXPECT_EQ(port_.FlowControl(), fcHardware);
  frame_->Detach();
  EXPECT_EQ(settings::VarToStr(storage_.GetSetting("SerialFlow")), "");
}

// ---- Clear buttons and the default button ----------------------------------

TEST_F(FrameTest, ClearingTheReceiveViewKeepsTheCollectedBytes) {
  AttachAll();
  SerialSendText("ABCD");
  Deliver(Report9(2, "AB"));
  frame_->USBReceivedClear->click();
  EXPECT_TRUE(Lines(frame_->USBReceived).empty());
  Deliver(Report9(2, "CD"));
  const auto lines = Lines(frame_->USBReceived);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].text, "Received 4 bytes successfully.");
  EXPECT_EQ(frame_->FUSBRxData, "ABCD");  // the collected bytes, not only the view's
}

TEST_F(FrameTest, EnterPressesTheDefaultSendButton) {
  int serialClicks = 0;
  frame_->OnSerialSendClick = [&](QObject *) { ++serialClicks; };
  AttachAll();
  frame_->activateWindow();
  frame_->SerialMemo->setFocus();
  ASSERT_TRUE(WaitFor([&] { return frame_->SerialMemo->hasFocus(); }));
  EXPECT_TRUE(frame_->SerialSend->isDefault());
  EXPECT_FALSE(frame_->USBSend->isDefault());
  QTest::keyClick(frame_->SerialMemo, Qt::Key_Return);
  EXPECT_EQ(serialClicks, 1);
  EXPECT_EQ(frame_->SerialMemo->Bytes(), "");  // no line break was inserted

  frame_->USBMemo->setFocus();
  ASSERT_TRUE(WaitFor([&] { return frame_->USBMemo->hasFocus(); }));
  EXPECT_TRUE(frame_->USBSend->isDefault());
  EXPECT_FALSE(frame_->SerialSend->isDefault());

  // Tabbing onto the serial Send makes USB Send the default; Enter on the
  // focused serial Send still presses it.
  frame_->SerialSend->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(WaitFor([&] { return frame_->SerialSend->hasFocus(); }));
  EXPECT_TRUE(frame_->USBSend->isDefault());
  QTest::keyClick(frame_->SerialSend, Qt::Key_Return);
  EXPECT_EQ(serialClicks, 2);
}

// By keyboard alone: Tab goes through one side, options included, then the
// other (never trapped in a receive view), and the flow list changed with
// the arrow keys sets the port's flow control.
TEST_F(FrameTest, TabGoesThroughOneSideThenTheOther) {
  AttachAll();
  frame_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(frame_.get()));
  TTransferFrame &f = *frame_;
  const std::vector<QWidget *> expected = {f.SerialReceivedClear,
                                           f.SerialReceived,
                                           f.SerialSendingClear,
                                           f.SerialPage->tabBar(),
                                           f.SerialMemo,
                                           f.SerialSend,
                                           f.SerialTestData,
                                           f.SerialFlow,
                                           f.SerialAutoCheck,
                                           f.SerialLoop,
                                           f.SerialLoopInterval,
                                           f.SerialLoopContinue,
                                           f.SerialBreak,  // RTS and DTR: none on a pty
                                           f.USBReceivedClear,
                                           f.USBReceived,
                                           f.USBSendingClear,
                                           f.USBPage->tabBar(),
                                           f.USBMemo,
                                           f.USBSend,
                                           f.USBTestData,
                                           f.USBFlow,
                                           f.USBAutoCheck,
                                           f.USBLoop,
                                           f.USBLoopInterval,
                                           f.USBLoopContinue,
                                           f.SerialReceivedClear};
  f.SerialReceivedClear->setFocus(Qt::TabFocusReason);
  for (size_t i = 0; i < expected.size(); ++i) {
    QWidget *focus = QApplication::focusWidget();
    ASSERT_EQ(focus, expected[i]) << "step " << i << ": "
                                  << (focus ? focus->objectName().toStdString() : "none");
    QTest::keyClick(focus, Qt::Key_Tab);
  }
  EXPECT_TRUE(f.SerialReceived->document()->isEmpty());  // no tab was typed into it
  EXPECT_TRUE(f.USBReceived->document()->isEmpty());

  f.SerialFlow->setFocus(Qt::TabFocusReason);
  QTest::keyClick(f.SerialFlow, Qt::Key_Down);
  EXPECT_EQ(f.SerialFlow->currentIndex(), 1);
  EXPECT_EQ(port_.FlowControl(), fcHardware);
}

}  // namespace

namespace {

// The serial side's modem lines: on a pseudo-terminal there are none and
// the note says so; lines driven through the port's modem calls show in the
// indicators and boxes, the boxes set RTS and DTR (RTS not while hardware
// flow control owns it) and "Send break" holds a break and ends it.
TEST_F(FrameTest, TheSerialLinesFollowThePortAndSetRtsDtrAndBreak) {
  frame_->show();
  AttachAll();
  TTransferFrame &f = *frame_;
  EXPECT_TRUE(f.SerialLinesNote->isVisible());
  EXPECT_FALSE(f.SerialCTS->isVisible());
  EXPECT_TRUE(f.SerialLinesNote->toolTip().endsWith(" has no modem lines (a pseudo-terminal)"))
      << f.SerialLinesNote->toolTip().toStdString();
  EXPECT_FALSE(f.SerialRTS->isEnabled());
  EXPECT_FALSE(f.SerialDTR->isEnabled());
  f.Detach();

  struct Fake {
    serial::platform::ModemLines lines;
    std::vector<std::pair<serial::platform::ModemOutput, bool>> sets;
    std::vector<bool> breaks;
  } fake;
  struct Reset {
    ~Reset() { TComPort::SetModemCallsForTesting({}); }
  } reset;
  TComPort::SetModemCallsForTesting({.read =
                                         [&](int, serial::platform::ModemLines *lines) {
                                           *lines = fake.lines;
                                           return 0;
                                         },
                                     .set =
                                         [&](int, serial::platform::ModemOutput line, bool active) {
                                           fake.sets.emplace_back(line, active);
                                           (line == serial::platform::ModemOutput::Rts
                                                ? fake.lines.rts
                                                : fake.lines.dtr) = active;
                                           return 0;
                                         },
                                     .setBreak =
                                         [&](int, bool on) {
                                           fake.breaks.push_back(on);
                                           return 0;
                                         }});
  AttachAll();
  EXPECT_FALSE(f.SerialLinesNote->isVisible());
  for (QLabel *indicator : {f.SerialCTS, f.SerialDSR, f.SerialDCD, f.SerialRI}) {
    EXPECT_TRUE(indicator->isVisible());
    EXPECT_EQ(indicator->accessibleDescription(), "inactive");
  }
  fake.lines.cts = true;
  fake.lines.ri = true;
  ASSERT_TRUE(WaitFor([&] { return f.SerialCTS->accessibleDescription() == "active"; }));
  EXPECT_EQ(f.SerialRI->accessibleDescription(), "active");
  EXPECT_EQ(f.SerialDSR->accessibleDescription(), "inactive");
  EXPECT_EQ(f.SerialCTS->accessibleName(), "Serial port: clear to send (CTS)");
  fake.lines.cts = false;  // a dropped CTS shows
  ASSERT_TRUE(WaitFor([&] { return f.SerialCTS->accessibleDescription() == "inactive"; }));

  ASSERT_TRUE(f.SerialRTS->isEnabled());
  f.SerialRTS->click();
  f.SerialDTR->click();
  using Set = std::pair<serial::platform::ModemOutput, bool>;
  EXPECT_EQ(fake.sets, (std::vector<Set>{{serial::platform::ModemOutput::Rts, true},
                                         {serial::platform::ModemOutput::Dtr, true}}));
  EXPECT_TRUE(f.SerialRTS->isChecked());
  EXPECT_TRUE(f.SerialDTR->isChecked());
  // Set from elsewhere: the box follows the line.
  fake.lines.dtr = false;
  ASSERT_TRUE(WaitFor([&] { return !f.SerialDTR->isChecked(); }));

  f.SerialFlow->setCurrentIndex(1);  // Hardware (RTS/CTS)
  f.SerialFlowChange(f.SerialFlow);
  EXPECT_FALSE(f.SerialRTS->isEnabled());
  EXPECT_TRUE(f.SerialDTR->isEnabled());
  f.SerialFlow->setCurrentIndex(0);
  f.SerialFlowChange(f.SerialFlow);
  EXPECT_TRUE(f.SerialRTS->isEnabled());

  f.SerialBreak->click();
  EXPECT_EQ(fake.breaks, std::vector<bool>{true});
  EXPECT_TRUE(port_.BreakActive());
  f.SerialBreak->click();  // one break at a time
  EXPECT_EQ(fake.breaks, std::vector<bool>{true});
  ASSERT_TRUE(WaitFor([&] { return !port_.BreakActive(); }));
  EXPECT_EQ(fake.breaks, (std::vector<bool>{true, false}));
  EXPECT_TRUE(messages_.empty());
}

// With no width of the user's own the two halves start equal, and they share
// any later change of the page's width equally; a width the user dragged is
// stored and comes back.
TEST_F(FrameTest, TheHalvesStartEqualAndShareTheWidth) {
  frame_ = std::make_unique<TTransferFrame>();
  frame_->setGeometry(0, 0, 696, 499);
  AttachAll();
  frame_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(frame_.get()));
  QCoreApplication::processEvents();
  TTransferFrame &f = *frame_;
  const auto halvesEqual = [&] {
    return std::abs(f.SerialGroup->width() - f.USBGroup->width()) <= 1;
  };
  EXPECT_TRUE(halvesEqual()) << f.SerialGroup->width() << " " << f.USBGroup->width();
  EXPECT_EQ(f.SerialGroup->width() + f.USBGroup->width() + 3, 678);
  for (const int width : {797, 1203, 700}) {
    SCOPED_TRACE(width);
    f.resize(width, 499);
    QCoreApplication::processEvents();
    EXPECT_TRUE(halvesEqual()) << f.SerialGroup->width() << " " << f.USBGroup->width();
  }
  // Dragged by the user, then grown: the difference stays.
  f.Splitter1->setSizes({300, 679 - 300});
  f.resize(900, 499);
  QCoreApplication::processEvents();
  const int serial = f.SerialGroup->width();
  EXPECT_EQ(serial, 300 + (879 - 679) / 2);
  f.Detach();
  EXPECT_EQ(settings::VarToInt(storage_.GetSetting("PanelSerialWidth")), serial);

  // A page never shown stores equal halves of its width.
  frame_ = std::make_unique<TTransferFrame>();
  TFormStorage fresh;
  frame_->resize(1018, 499);
  frame_->Attach(fresh, device_, port_);
  frame_->Detach();
  EXPECT_EQ(settings::VarToInt(fresh.GetSetting("PanelSerialWidth")), (1000 - 3) / 2);
}

TEST_F(FrameTest, SizesRestoredBeforeThePageIsShownHoldOnceItIs) {
  frame_ = std::make_unique<TTransferFrame>();  // never shown yet
  storage_.PutSetting("PanelSerialWidth", 250);
  storage_.PutSetting("PanelUSBSendHeight", 120);
  storage_.PutSetting("PanelSerialSendHeight", 180);
  AttachAll();
  frame_->resize(900, 700);
  frame_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(frame_.get()));
  EXPECT_EQ(frame_->SerialGroup->width(), 250);
  EXPECT_EQ(frame_->SerialPanelSend->height(), 120);
  EXPECT_EQ(frame_->USBPanelSend->height(), 180);
  // Growing shares the extra width between the halves and gives the extra
  // height to the receive views.
  frame_->resize(1000, 800);
  QCoreApplication::processEvents();
  EXPECT_EQ(frame_->SerialGroup->width(), 250 + 50);
  EXPECT_EQ(frame_->SerialPanelSend->height(), 120);
}

}  // namespace

namespace {

TEST_F(FrameTest, TheLogSettingOfOneMakesTheReadThreadWriteTheReportLog) {
  for (const char *value : {"2", "1"}) {
    storage_.WriteString("Log", value);
    AttachAll();
    SerialSendText("hi");
    ASSERT_TRUE(bridge_->WaitForPendingRead(2s));
    BridgeSends("hi");
    ASSERT_TRUE(WaitFor([&] { return TTransferFrame::IsEnabledSelf(frame_->SerialSend); }));
    frame_->Detach();
    const bool logged = std::filesystem::exists(dir_.path() / "usbrec.log");
    EXPECT_EQ(logged, std::string(value) == "1") << "Log=" << value;
  }
  std::ifstream in(dir_.path() / "usbrec.log", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "#0001:  00 02 68 69 00 00 00 00 00    hi\r\n");
}

// ---- What a send loop's events may change ------------------------------------

// A send that runs events after every piece or report must not go on with
// what those events changed: a second send started from the keyboard owns
// the line now, and a page detached (its device about to be given back)
// writes no more reports.
TEST_F(FrameTest, ASendStopsWhenItsEventsStartAnotherSendOrDetachThePage) {
  AttachAll();
  frame_->SerialAutoCheck->SetChecked(false);
  frame_->SerialMemo->SetBytes(QByteArray(30, 'x'));
  QTimer::singleShot(0, frame_.get(), [this] {
    frame_->SerialMemo->SetBytes("NEW");
    frame_->SerialSendClick(frame_->SerialSend);
  });
  frame_->SerialSendClick(frame_->SerialSend);
  // At most the first piece (the second send's purge takes what of it had
  // not left yet), then the second send; nothing of the first follows.
  const std::string line = pty_.readMaster(40, 500ms);
  ASSERT_GE(line.size(), 3u);
  EXPECT_EQ(line.substr(line.size() - 3), "NEW");
  EXPECT_LE(line.size(), 10u) << line;
  EXPECT_EQ(line.substr(0, line.size() - 3), std::string(line.size() - 3, 'x'));

  frame_->USBMemo->SetBytes(QByteArray(30, 'y'));  // five reports
  QTimer::singleShot(0, frame_.get(), [this] { frame_->Detach(); });
  frame_->USBSendClick(frame_->USBSend);
  ASSERT_TRUE(bridge_->WaitForOutputs(1, 2s));
  EXPECT_EQ(bridge_->Outputs().size(), 1u);
  EXPECT_TRUE(messages_.empty());
}

// Within a session what the user typed and ticked survives every re-attach
// (another device, none, the same again); the file is read at the first.
TEST_F(FrameTest, EditsSurviveEveryReattachAndTheFileIsReadAtTheFirst) {
  storage_.PutSetting("SerialMemo", std::string("from the file"));
  storage_.PutSetting("USBFlow", true);
  storage_.WriteStoredValues();
  storage_.PutSetting("SerialMemo", std::string("only in memory"));
  AttachAll();
  EXPECT_EQ(frame_->SerialMemo->Bytes(), "from the file");
  frame_->SerialMemo->SetBytes("typed");
  frame_->USBFlow->SetChecked(false);
  frame_->SerialAutoCheck->SetChecked(false);
  for (const HidDevicePtr &device : {HidDevicePtr(), device_, device_}) {
    frame_->Detach();
    frame_->Attach(storage_, device, port_);
    EXPECT_EQ(frame_->SerialMemo->Bytes(), "typed");
    EXPECT_FALSE(frame_->USBFlow->isChecked());
    EXPECT_FALSE(frame_->SerialAutoCheck->isChecked());
  }
}

// With comparison on and no USB test running the serial bytes stay unread
// for the next send to purge, but only the newest 1024 of them.
TEST_F(FrameTest, UnreadSerialBytesWhileNoUsbTestRunsKeepOnlyTheNewest1024) {
  AttachAll();
  // Every byte that reaches the port is reported to the page's receive
  // handler with what is waiting; what the handler leaves behind was there
  // before the next report, so the difference is what arrived in between.
  size_t arrived = 0;
  int leftUnread = 0;
  auto handler = port_.OnRxChar;
  ASSERT_TRUE(bool(handler));
  port_.OnRxChar = [&](TComPort *sender, int count) {
    arrived += size_t(count - leftUnread);
    handler(sender, count);
    leftUnread = sender->InputCount();
  };
  std::string all;
  for (int round = 0; round < 5; ++round) {
    std::string bytes(1000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char('A' + round) + char(i % 7);
    all += bytes;
    pty_.writeMaster(bytes);
    // All of the round taken in by the port, and bounded, before the next.
    ASSERT_TRUE(WaitFor([&] { return arrived >= all.size(); })) << arrived << " of " << all.size();
    ASSERT_EQ(arrived, all.size());
    EXPECT_EQ(port_.InputCount(), std::min<int>(int(all.size()), TTransferFrame::kIdleSerialBytes));
  }
  ASSERT_EQ(port_.InputCount(), TTransferFrame::kIdleSerialBytes);
  std::string kept(TTransferFrame::kIdleSerialBytes, '\0');
  ASSERT_EQ(port_.Read(kept.data(), int(kept.size())), int(kept.size()));
  EXPECT_EQ(kept, all.substr(all.size() - kept.size()));
  EXPECT_TRUE(Lines(frame_->SerialReceived).empty());
}

// The time-out of a send grows with its wire time at the port's speed; the
// minimum stays 100 ticks.
TEST_F(FrameTest, TheTimeOutOfALongSendGrowsWithItsWireTime) {
  AttachAll();
  port_.SetBaudRate(br4800);
  frame_->SerialTimeOut->setInterval(3600 * 1000);  // ticks are driven by hand
  frame_->USBTimeOut->setInterval(3600 * 1000);
  frame_->USBMemo->SetBytes(QByteArray(2500, 'u'));
  frame_->USBSendClick(frame_->USBSend);
  EXPECT_EQ(frame_->FUSBTimeOutCount, 188);  // 5.2 s on the wire, a quarter more, 1 s
  for (int i = 0; i < 100; ++i) frame_->USBTimeOutTimer(frame_->USBTimeOut);
  EXPECT_TRUE(Lines(frame_->SerialReceived).empty());  // a working bridge is still sending
  for (int i = 0; i < 88; ++i) frame_->USBTimeOutTimer(frame_->USBTimeOut);
  EXPECT_EQ(TimeOutLines(frame_->SerialReceived), "ERROR: Time Out !\n0 of 2500 bytes received");
  EXPECT_EQ(frame_->FUSBTimeOutCount, 100);
}

}  // namespace

namespace {

// Test data through the send area's menu: generated, saved, cleared and
// loaded back; files that cannot be read or written are named in the error.
TEST_F(FrameTest, TestDataIsGeneratedSavedAndLoadedBackThroughTheMenu) {
  AttachAll();
  TTestDataButton &button = *frame_->SerialTestData;
  const std::string path = (dir_.path() / "pattern.bin").string();
  transfer::PatternSetting alternating;
  alternating.kind = transfer::PatternKind::Alternating;
  button.ChoosePattern = [&] {
    return std::optional<TTestDataButton::PatternChoice>({alternating, 5});
  };
  button.ChooseSaveFile = [&](const QString &) { return QString::fromStdString(path); };
  button.ChooseOpenFile = [&](const QString &) { return QString::fromStdString(path); };
  const QList<QAction *> actions = button.Menu()->actions();
  ASSERT_EQ(actions.size(), 3);
  actions[0]->trigger();  // Generate...
  EXPECT_EQ(frame_->SerialPage->ActivePage(), frame_->SerialHexSheet);
  EXPECT_EQ(frame_->SerialHexEditor->Data(), QByteArray("\x55\xAA\x55\xAA\x55"));
  actions[2]->trigger();  // Save to file...
  frame_->SerialSendingClearClick(frame_->SerialSendingClear);
  ASSERT_TRUE(frame_->SerialHexEditor->Data().isEmpty());
  actions[1]->trigger();  // Load from file...
  EXPECT_EQ(frame_->SerialHexEditor->Data(), QByteArray("\x55\xAA\x55\xAA\x55"));
  // The ASCII sheet shown: its text is what a save writes.
  frame_->SerialPage->setCurrentIndex(0);
  frame_->SerialMemo->SetBytes("typed\r\n");
  actions[2]->trigger();
  actions[1]->trigger();
  EXPECT_EQ(frame_->SerialHexEditor->Data(), QByteArray("typed\r\n"));
  EXPECT_TRUE(messages_.empty());

  const std::string missing = (dir_.path() / "missing.bin").string();
  button.ChooseOpenFile = [&](const QString &) { return QString::fromStdString(missing); };
  actions[1]->trigger();
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_TRUE(messages_[0].contains(QString::fromStdString(missing))) << messages_[0].toStdString();
  EXPECT_EQ(frame_->SerialHexEditor->Data(), QByteArray("typed\r\n"));  // nothing lost
  const std::string noDir = (dir_.path() / "no/such/dir/out.bin").string();
  button.ChooseSaveFile = [&](const QString &) { return QString::fromStdString(noDir); };
  actions[2]->trigger();
  ASSERT_EQ(messages_.size(), 2u);
  EXPECT_TRUE(messages_[1].startsWith("Cannot save test data to " + QString::fromStdString(noDir)))
      << messages_[1].toStdString();
  button.ChoosePattern = [] { return std::optional<TTestDataButton::PatternChoice>(); };
  actions[0]->trigger();  // cancelled: nothing changes
  EXPECT_EQ(frame_->SerialHexEditor->Data(), QByteArray("typed\r\n"));
}

// Test data comes from a file of any kind at most 16 MiB at a time, without
// waiting on a FIFO, and a save never turns a FIFO or a device into a file;
// a link to a regular file is followed and stays a link.
TEST_F(FrameTest, TestDataFilesAreBoundedAndNoSaveReplacesAFifoOrADevice) {
  AttachAll();
  TTestDataButton &button = *frame_->SerialTestData;
  const std::string fifo = (dir_.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  frame_->SerialHexEditor->SetData("kept");
  frame_->SerialPage->setCurrentWidget(frame_->SerialHexSheet);  // what a save writes
  struct Load {
    std::string path;
    const char *message;
  };
  const Load loads[] = {{fifo, "it is a FIFO, not a regular file"},
                        {"/dev/zero", "it holds more than the 16777216 bytes a send takes"},
                        {dir_.path().string(), "it is a directory, not a regular file"}};
  for (const Load &l : loads) {
    SCOPED_TRACE(l.path);
    QString error;
    EXPECT_FALSE(button.Load(QString::fromStdString(l.path), &error));
    EXPECT_TRUE(error.contains(QString::fromStdString(l.path))) << error.toStdString();
    EXPECT_TRUE(error.contains(l.message)) << error.toStdString();
  }
  EXPECT_EQ(frame_->SerialHexEditor->Data(), QByteArray("kept"));

  struct Save {
    std::string path;
    const char *message;
  };
  const Save saves[] = {{fifo, "it is a FIFO, not a regular file"},
                        {"/dev/null", "it is a device, not a regular file"}};
  for (const Save &c : saves) {
    SCOPED_TRACE(c.path);
    QString error;
    EXPECT_FALSE(button.Save(QString::fromStdString(c.path), &error));
    EXPECT_TRUE(error.contains(c.message)) << error.toStdString();
  }
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  const std::string target = (dir_.path() / "target.bin").string();
  const std::string link = (dir_.path() / "link.bin").string();
  { std::ofstream(target) << "old"; }
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  QString error;
  ASSERT_TRUE(button.Save(QString::fromStdString(link), &error)) << error.toStdString();
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
}

}  // namespace

namespace {

// The loop settings: defaults as before (3 s, a failure ends the loop), each
// side's own values through the file and back, and the checked side's
// interval driving the loop timer.
TEST_F(FrameTest, LoopSettingsAreStoredPerSideAndDriveTheLoopTimer) {
  AttachAll();
  EXPECT_DOUBLE_EQ(frame_->SerialLoopInterval->value(), 3.0);
  EXPECT_DOUBLE_EQ(frame_->USBLoopInterval->value(), 3.0);
  EXPECT_FALSE(frame_->SerialLoopContinue->isChecked() || frame_->USBLoopContinue->isChecked());
  frame_->SerialLoopInterval->setValue(0.5);
  frame_->USBLoopInterval->setValue(12.5);
  frame_->USBLoopContinue->SetChecked(true);
  EXPECT_EQ(frame_->TimerLoop->interval(), 3000);  // no loop runs: unchanged
  frame_->USBLoop->SetChecked(true);
  EXPECT_EQ(frame_->TimerLoop->interval(), 12500);
  frame_->SerialLoop->SetChecked(true);  // the boxes exclude each other
  EXPECT_EQ(frame_->TimerLoop->interval(), 500);
  EXPECT_TRUE(frame_->TimerLoop->isActive());
  frame_->SerialLoop->SetChecked(false);
  frame_->Detach();
  EXPECT_EQ(settings::VarToInt(storage_.GetSetting("SerialLoopInterval")), 500);
  EXPECT_EQ(settings::VarToInt(storage_.GetSetting("USBLoopInterval")), 12500);
  EXPECT_FALSE(settings::VarToBool(storage_.GetSetting("SerialLoopContinue")));
  EXPECT_TRUE(settings::VarToBool(storage_.GetSetting("USBLoopContinue")));
  storage_.WriteStoredValues();

  // A new page reads them from the file; an interval out of range takes the
  // nearest the box allows.
  TFormStorage restarted;
  restarted.ReadStoredValues();
  restarted.PutSetting("SerialLoopInterval", int32_t{-40});
  restarted.WriteStoredValues();  // the page reads the file at its first attach
  TTransferFrame page;
  page.Attach(restarted, device_, port_);
  EXPECT_DOUBLE_EQ(page.SerialLoopInterval->value(), 0.1);
  EXPECT_DOUBLE_EQ(page.USBLoopInterval->value(), 12.5);
  EXPECT_TRUE(page.USBLoopContinue->isChecked());
  page.Detach();
}

// With "Continue on failure" a time-out leaves the loop running.
TEST_F(FrameTest, ContinueOnFailureKeepsTheLoopAfterATimeOut) {
  AttachAll();
  frame_->USBLoopContinue->SetChecked(true);
  frame_->USBLoop->SetChecked(true);
  frame_->USBTimeOut->setInterval(3600 * 1000);  // ticks are driven by hand
  frame_->USBMemo->SetBytes("AB");
  frame_->USBSendClick(frame_->USBSend);
  while (!TTransferFrame::IsEnabledSelf(frame_->USBSend))
    frame_->USBTimeOutTimer(frame_->USBTimeOut);
  EXPECT_EQ(TimeOutLines(frame_->SerialReceived), "ERROR: Time Out !\n0 of 2 bytes received");
  EXPECT_TRUE(frame_->USBLoop->isChecked());
  EXPECT_TRUE(frame_->TimerLoop->isActive());
  EXPECT_EQ(frame_->USBStatisticsData().LoopLine(), "Loop running: 0 passed, 1 failed");
}

}  // namespace

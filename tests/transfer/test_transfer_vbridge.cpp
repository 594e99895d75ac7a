// The Data Transfers page end to end against the virtual bridge: HID reports
// through the page's read thread, bytes through the bridge's pseudo-terminal
// at 9600 baud, and the bridge's own faults.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/command.h"
#include "bridge/protocol.h"
#include "engine/testpattern.h"
#include "hid/jvhid.h"
#include "serial/comport.h"
#include "settings/formstorage.h"
#include "sim/bridge_model.h"
#include "sim/virtual_backend.h"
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

QStringList Rows(TReceiveView *view) {
  view->Flush();
  QStringList rows;
  if (view->LineCount() == 0) return rows;
  for (QTextBlock b = view->document()->begin(); b.isValid(); b = b.next()) rows << b.text();
  return rows;
}

QColor LastRowColor(TReceiveView *view) {
  view->Flush();
  const QTextBlock b = view->document()->lastBlock();
  return b.begin().fragment().charFormat().foreground().color();
}

class VirtualBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousSink_ =
        widgets::SetMessageSink([this](QWidget *, widgets::MessageKind, const QString &text) {
          messages_.push_back(text);
        });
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
    frame_ = std::make_unique<TTransferFrame>();
    frame_->resize(900, 700);
    frame_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame_.get()));
    frame_->Attach(storage_, device_, port_);
  }

  void TearDown() override {
    if (frame_) frame_->Detach();
    frame_.reset();
    widgets::SetMessageSink(previousSink_);
  }

  // Clicks the serial side's Send and runs `inject` from the send's own
  // event processing after its first piece. The rest of the bytes are not
  // written yet then, so whatever the bridge is made to send comes ahead of
  // the report that completes the transfer, however late this thread runs.
  // False when the send was not under way at that point.
  bool SerialSendInjecting(const std::function<void()> &inject) {
    bool during = false;
    QTimer::singleShot(0, frame_.get(), [&] {
      const transfer::TransferEngine &engine = frame_->SerialEngine();
      during = engine.Sending() && engine.Progress().bytesSent < engine.Progress().bytesToSend;
      inject();
    });
    frame_->SerialSend->click();
    return during;
  }

  bool WaitIdle(QPushButton *send) {
    return QTest::qWaitFor([&] { return TTransferFrame::IsEnabledSelf(send); }, 10000);
  }

  testsupport::TempDir dir_;
  testsupport::ScopedCwd cwd_{dir_.path()};
  TJvHidDeviceController controller_;
  sim::VirtualBridgeBackend *bridge_ = nullptr;
  HidDevicePtr device_;
  TComPort port_;
  TFormStorage storage_;
  std::unique_ptr<TTransferFrame> frame_;
  std::vector<QString> messages_;
  widgets::MessageSink previousSink_;
};

TEST_F(VirtualBridgeTest, SerialToUsbSucceeds) {
  frame_->SerialMemo->SetBytes("Hello, World!\r\n");
  frame_->SerialSend->click();
  ASSERT_TRUE(WaitIdle(frame_->SerialSend));
  const QStringList rows = Rows(frame_->USBReceived);
  ASSERT_FALSE(rows.isEmpty());
  EXPECT_EQ(rows.last(), "Received 15 bytes successfully.") << rows.join('\n').toStdString();
  EXPECT_EQ(LastRowColor(frame_->USBReceived), widgets::clGreen);
  EXPECT_EQ(frame_->FUSBRxData, "Hello, World!\r\n");
  EXPECT_TRUE(messages_.empty());
}

TEST_F(VirtualBridgeTest, UsbToSerialSucceedsWithEveryByteValue) {
  QByteArray all;
  for (int i = 0; i < 256; ++i) all.append(char(i));
  frame_->USBPage->setCurrentIndex(1);
  frame_->USBHexEditor->SetData(all);
  frame_->USBSend->click();
  ASSERT_TRUE(WaitIdle(frame_->USBSend));
  const QStringList rows = Rows(frame_->SerialReceived);
  ASSERT_FALSE(rows.isEmpty());
  EXPECT_EQ(rows.last(), "Received 256 bytes successfully.");
  EXPECT_EQ(frame_->FSerialRxData, std::string(all.constData(), 256));
}

// Both directions: the character column holds 0x7F, 0x80, 0x9F and 0xFF as
// their own characters, a screen reader reads them and each line's colour,
// and the received bytes are found by their hex.
TEST_F(VirtualBridgeTest, TheReceivedHighBytesAreShownReadAndFoundAsThemselves) {
  const QByteArray bytes("\x41\x7F\x80\x9F\xFF\x00\x20\x42\x7F", 9);
  struct Side {
    widgets::PageControl *page;
    THexEditor *editor;
    QPushButton *send;
    TReceiveView *view;
  };
  const Side sides[] = {
      {frame_->SerialPage, frame_->SerialHexEditor, frame_->SerialSend, frame_->USBReceived},
      {frame_->USBPage, frame_->USBHexEditor, frame_->USBSend, frame_->SerialReceived}};
  for (const Side &side : sides) {
    side.page->setCurrentIndex(1);
    side.editor->SetData(bytes);
    side.send->click();
    ASSERT_TRUE(WaitIdle(side.send));
    const QStringList rows = Rows(side.view);
    ASSERT_GE(rows.size(), 2);
    ASSERT_EQ(rows.last(), "Received 9 bytes successfully.") << rows.join('\n').toStdString();
    // However the bytes came in chunks, their characters in order.
    QString chars;
    for (const QString &row : rows.mid(0, rows.size() - 1)) chars += row.mid(25);
    const QString expected = QStringLiteral("A") + QChar(0x7F) + QChar(0x80) + QChar(0x9F) +
                             QChar(0xFF) + u'.' + u' ' + u'B' + QChar(0x7F);
    EXPECT_EQ(chars, expected);

    QAccessibleTextInterface *t = QAccessible::queryAccessibleInterface(side.view)->textInterface();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->text(0, t->characterCount()), side.view->Text());
    EXPECT_TRUE(t->text(0, t->characterCount()).contains(QChar(0x9F)));
    int start = 0, end = 0;
    const QColor green = widgets::clGreen;
    EXPECT_EQ(
        t->attributes(t->characterCount() - 1, &start, &end),
        QStringLiteral("fg-color:%1,%2,%3;").arg(green.red()).arg(green.green()).arg(green.blue()));

    side.view->SetCursorPosition(0);
    ASSERT_TRUE(side.view->FindBytes(QByteArray("\x9F\xFF\x00", 3)));
    EXPECT_TRUE(side.view->SelectedText().startsWith(QStringLiteral("9F")));
    EXPECT_TRUE(side.view->SelectedText().endsWith(QStringLiteral("00")));
  }
}

TEST_F(VirtualBridgeTest, AnOverflowNoticeDuringATestIsShownAndTheTestStillSucceeds) {
  frame_->SerialLoop->SetChecked(true);
  // The notice is sent once the test runs (one sent before the click could
  // be flushed by the send or dropped as arriving between tests).
  frame_->SerialMemo->SetBytes(QByteArray("0123456789").repeated(10));
  ASSERT_TRUE(SerialSendInjecting([this] { bridge_->Model().SendOverflowNotice(); }));
  ASSERT_TRUE(WaitIdle(frame_->SerialSend));
  const QStringList rows = Rows(frame_->USBReceived);
  EXPECT_TRUE(rows.contains("Buffer Overflow !")) << rows.join('\n').toStdString();
  EXPECT_EQ(rows.last(), "Received 100 bytes successfully.");
  EXPECT_TRUE(frame_->SerialLoop->isChecked());
}

TEST_F(VirtualBridgeTest, ABadReportEndsTheTestAndTheLoop) {
  frame_->SerialLoop->SetChecked(true);
  frame_->TimerLoop->stop();
  frame_->SerialMemo->SetBytes("0123456789");
  ASSERT_TRUE(SerialSendInjecting([this] { bridge_->Model().SendBadReport(9); }));
  ASSERT_TRUE(WaitIdle(frame_->SerialSend));
  const QStringList rows = Rows(frame_->USBReceived);
  ASSERT_GE(rows.size(), 3);
  const int at = rows.indexOf("ERROR: Bad received buffer !");
  ASSERT_GE(at, 0) << rows.join('\n').toStdString();
  EXPECT_EQ(rows[at + 1], "Dumping buffer content:");
  EXPECT_EQ(rows[at + 2], "00 09 00 00 00 00 00 00 00 ");
  EXPECT_FALSE(frame_->SerialLoop->isChecked());
}

TEST_F(VirtualBridgeTest, ADroppedByteEndsInATimeOut) {
  frame_->USBLoop->SetChecked(true);
  frame_->TimerLoop->stop();
  frame_->USBMemo->SetBytes("ABCDEFGH");
  bridge_->Model().DropNextByte(sim::Direction::UsbToSerial);
  frame_->USBSend->click();
  // Seven of eight bytes arrive; the time-out decides (ticks driven by hand).
  ASSERT_TRUE(QTest::qWaitFor([&] { return frame_->FSerialRxData.size() == 7; }, 10000));
  frame_->USBTimeOut->stop();
  while (!TTransferFrame::IsEnabledSelf(frame_->USBSend)) {
    frame_->USBTimeOutTimer(frame_->USBTimeOut);
  }
  const QStringList rows = Rows(frame_->SerialReceived);
  ASSERT_GE(rows.size(), 2);
  EXPECT_EQ(rows[rows.size() - 2], "ERROR: Time Out !");
  EXPECT_EQ(rows.last(), "7 of 8 bytes received");
  EXPECT_EQ(LastRowColor(frame_->SerialReceived), widgets::clRed);
  EXPECT_FALSE(frame_->USBLoop->isChecked());
  EXPECT_EQ(frame_->USBStatisticsData().TransfersLine(),
            "Transfers: 0 passed, 1 failed (1 time-out)");
}

TEST_F(VirtualBridgeTest, ACorruptedByteIsNamedWithBothValues) {
  frame_->SerialMemo->SetBytes("0123456789");
  bridge_->Model().CorruptNextByte(sim::Direction::SerialToUsb);
  frame_->SerialSend->click();
  ASSERT_TRUE(WaitIdle(frame_->SerialSend));
  const QStringList rows = Rows(frame_->USBReceived);
  const int at =
      rows.indexOf("ERROR: Received buffer different from sent one. Reception stopped !");
  ASSERT_GE(at, 0) << rows.join('\n').toStdString();
  ASSERT_LT(at + 1, rows.size());
  EXPECT_EQ(rows[at + 1], "at byte 1 of 10: sent 30, received CF");  // the bridge inverts it
}

TEST_F(VirtualBridgeTest, SentCountsWhatLeftThePcOnBothSidesAfterAnEarlyVerdict) {
  // Many pieces and reports, the first byte corrupted: the serial send ends
  // at the verdict, the USB send still writes its remaining reports. What
  // left is what the engine wrote: on a busy machine the bridge can leave a
  // report untaken past the page's report wait, and that one did not leave.
  const QByteArray data = QByteArray("0123456789").repeated(20);
  frame_->SerialMemo->SetBytes(data);
  bridge_->Model().CorruptNextByte(sim::Direction::SerialToUsb);
  frame_->SerialSend->click();
  const transfer::TransferStatistics &serial = frame_->SerialStatisticsData();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return serial.Failed() == 1 && !frame_->SerialEngine().Sending(); }, 10000));
  EXPECT_EQ(serial.BytesSent(), frame_->SerialEngine().Progress().bytesSent);

  frame_->USBMemo->SetBytes(data);
  bridge_->Model().CorruptNextByte(sim::Direction::UsbToSerial);
  frame_->USBSend->click();
  const transfer::TransferStatistics &usb = frame_->USBStatisticsData();
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return usb.Failed() == 1 && !frame_->UsbEngine().Sending(); }, 10000));
  const std::size_t usbSent = frame_->UsbEngine().Progress().bytesSent;
  EXPECT_EQ(usb.BytesSent(), usbSent);
  EXPECT_TRUE(frame_->USBStatistics->text().contains(QString("Bytes: %1 sent").arg(usbSent)))
      << frame_->USBStatistics->text().toStdString();
}

TEST_F(VirtualBridgeTest, StatisticsAfterAMixedLoopUntilTheirViewIsCleared) {
  frame_->SerialLoopContinue->SetChecked(true);
  frame_->SerialLoopInterval->setValue(0.3);
  frame_->SerialMemo->SetBytes("0123456789");
  bridge_->Model().CorruptNextByte(sim::Direction::SerialToUsb);
  frame_->SerialLoop->SetChecked(true);
  EXPECT_EQ(frame_->TimerLoop->interval(), 300);
  frame_->SerialSend->click();
  const transfer::TransferStatistics &stats = frame_->SerialStatisticsData();
  ASSERT_TRUE(QTest::qWaitFor([&] { return stats.Passed() + stats.Failed() >= 3; }, 30000));
  // The failure did not end the loop; it goes on counting.
  EXPECT_TRUE(frame_->SerialLoop->isChecked());
  EXPECT_EQ(stats.Failed(), 1u);
  EXPECT_EQ(stats.LoopLine(), "Loop running: 2 passed, 1 failed");
  // The failed send stopped after its first piece or the whole; what came
  // of it ends in the first (corrupted) report.
  EXPECT_GE(stats.BytesSent(), 27u);
  EXPECT_LE(stats.BytesSent(), 30u);
  EXPECT_GE(stats.BytesReceived(), 21u);
  EXPECT_LE(stats.BytesReceived(), 27u);
  const QString shown = frame_->SerialStatistics->text();
  const QString head = QString(
                           "Transfers: 2 passed, 1 failed (1 mismatch)\nBytes: %1 sent, %2 "
                           "received\nLast: 10 bytes in ")
                           .arg(stats.BytesSent())
                           .arg(stats.BytesReceived());
  EXPECT_TRUE(shown.startsWith(head)) << shown.toStdString();
  EXPECT_TRUE(shown.contains(" % of 960 B/s)")) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith("\nLoop running: 2 passed, 1 failed")) << shown.toStdString();
  // What a screen reader reads: the panel's name and its whole text.
  EXPECT_EQ(frame_->SerialStatistics->accessibleName(), "Serial port to USB test statistics");
  EXPECT_EQ(frame_->SerialStatistics->accessibleDescription(), shown);

  frame_->SerialLoop->SetChecked(false);
  ASSERT_TRUE(WaitIdle(frame_->SerialSend));
  EXPECT_FALSE(frame_->SerialStatistics->text().contains("Loop running"));
  // The serial side's verdicts are in the USB view: only its Clear resets them.
  frame_->SerialReceivedClear->click();
  EXPECT_GE(stats.Passed(), 2u);
  frame_->USBReceivedClear->click();
  EXPECT_EQ(frame_->SerialStatistics->text(),
            "Transfers: 0 passed, 0 failed\nBytes: 0 sent, 0 received\nLast: none");
}

TEST_F(VirtualBridgeTest, AGenerated64KiBRandomBufferIsSentAndJudged) {
  // The bridge's fastest speed, so that 64 KiB take about 11 s on the line.
  ASSERT_TRUE(bridge::SendBridgeCommand(device_.get(), bridge::BridgeCmdSpeed57600, 0));
  port_.SetBaudRate(br57600);
  transfer::PatternSetting random;
  random.kind = transfer::PatternKind::Random;
  random.seed = 14;
  random.seedGiven = true;
  frame_->USBTestData->Generate(random, 64 * 1024);
  EXPECT_EQ(frame_->USBPage->ActivePage(), frame_->USBHexSheet);
  const std::string expected = transfer::MakeTestPattern(random, 64 * 1024);
  ASSERT_EQ(frame_->USBHexEditor->Data(), QByteArray::fromStdString(expected));
  // No time-out: on a loaded machine the bridge may fall behind its line
  // speed, and the verdict on the bytes is what this test is about.
  frame_->USBTimeOut->setInterval(3600 * 1000);
  // A report the bridge has not taken within the page's report wait is given
  // up on, and the one after it too while the first is still pending; on a
  // loaded machine the bridge's own threads can be that late. Such a send
  // must not be judged a success; the data is sent again, a bounded number
  // of times, until every report of a send was taken.
  const uint64_t reports = bridge::OutputReportCount(expected.size());
  bool clean = false;
  for (int attempt = 0; attempt < 3 && !clean; ++attempt) {
    const uint64_t takenBefore = bridge_->Model().Counts().outputReports;
    const uint64_t passedBefore = frame_->USBStatisticsData().Passed();
    frame_->USBSend->click();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return TTransferFrame::IsEnabledSelf(frame_->USBSend); }, 120000));
    const uint64_t taken = bridge_->Model().Counts().outputReports - takenBefore;
    const QStringList rows = Rows(frame_->SerialReceived);
    ASSERT_FALSE(rows.isEmpty());
    const std::string seen = rows.mid(std::max(0, int(rows.size()) - 3)).join('\n').toStdString();
    if (taken < reports) {
      EXPECT_NE(rows.last(), "Received 65536 bytes successfully.") << taken << " reports taken";
      EXPECT_EQ(frame_->USBStatisticsData().Passed(), passedBefore);
      continue;
    }
    clean = true;
    EXPECT_EQ(taken, reports);
    EXPECT_EQ(rows.last(), "Received 65536 bytes successfully.") << seen;
    EXPECT_TRUE(frame_->FSerialRxData == expected) << frame_->FSerialRxData.size() << " bytes";
    EXPECT_EQ(frame_->USBStatisticsData().Passed(), passedBefore + 1);
  }
  EXPECT_TRUE(clean) << "no send of the three had all its reports taken: " << device_->LastError();
}

TEST_F(VirtualBridgeTest, ProgressFollowsA64KiBSendAndStopEndsIt) {
  // Each side in turn: while its send runs its progress row shows the bytes
  // and the share; Stop ends the send at once, with a red line, counted as
  // stopped and not as failed.
  struct SideUnderTest {
    const char *name;
    QPushButton *send;
    QWidget *progress;
    QProgressBar *bar;
    QLabel *text;
    QPushButton *stop;
    TReceiveView *verdicts;
    const transfer::TransferEngine *engine;
    const transfer::TransferStatistics *stats;
  };
  const QByteArray data = QByteArray("0123456789abcdef").repeated(4096);
  frame_->SerialMemo->SetBytes(data);
  frame_->USBMemo->SetBytes(data);
  const SideUnderTest sides[] = {
      {"serial", frame_->SerialSend, frame_->SerialProgress, frame_->SerialProgressBar,
       frame_->SerialProgressText, frame_->SerialStop, frame_->USBReceived, &frame_->SerialEngine(),
       &frame_->SerialStatisticsData()},
      {"USB", frame_->USBSend, frame_->USBProgress, frame_->USBProgressBar, frame_->USBProgressText,
       frame_->USBStop, frame_->SerialReceived, &frame_->UsbEngine(), &frame_->USBStatisticsData()},
  };
  for (const SideUnderTest &side : sides) {
    SCOPED_TRACE(side.name);
    EXPECT_FALSE(side.progress->isVisible());
    // The send runs inside the click: what it shows is looked at from the
    // events it processes, and Stop is clicked there once bytes came back.
    QString seen;
    bool stopped = false;
    QTimer watch;
    watch.setInterval(20);
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (stopped || !side.progress->isVisible()) return;
      if (side.engine->Progress().bytesReceived == 0 || side.text->text().isEmpty()) return;
      seen = side.text->text();
      EXPECT_TRUE(side.stop->isEnabled());
      EXPECT_LT(side.bar->value(), 100);
      side.stop->click();
      stopped = true;
    });
    watch.start();
    QTimer bound;  // a send that never shows progress ends the wait
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, [&] { stopped = true; });
    bound.start(60000);
    side.send->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return stopped; }, 60000));
    watch.stop();
    ASSERT_TRUE(WaitIdle(side.send));
    EXPECT_TRUE(seen.startsWith("Sent ")) << seen.toStdString();
    EXPECT_TRUE(seen.contains(" of 65536 bytes, received ")) << seen.toStdString();
    EXPECT_TRUE(seen.contains(" left")) << seen.toStdString();
    EXPECT_FALSE(side.engine->Sending());
    EXPECT_LT(side.engine->Progress().bytesSent, std::size_t(data.size()));
    EXPECT_FALSE(side.progress->isVisible());
    const QStringList rows = Rows(side.verdicts);
    ASSERT_FALSE(rows.isEmpty());
    EXPECT_EQ(rows.last(), TTransferFrame::kUserStoppedLine);
    EXPECT_EQ(LastRowColor(side.verdicts), widgets::clRed);
    EXPECT_EQ(side.stats->Stopped(), 1u);
    EXPECT_EQ(side.stats->Failed(), 0u);
  }
  EXPECT_TRUE(messages_.empty());
}

// A loop that goes on after a corrupted transfer: the failure stays in the
// log pane with its time and detail, its dump can be seen again, and the
// log file takes the same lines and every verdict with the date. Only a
// regular file is logged to.
TEST_F(VirtualBridgeTest, TheFailureLogKeepsWhatFailedInALoopAndWritesItsFile) {
  EXPECT_FALSE(frame_->FailureLogShown());
  EXPECT_FALSE(frame_->FailureLogPanel->isVisible());
  QString error;
  const std::string fifo = (dir_.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string &path : {fifo, dir_.path().string(), std::string("/dev/null")}) {
    EXPECT_FALSE(frame_->StartLogFile(QString::fromStdString(path), &error)) << path;
    EXPECT_EQ(error.toStdString(), path + " is not a regular file; choose a file to log to");
  }
  const std::string missingDir = (dir_.path() / "no" / "such.log").string();
  EXPECT_FALSE(frame_->StartLogFile(QString::fromStdString(missingDir), &error));
  EXPECT_TRUE(error.startsWith("Cannot open the log file " + QString::fromStdString(missingDir)))
      << error.toStdString();
  const std::string logPath = (dir_.path() / "session.log").string();
  {
    std::ofstream earlier(logPath);
    earlier << "earlier line\n";
  }
  ASSERT_TRUE(frame_->StartLogFile(QString::fromStdString(logPath), &error)) << error.toStdString();
  EXPECT_EQ(frame_->FailureLogFileName->text().toStdString(), logPath);
  frame_->SetFailureLogShown(true);
  EXPECT_TRUE(frame_->FailureLogPanel->isVisible());

  frame_->SerialLoopContinue->SetChecked(true);
  frame_->SerialLoopInterval->setValue(0.3);
  frame_->SerialMemo->SetBytes("0123456789");
  bridge_->Model().CorruptNextByte(sim::Direction::SerialToUsb);
  frame_->SerialLoop->SetChecked(true);
  frame_->SerialSend->click();
  const transfer::TransferStatistics &stats = frame_->SerialStatisticsData();
  ASSERT_TRUE(QTest::qWaitFor([&] { return stats.Passed() >= 2 && stats.Failed() == 1; }, 30000));
  frame_->SerialLoop->SetChecked(false);
  ASSERT_TRUE(WaitIdle(frame_->SerialSend));
  // The next sends cleared the view; the pane still has the failure.
  EXPECT_FALSE(Rows(frame_->USBReceived).contains("at byte 1 of 10: sent 30, received CF"));
  ASSERT_EQ(frame_->FailureLogList->count(), 1);
  const QString line = frame_->FailureLogList->item(0)->text();
  EXPECT_TRUE(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d  Serial to USB  Mismatch: at "
                                 "byte 1 of 10: sent 30, received CF$")
                  .match(line)
                  .hasMatch())
      << line.toStdString();
  EXPECT_EQ(frame_->FailureLogList->item(0)->foreground().color(), widgets::clRed);

  // Activated (a double-click, or Enter), the failure shows its lines again.
  emit frame_->FailureLogList->itemActivated(frame_->FailureLogList->item(0));
  ASSERT_NE(frame_->FailureDetail, nullptr);
  EXPECT_TRUE(frame_->FailureDetail->isVisible());
  const QString shown =
      frame_->FailureDetail->findChild<QPlainTextEdit *>("FailureDetailText")->toPlainText();
  const QStringList shownLines = shown.split('\n');
  ASSERT_GE(shownLines.size(), 4) << shown.toStdString();
  EXPECT_EQ(shownLines[0], "ERROR: Received buffer different from sent one. Reception stopped !");
  EXPECT_EQ(shownLines[1], "at byte 1 of 10: sent 30, received CF");
  EXPECT_TRUE(shownLines[2].startsWith("Received ")) << shown.toStdString();
  EXPECT_TRUE(shownLines[3].startsWith("CF ")) << shown.toStdString();  // the inverted byte
  frame_->FailureDetail->close();

  // The file: the line that was there, then every verdict with its date.
  frame_->StopLogFile();
  std::ifstream in(logPath);
  std::vector<std::string> fileLines;
  for (std::string l; std::getline(in, l);) fileLines.push_back(l);
  ASSERT_GE(fileLines.size(), 4u);
  EXPECT_EQ(fileLines[0], "earlier line");
  const QRegularExpression dated(
      "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} [+-]\\d{4}  Serial to USB  (.*)$");
  int failures = 0, successes = 0;
  for (std::size_t i = 1; i < fileLines.size(); ++i) {
    const QRegularExpressionMatch m = dated.match(QString::fromStdString(fileLines[i]));
    ASSERT_TRUE(m.hasMatch()) << fileLines[i];
    if (m.captured(1) == "Mismatch: at byte 1 of 10: sent 30, received CF") ++failures;
    if (m.captured(1) == "Success: 10 bytes") ++successes;
  }
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(successes, int(stats.Passed()));
  EXPECT_TRUE(messages_.empty());
}

TEST_F(VirtualBridgeTest, TheBridgeFlowBoxSendsItsCommand) {
  frame_->USBFlow->SetChecked(true);
  EXPECT_TRUE(bridge_->Model().HardwareFlow());
  frame_->USBFlow->SetChecked(false);
  EXPECT_FALSE(bridge_->Model().HardwareFlow());
}

}  // namespace

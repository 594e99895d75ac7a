// "Bridge report..." on the Devices page against the virtual bridge: the
// card runs with its progress dialog, the page is written and opened, and
// the bridge, the port and the Data Transfers page are as they were; Cancel
// stops the card cleanly and opens nothing.
#include <QAbstractItemView>
#include <QComboBox>
#include <QFile>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "app/app_fixture.h"
#include "app/commandline.h"
#include "sim/bridge_model.h"
#include "sim/virtual_backend.h"
#include "widgets/dxfcheckbox.h"
#include "widgets/memo.h"

namespace {

class BridgeReportTest : public apptest::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    app::CommandLine line;
    line.virtualBridge = true;
    line.systemDevices = false;
    QString error;
    std::optional<TMainForm::Options> options = app::MakeWindowOptions(line, &error);
    ASSERT_TRUE(options) << error.toStdString();
    bridge = options->virtualBridge;
    Start(std::move(*options));
    ASSERT_NE(form->DevicesFrame->FHidDevice, nullptr);
    TDevicesFrame &d = *form->DevicesFrame;
    // The virtual bridge's port, as a user picks it.
    const int index = d.COMSel->findText(sim::kVirtualPortName);
    ASSERT_GE(index, 0);
    d.COMSel->showPopup();
    QAbstractItemView *list = d.COMSel->view();
    QTRY_VERIFY(list->isVisible());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualRect(list->model()->index(index, 0)).center());
    QTRY_VERIFY(form->ComPort().Connected());
    // A short plan; the page's speed is 57600 so that its return shows.
    d.ReportOptions.speeds = {5};
    d.ReportOptions.berBits = 20000;
    d.ReportOptions.folder = folder.path();
    // What a busy machine's scheduler does to the latency and to the pace of
    // the window's sends is not the bridge's: these tests judge the model's
    // figures (halvoric-cli's tests judge the throughput).
    for (const char *name : {"latency_first_p50", "latency_first_p95", "latency_last_p95",
                             "replug_first_transfer", "throughput_ratio"}) {
      d.ReportOptions.limits.Replace(name, card::Limit{});
    }
    d.OnOpenReport = [this](const QString &page) {
      opened.push_back(page);
      return true;
    };
    d.Speed->setCurrentIndex(d.Speed->findText("57600"));
    d.SpeedChange(d.Speed);
    ASSERT_EQ(bridge->Model().Baud(), 57600u);
  }

  // The bridge and the window still carry data the window's way.
  void ExpectTransfersWork() {
    TTransferFrame &t = *form->TransferFrame;
    QTest::mouseClick(t.USBAutoCheck, Qt::LeftButton, {}, t.USBAutoCheck->rect().center());
    t.USBMemo->setFocus();
    QTest::keyClicks(t.USBMemo, "after the report");
    QTest::mouseClick(t.USBSend, Qt::LeftButton, {}, t.USBSend->rect().center());
    QTRY_VERIFY_WITH_TIMEOUT(t.FSerialRxData == "after the report", 20000);
  }

  sim::VirtualBridgeBackend *bridge = nullptr;
  QTemporaryDir folder;
  std::vector<QString> opened;
};

TEST_F(BridgeReportTest, TheCardRunsWithProgressAndItsPageOpens) {
  TDevicesFrame &d = *form->DevicesFrame;
  int shown = 0;
  std::vector<QString> labels;
  d.ReportOptions.onProgress = [&](QProgressDialog &dialog) {
    shown += dialog.isVisible() ? 1 : 0;
    labels.push_back(dialog.labelText());
  };
  QTest::mouseClick(d.ReportButton, Qt::LeftButton, {}, d.ReportButton->rect().center());
  ASSERT_EQ(opened.size(), 1u) << (messages.empty() ? "" : messages[0].toStdString());
  EXPECT_TRUE(messages.empty());
  EXPECT_GT(shown, 0);
  bool sawTd3 = false;
  for (const QString &l : labels) sawTd3 = sawTd3 || l.startsWith("TD3 Throughput and latency");
  EXPECT_TRUE(sawTd3);
  QFile page(opened[0]);
  ASSERT_TRUE(page.open(QIODevice::ReadOnly));
  EXPECT_TRUE(opened[0].startsWith(folder.path()));
  const QString html = QString::fromUtf8(page.readAll());
  for (int td = 1; td <= 8; ++td) EXPECT_TRUE(html.contains(QString("id=\"td-%1\"").arg(td))) << td;
  // On failure: the rows that did not pass.
  std::string notPassed;
  const QRegularExpression row(
      "<tr class=\"measurement\"[^>]*data-outcome=\"(?!PASS)[^>]*>.*?</tr>|<p "
      "class=\"err\">.*?</p>");
  for (auto it = row.globalMatch(html); it.hasNext();)
    notPassed += it.next().captured(0).toStdString() + "\n";
  EXPECT_TRUE(html.contains("<title>Bridge report VB0001 - PASS</title>"))
      << html.section("<title>", 1).section("</title>", 0, 0).toStdString() << "\n"
      << notPassed;
  // Bridge and port are the page's again.
  EXPECT_EQ(bridge->Model().Baud(), 57600u);
  EXPECT_EQ(form->ComPort().BaudRate(), br57600);
  ExpectTransfersWork();
}

TEST_F(BridgeReportTest, CancelStopsTheCardAndOpensNothing) {
  TDevicesFrame &d = *form->DevicesFrame;
  bool pressed = false;
  d.ReportOptions.onProgress = [&](QProgressDialog &dialog) {
    if (!pressed && dialog.labelText().startsWith("TD3")) {
      pressed = true;
      dialog.cancel();
    }
  };
  QTest::mouseClick(d.ReportButton, Qt::LeftButton, {}, d.ReportButton->rect().center());
  EXPECT_TRUE(pressed);
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(QDir(folder.path()).entryList(QDir::Files).isEmpty());
  EXPECT_EQ(bridge->Model().Baud(), 57600u);
  ExpectTransfersWork();
}

TEST_F(BridgeReportTest, WithoutAnOpenPortTheUserIsTold) {
  TDevicesFrame &d = *form->DevicesFrame;
  form->ComPort().SetConnected(false);
  QTest::mouseClick(d.ReportButton, Qt::LeftButton, {}, d.ReportButton->rect().center());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].startsWith("The COM port is not open")) << messages[0].toStdString();
  EXPECT_TRUE(opened.empty());
}

}  // namespace

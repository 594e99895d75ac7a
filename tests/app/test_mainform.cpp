// The main window against a scripted HID device and a pseudo-terminal:
// start-up with and without device and port, the shown page, hot-plugging,
// the close rule, the settings file after a close, and the placement kept
// in it.
#include <QGuiApplication>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>

#include <sys/inotify.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "app/app_fixture.h"
#include "fake_backend.h"
#include "support/pty_pair.h"
#include "widgets/dxfcheckbox.h"
#include "widgets/hexeditor.h"
#include "widgets/memo.h"
#include "widgets/receiveview.h"

namespace {

using apptest::AppTest;

constexpr char kTestPort[] = "ttyAPPTEST0";

class MainFormTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    TComPort::RegisterPort(QString::fromLatin1(kTestPort), QString::fromStdString(pty.slavePath()));
  }
  void TearDown() override {
    AppTest::TearDown();
    TComPort::UnregisterPort(QString::fromLatin1(kTestPort));
  }

  // Options with the scripted backend; with a bridge attached when asked.
  TMainForm::Options WithFake(bool bridgeAttached) {
    auto backend = std::make_unique<fakehid::FakeBackend>();
    fake = backend.get();
    if (bridgeAttached) fake->Add(bridgeDevice);
    TMainForm::Options options;
    options.backends.push_back(std::move(backend));
    return options;
  }

  static bool Enabled(const QWidget *w) { return TTransferFrame::IsEnabledSelf(w); }
  // The page the user sees: the current page while it is not hidden.
  static QWidget *ShownPage(const TMainForm &f) {
    QWidget *page = f.Sheets->currentWidget();
    return page != nullptr && !page->isHidden() ? page : nullptr;
  }
  static int ScreenPpi() {
    return static_cast<int>(std::lround(QGuiApplication::primaryScreen()->logicalDotsPerInch()));
  }

  testsupport::PtyPair pty;
  std::shared_ptr<fakehid::FakeDevice> bridgeDevice = fakehid::FakeDevice::Bridge();
  fakehid::FakeBackend *fake = nullptr;
};

TEST_F(MainFormTest, StartWithoutDeviceOrPortShowsOnlyTheDevicesPageAndClosesAtOnce) {
  TMainForm &f = Start(WithFake(false));
  EXPECT_EQ(f.windowTitle(), "USB To RS232 Bridge Demonstration Application");
  EXPECT_EQ(f.Sheets->tabText(0), "Devices &selection");
  EXPECT_EQ(f.Sheets->tabText(1), "Data &Transfers");
  EXPECT_FALSE(f.TransferTabVisible());
  EXPECT_EQ(ShownPage(f), f.DevicesSheet);
  // The frame is attached all the same, both sides disabled.
  EXPECT_TRUE(f.TransferFrame->FAttached);
  EXPECT_FALSE(Enabled(f.TransferFrame->SerialGroup));
  EXPECT_FALSE(Enabled(f.TransferFrame->USBGroup));
  EXPECT_EQ(f.ComPort().Timeouts().WriteTotalConstant, 5);
  EXPECT_EQ(f.ComPort().Timeouts().WriteTotalMultiplier, 2);

  // The pages at their design size, two commands on the bar.
  EXPECT_EQ(f.Sheets->size(), QSize(704, 527));
  EXPECT_FALSE(f.windowFlags() & Qt::WindowMinimizeButtonHint);
  QStringList commands;
  for (QAction *action : f.menuBar()->actions()) commands << action->text();
  EXPECT_EQ(commands, QStringList({"&Quit", "Record capture...", "Abou&t"}));
  EXPECT_EQ(f.VirtualBridgeMenu, nullptr);

  f.Quit1->trigger();
  EXPECT_FALSE(f.isVisible());
  EXPECT_TRUE(messages.empty()) << messages.front().toStdString();
  EXPECT_FALSE(f.TransferFrame->FAttached);
}

TEST_F(MainFormTest, StartWithADeviceOrTheStoredPortShowsTheTransferPage) {
  struct Case {
    const char *name;
    bool device;
    bool port;
  };
  for (const Case &c :
       {Case{"device", true, false}, Case{"port", false, true}, Case{"both", true, true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(TFormStorage::IniFileName);
    if (c.port) WriteSettings({{"COMPort", std::string(kTestPort)}});
    TMainForm &f = Start(WithFake(c.device));
    EXPECT_TRUE(f.TransferTabVisible());
    EXPECT_EQ(ShownPage(f), f.TransferSheet);
    EXPECT_EQ(f.ComPort().Connected(), c.port);
    EXPECT_EQ(f.DevicesFrame->FHidDevice != nullptr, c.device);
    EXPECT_EQ(f.TransferFrame->FHidDevice, f.DevicesFrame->FHidDevice);
    EXPECT_EQ(Enabled(f.TransferFrame->USBGroup), c.device);
    EXPECT_EQ(Enabled(f.TransferFrame->SerialGroup), c.port);
    EXPECT_FALSE(f.FStarting);
    // No test runs: the tool closes when asked.
    EXPECT_TRUE(f.close());
    EXPECT_TRUE(messages.empty());
    form.reset();
  }
}

TEST_F(MainFormTest, TheStoredPageWinsAtTheFirstShow) {
  struct Case {
    const char *stored;
    bool device;
    const char *shown;  // objectName of the page shown, "" for none
    bool transferTab;
  };
  const Case cases[] = {
      {"DevicesSheet", true, "DevicesSheet", true},
      {"TransferSheet", true, "TransferSheet", true},
      // Its tab hidden: the contents show with no tab for them.
      {"TransferSheet", false, "TransferSheet", false},
      // A name that is no page: the first page with a visible tab.
      {"NoSuchComponent", true, "DevicesSheet", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.stored) + (c.device ? " with device" : " without device"));
    WriteRawSettings(std::string("[TMainForm]\nSheets_ActivePage=") + c.stored + "\n");
    TMainForm &f = Start(WithFake(c.device));
    QWidget *shown = ShownPage(f);
    EXPECT_EQ(shown != nullptr ? shown->objectName().toStdString() : std::string(), c.shown);
    if (shown != nullptr) {
      EXPECT_TRUE(shown->isVisible());
    }
    EXPECT_EQ(f.TransferTabVisible(), c.transferTab);
    form.reset();
  }
}

TEST_F(MainFormTest, PluggingShowsTheTabWithoutSwitchingAndUnpluggingHidesIt) {
  TMainForm &f = Start(WithFake(false));
  ASSERT_FALSE(f.TransferTabVisible());

  fake->Plug(bridgeDevice);
  QTRY_VERIFY(f.TransferTabVisible());
  EXPECT_EQ(ShownPage(f), f.DevicesSheet);  // the shown page stays
  ASSERT_NE(f.DevicesFrame->FHidDevice, nullptr);
  EXPECT_EQ(f.TransferFrame->FHidDevice, f.DevicesFrame->FHidDevice);
  EXPECT_TRUE(Enabled(f.TransferFrame->USBGroup));

  f.Sheets->setCurrentWidget(f.TransferSheet);
  fake->Unplug(bridgeDevice);
  QTRY_VERIFY(!f.TransferTabVisible());
  EXPECT_EQ(ShownPage(f), f.DevicesSheet);
  EXPECT_EQ(f.DevicesFrame->FHidDevice, nullptr);
  // Detached while its tab is hidden, with no read thread left.
  EXPECT_FALSE(f.TransferFrame->FAttached);
  EXPECT_EQ(f.TransferFrame->HIDReadThread, nullptr);

  fake->Plug(bridgeDevice);
  QTRY_VERIFY(f.TransferTabVisible());
  EXPECT_EQ(ShownPage(f), f.DevicesSheet);
  EXPECT_TRUE(f.TransferFrame->FAttached);
}

TEST_F(MainFormTest, CloseIsRefusedWhileATestRunsWithABridgeSelected) {
  WriteSettings({{"COMPort", std::string(kTestPort)}});
  TMainForm &f = Start(WithFake(true));
  TTransferFrame &t = *f.TransferFrame;
  ASSERT_TRUE(Enabled(t.SerialGroup));
  ASSERT_TRUE(Enabled(t.USBGroup));
  const QString refused = QString::fromLatin1(TMainForm::kCloseRefused);

  // USB side: sent in output reports, answered on the serial line.
  t.USBAutoCheck->SetChecked(true);
  t.USBMemo->SetBytes("abc");
  t.USBSend->click();
  ASSERT_FALSE(Enabled(t.USBSend));
  EXPECT_FALSE(f.close());
  EXPECT_TRUE(f.isVisible());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], refused);
  f.Quit1->trigger();
  EXPECT_TRUE(f.isVisible());
  EXPECT_EQ(messages.size(), 2u);
  EXPECT_FALSE(Key("Visible"));  // nothing saved
  pty.writeMaster("abc");
  QTRY_VERIFY(Enabled(t.USBSend));

  // Serial side: sent on the line, answered in an input report.
  t.SerialAutoCheck->SetChecked(true);
  t.SerialMemo->SetBytes("xyz");
  t.SerialSend->click();
  ASSERT_FALSE(Enabled(t.SerialSend));
  EXPECT_FALSE(f.close());
  EXPECT_EQ(messages.size(), 3u);
  EXPECT_EQ(pty.readMaster(3, std::chrono::seconds(5)), "xyz");
  bridgeDevice->InjectInput({3, 'x', 'y', 'z', 0, 0, 0, 0});
  QTRY_VERIFY(Enabled(t.SerialSend));

  EXPECT_TRUE(f.close());
  EXPECT_EQ(messages.size(), 3u);
}

TEST_F(MainFormTest, WithoutABridgeARunningSerialTestDoesNotHoldTheClose) {
  WriteSettings({{"COMPort", std::string(kTestPort)}});
  TMainForm &f = Start(WithFake(false));
  TTransferFrame &t = *f.TransferFrame;
  t.SerialAutoCheck->SetChecked(true);
  t.SerialMemo->SetBytes("xyz");
  t.SerialSend->click();
  ASSERT_FALSE(Enabled(t.SerialSend));
  ASSERT_TRUE(t.SerialTimeOut->isActive());
  EXPECT_TRUE(f.close());
  EXPECT_TRUE(messages.empty());
}

TEST_F(MainFormTest, TheFileAfterACloseHoldsPlacementPageAndTheCurrentValues) {
  TMainForm &f = Start(WithFake(true));
  f.TransferFrame->USBMemo->SetBytes("typed before the close");
  ASSERT_TRUE(f.close());

  const std::string suffix = TFormStorage::ScreenSizeSuffix();
  std::vector<std::string> keys;
  for (const settings::IniEntry &entry : Entries()) {
    EXPECT_EQ(entry.section, "TMainForm");
    keys.push_back(entry.key);
  }
  std::vector<std::string> expected = {"FormVersion",
                                       "Flags",
                                       "ShowCmd",
                                       "PixelsPerInch",
                                       "MinMaxPos" + suffix,
                                       "MinMaxPos",
                                       "NormPos" + suffix,
                                       "NormPos",
                                       "Visible",
                                       "Sheets_ActivePage"};
  for (const TStoredValue &value : f.FormStorage().StoredValues()) expected.push_back(value.Name);
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(expected.size(), 10u + 17u + 4u);  // the 17 values, then the loop settings

  EXPECT_EQ(Key("FormVersion"), "0");
  EXPECT_EQ(Key("Visible"), "0");
  EXPECT_EQ(Key("ShowCmd"), "1");
  EXPECT_EQ(Key("PixelsPerInch"), std::to_string(ScreenPpi()));
  EXPECT_EQ(Key("Sheets_ActivePage"), "TransferSheet");
  EXPECT_EQ(Key("NormPos" + suffix), Key("NormPos"));
  const QRect frame = f.frameGeometry();
  EXPECT_EQ(Key("NormPos"), std::to_string(frame.left()) + "," + std::to_string(frame.top()) + "," +
                                std::to_string(frame.left() + frame.width()) + "," +
                                std::to_string(frame.top() + frame.height()));
  for (const TStoredValue &value : f.FormStorage().StoredValues()) {
    const std::string text = Key(value.Name).value_or("?");
    EXPECT_EQ(text.size() % 2, 0u) << value.Name;
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << value.Name;
  }
  // The close handler's Done wrote the state at close over the storage's save.
  EXPECT_EQ(StoredText("USBMemo"), "typed before the close");
  EXPECT_EQ(StoredText("COMPort"), "(None)");

  form.reset();
  EXPECT_EQ(Key("Visible"), "0");  // no second save after the close
}

// Send buffers of any size come back byte for byte after a restart and
// after a replug's re-attach.
TEST_F(MainFormTest, LongSendBuffersSurviveARestartAndAReplug) {
  QByteArray hex(1 << 20, '\0'), memo;
  for (int i = 0; i < hex.size(); ++i) hex[i] = static_cast<char>(i * 13 + i / 251);
  for (int i = 0; i < 2500; ++i) memo.append(static_cast<char>('A' + i % 26));
  {
    TMainForm &f = Start(WithFake(true));
    f.TransferFrame->SerialHexEditor->SetData(hex);
    f.TransferFrame->USBMemo->SetBytes(memo);
    ASSERT_TRUE(f.close());
    form.reset();
  }
  TMainForm &f = Start(WithFake(true));
  EXPECT_TRUE(f.TransferFrame->SerialHexEditor->Data() == hex);
  EXPECT_TRUE(f.TransferFrame->USBMemo->Bytes() == memo);
  fake->Unplug(bridgeDevice);
  QTRY_VERIFY(!f.TransferTabVisible());
  fake->Plug(bridgeDevice);
  QTRY_VERIFY(f.TransferFrame->FAttached);
  EXPECT_TRUE(f.TransferFrame->SerialHexEditor->Data() == hex);
  EXPECT_TRUE(f.TransferFrame->USBMemo->Bytes() == memo);
  EXPECT_TRUE(messages.empty());
}

// A stored value that does not convert is reported with the key, its text
// and the file once start-up is over; that key takes its default and the
// rest of the page loads.
TEST_F(MainFormTest, AStoredValueThatDoesNotConvertIsReportedAndStartUpGoesOn) {
  WriteSettings({{"SerialMemo", std::string("kept")}, {"USBAutoCheck", true}});
  const settings::IniFile file(TFormStorage::IniFileName);
  file.WriteStrings("TMainForm", {{"USBFlow", "yes"}, {"PanelSerialWidth", ""}});
  TMainForm &f = Start(WithFake(true));
  QTRY_COMPARE(messages.size(), size_t{2});
  EXPECT_TRUE(messages[0].startsWith(
      "Invalid variant type conversion: key \"PanelSerialWidth\", value \"\" in ./Halvoric.ini"))
      << messages[0].toStdString();
  EXPECT_TRUE(messages[1].startsWith(
      "Invalid variant type conversion: key \"USBFlow\", value \"yes\" in ./Halvoric.ini"))
      << messages[1].toStdString();
  EXPECT_FALSE(f.TransferFrame->USBFlow->Checked());
  EXPECT_TRUE(f.TransferFrame->USBAutoCheck->Checked());
  EXPECT_EQ(f.TransferFrame->SerialMemo->Bytes(), "kept");
  EXPECT_EQ(f.FormStorage().GetSetting("PanelSerialWidth"), settings::Variant(int32_t{200}));
  EXPECT_TRUE(f.TransferTabVisible());
  QCoreApplication::processEvents();  // read three times at start-up: reported once
  EXPECT_EQ(messages.size(), 2u);
}

// The design size is the smallest; grown, the window gives the room to the
// receive views, the send areas' width and the Devices page, while the
// splitters keep their rules (the two halves share the width equally, the
// send panels keep their heights). The size comes back at the next start.
TEST_F(MainFormTest, TheWindowGrowsFromItsDesignSizeAndKeepsItsSize) {
  TMainForm &f = Start(WithFake(true));
  const QSize design = f.size();
  EXPECT_EQ(f.minimumSize(), design);
  EXPECT_EQ(f.Sheets->size(), QSize(704, 527));
  EXPECT_NE(f.maximumSize(), design);
  TTransferFrame &t = *f.TransferFrame;
  struct Watched {
    const char *name;
    QWidget *widget;
    QSize growth;  // expected, for the window grown by (300, 200)
  } watched[] = {
      {"serial receive view", t.SerialReceived, {150, 200}},
      {"USB receive view", t.USBReceived, {150, 200}},
      {"serial send panel", t.SerialPanelSend, {150, 0}},
      {"USB send panel", t.USBPanelSend, {150, 0}},
      {"USB send editor", t.USBMemo, {150, 0}},
      {"device list", f.DevicesFrame->ListDevices, {0, 200}},
      {"device properties", f.DevicesFrame->GroupBox3, {300, 200}},
  };
  // Sizes as laid out on both pages (a hidden page is laid out when shown).
  auto sizes = [&] {
    f.Sheets->setCurrentWidget(f.DevicesSheet);
    QCoreApplication::processEvents();
    f.Sheets->setCurrentWidget(f.TransferSheet);
    QCoreApplication::processEvents();
    std::vector<QSize> now;
    for (const Watched &w : watched) now.push_back(w.widget->size());
    return now;
  };
  const std::vector<QSize> before = sizes();
  f.resize(design + QSize(300, 200));
  QTRY_COMPARE(t.USBReceived->height(), before[1].height() + 200);
  const std::vector<QSize> after = sizes();
  for (size_t i = 0; i < std::size(watched); ++i) {
    EXPECT_EQ(after[i] - before[i], watched[i].growth) << watched[i].name;
  }
  f.resize(100, 100);
  EXPECT_EQ(f.size(), design);

  f.resize(design + QSize(60, 40));  // the offscreen screen is 800 wide
  const QSize grown = f.size();
  ASSERT_TRUE(f.close());
  form.reset();
  TMainForm &again = Start(WithFake(true));
  EXPECT_EQ(again.size(), grown);
  // Each half had 30 of the 60 more; the serial half's width was stored.
  QTRY_COMPARE(again.TransferFrame->SerialReceived->width(), before[0].width() + 30);
  QTRY_COMPARE(again.TransferFrame->USBReceived->width(), before[1].width() + 30);
}

// Stored panel sizes from a hand-edited or foreign file (negative, zero,
// larger than any screen) leave every view and send area at least at its
// usable minimum, and what is saved at the next close is what was shown.
// The Devices page uses its whole width: its groups keep the same margin to
// the page's left and right edges.
TEST_F(MainFormTest, TheDevicesPageUsesItsWidth) {
  TMainForm &f = Start(WithFake(true));
  f.Sheets->setCurrentWidget(f.DevicesSheet);
  QCoreApplication::processEvents();
  for (QWidget *group : std::initializer_list<QWidget *>{
           f.DevicesFrame->GroupBox1, f.DevicesFrame->GroupBox4, f.DevicesFrame->GroupBox5}) {
    const QRect inPage(group->mapTo(f.DevicesSheet, QPoint(0, 0)), group->size());
    EXPECT_EQ(inPage.left(), 4) << group->objectName().toStdString();
    EXPECT_EQ(f.DevicesSheet->width() - 1 - inPage.right(), 4) << group->objectName().toStdString();
  }
}

TEST_F(MainFormTest, AbsurdStoredPanelSizesAreClamped) {
  for (const int32_t stored : {-100000, -1, 0, 1, 100000, 2147483647}) {
    SCOPED_TRACE(stored);
    WriteSettings({{"PanelSerialWidth", stored},
                   {"PanelUSBSendHeight", stored},
                   {"PanelSerialSendHeight", stored},
                   {"COMPort", std::string(kTestPort)}});
    TMainForm &f = Start(WithFake(true));
    TTransferFrame &t = *f.TransferFrame;
    ASSERT_EQ(ShownPage(f), f.TransferSheet);
    QCoreApplication::processEvents();
    for (QWidget *group :
         {static_cast<QWidget *>(t.SerialGroup), static_cast<QWidget *>(t.USBGroup)})
      EXPECT_GE(group->width(), 223) << group->objectName().toStdString();
    for (QWidget *view :
         {static_cast<QWidget *>(t.SerialReceived), static_cast<QWidget *>(t.USBReceived)}) {
      EXPECT_GE(view->height(), 30) << view->objectName().toStdString();
      EXPECT_GE(view->width(), 150) << view->objectName().toStdString();
    }
    for (QWidget *send : {t.SerialPanelSend, t.USBPanelSend}) {
      EXPECT_GE(send->height(), 100) << send->objectName().toStdString();
      EXPECT_LE(send->geometry().bottom(), send->parentWidget()->height())
          << send->objectName().toStdString();
    }
    for (QWidget *editor : std::initializer_list<QWidget *>{t.SerialMemo, t.USBMemo,
                                                            t.SerialHexEditor, t.USBHexEditor}) {
      editor->parentWidget()->show();  // its page shown in turn
      EXPECT_GE(editor->height(), 30) << editor->objectName().toStdString();
    }
    const int shownWidth = t.SerialGroup->width();
    ASSERT_TRUE(f.close());
    form.reset();
    EXPECT_EQ(StoredText("PanelSerialWidth"), std::to_string(shownWidth));
  }
}

TEST_F(MainFormTest, DestroyedWithoutACloseTheStorageSavesWithVisibleOne) {
  Start(WithFake(false));
  form.reset();
  EXPECT_EQ(Key("Visible"), "1");
  EXPECT_EQ(Key("Sheets_ActivePage"), "DevicesSheet");
}

TEST_F(MainFormTest, AnUnwritableSettingsFileIsReportedAndTheCloseGoesOn) {
  // A directory in the file's place refuses the write also to root, whom
  // permission bits do not stop.
  std::filesystem::create_directory(TFormStorage::IniFileName);
  TMainForm &f = Start(WithFake(true));
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(f.close());
  EXPECT_FALSE(f.isVisible());
  // The close writes the file once (the storage's save and Done's
  // together), so the refusal is reported once.
  ASSERT_EQ(messages.size(), 1u);
  // The fixed message, then what the system said.
  for (const QString &m : messages) {
    EXPECT_TRUE(m.startsWith("Unable to write to ./Halvoric.ini\n\n")) << m.toStdString();
    EXPECT_GT(m.size(), QString("Unable to write to ./Halvoric.ini\n\n").size()) << m.toStdString();
  }
  form.reset();
  EXPECT_EQ(messages.size(), 1u);
}

// A close replaces the settings file once, whatever its size: the storage's
// save and the pages' own writes go out together.
TEST_F(MainFormTest, ACloseReplacesTheSettingsFileOnce) {
  TMainForm &f = Start(WithFake(true));
  f.TransferFrame->USBMemo->SetBytes("typed before the close");
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, ".", IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  ASSERT_TRUE(f.close());
  int replaces = 0;
  alignas(inotify_event) char buffer[64 * 1024];
  for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
    for (char *at = buffer; at < buffer + n;) {
      const auto *event = reinterpret_cast<const inotify_event *>(at);
      if ((event->mask & IN_MOVED_TO) != 0 && event->len > 0 &&
          std::string(event->name) == "Halvoric.ini") {
        ++replaces;
      }
      at += sizeof(inotify_event) + event->len;
    }
  }
  close(watch);
  EXPECT_EQ(replaces, 1);
  EXPECT_EQ(StoredText("USBMemo"), "typed before the close");
  EXPECT_EQ(Key("Visible"), "0");
}

TEST_F(MainFormTest, AnOlderFormVersionSkipsTheRestoreButTheFramesStillLoad) {
  Start(WithFake(true));
  const QPoint centred = form->pos();
  form.reset();

  std::filesystem::remove(TFormStorage::IniFileName);
  WriteSettings({{"USBMemo", std::string("from the file")}},
                "FormVersion=-1\nSheets_ActivePage=DevicesSheet\nShowCmd=3\n"
                "NormPos=37,41,100,100\nPixelsPerInch=" +
                    std::to_string(ScreenPpi()) + "\n");
  TMainForm &f = Start(WithFake(true));
  EXPECT_EQ(ShownPage(f), f.TransferSheet);
  EXPECT_FALSE(f.isMaximized());
  EXPECT_EQ(f.pos(), centred);
  EXPECT_FALSE(f.FormStorage().Restored());
  EXPECT_EQ(f.TransferFrame->USBMemo->Bytes(), "from the file");
}

TEST_F(MainFormTest, StoredPositionAppliesOnlyAtTheScreensPixelsPerInch) {
  Start(WithFake(false));
  const QPoint centred = form->frameGeometry().topLeft();
  form.reset();

  for (int ppiOffset : {0, 24}) {
    SCOPED_TRACE(ppiOffset);
    WriteRawSettings("[TMainForm]\nPixelsPerInch=" + std::to_string(ScreenPpi() + ppiOffset) +
                     "\nNormPos=37,41,80,90\n");
    TMainForm &f = Start(WithFake(false));
    EXPECT_EQ(f.frameGeometry().topLeft(), ppiOffset == 0 ? QPoint(37, 41) : centred);
    EXPECT_EQ(f.Sheets->size(), QSize(704, 527));  // the size is the window's own
    form.reset();
  }
}

// A position from a larger screen, or from a screen placed elsewhere, that
// leaves no title bar to grab on this one: the window is centred instead.
TEST_F(MainFormTest, AStoredPositionThatNoScreenShowsCentresTheWindow) {
  Start(WithFake(false));
  const QPoint centred = form->frameGeometry().topLeft();
  const QSize size = form->frameGeometry().size();
  const QRect area = form->screen()->availableGeometry();
  form.reset();

  struct Case {
    const char *name;
    QPoint stored;
    bool kept;
  };
  const Case cases[] = {
      {"inside", area.topLeft() + QPoint(37, 41), true},
      {"partly off the right, title bar reachable", QPoint(area.right() - 150, area.top() + 20),
       true},
      {"beyond the right and bottom", area.bottomRight() + QPoint(500, 400), false},
      {"beyond the left", QPoint(area.left() - size.width() - 10, area.top() + 20), false},
      {"title bar above the top", QPoint(area.left() + 20, area.top() - 20), false},
      {"below the bottom", QPoint(area.left() + 20, area.bottom() - 10), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WriteRawSettings("[TMainForm]\nPixelsPerInch=" + std::to_string(ScreenPpi()) + "\nNormPos=" +
                     std::to_string(c.stored.x()) + "," + std::to_string(c.stored.y()) + ",0,0\n");
    TMainForm &f = Start(WithFake(false));
    EXPECT_EQ(f.frameGeometry().topLeft(), c.kept ? c.stored : centred);
    form.reset();
  }

  // Rectangles at the integer limits: computed without overflow, the window
  // is centred at its design size.
  const std::string max = "2147483647", min = "-2147483648";
  for (const std::string &rect :
       {max + "," + max + "," + max + "," + max, min + "," + min + "," + max + "," + max,
        min + "," + min + "," + min + "," + min, max + ",0," + min + ",0",
        std::string("32767,32767,32767,32767"), std::string("-32767,-32767,-32000,-32000")}) {
    SCOPED_TRACE(rect);
    WriteRawSettings("[TMainForm]\nPixelsPerInch=" + std::to_string(ScreenPpi()) +
                     "\nNormPos=" + rect + "\n");
    TMainForm &f = Start(WithFake(false));
    const QRect frame = f.frameGeometry();
    EXPECT_TRUE(area.contains(frame.topLeft()) && frame.width() <= area.width() &&
                frame.height() <= area.height())
        << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
    form.reset();
  }
  EXPECT_TRUE(messages.empty());
}

TEST_F(MainFormTest, StoredShowState) {
  struct Case {
    const char *showCmd;
    Qt::WindowStates expected;
  };
  for (const Case &c : {Case{"2", Qt::WindowMinimized}, Case{"3", Qt::WindowMaximized},
                        Case{"1", Qt::WindowNoState}}) {
    SCOPED_TRACE(c.showCmd);
    WriteRawSettings(std::string("[TMainForm]\nShowCmd=") + c.showCmd + "\n");
    TMainForm &f = Start(WithFake(false));
    EXPECT_EQ(f.windowState() & (Qt::WindowMinimized | Qt::WindowMaximized), c.expected);
    form.reset();
  }
}

}  // namespace

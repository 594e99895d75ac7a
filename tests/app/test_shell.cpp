// The About box, the command line and the virtual bridge's menu.
#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>

#include "app/about.h"
#include "app/app_fixture.h"
#include "app/closesignals.h"
#include "app/commandline.h"
#include "sim/serial_line.h"
#include "sim/virtual_backend.h"
#include "support/pty_pair.h"

namespace {

using apptest::AppTest;

class ShellTest : public AppTest {};

// Runs `inBox` on the modal About box once it shows, while `open` (by
// default the About command) runs.
void WithAboutBox(TMainForm &f, const std::function<void(TAboutFrm &)> &inBox,
                  const std::function<void()> &open = {}) {
  bool seen = false;
  QTimer probe;
  probe.setInterval(5);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    auto *box = qobject_cast<TAboutFrm *>(QApplication::activeModalWidget());
    if (box == nullptr || seen) return;
    seen = true;
    probe.stop();
    inBox(*box);
  });
  probe.start();
  if (open) {
    open();
  } else {
    f.About1->trigger();
  }
  EXPECT_TRUE(seen);
}

// The letters that Alt opens or focuses something with, from every caption
// of the window, each with the captions that use it.
std::map<QChar, QStringList> Mnemonics(TMainForm &f) {
  std::map<QChar, QStringList> letters;
  auto add = [&](const QString &caption) {
    for (qsizetype i = 0; i + 1 < caption.size(); ++i) {
      if (caption[i] != QLatin1Char('&')) continue;
      if (caption[i + 1] != QLatin1Char('&')) letters[caption[i + 1].toLower()] << caption;
      ++i;
    }
  };
  for (QAction *action : f.menuBar()->actions()) add(action->text());
  for (int i = 0; i < f.Sheets->count(); ++i) add(f.Sheets->tabText(i));
  for (auto *label : f.findChildren<QLabel *>()) {
    if (label->buddy() != nullptr) add(label->text());
  }
  for (auto *button : f.findChildren<QAbstractButton *>()) add(button->text());
  for (auto *group : f.findChildren<QGroupBox *>()) add(group->title());
  return letters;
}

TEST_F(ShellTest, EveryAboutCommandShowsAFreshModalBoxThatIsGoneWhenClosed) {
  TMainForm &f = Start();
  struct Way {
    const char *name;
    std::function<void(TAboutFrm &)> close;
  };
  const Way ways[] = {
      {"OK", [](TAboutFrm &box) { box.OK->click(); }},
      {"Enter", [](TAboutFrm &box) { QTest::keyClick(&box, Qt::Key_Return); }},
      {"close button", [](TAboutFrm &box) { box.close(); }},
  };
  QPointer<TAboutFrm> previous;
  for (const Way &way : ways) {
    SCOPED_TRACE(way.name);
    QPointer<TAboutFrm> shown;
    WithAboutBox(f, [&](TAboutFrm &box) {
      shown = &box;
      EXPECT_TRUE(previous.isNull());
      EXPECT_EQ(box.windowTitle(), "About USB To RS232 Bridge Demonstration Application");
      EXPECT_EQ(box.size(), QSize(316, 160));
      EXPECT_TRUE(box.isModal());
      EXPECT_EQ(box.Label1->text(), "Software Version " HALVORIC_VERSION);
      EXPECT_EQ(box.Label2->text(), "Veltrana");
      EXPECT_EQ(box.Web->text(), "Veltrana 8/16 bits Micros Web Page");
      EXPECT_EQ(box.Web->toolTip(), TAboutFrm::kDefaultWebPage);
      EXPECT_EQ(box.Web->cursor().shape(), Qt::PointingHandCursor);
      EXPECT_TRUE(box.Web->font().underline());
      EXPECT_TRUE(box.OK->isDefault());
      EXPECT_EQ(box.OK->toolTip(), "Close this window");
      EXPECT_EQ(box.OK->geometry(), QRect(66, 124, 41, 25));
      way.close(box);
    });
    EXPECT_TRUE(shown.isNull());  // destroyed when About1Click returned
    previous = shown;
  }
  EXPECT_TRUE(messages.empty());
}

// Alt+T belongs to the "Data &Transfers" tab as well as to "Abou&t", so the
// About box and the quit command have keys of their own.
TEST_F(ShellTest, F1ShowsTheAboutBoxAndCtrlQQuitsFromAnyPage) {
  TMainForm &f = Start();
  f.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
  auto target = [&f]() -> QWidget * {
    QWidget *focus = QApplication::focusWidget();
    return focus != nullptr ? focus : &f;
  };
  bool shown = false;
  WithAboutBox(
      f,
      [&](TAboutFrm &box) {
        shown = true;
        box.OK->click();
      },
      [&] { QTest::keyClick(target(), Qt::Key_F1); });
  EXPECT_TRUE(shown);
  f.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
  QTest::keyClick(target(), Qt::Key_Q, Qt::ControlModifier);
  QTRY_VERIFY(!f.isVisible());
  EXPECT_EQ(Key("Visible"), "0");  // an approved close, with its save
  EXPECT_TRUE(messages.empty());
}

// Ctrl+C in the terminal or SIGTERM: the window closes as by Quit, with the
// settings saved; afterwards the signals' handlers are what they were.
TEST_F(ShellTest, InterruptAndTerminateCloseTheWindowAndSaveTheSettings) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    struct sigaction before {};
    sigaction(signal, nullptr, &before);
    {
      TMainForm &f = Start();
      app::CloseOnSignals closeOnSignals(f);
      ASSERT_TRUE(closeOnSignals.active());
      ASSERT_EQ(std::raise(signal), 0);
      QTRY_VERIFY(!f.isVisible());
      EXPECT_EQ(Key("Visible"), "0");  // an approved close, with its save
    }
    form.reset();
    struct sigaction after {};
    sigaction(signal, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    std::filesystem::remove(TFormStorage::IniFileName);
  }
  EXPECT_TRUE(messages.empty());
}

TEST_F(ShellTest, TheWebPageIsASettingAndOnlyHttpAddressesAreOpened) {
  WriteRawSettings("[TMainForm]\nWebPage= https://veltrana.example.org/micros \n");
  TMainForm &f = Start();
  WithAboutBox(f, [](TAboutFrm &box) {
    EXPECT_EQ(box.Web->toolTip(), "https://veltrana.example.org/micros");
    std::vector<QUrl> opened;
    box.OpenUrl = [&](const QUrl &url) {
      opened.push_back(url);
      return false;  // a failure to open shows nothing
    };
    box.WebClick(box.Web);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl("https://veltrana.example.org/micros"));
    EXPECT_TRUE(box.isVisible());  // the box stays open
    box.close();
  });
  EXPECT_TRUE(messages.empty());

  struct Case {
    const char *address;
    bool opened;
  };
  const Case cases[] = {
      {"http://veltrana.example/", true},
      {"HTTPS://Veltrana.Example/x?y=1", true},
      {"file:///usr/bin/xterm", false},
      {"/usr/bin/xterm", false},
      {"xterm", false},
      {"javascript:alert(1)", false},
      {"ftp://veltrana.example/", false},
      {"https://", false},
      {"", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.address);
    messages.clear();
    TAboutFrm box(QString::fromLatin1(c.address));
    int opens = 0;
    box.OpenUrl = [&](const QUrl &) { return ++opens > 0; };
    box.WebClick(box.Web);
    EXPECT_EQ(opens, c.opened ? 1 : 0);
    EXPECT_EQ(messages.size(), c.opened ? 0u : 1u);
    if (!c.opened && !messages.empty()) {
      EXPECT_TRUE(messages[0].contains("\"WebPage\"")) << messages[0].toStdString();
    }
  }
}

TEST_F(ShellTest, CommandLine) {
  testsupport::PtyPair pty;
  const QString tty = QString::fromStdString(pty.slavePath());
  struct Case {
    QStringList args;
    int exitCode;
    bool runs;
    bool virtualBridge;
    QString uart;
    QStringList serialPorts;
    const char *saysWhat;  // in output or error
  };
  const Case cases[] = {
      {{}, 0, true, false, {}, {}, ""},
      {{"--virtual-bridge"}, 0, true, true, {}, {}, ""},
      {{"--virtual-bridge-uart", tty}, 0, true, true, tty, {}, ""},
      {{"--serial-port", tty, "--serial-port", "/dev/null", "--serial-port", tty},
       0,
       true,
       false,
       {},
       {tty, "/dev/null"},
       ""},
      {{"--version"}, 0, false, false, {}, {}, "halvoric " HALVORIC_VERSION "\n"},
      {{"--help"}, 0, false, false, {}, {}, "--virtual-bridge-uart <path>"},
      {{"--serial-port", "/dev/no-such-tty"}, 2, false, false, {}, {}, "/dev/no-such-tty"},
      {{"--bogus"}, 2, false, false, {}, {}, "bogus"},
      {{"stray"}, 2, false, false, {}, {}, "stray"},
      {{"--virtual-bridge-uart"}, 2, false, false, {}, {}, "virtual-bridge-uart"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    const app::ParseResult r = app::ParseCommandLine(QStringList{"halvoric"} + c.args);
    EXPECT_EQ(r.exitCode, c.exitCode);
    ASSERT_EQ(r.options.has_value(), c.runs);
    if (c.runs) {
      EXPECT_EQ(r.options->virtualBridge, c.virtualBridge);
      EXPECT_EQ(r.options->virtualBridgeUart, c.uart);
      EXPECT_EQ(r.options->serialPorts, c.serialPorts);
      EXPECT_TRUE(r.options->systemDevices);
    } else {
      EXPECT_TRUE((r.output + r.error).contains(QString::fromLatin1(c.saysWhat)))
          << (r.output + r.error).toStdString();
      EXPECT_EQ(r.exitCode == 0, r.error.isEmpty());
    }
  }
  EXPECT_EQ(app::ParseCommandLine({"halvoric", "--version"}).output,
            "halvoric " HALVORIC_VERSION "\n");
  // The usage line names the program as it was started.
  EXPECT_TRUE(app::ParseCommandLine({"/opt/bin/halvoric", "--help"})
                  .output.startsWith("Usage: /opt/bin/halvoric [options]"));
}

// Asked before the application object exists: without a display server to
// talk to, Qt would abort the program instead of saying why.
TEST(CommandLineDisplay, AWindowNeedsADisplayUnlessThePlatformNeedsNone) {
  struct Case {
    QStringList args;
    const char *platform;
    const char *display;
    const char *wayland;
    bool missing;
  };
  const Case cases[] = {
      {{}, "", "", "", true},
      {{}, "", ":0", "", false},
      {{}, "", "", "wayland-0", false},
      {{}, "xcb", "", "", true},
      {{}, "wayland-egl", "", "", true},
      {{}, "offscreen", "", "", false},
      {{}, "vnc:size=800x600", "", "", false},
      {{"-platform", "offscreen"}, "", "", "", false},
      {{"-platform", "xcb"}, "offscreen", "", "", true},
      {{"--virtual-bridge"}, "minimal", "", "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString() + " QT_QPA_PLATFORM=" + c.platform +
                 " DISPLAY=" + c.display + " WAYLAND_DISPLAY=" + c.wayland);
    const QString why =
        app::MissingDisplay(QStringList{"halvoric"} + c.args, QString::fromLatin1(c.platform),
                            QString::fromLatin1(c.display), QString::fromLatin1(c.wayland));
    EXPECT_EQ(!why.isEmpty(), c.missing) << why.toStdString();
    if (c.missing) {
      EXPECT_TRUE(why.contains("DISPLAY")) << why.toStdString();
    }
  }
}

TEST_F(ShellTest, TheVirtualBridgeIsListedWithItsPortUnderTheStableName) {
  app::CommandLine line;
  line.virtualBridge = true;
  line.systemDevices = false;
  testsupport::PtyPair extra;
  line.serialPorts = {QString::fromStdString(extra.slavePath())};
  QString error;
  std::optional<TMainForm::Options> options = app::MakeWindowOptions(line, &error);
  ASSERT_TRUE(options) << error.toStdString();
  ASSERT_EQ(options->backends.size(), 1u);
  ASSERT_NE(options->virtualBridge, nullptr);
  EXPECT_EQ(options->backends[0].get(), options->virtualBridge);
  QStringList ports;
  TComPort::EnumComPorts(ports);
  EXPECT_TRUE(ports.contains(sim::kVirtualPortName));
  EXPECT_TRUE(ports.contains(QString::fromStdString(extra.slavePath())));

  // A serial end that cannot be opened is a clear error, not a window.
  line.virtualBridgeUart = "/dev/no-such-uart";
  error.clear();
  EXPECT_FALSE(app::MakeWindowOptions(line, &error));
  EXPECT_TRUE(error.contains("/dev/no-such-uart")) << error.toStdString();
  EXPECT_EQ(error.count("virtual bridge", Qt::CaseInsensitive), 1) << error.toStdString();
  TComPort::UnregisterPort(QString::fromStdString(extra.slavePath()));
}

TEST_F(ShellTest, TheVirtualBridgeMenuInjectsFaults) {
  app::CommandLine line;
  line.virtualBridge = true;
  line.systemDevices = false;
  QString error;
  std::optional<TMainForm::Options> options = app::MakeWindowOptions(line, &error);
  ASSERT_TRUE(options) << error.toStdString();
  sim::VirtualBridgeBackend &bridge = *options->virtualBridge;
  TMainForm &f = Start(std::move(*options));
  ASSERT_NE(f.VirtualBridgeMenu, nullptr);
  QStringList bar;
  for (QAction *action : f.menuBar()->actions()) bar << action->text();
  EXPECT_EQ(bar, QStringList({"&Quit", "Abou&t", "Virtua&l bridge"}));
  // Alt and the menu's letter opens the menu, not a control of the pages.
  const std::map<QChar, QStringList> letters = Mnemonics(f);
  EXPECT_EQ(letters.at(QLatin1Char('l')), QStringList{"Virtua&l bridge"});
  auto item = [&](const char *name) {
    QAction *action = f.VirtualBridgeMenu->findChild<QAction *>(name);
    if (action == nullptr) {
      for (QAction *a : f.VirtualBridgeMenu->actions()) {
        if (a->objectName() == name) action = a;
      }
    }
    EXPECT_NE(action, nullptr) << name;
    return action;
  };
  ASSERT_NE(f.DevicesFrame->FHidDevice, nullptr);

  item("VirtualUnplug")->trigger();
  EXPECT_FALSE(bridge.PluggedIn());
  QTRY_VERIFY(f.DevicesFrame->FHidDevice == nullptr);
  QTRY_VERIFY(!f.TransferTabVisible());
  item("VirtualPlugIn")->trigger();
  QTRY_VERIFY(f.DevicesFrame->FHidDevice != nullptr);
  QTRY_VERIFY(f.TransferTabVisible());

  item("VirtualRefuseFeatures")->trigger();
  EXPECT_TRUE(bridge.Model().RefusesFeatureReports());
  item("VirtualRefuseFeatures")->trigger();
  EXPECT_FALSE(bridge.Model().RefusesFeatureReports());

  const uint64_t notices = bridge.Model().Counts().overflowNotices;
  item("VirtualOverflow")->trigger();
  EXPECT_EQ(bridge.Model().Counts().overflowNotices, notices + 1);
  for (const char *name :
       {"VirtualBadReport9", "VirtualBadReport8", "VirtualBadReport255", "VirtualDropUsbToSerial",
        "VirtualDropSerialToUsb", "VirtualCorruptUsbToSerial", "VirtualCorruptSerialToUsb",
        "VirtualStallUsb"}) {
    ASSERT_NE(item(name), nullptr);
  }
  EXPECT_TRUE(messages.empty());
}

}  // namespace

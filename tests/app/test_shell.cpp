// The About box, the command line and the virtual bridge's menu.
#include <fcntl.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "app/about.h"
#include "app/app_fixture.h"
#include "app/closesignals.h"
#include "app/commandline.h"
#include "sim/serial_line.h"
#include "sim/virtual_backend.h"
#include "support/pty_pair.h"

namespace {

using apptest::AppTest;

// Start, Key, form and messages come from the base class; tests that need no window use plain TEST
// with their own suite names instead.
class ShellTest : public AppTest {};

// Runs `inBox` on the modal About box once it shows, while `open` (by
// default the About command) runs.
void WithAboutBox(TMainForm &f, const std::function<void(TAboutFrm &)> &inBox,
                  const std::function<void()> &open = {}) {
  // Triggering the command blocks in the modal box's event loop, so nothing after open() runs
  // until the box is gone. The timer is what reaches the box meanwhile, and for that reason inBox
  // has to close it, or the call does not come back.
  bool seen = false;
  QTimer probe;
  probe.setInterval(5);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    auto *box = qobject_cast<TAboutFrm *>(QApplication::activeModalWidget());
    // The cast yields null while no modal widget is active or while another kind of dialog is, and
    // the timer then just tries again 5 ms later.
    if (box == nullptr || seen) return;
    seen = true;
    // The timer stops before inBox runs, because inBox may spin the event loop itself and a
    // further timeout would otherwise come in the middle of it.
    probe.stop();
    inBox(*box);
  });
  probe.start();
  if (open) {
    open();
  } else {
    f.About1->trigger();
  }
  // If the command returns without having shown a box, inBox and all its checks were skipped; this
  // line turns that into a failure.
  EXPECT_TRUE(seen);
}

// The letters that Alt opens or focuses something with, from every caption
// of the window, each with the captions that use it.
std::map<QChar, QStringList> Mnemonics(TMainForm &f) {
  std::map<QChar, QStringList> letters;
  // Collects the marked letter of one caption: "Abou&t" is filed under 't'. Letters are lowered
  // because Alt+T and Alt+t are the same key. The loop ends one character early, so an ampersand
  // at the very end marks nothing and caption[i + 1] stays in range.
  auto add = [&](const QString &caption) {
    for (qsizetype i = 0; i + 1 < caption.size(); ++i) {
      if (caption[i] != QLatin1Char('&')) continue;
      if (caption[i + 1] != QLatin1Char('&')) letters[caption[i + 1].toLower()] << caption;
      // Steps over the character just examined. In "A&&B" the pair stands for a literal ampersand;
      // without this step its second half would be read as a marker for 'b'.
      ++i;
    }
  };
  for (QAction *action : f.menuBar()->actions()) add(action->text());
  for (int i = 0; i < f.Sheets->count(); ++i) add(f.Sheets->tabText(i));
  for (auto *label : f.findChildren<QLabel *>()) {
    // A label's letter moves the focus to its buddy, so a label without one takes no letter.
    if (label->buddy() != nullptr) add(label->text());
  }
  for (auto *button : f.findChildren<QAbstractButton *>()) add(button->text());
  for (auto *group : f.findChildren<QGroupBox *>()) add(group->title());
  return letters;
}

TEST_F(ShellTest, TheAboutBoxIsCentredOnTheMainWindow) {
  TMainForm &f = Start();
  // The window is shifted from where it started, so a box placed at a fixed spot or by the
  // window's first position would be off centre by about 40 and 30 pixels.
  f.move(f.pos() + QPoint(-40, 30));
  QCoreApplication::processEvents();
  WithAboutBox(f, [&](TAboutFrm &box) {
    const QPoint offset = box.frameGeometry().center() - f.frameGeometry().center();
    // The Manhattan length adds both distances: an offset of (1, 1) gives 2 and passes, (2, 1)
    // gives 3 and fails. The slack covers integer rounding of the two centres and no more.
    EXPECT_LE(offset.manhattanLength(), 2) << offset.x() << ", " << offset.y();
    box.OK->click();
  });
}

TEST_F(ShellTest, EveryAboutCommandShowsAFreshModalBoxThatIsGoneWhenClosed) {
  TMainForm &f = Start();
  struct Way {
    const char *name;
    std::function<void(TAboutFrm &)> close;
  };
  // Each entry has to end the modal loop, since WithAboutBox waits for it. The Enter key is sent
  // to the box and not to the button, so that entry works through OK being the default button.
  const Way ways[] = {
      {"OK", [](TAboutFrm &box) { box.OK->click(); }},
      {"Enter", [](TAboutFrm &box) { QTest::keyClick(&box, Qt::Key_Return); }},
      {"close button", [](TAboutFrm &box) { box.close(); }},
  };
  // A QPointer turns null when its object is destroyed. After a correct round previous is null; if
  // a closed box were still alive, the next round would find it here while the new box is open.
  QPointer<TAboutFrm> previous;
  for (const Way &way : ways) {
    SCOPED_TRACE(way.name);
    QPointer<TAboutFrm> shown;
    WithAboutBox(f, [&](TAboutFrm &box) {
      // Only the pointer leaves the lambda, so that the box's destruction can be checked after the
      // command has returned.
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
  // Window shortcuts are matched only in the active window, so sending the key before activation
  // would prove nothing.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
  // Looks up the receiver at the moment of each key press, as the focus may have moved once the
  // box has opened and closed. With no focus widget the key goes to the window itself.
  auto target = [&f]() -> QWidget * {
    QWidget *focus = QApplication::focusWidget();
    return focus != nullptr ? focus : &f;
  };
  bool shown = false;
  // Passing a third argument replaces the About command as the opener, so the box here can only
  // come from the F1 key.
  WithAboutBox(
      f,
      [&](TAboutFrm &box) {
        shown = true;
        box.OK->click();
      },
      [&] { QTest::keyClick(target(), Qt::Key_F1); });
  EXPECT_TRUE(shown);
  // The box was the active window while it was open, so the main window is activated again before
  // the quit key.
  f.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
  QTest::keyClick(target(), Qt::Key_Q, Qt::ControlModifier);
  // Polls while running the event loop, so it holds whether the window closes during the key press
  // or shortly after.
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
    // With a null new action sigaction only reads the current one. It is read before
    // CloseOnSignals exists, giving the state that has to be back at the end.
    sigaction(signal, nullptr, &before);
    {
      // closeOnSignals is declared after f and destroyed at the end of this block, before
      // form.reset() and before the handler is read again.
      TMainForm &f = Start();
      app::CloseOnSignals closeOnSignals(f);
      // This has to stop the test on failure: without a handler installed, the default action of
      // either signal would end the whole test program at raise().
      ASSERT_TRUE(closeOnSignals.active());
      ASSERT_EQ(std::raise(signal), 0);
      // raise() returns after the handler has run, but the window closes only once the event loop
      // runs, hence the polling.
      QTRY_VERIFY(!f.isVisible());
      EXPECT_EQ(Key("Visible"), "0");  // an approved close, with its save
    }
    form.reset();
    struct sigaction after {};
    sigaction(signal, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    // Clears the settings saved in the SIGINT round. Otherwise the "Visible" value checked in the
    // SIGTERM round could be the one left by the first.
    std::filesystem::remove(TFormStorage::IniFileName);
  }
  EXPECT_TRUE(messages.empty());
}

TEST_F(ShellTest, TheWebPageIsASettingAndOnlyHttpAddressesAreOpened) {
  // The spaces around the address are deliberate: the tooltip and the opened URL below are
  // expected without them.
  WriteRawSettings("[TMainForm]\nWebPage= https://veltrana.example.org/micros \n");
  TMainForm &f = Start();
  WithAboutBox(f, [this](TAboutFrm &box) {
    EXPECT_EQ(box.Web->toolTip(), "https://veltrana.example.org/micros");
    std::vector<QUrl> opened;
    bool browser = true;
    // Replacing OpenUrl keeps the test from launching a real browser. The lambda reads browser by
    // reference, so changing the variable later changes the outcome of the next click.
    box.OpenUrl = [&](const QUrl &url) {
      opened.push_back(url);
      return browser;
    };
    box.WebClick(box.Web);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl("https://veltrana.example.org/micros"));
    EXPECT_TRUE(messages.empty());
    // No browser takes it: a message says so and shows the address to copy.
    browser = false;
    box.WebClick(box.Web);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0],
              "No web browser could open the web page.\n\nIts address, to copy into a browser: "
              "https://veltrana.example.org/micros");
    EXPECT_TRUE(box.isVisible());  // the box stays open
    box.close();
  });
  // Drops the message about the failed browser, which was expected, before the address cases count
  // their own.
  messages.clear();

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
    // The box is built directly with the address and never shown, so neither a window nor the
    // settings file takes part and WebClick can be called at once.
    TAboutFrm box(QString::fromLatin1(c.address));
    int opens = 0;
    // Counts the call and reports success, as the incremented count is above zero. A message can
    // therefore only come from the address being refused, not from a failed browser.
    box.OpenUrl = [&](const QUrl &) { return ++opens > 0; };
    box.WebClick(box.Web);
    EXPECT_EQ(opens, c.opened ? 1 : 0);
    EXPECT_EQ(messages.size(), c.opened ? 0u : 1u);
    // The emptiness check keeps messages[0] in range when the count expectation above has already
    // failed. The message has to name the setting the user must change.
    if (!c.opened && !messages.empty()) {
      EXPECT_TRUE(messages[0].contains("\"WebPage\"")) << messages[0].toStdString();
    }
  }
}

TEST_F(ShellTest, CommandLine) {
  // The slave path of a pseudo-terminal passes the terminal check without any serial hardware.
  testsupport::PtyPair pty;
  const QString tty = QString::fromStdString(pty.slavePath());
  std::ofstream("plain.txt") << "not a port";
  const QString file = QDir::current().absoluteFilePath("plain.txt");
  const QString folder = QDir::currentPath();
  struct Case {
    QStringList args;
    int exitCode;
    bool runs;
    bool virtualBridge;
    QString uart;
    QStringList serialPorts;
    const char *saysWhat;  // in output or error
  };
  // Exit code 0 covers both running and the two informative options; 2 marks a refused command
  // line. The UART option alone switches the virtual bridge on, a port given twice is kept once,
  // and one bad port refuses the call even after a good one. For rows that run, the last field is
  // not read.
  const Case cases[] = {
      {{}, 0, true, false, {}, {}, ""},
      {{"--virtual-bridge"}, 0, true, true, {}, {}, ""},
      {{"--virtual-bridge-uart", tty}, 0, true, true, tty, {}, ""},
      {{"--serial-port", tty, "--serial-port", tty}, 0, true, false, {}, {tty}, ""},
      {{"--version"}, 0, false, false, {}, {}, "halvoric " HALVORIC_VERSION "\n"},
      {{"--help"}, 0, false, false, {}, {}, "--virtual-bridge-uart <path>"},
      // A serial line that is no terminal: the path and the reason.
      {{"--serial-port", "/dev/no-such-tty"},
       2,
       false,
       false,
       {},
       {},
       "--serial-port \"/dev/no-such-tty\": No such file or directory"},
      {{"--serial-port", tty, "--serial-port", "/dev/null"},
       2,
       false,
       false,
       {},
       {},
       "--serial-port \"/dev/null\": not a terminal (a device that is no tty)"},
      {{"--serial-port", file}, 2, false, false, {}, {}, "not a terminal (a regular file)"},
      {{"--serial-port", folder}, 2, false, false, {}, {}, "not a terminal (a directory)"},
      {{"--serial-port", ""}, 2, false, false, {}, {}, "--serial-port \"\": the path is empty"},
      {{"--virtual-bridge-uart", ""},
       2,
       false,
       false,
       {},
       {},
       "--virtual-bridge-uart \"\": the path is empty"},
      {{"--virtual-bridge-uart", file}, 2, false, false, {}, {}, "not a terminal (a regular file)"},
      {{"--bogus"}, 2, false, false, {}, {}, "bogus"},
      // One help: no --help-all that prints the same.
      {{"--help-all"}, 2, false, false, {}, {}, "help-all"},
      {{"stray"}, 2, false, false, {}, {}, "stray"},
      {{"--virtual-bridge-uart"}, 2, false, false, {}, {}, "virtual-bridge-uart"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    const app::ParseResult r = app::ParseCommandLine(QStringList{"halvoric"} + c.args);
    EXPECT_EQ(r.exitCode, c.exitCode);
    // Stops here on a mismatch, because the next branch dereferences the options.
    ASSERT_EQ(r.options.has_value(), c.runs);
    if (c.runs) {
      EXPECT_EQ(r.options->virtualBridge, c.virtualBridge);
      EXPECT_EQ(r.options->virtualBridgeUart, c.uart);
      EXPECT_EQ(r.options->serialPorts, c.serialPorts);
      EXPECT_TRUE(r.options->systemDevices);
    } else {
      // Both texts are joined, so this does not tell which of them carries the message; the next
      // check does, by requiring an error text exactly when the exit code is not 0.
      EXPECT_TRUE((r.output + r.error).contains(QString::fromUtf8(c.saysWhat)))
          << (r.output + r.error).toStdString();
      EXPECT_EQ(r.exitCode == 0, r.error.isEmpty());
    }
  }
  // The table only looks for a part of the text; this pins the whole output, so nothing may be
  // printed around the version.
  EXPECT_EQ(app::ParseCommandLine({"halvoric", "--version"}).output,
            "halvoric " HALVORIC_VERSION "\n");
  EXPECT_FALSE(app::ParseCommandLine({"halvoric", "--help"}).output.contains("--help-all"));
  // The usage line names the program as it was started.
  EXPECT_TRUE(app::ParseCommandLine({"/opt/bin/halvoric", "--help"})
                  .output.startsWith("Usage: /opt/bin/halvoric [options]"));
}

// Arguments reach the system byte for byte whatever their encoding, and a
// message shows the bytes that are no UTF-8 (and control characters) escaped.
TEST(CommandLineArguments, PathsThatAreNoUtf8ReachTheSystemUnchanged) {
  // The explicit length 3 keeps the zero byte inside the string; built from the literal alone, it
  // would end after "a".
  const std::string cases[] = {
      "plain",
      "caf\xc3\xa9",
      "data\xff.bin",
      "\xc3",
      "\xed\xa0\x80",
      "\xc0\xaf",
      "\xf4\x90\x80\x80",
      "\xe2\x82\xac\x80",
      std::string("a\0b", 3),
      "",
  };
  for (const std::string &bytes : cases) {
    const QString text = app::DecodeArgument(bytes);
    EXPECT_EQ(app::EncodeArgument(text).toStdString(), bytes);
  }
  // The round trip alone would also succeed with a byte-per-character decoding, so valid UTF-8 is
  // required to decode to its real characters too.
  EXPECT_EQ(app::DecodeArgument("caf\xc3\xa9"), QString::fromUtf8("caf\xc3\xa9"));
  EXPECT_EQ(app::ShownArgument(app::DecodeArgument("data\xff.bin")), "data\\xff.bin");
  // Only the escape character is rewritten; the printable "[2Jx" after it stays. Printed raw, the
  // sequence could control the terminal that shows the message.
  EXPECT_EQ(app::ShownArgument(app::DecodeArgument("\x1b[2Jx")), "\\x1b[2Jx");
  EXPECT_EQ(app::ShownArgument(app::DecodeArgument("caf\xc3\xa9")),
            QString::fromUtf8("caf\xc3\xa9"));

  // A regular file whose name is no UTF-8 is found, and refused as what it is.
  testsupport::TempDir dir;
  // Declared after dir and therefore destroyed before it.
  testsupport::ScopedCwd cwd(dir.path());
  // The file is created from the raw bytes, while the parser gets the decoded argument. Had a byte
  // changed on the way, the error would say that no such file exists instead of calling it a
  // regular file.
  std::ofstream("./x\xff") << "not a port";
  const app::ParseResult r =
      app::ParseCommandLine({"halvoric", "--serial-port", app::DecodeArgument("./x\xff")});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.error.toStdString(),
            "halvoric: --serial-port \"./x\\xff\": not a terminal (a regular file)\n");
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
  // A -platform argument outranks the environment's platform in both directions. With no platform
  // named, either display variable is enough. Text after a colon, as in the vnc row, does not make
  // the platform need a display.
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
    // The three settings are handed over as arguments, so the cases need not change the
    // environment of the test process.
    const QString why =
        app::MissingDisplay(QStringList{"halvoric"} + c.args, QString::fromLatin1(c.platform),
                            QString::fromLatin1(c.display), QString::fromLatin1(c.wayland));
    EXPECT_EQ(!why.isEmpty(), c.missing) << why.toStdString();
    if (c.missing) {
      // WAYLAND_DISPLAY contains the same word, so this accepts a reason that names either
      // variable.
      EXPECT_TRUE(why.contains("DISPLAY")) << why.toStdString();
    }
  }
}

TEST_F(ShellTest, TheVirtualBridgeIsListedWithItsPortUnderTheStableName) {
  app::CommandLine line;
  line.virtualBridge = true;
  // Leaves out the real devices, so the virtual bridge is the only backend and the count of 1
  // below does not depend on the machine.
  line.systemDevices = false;
  testsupport::PtyPair extra;
  line.serialPorts = {QString::fromStdString(extra.slavePath())};
  QString error;
  std::optional<TMainForm::Options> options = app::MakeWindowOptions(line, &error);
  ASSERT_TRUE(options) << error.toStdString();
  ASSERT_EQ(options->backends.size(), 1u);
  ASSERT_NE(options->virtualBridge, nullptr);
  // The plain pointer refers to the object held in backends and is usable only as long as that
  // object lives.
  EXPECT_EQ(options->backends[0].get(), options->virtualBridge);
  QStringList ports;
  // No window has been created yet: making the options is enough to get both ports listed.
  TComPort::EnumComPorts(ports);
  EXPECT_TRUE(ports.contains(sim::kVirtualPortName));
  EXPECT_TRUE(ports.contains(QString::fromStdString(extra.slavePath())));

  // A serial end that cannot be opened is a clear error, not a window.
  line.virtualBridgeUart = "/dev/no-such-uart";
  error.clear();
  EXPECT_FALSE(app::MakeWindowOptions(line, &error));
  EXPECT_TRUE(error.contains("/dev/no-such-uart")) << error.toStdString();
  // Exactly one mention: the error must say which part failed, without each layer adding the same
  // prefix again.
  EXPECT_EQ(error.count("virtual bridge", Qt::CaseInsensitive), 1) << error.toStdString();
  // Port registration is static and not bound to an object of this test, so the pseudo-terminal's
  // path is taken out again before the terminal goes away.
  TComPort::UnregisterPort(QString::fromStdString(extra.slavePath()));
}

TEST_F(ShellTest, TheVirtualBridgeMenuInjectsFaults) {
  app::CommandLine line;
  line.virtualBridge = true;
  line.systemDevices = false;
  QString error;
  std::optional<TMainForm::Options> options = app::MakeWindowOptions(line, &error);
  ASSERT_TRUE(options) << error.toStdString();
  // Taken before the options are moved into the window. The move passes on the pointer to the
  // backend and not the backend itself, so the reference stays good, while options must not be
  // used afterwards.
  sim::VirtualBridgeBackend &bridge = *options->virtualBridge;
  TMainForm &f = Start(std::move(*options));
  ASSERT_NE(f.VirtualBridgeMenu, nullptr);
  QStringList bar;
  for (QAction *action : f.menuBar()->actions()) bar << action->text();
  EXPECT_EQ(bar, QStringList({"&Quit", "Record capture...", "Abou&t", "Virtua&l bridge"}));
  // Alt and the menu's letter opens the menu, not a control of the pages.
  const std::map<QChar, QStringList> letters = Mnemonics(f);
  // The list must hold this one caption. A second control using 'l' would make Alt+L ambiguous,
  // and at() throws if no caption uses it.
  EXPECT_EQ(letters.at(QLatin1Char('l')), QStringList{"Virtua&l bridge"});
  // Finds an item by object name, first among the menu's children and then in its action list,
  // since an action can be shown in a menu without being its child.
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
  // The unplug steps below mean something only if the device was open to begin with.
  ASSERT_NE(f.DevicesFrame->FHidDevice, nullptr);

  item("VirtualUnplug")->trigger();
  // The bridge changes state within the trigger call, but the window learns of it through the
  // event loop, so the checks after this one poll.
  EXPECT_FALSE(bridge.PluggedIn());
  QTRY_VERIFY(f.DevicesFrame->FHidDevice == nullptr);
  QTRY_VERIFY(!f.TransferTabVisible());
  item("VirtualPlugIn")->trigger();
  QTRY_VERIFY(f.DevicesFrame->FHidDevice != nullptr);
  QTRY_VERIFY(f.TransferTabVisible());

  item("VirtualRefuseFeatures")->trigger();
  EXPECT_TRUE(bridge.Model().RefusesFeatureReports());
  // The item is a toggle: the second trigger takes the refusal back, leaving the model as it was
  // for the later steps.
  item("VirtualRefuseFeatures")->trigger();
  EXPECT_FALSE(bridge.Model().RefusesFeatureReports());

  // Compares with the count before the trigger, so notices raised earlier do not matter.
  const uint64_t notices = bridge.Model().Counts().overflowNotices;
  item("VirtualOverflow")->trigger();
  EXPECT_EQ(bridge.Model().Counts().overflowNotices, notices + 1);
  for (const char *name :
       {"VirtualBadReport9", "VirtualBadReport8", "VirtualBadReport255", "VirtualDropUsbToSerial",
        "VirtualDropSerialToUsb", "VirtualCorruptUsbToSerial", "VirtualCorruptSerialToUsb",
        "VirtualStallUsb"}) {
    ASSERT_NE(item(name), nullptr);
  }

  // Every item has a letter of its own within the menu.
  std::map<QChar, QStringList> menuLetters;
  for (QAction *action : f.VirtualBridgeMenu->actions()) {
    if (action->isSeparator()) continue;
    const QString text = action->text();
    // The first ampersand in the text is taken as the marker. It must exist and be followed by a
    // character, or text[at + 1] would be out of range.
    const qsizetype at = text.indexOf(QLatin1Char('&'));
    ASSERT_TRUE(at >= 0 && at + 1 < text.size()) << text.toStdString();
    menuLetters[text[at + 1].toLower()] << text;
  }
  for (const auto &[letter, texts] : menuLetters)
    EXPECT_EQ(texts.size(), 1) << texts.join(" | ").toStdString();

  // A one-shot fault is checked while armed, also after the menu opens
  // again, and no longer once it has fired.
  auto opened = [&](const char *name) {
    emit f.VirtualBridgeMenu->aboutToShow();
    return item(name)->isChecked();
  };
  for (const char *name : {"VirtualDropSerialToUsb", "VirtualCorruptSerialToUsb"}) {
    SCOPED_TRACE(name);
    // The fault has to start unarmed, so that the check mark seen after the trigger is due to that
    // trigger.
    EXPECT_FALSE(opened(name));
    item(name)->trigger();
    // Read directly and then through opened(), so the mark must be right at once and also survive
    // a refresh.
    EXPECT_TRUE(item(name)->isChecked());
    EXPECT_TRUE(opened(name));
    // A byte from the serial line fires it.
    const int pc = ::open(bridge.PcPortPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(pc, 0);
    ASSERT_EQ(::write(pc, "x", 1), 1);
    // The macro evaluates its condition anew on each try, so every try refreshes the menu as well.
    // The port stays open until the fault has fired.
    QTRY_VERIFY(!opened(name));
    ::close(pc);
  }
  // An injected report fires at the next USB frame.
  item("VirtualBadReport8")->trigger();
  QTRY_VERIFY(!opened("VirtualBadReport8"));
  EXPECT_TRUE(messages.empty());
}

}  // namespace

namespace {

// The udev rule opens the bridge's hidraw nodes only: vendor 1209 together
// with the bridge's product IDs (each four lowercase hex digits, as sysfs
// shows them), never every device of that shared vendor ID.
TEST(UdevRule, MatchesTheBridgesVendorAndProductOnly) {
  std::ifstream in(QT_TESTCASE_SOURCEDIR "/../../packaging/udev/70-halvoric.rules");
  // Without this stop a missing file would simply give no lines, and only the rule count at the
  // end would notice.
  ASSERT_TRUE(in);
  // The raw string needs its own delimiter because the pattern contains a closing parenthesis
  // followed by a quote, which would end a plain raw string. The group captures everything between
  // the quotes, however many IDs it lists.
  const std::regex product(R"re(ATTRS\{idProduct\}=="([^"]*)")re");
  const std::regex id("[0-9a-f]{4}");
  int rules = 0;
  for (std::string line; std::getline(in, line);) {
    // Only blank lines and lines starting with '#' are skipped. Any other line counts as a full
    // rule and must hold all the keys, so a rule cannot be split over several lines.
    if (line.empty() || line.front() == '#') continue;
    ++rules;
    EXPECT_NE(line.find(R"(SUBSYSTEM=="hidraw")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"(ATTRS{idVendor}=="1209")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"(TAG+="uaccess")"), std::string::npos) << line;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(line, match, product)) << line;
    std::vector<std::string> ids;
    // udev separates alternative values with '|', so each part is checked as an ID of its own.
    // regex_match needs the whole part to fit: "0b71" passes, while "0B71" or a wildcard such as
    // "*" fails.
    std::stringstream list(match[1].str());
    for (std::string one; std::getline(list, one, '|');) {
      EXPECT_TRUE(std::regex_match(one, id)) << one;
      ids.push_back(one);
    }
    EXPECT_NE(std::find(ids.begin(), ids.end(), "0b71"), ids.end()) << line;
  }
  // Also guarantees that the checks in the loop ran at all, as a file holding only comments would
  // pass them unseen.
  EXPECT_EQ(rules, 1);
}

}  // namespace

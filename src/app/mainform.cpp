#include "app/mainform.h"

#include <QAction>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/about.h"
#include "app/capturesession.h"
#include "engine/line.h"
#include "serial/portmonitor.h"
#include "settings/inifile.h"
#include "sim/virtual_backend.h"
#include "widgets/colors.h"
#include "widgets/messages.h"

namespace {

// The status beside the tabs: red like the Devices page's status bar, one
// line cut with "..." at the corner's width, never taller than the tabs.
class StatusCorner : public QLabel {
 public:
  explicit StatusCorner(QWidget *parent) : QLabel(parent) {
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setMinimumWidth(0);
  }
  QSize sizeHint() const override { return {400, fontMetrics().height() + 2}; }
  QSize minimumSizeHint() const override { return {0, fontMetrics().height() + 2}; }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter painter(this);
    painter.setPen(widgets::clRed);
    const QRect area = rect().adjusted(8, 0, -4, 0);
    painter.drawText(area, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine,
                     fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
  }
};

}  // namespace

TMainForm::TMainForm(Options options, QWidget *parent) : QMainWindow(parent) {
  setObjectName(QStringLiteral("MainForm"));
  setWindowTitle(QString::fromLatin1(kCaption));
  setWindowIcon(QIcon(TAboutFrm::Picture(64, 64)));
  // Resizable from its design size up: a title bar with the system menu,
  // the maximize and the close button.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint |
                 Qt::WindowCloseButtonHint);

  // The pages are laid out for a font 11 pixels high.
  QFont formFont = font();
  formFont.setPixelSize(11);
  setFont(formFont);

  // The pages, in design order; the shown page at design time is the first.
  Sheets = new QTabWidget(this);
  Sheets->setObjectName(QStringLiteral("Sheets"));
  Sheets->setMinimumSize(kClientWidth, kClientHeight);
  DevicesSheet = new QWidget;
  DevicesSheet->setObjectName(QStringLiteral("DevicesSheet"));
  Sheets->addTab(DevicesSheet, QStringLiteral("Devices &selection"));
  DevicesFrame = new TDevicesFrame(DevicesSheet);
  DevicesFrame->setObjectName(QStringLiteral("DevicesFrame"));
  DevicesFrame->setGeometry(-5, -6, 628, 505);
  TransferSheet = new QWidget;
  TransferSheet->setObjectName(QStringLiteral("TransferSheet"));
  Sheets->addTab(TransferSheet, QStringLiteral("Data &Transfers"));
  TransferFrame = new TTransferFrame(TransferSheet);
  TransferFrame->setObjectName(QStringLiteral("TransferFrame"));
  TransferFrame->setGeometry(0, 0, 696, 499);
  TransferFrame->OnSerialSendClick = [this](QObject *sender) {
    TransferFrameSerialSendClick(sender);
  };
  Sheets->setCurrentWidget(DevicesSheet);
  setCentralWidget(Sheets);
  // Beside the tabs: the last status and the failure log's button.
  auto *corner = new QWidget(Sheets);
  corner->setObjectName(QStringLiteral("SheetsCorner"));
  corner->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  auto *cornerLayout = new QHBoxLayout(corner);
  cornerLayout->setContentsMargins(0, 0, 2, 0);
  cornerLayout->setSpacing(4);
  StatusLine = new StatusCorner(corner);
  StatusLine->setObjectName(QStringLiteral("StatusLine"));
  StatusLine->setAccessibleName(QStringLiteral("Status"));
  ShowFailureLog = new QAction(QStringLiteral("Failure log"), this);
  ShowFailureLog->setObjectName(QStringLiteral("ShowFailureLog"));
  ShowFailureLog->setCheckable(true);
  ShowFailureLog->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
  ShowFailureLog->setToolTip(
      QStringLiteral("Failure log (Ctrl+L): every failure, overflow notice and unplug of the "
                     "session, under the two sides of Data Transfers"));
  addAction(ShowFailureLog);
  FailureLogButton = new QToolButton(corner);
  FailureLogButton->setObjectName(QStringLiteral("FailureLogButton"));
  FailureLogButton->setDefaultAction(ShowFailureLog);
  FailureLogButton->setAutoRaise(true);
  FailureLogButton->setAccessibleName(QStringLiteral("Show the failure log"));
  cornerLayout->addWidget(StatusLine, 1);
  cornerLayout->addWidget(FailureLogButton, 0);
  Sheets->setCornerWidget(corner, Qt::TopRightCorner);
  connect(ShowFailureLog, &QAction::toggled, this, [this](bool shown) {
    TransferFrame->SetFailureLogShown(shown);
    if (shown && TransferTabVisible()) Sheets->setCurrentWidget(TransferSheet);
  });
  // A bridge or port that went or came back goes to the failure log.
  DevicesFrame->OnLineEvent = [this](const QString &side, const QString &text) {
    TransferFrame->LogLineEvent(side, text);
  };
  DevicesFrame->OnStatusChange = [this](const QString &text) {
    StatusLine->setText(text);
    StatusLine->setToolTip(text);
    StatusLine->setAccessibleDescription(text);
  };
  // The frames keep their design places and grow with the window.
  DevicesSheet->installEventFilter(this);
  TransferSheet->installEventFilter(this);

  // The components: the controller lists the devices of its backends at
  // once and follows their changes from then on.
  hidDevController_ = std::make_unique<TJvHidDeviceController>();
  hidDevController_->setObjectName(QStringLiteral("HidDevController"));
  for (std::unique_ptr<hid::Backend> &backend : options.backends) {
    if (backend) hidDevController_->AddBackend(std::move(backend));
  }
  BuildMenu(options.virtualBridge);
  ChooseCaptureFile = [this](const QString &suggested) {
    return QFileDialog::getSaveFileName(this, QStringLiteral("Record capture"), suggested,
                                        QStringLiteral("Captures (*.pcapng);;All files (*)"));
  };
  comPort_ = std::make_unique<TComPort>();
  comPort_->setObjectName(QStringLiteral("ComPort"));
  // Serial ports coming and going refresh the port list, and the Devices
  // page follows its port through an unplug and back.
  auto *portMonitor = new serial::PortMonitor(serial::PortMonitorOptions{}, this);
  portMonitor->setObjectName(QStringLiteral("PortMonitor"));
  connect(portMonitor, &serial::PortMonitor::Changed, DevicesFrame,
          [this] { widgets::Guarded(this, [this] { DevicesFrame->PortsChanged(); }); });
  formStorage_ = std::make_unique<TFormStorage>();
  formStorage_->setObjectName(QStringLiteral("FormStorage"));
  formStorage_->OnRestoreError = [this](const QString &message) {
    widgets::ShowMessage(this, message, widgets::MessageKind::Error);
  };
  // A stored value that does not convert is shown once start-up (or the
  // re-attach that read it) is over: a message box's own event loop must not
  // run inside the pages' restore.
  formStorage_->OnValueError = [this](const QString &message) {
    QMetaObject::invokeMethod(
        this, [this, message] { widgets::ShowMessage(this, message, widgets::MessageKind::Error); },
        Qt::QueuedConnection);
  };
  formStorage_->AttachOwner(this);

  // The design size (the pages plus the menu bar) is the smallest.
  const QSize design = minimumSizeHint();
  setMinimumSize(design);
  resize(design);
  CentreOnScreen();

  FormCreate(this);
}

namespace {

// Runs a save of the settings file; a refused write is shown with the
// system's reason under the fixed message, and the caller goes on.
template <class F>
void GuardedSave(QWidget *parent, F &&save) {
  widgets::Guarded(parent, [&] {
    try {
      std::forward<F>(save)();
    } catch (const EFormStorageError &error) {
      QString text = QString::fromStdString(error.what());
      if (!error.Reason().empty()) text += "\n\n" + QString::fromStdString(error.Reason());
      widgets::ShowMessage(parent, text, widgets::MessageKind::Error);
    }
  });
}

}  // namespace

TMainForm::~TMainForm() {
  // Destroyed without an approved close: the storage saves now (with
  // "Visible" 1) while the pages still exist. After an approved close whose
  // save the file system refused, the error has been shown already and
  // "Visible" 1 would be untrue: no second try.
  if (!closeApproved_) GuardedSave(this, [this] { formStorage_->SaveAtDestruction(); });
  capture_.reset();  // it listens to the page's engines
  // No read thread may outlive the window's components, and the pages hold
  // references to them: the pages go first.
  TransferFrame->Detach();
  std::unique_ptr<QWidget> pages(takeCentralWidget());
  pages.reset();
}

void TMainForm::BuildMenu(sim::VirtualBridgeBackend *virtualBridge) {
  QMenuBar *bar = menuBar();
  bar->setObjectName(QStringLiteral("MainMenu"));
  Quit1 = bar->addAction(QStringLiteral("&Quit"));
  Quit1->setObjectName(QStringLiteral("Quit1"));
  connect(Quit1, &QAction::triggered, this, [this] { Quit1Click(Quit1); });
  // Alt+T is also the "Data Transfers" tab's, which takes it while shown:
  // the usual keys of the two commands work from any page.
  Quit1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  RecordCapture1 = bar->addAction(QStringLiteral("Record capture..."));
  RecordCapture1->setObjectName(QStringLiteral("RecordCapture1"));
  connect(RecordCapture1, &QAction::triggered, this,
          [this] { widgets::Guarded(this, [this] { RecordCapture1Click(RecordCapture1); }); });
  About1 = bar->addAction(QStringLiteral("Abou&t"));
  About1->setObjectName(QStringLiteral("About1"));
  connect(About1, &QAction::triggered, this, [this] { About1Click(About1); });
  About1->setShortcut(QKeySequence(Qt::Key_F1));
  if (virtualBridge != nullptr) BuildVirtualBridgeMenu(*virtualBridge);
}

// Fault injections of the virtual bridge, so that a user can rehearse each
// fault and see how the tool reports it.
void TMainForm::BuildVirtualBridgeMenu(sim::VirtualBridgeBackend &bridge) {
  using sim::Direction;
  // Alt+V focuses the USB side's "Receiving:" view; Alt+L is free.
  VirtualBridgeMenu = menuBar()->addMenu(QStringLiteral("Virtua&l bridge"));
  VirtualBridgeMenu->setObjectName(QStringLiteral("VirtualBridgeMenu"));
  auto add = [this](const char *name, const QString &text, auto action) {
    QAction *item = VirtualBridgeMenu->addAction(text);
    item->setObjectName(QString::fromLatin1(name));
    connect(item, &QAction::triggered, this, [this, action] { widgets::Guarded(this, action); });
    return item;
  };
  // The report card holds this bridge's USB side and replugs it by its model.
  DevicesFrame->ReportHooks = [this, &bridge] {
    card::Hooks hooks;
    hooks.stallUsb = [&bridge](std::chrono::milliseconds ms) { bridge.Model().StallUsb(ms); };
    hooks.replug = [this, &bridge](std::string *why, transfer::Clock::time_point *pluggedIn) {
      // The page lets the bridge go when the controller tells it is gone,
      // and checks it out again when it is back.
      const auto waitFor = [](const std::function<bool()> &done) {
        QEventLoop loop;
        QTimer poll;
        poll.setInterval(10);
        const auto until = transfer::Clock::now() + std::chrono::seconds(5);
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
          if (done() || transfer::Clock::now() >= until) loop.quit();
        });
        poll.start();
        if (!done()) loop.exec();
        return done();
      };
      bridge.Unplug();
      if (!waitFor([this] { return DevicesFrame->FHidDevice == nullptr; })) {
        *why = "the page did not see the virtual bridge go within 5 s";
        return HidDevicePtr();
      }
      bridge.PlugIn();
      *pluggedIn = transfer::Clock::now();
      const bool back = waitFor([this] { return DevicesFrame->FHidDevice != nullptr; });
      if (!back) *why = "the virtual bridge was not listed again within 5 s";
      return back ? DevicesFrame->FHidDevice : HidDevicePtr();
    };
    return hooks;
  };
  QAction *unplug = add("VirtualUnplug", QStringLiteral("&Unplug"), [&bridge] { bridge.Unplug(); });
  QAction *plugIn =
      add("VirtualPlugIn", QStringLiteral("&Plug in"), [&bridge] { bridge.PlugIn(); });
  // The serial line's PC end goes and comes back as a USB adapter's port
  // does; its name leaves the port list meanwhile. Only a pty line can.
  const bool ptyLine = !bridge.PcPortPath().empty();
  auto lineIn = std::make_shared<bool>(true);
  QAction *unplugLine = add(
      "VirtualUnplugSerialLine", QStringLiteral("Unplug s&erial line"), [this, &bridge, lineIn] {
        std::string why;
        if (!bridge.Model().UnplugSerialLine(&why)) {
          widgets::ShowMessage(this, QString::fromStdString(why), widgets::MessageKind::Error);
          return;
        }
        *lineIn = false;
        TComPort::UnregisterPort(QString::fromLatin1(sim::kVirtualPortName));
      });
  QAction *plugLine = add(
      "VirtualPlugSerialLineIn", QStringLiteral("Plug serial line &in"), [this, &bridge, lineIn] {
        std::string why;
        if (!bridge.Model().PlugSerialLineIn(&why)) {
          widgets::ShowMessage(this, QString::fromStdString(why), widgets::MessageKind::Error);
          return;
        }
        *lineIn = true;
        TComPort::RegisterPort(QString::fromLatin1(sim::kVirtualPortName),
                               QString::fromStdString(bridge.PcPortPath()));
      });
  connect(VirtualBridgeMenu, &QMenu::aboutToShow, this,
          [&bridge, unplug, plugIn, unplugLine, plugLine, ptyLine, lineIn] {
            unplug->setEnabled(bridge.PluggedIn());
            plugIn->setEnabled(!bridge.PluggedIn());
            unplugLine->setEnabled(ptyLine && *lineIn);
            plugLine->setEnabled(ptyLine && !*lineIn);
          });
  // A one-shot fault is checked from the moment it is armed until it has
  // fired (brought up to date each time the menu opens).
  struct OneShot {
    QAction *item;
    std::function<bool()> armed;
  };
  auto oneShots = std::make_shared<std::vector<OneShot>>();
  auto addOneShot = [&](const char *name, const QString &text, auto arm, auto armed) {
    QAction *item = add(name, text, arm);
    item->setCheckable(true);
    connect(item, &QAction::triggered, this, [item, armed] { item->setChecked(armed()); });
    oneShots->push_back({item, armed});
  };
  sim::BridgeModel *model = &bridge.Model();
  VirtualBridgeMenu->addSeparator();
  add("VirtualOverflow", QStringLiteral("Send &overflow notice"),
      [model] { model->SendOverflowNotice(); });
  for (const auto &[count, text] :
       {std::pair<uint8_t, const char *>{9, "Send &bad report (count 9)"},
        {8, "Send bad report (count &8)"},
        {255, "Send bad report (count &255)"}}) {
    const uint8_t c = count;
    addOneShot(
        QStringLiteral("VirtualBadReport%1").arg(c).toLatin1().constData(),
        QString::fromLatin1(text), [model, c] { model->SendBadReport(c); },
        [model, c] { return model->QueuedReports(c) > 0; });
  }
  VirtualBridgeMenu->addSeparator();
  struct ByteFault {
    const char *name;
    const char *text;
    Direction direction;
    bool corrupt;
  };
  for (const ByteFault &fault : {
           ByteFault{"VirtualDropUsbToSerial", "&Drop next byte (USB \u2192 serial)",
                     Direction::UsbToSerial, false},
           ByteFault{"VirtualDropSerialToUsb", "Drop ne&xt byte (serial \u2192 USB)",
                     Direction::SerialToUsb, false},
           ByteFault{"VirtualCorruptUsbToSerial", "&Corrupt next byte (USB \u2192 serial)",
                     Direction::UsbToSerial, true},
           ByteFault{"VirtualCorruptSerialToUsb", "Corrupt next byte (seri&al \u2192 USB)",
                     Direction::SerialToUsb, true},
       }) {
    const Direction d = fault.direction;
    const bool corrupt = fault.corrupt;
    addOneShot(
        fault.name, QString::fromUtf8(fault.text),
        [model, d, corrupt] { corrupt ? model->CorruptNextByte(d) : model->DropNextByte(d); },
        [model, d, corrupt] {
          return (corrupt ? model->ArmedCorruptions(d) : model->ArmedDrops(d)) > 0;
        });
  }
  connect(VirtualBridgeMenu, &QMenu::aboutToShow, this, [oneShots] {
    for (const OneShot &shot : *oneShots) shot.item->setChecked(shot.armed());
  });
  VirtualBridgeMenu->addSeparator();
  add("VirtualStallUsb", QStringLiteral("&Stall USB side for 5 s"),
      [model] { model->StallUsb(std::chrono::seconds(5)); });
  QAction *refuse = VirtualBridgeMenu->addAction(QStringLiteral("&Refuse feature reports"));
  refuse->setObjectName(QStringLiteral("VirtualRefuseFeatures"));
  refuse->setCheckable(true);
  refuse->setChecked(bridge.Model().RefusesFeatureReports());
  connect(refuse, &QAction::toggled, this,
          [&bridge](bool on) { bridge.Model().SetRefuseFeatureReports(on); });
}

// Each frame grows by what the pages have grown beyond their design size.
void TMainForm::FitFrames() {
  const QSize grown = (Sheets->size() - QSize(kClientWidth, kClientHeight)).expandedTo(QSize(0, 0));
  // The Devices frame spans the page's width (its groups 4 pixels from both
  // edges: the frame sits at x = -5, its groups 9 pixels inside it).
  DevicesFrame->setGeometry(-5, -6, std::max(628, DevicesSheet->width() + 5 + 9 - 4),
                            505 + grown.height());
  TransferFrame->setGeometry(0, 0, 696 + grown.width(), 499 + grown.height());
}

bool TMainForm::eventFilter(QObject *watched, QEvent *event) {
  if ((watched == DevicesSheet || watched == TransferSheet) && event->type() == QEvent::Resize)
    FitFrames();
  return QMainWindow::eventFilter(watched, event);
}

void TMainForm::CentreOnScreen() {
  QScreen *screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  move(area.center() - QPoint(width() / 2, height() / 2));
}

// A position stored on a larger or another screen can put the window where
// no screen shows its title bar, out of the user's reach: it is then centred
// as designed, as the stored position would be ignored at another pixel
// density.
void TMainForm::KeepOnScreen() {
  const QRect frame = frameGeometry();
  const QRect titleBar(frame.topLeft(), QSize(frame.width(), std::min(frame.height(), 30)));
  for (QScreen *screen : QGuiApplication::screens()) {
    const QRect seen = titleBar.intersected(screen->availableGeometry());
    if (seen.height() == titleBar.height() && seen.width() >= std::min(frame.width(), 100)) return;
  }
  CentreOnScreen();
}

void TMainForm::showEvent(QShowEvent *event) {
  // The storage has restored the stored position by now (it watches the
  // first show ahead of the window).
  QMainWindow::showEvent(event);
  if (shownOnce_) return;
  shownOnce_ = true;
  KeepOnScreen();
}

bool TMainForm::TransferTabVisible() const {
  return Sheets->isTabVisible(Sheets->indexOf(TransferSheet));
}

// ---- start-up and changes ---------------------------------------------------

void TMainForm::FormCreate(QObject *) {
  FStarting = true;
  // An error here is shown; the rest is skipped and the tool runs with what
  // was set up before it.
  widgets::Guarded(this, [this] {
    Sheets->setTabVisible(Sheets->indexOf(TransferSheet), false);
    transfer::SetWriteTimeOuts(*comPort_);
    DevicesFrame->Init(
        *formStorage_, *hidDevController_, *comPort_,
        [this](QObject *sender, bool portChanged) { DevicesChanged(sender, portChanged); });
    DevicesFrame->OnReportRunning = [this](bool running) {
      if (running) {
        TransferFrame->Detach();
      } else {
        DevicesChanged(DevicesFrame, false);
      }
    };
    // Attached already when Init reported a device or an open port;
    // otherwise attached now, its tab hidden and both sides disabled.
    TransferFrame->Attach(*formStorage_, DevicesFrame->FHidDevice, *comPort_);
  });
}

void TMainForm::DevicesChanged(QObject *, bool) {
  // A bridge report has bridge and port to itself until it ends.
  if (DevicesFrame->ReportRunning()) return;
  TransferFrame->Detach();
  const bool visible = DevicesFrame->FHidDevice != nullptr || comPort_->Connected();
  // Hiding the shown page's tab shows the Devices selection page.
  Sheets->setTabVisible(Sheets->indexOf(TransferSheet), visible);
  if (visible) {
    TransferFrame->Attach(*formStorage_, DevicesFrame->FHidDevice, *comPort_);
    if (FStarting) Sheets->setCurrentWidget(TransferSheet);
  }
  if (capture_) capture_->Follow(TransferFrame->FHidDevice);
  FStarting = false;
}

// ---- closing ------------------------------------------------------------------

void TMainForm::EndTestsAndClose() {
  terminating_ = true;
  TransferFrame->StopTestsForTermination();
  close();
}

void TMainForm::FormCloseQuery(QObject *, bool &canClose) {
  canClose = true;
  if (terminating_ || DevicesFrame->FHidDevice == nullptr) return;
  // A side's test runs while its group is enabled and its Send button is
  // not; a Send button disabled with its whole side does not count.
  auto running = [](QWidget *group, QWidget *send) {
    return TTransferFrame::IsEnabledSelf(group) && !TTransferFrame::IsEnabledSelf(send);
  };
  if (running(TransferFrame->SerialGroup, TransferFrame->SerialSend) ||
      running(TransferFrame->USBGroup, TransferFrame->USBSend)) {
    canClose = false;
    widgets::ShowMessage(this, QString::fromLatin1(kCloseRefused));
  }
}

void TMainForm::closeEvent(QCloseEvent *event) {
  // A close asked for while the close runs (from a message box it shows)
  // waits for that one.
  if (closing_) {
    event->ignore();
    return;
  }
  bool canClose = true;
  FormCloseQuery(this, canClose);
  if (!canClose) {
    event->ignore();
    return;
  }
  closing_ = true;
  closeApproved_ = true;
  // The close's saves reach the file in one replace. A refused write is
  // shown and the close goes on.
  formStorage_->BeginBatch();
  GuardedSave(this, [this] { formStorage_->SaveAtApprovedClose(); });
  FormClose(this);
  GuardedSave(this, [this] { formStorage_->CommitBatch(); });
  closing_ = false;
  event->accept();
}

void TMainForm::FormClose(QObject *) {
  if (capture_) RecordCapture1Click(this);
  widgets::Guarded(this, [this] { TransferFrame->Detach(); });
  GuardedSave(this, [this] { DevicesFrame->Done(); });
}

void TMainForm::Quit1Click(QObject *) { close(); }

void TMainForm::RecordCapture1Click(QObject *) {
  if (capture_) {
    const QString path = capture_->Path();
    const QString problem = capture_->Stop();
    capture_.reset();
    RecordCapture1->setText(QStringLiteral("Record capture..."));
    if (!problem.isEmpty()) {
      widgets::ShowMessage(this, problem + "\n\nWhat came before is in " + path,
                           widgets::MessageKind::Error);
    }
    return;
  }
  const QString last = QString::fromStdString(formStorage_->ReadString("Capture", ""));
  const QString path = ChooseCaptureFile(last.isEmpty() ? QStringLiteral("halvoric.pcapng") : last);
  if (path.isEmpty()) return;
  GuardedSave(this, [&] { formStorage_->WriteString("Capture", path.toStdString()); });
  QString why;
  capture_ = TCaptureSession::Start(path, *TransferFrame, *comPort_, &why);
  if (!capture_) {
    widgets::ShowMessage(this, why, widgets::MessageKind::Error);
    return;
  }
  RecordCapture1->setText(QStringLiteral("Stop capture"));
}

void TMainForm::About1Click(QObject *) {
  const QString webPage = QString::fromStdString(
      formStorage_->ReadString(TAboutFrm::kWebPageKey, TAboutFrm::kDefaultWebPage));
  // A fresh box every time, gone when it closes; no owner.
  TAboutFrm box(webPage);
  // Centred on the main window (still without an owner).
  box.move(frameGeometry().center() - QPoint(box.width() / 2, box.height() / 2));
  box.exec();
}

void TMainForm::TransferFrameSerialSendClick(QObject *sender) {
  widgets::Guarded(this, [this, sender] { TransferFrame->SerialSendClick(sender); });
}

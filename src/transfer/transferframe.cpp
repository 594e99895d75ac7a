#include "transfer/transferframe.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFocusEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QSplitter>
#include <QStyleOptionViewItem>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <span>
#include <utility>

#include "bridge/command.h"
#include "bridge/protocol.h"
#include "engine/devicesource.h"
#include "engine/dump.h"
#include "engine/line.h"
#include "engine/progress.h"
#include "serial/comport.h"
#include "settings/formstorage.h"
#include "settings/storedtext.h"
#include "transfer/testdatabutton.h"
#include "widgets/colors.h"
#include "widgets/dxfcheckbox.h"
#include "widgets/fixedfont.h"
#include "widgets/hexeditor.h"
#include "widgets/memo.h"
#include "widgets/messages.h"
#include "widgets/pagecontrol.h"
#include "widgets/receiveview.h"

namespace {

const char *const kFlowItems[] = {"(None)", "Hardware (RTS/CTS)", "Software (XOn/XOff)"};

// The statistics panel: always as high as its longest text (four lines), one
// line per statistic, each cut with "..." where the column is too narrow, so
// the views below never move between sends. text(), the tooltip and the
// accessible description hold the whole text.
class StatisticsLabel : public QLabel {
 public:
  static constexpr int kLines = 4;
  explicit StatisticsLabel(QWidget *parent) : QLabel(parent) {
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setFixedHeight(kLines * fontMetrics().lineSpacing() + 2 * margin() + 2);
    setContextMenuPolicy(Qt::ActionsContextMenu);
    auto *copy = new QAction(QStringLiteral("&Copy statistics"), this);
    connect(copy, &QAction::triggered, this,
            [this] { QApplication::clipboard()->setText(text()); });
    addAction(copy);
  }
  QSize minimumSizeHint() const override { return {0, height()}; }
  QSize sizeHint() const override { return minimumSizeHint(); }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    const QFontMetrics metrics = fontMetrics();
    int y = area.top() + metrics.ascent();
    for (const QString &line : text().split(QLatin1Char('\n'))) {
      painter.drawText(area.left(), y, metrics.elidedText(line, Qt::ElideRight, area.width()));
      y += metrics.lineSpacing();
    }
  }
};

template <class T>
T *Named(T *widget, const char *name) {
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

QWidget *Panel(QWidget *parent, const char *name) { return Named(new QWidget(parent), name); }

// The page's splitters: 3 pixels across, navy with a raised bevel. Painted
// here rather than through a style sheet, which would stop the window's font
// from reaching the controls inside them.
class NavySplitterHandle : public QSplitterHandle {
 public:
  using QSplitterHandle::QSplitterHandle;

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter painter(this);
    const QColor navy = widgets::clNavy;
    painter.fillRect(rect(), navy);
    painter.setPen(navy.lighter(250));
    painter.drawLine(rect().topLeft(), rect().topRight());
    painter.drawLine(rect().topLeft(), rect().bottomLeft());
    painter.setPen(navy.darker(200));
    painter.drawLine(rect().bottomLeft(), rect().bottomRight());
    painter.drawLine(rect().topRight(), rect().bottomRight());
  }
};

class NavySplitter : public QSplitter {
 public:
  NavySplitter(Qt::Orientation orientation, QWidget *parent) : QSplitter(orientation, parent) {
    setHandleWidth(3);
    setChildrenCollapsible(false);
  }
  // Two parts that share any change of the splitter's length equally
  // (QSplitter shares it by the parts' sizes).
  void SetSharesEqually(bool equally) { sharesEqually_ = equally; }

 protected:
  void resizeEvent(QResizeEvent *event) override {
    const QList<int> before = sizes();
    QSplitter::resizeEvent(event);
    if (!sharesEqually_ || before.size() != 2) return;
    const int old = before[0] + before[1];
    const QList<int> after = sizes();
    const int total = after[0] + after[1];
    if (old <= 0 || total == old) return;
    // The difference between the parts stays; parts equal to a pixel stay
    // so (an odd change would otherwise add up).
    const int difference = before[1] - before[0];
    const int first = std::abs(difference) <= 1 ? total / 2 : (total - difference) / 2;
    setSizes({first, total - first});
  }

 private:
  bool sharesEqually_ = false;

 protected:
  QSplitterHandle *createHandle() override { return new NavySplitterHandle(orientation(), this); }
};

// "Enable" of the original timers: from disabled it restarts the interval,
// on an enabled timer it changes nothing.
void SetTimerEnabled(QTimer *timer, bool enabled) {
  if (enabled) {
    if (!timer->isActive()) timer->start();
  } else {
    timer->stop();
  }
}

QByteArray Latin1(const std::string &bytes) {
  return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

std::string Bytes(const QByteArray &bytes) {
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

std::span<const uint8_t> AsBytes(const std::string &s) {
  return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

// Counts a send loop as running for as long as it is in scope.
class RunningSend {
 public:
  explicit RunningSend(int &count) : count_(count) { ++count_; }
  ~RunningSend() { --count_; }
  RunningSend(const RunningSend &) = delete;
  RunningSend &operator=(const RunningSend &) = delete;

 private:
  int &count_;
};

// A caption as shown: "&&" is one ampersand, a single "&" marks the next
// letter and is not shown.
QString WithoutMnemonic(const QString &caption) {
  QString shown;
  shown.reserve(caption.size());
  for (qsizetype i = 0; i < caption.size(); ++i) {
    if (caption[i] == QLatin1Char('&') && i + 1 < caption.size()) ++i;
    shown += caption[i];
  }
  return shown;
}

// A stored size beyond any screen is taken as the largest; the splitter's
// minimum sizes then apply.
constexpr int kLargestPanel = 1 << 16;

// The frame's left and right margins around Panel1, together.
constexpr int kFrameMargins = 18;

// A pending serial width: the halves are equal (none was stored).
constexpr int kEqualHalves = -2;

// Sets the height of the bottom widget of a vertical splitter; the top part
// takes the rest. Before the splitter is laid out, the request is kept and
// the bottom part (stretch 0) keeps it when the splitter grows.
void SetBottomHeight(QSplitter *splitter, int height) {
  height = std::clamp(height, 0, kLargestPanel);
  QList<int> sizes = splitter->sizes();
  int total = 0;
  for (int s : sizes) total += s;
  if (total <= 0) total = splitter->height();
  splitter->setSizes({std::max(0, total - height), height});
}

void SetLeftWidth(QSplitter *splitter, int width) {
  width = std::clamp(width, 0, kLargestPanel);
  QList<int> sizes = splitter->sizes();
  int total = 0;
  for (int s : sizes) total += s;
  if (total <= 0) total = splitter->width();
  splitter->setSizes({width, std::max(0, total - width)});
}

// The least height at which a text area can still be used: a row of text
// above its horizontal scroll bar.
int UsableHeight(const QAbstractScrollArea *area) {
  return area->fontMetrics().lineSpacing() + area->horizontalScrollBar()->sizeHint().height() +
         2 * area->frameWidth();
}

// The height a panel's grid needs: each row at its tallest item's minimum
// (an explicit minimum, else the item's own minimum size).
int RowsHeight(const QWidget *panel) {
  const auto *grid = qobject_cast<const QGridLayout *>(panel->layout());
  if (grid == nullptr) return 0;
  int height = grid->contentsMargins().top() + grid->contentsMargins().bottom();
  for (int row = 0; row < grid->rowCount(); ++row) {
    int tallest = 0;
    for (int column = 0; column < grid->columnCount(); ++column) {
      const QLayoutItem *item = grid->itemAtPosition(row, column);
      const QWidget *widget = item != nullptr ? item->widget() : nullptr;
      if (widget == nullptr) continue;
      const int minimum = widget->minimumHeight() > 0 ? widget->minimumHeight()
                                                      : widget->minimumSizeHint().height();
      tallest = std::max(tallest, minimum);
    }
    height += tallest + (row > 0 ? grid->verticalSpacing() : 0);
  }
  return height;
}

}  // namespace

TTransferFrame::TTransferFrame(QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("TransferFrame"));
  BuildControls();
  BuildSides();
  BuildAdditions();
  BuildFailureLog();
  BuildSerialLines();
  OnSerialSendClick = [this](QObject *sender) { SerialSendClick(sender); };
}

TTransferFrame::~TTransferFrame() {
  // The thread posts to this object: it must end first.
  HIDReadThread.reset();
  if (hookedPort_) hookedPort_->OnRxChar = nullptr;
}

// ---- Layout -----------------------------------------------------------------

struct TTransferFrame::SideDescription {
  // Object names of the side's controls, as the page has always named them.
  const char *group;
  const char *options;
  const char *body;
  const char *splitter;
  const char *receivePanel;
  const char *receiveLabel;
  const char *receivedClear;
  const char *received;
  const char *sendPanel;
  const char *sendLabel;
  const char *page;
  const char *asciiSheet;
  const char *memo;
  const char *hexSheet;
  const char *hexEditor;
  const char *send;
  const char *sendingClear;
  const char *autoCheck;
  const char *loop;
  const char *prefix;  // of the added controls' names: "Serial" or "USB"
  // Captions.
  const char *caption;
  const char *receiveCaption;
  const char *sendCaption;
  const char *sendButtonCaption;
  const char *autoCheckCaption;
  const char *loopCaption;
  // The side as screen readers hear it ("Serial port: send"), and the name
  // of its statistics.
  const char *spoken;
  const char *statisticsName;
  // The Send button's height and the hex editor's font, in pixels (the two
  // sides alike).
  int sendHeight;
  int hexFontPixels;
};

const TTransferFrame::SideDescription TTransferFrame::kSerialDescription{
    .group = "SerialGroup",
    .options = "Panel4",
    .body = "Panel2",
    .splitter = "Splitter2",
    .receivePanel = "Panel3",
    .receiveLabel = "Label1",
    .receivedClear = "SerialReceivedClear",
    .received = "SerialReceived",
    .sendPanel = "SerialPanelSend",
    .sendLabel = "Label3",
    .page = "SerialPage",
    .asciiSheet = "SerialASCIISheet",
    .memo = "SerialMemo",
    .hexSheet = "SerialHexSheet",
    .hexEditor = "SerialHexEditor",
    .send = "SerialSend",
    .sendingClear = "SerialSendingClear",
    .autoCheck = "SerialAutoCheck",
    .loop = "SerialLoop",
    .prefix = "Serial",
    .caption = "Serial Port",
    .receiveCaption = "&Receiving:",
    .sendCaption = "Sendin&g:",
    .sendButtonCaption = "&Send",
    .autoCheckCaption = "Automatic received (USB) to sent (Serial) comparison",
    .loopCaption = "Loop: Send Serial, Receive USB",
    .spoken = "Serial port",
    .statisticsName = "Serial port to USB test statistics",
    .sendHeight = 25,
    .hexFontPixels = 13,
};

const TTransferFrame::SideDescription TTransferFrame::kUsbDescription{
    .group = "USBGroup",
    .options = "Panel5",
    .body = "Panel6",
    .splitter = "Splitter3",
    .receivePanel = "Panel7",
    .receiveLabel = "Label6",
    .receivedClear = "USBReceivedClear",
    .received = "USBReceived",
    .sendPanel = "USBPanelSend",
    .sendLabel = "Label2",
    .page = "USBPage",
    .asciiSheet = "USBASCIISheet",
    .memo = "USBMemo",
    .hexSheet = "USBHexSheet",
    .hexEditor = "USBHexEditor",
    .send = "USBSend",
    .sendingClear = "USBSendingClear",
    .autoCheck = "USBAutoCheck",
    .loop = "USBLoop",
    .prefix = "USB",
    .caption = "USB",
    .receiveCaption = "Recei&ving:",
    .sendCaption = "Send&ing:",
    .sendButtonCaption = "Se&nd",
    .autoCheckCaption = "Automatic received (Serial) to sent (USB) comparison",
    .loopCaption = "Loop: Send USB, Receive Serial",
    .spoken = "USB",
    .statisticsName = "USB to serial port test statistics",
    .sendHeight = 25,
    .hexFontPixels = 13,
};

void TTransferFrame::BuildControls() {
  auto *frameLayout = new QVBoxLayout(this);
  // Panel1 at (8, 8), 678 x 479 in the 696 x 499 page.
  frameLayout->setContentsMargins(8, 8, kFrameMargins - 8, 12);
  Panel1 = Panel(this, "Panel1");
  frameLayout->addWidget(Panel1);
  auto *panel1Layout = new QHBoxLayout(Panel1);
  panel1Layout->setContentsMargins(0, 0, 0, 0);

  auto *halves = Named(new NavySplitter(Qt::Horizontal, Panel1), "Splitter1");
  halves->SetSharesEqually(true);
  Splitter1 = halves;
  panel1Layout->addWidget(Splitter1);

  serialControls_ = BuildSide(kSerialDescription);
  usbControls_ = BuildSide(kUsbDescription);

  Splitter1->addWidget(SerialGroup);
  Splitter1->addWidget(USBGroup);
  // The halves share extra width equally.
  Splitter1->setStretchFactor(0, 1);
  Splitter1->setStretchFactor(1, 1);
  Splitter1->setSizes({297, 297});

  // No view or send editor can be squeezed below a row: the panels'
  // minimums (50 and 100) grow to what their rows need.
  for (QAbstractScrollArea *area : std::initializer_list<QAbstractScrollArea *>{
           SerialReceived, USBReceived, SerialMemo, USBMemo, SerialHexEditor, USBHexEditor})
    area->setMinimumHeight(UsableHeight(area));
  for (QWidget *panel : {Panel3, Panel7, SerialPanelSend, USBPanelSend})
    panel->setMinimumHeight(std::max(panel->minimumHeight(), RowsHeight(panel)));

  BuildSerialOptions();
  BuildUsbOptions();

  // At a narrow side the option captions and the flow list's text are cut
  // off: each tells its whole caption as its hint, and the flow list's popup
  // is as wide as its widest item.
  for (TdxfCheckBox *box : {SerialAutoCheck, SerialLoop, USBFlow, USBAutoCheck, USBLoop})
    box->setToolTip(WithoutMnemonic(box->text()));
  UpdateSerialFlowHint();
  FitSerialFlowPopup();

  BuildKeyboardAndNames();
  BuildTimersAndEvents();

  setMinimumSize(2 * 223 + 3 + 16 + 8, 2 * 100 + 63 + 60);
  resize(640, 480);
}

// One side: its group, the body with the receive part above the send part,
// and the (still empty) option panel at the bottom.
TTransferFrame::SideControls TTransferFrame::BuildSide(const SideDescription &d) {
  SideControls s;
  s.group = Named(new QGroupBox(QString::fromLatin1(d.caption), Splitter1), d.group);
  s.group->setMinimumWidth(223);
  auto *groupLayout = new QVBoxLayout(s.group);
  groupLayout->setContentsMargins(4, 4, 4, 4);

  s.body = Panel(s.group, d.body);
  groupLayout->addWidget(s.body, 1);
  s.options = Panel(s.group, d.options);
  s.options->setFixedHeight(63);
  groupLayout->addWidget(s.options, 0);

  auto *bodyLayout = new QVBoxLayout(s.body);
  bodyLayout->setContentsMargins(0, 0, 0, 0);
  s.splitter = Named(new NavySplitter(Qt::Vertical, s.body), d.splitter);
  bodyLayout->addWidget(s.splitter);

  // The receive part: caption, Clear and the view.
  s.receivePanel = Panel(s.splitter, d.receivePanel);
  s.receivePanel->setMinimumHeight(50);
  auto *receiveLayout = new QGridLayout(s.receivePanel);
  receiveLayout->setContentsMargins(0, 0, 0, 0);
  s.receiveLabel =
      Named(new QLabel(QString::fromLatin1(d.receiveCaption), s.receivePanel), d.receiveLabel);
  s.receivedClear =
      Named(new QPushButton(QStringLiteral("Clear"), s.receivePanel), d.receivedClear);
  s.received = Named(new TReceiveView(s.receivePanel), d.received);
  s.receiveLabel->setBuddy(s.received);
  receiveLayout->addWidget(s.receiveLabel, 0, 0, Qt::AlignLeft | Qt::AlignBottom);
  receiveLayout->addWidget(s.receivedClear, 0, 1, Qt::AlignRight);
  receiveLayout->addWidget(s.received, 1, 0, 1, 2);
  receiveLayout->setRowStretch(1, 1);

  // The send part: caption, Clear, the ASCII and Hexa sheets and Send.
  s.sendPanel = Panel(s.splitter, d.sendPanel);
  s.sendPanel->setMinimumHeight(100);
  auto *sendLayout = new QGridLayout(s.sendPanel);
  sendLayout->setContentsMargins(0, 0, 0, 0);
  s.sendLabel = Named(new QLabel(QString::fromLatin1(d.sendCaption), s.sendPanel), d.sendLabel);
  s.sendingClear = Named(new QPushButton(QStringLiteral("Clear"), s.sendPanel), d.sendingClear);
  s.page = Named(new widgets::PageControl(s.sendPanel), d.page);
  s.sendLabel->setBuddy(s.page);
  s.asciiSheet = Panel(nullptr, d.asciiSheet);
  s.memo = Named(new TMemo(s.asciiSheet), d.memo);
  auto *asciiLayout = new QVBoxLayout(s.asciiSheet);
  asciiLayout->setContentsMargins(0, 0, 0, 0);
  asciiLayout->addWidget(s.memo);
  s.hexSheet = Panel(nullptr, d.hexSheet);
  s.hexEditor = Named(new THexEditor(s.hexSheet), d.hexEditor);
  auto *hexLayout = new QVBoxLayout(s.hexSheet);
  hexLayout->setContentsMargins(0, 0, 0, 0);
  hexLayout->addWidget(s.hexEditor);
  s.page->addTab(s.asciiSheet, QStringLiteral("ASCII"));
  s.page->addTab(s.hexSheet, QStringLiteral("Hexa"));
  s.page->setCurrentIndex(0);
  s.send = Named(new QPushButton(QString::fromLatin1(d.sendButtonCaption), s.sendPanel), d.send);
  s.send->setAutoDefault(false);
  s.receivedClear->setAutoDefault(false);
  s.sendingClear->setAutoDefault(false);
  sendLayout->addWidget(s.sendLabel, 0, 0, Qt::AlignLeft | Qt::AlignBottom);
  sendLayout->addWidget(s.sendingClear, 0, 1, Qt::AlignRight);
  sendLayout->addWidget(s.page, 1, 0, 1, 2);
  sendLayout->addWidget(s.send, 2, 0, Qt::AlignLeft | Qt::AlignBottom);
  sendLayout->setRowStretch(1, 1);

  s.splitter->addWidget(s.receivePanel);
  s.splitter->addWidget(s.sendPanel);
  s.splitter->setStretchFactor(0, 1);
  s.splitter->setStretchFactor(1, 0);
  s.splitter->setSizes({200, 200});

  s.send->setFixedSize(75, d.sendHeight);
  s.hexEditor->setFont(widgets::FixedFont(d.hexFontPixels));
  return s;
}

// Serial options: the PC's flow control and the two boxes.
void TTransferFrame::BuildSerialOptions() {
  const SideDescription &d = kSerialDescription;
  auto *layout = new QGridLayout(Panel4);
  layout->setContentsMargins(2, 2, 2, 2);
  layout->setVerticalSpacing(1);
  Label4 = Named(new QLabel(QStringLiteral("PC Flo&w Control: "), Panel4), "Label4");
  SerialFlow = Named(new QComboBox(Panel4), "SerialFlow");
  SerialFlow->setEditable(false);
  for (const char *item : kFlowItems) SerialFlow->addItem(QString::fromLatin1(item));
  Label4->setBuddy(SerialFlow);
  serialControls_.autoCheck =
      Named(new TdxfCheckBox(QString::fromLatin1(d.autoCheckCaption), Panel4), d.autoCheck);
  SerialAutoCheck->setChecked(true);
  serialControls_.loop =
      Named(new TdxfCheckBox(QString::fromLatin1(d.loopCaption), Panel4), d.loop);
  layout->addWidget(Label4, 0, 0);
  layout->addWidget(SerialFlow, 0, 1);
  layout->addWidget(SerialAutoCheck, 1, 0, 1, 2);
  layout->addWidget(SerialLoop, 2, 0, 1, 2);
  layout->setColumnStretch(1, 1);
}

// USB options: the bridge's flow control and the two boxes.
void TTransferFrame::BuildUsbOptions() {
  const SideDescription &d = kUsbDescription;
  auto *layout = new QVBoxLayout(Panel5);
  layout->setContentsMargins(2, 2, 2, 2);
  layout->setSpacing(1);
  USBFlow = Named(new TdxfCheckBox(QStringLiteral("Hardware Flow Control done by bridge"), Panel5),
                  "USBFlow");
  usbControls_.autoCheck =
      Named(new TdxfCheckBox(QString::fromLatin1(d.autoCheckCaption), Panel5), d.autoCheck);
  USBAutoCheck->setChecked(true);
  usbControls_.loop = Named(new TdxfCheckBox(QString::fromLatin1(d.loopCaption), Panel5), d.loop);
  layout->addWidget(USBFlow);
  layout->addWidget(USBAutoCheck);
  layout->addWidget(USBLoop);
}

void TTransferFrame::BuildKeyboardAndNames() {
  // Keyboard: Tab leaves a receive view (the views take typed text but no
  // tabs), and the focus goes through one side, its options included, before
  // the other.
  SerialReceived->setTabChangesFocus(true);
  USBReceived->setTabChangesFocus(true);
  // (A page control moves with its tab bar and its pages' editors.)
  QWidget *const chain[] = {SerialReceivedClear,
                            SerialReceived,
                            SerialSendingClear,
                            SerialPage,
                            SerialSend,
                            SerialFlow,
                            SerialAutoCheck,
                            SerialLoop,
                            USBReceivedClear,
                            USBReceived,
                            USBSendingClear,
                            USBPage,
                            USBSend,
                            USBFlow,
                            USBAutoCheck,
                            USBLoop};
  for (size_t i = 0; i + 1 < std::size(chain); ++i) QWidget::setTabOrder(chain[i], chain[i + 1]);

  // Names a screen reader can tell apart: the side, then what the control
  // holds or does.
  const std::pair<const SideDescription *, SideControls *> sides[] = {
      {&kSerialDescription, &serialControls_}, {&kUsbDescription, &usbControls_}};
  for (const auto &[d, s] : sides) {
    const QString side = QString::fromLatin1(d->spoken) + QStringLiteral(": ");
    s->received->setAccessibleName(side + QStringLiteral("received data"));
    s->memo->setAccessibleName(side + QStringLiteral("text to send"));
    s->hexEditor->setAccessibleName(side + QStringLiteral("bytes to send"));
    s->page->setAccessibleName(side + QStringLiteral("data to send"));
    s->send->setAccessibleName(side + QStringLiteral("send"));
    s->receivedClear->setAccessibleName(side + QStringLiteral("clear received data"));
    s->sendingClear->setAccessibleName(side + QStringLiteral("clear data to send"));
  }
}

void TTransferFrame::BuildTimersAndEvents() {
  // Timers, all disabled at start.
  TimerLoop = Named(new QTimer(this), "TimerLoop");
  TimerLoop->setInterval(3000);
  USBTimeOut = Named(new QTimer(this), "USBTimeOut");
  USBTimeOut->setInterval(40);
  SerialTimeOut = Named(new QTimer(this), "SerialTimeOut");
  SerialTimeOut->setInterval(40);

  // Events.
  connect(TimerLoop, &QTimer::timeout, this, [this] { TimerLoopTimer(TimerLoop); });
  connect(USBTimeOut, &QTimer::timeout, this, [this] { USBTimeOutTimer(USBTimeOut); });
  connect(SerialTimeOut, &QTimer::timeout, this, [this] { SerialTimeOutTimer(SerialTimeOut); });
  connect(SerialSend, &QPushButton::clicked, this, [this] {
    if (OnSerialSendClick) OnSerialSendClick(SerialSend);
  });
  connect(USBSend, &QPushButton::clicked, this, [this] { USBSendClick(USBSend); });
  connect(SerialReceivedClear, &QPushButton::clicked, this,
          [this] { SerialReceivedClearClick(SerialReceivedClear); });
  connect(USBReceivedClear, &QPushButton::clicked, this,
          [this] { USBReceivedClearClick(USBReceivedClear); });
  connect(SerialSendingClear, &QPushButton::clicked, this,
          [this] { SerialSendingClearClick(SerialSendingClear); });
  connect(USBSendingClear, &QPushButton::clicked, this,
          [this] { USBSendingClearClick(USBSendingClear); });
  connect(SerialFlow, &QComboBox::activated, this, [this](int) { SerialFlowChange(SerialFlow); });
  connect(SerialFlow, &QComboBox::currentIndexChanged, this, [this] { UpdateSerialFlowHint(); });
  SerialLoop->OnClick = [this](QObject *sender) { LoopClick(sender); };
  USBLoop->OnClick = [this](QObject *sender) { LoopClick(sender); };
  USBFlow->OnClick = [this](QObject *sender) { USBFlowClick(sender); };
  SerialMemo->OnEnter = [this] { SerialPageEnter(SerialMemo); };
  SerialHexEditor->OnEnter = [this] { SerialPageEnter(SerialHexEditor); };
  USBMemo->OnEnter = [this] { USBPageEnter(USBMemo); };
  ProgressTimer = Named(new QTimer(this), "ProgressTimer");
  ProgressTimer->setInterval(100);
  connect(ProgressTimer, &QTimer::timeout, this, [this] {
    ShowProgress(serialSide_);
    ShowProgress(usbSide_);
  });
  SerialSend->installEventFilter(this);
  Splitter1->installEventFilter(this);
  Splitter2->installEventFilter(this);
  Splitter3->installEventFilter(this);
}

void TTransferFrame::UpdateSerialFlowHint() {
  SerialFlow->setToolTip(WithoutMnemonic(Label4->text()) + SerialFlow->currentText());
}

void TTransferFrame::FitSerialFlowPopup() {
  // Each item's text in the popup's font, with the margins its delegate adds
  // around a text of that width (the delegate sizes an item by the rectangle
  // it is given, not by its text).
  QAbstractItemView *view = SerialFlow->view();
  const QFontMetrics metrics = view->fontMetrics();
  QStyleOptionViewItem option;
  option.initFrom(view);
  option.font = view->font();
  int widest = 0;
  for (int i = 0; i < SerialFlow->count(); ++i) {
    const QModelIndex index =
        SerialFlow->model()->index(i, SerialFlow->modelColumn(), SerialFlow->rootModelIndex());
    const int text = metrics.horizontalAdvance(SerialFlow->itemText(i));
    option.rect = QRect(0, 0, text, metrics.height());
    int item = text;
    if (QAbstractItemDelegate *delegate = view->itemDelegateForIndex(index))
      item = std::max(item, delegate->sizeHint(option, index).width());
    widest = std::max(widest, item);
  }
  view->setMinimumWidth(widest + 2 * view->frameWidth());
}

void TTransferFrame::changeEvent(QEvent *event) {
  QWidget::changeEvent(event);
  // The list's own font has changed by now (children first).
  if (SerialFlow != nullptr &&
      (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange))
    FitSerialFlowPopup();
}

// ---- Attach and Detach -------------------------------------------------------

void TTransferFrame::StartReadThread(bool logEnabled) {
  const HidDevicePtr device = FHidDevice;
  transfer::ReportSource source = transfer::DeviceReportSource(device);
  // Qt owns a posted event from here on (and drops it with this object).
  auto onReport = [this](std::vector<uint8_t> report) {
    QCoreApplication::postEvent(this, new THidDataEvent(std::move(report)));
  };
  auto onProblem = [this](const std::string &message) {
    QMetaObject::invokeMethod(
        this,
        [this, text = QString::fromStdString(message)] {
          widgets::ShowMessage(this, text, widgets::MessageKind::Error);
        },
        Qt::QueuedConnection);
  };
  HIDReadThread = std::make_unique<THIDReadThread>(std::move(source), std::move(onReport),
                                                   logEnabled, std::move(onProblem));
  HIDReadThread->Start();
}

void TTransferFrame::Attach(TFormStorage &formStorage, HidDevicePtr hidDevice, TComPort &comPort) {
  if (FAttached) return;
  FFormStorage = &formStorage;
  // The file is read once; from then on memory holds what the page put
  // there at each detach, so edits survive every re-attach.
  if (storageRead_ != FFormStorage) {
    FFormStorage->ReadStoredValues();
    storageRead_ = FFormStorage;
  }

  FHidDevice = std::move(hidDevice);
  FComPort = &comPort;
  portEndpoint_.SetPort(FComPort);
  deviceEndpoint_.SetDevice(FHidDevice);
  FComPort->OnRxChar = [this](TComPort *sender, int count) { ComPortRxChar(sender, count); };
  hookedPort_ = FComPort;
  // From here on Detach has something to undo: the receive hook, and the
  // read thread below. A restore that fails further down leaves the page
  // attached as far as it got.
  FAttached = true;

  if (FHidDevice) {
    StartReadThread(FFormStorage->ReadIntegerSetting("Log", 0) == 1);
  }

  EnableControl(FHidDevice != nullptr, USBGroup);
  EnableControl(FComPort->Connected(), SerialGroup);

  RestoreSettings();

  SerialFlowChange(this);
  lineWatcher_.Watch(FComPort);
}

void TTransferFrame::RestoreSettings() {
  using settings::VarToBool;
  using settings::VarToInt;
  using settings::VarToStr;
  TFormStorage &s = *FFormStorage;

  const auto pendingUnlessShown = [](const QSplitter *splitter, int value) {
    return splitter->isVisible() ? -1 : value;
  };
  // At a first start the two halves start equal; a width of the user's own
  // (stored, or put at a detach) is kept.
  if (s.Given("PanelSerialWidth")) {
    const int serialWidth = VarToInt(s.GetSetting("PanelSerialWidth"));
    SetLeftWidth(Splitter1, serialWidth);
    pendingSerialWidth_ = pendingUnlessShown(Splitter1, serialWidth);
  } else {
    const QList<int> sizes = Splitter1->sizes();
    const int total = sizes.value(0) + sizes.value(1);
    Splitter1->setSizes({total / 2, total - total / 2});
    pendingSerialWidth_ = Splitter1->isVisible() ? -1 : kEqualHalves;
  }
  // The two height keys are crossed: each names the other side's panel.
  const int serialSendHeight = VarToInt(s.GetSetting("PanelUSBSendHeight"));
  SetBottomHeight(Splitter2, serialSendHeight);
  pendingSerialSendHeight_ = pendingUnlessShown(Splitter2, serialSendHeight);
  const int usbSendHeight = VarToInt(s.GetSetting("PanelSerialSendHeight"));
  SetBottomHeight(Splitter3, usbSendHeight);
  pendingUSBSendHeight_ = pendingUnlessShown(Splitter3, usbSendHeight);
  USBLoop->SetChecked(VarToBool(s.GetSetting("USBLoop")));
  USBAutoCheck->SetChecked(VarToBool(s.GetSetting("USBAutoCheck")));
  SerialLoop->SetChecked(VarToBool(s.GetSetting("SerialLoop")));
  SerialAutoCheck->SetChecked(VarToBool(s.GetSetting("SerialAutoCheck")));

  const QString flow = QString::fromLatin1(Latin1(VarToStr(s.GetSetting("SerialFlow"))));
  int flowIndex = 0;
  for (int i = 0; i < SerialFlow->count(); ++i) {
    if (SerialFlow->itemText(i).compare(flow, Qt::CaseInsensitive) == 0) {
      flowIndex = i;
      break;
    }
  }
  SerialFlow->setCurrentIndex(flowIndex);

  USBFlow->SetChecked(VarToBool(s.GetSetting("USBFlow")));
  USBPage->SetActivePageIndex(VarToInt(s.GetSetting("USBPageIndex")));
  SerialPage->SetActivePageIndex(VarToInt(s.GetSetting("SerialPageIndex")));
  SerialMemo->SetBytes(Latin1(VarToStr(s.GetSetting("SerialMemo"))));
  SerialHexEditor->SetData(Latin1(VarToStr(s.GetSetting("SerialHexEditor"))));
  USBMemo->SetBytes(Latin1(VarToStr(s.GetSetting("USBMemo"))));
  USBHexEditor->SetData(Latin1(VarToStr(s.GetSetting("USBHexEditor"))));
  // A stored interval outside the box's range takes the nearest it allows.
  SerialLoopInterval->setValue(VarToInt(s.GetSetting("SerialLoopInterval")) / 1000.0);
  SerialLoopContinue->SetChecked(VarToBool(s.GetSetting("SerialLoopContinue")));
  USBLoopInterval->setValue(VarToInt(s.GetSetting("USBLoopInterval")) / 1000.0);
  USBLoopContinue->SetChecked(VarToBool(s.GetSetting("USBLoopContinue")));
}

void TTransferFrame::Detach() {
  if (!FAttached) return;
  if (FComPort) FComPort->OnRxChar = nullptr;
  hookedPort_.clear();
  // Stopping joins the thread; reports it posted before are still queued
  // and reach WMHidData after this returns.
  HIDReadThread.reset();
  SaveSettings();
  // The line watcher keeps following the port (it changes no control here).
  FAttached = false;
}

void TTransferFrame::SaveSettings() {
  TFormStorage &s = *FFormStorage;
  const auto sizeOf = [](int pending, int actual) { return pending >= 0 ? pending : actual; };
  // Halves made equal but never shown: half of what the frame gives them.
  const int equalWidth = (width() - kFrameMargins - Splitter1->handleWidth()) / 2;
  s.PutSetting("PanelSerialWidth", pendingSerialWidth_ == kEqualHalves
                                       ? std::max(SerialGroup->minimumWidth(), equalWidth)
                                       : sizeOf(pendingSerialWidth_, SerialGroup->width()));
  s.PutSetting("PanelUSBSendHeight", sizeOf(pendingSerialSendHeight_, SerialPanelSend->height()));
  s.PutSetting("PanelSerialSendHeight", sizeOf(pendingUSBSendHeight_, USBPanelSend->height()));
  s.PutSetting("USBLoop", USBLoop->Checked());
  s.PutSetting("USBAutoCheck", USBAutoCheck->Checked());
  s.PutSetting("SerialLoop", SerialLoop->Checked());
  s.PutSetting("SerialAutoCheck", SerialAutoCheck->Checked());
  s.PutSetting("USBPageIndex", USBPage->ActivePageIndex());
  s.PutSetting("SerialPageIndex", SerialPage->ActivePageIndex());
  s.PutSetting("SerialMemo", Bytes(SerialMemo->Bytes()));
  s.PutSetting("SerialHexEditor", Bytes(SerialHexEditor->Data()));
  s.PutSetting("USBMemo", Bytes(USBMemo->Bytes()));
  s.PutSetting("USBHexEditor", Bytes(USBHexEditor->Data()));
  const int flow = SerialFlow->currentIndex();
  s.PutSetting("SerialFlow",
               flow < 0 ? std::string() : Bytes(SerialFlow->itemText(flow).toLatin1()));
  s.PutSetting("USBFlow", USBFlow->Checked());
  s.PutSetting("SerialLoopInterval", int32_t(std::lround(SerialLoopInterval->value() * 1000)));
  s.PutSetting("SerialLoopContinue", SerialLoopContinue->Checked());
  s.PutSetting("USBLoopInterval", int32_t(std::lround(USBLoopInterval->value() * 1000)));
  s.PutSetting("USBLoopContinue", USBLoopContinue->Checked());
}

bool TTransferFrame::IsEnabledSelf(const QWidget *control) {
  return !control->testAttribute(Qt::WA_ForceDisabled);
}

void TTransferFrame::EnableControl(bool enabled, QWidget *control) {
  if (!control) return;
  control->setEnabled(enabled);
  const QObjectList children = control->children();
  for (QObject *child : children) {
    auto *widget = qobject_cast<QWidget *>(child);
    if (widget && !widget->isWindow()) EnableControl(enabled, widget);
  }
}

// ---- Clear buttons and the default button --------------------------------------

// Each view shows the verdicts of the other side's sends: its Clear button
// resets that direction's statistics too.
void TTransferFrame::SerialReceivedClearClick(QObject *) {
  SerialReceived->Clear();
  usbSide_.stats.Reset();
  UpdateLoop();
}

void TTransferFrame::USBReceivedClearClick(QObject *) {
  USBReceived->Clear();
  serialSide_.stats.Reset();
  UpdateLoop();
}

void TTransferFrame::SerialSendingClearClick(QObject *) {
  if (SerialPage->ActivePageIndex() != 0) {
    SerialHexEditor->SetData(QByteArray());
  } else {
    SerialMemo->SetBytes(QByteArray());
  }
}

void TTransferFrame::USBSendingClearClick(QObject *) {
  if (USBPage->ActivePageIndex() != 0) {
    USBHexEditor->SetData(QByteArray());
  } else {
    USBMemo->SetBytes(QByteArray());
  }
}

void TTransferFrame::SerialPageEnter(QObject *) {
  USBSend->setDefault(false);
  SerialSend->setDefault(true);
}

void TTransferFrame::USBPageEnter(QObject *) {
  USBSend->setDefault(true);
  SerialSend->setDefault(false);
}

void TTransferFrame::ApplyPendingSerialWidth() {
  if (pendingSerialWidth_ == kEqualHalves) {
    const QList<int> sizes = Splitter1->sizes();
    const int total = sizes.value(0) + sizes.value(1);
    Splitter1->setSizes({total / 2, total - total / 2});
  } else if (pendingSerialWidth_ >= 0) {
    SetLeftWidth(Splitter1, pendingSerialWidth_);
  }
}

bool TTransferFrame::eventFilter(QObject *watched, QEvent *event) {
  if (watched == SerialSend && event->type() == QEvent::FocusIn) USBPageEnter(SerialSend);
  // Shown, a splitter has laid out what was restored into it: from now on
  // its widgets tell their real sizes.
  if (event->type() == QEvent::Show) {
    // The first layout shared the splitter's growth between the halves:
    // the restored width (or equal halves) is set again at the real size,
    // and once more after the events of the window's own first show (its
    // restored placement) have run.
    if (watched == Splitter1 && pendingSerialWidth_ != -1) {
      ApplyPendingSerialWidth();
      QTimer::singleShot(0, this, [this] {
        ApplyPendingSerialWidth();
        pendingSerialWidth_ = -1;
      });
    }
    if (watched == Splitter2) pendingSerialSendHeight_ = -1;
    if (watched == Splitter3) pendingUSBSendHeight_ = -1;
  }
  return QWidget::eventFilter(watched, event);
}

void TTransferFrame::keyPressEvent(QKeyEvent *event) {
  // Enter that no control took: a focused button presses itself, otherwise
  // the default Send button is pressed.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    QWidget *focus = QApplication::focusWidget();
    auto *focusedButton = qobject_cast<QPushButton *>(focus);
    QPushButton *target = nullptr;
    if (focusedButton && isAncestorOf(focusedButton)) {
      target = focusedButton;
    } else if (SerialSend->isDefault()) {
      target = SerialSend;
    } else if (USBSend->isDefault()) {
      target = USBSend;
    }
    if (target && target->isEnabled() && target->isVisible()) {
      target->click();
      event->accept();
      return;
    }
  }
  QWidget::keyPressEvent(event);
}

// ---- Coloured lines ------------------------------------------------------------

void TTransferFrame::AddColoredLine(TReceiveView *view, const QColor &color,
                                    const QByteArray &text) {
  view->SetTextColor(color);
  view->AddLine(text);
  view->SetTextColor(widgets::clWindowText);
}

// ---- The tests of both sides ---------------------------------------------------

void TTransferFrame::BuildSides() {
  serialTicks_ = std::make_unique<transfer::TimerTickSource>(*SerialTimeOut);
  usbTicks_ = std::make_unique<transfer::TimerTickSource>(*USBTimeOut);
  serialSide_ = Side{
      .engine = &serialEngine_,
      .own = &serialControls_,
      .send = SerialSend,
      .autoCheck = SerialAutoCheck,
      .loop = SerialLoop,
      .view = USBReceived,
      .timeOut = SerialTimeOut,
      .timeOutCount = &FSerialTimeOutCount,
      .sendData = &FSerialSendData,
      .rxData = &FUSBRxData,
      .mismatchLine = "ERROR: Received buffer different from sent one. Reception stopped !",
      .direction = "Serial to USB",
      .sendsRunning = &serialSendsRunning_,
  };
  usbSide_ = Side{
      .engine = &usbEngine_,
      .own = &usbControls_,
      .send = USBSend,
      .autoCheck = USBAutoCheck,
      .loop = USBLoop,
      .view = SerialReceived,
      .timeOut = USBTimeOut,
      .timeOutCount = &FUSBTimeOutCount,
      .sendData = &FUSBSendData,
      .rxData = &FSerialRxData,
      .mismatchLine = "ERROR: Received buffer different from sent one. Reception Stopped",
      .direction = "USB to serial",
      .sendsRunning = &usbSendsRunning_,
  };
  for (Side *side : {&serialSide_, &usbSide_}) {
    transfer::TransferEngine *engine = side->engine;
    engine->SetSerialEndpoint(&portEndpoint_);
    engine->SetHidEndpoint(&deviceEndpoint_);
    engine->SetTickSource(side == &serialSide_ ? serialTicks_.get() : usbTicks_.get());
    connect(engine, &transfer::TransferEngine::Started, this, [this, side] { ShowStarted(*side); });
    connect(engine, &transfer::TransferEngine::DataReceived, this,
            [this, side](std::span<const uint8_t> bytes) { ShowData(*side, bytes); });
    connect(engine, &transfer::TransferEngine::OverflowNoticed, this, [this, side] {
      AddColoredLine(side->view, widgets::clRed, QByteArray("Buffer Overflow !"));
      Log(transfer::LogKind::Overflow, side->direction, "Buffer Overflow !");
    });
    connect(engine, &transfer::TransferEngine::Finished, this,
            [this, side](const transfer::TransferResult &result) { ShowFinished(*side, result); });
  }
}

transfer::TimeOutSettings TTransferFrame::TimeOutFor() const {
  // The common speed: the devices page gives the bridge the port's speed.
  return transfer::TransferTimeOut(FComPort ? serial::BaudRateValue(FComPort->BaudRate()) : 0);
}

void TTransferFrame::SendClick(Side &side) {
  widgets::Guarded(this, [this, &side] {
    if (!IsEnabledSelf(side.send)) return;
    const SideControls &own = *side.own;
    if (own.page->ActivePage() == own.hexSheet) {
      *side.sendData = Bytes(own.hexEditor->Data());
    } else {
      *side.sendData = Bytes(own.memo->Bytes());
    }
    if (side.sendData->empty()) return;
    transfer::TransferEngine &engine = *side.engine;
    engine.SetCompare(side.autoCheck->Checked());
    engine.SetTimeOut(TimeOutFor());
    // The page's part of the start (received bytes emptied, Send disabled,
    // the view cleared) runs when the engine tells it has started.
    engine.Start(*side.sendData);

    // Pending events run after every piece or report, so receptions, ticks
    // and verdicts are handled during a long send. Whatever they did is
    // checked again before the next write: a send started meanwhile (from
    // the keyboard, without comparison) owns the engine now, and reports
    // go only to the device of an attachment that still holds it.
    const QPointer<TTransferFrame> self(this);
    const RunningSend running(*side.sendsRunning);
    const uint64_t generation = engine.Generation();
    const bool attached = FAttached;
    const HidDevicePtr device = deviceEndpoint_.Device();
    const bool serialSide = &side == &serialSide_;
    while (true) {
      engine.SetCompare(side.autoCheck->Checked());
      if (!engine.SendStep()) {
        ShowProgress(side);
        return;
      }
      // Reports written after this send's verdict count as sent.
      if (!engine.Awaiting() && side.judgedGeneration == generation) {
        side.stats.WrittenAfterVerdict(engine.Progress().bytesSent);
        ShowStatistics(side);
      }
      if (serialSide) {
        const std::span<const uint8_t> piece = engine.LastPiece();
        FSerialChunk.assign(reinterpret_cast<const char *>(piece.data()), piece.size());
      }
      QCoreApplication::processEvents();
      if (!self || engine.Generation() != generation) return;
      if (!serialSide && ((attached && !FAttached) || deviceEndpoint_.Device() != device)) return;
    }
  });
}

void TTransferFrame::ShowStarted(Side &side) {
  *side.timeOutCount = side.engine->TicksLeft();
  if (side.autoCheck->Checked()) side.send->setEnabled(false);
  side.view->Clear();
  side.view->SendStarted();
  ShowProgress(side);
}

bool TTransferFrame::StopSend(Side &side, const char *line) {
  stopLine_ = line;
  const bool ran = side.engine->Stop();
  stopLine_ = kStoppedLine;
  ShowProgress(side);
  return ran;
}

bool TTransferFrame::StopSerialSend() { return StopSend(serialSide_, kUserStoppedLine); }
bool TTransferFrame::StopUSBSend() { return StopSend(usbSide_, kUserStoppedLine); }

void TTransferFrame::ShowProgress(Side &side) {
  const transfer::TransferEngine &engine = *side.engine;
  const bool running = engine.Awaiting() || engine.Sending();
  SideControls &own = *side.own;
  if (running) {
    const transfer::TimeOutSettings line = TimeOutFor();
    const transfer::ProgressSnapshot snapshot =
        transfer::SnapshotOf(engine.Progress(), engine.Awaiting(), transfer::Clock::now(),
                             std::min(line.pcBaud, line.bridgeBaud));
    const QString text = QString::fromStdString(transfer::ProgressText(snapshot));
    own.progressBar->setValue(snapshot.percent);
    if (own.progressText->text() != text) {
      own.progressText->setText(text);
      own.progressText->setAccessibleDescription(text);
    }
    if (!ProgressTimer->isActive()) ProgressTimer->start();
  } else if (!serialSide_.engine->Awaiting() && !serialSide_.engine->Sending() &&
             !usbSide_.engine->Awaiting() && !usbSide_.engine->Sending()) {
    ProgressTimer->stop();
  }
  own.stop->setEnabled(running);
  own.progressPanel->setVisible(running);
}

void TTransferFrame::ShowData(Side &side, std::span<const uint8_t> bytes) {
  // The view keeps the bytes themselves (FUSBRxData, FSerialRxData read
  // them there) and lays out their dump rows when it shows them.
  side.view->AddDump(bytes);
  if (!side.autoCheck->Checked()) side.send->setEnabled(true);
  // The view paints the new lines within one display frame.
}

void TTransferFrame::ShowFinished(Side &side, const transfer::TransferResult &result) {
  TReceiveView *view = side.view;
  const transfer::TimeOutSettings line = TimeOutFor();
  side.stats.Add(result, transfer::NominalRate(std::min(line.pcBaud, line.bridgeBaud)),
                 side.loop->Checked());
  side.judgedGeneration = side.engine->Generation();
  LogResult(side, result);
  // A failure ends the loop unless the side is told to go on.
  const auto endLoop = [&side] {
    if (!side.own->loopContinue->Checked()) side.loop->SetChecked(false);
  };
  const auto addDetail = [view, &result] {
    const std::string detail = transfer::VerdictDetail(result);
    if (!detail.empty()) view->AddLine(QByteArray::fromStdString(detail));
  };
  switch (result.outcome) {
    case transfer::Outcome::Success:
      AddColoredLine(view, widgets::clGreen,
                     "Received " + QByteArray::number(qulonglong(result.bytesToSend)) +
                         " bytes successfully.");
      break;
    case transfer::Outcome::Mismatch:
      view->SetTextColor(widgets::clRed);
      view->AddLine(QByteArray(side.mismatchLine));
      addDetail();
      endLoop();
      view->SetTextColor(widgets::clWindowText);
      break;
    case transfer::Outcome::BadReport:
      view->SetTextColor(widgets::clRed);
      view->AddLine(QByteArray("ERROR: Bad received buffer !"));
      view->AddLine(QByteArray("Dumping buffer content:"));
      view->AddLine(Latin1(transfer::FormatRawReport(result.badReport)));
      endLoop();
      view->SetTextColor(widgets::clWindowText);
      break;
    case transfer::Outcome::TimeOut:
      view->SetTextColor(widgets::clRed);
      view->AddLine(QByteArray("ERROR: Time Out !"));
      addDetail();
      view->SetTextColor(widgets::clWindowText);
      endLoop();
      break;
    case transfer::Outcome::Stopped:
      // The loop box keeps its state: it is saved, and the loop runs again
      // at the next start.
      AddColoredLine(view, widgets::clRed, QByteArray(stopLine_));
      break;
  }
  *side.timeOutCount = side.engine->TicksLeft();
  side.send->setEnabled(true);
  ShowStatistics(side);
  ShowProgress(side);
}

void TTransferFrame::TimeOutTick(Side &side) {
  // The page's field is the count; the engine decides.
  side.engine->SetTicksLeft(*side.timeOutCount);
  side.engine->Tick();
  *side.timeOutCount = side.engine->TicksLeft();
}

bool TTransferFrame::StopTestsForTermination() {
  const bool serialRan = serialEngine_.Stop();
  const bool usbRan = usbEngine_.Stop();
  return serialRan || usbRan;
}

// ---- Serial to USB -------------------------------------------------------------

void TTransferFrame::SerialSendClick(QObject *) { SendClick(serialSide_); }

void TTransferFrame::customEvent(QEvent *event) {
  if (event->type() == THidDataEvent::kType) {
    WMHidData(*static_cast<THidDataEvent *>(event));
    return;
  }
  QWidget::customEvent(event);
}

void TTransferFrame::WMHidData(THidDataEvent &message) {
  // The report is judged by its own length: after a re-attach it may come
  // from a device that is no longer (or never was) the attached one. The
  // event owns the copy, so it is freed on every path.
  serialEngine_.SetCompare(SerialAutoCheck->Checked());
  serialEngine_.TakeInputReport(message.Report);
}

void TTransferFrame::SerialTimeOutTimer(QObject *) { TimeOutTick(serialSide_); }

// ---- USB to serial -------------------------------------------------------------

void TTransferFrame::USBSendClick(QObject *) { SendClick(usbSide_); }

void TTransferFrame::ComPortRxChar(TComPort *, int count) {
  usbEngine_.SetCompare(USBAutoCheck->Checked());
  if (!usbEngine_.TakesReceptions()) {
    // Left unread for the next USB send to purge, but no more than the
    // bridge driver's queue would keep.
    BoundIdleSerialBytes(count);
    return;
  }
  if (count <= 0) return;
  widgets::Guarded(this, [this, count] {
    std::string buffer(static_cast<size_t>(count), '\0');
    // Only the bytes actually read count (a purge may have taken some).
    const int read = FComPort->Read(buffer.data(), count);
    if (read <= 0) return;
    buffer.resize(static_cast<size_t>(std::min(read, count)));
    usbEngine_.TakeSerialBytes(AsBytes(buffer));
  });
}

void TTransferFrame::BoundIdleSerialBytes(int count) {
  if (count <= kIdleSerialBytes || !FComPort) return;
  widgets::Guarded(this, [this, count] {
    std::string dropped(static_cast<size_t>(count - kIdleSerialBytes), '\0');
    (void)FComPort->Read(dropped.data(), static_cast<int>(dropped.size()));
  });
}

void TTransferFrame::USBTimeOutTimer(QObject *) { TimeOutTick(usbSide_); }

// ---- Loop test and flow control -----------------------------------------------

void TTransferFrame::LoopClick(QObject *sender) {
  if (sender == USBLoop) {
    if (USBLoop->Checked()) SerialLoop->SetChecked(false);
  } else {
    if (SerialLoop->Checked()) USBLoop->SetChecked(false);
  }
  UpdateLoop();
  SetTimerEnabled(TimerLoop, USBLoop->Checked() || SerialLoop->Checked());
}

void TTransferFrame::TimerLoopTimer(QObject *) {
  // A tick that comes while its side's send is still writing (possible
  // without automatic comparison, when a send lasts longer than the loop
  // interval) starts no second send inside it: the sends would nest without
  // end. The loop goes on at the next tick.
  if (USBLoop->Checked() && !USBTimeOut->isActive() && usbSendsRunning_ == 0) {
    USBSendClick(TimerLoop);
  }
  if (SerialLoop->Checked() && !SerialTimeOut->isActive() && serialSendsRunning_ == 0) {
    SerialSendClick(TimerLoop);
  }
}

void TTransferFrame::SerialFlowChange(QObject *) {
  if (!FComPort) return;
  widgets::Guarded(this, [this] {
    // The list's items are the line's flow controls in order.
    const int index = SerialFlow->currentIndex();
    if (index >= 0 && index <= static_cast<int>(transfer::PcFlow::XonXoff))
      FComPort->SetFlowControl(transfer::FlowControlOf(static_cast<transfer::PcFlow>(index)));
  });
  // Setting the flow row drives RTS (or holds it inactive).
  lineWatcher_.Refresh();
}

void TTransferFrame::USBFlowClick(QObject *) {
  if (!FHidDevice) return;
  (void)bridge::SendBridgeCommand(FHidDevice.get(), transfer::BridgeFlowCommand(USBFlow->Checked()),
                                  0);
}

// ---- Loop settings, statistics and test data ----------------------------------

void TTransferFrame::BuildAdditions() {
  BuildAdditions(kSerialDescription, serialControls_, serialSide_);
  BuildAdditions(kUsbDescription, usbControls_, usbSide_);
}

void TTransferFrame::BuildAdditions(const SideDescription &d, SideControls &s, Side &side) {
  const std::string prefix = d.prefix;
  const QString spoken = QString::fromLatin1(d.spoken);
  s.loopPanel = Panel(s.group, (prefix + "LoopPanel").c_str());
  auto *loopLayout = new QHBoxLayout(s.loopPanel);
  loopLayout->setContentsMargins(2, 0, 2, 0);
  auto *intervalLabel = new QLabel(QStringLiteral("Loop e&very"), s.loopPanel);
  s.loopInterval = Named(new QDoubleSpinBox(s.loopPanel), (prefix + "LoopInterval").c_str());
  s.loopInterval->setRange(0.1, 3600.0);
  s.loopInterval->setDecimals(1);
  s.loopInterval->setSingleStep(0.5);
  s.loopInterval->setValue(3.0);
  s.loopInterval->setSuffix(QStringLiteral(" s"));
  s.loopInterval->setAccessibleName(spoken + QStringLiteral(": loop interval in seconds"));
  intervalLabel->setBuddy(s.loopInterval);
  s.loopContinue = Named(new TdxfCheckBox(QStringLiteral("Continue on failure"), s.loopPanel),
                         (prefix + "LoopContinue").c_str());
  s.loopContinue->setAccessibleName(spoken + QStringLiteral(": continue on failure"));
  s.loopContinue->setToolTip(
      QStringLiteral("Continue on failure: a failed transfer does not end the loop"));
  loopLayout->addWidget(intervalLabel);
  loopLayout->addWidget(s.loopInterval);
  loopLayout->addWidget(s.loopContinue, 1);

  s.statistics = Named(new StatisticsLabel(s.group), (prefix + "Statistics").c_str());
  s.statistics->setAccessibleName(QString::fromLatin1(d.statisticsName));
  auto *groupLayout = qobject_cast<QVBoxLayout *>(s.group->layout());
  groupLayout->addWidget(s.loopPanel, 0);
  groupLayout->addWidget(s.statistics, 0);

  auto *grid = qobject_cast<QGridLayout *>(s.sendPanel->layout());
  s.testData = Named(new TTestDataButton(s.page, s.hexSheet, s.hexEditor, s.memo, s.sendPanel),
                     (prefix + "TestData").c_str());
  s.testData->setFixedHeight(s.send->height());
  s.testData->setAccessibleName(spoken + QStringLiteral(": test data"));
  grid->addWidget(s.testData, 2, 1, Qt::AlignRight | Qt::AlignBottom);

  // The progress row, between the body and the options; hidden until a
  // send runs.
  s.progressPanel = Panel(s.group, (prefix + "Progress").c_str());
  auto *progressLayout = new QGridLayout(s.progressPanel);
  progressLayout->setContentsMargins(2, 2, 2, 2);
  progressLayout->setVerticalSpacing(1);
  s.progressBar = Named(new QProgressBar(s.progressPanel), (prefix + "ProgressBar").c_str());
  s.progressBar->setRange(0, 100);
  s.progressBar->setAccessibleName(spoken + QStringLiteral(": share of the send done"));
  s.stop =
      Named(new QPushButton(QStringLiteral("Sto&p"), s.progressPanel), (prefix + "Stop").c_str());
  s.stop->setAutoDefault(false);
  s.stop->setAccessibleName(spoken + QStringLiteral(": stop the send"));
  s.stop->setToolTip(QStringLiteral("Stop: end the running send now"));
  s.progressText = Named(new QLabel(s.progressPanel), (prefix + "ProgressText").c_str());
  s.progressText->setWordWrap(true);
  s.progressText->setAccessibleName(spoken + QStringLiteral(": progress of the send"));
  progressLayout->addWidget(s.progressBar, 0, 0);
  progressLayout->addWidget(s.stop, 0, 1);
  progressLayout->addWidget(s.progressText, 1, 0, 1, 2);
  progressLayout->setColumnStretch(0, 1);
  groupLayout->insertWidget(1, s.progressPanel, 0);
  s.progressPanel->hide();
  connect(s.stop, &QPushButton::clicked, this, [this, &side] { StopSend(side, kUserStoppedLine); });

  QWidget::setTabOrder(s.send, s.testData);
  QWidget::setTabOrder(s.loop, s.loopInterval);
  QWidget::setTabOrder(s.loopInterval, s.loopContinue);
  connect(s.loopInterval, &QDoubleSpinBox::valueChanged, this, [this] { UpdateLoop(); });
  ShowStatistics(side);
}

void TTransferFrame::ShowStatistics(Side &side) {
  const QString text = QString::fromStdString(side.stats.Text());
  side.own->statistics->setText(text);
  side.own->statistics->setAccessibleDescription(text);
  side.own->statistics->setToolTip(text);
}

void TTransferFrame::UpdateLoop() {
  for (Side *side : {&serialSide_, &usbSide_}) {
    side->stats.SetLoopRunning(side->loop->Checked());
    ShowStatistics(*side);
  }
  // The side whose loop runs sets the interval; an unchanged interval
  // leaves a running timer's period alone.
  const Side *running = SerialLoop->Checked() ? &serialSide_
                        : USBLoop->Checked()  ? &usbSide_
                                              : nullptr;
  if (running == nullptr) return;
  const int interval = static_cast<int>(std::lround(running->own->loopInterval->value() * 1000));
  if (TimerLoop->interval() != interval) TimerLoop->setInterval(interval);
}

// ---- Failure log ------------------------------------------------------------------

namespace {

// The received bytes kept for a failure's dump: at most this many, ending a
// little past the first difference.
constexpr std::size_t kKeptDumpBytes = 4 * 1024;
constexpr std::size_t kDumpPastMismatch = 256;

std::vector<std::string> SplitLines(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace

void TTransferFrame::BuildFailureLog() {
  FailureLogPanel = Panel(this, "FailureLogPanel");
  auto *layout = new QGridLayout(FailureLogPanel);
  layout->setContentsMargins(0, 4, 0, 0);
  layout->setVerticalSpacing(2);
  auto *caption = new QLabel(QStringLiteral("Failure log:"), FailureLogPanel);
  FailureLogFileName = Named(new QLabel(FailureLogPanel), "FailureLogFileName");
  FailureLogFileName->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  FailureLogToFile = Named(new QPushButton(QStringLiteral("Log to &file..."), FailureLogPanel),
                           "FailureLogToFile");
  FailureLogClear =
      Named(new QPushButton(QStringLiteral("Clear"), FailureLogPanel), "FailureLogClear");
  FailureLogList = Named(new QListWidget(FailureLogPanel), "FailureLogList");
  FailureLogList->setFont(widgets::FixedFont(13));
  FailureLogList->setAccessibleName(QStringLiteral("Failure log"));
  FailureLogList->setMinimumHeight(UsableHeight(FailureLogList));
  FailureLogList->setFixedHeight(6 * FailureLogList->fontMetrics().lineSpacing() +
                                 2 * FailureLogList->frameWidth());
  FailureLogToFile->setAccessibleName(QStringLiteral("Failure log: log to file"));
  FailureLogClear->setAccessibleName(QStringLiteral("Failure log: clear"));
  for (QPushButton *button : {FailureLogToFile, FailureLogClear}) button->setAutoDefault(false);
  caption->setBuddy(FailureLogList);
  layout->addWidget(caption, 0, 0);
  layout->addWidget(FailureLogFileName, 0, 1);
  layout->addWidget(FailureLogToFile, 0, 2);
  layout->addWidget(FailureLogClear, 0, 3);
  layout->addWidget(FailureLogList, 1, 0, 1, 4);
  layout->setColumnStretch(1, 1);
  qobject_cast<QVBoxLayout *>(this->layout())->addWidget(FailureLogPanel, 0);
  FailureLogPanel->hide();

  connect(FailureLogToFile, &QPushButton::clicked, this,
          [this] { FailureLogToFileClick(FailureLogToFile); });
  connect(FailureLogClear, &QPushButton::clicked, this, [this] {
    failureLog_.Clear();
    FailureLogList->clear();
  });
  connect(FailureLogList, &QListWidget::itemActivated, this,
          [this](QListWidgetItem *item) { ShowFailure(item->data(Qt::UserRole).toULongLong()); });
}

void TTransferFrame::SetFailureLogShown(bool shown) { FailureLogPanel->setVisible(shown); }

bool TTransferFrame::FailureLogShown() const { return !FailureLogPanel->isHidden(); }

void TTransferFrame::LogLineEvent(const QString &side, const QString &text) {
  Log(transfer::LogKind::Line, side.toStdString(), text.toStdString());
}

void TTransferFrame::LogResult(Side &side, const transfer::TransferResult &result) {
  using transfer::Outcome;
  const std::string detail = transfer::VerdictDetail(result);
  const std::string &received = side.engine->Judge().Received();
  std::vector<std::string> lines;
  std::string text;
  switch (result.outcome) {
    case Outcome::Success:
      Log(transfer::LogKind::Verdict, side.direction,
          "Success: " + std::to_string(result.bytesToSend) + " bytes");
      return;
    case Outcome::Stopped:
      Log(transfer::LogKind::Verdict, side.direction, "Stopped: " + std::string(stopLine_));
      return;
    case Outcome::Mismatch:
      text = "Mismatch";
      lines.push_back(side.mismatchLine);
      break;
    case Outcome::TimeOut:
      text = "Time-out";
      lines.push_back("ERROR: Time Out !");
      break;
    case Outcome::BadReport:
      text = "Bad report: " + transfer::FormatRawReport(result.badReport);
      lines.push_back("ERROR: Bad received buffer !");
      lines.push_back("Dumping buffer content:");
      lines.push_back(transfer::FormatRawReport(result.badReport));
      break;
  }
  if (!detail.empty()) {
    text += ": " + detail;
    lines.push_back(detail);
  }
  // The received bytes' dump, the part around the first difference when it
  // is long.
  std::size_t end = received.size();
  if (result.mismatch) end = std::min(end, result.mismatch->offset + kDumpPastMismatch);
  const std::size_t begin = end > kKeptDumpBytes ? end - kKeptDumpBytes : 0;
  lines.push_back(
      "Received " + std::to_string(received.size()) + " bytes" +
      (begin > 0 || end < received.size()
           ? ", shown from byte " + std::to_string(begin + 1) + " to " + std::to_string(end)
           : std::string()) +
      ":");
  const std::string dump = transfer::FormatDump(
      std::span(reinterpret_cast<const uint8_t *>(received.data()) + begin, end - begin));
  for (std::string &line : SplitLines(dump)) lines.push_back(std::move(line));
  Log(transfer::LogKind::Failure, side.direction, text, std::move(lines));
}

void TTransferFrame::Log(transfer::LogKind kind, const std::string &side, const std::string &text,
                         std::vector<std::string> lines) {
  const transfer::LogEntry &entry =
      failureLog_.Add(kind, side, text, transfer::WallClock::now(), std::move(lines));
  if (logFile_) {
    const std::string line = transfer::FailureLog::FileLine(entry) + "\n";
    if (logFile_->write(line.data(), qint64(line.size())) != qint64(line.size()) ||
        !logFile_->flush()) {
      const QString message =
          QStringLiteral("Cannot write the log file %1: %2; logging to it stopped")
              .arg(logFile_->fileName(), logFile_->errorString());
      StopLogFile();
      widgets::ShowMessage(this, message, widgets::MessageKind::Error);
    }
  }
  if (kind == transfer::LogKind::Verdict) return;
  auto *item = new QListWidgetItem(QString::fromStdString(transfer::FailureLog::PaneLine(entry)));
  item->setData(Qt::UserRole, QVariant::fromValue<qulonglong>(entry.id));
  if (kind == transfer::LogKind::Failure) {
    item->setForeground(widgets::clRed);
    item->setToolTip(QStringLiteral("Double-click to see this transfer's dump again"));
  }
  FailureLogList->addItem(item);
  while (FailureLogList->count() > int(transfer::FailureLog::kEntries))
    delete FailureLogList->takeItem(0);
  FailureLogList->scrollToBottom();
}

bool TTransferFrame::StartLogFile(const QString &path, QString *error) {
  const QFileInfo info(path);
  // A device, a pipe or a folder is never written to (a pipe without a
  // reader would even hold the window).
  if (info.exists() && !info.isFile()) {
    if (error)
      *error = QStringLiteral("%1 is not a regular file; choose a file to log to").arg(path);
    return false;
  }
  auto file = std::make_unique<QFile>(path);
  if (!file->open(QIODevice::WriteOnly | QIODevice::Append)) {
    if (error)
      *error = QStringLiteral("Cannot open the log file %1: %2").arg(path, file->errorString());
    return false;
  }
  logFile_ = std::move(file);
  FailureLogFileName->setText(path);
  FailureLogFileName->setToolTip(QStringLiteral("Logging to %1").arg(path));
  return true;
}

void TTransferFrame::StopLogFile() {
  logFile_.reset();
  FailureLogFileName->clear();
  FailureLogFileName->setToolTip(QString());
}

QString TTransferFrame::LogFilePath() const { return logFile_ ? logFile_->fileName() : QString(); }

void TTransferFrame::FailureLogToFileClick(QObject *) {
  const QString path =
      QFileDialog::getSaveFileName(this, QStringLiteral("Log to file"), LogFilePath(),
                                   QStringLiteral("Log files (*.log);;All files (*)"), nullptr,
                                   QFileDialog::DontConfirmOverwrite);
  if (path.isEmpty()) return;
  QString error;
  if (!StartLogFile(path, &error)) widgets::ShowMessage(this, error, widgets::MessageKind::Error);
}

bool TTransferFrame::ShowFailure(uint64_t id) {
  const std::vector<std::string> *lines = failureLog_.Lines(id);
  if (lines == nullptr) return false;
  const auto entry = std::find_if(failureLog_.Entries().begin(), failureLog_.Entries().end(),
                                  [id](const transfer::LogEntry &e) { return e.id == id; });
  if (FailureDetail == nullptr) {
    FailureDetail = Named(new QDialog(this), "FailureDetail");
    auto *layout = new QVBoxLayout(FailureDetail);
    auto *text = Named(new QPlainTextEdit(FailureDetail), "FailureDetailText");
    text->setReadOnly(true);
    text->setLineWrapMode(QPlainTextEdit::NoWrap);
    text->setFont(widgets::FixedFont(13));
    text->setAccessibleName(QStringLiteral("Failed transfer: dump and detail"));
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, FailureDetail);
    connect(buttons, &QDialogButtonBox::rejected, FailureDetail, &QDialog::close);
    layout->addWidget(text);
    layout->addWidget(buttons);
    FailureDetail->resize(560, 360);
  }
  QString shown;
  for (const std::string &line : *lines)
    shown += QString::fromLatin1(line.data(), qsizetype(line.size())) + QLatin1Char('\n');
  FailureDetail->findChild<QPlainTextEdit *>(QStringLiteral("FailureDetailText"))
      ->setPlainText(shown);
  FailureDetail->setWindowTitle(
      entry == failureLog_.Entries().end()
          ? QStringLiteral("Failed transfer")
          : QString::fromStdString("Failed transfer: " + transfer::FailureLog::PaneLine(*entry)));
  FailureDetail->show();
  FailureDetail->raise();
  return true;
}

// ---- The serial side's modem lines ---------------------------------------------

void TTransferFrame::BuildSerialLines() {
  // The lines beside "Receiving:" of the serial side, the break between its
  // Send and Test data buttons, each in a column of its own: no room is
  // taken from the views.
  SerialLinesPanel = Panel(Panel3, "SerialLinesPanel");
  SerialLinesPanel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto *layout = new QHBoxLayout(SerialLinesPanel);
  layout->setContentsMargins(4, 0, 4, 1);
  layout->setSpacing(2);
  layout->addStretch(1);
  const int cell = fontMetrics().horizontalAdvance(QStringLiteral("DCD")) + 4;
  const auto indicator = [this, layout, cell](const char *name, const char *caption,
                                              const char *meaning) {
    auto *label = Named(new QLabel(QString::fromLatin1(caption), SerialLinesPanel), name);
    label->setAlignment(Qt::AlignCenter);
    label->setAutoFillBackground(true);
    label->setFixedWidth(cell);
    label->setAccessibleName(QStringLiteral("Serial port: %1").arg(QLatin1String(meaning)));
    layout->addWidget(label);
    return label;
  };
  SerialCTS = indicator("SerialCTS", "CTS", "clear to send (CTS)");
  SerialDSR = indicator("SerialDSR", "DSR", "data set ready (DSR)");
  SerialDCD = indicator("SerialDCD", "DCD", "carrier detect (DCD)");
  SerialRI = indicator("SerialRI", "RI", "ring indicator (RI)");
  SerialLinesNote =
      Named(new QLabel(QStringLiteral("Lines not available"), SerialLinesPanel), "SerialLinesNote");
  SerialLinesNote->setAccessibleName(QStringLiteral("Serial port: modem lines"));
  layout->addWidget(SerialLinesNote);
  layout->addSpacing(4);
  // RTS and DTR: buttons that show the line (pressed: active) and set it.
  const auto output = [this, layout, cell](const char *name, const char *caption,
                                           const char *meaning) {
    auto *button = Named(new QToolButton(SerialLinesPanel), name);
    button->setText(QString::fromLatin1(caption));
    button->setCheckable(true);
    button->setFixedWidth(cell + 2);
    button->setAccessibleName(QStringLiteral("Serial port: %1 active").arg(QLatin1String(meaning)));
    layout->addWidget(button);
    return button;
  };
  SerialRTS = output("SerialRTS", "RTS", "request to send (RTS)");
  SerialDTR = output("SerialDTR", "DTR", "data terminal ready (DTR)");
  auto *receiveGrid = qobject_cast<QGridLayout *>(Panel3->layout());
  receiveGrid->removeWidget(SerialReceivedClear);
  receiveGrid->removeWidget(SerialReceived);
  receiveGrid->addWidget(SerialLinesPanel, 0, 1, Qt::AlignBottom);
  receiveGrid->addWidget(SerialReceivedClear, 0, 2, Qt::AlignRight);
  receiveGrid->addWidget(SerialReceived, 1, 0, 1, 3);
  receiveGrid->setColumnStretch(1, 1);

  SerialBreak =
      Named(new QPushButton(QStringLiteral("Send break"), SerialPanelSend), "SerialBreak");
  SerialBreak->setAutoDefault(false);
  SerialBreak->setFixedHeight(SerialSend->height());
  SerialBreak->setAccessibleName(QStringLiteral("Serial port: send a break"));
  SerialBreak->setToolTip(QStringLiteral("Send break: holds the transmit line in break for %1 ms")
                              .arg(kBreakLength.count()));
  auto *sendGrid = qobject_cast<QGridLayout *>(SerialPanelSend->layout());
  sendGrid->removeWidget(SerialSendingClear);
  sendGrid->removeWidget(SerialPage);
  sendGrid->removeWidget(SerialTestData);
  sendGrid->addWidget(SerialSendingClear, 0, 2, Qt::AlignRight);
  sendGrid->addWidget(SerialPage, 1, 0, 1, 3);
  sendGrid->addWidget(SerialBreak, 2, 1, Qt::AlignCenter | Qt::AlignBottom);
  sendGrid->addWidget(SerialTestData, 2, 2, Qt::AlignRight | Qt::AlignBottom);
  sendGrid->setColumnStretch(1, 1);
  QWidget::setTabOrder(SerialLoopContinue, SerialRTS);
  QWidget::setTabOrder(SerialRTS, SerialDTR);
  QWidget::setTabOrder(SerialDTR, SerialBreak);

  const auto set = [this](bool rts, bool active) {
    if (!FComPort) return;
    QString error;
    if (!(rts ? FComPort->SetRts(active, &error) : FComPort->SetDtr(active, &error)))
      widgets::ShowMessage(this, error, widgets::MessageKind::Error);
    lineWatcher_.Refresh();
  };
  connect(SerialRTS, &QToolButton::clicked, this, [set](bool active) { set(true, active); });
  connect(SerialDTR, &QToolButton::clicked, this, [set](bool active) { set(false, active); });
  connect(SerialBreak, &QPushButton::clicked, this, [this] {
    if (!FComPort) return;
    QString error;
    if (!FComPort->SendBreak(kBreakLength, &error))
      widgets::ShowMessage(this, error, widgets::MessageKind::Error);
  });
  connect(SerialFlow, &QComboBox::currentIndexChanged, this,
          [this] { ShowSerialLines(lineWatcher_.Lines()); });
  connect(&lineWatcher_, &serial::ModemLineWatcher::Changed, this,
          [this](const TModemLines &lines) { ShowSerialLines(lines); });
  ShowSerialLines(lineWatcher_.Lines());
}

void TTransferFrame::ShowSerialLines(const TModemLines &lines) {
  const std::pair<QLabel *, bool> indicators[] = {
      {SerialCTS, lines.cts}, {SerialDSR, lines.dsr}, {SerialDCD, lines.dcd}, {SerialRI, lines.ri}};
  for (const auto &[label, active] : indicators) {
    label->setVisible(lines.available);
    QPalette palette = label->palette();
    palette.setColor(QPalette::Window, active ? widgets::clGreen : palette.color(QPalette::Button));
    palette.setColor(QPalette::WindowText, active
                                               ? QColor(Qt::white)
                                               : palette.color(QPalette::Disabled, QPalette::Text));
    label->setPalette(palette);
    const QString state = active ? QStringLiteral("active") : QStringLiteral("inactive");
    label->setAccessibleDescription(state);
    label->setToolTip(label->accessibleName().mid(13) + QStringLiteral(": ") + state);
  }
  SerialLinesNote->setVisible(!lines.available);
  SerialLinesNote->setToolTip(lines.why);
  SerialLinesNote->setAccessibleDescription(lines.why);
  SerialRTS->setChecked(lines.rts);
  SerialDTR->setChecked(lines.dtr);
  // RTS belongs to the handshake while hardware flow control is chosen.
  const bool hardwareFlow = SerialFlow->currentIndex() == 1;
  SerialRTS->setEnabled(lines.available && !hardwareFlow);
  SerialRTS->setToolTip(hardwareFlow ? QStringLiteral("RTS: driven by hardware flow control")
                                     : QStringLiteral("RTS: set the line active"));
  SerialDTR->setEnabled(lines.available);
}
